// Identifier types shared by the whole engine.
//
// Every identifier is a newtype over a UTF-8 string kept byte-exact (no
// trimming, case folding or normalisation). Equality and ordering are
// byte-wise lexicographic on the UTF-8 bytes, so a proper prefix sorts first
// and any non-ASCII byte sorts after every ASCII byte.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"
#include "core/base/hashing.h"

namespace tallowbridge {

using GenerationId = std::uint64_t;

// Adds two counters, sticking at the maximum instead of wrapping.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Byte-length rule: 1 to `max_bytes` bytes, counted in UTF-8 bytes, not
// characters. `label` must be static text; it is kept in the error.
Status validate_byte_exact_id(std::string_view label, std::string_view value,
                              std::size_t max_bytes);

// Identifier rule [A-Za-z_][A-Za-z0-9_]{0,63}, ASCII only.
bool is_identifier(std::string_view value) noexcept;
// The identifier rule as a Status. `label` must be static text.
Status validate_identifier(std::string_view label, std::string_view value);

namespace id_rules {
struct RecordId {
  static constexpr std::string_view label = "RecordId";
  static Status check(std::string_view v) { return validate_byte_exact_id(label, v, 512); }
};
struct ChunkKey {
  static constexpr std::string_view label = "ChunkKey";
  static Status check(std::string_view v) { return validate_byte_exact_id(label, v, 512); }
};
struct CorpusId {
  static constexpr std::string_view label = "CorpusId";
  static Status check(std::string_view v) { return validate_byte_exact_id(label, v, 128); }
};
struct RecordType {
  static constexpr std::string_view label = "RecordType";
  static Status check(std::string_view v) { return validate_identifier(label, v); }
};
struct FieldName {
  static constexpr std::string_view label = "FieldName";
  static Status check(std::string_view v) { return validate_identifier(label, v); }
};
}  // namespace id_rules

// A validated string identifier. `Rule` supplies the label and the check.
template <class Rule>
class Identifier {
 public:
  static constexpr std::string_view label = Rule::label;

  // Applies the type's rule; the error quotes `text` unchanged.
  static Result<Identifier> create(std::string text) {
    TB_TRY(Rule::check(text));
    return Identifier(std::move(text));
  }

  // Skips the rule. For text that is trusted or deliberately unchecked, such
  // as identifiers read back from canonical JSON.
  static Identifier unchecked(std::string text) { return Identifier(std::move(text)); }

  const std::string& str() const noexcept { return text_; }
  std::string_view view() const noexcept { return text_; }
  std::size_t size() const noexcept { return text_.size(); }

  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned char: exactly the byte-wise order wanted here.
  friend bool operator==(const Identifier&, const Identifier&) = default;
  friend std::strong_ordering operator<=>(const Identifier& a, const Identifier& b) noexcept {
    return a.text_ <=> b.text_;
  }

 private:
  explicit Identifier(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

using RecordId = Identifier<id_rules::RecordId>;
using ChunkKey = Identifier<id_rules::ChunkKey>;
using CorpusId = Identifier<id_rules::CorpusId>;
using RecordType = Identifier<id_rules::RecordType>;
using FieldName = Identifier<id_rules::FieldName>;

// The stable external identity of a chunk; orders by record id, then key.
struct ChunkIdentity {
  RecordId record_id;
  ChunkKey chunk_key;

  friend bool operator==(const ChunkIdentity&, const ChunkIdentity&) = default;
  friend std::strong_ordering operator<=>(const ChunkIdentity&, const ChunkIdentity&) = default;
};

}  // namespace tallowbridge

template <class Rule>
struct std::hash<tallowbridge::Identifier<Rule>> {
  std::size_t operator()(const tallowbridge::Identifier<Rule>& id) const noexcept {
    return std::hash<std::string_view>{}(id.view());
  }
};

template <>
struct std::hash<tallowbridge::ChunkIdentity> {
  std::size_t operator()(const tallowbridge::ChunkIdentity& c) const noexcept {
    return static_cast<std::size_t>(
        tallowbridge::hash_combine(std::hash<std::string_view>{}(c.record_id.view()),
                                   std::hash<std::string_view>{}(c.chunk_key.view())));
  }
};
