// Word segmentation and the keyword tokenizer.
//
// Text is split at the default Unicode word boundaries (no dictionary, no
// tailoring). The tokenizer keeps the segments that contain an alphanumeric
// character (Alphabetic, or general category Nd, Nl or No) and lower-cases each
// with the full lower-case mapping, including the final form of capital sigma.
// Terms come out in order of occurrence, duplicates kept.
//
// Input is UTF-8. Each byte that does not belong to a well-formed sequence is
// read as U+FFFD; such a character is never part of a term's letters, and every
// term produced is valid UTF-8.
//
// Stretches of ASCII text take a dedicated path that gives the same terms as
// the general one; text is handed to it in pieces cut after a space before an
// ASCII letter or digit, where the boundary does not depend on anything around.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tallowbridge {

// A half-open byte range [begin, end) of a text.
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

// Every word-boundary segment of `text`, in order; together they cover the
// text without gaps. Empty for an empty text.
std::vector<TextSpan> split_word_bounds(std::string_view text);

// The terms of `text`.
std::vector<std::string> tokenize(std::string_view text);

// Appends the terms of `text` to `out`.
void tokenize_into(std::string_view text, std::vector<std::string>& out);

// Appends the full lower-case mapping of `text` to `out`, with capital sigma
// taking its final form by the letters around it within `text`.
void append_lowercase(std::string_view text, std::string& out);

namespace tokenizer_detail {

using TermCallback = void (*)(void* context, std::string_view term);
void for_each_token(std::string_view text, TermCallback callback, void* context);

// The two paths behind tokenize_into, each over a whole text. The ASCII one
// requires a text without bytes >= 0x80.
void tokenize_general_into(std::string_view text, std::vector<std::string>& out);
void tokenize_ascii_into(std::string_view text, std::vector<std::string>& out);

}  // namespace tokenizer_detail

// Calls `sink(term)` with each term of `text` as a std::string_view that stays
// valid only during the call. Allocates no string per term.
template <class Sink>
void for_each_token(std::string_view text, Sink&& sink) {
  using SinkType = std::remove_reference_t<Sink>;
  tokenizer_detail::for_each_token(
      text, [](void* context, std::string_view term) { (*static_cast<SinkType*>(context))(term); },
      const_cast<void*>(static_cast<const void*>(std::addressof(sink))));
}

}  // namespace tallowbridge
