/*
 * Tests for the graph error type and the graph schema model. The error tests pin each error kind's
 * rendered text and enumerator position, and how core errors are converted when they cross into
 * graph results. The schema tests follow a schema text through four stages: reading with
 * GraphSchema::from_json, checking with validate_internal, producing the canonical form with
 * canonicalized, canonical_bytes and schema_hash, and reading it back with from_canonical_bytes.
 * Small string builders near the top assemble schema JSON from fragments so that each table case
 * changes a single member.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/json_reader.h"
#include "core/base/json_writer.h"
#include "core/storage/checksums.h"
#include "graph/model/graph_error.h"
#include "graph/model/schema.h"

using namespace tallowbridge;
using namespace tallowbridge::graph;

namespace {

// Suffix shared by every identifier rule failure. A name is one letter or underscore followed by
// at most 63 more word characters, so it holds 1 to 64 bytes. Prefix it with the label and the
// quoted name, for example "node type 'a-b'" + kRule.
constexpr std::string_view kRule = " must match [A-Za-z_][A-Za-z0-9_]{0,63}";

// Returns "<accepted>" for a success so that an EXPECT_EQ against an expected error message fails
// with readable output instead of calling error() on a value.
template <class T>
std::string error_text(const GraphExpected<T>& result) {
  return result ? std::string("<accepted>") : result.error().message();
}

// Builds a FieldPath from segments the caller knows to be valid. Each segment passes through
// FieldName::create and the whole list through FieldPath::create, and the results are unwrapped
// with value().
FieldPath path(std::vector<std::string> segments) {
  std::vector<FieldName> names;
  for (auto& s : segments) names.push_back(FieldName::create(std::move(s)).value());
  return FieldPath::create(std::move(names)).value();
}

// Builders of schema JSON text for the tables below.
std::string node(std::string_view record_type, std::string_view node_type,
                 std::string_view fields = "[]") {
  // Splices the arguments into the JSON without quoting or escaping. Names must therefore be plain
  // text, and fields is inserted raw as the queryable_fields array, "[]" by default.
  return R"({"record_type":")" + std::string(record_type) + R"(","node_type":")" +
         std::string(node_type) + R"(","queryable_fields":)" + std::string(fields) + "}";
}

// Fixes cardinality One, both policies Error and no self edge. extra is appended after
// allow_self_edge and must begin with a comma, as in R"(,"inverse_relationship":"r")". field is
// the raw JSON for source_field, so a test can pass a non-array or an empty path.
std::string rel(std::string_view type, std::string_view source, std::string_view target,
                std::string_view extra = "", std::string_view field = R"(["ref"])") {
  return R"({"relationship_type":")" + std::string(type) + R"(","source_node_type":")" +
         std::string(source) + R"(","target_node_type":")" + std::string(target) +
         R"(","source_field":)" + std::string(field) +
         R"(,"cardinality":"One","missing_target":"Error","duplicate_references":"Error",)"
         R"("allow_self_edge":false)" +
         std::string(extra) + "}";
}

// nodes and rels are comma-joined entry lists placed inside the arrays. chunk is raw JSON, null by
// default. version is raw text so that cases can supply "\"1\"", "1.0" or "-1" to exercise type
// errors.
std::string schema_text(std::string_view nodes, std::string_view rels = "",
                        std::string_view chunk = "null", std::string_view version = "1") {
  return R"({"version":)" + std::string(version) + R"(,"record_nodes":[)" + std::string(nodes) +
         R"(],"relationships":[)" + std::string(rels) + R"(],"chunk_nodes":)" + std::string(chunk) +
         "}";
}

// A failed read is recorded with EXPECT_TRUE but does not stop the test. The default GraphSchema
// is returned so that later assertions report mismatches instead of aborting.
GraphSchema parse(std::string_view text) {
  auto schema = GraphSchema::from_json(text);
  EXPECT_TRUE(schema) << error_text(schema);
  return schema.value_or(GraphSchema{});
}

// Reads, then returns the canonical bytes. value() requires that the text also passes validation.
std::string bytes_of(std::string_view text) { return parse(text).canonical_bytes().value(); }

// A schema using every member, given in a non-canonical order.
constexpr std::string_view kFullSchema = R"({
  "version": 1,
  "record_nodes": [
    {"record_type": "Person", "node_type": "PersonNode",
     "queryable_fields": [["name"], ["address", "city"], ["address"]]},
    {"record_type": "Company", "node_type": "CompanyNode", "queryable_fields": []}
  ],
  "relationships": [
    {"relationship_type": "works_at", "source_node_type": "PersonNode",
     "target_node_type": "CompanyNode", "source_field": ["employer"],
     "cardinality": "OptionalOne", "missing_target": "OmitEdge",
     "duplicate_references": "Deduplicate", "allow_self_edge": false,
     "inverse_relationship": "employs"},
    {"relationship_type": "knows", "source_node_type": "PersonNode",
     "target_node_type": "PersonNode", "source_field": ["friends"], "cardinality": "Many",
     "missing_target": "Error", "duplicate_references": "Error", "allow_self_edge": true}
  ],
  "chunk_nodes": {"node_type": "Chunk", "owns_relationship": "has_chunk",
                  "inverse_relationship": "chunk_of"}
})";

// The canonical form of kFullSchema. Record nodes are sorted by record type (Company before
// Person), and queryable paths are sorted segment-wise (["address"], then ["address","city"], then
// ["name"]). Relationships are sorted by type (knows before works_at). Every member is written in
// declaration order, and the absent inverse on knows appears as an explicit null.
constexpr std::string_view kFullCanonical =
    R"({"version":1,"record_nodes":[)"
    R"({"record_type":"Company","node_type":"CompanyNode","queryable_fields":[]},)"
    R"({"record_type":"Person","node_type":"PersonNode",)"
    R"("queryable_fields":[["address"],["address","city"],["name"]]}],)"
    R"("relationships":[)"
    R"({"relationship_type":"knows","source_node_type":"PersonNode",)"
    R"("target_node_type":"PersonNode","source_field":["friends"],"cardinality":"Many",)"
    R"("missing_target":"Error","duplicate_references":"Error","allow_self_edge":true,)"
    R"("inverse_relationship":null},)"
    R"({"relationship_type":"works_at","source_node_type":"PersonNode",)"
    R"("target_node_type":"CompanyNode","source_field":["employer"],)"
    R"("cardinality":"OptionalOne","missing_target":"OmitEdge",)"
    R"("duplicate_references":"Deduplicate","allow_self_edge":false,)"
    R"("inverse_relationship":"employs"}],)"
    R"("chunk_nodes":{"node_type":"Chunk","owns_relationship":"has_chunk",)"
    R"("inverse_relationship":"chunk_of"}})";

}  // namespace

// ---------------------------------------------------------------- GraphError

TEST(GraphError, RendersEveryKindExactly) {
  // Pairs an error value with its exact expected message.
  struct Case {
    GraphError error;
    const char* text;
  };
  // The array order must match the numeric order of GraphErrorKind, because the loop below
  // compares each case's kind with its index.
  const Case cases[] = {
      {graph_errors::InvalidSchema{"at least one record-node mapping is required"},
       "invalid graph schema: at least one record-node mapping is required"},
      {graph_errors::InvalidRecord{"r1", "record type 'Note' has no node mapping"},
       "invalid graph record 'r1': record type 'Note' has no node mapping"},
      {graph_errors::InvalidQuery{"unsupported graph direction 'up'"},
       "invalid graph query: unsupported graph direction 'up'"},
      {graph_errors::CoreDimensionMismatch{errors::DimensionMismatch{4, 3}},
       "invalid vector dimension: expected 4, got 3; use the same embedding model for indexing "
       "and queries"},
      {graph_errors::CoreMissingEmbedding{errors::MissingEmbedding{"x"}}, "missing embedding: x"},
      {graph_errors::InvalidSnapshot{"nodes must be sorted and unique"},
       "invalid graph snapshot: nodes must be sorted and unique"},
      {graph_errors::StaleGeneration{std::string("s")}, "stale graph generation: s"},
      {graph_errors::IncompatibleVersion{"v9"}, "incompatible graph version: v9"},
      {graph_errors::WriterActive{"/db"}, "graph database writer is already active for '/db'"},
      {graph_errors::MissingTarget{"knows", "a", "b"},
       "relationship 'knows' from record 'a' references missing target 'b'"},
      {graph_errors::LimitExceeded{"max_depth 99"},
       "graph query limit exceeds the engine safety cap: max_depth 99"},
      {graph_errors::Cancelled{}, "graph query was cancelled"},
      {graph_errors::TimedOut{"graph query exceeded timeout of 0 ms"},
       "graph operation timed out: graph query exceeded timeout of 0 ms"},
      {graph_errors::Core{std::string("m")}, "Tallowbridge core operation failed: m"},
  };
  // Fixes the kind count at 14. A new kind needs a new case in its enumerator position, or this
  // assertion fails.
  ASSERT_EQ(std::size(cases), 14u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // kind() cast to an index must equal the case's position. For example, Cancelled is case 11,
    // so GraphErrorKind::Cancelled must have the value 11.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
    EXPECT_EQ(cases[i].error.message(), cases[i].text);
  }
  // Wrapped texts are quoted unchanged, even when empty or odd.
  EXPECT_EQ(GraphError(graph_errors::InvalidRecord{"", "m'\n"}).message(),
            "invalid graph record '': m'\n");
}

// from_core_error sends StaleCandidateScope to StaleGeneration, DimensionMismatch to
// CoreDimensionMismatch and MissingEmbedding to CoreMissingEmbedding. Every other core error
// becomes Core. The original core error stays reachable through core().
TEST(GraphError, ConvertsCoreErrorsKeepingTheirFullText) {
  struct Case {
    TallowbridgeError core;
    GraphErrorKind kind;
    std::string text;
  };
  // Only the stale case and the persistence case build their expected text from the core message.
  // Their inner wording is not fixed here.
  const TallowbridgeError stale = errors::StaleCandidateScope{"a", 2, "b", 1};
  const TallowbridgeError dimension = errors::DimensionMismatch{4, 3};
  const TallowbridgeError missing =
      errors::MissingEmbedding{"record 'r1' has no content to pair with the embedding"};
  const TallowbridgeError identifier =
      errors::InvalidIdentifier{"RecordId", "", "must contain 1-512 UTF-8 bytes"};
  const TallowbridgeError persistence = errors::Persistence{"read", "/p", "gone"};
  const Case cases[] = {
      {stale, GraphErrorKind::StaleGeneration, "stale graph generation: " + stale.message()},
      {dimension, GraphErrorKind::CoreDimensionMismatch,
       "invalid vector dimension: expected 4, got 3; use the same embedding model for indexing "
       "and queries"},
      {missing, GraphErrorKind::CoreMissingEmbedding,
       "missing embedding: record 'r1' has no content to pair with the embedding"},
      {identifier, GraphErrorKind::Core,
       "Tallowbridge core operation failed: invalid RecordId '': must contain 1-512 UTF-8 bytes"},
      {persistence, GraphErrorKind::Core,
       "Tallowbridge core operation failed: " + persistence.message()},
  };
  // For every converted error, the kind, the message and an equal copy of the source core error
  // are all checked.
  for (const auto& c : cases) {
    const GraphError converted = from_core_error(c.core);
    EXPECT_EQ(converted.kind(), c.kind) << c.text;
    EXPECT_EQ(converted.message(), c.text);
    // ASSERT stops this test before the dereference on the next line if core() returns null.
    ASSERT_NE(converted.core(), nullptr) << c.text;
    EXPECT_EQ(*converted.core(), c.core);
  }
}

// The TB_TRY and TB_ASSIGN_OR_RETURN macros, used inside a function that returns GraphExpected,
// turn a core Status or Result failure into a GraphError through the same conversion as
// from_core_error.
TEST(GraphError, CoreResultsPropagateThroughTheTryMacros) {
  const auto core_value = [](bool ok) -> Result<int> {
    if (ok) return 7;
    return fail(errors::DimensionMismatch{4, 3});
  };
  const auto core_status = [](bool ok) -> Status {
    if (ok) return {};
    return fail(errors::InvalidRangeFilter{"year"});
  };
  // The status is checked before the value. Traced: (true,true) gives 7 + 1 = 8. (false,true)
  // stops at the value with CoreDimensionMismatch. (true,false) stops at the status with a Core
  // error whose message wraps the range filter text.
  const auto graph_op = [&](bool value_ok, bool status_ok) -> GraphExpected<int> {
    TB_TRY(core_status(status_ok));
    TB_ASSIGN_OR_RETURN(const int v, core_value(value_ok));
    return v + 1;
  };
  EXPECT_EQ(graph_op(true, true).value(), 8);
  EXPECT_EQ(graph_op(false, true).error().kind(), GraphErrorKind::CoreDimensionMismatch);
  EXPECT_EQ(graph_op(true, false).error().message(),
            "Tallowbridge core operation failed: invalid range filter for metadata field 'year'");
}

// ---------------------------------------------------------------- names and paths

TEST(GraphSchemaNames, IdentifierRuleAndLabels) {
  // Edge cases that pass: a single letter, a single underscore, a leading underscore followed by a
  // digit, and a name of exactly 64 bytes.
  for (std::string ok : {std::string("a"), std::string("_"), std::string("_x1"),
                         std::string("Node_2"), std::string(64, 'n')}) {
    EXPECT_TRUE(NodeType::create(ok)) << ok;
    EXPECT_TRUE(RelationshipType::create(ok)) << ok;
  }
  // Failures: empty, leading digit, hyphen, space, 65 bytes (one over the limit), and non-ASCII
  // bytes. Each is rejected by both NodeType and RelationshipType.
  for (std::string bad : {std::string(), std::string("1a"), std::string("a-b"), std::string("a b"),
                          std::string(65, 'n'), std::string("\xC3\xA9t\xC3\xA9")}) {
    // The rejected text is echoed verbatim between single quotes, after a label that names the
    // type being built.
    EXPECT_EQ(error_text(NodeType::create(bad)),
              "invalid graph schema: node type '" + bad + "'" + std::string(kRule));
    EXPECT_EQ(error_text(RelationshipType::create(bad)),
              "invalid graph schema: relationship type '" + bad + "'" + std::string(kRule));
  }
  // validate_identifier takes the label as its first argument and reports through the same
  // InvalidSchema message format.
  const auto status = graph::validate_identifier("node type", "a-b");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), GraphErrorKind::InvalidSchema);
  EXPECT_EQ(status.error().message(),
            "invalid graph schema: node type 'a-b' must match [A-Za-z_][A-Za-z0-9_]{0,63}");

  // An empty segment list is refused, and a single segment is enough.
  EXPECT_EQ(error_text(FieldPath::create({})),
            "invalid graph schema: field paths require at least one segment");
  EXPECT_EQ(FieldPath::create({FieldName::create("a").value()})->segments().size(), 1u);
}

TEST(GraphSchemaNames, OrderIsByteWiseAndSegmentWise) {
  // unchecked skips the identifier rule, so the non-ASCII comparison on the last name line below
  // can be built.
  const auto nt = [](std::string s) { return NodeType::unchecked(std::move(s)); };
  // Ordering is by raw byte value. 'B' (0x42) sorts before 'a' (0x61), and any byte of 0x80 or
  // more sorts after all ASCII bytes.
  EXPECT_LT(nt("B"), nt("a"));   // upper case before lower case
  EXPECT_LT(nt("a"), nt("a_"));  // a proper prefix first
  EXPECT_LT(nt("a_"), nt("ab"));
  EXPECT_LT(nt("z"), nt("\xC3\xA9"));  // non-ASCII bytes after ASCII

  EXPECT_LT(path({"a"}), path({"a", "b"}));
  // Paths compare segment by segment. The first segments "a" and "ab" already decide the order, so
  // the later "z" never counts.
  EXPECT_LT(path({"a", "z"}), path({"ab"}));  // segment-wise, not joined text
  EXPECT_LT(path({"a", "b"}), path({"b"}));
  EXPECT_EQ(path({"a", "b"}), path({"a", "b"}));
}

// ---------------------------------------------------------------- JSON form

TEST(GraphSchemaJson, ReadsEveryMemberAndRoundTrips) {
  // Reading keeps the input order. Person stays first in record_nodes and works_at stays first in
  // relationships.
  const GraphSchema schema = parse(kFullSchema);
  ASSERT_EQ(schema.record_nodes.size(), 2u);
  EXPECT_EQ(schema.record_nodes[0].record_type.view(), "Person");
  EXPECT_EQ(schema.record_nodes[0].queryable_fields[1], path({"address", "city"}));
  ASSERT_EQ(schema.relationships.size(), 2u);
  const RelationshipSchema& works_at = schema.relationships[0];
  EXPECT_EQ(works_at.cardinality, Cardinality::OptionalOne);
  EXPECT_EQ(works_at.missing_target, MissingTargetPolicy::OmitEdge);
  EXPECT_EQ(works_at.duplicate_references, DuplicateReferencePolicy::Deduplicate);
  EXPECT_EQ(works_at.inverse_relationship->view(), "employs");
  EXPECT_FALSE(schema.relationships[1].inverse_relationship);
  EXPECT_TRUE(schema.relationships[1].allow_self_edge);
  ASSERT_TRUE(schema.chunk_nodes);
  EXPECT_EQ(schema.chunk_nodes->owns_relationship.view(), "has_chunk");

  // Writing keeps the caller's order; reading it back gives the same schema.
  JsonWriter w;
  // write_json emits members in the schema's current order, not the canonical one. The round trip
  // compares equal because reading preserves that order.
  write_json(w, schema);
  EXPECT_EQ(parse(w.text()), schema);

  EXPECT_EQ(schema.canonical_bytes().value(), kFullCanonical);
  // Reading the canonical text yields the sorted schema, which equals canonicalized() of the
  // caller-ordered one.
  EXPECT_EQ(parse(kFullCanonical), schema.canonicalized().value());

  // Reading checks no name rules: odd names survive a round trip as text.
  GraphSchema odd = schema;
  // A node type holding a quote, a backslash, a newline and non-ASCII bytes, together with an
  // empty source path, must be escaped by write_json and read back unchanged. from_json applies no
  // name rule and requires no non-empty path.
  odd.record_nodes[0].node_type = NodeType::unchecked("q\"\\\n\xC3\xA9");
  odd.relationships[0].source_field = FieldPath::unchecked({});
  JsonWriter odd_writer;
  write_json(odd_writer, odd);
  EXPECT_EQ(parse(odd_writer.text()), odd);
}

TEST(GraphSchemaJson, AcceptsTheAlternativeForms) {
  // Baseline schema with an inverse relationship and a chunk entry that omits its inverse. Each
  // alternative below must give the same canonical bytes.
  const std::string plain = schema_text(
      node("Person", "P"), rel("knows", "P", "P", R"(,"inverse_relationship":"known_by")"),
      R"({"node_type":"C","owns_relationship":"owns"})");
  const std::string expected = bytes_of(plain);

  // The array form lists every field positionally, including an explicit null for the omitted
  // chunk inverse. Relationships take 9 elements and chunk entries take 3.
  const std::string alternatives[] = {
      // Objects as arrays of all their values in declaration order.
      R"([1,[["Person","P",[]]],[["knows","P","P",["ref"],"One","Error","Error",false,)"
      R"("known_by"]],["C","owns",null]])",
      // Enumerations as {"Name": null}; optional members null; unknown members at every level.
      R"({"comment":{"deep":[1,2,{"x":null}]},"version":1,"chunk_nodes":{"node_type":"C",)"
      R"("owns_relationship":"owns","inverse_relationship":null,"note":1},)"
      R"("record_nodes":[{"extra":true,"record_type":"Person","node_type":"P",)"
      R"("queryable_fields":[]}],"relationships":[{"relationship_type":"knows",)"
      R"("source_node_type":"P","target_node_type":"P","source_field":["ref"],)"
      R"("cardinality":{"One":null},"missing_target":{"Error":null},)"
      R"("duplicate_references":"Error","allow_self_edge":false,)"
      R"("inverse_relationship":"known_by","weight":0.5}]})",
      // Any whitespace.
      " \n\t" + plain + "\r\n ",
  };
  // Comparing canonical bytes rather than parsed schemas makes each alternative equal the baseline
  // after sorting and null normalisation.
  for (const auto& text : alternatives) EXPECT_EQ(bytes_of(text), expected) << text;

  // An absent chunk_nodes or inverse and an explicit null are the same schema.
  const std::string omitted = R"({"version":1,"record_nodes":[)" + node("A", "N") +
                              R"(],"relationships":[)" + rel("r", "N", "N") + "]}";
  // Same schema with the inverse given as an explicit null and chunk_nodes left at the builder's
  // default null.
  const std::string nulls =
      schema_text(node("A", "N"), rel("r", "N", "N", R"(,"inverse_relationship":null)"));
  EXPECT_EQ(bytes_of(omitted), bytes_of(nulls));
  // The canonical form always writes an absent inverse and absent chunk_nodes as explicit nulls.
  EXPECT_NE(bytes_of(omitted).find(R"("inverse_relationship":null})"), std::string::npos);
  EXPECT_TRUE(bytes_of(omitted).ends_with(R"(,"chunk_nodes":null})"));
}

TEST(GraphSchemaJson, ReadErrorsAreInvalidSchema) {
  // A valid single record-node entry, reused where only the relationships or the chunk differ.
  const std::string n = node("A", "N");
  struct Case {
    std::string text;
    std::string message;  // after "invalid graph schema: "
  };
  // Each text fails while reading, before validation. Lengths are reported for the array form.
  // Versions must fit an unsigned 32-bit integer, so 4294967296 (2^32) is already out of range. An
  // enumeration is either its name as a string or an object with exactly one member whose value is
  // null.
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct GraphSchema with 4 elements"},
      {"\"schema\"", "invalid type: string, expected struct GraphSchema"},
      {R"({"record_nodes":[],"relationships":[]})", "missing field `version`"},
      {R"({"version":1,"relationships":[]})", "missing field `record_nodes`"},
      {R"({"version":1,"record_nodes":[]})", "missing field `relationships`"},
      {R"({"version":1,"version":1,"record_nodes":[],"relationships":[]})",
       "duplicate field `version`"},
      {schema_text(n, "", "null", "\"1\""), "invalid type: string, expected u32"},
      {schema_text(n, "", "null", "1.0"), "invalid type: floating point `1.0`, expected u32"},
      {schema_text(n, "", "null", "-1"), "invalid value: integer `-1`, expected u32"},
      {schema_text(n, "", "null", "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {schema_text(n, "", "null", "18446744073709551615"),
       "invalid value: integer `18446744073709551615`, expected u32"},
      {R"({"version":1,"record_nodes":null,"relationships":[]})",
       "invalid type: null, expected a sequence of record-node entries"},
      {R"({"version":1,"record_nodes":[],"relationships":{}})",
       "invalid type: object, expected a sequence of relationships"},
      {schema_text(R"({"record_type":"A","node_type":"N"})"), "missing field `queryable_fields`"},
      {schema_text(R"(["A","N"])"),
       "invalid length 2, expected struct RecordNodeSchema with 3 elements"},
      {schema_text(R"(["A","N",[],1])"),
       "invalid length 4, expected struct RecordNodeSchema with 3 elements"},
      {schema_text(node("A", "N", R"(["a"])")), "invalid type: string, expected a field path"},
      {schema_text(node("A", "N", "[[1]]")), "invalid type: integer `1`, expected a string"},
      {schema_text(R"({"record_type":5,"node_type":"N","queryable_fields":[]})"),
       "invalid type: integer `5`, expected a string"},
      {schema_text(n, rel("r", "N", "N", "", R"("ref")")),
       "invalid type: string, expected a field path"},
      {schema_text(n, R"({"relationship_type":"r","source_node_type":"N","target_node_type":"N",)"
                      R"("cardinality":"One","missing_target":"Error",)"
                      R"("duplicate_references":"Error","allow_self_edge":false})"),
       "missing field `source_field`"},
      {schema_text(n, R"({"relationship_type":"r","source_node_type":"N","target_node_type":"N",)"
                      R"("source_field":["a"],"cardinality":"One","missing_target":"Error",)"
                      R"("duplicate_references":"Error"})"),
       "missing field `allow_self_edge`"},
      {schema_text(n, R"(["r","N","N",["a"],"One","Error","Error",false])"),
       "invalid length 8, expected struct RelationshipSchema with 9 elements"},
      {schema_text(n, R"({"relationship_type":"r","source_node_type":"N","target_node_type":"N",)"
                      R"("source_field":["a"],"cardinality":"Two","missing_target":"Error",)"
                      R"("duplicate_references":"Error","allow_self_edge":false})"),
       "unknown variant `Two`, expected one of `One`, `OptionalOne`, `Many`"},
      {schema_text(n, R"({"relationship_type":"r","source_node_type":"N","target_node_type":"N",)"
                      R"("source_field":["a"],"cardinality":"One","missing_target":"Skip",)"
                      R"("duplicate_references":"Error","allow_self_edge":false})"),
       "unknown variant `Skip`, expected one of `Error`, `OmitEdge`"},
      {schema_text(n, R"({"relationship_type":"r","source_node_type":"N","target_node_type":"N",)"
                      R"("source_field":["a"],"cardinality":"One","missing_target":"Error",)"
                      R"("duplicate_references":"error","allow_self_edge":false})"),
       "unknown variant `error`, expected one of `Error`, `Deduplicate`"},
      {schema_text(n, R"({"relationship_type":"r","source_node_type":"N","target_node_type":"N",)"
                      R"("source_field":["a"],"cardinality":{"Many":1},"missing_target":"Error",)"
                      R"("duplicate_references":"Error","allow_self_edge":false})"),
       "invalid type: integer `1`, expected unit variant"},
      {schema_text(n, R"({"relationship_type":"r","source_node_type":"N","target_node_type":"N",)"
                      R"("source_field":["a"],"cardinality":{"One":null,"Many":null},)"
                      R"("missing_target":"Error","duplicate_references":"Error",)"
                      R"("allow_self_edge":false})"),
       "invalid length: an object with more than one member, expected enum Cardinality"},
      {schema_text(n, R"({"relationship_type":"r","source_node_type":"N","target_node_type":"N",)"
                      R"("source_field":["a"],"cardinality":1,"missing_target":"Error",)"
                      R"("duplicate_references":"Error","allow_self_edge":false})"),
       "invalid type: integer `1`, expected enum Cardinality"},
      {schema_text(n, R"({"relationship_type":"r","source_node_type":"N","target_node_type":"N",)"
                      R"("source_field":["a"],"cardinality":"One","missing_target":"Error",)"
                      R"("duplicate_references":"Error","allow_self_edge":"yes"})"),
       "invalid type: string, expected a boolean"},
      {schema_text(n, rel("r", "N", "N", R"(,"inverse_relationship":7)")),
       "invalid type: integer `7`, expected a string"},
      {schema_text(n, "", R"({"node_type":"C"})"), "missing field `owns_relationship`"},
      {schema_text(n, "", R"({"node_type":"C","owns_relationship":"o","node_type":"D"})"),
       "duplicate field `node_type`"},
      {schema_text(n, "", "[]"),
       "invalid length 0, expected struct ChunkNodeSchema with 3 elements"},
      {schema_text(n, "", "true"), "invalid type: boolean `true`, expected struct ChunkNodeSchema"},
  };
  // Every read failure is reported as InvalidSchema with the fixed prefix.
  for (const auto& c : cases) {
    const auto result = GraphSchema::from_json(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().kind(), GraphErrorKind::InvalidSchema);
    EXPECT_EQ(result.error().message(), "invalid graph schema: " + c.message) << c.text;
  }
  // Syntax errors carry the parser's own wording after a fixed prefix.
  for (std::string text : {std::string(), std::string("{\"version\":1"),
                           std::string("{\"version\":\"\xFF\"}"), std::string("{} {}")}) {
    // The inputs are empty text, an unterminated object, a string holding a byte that is invalid
    // as UTF-8, and a second document after the first. Only the prefix is fixed, because the rest
    // is the parser's wording.
    const auto result = GraphSchema::from_json(text);
    ASSERT_FALSE(result) << text;
    EXPECT_TRUE(result.error().message().starts_with("invalid graph schema: invalid JSON: "))
        << result.error().message();
  }
}

TEST(GraphSchemaJson, HostileNestingIsRefusedOrSkipped) {
  // Unknown members are skipped whatever they hold.
  std::string deep_member;
  // 500 nested empty arrays under an unknown member must be skipped without failing the read.
  for (int i = 0; i < 500; ++i) deep_member += "[";
  for (int i = 0; i < 500; ++i) deep_member += "]";
  // substr(1) drops the leading "{" of the built schema, so its members continue the object that
  // was opened with the unknown "x" member.
  EXPECT_TRUE(GraphSchema::from_json(R"({"x":)" + deep_member + "," +
                                     schema_text(node("A", "N")).substr(1)));
  // Nesting beyond the parser's depth bound is a read error, not a crash.
  const std::string deep(1 << 20, '[');
  // The input is 1 << 20 = 1048576 unclosed "[" characters. It must come back as an invalid JSON
  // error.
  const auto result = GraphSchema::from_json(deep);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("invalid graph schema: invalid JSON: "));
}

// ---------------------------------------------------------------- validation

TEST(GraphSchemaValidation, ReportsTheFirstFailureWithItsMessage) {
  // Single valid record entry mapping A to N. Most cases vary only one other part.
  const std::string a = node("A", "N");
  // Chunk entry whose owns and inverse names take part in the duplicate checks below.
  const std::string chunk = R"({"node_type":"C","owns_relationship":"owns",)"
                            R"("inverse_relationship":"owned_by"})";
  struct Case {
    const char* what;
    std::string text;
    std::string message;  // after "invalid graph schema: "
  };
  // Every text here reads successfully but fails validation, and the message names the first
  // failing check. The version is checked before anything else, even with no record entries.
  // Relationship types, relationship inverses and the chunk owns and inverse names share one
  // namespace. The chunk node type is not a valid relationship endpoint. A relationship endpoint
  // that breaks the name rule is reported as unknown, not as a rule breach.
  const Case cases[] = {
      {"version 2, before any other check", schema_text("", "", "null", "2"),
       "unsupported schema version 2"},
      {"version 0", schema_text(a, "", "null", "0"), "unsupported schema version 0"},
      {"no record-node entry", schema_text(""), "at least one record-node mapping is required"},
      {"record type twice, node types differ", schema_text(a + "," + node("A", "M")),
       "record type 'A' is mapped more than once"},
      {"node type twice", schema_text(a + "," + node("B", "N")),
       "node type 'N' is mapped more than once"},
      {"queryable path repeated in one entry",
       schema_text(node("A", "N", R"([["x","y"],["x"],["x","y"]])")),
       "node type 'N' repeats a queryable field path"},
      {"chunk node type is a record node type",
       schema_text(a, "", R"({"node_type":"N","owns_relationship":"owns"})"),
       "chunk node type 'N' conflicts with a record node type"},
      {"chunk inverse equals owns",
       schema_text(a, "",
                   R"({"node_type":"C","owns_relationship":"o","inverse_relationship":"o"})"),
       "relationship type 'o' is defined more than once"},
      {"unknown source", schema_text(a, rel("r", "X", "N")),
       "relationship 'r' has unknown source node type 'X'"},
      {"chunk node type as target", schema_text(a, rel("r", "N", "C"), chunk),
       "relationship 'r' has unknown target node type 'C'"},
      {"chunk node type as source", schema_text(a, rel("r", "C", "N"), chunk),
       "relationship 'r' has unknown source node type 'C'"},
      {"relationship type repeated", schema_text(a, rel("r", "N", "N") + "," + rel("r", "N", "N")),
       "relationship type 'r' is defined more than once"},
      {"inverse equals another relationship",
       schema_text(a,
                   rel("r", "N", "N") + "," + rel("s", "N", "N", R"(,"inverse_relationship":"r")")),
       "relationship type 'r' is defined more than once"},
      {"inverse equals its own relationship",
       schema_text(a, rel("r", "N", "N", R"(,"inverse_relationship":"r")")),
       "relationship type 'r' is defined more than once"},
      {"inverse equals the chunk owns relationship",
       schema_text(a, rel("r", "N", "N", R"(,"inverse_relationship":"owns")"), chunk),
       "relationship type 'owns' is defined more than once"},
      {"relationship named like the chunk inverse",
       schema_text(a, rel("owned_by", "N", "N"), chunk),
       "relationship type 'owned_by' is defined more than once"},
      // Name rules and empty paths.
      {"record type breaks the rule", schema_text(node("1A", "N")),
       "RecordType '1A'" + std::string(kRule)},
      {"node type breaks the rule", schema_text(node("A", "a-b")),
       "node type 'a-b'" + std::string(kRule)},
      {"empty queryable path", schema_text(node("A", "N", "[[]]")),
       "field paths require at least one segment"},
      {"queryable segment breaks the rule", schema_text(node("A", "N", R"([["ok","a.b"]])")),
       "FieldName 'a.b'" + std::string(kRule)},
      {"chunk node type breaks the rule",
       schema_text(a, "", R"({"node_type":"","owns_relationship":"owns"})"),
       "node type ''" + std::string(kRule)},
      {"owns relationship breaks the rule",
       schema_text(a, "", R"({"node_type":"C","owns_relationship":"has chunk"})"),
       "relationship type 'has chunk'" + std::string(kRule)},
      {"chunk inverse breaks the rule",
       schema_text(a, "",
                   R"({"node_type":"C","owns_relationship":"o","inverse_relationship":"9"})"),
       "relationship type '9'" + std::string(kRule)},
      {"relationship type breaks the rule", schema_text(a, rel("r-1", "N", "N")),
       "relationship type 'r-1'" + std::string(kRule)},
      {"inverse breaks the rule",
       schema_text(a, rel("r", "N", "N", R"(,"inverse_relationship":"\u00e9")")),
       "relationship type '\xC3\xA9'" + std::string(kRule)},
      {"empty source field", schema_text(a, rel("r", "N", "N", "", "[]")),
       "field paths require at least one segment"},
      {"source field segment breaks the rule",
       schema_text(a, rel("r", "N", "N", "", R"(["ref",""])")),
       "FieldName ''" + std::string(kRule)},
      {"malformed source is unknown", schema_text(a, rel("r", "a-b", "N")),
       "relationship 'r' has unknown source node type 'a-b'"},
      // The first offending entry in the caller's order wins.
      {"first failure in array order", schema_text(node("A", "N", "[[]]") + "," + node("A", "N")),
       "field paths require at least one segment"},
      {"first failure in relationship order",
       schema_text(a, rel("r", "N", "X") + "," + rel("s", "Y", "N")),
       "relationship 'r' has unknown target node type 'X'"},
  };
  // parse succeeds for every case, which shows that reading and validation are separate steps.
  for (const auto& c : cases) {
    const GraphSchema schema = parse(c.text);
    const GraphSchema before = schema;
    const std::string expected = "invalid graph schema: " + c.message;
    // validate_internal is the check that canonicalized, canonical_bytes and schema_hash all run
    // first, so all four report the identical message.
    const auto validated = schema.validate_internal();
    ASSERT_FALSE(validated) << c.what;
    EXPECT_EQ(validated.error().kind(), GraphErrorKind::InvalidSchema) << c.what;
    EXPECT_EQ(validated.error().message(), expected) << c.what;
    // Every derived form validates first and fails the same way.
    EXPECT_EQ(error_text(schema.canonicalized()), expected) << c.what;
    EXPECT_EQ(error_text(schema.canonical_bytes()), expected) << c.what;
    EXPECT_EQ(error_text(schema.schema_hash()), expected) << c.what;
    // None of these calls changes the schema they are made on.
    EXPECT_EQ(schema, before) << c.what;
  }
}

TEST(GraphSchemaValidation, ValidatedSchemaIndexesRecordNodeEntries) {
  // Two record entries plus a chunk entry, used to inspect the index that validation builds.
  const GraphSchema schema = parse(schema_text(
      node("Person", "P", R"([["name"]])") + "," + node("Company", "Co", R"([["name"]])"),
      rel("works_at", "P", "Co", R"(,"inverse_relationship":"employs")") + "," +
          rel("self", "P", "P"),
      R"({"node_type":"Chunk","owns_relationship":"has_chunk"})"));
  const auto validated = schema.validate_internal();
  ASSERT_TRUE(validated) << validated.error().message();
  // The validated view stores the address of the schema and of its entries, so the schema must
  // outlive it and must not be resized while the view is in use.
  EXPECT_EQ(validated->schema, &schema);
  ASSERT_EQ(validated->record_types.size(), 2u);
  // record_types iterates in byte order, so Company comes first even though Person was listed
  // first.
  EXPECT_EQ(validated->record_types.begin()->first.view(), "Company");
  EXPECT_EQ(validated->record_types.at(RecordType::create("Person").value()),
            &schema.record_nodes[0]);
  ASSERT_EQ(validated->node_types.size(), 2u);
  EXPECT_EQ(validated->node_types.at(NodeType::create("Co").value()), &schema.record_nodes[1]);
  // node_types indexes only record-node entries. The chunk node type has no entry.
  EXPECT_FALSE(validated->node_types.contains(NodeType::create("Chunk").value()));
}

// ---------------------------------------------------------------- canonical form

TEST(GraphSchemaCanonical, InputOrderDoesNotChangeBytesOrHash) {
  // Already in canonical order. Record types A, B, b follow byte order, with upper case first.
  // Paths run ["a"], ["a","b"], ["ab"], ["b"]. Relationships run B, a, a_b, b.
  const std::string chunk = R"({"node_type":"C","owns_relationship":"owns"})";
  const std::string sorted =
      schema_text(node("A", "NA", R"([["a"],["a","b"],["ab"],["b"]])") + "," + node("B", "NB") +
                      "," + node("b", "Nb"),
                  rel("B", "NA", "NB") + "," + rel("a", "NB", "NA", "", R"(["x","y"])") + "," +
                      rel("a_b", "NA", "NA") + "," + rel("b", "Nb", "NA"),
                  chunk);
  // The same entries, paths and relationships as the sorted text, each list reversed or shuffled.
  const std::string shuffled =
      schema_text(node("b", "Nb") + "," + node("B", "NB") + "," +
                      node("A", "NA", R"([["b"],["ab"],["a","b"],["a"]])"),
                  rel("b", "Nb", "NA") + "," + rel("a_b", "NA", "NA") + "," + rel("B", "NA", "NB") +
                      "," + rel("a", "NB", "NA", "", R"(["x","y"])"),
                  chunk);

  const GraphSchema canonical = parse(sorted);
  // Canonicalizing an already sorted schema leaves it equal to itself.
  EXPECT_EQ(canonical.canonicalized().value(), canonical);  // already canonical
  EXPECT_EQ(parse(shuffled).canonicalized().value(), canonical);

  const std::string bytes = parse(sorted).canonical_bytes().value();
  EXPECT_EQ(parse(shuffled).canonical_bytes().value(), bytes);
  EXPECT_TRUE(bytes.starts_with(R"({"version":1,)"));
  // The canonical bytes contain no whitespace at all, in line with the compact form shown in
  // kFullCanonical.
  EXPECT_EQ(bytes.find_first_of(" \n\t\r"), std::string::npos);

  const SchemaHash hash = parse(sorted).schema_hash().value();
  EXPECT_EQ(parse(shuffled).schema_hash().value(), hash);
  // The schema hash is the BLAKE3 digest of exactly the canonical bytes, so any byte-level change
  // in the encoding changes the hash.
  EXPECT_EQ(hash,
            blake3(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  // A different schema hashes differently.
  EXPECT_NE(parse(schema_text(node("A", "NA"))).schema_hash().value(), hash);
}

TEST(GraphSchemaCanonical, FromCanonicalBytesAcceptsOnlyExactBytes) {
  const GraphSchema schema = parse(kFullSchema);
  const std::string bytes = schema.canonical_bytes().value();
  // Canonical bytes decode back to the canonicalized schema, and re-encoding that schema yields
  // the same bytes.
  const auto back = GraphSchema::from_canonical_bytes(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, schema.canonicalized().value());
  EXPECT_EQ(back->canonical_bytes().value(), bytes);

  JsonWriter caller_order;  // valid and compact, but not sorted
  write_json(caller_order, schema);

  // Each variant below still reads as a valid schema but differs from the canonical bytes. One
  // adds a space, one a trailing newline, one an escaped spelling of the chunk node name, and one
  // an unknown member.
  std::string spaced = bytes;
  spaced.insert(1, " ");
  std::string escaped = bytes;
  // The quoted name is 7 characters long, matching the length passed to replace.
  escaped.replace(escaped.find("\"Chunk\""), 7, "\"\\u0043hunk\"");
  std::string extra = bytes;
  extra.insert(1, "\"comment\":0,");

  struct Case {
    std::string bytes;
    std::string message;  // after "invalid graph schema: "
  };
  // Valid but non-canonical input gets one fixed message. Read failures get the "could not decode
  // canonical schema:" prefix. Validation failures of well-formed bytes keep their plain
  // validation message.
  const Case cases[] = {
      {spaced, "schema bytes are valid but not canonically encoded"},
      {bytes + "\n", "schema bytes are valid but not canonically encoded"},
      {escaped, "schema bytes are valid but not canonically encoded"},
      {extra, "schema bytes are valid but not canonically encoded"},
      {caller_order.text(), "schema bytes are valid but not canonically encoded"},
      {R"({"record_nodes":[],"relationships":[],"chunk_nodes":null})",
       "could not decode canonical schema: missing field `version`"},
      // Validation errors of well-formed bytes pass through unchanged.
      {R"({"version":2,"record_nodes":[],"relationships":[],"chunk_nodes":null})",
       "unsupported schema version 2"},
      {schema_text(node("A", "a-b")), "node type 'a-b'" + std::string(kRule)},
  };
  for (const auto& c : cases) {
    const auto result = GraphSchema::from_canonical_bytes(c.bytes);
    ASSERT_FALSE(result) << c.bytes;
    EXPECT_EQ(result.error().kind(), GraphErrorKind::InvalidSchema);
    EXPECT_EQ(result.error().message(), "invalid graph schema: " + c.message) << c.bytes;
  }
  // Dropping the final "}" makes the JSON itself invalid, so the error carries both the decode
  // prefix and the invalid JSON prefix.
  const auto truncated = GraphSchema::from_canonical_bytes(bytes.substr(0, bytes.size() - 1));
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().message().starts_with(
      "invalid graph schema: could not decode canonical schema: invalid JSON: "));
}

TEST(GraphSchemaCanonical, SchemaHashJsonIsThirtyTwoBytes) {
  SchemaHash hash{};
  // Byte i is i * 8, so the values run 0, 8, 16, ... up to 31 * 8 = 248, all within u8.
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i * 8);
  JsonWriter w;
  write_schema_hash_json(w, hash);
  EXPECT_TRUE(w.text().starts_with("[0,8,16,"));
  EXPECT_TRUE(w.text().ends_with(",248]"));
  const auto doc = JsonDocument::parse(w.text()).value();
  // read_schema_hash accepts what write_schema_hash_json produced and returns the same 32 bytes.
  EXPECT_EQ(read_schema_hash(doc.root()).value(), hash);

  std::string thirty_one = "[";
  // Builds "[1,1,...,1]" with 31 elements, one short of the required 32.
  for (int i = 0; i < 31; ++i) thirty_one += (i ? ",1" : "1");
  thirty_one += "]";
  struct Case {
    std::string text;
    std::string message;
  };
  // Cutting the "]" and appending ",1,1]" gives 33 elements. The reader refuses the surplus with a
  // message that does not count them. "[256" + substr(2) replaces the first element, keeping 31
  // elements, and the out-of-range value is reported instead of the length.
  const Case cases[] = {
      {thirty_one, "invalid length 31, expected an array of 32 bytes"},
      {thirty_one.substr(0, thirty_one.size() - 1) + ",1,1]",
       "invalid length: more than 32 elements, expected an array of 32 bytes"},
      {"[256" + thirty_one.substr(2), "invalid value: integer `256`, expected u8"},
      {"[-1" + thirty_one.substr(2), "invalid value: integer `-1`, expected u8"},
      {"\"00\"", "invalid type: string, expected an array of 32 bytes"},
  };
  for (const auto& c : cases) {
    const auto parsed = JsonDocument::parse(c.text).value();
    const auto result = read_schema_hash(parsed.root());
    ASSERT_FALSE(result) << c.text;
    // The error from read_schema_hash exposes message as a data member and carries no "invalid
    // graph schema:" prefix, unlike GraphError.
    EXPECT_EQ(result.error().message, c.message) << c.text;
  }
}
