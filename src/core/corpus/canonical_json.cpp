/*
 * Writes identifiers, records, record stores, metadata and stored chunks as canonical JSON through
 * JsonWriter overloads that call one another for nested values, and reads the same shapes back
 * from parsed JSON elements. Each reader checks one element's shape and hands nested elements to
 * the reader of their type, so an error deep in a record store comes back unchanged through every
 * enclosing reader as a JsonReadError. RecordValue reading is the one recursive path, and it
 * carries a depth so that deeply nested lists and maps are refused. The text entry points parse a
 * whole document and apply the matching reader to its root.
 */
#include "core/corpus/canonical_json.h"

#include <array>
#include <span>

namespace tallowbridge {
namespace {

using json::element;

// Variant names per tagged type, used to tell a known variant written without a payload from an
// unknown name, and listed in unknown-variant errors.
constexpr std::array<std::string_view, 7> kRecordValueVariants = {"Null",   "Bool", "I64", "F64",
                                                                  "String", "List", "Map"};
constexpr std::array<std::string_view, 5> kMetadataValueVariants = {"String", "Integer", "Float",
                                                                    "Boolean", "TimestampMillis"};

// Linear search; the lists hold at most seven names.
bool is_one_of(std::string_view name, std::span<const std::string_view> names) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

// A bare string names a unit variant; only Null is one.
std::unexpected<JsonReadError> bare_variant_error(std::string_view name,
                                                  std::span<const std::string_view> all) {
  // A known name gets the "expected a variant with a value" error, since only variants with
  // payloads reach here: read_value handles Null before calling this, and MetadataValue has no
  // unit variant, so every bare metadata name lands here.
  if (is_one_of(name, all)) {
    return json::error("invalid type: unit variant `" + std::string(name) +
                       "`, expected a variant with a value");
  }
  return json::unknown_variant(name, all);
}

std::unexpected<JsonReadError> recursion_limit() { return json::error("recursion limit exceeded"); }

JsonResult<RecordValue> read_value(element value, std::size_t depth);

// The caller has already counted this map in `depth`, so children get it unchanged. A repeated key
// fails the whole read through try_emplace's false second, rather than keeping either value.
JsonResult<RecordMap> read_value_map(element value, std::size_t depth) {
  TB_ASSIGN_OR_RETURN(auto obj, json::as_object(value, "a map of record values"));
  RecordMap out;
  for (auto member : obj) {
    TB_ASSIGN_OR_RETURN(auto child, read_value(member.value, depth));
    if (!out.try_emplace(std::string(member.key), std::move(child)).second) {
      return json::duplicate_key(member.key);
    }
  }
  return out;
}

// `depth` counts the lists and maps that enclose `value`.
JsonResult<RecordValue> read_value(element value, std::size_t depth) {
  // Null is accepted both as a bare string and as an object whose payload is JSON null; any other
  // payload is an invalid type.
  TB_ASSIGN_OR_RETURN(auto tag, json::tagged(value, "RecordValue"));
  if (tag.variant == "Null") {
    if (tag.payload && !tag.payload->is_null()) {
      return json::invalid_type(*tag.payload, "null for variant `Null`");
    }
    return RecordValue::null();
  }
  // From here every variant needs a payload.
  if (!tag.payload) return bare_variant_error(tag.variant, kRecordValueVariants);
  const element payload = *tag.payload;
  if (tag.variant == "Bool") {
    TB_ASSIGN_OR_RETURN(auto v, json::as_bool(payload));
    return RecordValue::boolean(v);
  }
  if (tag.variant == "I64") {
    TB_ASSIGN_OR_RETURN(auto v, json::as_i64(payload));
    return RecordValue::i64(v);
  }
  if (tag.variant == "F64") {
    TB_ASSIGN_OR_RETURN(auto v, json::as_f64(payload));
    return RecordValue::f64(v);
  }
  if (tag.variant == "String") {
    TB_ASSIGN_OR_RETURN(auto v, json::as_string(payload));
    return RecordValue::string(std::string(v));
  }
  if (tag.variant == "List") {
    // With `depth` counting enclosing containers, a list at depth 127 is read and its items get
    // depth 128, where any further list or map is refused, so at most 128 containers nest.
    if (depth >= kMaxRecordValueDepth) return recursion_limit();
    TB_ASSIGN_OR_RETURN(auto arr, json::as_array(payload, "a list of record values"));
    RecordList list;
    // The element count is known, so the list is sized once.
    list.reserve(arr.size());
    for (element item : arr) {
      TB_ASSIGN_OR_RETURN(auto child, read_value(item, depth + 1));
      list.push_back(std::move(child));
    }
    return RecordValue::list(std::move(list));
  }
  if (tag.variant == "Map") {
    if (depth >= kMaxRecordValueDepth) return recursion_limit();
    // The map's own level is added here, not inside read_value_map.
    TB_ASSIGN_OR_RETURN(auto map, read_value_map(payload, depth + 1));
    return RecordValue::map(std::move(map));
  }
  // A payload under a name that is not a RecordValue variant.
  return json::unknown_variant(tag.variant, kRecordValueVariants);
}

template <class T, class Read>
JsonResult<T> from_text(std::string_view text, Read read) {
  // The parsed document exists only within this call, which is why readers turn every string view
  // they keep into a std::string.
  TB_ASSIGN_OR_RETURN(auto doc, JsonDocument::parse(text));
  return read(doc.root());
}

}  // namespace

// ---------------------------------------------------------------- writing

void write_json(JsonWriter& w, const ChunkIdentity& identity) {
  // Members are written in a fixed order: record_id, then chunk_key.
  w.begin_object();
  w.key("record_id");
  write_json(w, identity.record_id);
  w.key("chunk_key");
  write_json(w, identity.chunk_key);
  w.end_object();
}

// Each entry becomes a two-element array [identity, chunk id], the form read_chunk_identity_list
// requires.
void write_json(JsonWriter& w, const ChunkIdentityList& identities) {
  w.begin_array();
  for (const auto& [identity, chunk_id] : identities) {
    w.begin_array();
    write_json(w, identity);
    w.u64(chunk_id);
    w.end_array();
  }
  w.end_array();
}

void write_json(JsonWriter& w, const RecordValue& value) {
  // Null alone is written as a bare string and returns before an object is opened; read_value
  // accepts that form.
  if (value.kind() == RecordValue::Kind::Null) {
    w.string("Null");
    return;
  }
  w.begin_object();
  switch (value.kind()) {
    // Unreached after the early return above; it keeps the switch covering every kind.
    case RecordValue::Kind::Null:
      break;
    case RecordValue::Kind::Bool:
      w.key("Bool");
      w.boolean(*value.get_if<bool>());
      break;
    case RecordValue::Kind::I64:
      w.key("I64");
      w.i64(*value.get_if<std::int64_t>());
      break;
    case RecordValue::Kind::F64:
      w.key("F64");
      w.f64(*value.get_if<double>());
      break;
    case RecordValue::Kind::String:
      w.key("String");
      w.string(*value.get_if<std::string>());
      break;
    case RecordValue::Kind::List:
      w.key("List");
      w.begin_array();
      // Items recurse, so nested lists and maps are written to any depth, unlike reading, which
      // stops at kMaxRecordValueDepth.
      for (const auto& item : *value.get_if<RecordList>()) write_json(w, item);
      w.end_array();
      break;
    case RecordValue::Kind::Map:
      w.key("Map");
      write_json(w, *value.get_if<RecordMap>());
      break;
  }
  w.end_object();
}

// Keys are written in the map's own iteration order.
void write_json(JsonWriter& w, const RecordMap& fields) {
  w.begin_object();
  for (const auto& [name, value] : fields) {
    w.key(name);
    write_json(w, value);
  }
  w.end_object();
}

void write_json(JsonWriter& w, const Record& record) {
  w.begin_object();
  w.key("id");
  write_json(w, record.id);
  w.key("record_type");
  write_json(w, record.record_type);
  w.key("fields");
  write_json(w, record.fields);
  w.key("content");
  // Absent content is written as JSON null; read_record treats both null and a missing member as
  // absent.
  if (record.content) {
    w.string(*record.content);
  } else {
    w.null();
  }
  w.end_object();
}

void write_json(JsonWriter& w, const RecordStore& store) {
  w.begin_object();
  w.key("corpus_id");
  write_json(w, store.corpus_id);
  w.key("records");
  w.begin_object();
  // Records are keyed by their id's text; read_record_store wraps each key back with
  // RecordId::unchecked.
  for (const auto& [id, record] : store.records) {
    w.key(id.view());
    write_json(w, record);
  }
  w.end_object();
  w.end_object();
}

void write_json(JsonWriter& w, const PersistedRecordState& state) {
  w.begin_object();
  w.key("record_store");
  write_json(w, state.record_store);
  w.key("chunk_identities");
  write_json(w, state.chunk_identities);
  w.end_object();
}

// Every metadata kind has a payload, so unlike RecordValue there is no bare-string form.
void write_json(JsonWriter& w, const MetadataValue& value) {
  w.begin_object();
  switch (value.kind()) {
    case MetadataValue::Kind::String:
      w.key("String");
      w.string(*value.get_if<std::string>());
      break;
    case MetadataValue::Kind::Integer:
      w.key("Integer");
      w.i64(*value.get_if<std::int64_t>());
      break;
    case MetadataValue::Kind::Float:
      w.key("Float");
      w.f64(*value.get_if<double>());
      break;
    case MetadataValue::Kind::Boolean:
      w.key("Boolean");
      w.boolean(*value.get_if<bool>());
      break;
    case MetadataValue::Kind::TimestampMillis:
      w.key("TimestampMillis");
      // A timestamp is written as its millisecond count, which read_metadata_value reads back with
      // as_i64.
      w.i64(value.get_if<TimestampMillis>()->millis);
      break;
  }
  w.end_object();
}

void write_json(JsonWriter& w, const MetadataMap& metadata) {
  w.begin_object();
  for (const auto& [key, value] : metadata) {
    w.key(key);
    write_json(w, value);
  }
  w.end_object();
}

namespace {

// StoredChunk and ChunkView carry the same member names.
template <class Chunk>
void write_chunk(JsonWriter& w, const Chunk& chunk) {
  w.begin_object();
  w.key("chunk_id");
  w.u64(chunk.chunk_id);
  w.key("document_id");
  w.string(chunk.document_id);
  w.key("text");
  w.string(chunk.text);
  w.key("metadata");
  write_json(w, chunk.metadata);
  w.key("deleted");
  w.boolean(chunk.deleted);
  w.key("version");
  w.u64(chunk.version);
  w.end_object();
}

}  // namespace

// Both chunk types share one layout through write_chunk.
void write_json(JsonWriter& w, const StoredChunk& chunk) { write_chunk(w, chunk); }
void write_json(JsonWriter& w, const ChunkView& chunk) { write_chunk(w, chunk); }

// ---------------------------------------------------------------- reading DOM elements

JsonResult<ChunkIdentity> read_chunk_identity(element value) {
  // struct_members returns slots in kNames order, so m[0] is record_id and m[1] is chunk_key.
  static constexpr std::array<std::string_view, 2> kNames = {"record_id", "chunk_key"};
  TB_ASSIGN_OR_RETURN(auto m, json::struct_members(value, "struct ChunkIdentity", kNames));
  // Both members are checked for presence before either is parsed, so a missing member is reported
  // ahead of a malformed one.
  TB_ASSIGN_OR_RETURN(auto record_id_element, json::required(m[0], kNames[0]));
  TB_ASSIGN_OR_RETURN(auto chunk_key_element, json::required(m[1], kNames[1]));
  TB_ASSIGN_OR_RETURN(auto record_id, read_identifier<RecordId>(record_id_element));
  TB_ASSIGN_OR_RETURN(auto chunk_key, read_identifier<ChunkKey>(chunk_key_element));
  return ChunkIdentity{std::move(record_id), std::move(chunk_key)};
}

JsonResult<ChunkIdentityList> read_chunk_identity_list(element value) {
  static constexpr std::string_view kPair = "a [ChunkIdentity, chunk id] pair";
  TB_ASSIGN_OR_RETURN(auto arr, json::as_array(value, "a list of [ChunkIdentity, chunk id] pairs"));
  ChunkIdentityList out;
  for (element item : arr) {
    TB_ASSIGN_OR_RETURN(auto pair, json::as_array(item, kPair));
    std::array<element, 2> parts;
    std::size_t count = 0;
    // Every part is counted but only the first two are kept, so an overlong pair can report its
    // real length: [a, b, c] gives "invalid length 3".
    for (element part : pair) {
      if (count < 2) parts[count] = part;
      ++count;
    }
    if (count != 2) {
      return json::error("invalid length " + std::to_string(count) + ", expected " +
                         std::string(kPair));
    }
    TB_ASSIGN_OR_RETURN(auto identity, read_chunk_identity(parts[0]));
    TB_ASSIGN_OR_RETURN(auto chunk_id, json::as_u64(parts[1]));
    out.emplace_back(std::move(identity), chunk_id);
  }
  return out;
}

// A top-level value starts at depth 0, enclosed by no list or map.
JsonResult<RecordValue> read_record_value(element value) { return read_value(value, 0); }

// Field values start at depth 0, so the fields map itself does not count toward the nesting limit.
JsonResult<RecordMap> read_record_fields(element value) { return read_value_map(value, 0); }

JsonResult<Record> read_record(element value) {
  static constexpr std::array<std::string_view, 4> kNames = {"id", "record_type", "fields",
                                                             "content"};
  TB_ASSIGN_OR_RETURN(auto m, json::struct_members(value, "struct Record", kNames));
  TB_ASSIGN_OR_RETURN(auto id_element, json::required(m[0], kNames[0]));
  TB_ASSIGN_OR_RETURN(auto type_element, json::required(m[1], kNames[1]));
  TB_ASSIGN_OR_RETURN(auto fields_element, json::required(m[2], kNames[2]));
  TB_ASSIGN_OR_RETURN(auto id, read_identifier<RecordId>(id_element));
  TB_ASSIGN_OR_RETURN(auto record_type, read_identifier<RecordType>(type_element));
  TB_ASSIGN_OR_RETURN(auto fields, read_record_fields(fields_element));
  std::optional<std::string> content;
  // Content is the one optional member: missing or null both mean absent, and anything else must
  // be a string.
  if (m[3] && !m[3]->is_null()) {
    TB_ASSIGN_OR_RETURN(auto text, json::as_string(*m[3]));
    content.emplace(text);
  }
  return Record{std::move(id), std::move(record_type), std::move(fields), std::move(content)};
}

JsonResult<RecordStore> read_record_store(element value) {
  static constexpr std::array<std::string_view, 2> kNames = {"corpus_id", "records"};
  TB_ASSIGN_OR_RETURN(auto m, json::struct_members(value, "struct RecordStore", kNames));
  TB_ASSIGN_OR_RETURN(auto corpus_element, json::required(m[0], kNames[0]));
  TB_ASSIGN_OR_RETURN(auto records_element, json::required(m[1], kNames[1]));
  TB_ASSIGN_OR_RETURN(auto corpus_id, read_identifier<CorpusId>(corpus_element));
  TB_ASSIGN_OR_RETURN(auto records_obj, json::as_object(records_element, "a map of records"));
  // The store starts with no records and is filled member by member, so a repeated record key is
  // caught by try_emplace.
  RecordStore store{std::move(corpus_id), {}};
  for (auto member : records_obj) {
    TB_ASSIGN_OR_RETURN(auto record, read_record(member.value));
    // The key is not compared with the id inside the record; each is read on its own.
    auto key = RecordId::unchecked(std::string(member.key));
    if (!store.records.try_emplace(std::move(key), std::move(record)).second) {
      return json::duplicate_key(member.key);
    }
  }
  return store;
}

JsonResult<PersistedRecordState> read_persisted_record_state(element value) {
  static constexpr std::array<std::string_view, 2> kNames = {"record_store", "chunk_identities"};
  TB_ASSIGN_OR_RETURN(auto m, json::struct_members(value, "struct PersistedRecordState", kNames));
  TB_ASSIGN_OR_RETURN(auto store_element, json::required(m[0], kNames[0]));
  TB_ASSIGN_OR_RETURN(auto identities_element, json::required(m[1], kNames[1]));
  TB_ASSIGN_OR_RETURN(auto store, read_record_store(store_element));
  TB_ASSIGN_OR_RETURN(auto identities, read_chunk_identity_list(identities_element));
  return PersistedRecordState{std::move(store), std::move(identities)};
}

// No bare variant is accepted here; a bare string always yields an error from bare_variant_error.
JsonResult<MetadataValue> read_metadata_value(element value) {
  TB_ASSIGN_OR_RETURN(auto tag, json::tagged(value, "MetadataValue"));
  if (!tag.payload) return bare_variant_error(tag.variant, kMetadataValueVariants);
  const element payload = *tag.payload;
  if (tag.variant == "String") {
    TB_ASSIGN_OR_RETURN(auto v, json::as_string(payload));
    return MetadataValue::string(std::string(v));
  }
  if (tag.variant == "Integer") {
    TB_ASSIGN_OR_RETURN(auto v, json::as_i64(payload));
    return MetadataValue::integer(v);
  }
  if (tag.variant == "Float") {
    TB_ASSIGN_OR_RETURN(auto v, json::as_f64(payload));
    return MetadataValue::floating(v);
  }
  if (tag.variant == "Boolean") {
    TB_ASSIGN_OR_RETURN(auto v, json::as_bool(payload));
    return MetadataValue::boolean(v);
  }
  if (tag.variant == "TimestampMillis") {
    // The payload is a plain integer of milliseconds, checked to the int64 range like Integer.
    TB_ASSIGN_OR_RETURN(auto v, json::as_i64(payload));
    return MetadataValue::timestamp_millis(v);
  }
  return json::unknown_variant(tag.variant, kMetadataValueVariants);
}

JsonResult<MetadataMap> read_metadata_map(element value) {
  TB_ASSIGN_OR_RETURN(auto obj, json::as_object(value, "a map of metadata values"));
  MetadataMap out;
  for (auto member : obj) {
    TB_ASSIGN_OR_RETURN(auto v, read_metadata_value(member.value));
    if (!out.try_emplace(std::string(member.key), std::move(v)).second) {
      return json::duplicate_key(member.key);
    }
  }
  return out;
}

JsonResult<StoredChunk> read_stored_chunk(element value) {
  static constexpr std::array<std::string_view, 6> kNames = {"chunk_id", "document_id", "text",
                                                             "metadata", "deleted",     "version"};
  TB_ASSIGN_OR_RETURN(auto m, json::struct_members(value, "struct StoredChunk", kNames));
  // All six members must be present before any is parsed, so a missing member is reported ahead of
  // a type error.
  std::array<element, 6> e;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    TB_ASSIGN_OR_RETURN(auto found, json::required(m[i], kNames[i]));
    e[i] = found;
  }
  TB_ASSIGN_OR_RETURN(auto chunk_id, json::as_u64(e[0]));
  TB_ASSIGN_OR_RETURN(auto document_id, json::as_string(e[1]));
  TB_ASSIGN_OR_RETURN(auto text, json::as_string(e[2]));
  TB_ASSIGN_OR_RETURN(auto metadata, read_metadata_map(e[3]));
  TB_ASSIGN_OR_RETURN(auto deleted, json::as_bool(e[4]));
  TB_ASSIGN_OR_RETURN(auto version, json::as_u64(e[5]));
  // document_id and text are string views into the parsed document and become owned strings here.
  return StoredChunk{
      chunk_id, std::string(document_id), std::string(text), std::move(metadata), deleted, version};
}

// ---------------------------------------------------------------- reading text

JsonResult<ChunkIdentity> chunk_identity_from_json(std::string_view text) {
  // Each text reader parses the whole text and applies the matching element reader to its root.
  return from_text<ChunkIdentity>(text, read_chunk_identity);
}
JsonResult<RecordValue> record_value_from_json(std::string_view text) {
  return from_text<RecordValue>(text, read_record_value);
}
JsonResult<Record> record_from_json(std::string_view text) {
  return from_text<Record>(text, read_record);
}
JsonResult<RecordStore> record_store_from_json(std::string_view text) {
  return from_text<RecordStore>(text, read_record_store);
}
JsonResult<PersistedRecordState> persisted_record_state_from_json(std::string_view text) {
  return from_text<PersistedRecordState>(text, read_persisted_record_state);
}
JsonResult<MetadataValue> metadata_value_from_json(std::string_view text) {
  return from_text<MetadataValue>(text, read_metadata_value);
}
JsonResult<StoredChunk> stored_chunk_from_json(std::string_view text) {
  return from_text<StoredChunk>(text, read_stored_chunk);
}

}  // namespace tallowbridge
