/*
 * Tests chunk_text, which splits text into chunks and reports each chunk's [start, end) byte
 * offsets. The limits count characters, and either Sentence or Fixed mode can be chosen, with an
 * optional overlap between windows. The chunks helper runs the call and compares the chunk list.
 * The table in EdgeCases covers empty and whitespace input, multi-byte characters, sentence
 * terminators and hard cuts. Separate tests cover maximal overlap, invalid UTF-8 and the option
 * errors reported before any text is read.
 */
#include "ingest/chunking.h"

#include <gtest/gtest.h>

using namespace tallowbridge::ingest;

namespace {

// Marks the test failed when chunk_text returns an error, but still returns an empty vector. The
// caller's EXPECT_EQ then shows the mismatch instead of dereferencing a missing value.
std::vector<TextChunk> chunks(std::string_view text, std::size_t max, std::size_t overlap,
                              ChunkingStrategy strategy) {
  auto result = chunk_text(text, {max, overlap, strategy});
  EXPECT_TRUE(result.has_value());
  return result ? *result : std::vector<TextChunk>{};
}

constexpr auto kSentence = ChunkingStrategy::Sentence;
constexpr auto kFixed = ChunkingStrategy::Fixed;

}  // namespace

// The offsets fit windows that restart at the previous cut, with whitespace stripped from each
// chunk. Window [0,20) is cut after "two." at 8. Window [8,28) has no terminator, so it is cut at
// the space at 24, which gives 9..24. The rest, [24,29), becomes "six." at 25..29.
TEST(Chunking, SentenceWorkedExample) {
  const std::vector<TextChunk> expected = {
      {"One two.", 0, 8}, {"Three four five", 9, 24}, {"six.", 25, 29}};
  EXPECT_EQ(chunks("One two. Three four five six.", 20, 0, kSentence), expected);
}

// Only four chunks are expected: the window [6,10) already reaches the end of the text, so the
// last listed window adds no chunk.
TEST(Chunking, FixedWindowsWithOverlap) {
  // Windows [0,4) [2,6) [4,8) [6,10) [8,10)
  const std::vector<TextChunk> expected = {
      {"abcd", 0, 4}, {"cdef", 2, 6}, {"efgh", 4, 8}, {"ghij", 6, 10}};
  EXPECT_EQ(chunks("abcdefghij", 4, 2, kFixed), expected);
}

TEST(Chunking, EdgeCases) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max, overlap;
    ChunkingStrategy strategy;
    std::vector<TextChunk> expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", 5, 0, kSentence, {}},
      {"only whitespace", " \t\r\n \u3000\u00a0", 3, 0, kSentence, {}},
      {"shorter than window, stripped",
       "  hello world \n",
       100,
       0,
       kSentence,
       {{"hello world", 2, 13}}},
      {"multi-byte characters count once",
       "\u00e9\u00e9\u00e9",
       3,
       0,
       kFixed,
       {{"\u00e9\u00e9\u00e9", 0, 6}}},
      {"decimal point is no sentence end",
       "pi is 3.14 ok",
       10,
       0,
       kSentence,
       {{"pi is", 0, 5}, {"3.14 ok", 6, 13}}},
      {"full stop before line break ends a sentence",
       "Hi.\nYo there",
       10,
       0,
       kSentence,
       {{"Hi.", 0, 3}, {"Yo there", 4, 12}}},
      {"terminator at window end is a cut",
       "ab.cd.efgh",
       6,
       0,
       kSentence,
       {{"ab.cd.", 0, 6}, {"efgh", 6, 10}}},
      {"ideographic full stop at window end",
       "\u4e00\u3002\u4e8c\u4e09\u56db",
       2,
       0,
       kSentence,
       {{"\u4e00\u3002", 0, 6}, {"\u4e8c\u4e09", 6, 12}, {"\u56db", 12, 15}}},
      {"terminator followed by a letter is no cut",
       "\u4e00\uff01\u4e8c\u4e09",
       3,
       0,
       kSentence,
       {{"\u4e00\uff01\u4e8c", 0, 9}, {"\u4e09", 9, 12}}},
      {"semicolon is not a terminator",
       "ab;cdefg",
       4,
       0,
       kSentence,
       {{"ab;c", 0, 4}, {"defg", 4, 8}}},
      {"one long word is cut hard",
       "abcdefghij",
       4,
       0,
       kSentence,
       {{"abcd", 0, 4}, {"efgh", 4, 8}, {"ij", 8, 10}}},
      {"leading whitespace keeps positions",
       "   abcdef",
       5,
       0,
       kFixed,
       {{"ab", 3, 5}, {"cdef", 5, 9}}},
      {"whitespace-only window yields nothing",
       "aaaa    bbbb",
       4,
       0,
       kFixed,
       {{"aaaa", 0, 4}, {"bbbb", 8, 12}}},
      {"cut must lie beyond the overlap",
       "a b cdefgh",
       5,
       3,
       kSentence,
       {{"a b", 0, 3}, {"b cd", 2, 6}, {"cdef", 4, 8}, {"defgh", 5, 10}}},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE attaches the case name to any failure inside the loop body, so a failing row
    // can be found in the table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chunks(c.text, c.max, c.overlap, c.strategy), c.expected);
  }
}

TEST(Chunking, MaximalOverlapStillAdvances) {
  // With maximum 5 and overlap 4, each window steps by one character. On 50 characters the windows
  // start at 0 through 45, which gives 46 chunks, and the last one ends exactly at 50.
  const std::string text(50, 'x');
  auto result = chunks(text, 5, 4, kSentence);
  ASSERT_EQ(result.size(), 46u);  // windows start at 0..45
  EXPECT_EQ(result.back().start_byte, 45u);
  EXPECT_EQ(result.back().end_byte, 50u);
}

TEST(Chunking, InvalidUtf8CountsEachBadByte) {
  // The bytes 0xff and 0xfe are not valid UTF-8, and each counts as one character. With a maximum
  // of 3, "ab\xff" fills the first chunk and "\xfe" "cd" the second.
  const std::string text =
      "ab\xff\xfe"
      "cd";
  auto result = chunks(text, 3, 0, kFixed);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0], (TextChunk{"ab\xff", 0, 3}));
  EXPECT_EQ(result[1], (TextChunk{"\xfe"
                                  "cd",
                                  3, 6}));
}

TEST(Chunking, OptionErrors) {
  // A zero maximum is reported even when the overlap is larger than it, with kind
  // MaxCharactersZero. An overlap equal to the maximum is rejected even on empty text, so the
  // options are checked before the text.
  auto zero = chunk_text("text", {0, 0, kFixed});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "max_characters must be greater than zero");
  auto zero_with_overlap = chunk_text("text", {0, 5, kFixed});
  ASSERT_FALSE(zero_with_overlap);
  EXPECT_EQ(zero_with_overlap.error().kind(), ChunkingError::Kind::MaxCharactersZero);
  auto overlap = chunk_text("", {10, 10, kSentence});
  ASSERT_FALSE(overlap);
  EXPECT_EQ(overlap.error().message(),
            "overlap_characters (10) must be smaller than max_characters (10)");
}
