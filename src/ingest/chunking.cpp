/*
 * Splits text into chunks by decoding the UTF-8 once into a table of character start offsets, so
 * window sizes count characters while every chunk keeps exact byte bounds. Each window spans up to
 * max characters; under the sentence strategy its end is pulled back to a sentence end or a space.
 * The window is then trimmed of whitespace and emitted, and the next one starts overlap characters
 * before the previous end.
 */
#include "ingest/chunking.h"

#include <algorithm>
#include <cstdint>

namespace tallowbridge::ingest {

std::string ChunkingError::message() const {
  switch (kind_) {
    case Kind::MaxCharactersZero:
      return "max_characters must be greater than zero";
    case Kind::OverlapNotSmaller:
      return "overlap_characters (" + std::to_string(overlap_) +
             ") must be smaller than max_characters (" + std::to_string(max_) + ")";
  }
  return {};
}

// ASCII whitespace is the space plus tab through carriage return; nothing else below U+0085
// qualifies.
bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_sentence_terminator(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == 0x3002 || c == 0xFF01 || c == 0xFF1F;
}

namespace {

// Length of the UTF-8 sequence starting at text[i] and its code point. A
// malformed sequence is consumed one byte at a time as U+FFFD, so that every
// byte belongs to exactly one character.
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char b0 = s[i];
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  // The lead byte fixes the length and payload bits, and `min` is the smallest code point that
  // length may carry, so overlong forms fail below. For C0 80, cp is 0, under 0x80, so one byte
  // becomes U+FFFD; the lone 0x80 then fails the lead-byte test and becomes a second U+FFFD.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    out = 0xFFFD;
    return 1;
  }
  if (i + len > n) {
    out = 0xFFFD;
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = s[i + k];
    if ((b & 0xC0) != 0x80) {
      out = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Code points above U+10FFFF and UTF-16 surrogate halves are rejected like malformed bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    out = 0xFFFD;
    return 1;
  }
  out = cp;
  return len;
}

char32_t char_at(std::string_view text, std::size_t byte) {
  char32_t c;
  decode_at(text, byte, c);
  return c;
}

}  // namespace

std::expected<void, ChunkingError> validate_options(const ChunkingOptions& options) {
  if (options.max_characters == 0) return std::unexpected(ChunkingError::max_characters_zero());
  if (options.overlap_characters >= options.max_characters) {
    return std::unexpected(
        ChunkingError::overlap_not_smaller(options.overlap_characters, options.max_characters));
  }
  return {};
}

std::expected<std::vector<TextChunk>, ChunkingError> chunk_text(std::string_view text,
                                                                const ChunkingOptions& options) {
  if (auto ok = validate_options(options); !ok) return std::unexpected(ok.error());

  std::vector<TextChunk> chunks;

  // Position table: byte offset of every character start, then the length.
  std::vector<std::size_t> offsets;
  offsets.reserve(text.size() + 1);
  bool all_space = true;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    offsets.push_back(i);
    i += decode_at(text, i, c);
    all_space = all_space && is_white_space(c);
  }
  if (all_space) return chunks;  // also covers the empty text
  const std::size_t n = offsets.size();
  // The sentinel makes offsets[n] the text length, so a window ending at n still has an end byte.
  offsets.push_back(text.size());

  const std::size_t max = options.max_characters;
  const std::size_t overlap = options.overlap_characters;

  std::size_t start = 0;
  for (;;) {
    std::size_t end = std::min(n - start > max ? start + max : n, n);

    if (options.strategy == ChunkingStrategy::Sentence && end < n) {
      // Zero means no cut, since every candidate p exceeds start + overlap; the last candidate of
      // each kind wins. With start 0, overlap 2 and "Hi. There friend", p = 3 follows "." before a
      // space and is the sentence cut, which beats the later spaces, so the chunk is "Hi.".
      std::size_t sentence_cut = 0;
      std::size_t space_cut = 0;
      // Candidates lie strictly beyond start + overlap (and at or before end).
      for (std::size_t p = start + overlap + 1; p <= end; ++p) {
        const char32_t before = char_at(text, offsets[p - 1]);
        if (is_white_space(before)) {
          space_cut = p;
        } else if (is_sentence_terminator(before) &&
                   (p == end || is_white_space(char_at(text, offsets[p])))) {
          sentence_cut = p;
        }
      }
      if (sentence_cut != 0) {
        end = sentence_cut;
      } else if (space_cut != 0) {
        end = space_cut;
      }
    }

    // Strip whitespace at both ends of the window.
    std::size_t first = start;
    std::size_t last = end;
    while (first < last && is_white_space(char_at(text, offsets[first]))) ++first;
    while (last > first && is_white_space(char_at(text, offsets[last - 1]))) --last;
    // A whitespace-only window emits nothing, but the loop still advances.
    if (first < last) {
      const std::size_t b = offsets[first];
      const std::size_t e = offsets[last];
      chunks.push_back(TextChunk{std::string(text.substr(b, e - b)), b, e});
    }

    if (end == n) break;
    // The next window backs up overlap characters from the end, and the max keeps start strictly
    // rising so the loop ends. With max 10 and overlap 3 in fixed mode, windows start at 0, 7 and
    // 14.
    std::size_t next = end > overlap ? end - overlap : 0;
    next = std::max(next, start + 1);
    if (next >= n) break;
    start = next;
  }
  return chunks;
}

}  // namespace tallowbridge::ingest
