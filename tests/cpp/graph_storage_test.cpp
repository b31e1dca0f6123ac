/*
 * Exercises build_graph and the GraphStorage it returns by filling a CorpusIndex through upserts,
 * assembling a schema from JSON text, and checking nodes, edges, adjacency, the property index,
 * chunk projections, diagnostics and exact error messages. Rel renders one relationship object
 * with defaults, and make_schema wraps it with node mappings and an optional chunk section, then
 * parses and canonicalizes it. Corpus chains upserts, and build_ok or build_error turn a build
 * into storage or into the error text. The tests assert that nodes and edges are stored sorted by
 * id, with ordinals equal to positions, and that the first failure follows a fixed build order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/corpus/corpus_index.h"
#include "core/records/record_store.h"
#include "graph/build/builder.h"
#include "graph/model/graph_types.h"
#include "graph/model/schema.h"
#include "graph/model/storage.h"

using namespace tallowbridge;
using namespace tallowbridge::graph;

namespace {

// ---------------------------------------------------------------- helpers

RecordValue str(std::string s) { return RecordValue::string(std::move(s)); }
RecordValue list(std::vector<RecordValue> items) { return RecordValue::list(std::move(items)); }
// Builds a list of string values, the shape a Many relationship reads; an empty vector gives an
// empty list, which Many accepts as no references.
RecordValue strings(std::vector<std::string> items) {
  RecordList out;
  for (auto& s : items) out.push_back(str(std::move(s)));
  return RecordValue::list(std::move(out));
}

// Each member is spliced into JSON as text: field and inverse are raw JSON (an array, null, or a
// quoted string), while the others are placed inside quotes. The defaults describe Person knows
// Person through ["ref"], Many cardinality, Error on missing targets and on repeats, no self edges
// and no inverse.
struct Rel {
  std::string type = "knows";
  std::string source = "Person";
  std::string target = "Person";
  std::string field = R"(["ref"])";
  std::string cardinality = "Many";
  std::string missing = "Error";
  std::string duplicates = "Error";
  bool self = false;
  std::string inverse = "null";

  // Values are concatenated without escaping, so any member containing a quote or backslash would
  // produce malformed JSON; every test keeps to plain identifiers.
  std::string json() const {
    return R"({"relationship_type":")" + type + R"(","source_node_type":")" + source +
           R"(","target_node_type":")" + target + R"(","source_field":)" + field +
           R"(,"cardinality":")" + cardinality + R"(","missing_target":")" + missing +
           R"(","duplicate_references":")" + duplicates + R"(","allow_self_edge":)" +
           (self ? "true" : "false") + R"(,"inverse_relationship":)" + inverse + "}";
  }
};

// Two record mappings joined by a comma to form the body of record_nodes; only Person has
// queryable fields (name and meta.tier), so properties on Doc records are neither indexed nor
// validated.
constexpr std::string_view kNodes =
    R"({"record_type":"Person","node_type":"Person","queryable_fields":[["name"],["meta","tier"]]},)"
    R"({"record_type":"Doc","node_type":"Doc","queryable_fields":[]})";

// chunk defaults to the JSON literal null, which the tests treat as "no chunk nodes"; passing
// kChunks turns on chunk nodes and ownership edges.
GraphSchema make_schema(const std::vector<Rel>& rels, std::string chunk = "null",
                        std::string_view nodes = kNodes) {
  std::string text =
      R"({"version":1,"record_nodes":[)" + std::string(nodes) + R"(],"relationships":[)";
  // Puts a comma before every relationship except the first.
  for (std::size_t i = 0; i < rels.size(); ++i) text += (i ? "," : "") + rels[i].json();
  text += R"(],"chunk_nodes":)" + chunk + "}";
  auto parsed = GraphSchema::from_json(text);
  EXPECT_TRUE(parsed) << parsed.error().message();
  // Tests see the canonicalized form, so rule indexes in edge provenance follow the canonical
  // order of relationships rather than the order passed in.
  auto canonical = parsed->canonicalized();
  EXPECT_TRUE(canonical) << canonical.error().message();
  return *canonical;
}

// With this section each active chunk becomes a Chunk node, owned by its record through has_chunk
// (record to chunk) and mirrored by chunk_of (chunk to record).
constexpr std::string_view kChunks =
    R"({"node_type":"Chunk","owns_relationship":"has_chunk","inverse_relationship":"chunk_of"})";

struct Corpus {
  // One index per Corpus; every test that needs a fresh corpus builds a new object instead of
  // reusing one.
  CorpusIndex index = CorpusIndex::create(CorpusId::create("c").value());

  // Upserting an id again replaces the earlier version, including its type and chunks, and the
  // build reads only the latest version.
  Corpus& put(std::string id, std::string type, RecordFields fields = {},
              std::vector<std::string> chunk_keys = {}) {
    std::vector<CorpusChunkInput> chunks;
    for (auto& key : chunk_keys) {
      // Ids and keys are built unchecked so that invalid ones reach build_graph, which rejects
      // them with the core validation message.
      chunks.push_back(CorpusChunkInput{ChunkKey::unchecked(std::move(key)), "text", {}});
    }
    auto done = index.upsert(
        Record{RecordId::unchecked(std::move(id)), RecordType::unchecked(std::move(type)),
               std::move(fields), std::nullopt},
        std::move(chunks), {});
    EXPECT_TRUE(done) << done.error().message();
    return *this;
  }
  // Shorthand for put with record type Person.
  Corpus& person(std::string id, RecordFields fields = {}, std::vector<std::string> keys = {}) {
    return put(std::move(id), "Person", std::move(fields), std::move(keys));
  }
};

// Returns "<built>" on success, so case tables can expect success or a specific failure in one
// string column.
std::string build_error(const Corpus& corpus, const GraphSchema& schema) {
  auto built = build_graph(corpus.index, schema);
  return built ? std::string("<built>") : built.error().message();
}

// On failure this records a test failure and returns an empty GraphStorage, so the calling test
// continues instead of crashing.
GraphStorage build_ok(const Corpus& corpus, const GraphSchema& schema) {
  auto built = build_graph(corpus.index, schema);
  EXPECT_TRUE(built) << built.error().message();
  return built ? std::move(*built) : GraphStorage();
}

// A record NodeId typed Person; chunk_node below builds a Chunk-typed id keyed by the owning
// record id and the chunk key.
NodeId person(std::string id) {
  return NodeId::record(NodeType::create("Person").value(), RecordId::unchecked(std::move(id)));
}
NodeId chunk_node(std::string id, std::string key) {
  return NodeId::chunk(
      NodeType::create("Chunk").value(),
      ChunkIdentity{RecordId::unchecked(std::move(id)), ChunkKey::unchecked(std::move(key))});
}
FieldPath path(std::vector<std::string> segments) {
  std::vector<FieldName> names;
  for (auto& s : segments) names.push_back(FieldName::unchecked(std::move(s)));
  return FieldPath::unchecked(std::move(names));
}

// (relationship, source record, target record, occurrence) of every edge.
using EdgeRow = std::tuple<std::string, std::string, std::string, std::uint32_t>;
// Rows come out in edge-ordinal order, which the tests expect to be sorted by id. For chunk
// endpoints record_id() gives the owning record, so a chunk_of edge from a's chunk shows as source
// "a".
std::vector<EdgeRow> edge_rows(const GraphStorage& g) {
  std::vector<EdgeRow> rows;
  for (std::uint32_t e = 0; e < g.edge_count(); ++e) {
    const StoredEdge edge = g.edge(e);
    rows.emplace_back(edge.id.relationship.str(), edge.id.source.record_id().str(),
                      edge.id.target.record_id().str(), edge.id.occurrence_ordinal);
  }
  return rows;
}

// Errors from core id validation are wrapped with this prefix, while graph-level errors such as
// "invalid graph record ..." are not.
const std::string kCore = "Tallowbridge core operation failed: ";

// ---------------------------------------------------------------- tests

TEST(GraphStorage, EmptyCorpusGivesEmptyGraph) {
  // A schema with a relationship and chunk nodes, but no records, must still build.
  Corpus corpus;
  const GraphStorage g = build_ok(corpus, make_schema({Rel{}}, std::string(kChunks)));
  EXPECT_EQ(g.node_count(), 0u);
  EXPECT_EQ(g.edge_count(), 0u);
  EXPECT_EQ(g.record_count(), 0u);
  EXPECT_EQ(g.property_count(), 0u);
  EXPECT_EQ(g.projection_count(), 0u);
  EXPECT_TRUE(g.diagnostics().empty());
  // Ordinal 0 does not exist here; row and neighbor queries return empty spans instead of failing.
  EXPECT_TRUE(g.outgoing_row(0).empty());
  EXPECT_TRUE(
      g.neighbors(0, Direction::Incoming, RelationshipType::create("knows").value()).empty());
  EXPECT_EQ(g.memory_usage().row_offsets, 2 * sizeof(std::uint32_t));  // one 0 per direction
  // Every queryable field of the schema is listed, filled or not.
  EXPECT_EQ(g.queryable_fields().size(), 2u);
}

// The RecordId limit is enforced at build time: 512 bytes builds, while 513 and 0 fail. A record
// whose type has no node mapping fails before any relationship is read.
TEST(GraphStorage, RefusesRecordsItCannotMapOrStore) {
  const std::string long_id(513, 'x');
  const std::string id512(512, 'y');
  struct Case {
    std::string name;
    std::string id;
    std::string type;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unmapped type", "a", "Note",
       "invalid graph record 'a': record type 'Note' has no node mapping"},
      {"empty id", "", "Person", kCore + "invalid RecordId '': must contain 1-512 UTF-8 bytes"},
      {"long id", long_id, "Person",
       kCore + "invalid RecordId '" + long_id + "': must contain 1-512 UTF-8 bytes"},
      {"512-byte id", id512, "Person", "<built>"},
  };
  for (const Case& c : cases) {
    Corpus corpus;
    corpus.put(c.id, c.type);  // no relationship reads it
    // An empty relationship list leaves only type mapping and id validation to fail.
    EXPECT_EQ(build_error(corpus, make_schema({})), c.expected) << c.name;
  }
}

TEST(GraphStorage, CardinalityDecidesWhichValuesAreReferences) {
  struct Case {
    std::string cardinality;
    std::optional<RecordValue> value;  // absent: the field is missing
    std::string expected;              // error text, or the targets joined by ','
  };
  const std::string shape = "invalid graph record 'a': relationship 'knows' ";
  const std::string mismatch = shape + "field value does not match its cardinality";
  // One needs a single string, so absent or null fails with "requires one reference". OptionalOne
  // also accepts absent or null. Many needs a list of strings, and absent, null or empty yields no
  // edges. Any other shape gives the mismatch text, a list holding a non-string gives the list
  // message, and an empty string fails RecordId validation.
  const std::vector<Case> cases = {
      {"One", std::nullopt, shape + "requires one reference"},
      {"One", RecordValue::null(), shape + "requires one reference"},
      {"One", str("b"), "b"},
      {"One", strings({"b"}), mismatch},
      {"One", RecordValue::i64(3), mismatch},
      {"One", str(""), kCore + "invalid RecordId '': must contain 1-512 UTF-8 bytes"},
      {"OptionalOne", std::nullopt, ""},
      {"OptionalOne", RecordValue::null(), ""},
      {"OptionalOne", str("b"), "b"},
      {"OptionalOne", strings({"b"}), mismatch},
      {"Many", std::nullopt, ""},
      {"Many", RecordValue::null(), ""},
      {"Many", strings({"b", "c"}), "b,c"},
      {"Many", strings({}), ""},
      {"Many", str("b"), mismatch},
      {"Many", RecordValue::boolean(true), mismatch},
      {"Many", list({str("b"), RecordValue::i64(1)}),
       shape + "requires a list of RecordId strings"},
      {"Many", strings({"b", ""}), kCore + "invalid RecordId '': must contain 1-512 UTF-8 bytes"},
  };
  for (const Case& c : cases) {
    Rel rel;  // from a Doc, so that only record a is read
    rel.source = "Doc";
    rel.cardinality = c.cardinality;
    Corpus corpus;
    RecordFields fields;
    if (c.value) fields.emplace("ref", *c.value);
    // b and c exist as Person targets, so valid references produce edges, whose targets are joined
    // in edge order for comparison.
    corpus.put("a", "Doc", fields).person("b").person("c");
    auto built = build_graph(corpus.index, make_schema({rel}));
    std::string got;
    if (!built) {
      got = built.error().message();
    } else {
      for (const auto& [type, source, target, occurrence] : edge_rows(*built)) {
        got += (got.empty() ? "" : ",") + target;
      }
    }
    EXPECT_EQ(got, c.expected) << c.cardinality << " case expecting " << c.expected;
  }
}

TEST(GraphStorage, ReferencePoliciesAndMessages) {
  struct Case {
    std::string name;
    Rel rel;
    RecordValue refs;
    std::string expected;  // error text, or edges as target@occurrence joined by ','
    std::vector<std::string> diagnostics;
  };
  // Builds a Rel with only the missing-target policy, duplicate policy and self-edge flag changed.
  auto rel = [](std::string missing, std::string duplicates, bool self = false) {
    Rel r;
    r.missing = std::move(missing);
    r.duplicates = std::move(duplicates);
    r.self = self;
    return r;
  };
  const std::string prefix = "invalid graph record 'a': relationship 'knows' ";
  // The occurrence is the reference's position in the source list: ["c","b","c"] under Deduplicate
  // keeps c@0 and b@1, and b@1 is listed first because edges sort by target. Under OmitEdge,
  // ["zz","b"] keeps b with occurrence 1, so omitted entries still count. Repeats are caught
  // before a target is looked up, so a missing target repeated under Error fails as a repeat and,
  // under Deduplicate, yields one diagnostic. A wrong target type fails even under OmitEdge.
  const std::vector<Case> cases = {
      {"dedup keeps first occurrences",
       rel("Error", "Deduplicate"),
       strings({"c", "b", "c"}),
       "b@1,c@0",
       {}},
      {"repeat under Error",
       rel("Error", "Error"),
       strings({"c", "b", "c"}),
       prefix + "repeats target 'c'",
       {}},
      {"missing under Error",
       rel("Error", "Error"),
       strings({"b", "zz"}),
       "relationship 'knows' from record 'a' references missing target 'zz'",
       {}},
      {"missing under OmitEdge",
       rel("OmitEdge", "Error"),
       strings({"zz", "b"}),
       "b@1",
       {"omitted knows from a to missing zz"}},
      {"missing twice, deduplicated",
       rel("OmitEdge", "Deduplicate"),
       strings({"zz", "zz"}),
       "",
       {"omitted knows from a to missing zz"}},
      {"missing twice, repeat is an error",
       rel("OmitEdge", "Error"),
       strings({"zz", "zz"}),
       prefix + "repeats target 'zz'",
       {}},
      {"wrong type even under OmitEdge",
       rel("OmitEdge", "Deduplicate"),
       strings({"d"}),
       prefix + "target 'd' has record type 'Doc', expected 'Person'",
       {}},
      {"self edge refused",
       rel("Error", "Error"),
       strings({"b", "a"}),
       prefix + "does not allow self edges",
       {}},
      {"self edge allowed", rel("Error", "Error", true), strings({"a"}), "a@0", {}},
  };
  for (const Case& c : cases) {
    Corpus corpus;
    // b and c are valid Person targets, d is a Doc for the wrong-type case, and zz is never
    // upserted.
    corpus.person("a", {{"ref", c.refs}}).person("b").person("c").put("d", "Doc");
    auto built = build_graph(corpus.index, make_schema({c.rel}));
    std::string got;
    if (!built) {
      got = built.error().message();
    } else {
      for (const auto& [type, source, target, occurrence] : edge_rows(*built)) {
        got += (got.empty() ? "" : ",") + target + "@" + std::to_string(occurrence);
      }
      // Diagnostics are compared only when the build succeeds; a failed build has none to read.
      EXPECT_EQ(built->diagnostics(), c.diagnostics) << c.name;
      EXPECT_EQ(built->diagnostic_count(), c.diagnostics.size()) << c.name;
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // MissingTarget carries its three fields.
  Corpus corpus;
  corpus.person("a", {{"ref", strings({"zz"})}});
  auto failed = build_graph(corpus.index, make_schema({Rel{}}));
  ASSERT_FALSE(failed);
  // as<T>() yields a pointer to the typed error, or null when the error is of another kind.
  ASSERT_NE(failed.error().as<graph_errors::MissingTarget>(), nullptr);
  EXPECT_EQ(failed.error().as<graph_errors::MissingTarget>()->target_id, "zz");
}

TEST(GraphStorage, InverseEdgesMirrorWithTheSameProvenance) {
  Rel rel;
  rel.cardinality = "One";
  rel.field = R"(["links","author"])";
  rel.inverse = R"("authored")";
  Rel second;  // a second relationship puts "knows" at rule index 1
  second.type = "cites";
  second.cardinality = "OptionalOne";
  second.field = R"(["cite"])";
  Corpus corpus;
  // The author reference sits in a nested map, reached through the two-segment field path
  // links.author.
  corpus.person("a", {{"links", RecordValue::map({{"author", str("b")}})}})
      .person("b", {{"links", RecordValue::map({{"author", str("b")}})}});
  // b references itself; allow it for this test.
  rel.self = true;
  const GraphSchema schema = make_schema({rel, second});
  const GraphStorage g = build_ok(corpus, schema);
  // Two knows edges (a to b, b to b) plus one authored inverse for each, with endpoints swapped.
  ASSERT_EQ(g.edge_count(), 4u);
  const FieldPath field = path({"links", "author"});
  auto stored = [&](std::string type, std::string s, std::string t, bool inverse,
                    std::string record) {
    const auto so = *g.ordinal_of(person(s));
    const auto to = *g.ordinal_of(person(t));
    // Each expected edge has occurrence 0 and provenance rule index 1. The provenance record is
    // the one whose field held the reference, for forward and inverse edges alike, and built_in is
    // false because these come from a schema relationship.
    return StoredEdge{EdgeId{RelationshipType::create(type).value(), person(s), person(t), 0},
                      EdgeProvenance{1, RecordId::unchecked(record), field, inverse, false}, so,
                      to};
  };
  // Ascending by (relationship, source, target, occurrence).
  EXPECT_EQ(g.edge(0), stored("authored", "b", "a", true, "a"));
  EXPECT_EQ(g.edge(1), stored("authored", "b", "b", true, "b"));
  EXPECT_EQ(g.edge(2), stored("knows", "a", "b", false, "a"));
  EXPECT_EQ(g.edge(3), stored("knows", "b", "b", false, "b"));
  // Both directions of both types.
  const std::uint32_t a = *g.ordinal_of(person("a"));
  const std::uint32_t b = *g.ordinal_of(person("b"));
  auto entries = [&](std::uint32_t n, Direction d, std::string type) {
    std::vector<AdjacencyEntry> out;
    for (AdjacencyEntry e : g.neighbors(n, d, RelationshipType::create(type).value())) {
      out.push_back(e);
    }
    return out;
  };
  using V = std::vector<AdjacencyEntry>;
  // An AdjacencyEntry pairs the neighbor's ordinal with the edge's ordinal: from a, the outgoing
  // knows edge is edge 2, leading to b.
  EXPECT_EQ(entries(a, Direction::Outgoing, "knows"), (V{{b, 2}}));
  EXPECT_EQ(entries(b, Direction::Outgoing, "authored"), (V{{a, 0}, {b, 1}}));
  EXPECT_EQ(entries(b, Direction::Incoming, "knows"), (V{{a, 2}, {b, 3}}));
  EXPECT_EQ(entries(a, Direction::Incoming, "authored"), (V{{b, 0}}));
  // An empty result comes back when the node has no edges of that type, when the type exists but
  // is unused, when the type is unknown, and when the ordinal is out of range.
  EXPECT_EQ(entries(a, Direction::Outgoing, "authored"), V{});
  EXPECT_EQ(entries(a, Direction::Outgoing, "cites"), V{});
  EXPECT_EQ(entries(a, Direction::Outgoing, "unknown"), V{});
  EXPECT_EQ(entries(99, Direction::Outgoing, "knows"), V{});
}

TEST(GraphStorage, NodeAndEdgeOrdinalsFollowIdOrder) {
  Rel rel;
  rel.inverse = R"("known_by")";
  rel.duplicates = "Deduplicate";
  Corpus corpus;
  // Upserted out of order; ids with a shared prefix and a non-ASCII byte.
  corpus.person("b", {{"ref", strings({"ab", "a", "\xc3\xa9"})}}, {"k2", "k1"})
      .person("\xc3\xa9", {}, {"z"})
      .person("ab", {{"ref", strings({"b", "a"})}})
      .person("a", {}, {"k"})
      .put("d2", "Doc")
      .put("d1", "Doc");
  const GraphStorage g = build_ok(corpus, make_schema({rel}, std::string(kChunks)));
  // Six records (four Person, two Doc) plus four chunks: b's k1 and k2, é's z, and a's k.
  ASSERT_EQ(g.node_count(), 6u + 4u);
  std::vector<NodeId> nodes;
  for (std::uint32_t i = 0; i < g.node_count(); ++i) {
    nodes.push_back(g.node(i));
    EXPECT_EQ(g.ordinal_of(nodes.back()), i);
  }
  EXPECT_TRUE(std::is_sorted(nodes.begin(), nodes.end()));
  EXPECT_EQ(std::adjacent_find(nodes.begin(), nodes.end()), nodes.end());
  // Chunk < Doc < Person, records before chunks within a type.
  EXPECT_EQ(nodes[0], chunk_node("a", "k"));
  // Chunks take ordinals 0 to 3, ordered by owning record and then key, so a/k comes before b/k1.
  // Docs take 4 and 5 and Persons take 6 to 9; the id made of bytes 0xC3 0xA9 sorts after every
  // ASCII id, so it comes last.
  EXPECT_EQ(nodes[1], chunk_node("b", "k1"));
  EXPECT_EQ(nodes[4].node_type.str(), "Doc");
  EXPECT_EQ(nodes[6], person("a"));
  EXPECT_EQ(nodes[9], person("\xc3\xa9"));
  EXPECT_FALSE(g.ordinal_of(person("zz")));
  EXPECT_FALSE(g.ordinal_of(chunk_node("a", "nope")));
  // Lookup matches the whole NodeId, so a chunk identity under the Person type is not found.
  EXPECT_FALSE(g.ordinal_of(
      NodeId::chunk(NodeType::create("Person").value(),
                    ChunkIdentity{RecordId::unchecked("a"), ChunkKey::unchecked("k")})));

  std::vector<EdgeId> edges;
  for (std::uint32_t e = 0; e < g.edge_count(); ++e) edges.push_back(g.edge(e).id);
  // The knows edges are three from b (to ab, a and é) and two from ab, each mirrored by known_by,
  // plus has_chunk and chunk_of for each of the four chunks.
  EXPECT_EQ(edges.size(), 2u * 5u + 2u * 4u);
  EXPECT_TRUE(std::is_sorted(edges.begin(), edges.end()));
  EXPECT_EQ(std::adjacent_find(edges.begin(), edges.end()), edges.end());
  for (std::uint32_t e = 0; e < g.edge_count(); ++e) {
    // edge_relationship(e) must agree with the relationship in edge(e)'s id for every ordinal.
    EXPECT_EQ(g.edge_relationship(e), edges[e].relationship);
  }
}

TEST(GraphStorage, PropertyIndexHoldsQueryableScalars) {
  Corpus corpus;
  auto tier = [](RecordValue v) { return RecordValue::map({{"tier", std::move(v)}}); };
  // b's meta is a string, so meta.tier is simply absent for b and b is still indexed by name. d's
  // null name is skipped. Doc z carries a name, but Doc has no queryable fields.
  corpus.person("c", {{"name", str("x")}, {"meta", tier(RecordValue::i64(-2))}})
      .person("a", {{"name", str("x")}, {"meta", tier(RecordValue::boolean(true))}})
      .person("b", {{"name", str("x")}, {"meta", str("not a map")}})
      .person("d", {{"name", RecordValue::null()}, {"meta", tier(RecordValue::i64(7))}})
      .person("e", {{"name", str("y")}})
      .put("z", "Doc", {{"name", str("x")}});  // not queryable on Doc
  const GraphStorage g = build_ok(corpus, make_schema({}));
  const NodeType type = NodeType::create("Person").value();
  auto ordinals = [&](const FieldPath& p, const GraphScalar& v) {
    auto span = g.property_ordinals(type, p, v);
    return std::vector<std::uint32_t>(span.begin(), span.end());
  };
  const auto ord = [&](std::string id) { return *g.ordinal_of(person(std::move(id))); };
  // Matching ordinals come back in ascending order, which here is a, b, c, whatever the upsert
  // order was.
  EXPECT_EQ(ordinals(path({"name"}), GraphScalar::string("x")),
            (std::vector<std::uint32_t>{ord("a"), ord("b"), ord("c")}));
  EXPECT_EQ(ordinals(path({"meta", "tier"}), GraphScalar::i64(-2)),
            (std::vector<std::uint32_t>{ord("c")}));
  // Matching is by typed scalar: the integer -2 does not match the string "-2".
  EXPECT_TRUE(ordinals(path({"meta", "tier"}), GraphScalar::string("-2")).empty());
  EXPECT_TRUE(ordinals(path({"missing"}), GraphScalar::string("x")).empty());
  EXPECT_TRUE(g.is_queryable(type, path({"meta", "tier"})));
  EXPECT_FALSE(g.is_queryable(NodeType::create("Doc").value(), path({"name"})));

  // Every entry in key order: field, then scalar (strings, integers, booleans).
  std::vector<std::string> keys;
  // Each callback covers one (field, value) group. The key is built from the first path segment,
  // the index of the scalar's variant alternative, and the number of ordinals in the group.
  g.for_each_property([&](const QueryableField& f, const GraphScalar& v, auto ords) {
    std::string key = f.path.segments()[0].str() + "=" + std::to_string(v.data().index()) + "/" +
                      std::to_string(ords.size());
    keys.push_back(key);
  });
  // meta.tier comes before name. Its groups are -2 and 7 (integers, ascending) and then true. name
  // has x with three records and then y with one.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"meta=1/1", "meta=1/1", "meta=2/1", "name=0/3", "name=0/1"}));

  // Values a property cannot hold fail the build.
  const std::string big(kMaxPropertyStringBytes + 1, 's');
  const std::string fits(kMaxPropertyStringBytes, 's');
  const std::string unsupported =
      "invalid graph record 'a': queryable graph properties support String, I64, and Bool";
  const std::vector<std::pair<RecordValue, std::string>> cases = {
      {RecordValue::f64(1.5), unsupported},
      {strings({"x"}), unsupported},
      {RecordValue::map({}), unsupported},
      {str(big), "invalid graph record 'a': property string length 1048577 exceeds 1048576 bytes"},
      {str(fits), "<built>"},
  };
  for (const auto& [value, expected] : cases) {
    Corpus bad;
    bad.person("a", {{"name", value}});
    EXPECT_EQ(build_error(bad, make_schema({})), expected);
  }
}

TEST(GraphStorage, ChunkNodesOwnershipEdgesAndProjections) {
  Rel rel;
  rel.cardinality = "OptionalOne";
  Corpus corpus;
  // a's chunks are upserted as c2 then c1, so chunk ids follow upsert order while chunk node order
  // follows the key.
  corpus.person("a", {{"ref", str("b")}}, {"c2", "c1"}).person("b").person("e", {}, {"k"});
  // Ids: a's chunks are 0 (c2) and 1 (c1), e's chunk is 2.
  const GraphStorage g = build_ok(corpus, make_schema({rel}, std::string(kChunks)));
  EXPECT_EQ(g.record_count(), 3u);
  // Three records plus three chunk nodes.
  EXPECT_EQ(g.node_count(), 6u);
  const auto ord = [&](const NodeId& n) { return *g.ordinal_of(n); };

  std::vector<StoredEdge> owned;
  for (std::uint32_t e = 0; e < g.edge_count(); ++e) {
    if (g.edge(e).provenance.built_in) owned.push_back(g.edge(e));
  }
  // Ownership edges are the ones marked built_in, one has_chunk and one chunk_of per chunk. Their
  // provenance has no field path, and the owning record is their source record.
  ASSERT_EQ(owned.size(), 6u);
  // chunk_of (inverse) sorts before has_chunk.
  const auto has_chunk = RelationshipType::create("has_chunk").value();
  const auto chunk_of = RelationshipType::create("chunk_of").value();
  auto expect = [&](const StoredEdge& e, const RelationshipType& type, const NodeId& s,
                    const NodeId& t, std::uint32_t occurrence, bool inverse, std::string owner) {
    EXPECT_EQ(
        e, (StoredEdge{EdgeId{type, s, t, occurrence},
                       EdgeProvenance{1, RecordId::unchecked(owner), std::nullopt, inverse, true},
                       ord(s), ord(t)}));
  };
  // The occurrence follows key order, not upsert order: c1 gets 0 and c2 gets 1, even though c2
  // holds chunk id 0.
  expect(owned[0], chunk_of, chunk_node("a", "c1"), person("a"), 0, true, "a");
  expect(owned[1], chunk_of, chunk_node("a", "c2"), person("a"), 1, true, "a");
  expect(owned[2], chunk_of, chunk_node("e", "k"), person("e"), 0, true, "e");
  expect(owned[3], has_chunk, person("a"), chunk_node("a", "c1"), 0, false, "a");
  expect(owned[4], has_chunk, person("a"), chunk_node("a", "c2"), 1, false, "a");
  expect(owned[5], has_chunk, person("e"), chunk_node("e", "k"), 0, false, "e");

  auto projection = [&](const NodeId& n) {
    auto span = g.chunk_projection(n);
    return std::vector<std::uint64_t>(span.begin(), span.end());
  };
  using Ids = std::vector<std::uint64_t>;
  // A record projects to all of its chunk ids, and each chunk node projects to its own id alone.
  EXPECT_EQ(projection(person("a")), (Ids{0, 1}));
  EXPECT_EQ(projection(chunk_node("a", "c2")), (Ids{0}));
  EXPECT_EQ(projection(chunk_node("a", "c1")), (Ids{1}));
  EXPECT_EQ(projection(person("b")), Ids{});  // no active chunks: no entry
  // Five entries: records a and e and the three chunk nodes; b has none.
  EXPECT_EQ(g.projection_count(), 5u);

  // Without chunk nodes: record projections only, no ownership edges.
  const GraphStorage plain = build_ok(corpus, make_schema({rel}));
  // Without chunk nodes only the single knows edge a to b is built, and projections exist for a
  // and e alone.
  EXPECT_EQ(plain.node_count(), 3u);
  EXPECT_EQ(plain.edge_count(), 1u);
  EXPECT_EQ(plain.projection_count(), 2u);
  auto span = plain.chunk_projection(person("a"));
  EXPECT_EQ(Ids(span.begin(), span.end()), (Ids{0, 1}));
  // A chunk key a node could not store matters only with chunk nodes.
  Corpus long_key;
  long_key.person("a", {}, {std::string(513, 'k')});
  // Chunk keys are validated only when chunk nodes are built; without them, a 513-byte key builds.
  EXPECT_EQ(build_error(long_key, make_schema({})), "<built>");
  EXPECT_EQ(
      build_error(long_key, make_schema({}, std::string(kChunks))),
      kCore + "invalid ChunkKey '" + std::string(513, 'k') + "': must contain 1-512 UTF-8 bytes");
}

TEST(GraphStorage, BuildsFromTheLatestVersionOfEachRecord) {
  Rel rel;
  rel.missing = "OmitEdge";
  Corpus corpus;
  // a is upserted twice: the second version references c and lost instead of b and gone, and
  // replaces chunks k1 and k2 with k3. x changes from a Doc to a Person.
  corpus.person("a", {{"ref", strings({"b", "gone"})}, {"name", str("old")}}, {"k1", "k2"})
      .person("b")
      .person("c")
      .put("x", "Doc")
      .person("a", {{"ref", strings({"c", "lost"})}, {"name", str("new")}}, {"k3"})
      .person("x");  // was a Doc
  const GraphStorage g = build_ok(corpus, make_schema({rel}, std::string(kChunks)));
  // The four records are a, b, c and x; the nodes are those plus a's k3 chunk.
  EXPECT_EQ(g.record_count(), 4u);
  EXPECT_EQ(g.node_count(), 5u);  // four records and one live chunk
  EXPECT_TRUE(g.ordinal_of(person("x")));
  EXPECT_FALSE(
      g.ordinal_of(NodeId::record(NodeType::create("Doc").value(), RecordId::unchecked("x"))));
  EXPECT_EQ(edge_rows(g),
            (std::vector<EdgeRow>{
                {"chunk_of", "a", "a", 0}, {"has_chunk", "a", "a", 0}, {"knows", "a", "c", 0}}));
  // Only the latest version's missing reference is reported; gone from the replaced version is
  // not.
  EXPECT_EQ(g.diagnostics(), (std::vector<std::string>{"omitted knows from a to missing lost"}));
  EXPECT_FALSE(g.ordinal_of(chunk_node("a", "k1")));
  auto span = g.chunk_projection(person("a"));
  // k3 gets chunk id 2 after k1 and k2 took 0 and 1, so ids of replaced chunks are not reused.
  EXPECT_EQ(std::vector<std::uint64_t>(span.begin(), span.end()), (std::vector<std::uint64_t>{2}));
  const NodeType type = NodeType::create("Person").value();
  EXPECT_TRUE(g.property_ordinals(type, path({"name"}), GraphScalar::string("old")).empty());
  EXPECT_EQ(g.property_ordinals(type, path({"name"}), GraphScalar::string("new")).size(), 1u);
}

TEST(GraphStorage, FirstFailureFollowsTheBuildOrder) {
  // A bad reference of the first relationship, a queryable float and an
  // unmapped record: the unmapped record is reported first, then the
  // relationship, then the property.
  Rel rel;
  rel.cardinality = "One";
  Corpus corpus;
  // a has no ref field, which violates One, and its name is a float. The relationship error is
  // reported, so relationship checks on a record run before its property checks.
  corpus.person("a", {{"name", RecordValue::f64(1.0)}}).person("b", {{"ref", str("a")}});
  EXPECT_EQ(build_error(corpus, make_schema({rel})),
            "invalid graph record 'a': relationship 'knows' requires one reference");
  // Adding an unmapped record makes its error the one reported, even though n sorts after a.
  corpus.put("n", "Note");
  EXPECT_EQ(build_error(corpus, make_schema({rel})),
            "invalid graph record 'n': record type 'Note' has no node mapping");
  // With OptionalOne, a's missing reference is allowed, so the float property error comes out
  // instead.
  rel.cardinality = "OptionalOne";
  Corpus later;
  later.person("a", {{"name", RecordValue::f64(1.0)}}).person("b", {{"ref", str("a")}});
  EXPECT_EQ(build_error(later, make_schema({rel})),
            "invalid graph record 'a': queryable graph properties support String, I64, and Bool");
}

// Random graphs: every edge and every adjacency slice against a reference
// computed straight from the generated references.
TEST(GraphStorage, AdjacencyMatchesReferenceOnRandomGraphs) {
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    // Between 12 and 21 people per seed.
    const int people = 12 + static_cast<int>(rng() % 10);
    const int docs = 5;
    auto pid = [](int i) { return "p" + std::to_string(i); };
    auto did = [](int i) { return "d" + std::to_string(i); };

    Rel knows;
    knows.missing = "OmitEdge";
    knows.duplicates = "Deduplicate";
    knows.self = true;
    knows.inverse = R"("known_by")";
    Rel cites;
    cites.type = "cites";
    cites.target = "Doc";
    cites.field = R"(["doc"])";
    cites.cardinality = "OptionalOne";
    const GraphSchema schema = make_schema({knows, cites}, std::string(kChunks));

    Corpus corpus;
    std::vector<EdgeId> expected;
    auto rt = [](std::string s) { return RelationshipType::create(std::move(s)).value(); };
    const NodeType doc_type = NodeType::create("Doc").value();
    for (int d = 0; d < docs; ++d) corpus.put(did(d), "Doc");
    for (int i = 0; i < people; ++i) {
      std::vector<std::string> refs;
      const int n = static_cast<int>(rng() % 6);
      // Targets are drawn from p0 up to p(people+2), so up to three ids never exist and exercise
      // OmitEdge.
      for (int k = 0; k < n; ++k) refs.push_back(pid(static_cast<int>(rng() % (people + 3))));
      RecordFields fields{{"ref", strings(refs)}};
      std::set<std::string> seen;
      for (std::uint32_t k = 0; k < refs.size(); ++k) {
        // This mirrors Deduplicate: only a target's first position is kept, and a repeat is
        // skipped before the missing check, so a repeated missing id is never counted again.
        if (!seen.insert(refs[k]).second) continue;
        if (std::stoi(refs[k].substr(1)) >= people) continue;  // missing: omitted
        // The forward edge and its known_by mirror share the occurrence k, the position in the
        // original list.
        expected.push_back({rt("knows"), person(pid(i)), person(refs[k]), k});
        expected.push_back({rt("known_by"), person(refs[k]), person(pid(i)), k});
      }
      // About half the people cite one existing Doc, so cites never hits a missing target.
      if (rng() % 2) {
        const std::string d = did(static_cast<int>(rng() % docs));
        fields.emplace("doc", str(d));
        expected.push_back(
            {rt("cites"), person(pid(i)), NodeId::record(doc_type, RecordId::unchecked(d)), 0});
      }
      std::vector<std::string> keys;
      // Zero to two keys named k0 and k1; these are already in key order, so each key's occurrence
      // equals its index k.
      for (std::uint32_t k = 0, c = rng() % 3; k < c; ++k) keys.push_back("k" + std::to_string(k));
      for (std::uint32_t k = 0; k < keys.size(); ++k) {
        expected.push_back({rt("has_chunk"), person(pid(i)), chunk_node(pid(i), keys[k]), k});
        expected.push_back({rt("chunk_of"), chunk_node(pid(i), keys[k]), person(pid(i)), k});
      }
      corpus.person(pid(i), std::move(fields), std::move(keys));
    }
    // Sorted EdgeIds give the expected storage order, so the expected index equals the edge
    // ordinal.
    std::sort(expected.begin(), expected.end());

    const GraphStorage g = build_ok(corpus, schema);
    ASSERT_EQ(g.edge_count(), expected.size()) << seed;
    for (std::uint32_t e = 0; e < expected.size(); ++e) {
      ASSERT_EQ(g.edge(e).id, expected[e]) << seed << " edge " << e;
    }
    const GraphMemoryUsage usage = g.memory_usage();
    // The edge table plus both adjacency directions must stay within 24 bytes per edge.
    EXPECT_LE(usage.edges + usage.outgoing_entries + usage.incoming_entries, 24u * expected.size());

    for (std::uint32_t n = 0; n < g.node_count(); ++n) {
      const NodeId node = g.node(n);
      for (const std::string type : {"knows", "known_by", "cites", "has_chunk", "chunk_of"}) {
        for (Direction d : {Direction::Outgoing, Direction::Incoming}) {
          std::vector<std::pair<NodeId, std::uint32_t>> want;
          for (std::uint32_t e = 0; e < expected.size(); ++e) {
            const EdgeId& id = expected[e];
            if (id.relationship.str() != type) continue;
            const NodeId& keyed = d == Direction::Outgoing ? id.source : id.target;
            const NodeId& other = d == Direction::Outgoing ? id.target : id.source;
            // want collects edges in ordinal order, so neighbors must return them in edge-ordinal
            // order too.
            if (keyed == node) want.emplace_back(other, e);
          }
          std::vector<std::pair<NodeId, std::uint32_t>> got;
          for (AdjacencyEntry entry : g.neighbors(n, d, rt(type))) {
            // Neighbor ordinals are turned back into NodeIds to compare against the reference.
            got.emplace_back(g.node(entry.neighbor), entry.edge);
          }
          ASSERT_EQ(got, want) << seed << " node " << n << " " << type;
        }
      }
    }
  }
}

}  // namespace
