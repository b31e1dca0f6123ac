// The graph schema: how canonical records become a typed property graph.
//
// A schema maps record types to node types (with the record field paths that
// are indexed for equality seeds), record fields to relationships between node
// types, and optionally gives every active chunk a node of its own.
//
// Reading the schema JSON checks shapes and types only. Validation
// (`validate_internal`) checks the rest, in this order, the first failure
// winning:
//   1. version is 1;
//   2. there is at least one record-node entry;
//   3. per record-node entry, in array order: its record type (identifier
//      rule, label "RecordType") is new; its node type (label "node type") is
//      new; each queryable field path is non-empty, its segments follow the
//      identifier rule (label "FieldName"), and it is not repeated within the
//      entry;
//   4. with chunk nodes: the chunk node type follows the rule and is not a
//      record node type; then the owning relationship and its inverse are
//      declared;
//   5. per relationship, in array order: source and target are record node
//      types; the source field path is checked as in step 3; then the
//      relationship type and its inverse are declared.
// Declaring a relationship name checks the identifier rule (label
// "relationship type") and that no relationship name, inverse or chunk
// ownership name was declared before. A name is thus checked when validation
// first uses it, so every schema that validates can be written, hashed and
// read back by the snapshot reader, which applies the same rules.
//
// Canonical form: validated, queryable paths sorted within each entry,
// record-node entries sorted by (record type, node type), relationships by
// (type, source, target, source field). Its compact JSON is the canonical
// bytes, and their BLAKE3 hash the schema hash.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json_reader.h"
#include "core/base/json_writer.h"
#include "core/records/types.h"
#include "core/storage/checksums.h"
#include "graph/model/graph_error.h"

namespace tallowbridge::graph {

// Identifier rule for schema names: 1 to 64 bytes, the first an ASCII letter
// or '_', the rest ASCII letters, digits or '_'. Fails with InvalidSchema
// "{label} '{value}' must match [A-Za-z_][A-Za-z0-9_]{0,63}".
GraphStatus validate_identifier(std::string_view label, std::string_view value);

namespace schema_names {
struct NodeType {
  static constexpr std::string_view label = "node type";
};
struct RelationshipType {
  static constexpr std::string_view label = "relationship type";
};
}  // namespace schema_names

// A schema name: a UTF-8 string compared byte-wise (a proper prefix first).
template <class Rule>
class SchemaName {
 public:
  static constexpr std::string_view label = Rule::label;

  // Applies the identifier rule under the type's label.
  static GraphExpected<SchemaName> create(std::string text) {
    TB_TRY(validate_identifier(label, text));
    return SchemaName(std::move(text));
  }

  // Skips the rule, for text read from JSON; validation checks it later.
  static SchemaName unchecked(std::string text) { return SchemaName(std::move(text)); }

  const std::string& str() const noexcept { return text_; }
  std::string_view view() const noexcept { return text_; }

  friend bool operator==(const SchemaName&, const SchemaName&) = default;
  friend std::strong_ordering operator<=>(const SchemaName& a, const SchemaName& b) noexcept {
    return a.text_ <=> b.text_;
  }

 private:
  explicit SchemaName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

using NodeType = SchemaName<schema_names::NodeType>;
using RelationshipType = SchemaName<schema_names::RelationshipType>;

// A path into a record's fields: a field name, then keys of nested maps.
// Orders segment by segment; a proper prefix sorts first.
class FieldPath {
 public:
  // Fails with InvalidSchema "field paths require at least one segment" when
  // `segments` is empty.
  static GraphExpected<FieldPath> create(std::vector<FieldName> segments);
  // Skips the check, for paths read from JSON; validation checks them later.
  static FieldPath unchecked(std::vector<FieldName> segments) {
    return FieldPath(std::move(segments));
  }

  const std::vector<FieldName>& segments() const noexcept { return segments_; }
  bool empty() const noexcept { return segments_.empty(); }

  friend bool operator==(const FieldPath&, const FieldPath&) = default;
  friend std::strong_ordering operator<=>(const FieldPath& a, const FieldPath& b) noexcept {
    return a.segments_ <=> b.segments_;
  }

 private:
  explicit FieldPath(std::vector<FieldName> segments) : segments_(std::move(segments)) {}
  std::vector<FieldName> segments_;
};

// Enumerations, in their persisted order; to_string gives the persisted name.
enum class Cardinality : std::uint8_t { One, OptionalOne, Many };
enum class MissingTargetPolicy : std::uint8_t { Error, OmitEdge };
enum class DuplicateReferencePolicy : std::uint8_t { Error, Deduplicate };

std::string_view to_string(Cardinality value) noexcept;
std::string_view to_string(MissingTargetPolicy value) noexcept;
std::string_view to_string(DuplicateReferencePolicy value) noexcept;

// Members are in declaration order, which is also their JSON order.
struct RecordNodeSchema {
  RecordType record_type;
  NodeType node_type;
  std::vector<FieldPath> queryable_fields;

  friend bool operator==(const RecordNodeSchema&, const RecordNodeSchema&) = default;
};

struct RelationshipSchema {
  RelationshipType relationship_type;
  NodeType source_node_type;
  NodeType target_node_type;
  FieldPath source_field;
  Cardinality cardinality = Cardinality::One;
  MissingTargetPolicy missing_target = MissingTargetPolicy::Error;
  DuplicateReferencePolicy duplicate_references = DuplicateReferencePolicy::Error;
  bool allow_self_edge = false;
  std::optional<RelationshipType> inverse_relationship;

  friend bool operator==(const RelationshipSchema&, const RelationshipSchema&) = default;
};

struct ChunkNodeSchema {
  NodeType node_type;
  RelationshipType owns_relationship;
  std::optional<RelationshipType> inverse_relationship;

  friend bool operator==(const ChunkNodeSchema&, const ChunkNodeSchema&) = default;
};

// BLAKE3 of the canonical bytes.
using SchemaHash = Blake3Digest;

struct GraphSchema;

// The result of validation. It points into the validated schema, which must
// outlive it and stay unchanged.
struct ValidatedSchema {
  const GraphSchema* schema = nullptr;
  std::map<RecordType, const RecordNodeSchema*> record_types;
  // Record node types only; never the chunk node type.
  std::map<NodeType, const RecordNodeSchema*> node_types;
};

struct GraphSchema {
  static constexpr std::uint32_t kVersion = 1;

  std::uint32_t version = kVersion;
  std::vector<RecordNodeSchema> record_nodes;  // at least one when valid
  std::vector<RelationshipSchema> relationships;
  std::optional<ChunkNodeSchema> chunk_nodes;

  // The checks described at the top of this file. None of these operations
  // changes the schema; every error is InvalidSchema.
  GraphExpected<ValidatedSchema> validate_internal() const&;
  GraphExpected<ValidatedSchema> validate_internal() const&& = delete;  // would dangle
  // Validates, then returns the sorted copy.
  GraphExpected<GraphSchema> canonicalized() const;
  // Compact JSON of the canonical form.
  GraphExpected<std::string> canonical_bytes() const;
  // BLAKE3 over canonical_bytes().
  GraphExpected<SchemaHash> schema_hash() const;

  // Parses `bytes` and accepts them only if they are exactly the canonical
  // bytes of the schema they hold.
  static GraphExpected<GraphSchema> from_canonical_bytes(std::string_view bytes);
  // Parses a caller's schema JSON without validating it; a read failure is
  // InvalidSchema with the reader's message.
  static GraphExpected<GraphSchema> from_json(std::string_view text);

  friend bool operator==(const GraphSchema&, const GraphSchema&) = default;
};

// ---------------------------------------------------------------- JSON
//
// Writing puts every member in declaration order, absent optionals as null,
// enumerations as their names, and does not validate or sort: the canonical
// bytes are this form of the canonical schema.
//
// Reading: unknown members are ignored at every level; a missing required
// member, a repeated member, a wrong JSON type or an unknown enumeration name
// is an error. Optional members may be absent or null. An enumeration may also
// be {"Name": null}, and an object may also be an array of exactly all its
// members' values in declaration order. Names are taken as they are; their
// rules are validation's business.

void write_json(JsonWriter& w, const FieldPath& path);
void write_json(JsonWriter& w, const RecordNodeSchema& entry);
void write_json(JsonWriter& w, const RelationshipSchema& relationship);
void write_json(JsonWriter& w, const ChunkNodeSchema& chunk_nodes);
void write_json(JsonWriter& w, const GraphSchema& schema);

JsonResult<GraphSchema> read_graph_schema(json::element value);

// A schema hash in JSON manifests: an array of 32 integers from 0 to 255.
void write_schema_hash_json(JsonWriter& w, const SchemaHash& hash);
JsonResult<SchemaHash> read_schema_hash(json::element value);

}  // namespace tallowbridge::graph

template <class Rule>
struct std::hash<tallowbridge::graph::SchemaName<Rule>> {
  std::size_t operator()(const tallowbridge::graph::SchemaName<Rule>& name) const noexcept {
    return std::hash<std::string_view>{}(name.view());
  }
};
