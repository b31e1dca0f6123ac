// Canonical records: typed field values, records and the record store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/records/types.h"

namespace tallowbridge {

class RecordValue;
using RecordList = std::vector<RecordValue>;
// Field maps are keyed by the field name's text, in byte-wise order. Names
// are checked by the identifier rule where they come from caller input, not
// when read back from JSON, so the key is a plain string.
using RecordMap = std::map<std::string, RecordValue, std::less<>>;
using RecordFields = RecordMap;

// A typed field value. Only finite doubles are canonical (see validate).
class RecordValue {
 public:
  // Same order as the alternatives of Data.
  enum class Kind : std::uint8_t { Null, Bool, I64, F64, String, List, Map };
  using Data =
      std::variant<std::monostate, bool, std::int64_t, double, std::string, RecordList, RecordMap>;

  RecordValue() = default;  // Null
  explicit RecordValue(Data data) : data_(std::move(data)) {}

  static RecordValue null() { return RecordValue(); }
  static RecordValue boolean(bool v) { return RecordValue(Data(std::in_place_index<1>, v)); }
  static RecordValue i64(std::int64_t v) { return RecordValue(Data(std::in_place_index<2>, v)); }
  static RecordValue f64(double v) { return RecordValue(Data(std::in_place_index<3>, v)); }
  static RecordValue string(std::string v) {
    return RecordValue(Data(std::in_place_index<4>, std::move(v)));
  }
  static RecordValue list(RecordList v) {
    return RecordValue(Data(std::in_place_index<5>, std::move(v)));
  }
  static RecordValue map(RecordMap v) {
    return RecordValue(Data(std::in_place_index<6>, std::move(v)));
  }

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  const Data& data() const noexcept { return data_; }
  Data& data() noexcept { return data_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&data_);
  }

  // Fails with InvalidRecordValue at the first non-finite F64, in list and
  // key order. `path` names this value; a map entry appends ".key" and a
  // list element "[i]". Allocates only when it fails.
  Status validate(std::string_view path) const;

  // Null 0, Bool 1, I64/F64 8, String its bytes, List the sum of its
  // elements, Map the sum of key bytes plus value estimates. Saturates.
  std::uint64_t estimated_payload_bytes() const noexcept;

  // IEEE comparison for F64 (0.0 == -0.0, NaN unequal to itself).
  friend bool operator==(const RecordValue& a, const RecordValue& b);

 private:
  Data data_;
};

struct Record {
  RecordId id;
  RecordType record_type;
  RecordFields fields;
  std::optional<std::string> content;

  // Validates every field value in field order, with the field name as path.
  Status validate() const;

  friend bool operator==(const Record&, const Record&) = default;
};

struct RecordStore {
  CorpusId corpus_id;
  std::map<RecordId, Record> records;

  // Walks records in key order: the key must equal the embedded id, then
  // the record's fields must validate.
  Status validate() const;

  // Validates the record's fields, then stores it under its own id. Returns
  // the record it replaced, if any. Nothing changes on failure.
  Result<std::optional<Record>> upsert(Record record);

  // The record with that id, or nullptr.
  const Record* get(const RecordId& id) const;

  // Bytes of corpus_id plus, per record, the bytes of id, record_type and
  // content and, per field, the name's bytes plus the value's estimate.
  // The map keys are not counted separately. Saturates.
  std::uint64_t estimated_payload_bytes() const noexcept;

  friend bool operator==(const RecordStore&, const RecordStore&) = default;
};

// The content of records.bin: the record store plus the internal chunk id
// of every chunk added through a record, in ascending identity order.
struct PersistedRecordState {
  RecordStore record_store;
  std::vector<std::pair<ChunkIdentity, std::uint64_t>> chunk_identities;

  friend bool operator==(const PersistedRecordState&, const PersistedRecordState&) = default;
};

}  // namespace tallowbridge
