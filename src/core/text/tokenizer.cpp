#include "core/text/tokenizer.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "core/text/unicode_tables.h"

namespace tallowbridge {
namespace {

using unicode::CharInfo;
using unicode::WordBreak;

// ---------------------------------------------------------------- UTF-8

struct Decoded {
  char32_t cp;
  std::uint32_t length;  // bytes consumed; an ill-formed byte is U+FFFD of length 1
};

constexpr char32_t kReplacement = 0xFFFD;

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the character at p (p < end). Rejects overlong forms, surrogates
// and values above U+10FFFF.
[[gnu::always_inline]] inline Decoded decode(const unsigned char* p, const unsigned char* end) {
  const unsigned b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  const std::size_t available = static_cast<std::size_t>(end - p);
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (available >= 2 && is_continuation(p[1])) {
      return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (available >= 3) {
      const unsigned b1 = p[1];
      const unsigned low = b0 == 0xE0 ? 0xA0 : 0x80;
      const unsigned high = b0 == 0xED ? 0x9F : 0xBF;
      if (b1 >= low && b1 <= high && is_continuation(p[2])) {
        return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (p[2] & 0x3F)), 3};
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (available >= 4) {
      const unsigned b1 = p[1];
      const unsigned low = b0 == 0xF0 ? 0x90 : 0x80;
      const unsigned high = b0 == 0xF4 ? 0x8F : 0xBF;
      if (b1 >= low && b1 <= high && is_continuation(p[2]) && is_continuation(p[3])) {
        return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) |
                                      ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
                4};
      }
    }
  }
  return {kReplacement, 1};
}

inline bool is_ill_formed(const Decoded& d) { return d.cp == kReplacement && d.length == 1; }

inline void append_utf8(char32_t cp, std::string& out) {
  char buffer[4];
  std::size_t n;
  if (cp < 0x80) {
    buffer[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buffer[0] = static_cast<char>(0xC0 | (cp >> 6));
    buffer[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buffer[0] = static_cast<char>(0xE0 | (cp >> 12));
    buffer[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buffer[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buffer[0] = static_cast<char>(0xF0 | (cp >> 18));
    buffer[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buffer[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buffer[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buffer, n);
}

// ---------------------------------------------------------------- word boundaries

constexpr unsigned wb(WordBreak w) { return static_cast<unsigned>(w); }
constexpr std::uint32_t bit(WordBreak w) { return 1u << wb(w); }

// Stands for "no character" (start or end of text) in the lookaround rules.
constexpr unsigned kNoChar = 31;

constexpr std::uint32_t kAHLetter = bit(WordBreak::ALetter) | bit(WordBreak::HebrewLetter);
constexpr std::uint32_t kMidLetterQ =
    bit(WordBreak::MidLetter) | bit(WordBreak::MidNumLet) | bit(WordBreak::SingleQuote);
constexpr std::uint32_t kMidNumQ =
    bit(WordBreak::MidNum) | bit(WordBreak::MidNumLet) | bit(WordBreak::SingleQuote);
constexpr std::uint32_t kLineBreaks =
    bit(WordBreak::CR) | bit(WordBreak::LF) | bit(WordBreak::Newline);
constexpr std::uint32_t kIgnorable =
    bit(WordBreak::Extend) | bit(WordBreak::Format) | bit(WordBreak::ZWJ);

// What decides the boundary between two (non-ignorable) characters.
enum class PairAction : std::uint8_t {
  Break,
  Keep,
  KeepIfNextIn,      // the next non-ignorable character must be in `context`
  KeepIfBeforeIn,    // the character before the left one must be in `context`
  RegionalIndicator  // keep when the left one closes an odd run of indicators
};

struct PairRule {
  PairAction action = PairAction::Break;
  std::uint32_t context = 0;
};

constexpr PairRule pair_rule(unsigned left, unsigned right) {
  auto in = [](unsigned v, std::uint32_t set) { return ((set >> v) & 1u) != 0; };
  using W = WordBreak;
  const bool keep =
      (in(left, kAHLetter) && in(right, kAHLetter)) ||                 // WB5
      (left == wb(W::HebrewLetter) && right == wb(W::SingleQuote)) ||  // WB7a
      (left == wb(W::Numeric) && right == wb(W::Numeric)) ||           // WB8
      (in(left, kAHLetter) && right == wb(W::Numeric)) ||              // WB9
      (left == wb(W::Numeric) && in(right, kAHLetter)) ||              // WB10
      (left == wb(W::Katakana) && right == wb(W::Katakana)) ||         // WB13
      (in(left, kAHLetter | bit(W::Numeric) | bit(W::Katakana) | bit(W::ExtendNumLet)) &&
       right == wb(W::ExtendNumLet)) ||  // WB13a
      (left == wb(W::ExtendNumLet) && in(right, kAHLetter | bit(W::Numeric) | bit(W::Katakana)));
  // WB13b above; WB15 and WB16 below.
  if (keep) return {PairAction::Keep, 0};
  if (left == wb(W::RegionalIndicator) && right == wb(W::RegionalIndicator)) {
    return {PairAction::RegionalIndicator, 0};
  }
  std::uint32_t next = 0;
  if (in(left, kAHLetter) && in(right, kMidLetterQ)) next |= kAHLetter;  // WB6
  if (left == wb(W::HebrewLetter) && right == wb(W::DoubleQuote)) {
    next |= bit(W::HebrewLetter);  // WB7b
  }
  if (left == wb(W::Numeric) && in(right, kMidNumQ)) next |= bit(W::Numeric);  // WB12
  if (next != 0) return {PairAction::KeepIfNextIn, next};
  std::uint32_t before = 0;
  if (in(left, kMidLetterQ) && in(right, kAHLetter)) before |= kAHLetter;  // WB7
  if (left == wb(W::DoubleQuote) && right == wb(W::HebrewLetter)) {
    before |= bit(W::HebrewLetter);  // WB7c
  }
  if (in(left, kMidNumQ) && right == wb(W::Numeric)) before |= bit(W::Numeric);  // WB11
  if (before != 0) return {PairAction::KeepIfBeforeIn, before};
  return {PairAction::Break, 0};  // WB999
}

constexpr int kClasses = unicode::kWordBreakCount;
using PairTable = std::array<std::array<PairRule, kClasses>, kClasses>;

constexpr PairTable make_pair_table() {
  PairTable table{};
  for (int left = 0; left < kClasses; ++left) {
    for (int right = 0; right < kClasses; ++right) {
      table[left][right] = pair_rule(static_cast<unsigned>(left), static_cast<unsigned>(right));
    }
  }
  return table;
}

constexpr PairTable kPairTable = make_pair_table();

// Word_Break of the first character at or after p that is not Extend, Format
// or ZWJ; kNoChar at the end of the text.
unsigned next_significant(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    const Decoded d = decode(p, end);
    const unsigned w = wb(unicode::word_break(unicode::char_info(d.cp)));
    if (((kIgnorable >> w) & 1u) == 0) return w;
    p += d.length;
  }
  return kNoChar;
}

// Calls emit(begin, end, has_alphanumeric) for every segment of `text`.
template <class Emit>
inline void segment_words(std::string_view text, Emit&& emit) {
  if (text.empty()) return;
  const auto* const base = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = base + text.size();

  Decoded d = decode(base, end);
  const CharInfo* info = &unicode::char_info(d.cp);
  // raw: the character just before the boundary under test. prev and before:
  // the last two characters that Extend, Format and ZWJ attach to.
  unsigned raw = wb(unicode::word_break(*info));
  unsigned prev = raw;
  unsigned before = kNoChar;
  unsigned indicators = raw == wb(WordBreak::RegionalIndicator) ? 1 : 0;
  bool alphanumeric = (info->flags & unicode::kAlphanumeric) != 0;
  const unsigned char* segment_start = base;
  const unsigned char* p = base + d.length;

  while (p < end) {
    d = decode(p, end);
    info = &unicode::char_info(d.cp);
    const unsigned cur = wb(unicode::word_break(*info));
    const std::uint32_t raw_bit = 1u << raw;
    const std::uint32_t cur_bit = 1u << cur;

    bool boundary;
    if (((raw_bit | cur_bit) & kLineBreaks) != 0) {  // WB3, WB3a, WB3b
      boundary = !(raw == wb(WordBreak::CR) && cur == wb(WordBreak::LF));
    } else if (raw == wb(WordBreak::ZWJ) && (info->flags & unicode::kExtendedPictographic)) {
      boundary = false;  // WB3c
    } else if (raw == wb(WordBreak::WSegSpace) && cur == wb(WordBreak::WSegSpace)) {
      boundary = false;  // WB3d
    } else if ((cur_bit & kIgnorable) != 0) {
      boundary = false;  // WB4
    } else {
      const PairRule rule = kPairTable[prev][cur];
      switch (rule.action) {
        case PairAction::Keep:
          boundary = false;
          break;
        case PairAction::KeepIfNextIn: {
          const unsigned next = next_significant(p + d.length, end);
          boundary = next == kNoChar || ((rule.context >> next) & 1u) == 0;
          break;
        }
        case PairAction::KeepIfBeforeIn:
          boundary = before == kNoChar || ((rule.context >> before) & 1u) == 0;
          break;
        case PairAction::RegionalIndicator:
          boundary = (indicators & 1u) == 0;
          break;
        default:
          boundary = true;
          break;
      }
    }

    if (boundary) {
      emit(static_cast<std::size_t>(segment_start - base), static_cast<std::size_t>(p - base),
           alphanumeric);
      segment_start = p;
      alphanumeric = false;
    }
    alphanumeric |= (info->flags & unicode::kAlphanumeric) != 0;

    // Extend, Format and ZWJ attach to the character before them, except
    // after a line break (and at the start of the text, handled above).
    if ((cur_bit & kIgnorable) == 0 || (raw_bit & kLineBreaks) != 0) {
      before = prev;
      prev = cur;
      indicators = cur == wb(WordBreak::RegionalIndicator) ? indicators + 1 : 0;
    }
    raw = cur;
    p += d.length;
  }
  emit(static_cast<std::size_t>(segment_start - base), text.size(), alphanumeric);
}

// ---------------------------------------------------------------- lower case

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

// Whether a cased letter follows p, skipping case-ignorable characters.
bool cased_letter_follows(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    const Decoded d = decode(p, end);
    const std::uint16_t flags = unicode::char_info(d.cp).flags;
    if ((flags & unicode::kCaseIgnorable) == 0) return (flags & unicode::kCased) != 0;
    p += d.length;
  }
  return false;
}

// ---------------------------------------------------------------- ASCII path

enum AsciiClass : std::uint8_t {
  kOther = 0,
  kLetter = 1,
  kDigit = 2,
  kUnderscore = 3,  // ExtendNumLet
  kMidLetter = 4,   // ':'
  kMidNumLetQ = 5,  // '.' and '\''
  kMidNum = 6,      // ',' and ';'
};

constexpr std::array<std::uint8_t, 256> make_ascii_classes() {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 'a'; c <= 'z'; ++c) classes[c] = kLetter;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] = kLetter;
  for (int c = '0'; c <= '9'; ++c) classes[c] = kDigit;
  classes['_'] = kUnderscore;
  classes[':'] = kMidLetter;
  classes['.'] = kMidNumLetQ;
  classes['\''] = kMidNumLetQ;
  classes[','] = kMidNum;
  classes[';'] = kMidNum;
  return classes;
}

constexpr std::array<std::uint8_t, 256> kAsciiClasses = make_ascii_classes();

constexpr bool is_ascii_word_class(std::uint8_t c) { return c >= kLetter && c <= kUnderscore; }

constexpr std::array<char, 256> make_ascii_lower() {
  std::array<char, 256> lower{};
  for (int c = 0; c < 256; ++c) {
    lower[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  return lower;
}

constexpr std::array<char, 256> kAsciiLower = make_ascii_lower();

// Whether a Mid* character of class `mid` joins the word characters on both
// sides (classes `left` and `right`).
constexpr bool ascii_mid_joins(std::uint8_t left, std::uint8_t mid, std::uint8_t right) {
  switch (mid) {
    case kMidLetter:
      return left == kLetter && right == kLetter;
    case kMidNumLetQ:
      return left == right && (left == kLetter || left == kDigit);
    case kMidNum:
      return left == kDigit && right == kDigit;
    default:
      return false;
  }
}

// Calls emit(begin, end) for every segment of pure-ASCII `text` that holds a
// letter or digit. In ASCII only [A-Za-z0-9_] runs, joined by single
// ':', '.', '\'', ',', ';' under the letter/digit conditions, form such
// segments; every other character is a segment of its own or part of a run
// of spaces, and is dropped.
template <class Emit>
inline void ascii_words(std::string_view text, Emit&& emit) {
  const auto* const s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    while (i < n && !is_ascii_word_class(kAsciiClasses[s[i]])) ++i;
    if (i == n) break;
    const std::size_t start = i;
    bool alphanumeric = false;
    std::uint8_t last = kOther;
    while (i < n) {
      const std::uint8_t c = kAsciiClasses[s[i]];
      if (is_ascii_word_class(c)) {
        alphanumeric |= c != kUnderscore;
        last = c;
        ++i;
      } else if (i + 1 < n && ascii_mid_joins(last, c, kAsciiClasses[s[i + 1]])) {
        last = kAsciiClasses[s[i + 1]];
        alphanumeric = true;
        i += 2;
      } else {
        break;
      }
    }
    if (alphanumeric) emit(start, i);
  }
}

// ---------------------------------------------------------------- regions

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Index of the first byte >= 0x80 at or after `from`, or `n`.
std::size_t find_non_ascii(const unsigned char* s, std::size_t from, std::size_t n) {
  std::size_t i = from;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s + i, sizeof word);
    if (word & kHighBits) break;
  }
  for (; i < n; ++i) {
    if (s[i] >= 0x80) return i;
  }
  return n;
}

// A space followed by an ASCII letter or digit: a boundary in every context,
// after which segmentation proceeds as at the start of a text, and which no
// rule looks across. Text can be cut there and its pieces tokenized apart.
inline bool is_safe_cut(const unsigned char* s, std::size_t i) {
  const std::uint8_t c = kAsciiClasses[s[i]];
  return s[i - 1] == ' ' && (c == kLetter || c == kDigit);
}

constexpr std::size_t kAsciiWords = 4;

// Splits `text` into consecutive regions at safe cuts and calls ascii(begin,
// end) for the pure-ASCII ones and general(begin, end) for the others, so that
// text that is mostly ASCII takes the ASCII path for most of its length.
template <class Ascii, class General>
inline void for_each_region(std::string_view text, Ascii&& ascii, General&& general) {
  const auto* const s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t pos = 0;
  while (pos < n) {
    const std::size_t non_ascii = find_non_ascii(s, pos, n);
    if (non_ascii == n) {
      ascii(pos, n);
      return;
    }
    std::size_t cut = non_ascii;
    while (cut > pos && !is_safe_cut(s, cut)) --cut;
    if (cut > pos) ascii(pos, cut);
    // The general region ends at the first safe cut after kAsciiWords
    // consecutive all-ASCII 8-byte words; shorter ASCII stretches stay in it.
    std::size_t end = n;
    std::size_t k = non_ascii + 1;
    std::size_t run = 0;
    while (k + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + k, sizeof word);
      k += 8;
      if (word & kHighBits) {
        run = 0;
        continue;
      }
      if (++run < kAsciiWords) continue;
      std::size_t c = k - 8 * kAsciiWords + 1;
      while (c < n && s[c] < 0x80 && !is_safe_cut(s, c)) ++c;
      if (c == n || s[c] < 0x80) {
        end = c;
        break;
      }
      k = c + 1;  // a non-ASCII byte before any cut: keep looking after it
      run = 0;
    }
    general(cut, end);
    pos = end;
  }
}

template <class Term>
inline void ascii_terms(std::string_view text, Term&& term) {
  ascii_words(text, [&](std::size_t begin, std::size_t end) {
    term(text.substr(begin, end - begin), true);
  });
}

template <class Term>
inline void general_terms(std::string_view text, Term&& term) {
  segment_words(text, [&](std::size_t begin, std::size_t end, bool alphanumeric) {
    if (alphanumeric) term(text.substr(begin, end - begin), false);
  });
}

// Calls term(segment, is_ascii) for every kept segment of `text`, in order.
// A kept segment holds an alphanumeric character, whose lower-case mapping is
// never empty, so no term is ever empty.
template <class Term>
inline void kept_segments(std::string_view text, Term&& term) {
  for_each_region(
      text,
      [&](std::size_t begin, std::size_t end) {
        ascii_terms(text.substr(begin, end - begin), term);
      },
      [&](std::size_t begin, std::size_t end) {
        general_terms(text.substr(begin, end - begin), term);
      });
}

inline void append_ascii_lowercase(std::string_view segment, std::string& out) {
  const std::size_t offset = out.size();
  out.resize(offset + segment.size());
  char* dst = out.data() + offset;
  for (std::size_t k = 0; k < segment.size(); ++k) {
    dst[k] = kAsciiLower[static_cast<unsigned char>(segment[k])];
  }
}

// Appends the term of a kept segment to `out`.
inline void lower_segment(std::string_view segment, bool ascii, std::string& out) {
  if (ascii) {
    append_ascii_lowercase(segment, out);
  } else {
    append_lowercase(segment, out);
  }
}

}  // namespace

std::vector<TextSpan> split_word_bounds(std::string_view text) {
  std::vector<TextSpan> spans;
  segment_words(text,
                [&](std::size_t begin, std::size_t end, bool) { spans.push_back({begin, end}); });
  return spans;
}

void append_lowercase(std::string_view text, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  // Whether the last character that is not case-ignorable was cased.
  bool after_cased = false;
  while (p < end) {
    const Decoded d = decode(p, end);
    const CharInfo& info = unicode::char_info(d.cp);
    if (d.length == 1 && d.cp < 0x80) {
      out.push_back(kAsciiLower[d.cp]);
    } else if (d.cp == kCapitalSigma) {
      const bool final_form = after_cased && !cased_letter_follows(p + d.length, end);
      append_utf8(final_form ? kFinalSigma : kSmallSigma, out);
    } else if (info.flags & unicode::kLowerSpecial) {
      const unicode::SpecialLower& special = unicode::kSpecialLower[info.lower];
      for (std::size_t k = 0; k < special.length; ++k) append_utf8(special.code_points[k], out);
    } else if (info.lower != 0) {
      append_utf8(static_cast<char32_t>(static_cast<std::int32_t>(d.cp) + info.lower), out);
    } else if (is_ill_formed(d)) {
      append_utf8(kReplacement, out);
    } else {
      out.append(reinterpret_cast<const char*>(p), d.length);
    }
    if ((info.flags & unicode::kCaseIgnorable) == 0) {
      after_cased = (info.flags & unicode::kCased) != 0;
    }
    p += d.length;
  }
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> terms;
  tokenize_into(text, terms);
  return terms;
}

void tokenize_into(std::string_view text, std::vector<std::string>& out) {
  kept_segments(text, [&](std::string_view segment, bool ascii) {
    lower_segment(segment, ascii, out.emplace_back());
  });
}

namespace tokenizer_detail {

void tokenize_ascii_into(std::string_view text, std::vector<std::string>& out) {
  ascii_terms(text, [&](std::string_view segment, bool) {
    append_ascii_lowercase(segment, out.emplace_back());
  });
}

void tokenize_general_into(std::string_view text, std::vector<std::string>& out) {
  general_terms(
      text, [&](std::string_view segment, bool) { append_lowercase(segment, out.emplace_back()); });
}

void for_each_token(std::string_view text, TermCallback callback, void* context) {
  std::string term;
  kept_segments(text, [&](std::string_view segment, bool ascii) {
    term.clear();
    lower_segment(segment, ascii, term);
    callback(context, term);
  });
}

}  // namespace tokenizer_detail
}  // namespace tallowbridge
