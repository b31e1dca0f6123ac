#!/usr/bin/env python3
"""Generate the character tables of the tokenizer from the Unicode Character Database.

Writes src/core/unicode_tables.h and src/core/unicode_tables.cpp. The output is
a pure function of the UCD files read, so running the script again on the same
UCD version reproduces the committed files byte for byte:

    python3 tools/gen_unicode_tables.py                  # UCD in /usr/share/unicode
    python3 tools/gen_unicode_tables.py --ucd-dir DIR --out-dir DIR

Per code point the tables hold:
  * the Word_Break property value (auxiliary/WordBreakProperty.txt),
  * Extended_Pictographic (emoji/emoji-data.txt),
  * "alphanumeric": Alphabetic (DerivedCoreProperties.txt) or a numeric general
    category Nd, Nl, No (UnicodeData.txt),
  * Cased and Case_Ignorable (DerivedCoreProperties.txt),
  * the full lower-case mapping: the simple mapping of UnicodeData.txt,
    overridden by the unconditional entries of SpecialCasing.txt. The only
    conditional lower-case rule without a language tag, Final_Sigma, is applied
    by the C++ code itself.

Layout: a two-stage table. kStage1[cp >> SHIFT] selects a block of 2**SHIFT
entries in kStage2; each entry there is an index into kCharInfo, the list of
distinct per-character records. Identical blocks are stored once.
"""

import argparse
import os
import re
import sys

MAX_CP = 0x10FFFF
SHIFT = 7

# Word_Break values, in the order of the C++ enumeration. Other must be 0.
WORD_BREAK_VALUES = [
    "Other", "CR", "LF", "Newline", "Extend", "ZWJ", "Regional_Indicator", "Format",
    "Katakana", "Hebrew_Letter", "ALetter", "Single_Quote", "Double_Quote", "MidNumLet",
    "MidLetter", "MidNum", "Numeric", "ExtendNumLet", "WSegSpace",
]
CXX_WORD_BREAK_NAMES = [
    "Other", "CR", "LF", "Newline", "Extend", "ZWJ", "RegionalIndicator", "Format",
    "Katakana", "HebrewLetter", "ALetter", "SingleQuote", "DoubleQuote", "MidNumLet",
    "MidLetter", "MidNum", "Numeric", "ExtendNumLet", "WSegSpace",
]

# Flag bits of CharInfo::flags above the five Word_Break bits.
FLAG_EXT_PICT = 1 << 5
FLAG_ALNUM = 1 << 6
FLAG_CASED = 1 << 7
FLAG_CASE_IGNORABLE = 1 << 8
FLAG_LOWER_SPECIAL = 1 << 9

SOURCES = [
    "UnicodeData.txt",
    "SpecialCasing.txt",
    "DerivedCoreProperties.txt",
    "auxiliary/WordBreakProperty.txt",
    "emoji/emoji-data.txt",
]


def fail(message):
    sys.exit("gen_unicode_tables: " + message)


def data_lines(path):
    """Yields the fields of every data line, comments stripped."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def parse_range(text):
    if ".." in text:
        first, last = text.split("..")
        return int(first, 16), int(last, 16)
    cp = int(text, 16)
    return cp, cp


def read_property_file(path, wanted):
    """Maps property name -> list of (first, last) for the names in `wanted`."""
    result = {name: [] for name in wanted}
    for fields in data_lines(path):
        if fields[1] in result:
            result[fields[1]].append(parse_range(fields[0]))
    for name, ranges in result.items():
        if not ranges:
            fail(f"{path}: no entries for {name}")
    return result


def ucd_version(ucd_dir):
    """The version named in the headers of the versioned UCD files; they must agree."""
    versions = set()
    for name in ["SpecialCasing.txt", "DerivedCoreProperties.txt",
                 "auxiliary/WordBreakProperty.txt"]:
        with open(os.path.join(ucd_dir, name), encoding="utf-8") as f:
            match = re.match(r"# \S+-(\d+\.\d+\.\d+)\.txt", f.readline())
        if not match:
            fail(f"{name}: no version in the first line")
        versions.add(match.group(1))
    with open(os.path.join(ucd_dir, "emoji/emoji-data.txt"), encoding="utf-8") as f:
        match = re.search(r"Emoji Version (\d+\.\d+)", f.read(2000))
    if not match:
        fail("emoji/emoji-data.txt: no emoji version in the header")
    if len(versions) != 1 or not next(iter(versions)).startswith(match.group(1) + "."):
        fail(f"UCD files of different versions: {sorted(versions)}, emoji {match.group(1)}")
    return versions.pop()


def build_properties(ucd_dir):
    n = MAX_CP + 1
    word_break = [0] * n
    flags = [0] * n
    lower = [None] * n  # None, or a tuple of code points when the mapping changes the character

    wb_index = {name: i for i, name in enumerate(WORD_BREAK_VALUES)}
    wb = read_property_file(os.path.join(ucd_dir, "auxiliary/WordBreakProperty.txt"),
                            WORD_BREAK_VALUES[1:])
    for name, ranges in wb.items():
        for first, last in ranges:
            for cp in range(first, last + 1):
                if word_break[cp]:
                    fail(f"U+{cp:04X} has two Word_Break values")
                word_break[cp] = wb_index[name]

    emoji = read_property_file(os.path.join(ucd_dir, "emoji/emoji-data.txt"),
                               ["Extended_Pictographic"])
    for first, last in emoji["Extended_Pictographic"]:
        for cp in range(first, last + 1):
            flags[cp] |= FLAG_EXT_PICT

    core = read_property_file(os.path.join(ucd_dir, "DerivedCoreProperties.txt"),
                              ["Alphabetic", "Cased", "Case_Ignorable"])
    for name, flag in [("Alphabetic", FLAG_ALNUM), ("Cased", FLAG_CASED),
                       ("Case_Ignorable", FLAG_CASE_IGNORABLE)]:
        for first, last in core[name]:
            for cp in range(first, last + 1):
                flags[cp] |= flag

    range_start = None
    for fields in data_lines(os.path.join(ucd_dir, "UnicodeData.txt")):
        cp = int(fields[0], 16)
        name, category, simple_lower = fields[1], fields[2], fields[13]
        if name.endswith(", First>"):
            range_start = cp
            continue
        first = cp
        if name.endswith(", Last>"):
            if range_start is None:
                fail(f"UnicodeData.txt: range end U+{cp:04X} without a start")
            first, range_start = range_start, None
        if category in ("Nd", "Nl", "No"):
            for c in range(first, cp + 1):
                flags[c] |= FLAG_ALNUM
        if simple_lower:
            if first != cp:
                fail(f"UnicodeData.txt: lower-case mapping on range U+{first:04X}..U+{cp:04X}")
            lower[cp] = (int(simple_lower, 16),)

    final_sigma_seen = False
    for fields in data_lines(os.path.join(ucd_dir, "SpecialCasing.txt")):
        cp = int(fields[0], 16)
        mapping = tuple(int(x, 16) for x in fields[1].split())
        condition = fields[4] if len(fields) > 4 else ""
        if condition:
            # Language-specific entries are not used; Final_Sigma is applied in code.
            if condition == "Final_Sigma":
                if (cp, mapping) != (0x03A3, (0x03C2,)):
                    fail(f"unexpected Final_Sigma entry for U+{cp:04X}")
                final_sigma_seen = True
            continue
        lower[cp] = None if mapping == (cp,) else mapping
    if not final_sigma_seen:
        fail("SpecialCasing.txt: the Final_Sigma entry of U+03A3 is missing")
    return word_break, flags, lower


def build_tables(word_break, flags, lower):
    # Distinct records (flags, lower); record 0 is the one of an unassigned code point.
    records = [(0, 0)]
    record_index = {(0, 0): 0}
    specials = []
    special_index = {}
    per_cp = [0] * (MAX_CP + 1)
    for cp in range(MAX_CP + 1):
        f = word_break[cp] | flags[cp]
        value = 0
        mapping = lower[cp]
        if mapping is not None:
            if len(mapping) == 1:
                value = mapping[0] - cp
            else:
                if mapping not in special_index:
                    special_index[mapping] = len(specials)
                    specials.append(mapping)
                f |= FLAG_LOWER_SPECIAL
                value = special_index[mapping]
        key = (f, value)
        if key not in record_index:
            record_index[key] = len(records)
            records.append(key)
        per_cp[cp] = record_index[key]

    block = 1 << SHIFT
    stage1 = []
    stage2 = []
    block_index = {}
    for start in range(0, MAX_CP + 1, block):
        chunk = tuple(per_cp[start:start + block])
        if chunk not in block_index:
            block_index[chunk] = len(stage2) // block
            stage2.extend(chunk)
        stage1.append(block_index[chunk])
    return records, specials, stage1, stage2


def c_array(ctype, name, values, per_line, fmt):
    lines = [f"const {ctype} {name}[{len(values)}] = {{"]
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(fmt(v) for v in values[i:i + per_line]) + ",")
    lines.append("};")
    return "\n".join(lines)


def render(version, records, specials, stage1, stage2):
    stage2_type = "std::uint8_t" if len(records) <= 256 else "std::uint16_t"
    stage1_type = "std::uint8_t" if max(stage1) < 256 else "std::uint16_t"
    max_special = max(len(m) for m in specials)
    banner = (
        f"// Generated by tools/gen_unicode_tables.py from the Unicode Character Database\n"
        f"// {version}: {', '.join(SOURCES[:3])},\n"
        f"// {', '.join(SOURCES[3:])}.\n"
        f"// Do not edit; run the script again instead.\n")

    wb_enum = "\n".join(f"  {name} = {i}," for i, name in enumerate(CXX_WORD_BREAK_NAMES))
    header = f"""{banner}//
// Per-character properties used by word segmentation and lower-casing, in a
// two-stage table: kStage1[cp >> kShift] names a block of kStage2, whose entry
// for cp indexes kCharInfo.
#pragma once

#include <cstdint>

namespace tallowbridge::unicode {{

inline constexpr const char* kUcdVersion = "{version}";

enum class WordBreak : std::uint8_t {{
{wb_enum}
}};
inline constexpr int kWordBreakCount = {len(CXX_WORD_BREAK_NAMES)};

// CharInfo::flags: the low five bits hold the WordBreak value.
inline constexpr std::uint16_t kWordBreakMask = 0x1F;
inline constexpr std::uint16_t kExtendedPictographic = 0x{FLAG_EXT_PICT:03X};
inline constexpr std::uint16_t kAlphanumeric = 0x{FLAG_ALNUM:03X};  // Alphabetic or Nd/Nl/No
inline constexpr std::uint16_t kCased = 0x{FLAG_CASED:03X};
inline constexpr std::uint16_t kCaseIgnorable = 0x{FLAG_CASE_IGNORABLE:03X};
// `lower` is an index into kSpecialLower instead of a code point delta.
inline constexpr std::uint16_t kLowerSpecial = 0x{FLAG_LOWER_SPECIAL:03X};

struct CharInfo {{
  std::uint16_t flags;
  // Lower-case mapping: added to the code point (0 when the character is not
  // changed), or with kLowerSpecial an index into kSpecialLower.
  std::int32_t lower;
}};

struct SpecialLower {{
  std::uint8_t length;
  char32_t code_points[{max_special}];
}};

inline constexpr int kShift = {SHIFT};
extern const {stage1_type} kStage1[{len(stage1)}];
extern const {stage2_type} kStage2[{len(stage2)}];
extern const CharInfo kCharInfo[{len(records)}];
extern const SpecialLower kSpecialLower[{len(specials)}];

// `cp` must be at most U+10FFFF.
inline const CharInfo& char_info(char32_t cp) {{
  const unsigned block = kStage1[cp >> kShift];
  return kCharInfo[kStage2[(block << kShift) | (cp & ((1u << kShift) - 1))]];
}}

inline WordBreak word_break(const CharInfo& info) {{
  return static_cast<WordBreak>(info.flags & kWordBreakMask);
}}

}}  // namespace tallowbridge::unicode
"""

    record_lines = c_array("CharInfo", "kCharInfo", records, 4,
                           lambda r: f"{{0x{r[0]:03X}, {r[1]}}}")
    special_lines = c_array(
        "SpecialLower", "kSpecialLower", specials, 1,
        lambda m: "{%d, {%s}}" % (len(m), ", ".join(f"0x{c:04X}" for c in m)))
    body = f"""{banner}
#include "core/unicode_tables.h"

namespace tallowbridge::unicode {{

{c_array(stage1_type, "kStage1", stage1, 16, str)}

{c_array(stage2_type, "kStage2", stage2, 24, str)}

{record_lines}

{special_lines}

}}  // namespace tallowbridge::unicode
"""
    return header, body


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--ucd-dir", default="/usr/share/unicode")
    parser.add_argument("--out-dir", default=os.path.join(here, "..", "src", "core"))
    args = parser.parse_args()

    for name in SOURCES:
        if not os.path.isfile(os.path.join(args.ucd_dir, name)):
            fail(f"{name} not found in {args.ucd_dir} (Debian package unicode-data)")
    version = ucd_version(args.ucd_dir)
    records, specials, stage1, stage2 = build_tables(*build_properties(args.ucd_dir))
    header, body = render(version, records, specials, stage1, stage2)
    for name, text in [("unicode_tables.h", header), ("unicode_tables.cpp", body)]:
        with open(os.path.join(args.out_dir, name), "w", encoding="utf-8", newline="\n") as f:
            f.write(text)


if __name__ == "__main__":
    main()
