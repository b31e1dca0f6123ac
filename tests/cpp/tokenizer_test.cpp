/*
 * Checks the tokenizer and word segmenter against the Unicode word-break conformance file, against
 * hand-written cases, and by comparing their code paths on random input. split_word_bounds is
 * compared span by span with the boundaries parsed from the conformance file. tokenize,
 * tokenize_into and for_each_token are compared with expected term lists. The ASCII and general
 * paths in tokenizer_detail are compared with each other on random ASCII, mixed and arbitrary-byte
 * input. The anonymous-namespace helpers build UTF-8 from code points, gather callback output,
 * draw random texts and check that terms are well-formed UTF-8.
 */
#include "core/text/tokenizer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace tallowbridge;

namespace {

// Encodes one code point as 1 to 4 UTF-8 bytes, with the length chosen by its range. For example,
// U+0308 is below 0x800, so it becomes 0xC0|0x0C = 0xCC, then 0x80|0x08 = 0x88. No range or
// surrogate check is made, and every value from 0x10000 up takes the four-byte branch.
void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Gathers terms through the callback interface so a test can compare it with tokenize's returned
// vector. Each term view is copied into a string as it arrives.
std::vector<std::string> collect_with_callback(std::string_view text) {
  std::vector<std::string> terms;
  for_each_token(text, [&](std::string_view term) { terms.emplace_back(term); });
  return terms;
}

// Builds a text of 0 to max_length entries, each drawn uniformly from alphabet, so an entry listed
// several times comes up proportionally more often. alphabet must be non-empty, since the pick
// range is 0 to size - 1.
std::string random_text(std::mt19937& rng, const std::vector<std::string>& alphabet,
                        int max_length) {
  std::uniform_int_distribution<int> length(0, max_length);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string text;
  for (int n = length(rng); n > 0; --n) text += alphabet[pick(rng)];
  return text;
}

// Validates UTF-8 strictly. The lead byte fixes the length, each following byte must be 10xxxxxx,
// and overlong forms, surrogates U+D800..U+DFFF and values above U+10FFFF are rejected. Lead bytes
// 0xC0, 0xC1 and 0xF5 and up, and stray continuation bytes, give length 0 and fail at once.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80                 ? 1
                          : b >= 0xC2 && b <= 0xDF ? 2
                          : b >= 0xE0 && b <= 0xEF ? 3
                          : b >= 0xF0 && b <= 0xF4 ? 4
                                                   : 0;
    // A sequence that would run past the end of the string counts as ill-formed.
    if (n == 0 || i + n > s.size()) return false;
    // Keeps the payload bits of the lead byte: 0x7F >> n is 0x1F, 0x0F or 0x07 for n = 2, 3 or 4.
    // For the bytes 0xC3 0xA9 this gives 0x03, and the loop then yields (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // This is the smallest value each length may encode. For example, 0xE0 0x80 0x80 decodes to 0,
    // below 0x800, and is rejected as overlong.
    const char32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if ((n > 1 && cp < min) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += n;
  }
  return true;
}

}  // namespace

// Every line of the conformance file: "÷ 0041 × 0308 ÷ 0020 ÷ # comment", where
// ÷ marks a boundary and × its absence between the listed code points.
TEST(WordBreak, AgreesWithUnicodeConformanceFile) {
  // TB_TEST_DATA_DIR must expand to a string literal, which joins with the file name at compile
  // time.
  std::ifstream file(TB_TEST_DATA_DIR "/WordBreakTest.txt");
  ASSERT_TRUE(file.good()) << "WordBreakTest.txt missing from the test data";

  int cases = 0;
  int failures = 0;
  std::string line;
  for (int line_number = 1; std::getline(file, line); ++line_number) {
    // Drops the trailing comment, so a blank or comment-only line leaves no fields.
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string text;
    std::vector<TextSpan> expected;
    std::size_t segment_start = 0;
    bool any = false;
    for (std::string field; fields >> field;) {
      // A ÷ closes the current segment. At the start of a line nothing has been appended yet, so
      // the leading ÷ adds no empty span. For ÷ 0041 × 0308 ÷ 0020 ÷ the spans come out as {0,3}
      // (1 + 2 bytes) and {3,4}.
      if (field == "\u00f7") {  // ÷
        if (any && text.size() > segment_start) {
          expected.push_back({segment_start, text.size()});
          segment_start = text.size();
        }
      } else if (field != "\u00d7") {  // ×
        // Every other field is a hexadecimal code point. It is appended as UTF-8 so the expected
        // spans are byte offsets, as split_word_bounds returns them.
        append_utf8(static_cast<char32_t>(std::stoul(field, nullptr, 16)), text);
        any = true;
      }
    }
    // A line without any code point is not a test case and is not counted.
    if (!any) continue;
    ++cases;
    const std::vector<TextSpan> actual = split_word_bounds(text);
    if (actual != expected) {
      ++failures;
      // Every mismatch is counted, but only the first 20 mismatching lines are reported.
      if (failures <= 20) ADD_FAILURE() << "WordBreakTest.txt line " << line_number;
    }
  }
  // Guards against a file that opens but holds far fewer cases than expected; there, zero failures
  // would prove little.
  EXPECT_GT(cases, 1800);
  EXPECT_EQ(failures, 0) << "of " << cases << " cases";
}

TEST(WordBreak, SegmentsCoverTextAndIllFormedBytesStandAlone) {
  // Each ill-formed byte is one U+FFFD, a segment of its own.
  const std::string text =
      "ab\xFF\xFE"
      "c \xE2\x82 d\xC0\xAF";
  // Bytes 2, 3, 6, 7, 10 and 11 are ill-formed, and each takes a one-byte span. The pair at 6 and
  // 7 is a sequence cut short by the space at 8, yet its two bytes still stand apart.
  const std::vector<TextSpan> expected = {{0, 2}, {2, 3}, {3, 4},  {4, 5},   {5, 6},  {6, 7},
                                          {7, 8}, {8, 9}, {9, 10}, {10, 11}, {11, 12}};
  EXPECT_EQ(split_word_bounds(text), expected);
  // Empty input gives no spans at all.
  EXPECT_TRUE(split_word_bounds("").empty());
}

TEST(Tokenizer, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"punctuation and spaces only", "  ... !? -- \t\r\n", {}},
      {"underscores only", "__ _", {}},
      {"case folded, duplicates kept", "Apple apple APPLE", {"apple", "apple", "apple"}},
      {"apostrophe inside a word", "can't", {"can't"}},
      {"decimal number", "3.14", {"3.14"}},
      {"hyphen splits", "e-mail", {"e", "mail"}},
      {"ExtendNumLet joins", "snake_case _x_", {"snake_case", "_x_"}},
      {"full stop between letters", "e.g. i.e", {"e.g", "i.e"}},
      {"colon between letters only", "a:b 1:2", {"a:b", "1", "2"}},
      {"mid characters need like neighbours",
       "a.1 1.a a..b 1,,2",
       {"a", "1", "1", "a", "a", "b", "1", "2"}},
      {"grouped digits", "1,000,000.50;7", {"1,000,000.50;7"}},
      {"trailing and leading punctuation", "'quoted', (paren). end.", {"quoted", "paren", "end"}},
      {"letters and digits join", "abc123def 4x4", {"abc123def", "4x4"}},
      {"each Han ideograph alone", "\u6f22\u5b57\u6f22", {"\u6f22", "\u5b57", "\u6f22"}},
      {"Hiragana letters alone, Katakana joined",
       "\u3072\u3089\u30ab\u30bf",
       {"\u3072", "\u3089", "\u30ab\u30bf"}},
      {"Hebrew gershayim inside a word", "\u05e6\u05d4\"\u05dc", {"\u05e6\u05d4\"\u05dc"}},
      {"final sigma at word end", "\u039f\u0394\u039f\u03a3", {"\u03bf\u03b4\u03bf\u03c2"}},
      {"sigma inside and at end", "\u03a3\u0391\u03a3 \u03a3", {"\u03c3\u03b1\u03c2", "\u03c3"}},
      {"sigma before case-ignorable then cased", "\u0391\u03a3'\u0391", {"\u03b1\u03c3'\u03b1"}},
      {"sigma after case-ignorable", "\u0391'\u03a3", {"\u03b1'\u03c2"}},
      {"sigma after an uncased letter", "\u05d0\u03a3", {"\u05d0\u03c3"}},
      {"sigma context ends with the segment", "\u0391\u03a3 \u0391", {"\u03b1\u03c2", "\u03b1"}},
      {"dotted capital I maps to two code points", "\u0130", {"i\u0307"}},
      {"title-case digraph and roman numeral", "\u01c5 \u216b", {"\u01c6", "\u217b"}},
      {"sharp s unchanged, accents kept",
       "Stra\u00dfe \u00c9T\u00c9",
       {"stra\u00dfe", "\u00e9t\u00e9"}},
      {"other numerals", "\u0663\u0664 \u00bd", {"\u0663\u0664", "\u00bd"}},
      {"combining mark stays in word", "Cafe\u0301s", {"cafe\u0301s"}},
      {"emoji and flags dropped",
       "hi \U0001F44D\U0001F3FD \U0001F1EB\U0001F1F7 \u2764\ufe0f",
       {"hi"}},
      {"ill-formed bytes split words",
       "ab\xFF"
       "cd\xC0\xAF"
       "ef\xED\xA0\x80"
       "gh",
       {"ab", "cd", "ef", "gh"}},
      {"truncated sequence at end", "x\xE2\x82", {"x"}},
      {"ill-formed byte before alphabetic mark becomes U+FFFD", "\xFF\u0345", {"\ufffd\u0345"}},
  };
  // Each case must give the same terms through the vector-returning call and through the callback.
  for (const Case& c : cases) {
    EXPECT_EQ(tokenize(c.text), c.expected) << c.name;
    EXPECT_EQ(collect_with_callback(c.text), c.expected) << c.name << " (callback)";
  }
}

TEST(Tokenizer, TokenizeIntoAppends) {
  std::vector<std::string> out = {"kept"};
  // tokenize_into appends after the existing entries rather than clearing the vector first.
  tokenize_into("One two", out);
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "one", "two"}));
}

// The ASCII path must agree with the general one on every ASCII text: random
// texts drawn mostly from the characters the word rules treat specially.
TEST(Tokenizer, AsciiPathMatchesGeneralPath) {
  // Each of these characters is added three times here and once more by the full ASCII loop below.
  // That makes each one four times as likely as any other ASCII character, NUL and control
  // characters included.
  std::vector<std::string> alphabet;
  for (char c : std::string("aZq09_:.',;\" -\r\n\t\v\f!")) {
    alphabet.insert(alphabet.end(), 3, std::string(1, c));  // weighted
  }
  for (int c = 0; c < 128; ++c) alphabet.emplace_back(1, static_cast<char>(c));
  // The fixed seed makes a failing text reproducible, and the assertion prints it.
  std::mt19937 rng(20240611);
  for (int iteration = 0; iteration < 30000; ++iteration) {
    const std::string text = random_text(rng, alphabet, 24);
    std::vector<std::string> fast;
    std::vector<std::string> general;
    tokenizer_detail::tokenize_ascii_into(text, fast);
    tokenizer_detail::tokenize_general_into(text, general);
    ASSERT_EQ(fast, general) << "text: \"" << text << "\"";
  }
}

// Mostly-ASCII text is cut into ASCII and general pieces; the result must be
// that of the general path over the whole text, whatever the density of
// non-ASCII characters.
TEST(Tokenizer, MixedTextMatchesGeneralPath) {
  // The space is listed three times, raising its share among the ASCII pieces.
  const std::vector<std::string> ascii = {"a", "Z", "7", " ", " ",  " ",  "_", ".",
                                          "'", ":", ",", "-", "\"", "\n", "\r"};
  const std::vector<std::string> other = {
      "\u2019",                      // right single quotation mark (MidNumLet)
      "\u00e9", "\u03a3", "\u0301",  // letter, capital sigma, combining mark
      "\u00ad", "\u200d", "\u3000",  // soft hyphen (Format), ZWJ, ideographic space
      "\u65e5", "\u30ab", "\u05d0", "\U0001F1EB", "\U0001F44D", "\xFF"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> length(0, 200);
  std::uniform_int_distribution<int> density(0, 2);
  for (int iteration = 0; iteration < 10000; ++iteration) {
    // The second draw of density is independent of the first. one_in is therefore 2, 20 or 100
    // with probabilities 1/3, 2/9 and 4/9. With one_in = 2, about half the pieces come from other.
    const int one_in = density(rng) == 0 ? 2 : density(rng) == 1 ? 20 : 100;
    std::string text;
    for (int n = length(rng); n > 0; --n) {
      const auto& pool = rng() % one_in == 0 ? other : ascii;
      text += pool[rng() % pool.size()];
    }
    std::vector<std::string> general;
    tokenizer_detail::tokenize_general_into(text, general);
    // Both public entry points must match the general path run over the whole text.
    ASSERT_EQ(tokenize(text), general) << "text: \"" << text << "\"";
    ASSERT_EQ(collect_with_callback(text), general) << "text: \"" << text << "\"";
  }
}

// Arbitrary bytes: no crash, the same terms on every path, and every term
// non-empty, valid UTF-8.
TEST(Tokenizer, ArbitraryBytes) {
  // The fragments include a lone lead byte and incomplete multi-byte sequences, so ill-formed
  // input lands next to letters, a combining mark and sigma.
  const std::vector<std::string> fragments = {"a",      " ",    ".",        "\u0301",      "\u03a3",
                                              "\u00e9", "\xCC", "\xE2\x80", "\xF0\x9F\x91"};
  std::mt19937 rng(99);
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::string text;
    // Up to 47 pieces, each with equal chance a random byte or one of the fragments.
    for (int n = static_cast<int>(rng() % 48); n > 0; --n) {
      if (rng() % 2 == 0) {
        text.push_back(static_cast<char>(rng() & 0xFF));
      } else {
        text += fragments[rng() % fragments.size()];
      }
    }
    const std::vector<std::string> terms = tokenize(text);
    std::vector<std::string> general;
    tokenizer_detail::tokenize_general_into(text, general);
    ASSERT_EQ(terms, general);
    for (const std::string& term : terms) {
      // Whatever bytes went in, no term may be empty or contain ill-formed UTF-8.
      ASSERT_FALSE(term.empty());
      ASSERT_TRUE(is_valid_utf8(term));
    }
  }
}
