// Chunk metadata values, metadata maps and the stored form of a chunk.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <variant>

#include "core/base/error.h"
#include "core/records/record_store.h"

namespace tallowbridge {

// A point in time as a signed count of milliseconds.
struct TimestampMillis {
  std::int64_t millis = 0;

  friend bool operator==(const TimestampMillis&, const TimestampMillis&) = default;
  friend std::strong_ordering operator<=>(const TimestampMillis&, const TimestampMillis&) = default;
};

class MetadataValue {
 public:
  // Same order as the alternatives of Data.
  enum class Kind : std::uint8_t { String, Integer, Float, Boolean, TimestampMillis };
  using Data = std::variant<std::string, std::int64_t, double, bool, TimestampMillis>;

  explicit MetadataValue(Data data) : data_(std::move(data)) {}

  static MetadataValue string(std::string v) {
    return MetadataValue(Data(std::in_place_index<0>, std::move(v)));
  }
  static MetadataValue integer(std::int64_t v) {
    return MetadataValue(Data(std::in_place_index<1>, v));
  }
  static MetadataValue floating(double v) { return MetadataValue(Data(std::in_place_index<2>, v)); }
  static MetadataValue boolean(bool v) { return MetadataValue(Data(std::in_place_index<3>, v)); }
  static MetadataValue timestamp_millis(std::int64_t millis) {
    return MetadataValue(Data(std::in_place_index<4>, TimestampMillis{millis}));
  }

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  const Data& data() const noexcept { return data_; }
  Data& data() noexcept { return data_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&data_);
  }

  // The record field value this metadata value becomes (a timestamp becomes
  // its millisecond count).
  RecordValue to_record_value() const;

  friend bool operator==(const MetadataValue&, const MetadataValue&) = default;

 private:
  Data data_;
};

// Arbitrary UTF-8 keys in byte-wise order.
using MetadataMap = std::map<std::string, MetadataValue, std::less<>>;

// Sum over entries of the key's bytes plus 8 for Integer, Float and
// TimestampMillis, 1 for Boolean, the byte length for String. Saturates.
std::uint64_t estimated_metadata_payload_bytes(const MetadataMap& metadata) noexcept;

// Turns metadata into record fields. Every key must pass the identifier rule
// (label "FieldName"); the first failing key in key order is the error.
Result<RecordFields> metadata_to_record_fields(const MetadataMap& metadata);

// The stored form of a chunk, addressed by its internal chunk id.
struct StoredChunk {
  std::uint64_t chunk_id = 0;
  std::string document_id;
  std::string text;
  MetadataMap metadata;
  bool deleted = false;
  std::uint64_t version = 0;

  friend bool operator==(const StoredChunk&, const StoredChunk&) = default;
};

}  // namespace tallowbridge
