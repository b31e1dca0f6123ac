// Canonical JSON of identifiers, records, metadata and stored chunks.
//
// Writing is compact and byte-deterministic: maps are written in key order,
// so equal values give equal text. Tagged values are objects with one member
// named after the variant, except the unit variant Null, written "Null".
//
// Reading accepts any whitespace and ignores unknown members of struct-like
// objects; a repeated member or map key is an error. Identifiers are taken
// as they are, without their rules. F64 and Float accept any JSON number;
// I64, Integer and TimestampMillis need integers within the int64 range. A
// missing Record `content` means absent; every other member is required.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json_reader.h"
#include "core/base/json_writer.h"
#include "core/corpus/chunk_table.h"
#include "core/records/metadata.h"
#include "core/records/record_store.h"
#include "core/records/types.h"

namespace tallowbridge {

using ChunkIdentityList = std::vector<std::pair<ChunkIdentity, std::uint64_t>>;

// RecordValues nested deeper than this many lists and maps are not read.
inline constexpr std::size_t kMaxRecordValueDepth = 128;

// ---------------------------------------------------------------- writing

template <class Rule>
void write_json(JsonWriter& w, const Identifier<Rule>& id) {
  w.string(id.view());
}
void write_json(JsonWriter& w, const ChunkIdentity& identity);
// [[ChunkIdentity, chunk id], ...]
void write_json(JsonWriter& w, const ChunkIdentityList& identities);
void write_json(JsonWriter& w, const RecordValue& value);
void write_json(JsonWriter& w, const RecordMap& fields);
void write_json(JsonWriter& w, const Record& record);
void write_json(JsonWriter& w, const RecordStore& store);
void write_json(JsonWriter& w, const PersistedRecordState& state);
void write_json(JsonWriter& w, const MetadataValue& value);
void write_json(JsonWriter& w, const MetadataMap& metadata);
void write_json(JsonWriter& w, const StoredChunk& chunk);
void write_json(JsonWriter& w, const ChunkView& chunk);

template <class T>
std::string to_canonical_json(const T& value) {
  JsonWriter w;
  write_json(w, value);
  return std::move(w).take();
}

// ---------------------------------------------------------------- reading DOM elements

template <class Id>
JsonResult<Id> read_identifier(json::element value) {
  TB_ASSIGN_OR_RETURN(const std::string_view text, json::as_string(value));
  return Id::unchecked(std::string(text));
}
JsonResult<ChunkIdentity> read_chunk_identity(json::element value);
JsonResult<ChunkIdentityList> read_chunk_identity_list(json::element value);
JsonResult<RecordValue> read_record_value(json::element value);
JsonResult<RecordMap> read_record_fields(json::element value);
JsonResult<Record> read_record(json::element value);
JsonResult<RecordStore> read_record_store(json::element value);
JsonResult<PersistedRecordState> read_persisted_record_state(json::element value);
JsonResult<MetadataValue> read_metadata_value(json::element value);
JsonResult<MetadataMap> read_metadata_map(json::element value);
JsonResult<StoredChunk> read_stored_chunk(json::element value);

// ---------------------------------------------------------------- reading text

template <class Id>
JsonResult<Id> identifier_from_json(std::string_view text) {
  TB_ASSIGN_OR_RETURN(const JsonDocument doc, JsonDocument::parse(text));
  return read_identifier<Id>(doc.root());
}
JsonResult<ChunkIdentity> chunk_identity_from_json(std::string_view text);
JsonResult<RecordValue> record_value_from_json(std::string_view text);
JsonResult<Record> record_from_json(std::string_view text);
JsonResult<RecordStore> record_store_from_json(std::string_view text);
JsonResult<PersistedRecordState> persisted_record_state_from_json(std::string_view text);
JsonResult<MetadataValue> metadata_value_from_json(std::string_view text);
JsonResult<StoredChunk> stored_chunk_from_json(std::string_view text);

}  // namespace tallowbridge
