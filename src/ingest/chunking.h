// Splitting text into overlapping windows of bounded length, at fixed
// character counts or preferably at sentence ends, with UTF-8 byte ranges.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tallowbridge::ingest {

enum class ChunkingStrategy { Fixed, Sentence };

struct ChunkingOptions {
  std::size_t max_characters = 0;      // at least 1
  std::size_t overlap_characters = 0;  // below max_characters
  ChunkingStrategy strategy = ChunkingStrategy::Sentence;
};

struct TextChunk {
  std::string text;  // copy of the input bytes [start_byte, end_byte)
  std::size_t start_byte;
  std::size_t end_byte;  // exclusive

  friend bool operator==(const TextChunk&, const TextChunk&) = default;
};

class ChunkingError {
 public:
  enum class Kind { MaxCharactersZero, OverlapNotSmaller };

  static ChunkingError max_characters_zero() { return {Kind::MaxCharactersZero, 0, 0}; }
  static ChunkingError overlap_not_smaller(std::size_t overlap, std::size_t max) {
    return {Kind::OverlapNotSmaller, overlap, max};
  }

  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  ChunkingError(Kind kind, std::size_t overlap, std::size_t max)
      : kind_(kind), overlap_(overlap), max_(max) {}
  Kind kind_;
  std::size_t overlap_;
  std::size_t max_;
};

// Checks the options: zero max_characters first, then the overlap.
std::expected<void, ChunkingError> validate_options(const ChunkingOptions& options);

// Windows in ascending order; each chunk is stripped of leading and trailing
// whitespace, and windows holding only whitespace produce nothing. Invalid
// UTF-8 sequences count as one character per offending byte.
std::expected<std::vector<TextChunk>, ChunkingError> chunk_text(std::string_view text,
                                                                const ChunkingOptions& options);

// Unicode White_Space.
bool is_white_space(char32_t c);
// ".", "!", "?" and their ideographic / fullwidth forms.
bool is_sentence_terminator(char32_t c);

}  // namespace tallowbridge::ingest
