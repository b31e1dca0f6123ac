/*
 * Reads, validates, canonicalizes, writes and hashes graph schemas in JSON. Reading goes from text
 * through JsonDocument::parse into read_graph_schema and its per-struct readers, which copy names
 * without checking them. validate_internal later applies the identifier, uniqueness and reference
 * rules. canonicalized validates and then sorts, canonical_bytes writes the sorted schema with
 * write_json, and schema_hash is BLAKE3 over those bytes. from_canonical_bytes accepts input only
 * if re-encoding it reproduces the same bytes.
 */
#include "graph/model/schema.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <span>
#include <tuple>

namespace tallowbridge::graph {
namespace {

using json::element;
using simdjson::dom::element_type;

// Labels of the names that the core types own.
constexpr std::string_view kRecordTypeLabel = RecordType::label;
constexpr std::string_view kFieldNameLabel = FieldName::label;

// Wrapped in std::unexpected, so the result converts into any GraphExpected<T> or GraphStatus
// return.
std::unexpected<GraphError> invalid_schema(std::string message) {
  return graph_fail(graph_errors::InvalidSchema{std::move(message)});
}

// Wraps text in single quotes for messages, so quoted("Post") gives 'Post'.
std::string quoted(std::string_view text) {
  std::string out = "'";
  out += text;
  out += '\'';
  return out;
}

// A field path is usable when it has a segment and every segment is a name.
GraphStatus validate_field_path(const FieldPath& path) {
  // An empty path is rejected before any segment is looked at. Each segment must then pass the
  // identifier rule under the field-name label.
  if (path.empty()) return invalid_schema("field paths require at least one segment");
  for (const FieldName& segment : path.segments()) {
    TB_TRY(validate_identifier(kFieldNameLabel, segment.view()));
  }
  return {};
}

// Declares one relationship name: the identifier rule, then uniqueness among
// relationship types, inverses and the chunk ownership names.
GraphStatus insert_relationship_name(std::set<std::string_view>& declared,
                                     const RelationshipType& name) {
  // The form is checked before insertion, so a malformed name is reported as malformed rather than
  // as a duplicate. The set holds views into the schema's own names, which outlive the set inside
  // validate_internal.
  TB_TRY(validate_identifier(RelationshipType::label, name.view()));
  // Relationship types, their inverses and the chunk ownership names share one namespace. An
  // inverse that equals another relationship's type is rejected here.
  if (!declared.insert(name.view()).second) {
    return invalid_schema("relationship type " + quoted(name.view()) +
                          " is defined more than once");
  }
  return {};
}

// ---------------------------------------------------------------- enumerations

constexpr std::array<std::string_view, 3> kCardinalityNames = {"One", "OptionalOne", "Many"};
// Like the cardinality names above, each array is indexed by the enum's underlying value.
// read_enum casts the matched position to the enum, and to_string indexes back, so "OmitEdge"
// reads as value 1 and value 1 writes "OmitEdge".
constexpr std::array<std::string_view, 2> kMissingTargetNames = {"Error", "OmitEdge"};
constexpr std::array<std::string_view, 2> kDuplicateReferenceNames = {"Error", "Deduplicate"};

// A unit variant: its name as a string, or {"Name": null}.
template <class Enum, std::size_t N>
JsonResult<Enum> read_enum(element value, std::string_view enum_name,
                           const std::array<std::string_view, N>& names) {
  // The value is split into a variant name and an optional payload, so both the bare-string form
  // and the single-key object form reach the same loop.
  TB_ASSIGN_OR_RETURN(const json::Tagged tag, json::tagged(value, enum_name));
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] != tag.variant) continue;
    // {"Error": null} is accepted, while {"Error": 3} fails as not being a unit variant.
    if (tag.payload && !tag.payload->is_null()) {
      return json::invalid_type(*tag.payload, "unit variant");
    }
    return static_cast<Enum>(i);
  }
  // Reached only when no name matched, and the error lists the accepted names.
  return json::unknown_variant(tag.variant, names);
}

// ---------------------------------------------------------------- reading

// The members of a struct-like value given either as an object (by name) or
// as an array of exactly N values in declaration order.
template <std::size_t N>
JsonResult<json::Members<N>> struct_fields(element value, std::string_view struct_name,
                                           const std::array<std::string_view, N>& names) {
  // A non-array value is handed to json::struct_members, which reads members by name.
  if (value.type() != element_type::ARRAY) {
    return json::struct_members(value, struct_name, names);
  }
  TB_ASSIGN_OR_RETURN(const json::array items, json::as_array(value, struct_name));
  json::Members<N> found;
  std::size_t count = 0;
  // Every item is counted but only the first N are kept, so the error reports the real length. For
  // example, four items for N=3 give "invalid length 4, expected struct RecordNodeSchema with 3
  // elements".
  for (element item : items) {
    if (count < N) found[count] = item;
    ++count;
  }
  if (count != N) {
    return json::error("invalid length " + std::to_string(count) + ", expected " +
                       std::string(struct_name) + " with " + std::to_string(N) + " elements");
  }
  return found;
}

// An optional member: absent and null both mean none.
bool present(const std::optional<element>& member) { return member && !member->is_null(); }

// Names are copied into owned strings without the identifier check, so the schema outlives the
// parsed document and validate_internal applies the naming rules later.
template <class Name>
JsonResult<Name> read_name(element value) {
  TB_ASSIGN_OR_RETURN(const std::string_view text, json::as_string(value));
  return Name::unchecked(std::string(text));
}

// An empty array yields an empty path here. validate_field_path rejects it during validation, both
// for queryable fields and for a relationship's source field.
JsonResult<FieldPath> read_field_path(element value) {
  TB_ASSIGN_OR_RETURN(const json::array segments, json::as_array(value, "a field path"));
  std::vector<FieldName> out;
  for (element segment : segments) {
    TB_ASSIGN_OR_RETURN(const std::string_view text, json::as_string(segment));
    out.push_back(FieldName::unchecked(std::string(text)));
  }
  return FieldPath::unchecked(std::move(out));
}

JsonResult<RecordNodeSchema> read_record_node(element value) {
  static constexpr std::array<std::string_view, 3> kNames = {"record_type", "node_type",
                                                             "queryable_fields"};
  // All three members are required, in object or array form alike.
  TB_ASSIGN_OR_RETURN(const auto m, struct_fields(value, "struct RecordNodeSchema", kNames));
  TB_ASSIGN_OR_RETURN(const element record_type_element, json::required(m[0], kNames[0]));
  TB_ASSIGN_OR_RETURN(const element node_type_element, json::required(m[1], kNames[1]));
  TB_ASSIGN_OR_RETURN(const element fields_element, json::required(m[2], kNames[2]));
  TB_ASSIGN_OR_RETURN(auto record_type, read_name<RecordType>(record_type_element));
  TB_ASSIGN_OR_RETURN(auto node_type, read_name<NodeType>(node_type_element));
  TB_ASSIGN_OR_RETURN(const json::array fields,
                      json::as_array(fields_element, "a sequence of field paths"));
  std::vector<FieldPath> queryable_fields;
  for (element field : fields) {
    TB_ASSIGN_OR_RETURN(auto path, read_field_path(field));
    queryable_fields.push_back(std::move(path));
  }
  return RecordNodeSchema{std::move(record_type), std::move(node_type),
                          std::move(queryable_fields)};
}

JsonResult<RelationshipSchema> read_relationship(element value) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "relationship_type",    "source_node_type", "target_node_type",
      "source_field",         "cardinality",      "missing_target",
      "duplicate_references", "allow_self_edge",  "inverse_relationship"};
  TB_ASSIGN_OR_RETURN(const auto m, struct_fields(value, "struct RelationshipSchema", kNames));
  // Only the first eight members are required. The ninth, inverse_relationship, may be absent or
  // null, and both mean none.
  std::array<element, 8> e;
  for (std::size_t i = 0; i < e.size(); ++i) {
    TB_ASSIGN_OR_RETURN(e[i], json::required(m[i], kNames[i]));
  }
  TB_ASSIGN_OR_RETURN(auto relationship_type, read_name<RelationshipType>(e[0]));
  TB_ASSIGN_OR_RETURN(auto source_node_type, read_name<NodeType>(e[1]));
  TB_ASSIGN_OR_RETURN(auto target_node_type, read_name<NodeType>(e[2]));
  TB_ASSIGN_OR_RETURN(auto source_field, read_field_path(e[3]));
  TB_ASSIGN_OR_RETURN(const auto cardinality,
                      read_enum<Cardinality>(e[4], "Cardinality", kCardinalityNames));
  TB_ASSIGN_OR_RETURN(
      const auto missing_target,
      read_enum<MissingTargetPolicy>(e[5], "MissingTargetPolicy", kMissingTargetNames));
  TB_ASSIGN_OR_RETURN(const auto duplicate_references,
                      read_enum<DuplicateReferencePolicy>(e[6], "DuplicateReferencePolicy",
                                                          kDuplicateReferenceNames));
  // allow_self_edge must be a JSON boolean, so 0 or "true" is a type error.
  TB_ASSIGN_OR_RETURN(const bool allow_self_edge, json::as_bool(e[7]));
  std::optional<RelationshipType> inverse;
  if (present(m[8])) {
    TB_ASSIGN_OR_RETURN(inverse, read_name<RelationshipType>(*m[8]));
  }
  return RelationshipSchema{std::move(relationship_type),
                            std::move(source_node_type),
                            std::move(target_node_type),
                            std::move(source_field),
                            cardinality,
                            missing_target,
                            duplicate_references,
                            allow_self_edge,
                            std::move(inverse)};
}

JsonResult<ChunkNodeSchema> read_chunk_nodes(element value) {
  static constexpr std::array<std::string_view, 3> kNames = {"node_type", "owns_relationship",
                                                             "inverse_relationship"};
  TB_ASSIGN_OR_RETURN(const auto m, struct_fields(value, "struct ChunkNodeSchema", kNames));
  TB_ASSIGN_OR_RETURN(const element node_type_element, json::required(m[0], kNames[0]));
  TB_ASSIGN_OR_RETURN(const element owns_element, json::required(m[1], kNames[1]));
  TB_ASSIGN_OR_RETURN(auto node_type, read_name<NodeType>(node_type_element));
  TB_ASSIGN_OR_RETURN(auto owns, read_name<RelationshipType>(owns_element));
  std::optional<RelationshipType> inverse;
  // An absent or null inverse leaves the chunk schema with only its ownership relationship.
  if (present(m[2])) {
    TB_ASSIGN_OR_RETURN(inverse, read_name<RelationshipType>(*m[2]));
  }
  return ChunkNodeSchema{std::move(node_type), std::move(owns), std::move(inverse)};
}

// An integer from 0 to `max`; `type_name` names the range in messages.
JsonResult<std::uint64_t> read_unsigned(element value, std::uint64_t max,
                                        std::string_view type_name) {
  // Only an INT64 within [0, max] is accepted. With max 255, -1 and 256 both give "invalid value"
  // errors, a UINT64 always does, and a string such as "3" gives an invalid-type error.
  switch (value.type()) {
    case element_type::INT64: {
      const std::int64_t v = value.get_int64().value_unsafe();
      if (v >= 0 && static_cast<std::uint64_t>(v) <= max) return static_cast<std::uint64_t>(v);
      break;
    }
    case element_type::UINT64:  // only values above the int64 range land here
      break;
    default:
      return json::invalid_type(value, type_name);
  }
  return json::error("invalid value: " + json::describe(value) + ", expected " +
                     std::string(type_name));
}

// doc is destroyed on return, which is safe because the readers copy every string they keep.
JsonResult<GraphSchema> schema_from_text(std::string_view text) {
  TB_ASSIGN_OR_RETURN(const JsonDocument doc, JsonDocument::parse(text));
  return read_graph_schema(doc.root());
}

}  // namespace

// ---------------------------------------------------------------- names

GraphStatus validate_identifier(std::string_view label, std::string_view value) {
  // Both the label and the offending value appear in the message, so "1abc" is reported as the
  // label followed by '1abc' and the pattern.
  if (is_identifier(value)) return {};
  return invalid_schema(std::string(label) + " " + quoted(value) +
                        " must match [A-Za-z_][A-Za-z0-9_]{0,63}");
}

// Only emptiness is checked here, and the segments are not tested against the identifier rule.
GraphExpected<FieldPath> FieldPath::create(std::vector<FieldName> segments) {
  if (segments.empty()) return invalid_schema("field paths require at least one segment");
  return FieldPath(std::move(segments));
}

// The value must be a declared enumerator, because it indexes the names array directly.
std::string_view to_string(Cardinality value) noexcept {
  return kCardinalityNames[static_cast<std::size_t>(value)];
}
std::string_view to_string(MissingTargetPolicy value) noexcept {
  return kMissingTargetNames[static_cast<std::size_t>(value)];
}
std::string_view to_string(DuplicateReferencePolicy value) noexcept {
  return kDuplicateReferenceNames[static_cast<std::size_t>(value)];
}

// ---------------------------------------------------------------- validation

GraphExpected<ValidatedSchema> GraphSchema::validate_internal() const& {
  // Only the one supported version passes, and both older and newer numbers are rejected.
  if (version != kVersion) {
    return invalid_schema("unsupported schema version " + std::to_string(version));
  }
  if (record_nodes.empty()) return invalid_schema("at least one record-node mapping is required");

  // The maps point at entries of this schema, so the ValidatedSchema must not outlive it.
  ValidatedSchema out{this, {}, {}};
  for (const RecordNodeSchema& entry : record_nodes) {
    TB_TRY(validate_identifier(kRecordTypeLabel, entry.record_type.view()));
    // try_emplace leaves the map unchanged and reports false when the name is already present,
    // which is how a second mapping is detected.
    if (!out.record_types.try_emplace(entry.record_type, &entry).second) {
      return invalid_schema("record type " + quoted(entry.record_type.view()) +
                            " is mapped more than once");
    }
    TB_TRY(validate_identifier(NodeType::label, entry.node_type.view()));
    if (!out.node_types.try_emplace(entry.node_type, &entry).second) {
      return invalid_schema("node type " + quoted(entry.node_type.view()) +
                            " is mapped more than once");
    }
    // Ordering pointers by the paths they point to detects a repeated path without copying any
    // path.
    const auto by_path = [](const FieldPath* a, const FieldPath* b) { return *a < *b; };
    std::set<const FieldPath*, decltype(by_path)> paths(by_path);
    for (const FieldPath& path : entry.queryable_fields) {
      TB_TRY(validate_field_path(path));
      if (!paths.insert(&path).second) {
        return invalid_schema("node type " + quoted(entry.node_type.view()) +
                              " repeats a queryable field path");
      }
    }
  }

  std::set<std::string_view> relationship_names;
  // The chunk names are declared before any relationship, so a relationship that reuses an
  // ownership name is the one reported.
  if (chunk_nodes) {
    TB_TRY(validate_identifier(NodeType::label, chunk_nodes->node_type.view()));
    // The chunk node type must differ from every record node type.
    if (out.node_types.contains(chunk_nodes->node_type)) {
      return invalid_schema("chunk node type " + quoted(chunk_nodes->node_type.view()) +
                            " conflicts with a record node type");
    }
    TB_TRY(insert_relationship_name(relationship_names, chunk_nodes->owns_relationship));
    if (chunk_nodes->inverse_relationship) {
      TB_TRY(insert_relationship_name(relationship_names, *chunk_nodes->inverse_relationship));
    }
  }

  // Source and target must be record node types, because node_types holds only those. A
  // relationship naming the chunk node type is reported as unknown.
  for (const RelationshipSchema& relationship : relationships) {
    const std::string name = quoted(relationship.relationship_type.view());
    if (!out.node_types.contains(relationship.source_node_type)) {
      return invalid_schema("relationship " + name + " has unknown source node type " +
                            quoted(relationship.source_node_type.view()));
    }
    if (!out.node_types.contains(relationship.target_node_type)) {
      return invalid_schema("relationship " + name + " has unknown target node type " +
                            quoted(relationship.target_node_type.view()));
    }
    TB_TRY(validate_field_path(relationship.source_field));
    TB_TRY(insert_relationship_name(relationship_names, relationship.relationship_type));
    if (relationship.inverse_relationship) {
      TB_TRY(insert_relationship_name(relationship_names, *relationship.inverse_relationship));
    }
  }
  return out;
}

// ---------------------------------------------------------------- canonical form

GraphExpected<GraphSchema> GraphSchema::canonicalized() const {
  // Sorting happens only after validation. Record types and relationship types are then unique, so
  // the first sort key already orders every pair, and stable_sort only matters for ties that
  // cannot occur.
  TB_TRY(validate_internal());
  GraphSchema out = *this;
  for (RecordNodeSchema& entry : out.record_nodes) {
    std::stable_sort(entry.queryable_fields.begin(), entry.queryable_fields.end());
  }
  std::stable_sort(out.record_nodes.begin(), out.record_nodes.end(),
                   [](const RecordNodeSchema& a, const RecordNodeSchema& b) {
                     return std::tie(a.record_type, a.node_type) <
                            std::tie(b.record_type, b.node_type);
                   });
  std::stable_sort(out.relationships.begin(), out.relationships.end(),
                   [](const RelationshipSchema& a, const RelationshipSchema& b) {
                     return std::tie(a.relationship_type, a.source_node_type, a.target_node_type,
                                     a.source_field) < std::tie(b.relationship_type,
                                                                b.source_node_type,
                                                                b.target_node_type, b.source_field);
                   });
  return out;
}

// The in-memory writer cannot fail, so no encoding error arises here.
GraphExpected<std::string> GraphSchema::canonical_bytes() const {
  // An invalid schema fails here with its InvalidSchema error before anything is written.
  TB_ASSIGN_OR_RETURN(const GraphSchema canonical, canonicalized());
  JsonWriter w;
  write_json(w, canonical);
  return std::move(w).take();
}

GraphExpected<SchemaHash> GraphSchema::schema_hash() const {
  TB_ASSIGN_OR_RETURN(const std::string bytes, canonical_bytes());
  // The hash covers canonical bytes, so two schemas that differ only in the order of their record
  // nodes, relationships or queryable fields hash the same.
  return blake3(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Decode, re-encode and compare: an equal schema written with reordered object keys or in array
// form decodes fine but is rejected, because the writer would emit different bytes.
GraphExpected<GraphSchema> GraphSchema::from_canonical_bytes(std::string_view bytes) {
  auto parsed = schema_from_text(bytes);
  if (!parsed) {
    // A decoding failure becomes InvalidSchema, with the reader's message kept after the prefix.
    return invalid_schema("could not decode canonical schema: " + parsed.error().message);
  }
  TB_ASSIGN_OR_RETURN(const std::string canonical, parsed->canonical_bytes());
  if (canonical != bytes) {
    return invalid_schema("schema bytes are valid but not canonically encoded");
  }
  return std::move(*parsed);
}

// Parses without validating, and any form the reader accepts is taken. The naming and reference
// rules apply only when the result is validated or canonicalized.
GraphExpected<GraphSchema> GraphSchema::from_json(std::string_view text) {
  auto parsed = schema_from_text(text);
  if (!parsed) return invalid_schema(std::move(parsed.error().message));
  return std::move(*parsed);
}

// ---------------------------------------------------------------- writing

namespace {

void write_name(JsonWriter& w, std::string_view name) { w.string(name); }

// An absent inverse is written as null, which present() reads back as none.
void write_optional_name(JsonWriter& w, const std::optional<RelationshipType>& name) {
  if (name) {
    w.string(name->view());
  } else {
    w.null();
  }
}

}  // namespace

void write_json(JsonWriter& w, const FieldPath& path) {
  w.begin_array();
  for (const FieldName& segment : path.segments()) w.string(segment.view());
  w.end_array();
}

// Keys are written in the same order as the reader's member names, and always as an object even
// though the reader also takes arrays.
void write_json(JsonWriter& w, const RecordNodeSchema& entry) {
  w.begin_object();
  w.key("record_type");
  write_name(w, entry.record_type.view());
  w.key("node_type");
  write_name(w, entry.node_type.view());
  w.key("queryable_fields");
  w.begin_array();
  for (const FieldPath& path : entry.queryable_fields) write_json(w, path);
  w.end_array();
  w.end_object();
}

void write_json(JsonWriter& w, const RelationshipSchema& relationship) {
  w.begin_object();
  w.key("relationship_type");
  write_name(w, relationship.relationship_type.view());
  w.key("source_node_type");
  write_name(w, relationship.source_node_type.view());
  w.key("target_node_type");
  write_name(w, relationship.target_node_type.view());
  w.key("source_field");
  write_json(w, relationship.source_field);
  w.key("cardinality");
  w.string(to_string(relationship.cardinality));
  w.key("missing_target");
  w.string(to_string(relationship.missing_target));
  w.key("duplicate_references");
  w.string(to_string(relationship.duplicate_references));
  w.key("allow_self_edge");
  w.boolean(relationship.allow_self_edge);
  w.key("inverse_relationship");
  write_optional_name(w, relationship.inverse_relationship);
  w.end_object();
}

void write_json(JsonWriter& w, const ChunkNodeSchema& chunk_nodes) {
  w.begin_object();
  w.key("node_type");
  write_name(w, chunk_nodes.node_type.view());
  w.key("owns_relationship");
  write_name(w, chunk_nodes.owns_relationship.view());
  w.key("inverse_relationship");
  write_optional_name(w, chunk_nodes.inverse_relationship);
  w.end_object();
}

// chunk_nodes is always written, as null when absent, so the key set of the output is fixed.
void write_json(JsonWriter& w, const GraphSchema& schema) {
  w.begin_object();
  w.key("version");
  w.u64(schema.version);
  w.key("record_nodes");
  w.begin_array();
  for (const RecordNodeSchema& entry : schema.record_nodes) write_json(w, entry);
  w.end_array();
  w.key("relationships");
  w.begin_array();
  for (const RelationshipSchema& relationship : schema.relationships) write_json(w, relationship);
  w.end_array();
  w.key("chunk_nodes");
  if (schema.chunk_nodes) {
    write_json(w, *schema.chunk_nodes);
  } else {
    w.null();
  }
  w.end_object();
}

// Each byte becomes a JSON number from 0 to 255, which read_schema_hash reads back element by
// element.
void write_schema_hash_json(JsonWriter& w, const SchemaHash& hash) {
  w.begin_array();
  for (const std::uint8_t byte : hash) w.u64(byte);
  w.end_array();
}

// ---------------------------------------------------------------- reading

JsonResult<GraphSchema> read_graph_schema(element value) {
  // version, record_nodes and relationships are required, while chunk_nodes may be absent or null.
  static constexpr std::array<std::string_view, 4> kNames = {"version", "record_nodes",
                                                             "relationships", "chunk_nodes"};
  TB_ASSIGN_OR_RETURN(const auto m, struct_fields(value, "struct GraphSchema", kNames));
  TB_ASSIGN_OR_RETURN(const element version_element, json::required(m[0], kNames[0]));
  TB_ASSIGN_OR_RETURN(const element record_nodes_element, json::required(m[1], kNames[1]));
  TB_ASSIGN_OR_RETURN(const element relationships_element, json::required(m[2], kNames[2]));

  GraphSchema schema;
  // The version is range-checked against the 32-bit maximum before the narrowing cast below, so
  // 4294967296 is an error rather than a wraparound to 0.
  constexpr std::uint64_t kMaxVersion = std::numeric_limits<std::uint32_t>::max();
  TB_ASSIGN_OR_RETURN(const std::uint64_t version,
                      read_unsigned(version_element, kMaxVersion, "u32"));
  schema.version = static_cast<std::uint32_t>(version);
  TB_ASSIGN_OR_RETURN(const json::array record_nodes,
                      json::as_array(record_nodes_element, "a sequence of record-node entries"));
  for (element entry : record_nodes) {
    TB_ASSIGN_OR_RETURN(auto node, read_record_node(entry));
    schema.record_nodes.push_back(std::move(node));
  }
  TB_ASSIGN_OR_RETURN(const json::array relationships,
                      json::as_array(relationships_element, "a sequence of relationships"));
  for (element entry : relationships) {
    TB_ASSIGN_OR_RETURN(auto relationship, read_relationship(entry));
    schema.relationships.push_back(std::move(relationship));
  }
  // Without this the schema keeps no chunk nodes, and validate_internal then skips every chunk
  // rule.
  if (present(m[3])) {
    TB_ASSIGN_OR_RETURN(schema.chunk_nodes, read_chunk_nodes(*m[3]));
  }
  return schema;
}

// An array of exactly as many elements as the hash holds, each a number from 0 to 255, read in
// order.
JsonResult<SchemaHash> read_schema_hash(element value) {
  static constexpr std::string_view kExpected = "an array of 32 bytes";
  TB_ASSIGN_OR_RETURN(const json::array bytes, json::as_array(value, kExpected));
  SchemaHash hash{};
  std::size_t count = 0;
  for (element byte : bytes) {
    // The check runs before a surplus element is read, so an overlong array fails at its first
    // extra element.
    if (count == hash.size()) {
      return json::error("invalid length: more than 32 elements, expected " +
                         std::string(kExpected));
    }
    TB_ASSIGN_OR_RETURN(const std::uint64_t v, read_unsigned(byte, 255, "u8"));
    hash[count++] = static_cast<std::uint8_t>(v);
  }
  // Too few elements fail after the loop, so 31 elements give "invalid length 31, expected an
  // array of 32 bytes".
  if (count != hash.size()) {
    return json::error("invalid length " + std::to_string(count) + ", expected " +
                       std::string(kExpected));
  }
  return hash;
}

}  // namespace tallowbridge::graph
