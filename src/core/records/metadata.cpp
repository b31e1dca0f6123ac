/*
 * Converts chunk metadata values and maps into record values and fields, and sums a metadata map's
 * payload size with saturating adds. The field conversion checks every key before it builds
 * anything, so a failure returns no partial fields.
 */
#include "core/records/metadata.h"

namespace tallowbridge {

RecordValue MetadataValue::to_record_value() const {
  switch (kind()) {
    case Kind::String:
      return RecordValue::string(*get_if<std::string>());
    case Kind::Integer:
      return RecordValue::i64(*get_if<std::int64_t>());
    case Kind::Float:
      return RecordValue::f64(*get_if<double>());
    case Kind::Boolean:
      return RecordValue::boolean(*get_if<bool>());
    case Kind::TimestampMillis:
      // A timestamp becomes a plain I64 millisecond count, so afterwards it cannot be told apart
      // from an Integer value.
      return RecordValue::i64(get_if<TimestampMillis>()->millis);
  }
  return RecordValue::null();
}

std::uint64_t estimated_metadata_payload_bytes(const MetadataMap& metadata) noexcept {
  std::uint64_t total = 0;
  for (const auto& [key, value] : metadata) {
    total = saturating_add(total, key.size());
    switch (value.kind()) {
      case MetadataValue::Kind::String:
        total = saturating_add(total, value.get_if<std::string>()->size());
        break;
      case MetadataValue::Kind::Boolean:
        total = saturating_add(total, 1);
        break;
      case MetadataValue::Kind::Integer:
      case MetadataValue::Kind::Float:
      case MetadataValue::Kind::TimestampMillis:
        total = saturating_add(total, 8);
        break;
    }
  }
  return total;
}

Result<RecordFields> metadata_to_record_fields(const MetadataMap& metadata) {
  for (const auto& [key, value] : metadata) {
    // The first pass runs over every key in map order, so the first invalid key is the error.
    TB_TRY(validate_identifier(FieldName::label, key));
  }
  RecordFields fields;
  for (const auto& [key, value] : metadata) {
    // Keys arrive in the map's own order, so hinting at end() places each field at the back.
    fields.emplace_hint(fields.end(), key, value.to_record_value());
  }
  return fields;
}

}  // namespace tallowbridge
