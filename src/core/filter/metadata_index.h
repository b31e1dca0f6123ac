// The filter index: chunk offsets by metadata field, exact value and number,
// so that a filter's candidates are found without visiting every chunk.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/filter/filter.h"
#include "core/filter/offset_set.h"
#include "core/records/metadata.h"

namespace tallowbridge {

// A finite-or-not binary64 ordered by the IEEE 754 total order; -0.0 is
// stored as 0.0.
struct TotalOrderDouble {
  double value;

  explicit TotalOrderDouble(double v) : value(v == 0.0 ? 0.0 : v) {}
  std::int64_t key() const {
    const auto bits = std::bit_cast<std::int64_t>(value);
    return bits < 0 ? bits ^ std::int64_t{0x7FFFFFFFFFFFFFFF} : bits;
  }
  friend bool operator==(const TotalOrderDouble& a, const TotalOrderDouble& b) {
    return a.key() == b.key();
  }
  friend std::strong_ordering operator<=>(const TotalOrderDouble& a, const TotalOrderDouble& b) {
    return a.key() <=> b.key();
  }
};

// Equality key of a metadata value: variants in the order String, Integer,
// Float, Boolean, TimestampMillis, then the payload.
using IndexedValue =
    std::variant<std::string, std::int64_t, TotalOrderDouble, bool, TimestampMillis>;
IndexedValue indexed_value_of(const MetadataValue& value);

struct FieldIndex {
  OffsetSet present;
  std::map<IndexedValue, OffsetSet, std::less<>> values;
  std::map<TotalOrderDouble, OffsetSet> numbers;  // finite numeric values only
};

class MetadataFilterIndex {
 public:
  void insert(std::uint64_t offset, const MetadataMap& metadata);
  // Replaces the contents with the given chunks, each an offset (strictly
  // ascending) with its metadata. Each field's values are grouped once and
  // every set is built from its ascending offsets, without a map search per
  // chunk.
  void assign(std::span<const std::pair<std::uint64_t, const MetadataMap*>> chunks);
  // `metadata` must be the map given when the offset was inserted.
  void remove(std::uint64_t offset, const MetadataMap& metadata);
  void clear();

  const OffsetSet& offsets() const { return offsets_; }
  const std::map<std::string, FieldIndex, std::less<>>& field_indexes() const {
    return field_indexes_;
  }

  OffsetSet equals_set(std::string_view field, const MetadataValue& value) const;

  // A superset of the indexed offsets whose metadata matches, or nullopt when
  // the index cannot narrow the filter.
  Result<std::optional<OffsetSet>> candidate_set(const Filter& filter) const;
  Result<std::optional<std::vector<std::uint64_t>>> candidate_offsets(const Filter& filter) const;

  std::uint64_t estimated_payload_bytes() const;

 private:
  OffsetSet offsets_;
  std::map<std::string, FieldIndex, std::less<>> field_indexes_;
};

}  // namespace tallowbridge
