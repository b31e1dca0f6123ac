/*
 * Tests the graph query engine end to end. Small graphs are either built from Person records
 * through the corpus index and the graph builder against a fixed schema, or assembled directly
 * from storage parts. Queries made of a seed plus ordered traversal steps are run on them. Helpers
 * render each result as one compact string, so a case states its matches, depths and paths in a
 * single line. Table-driven tests cover validation order, seed resolution, hop bounds, truncation
 * reasons and counters, and a plain reference traversal is compared with the engine on random and
 * large graphs. The last group runs queries through execute_query_with_controls to check how
 * time-outs and caller tokens decide between a result, a time-out and a cancellation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/corpus/corpus_index.h"
#include "core/records/record_store.h"
#include "graph/build/builder.h"
#include "graph/model/graph_types.h"
#include "graph/query/query.h"
#include "graph/query/query_controls.h"
#include "graph/model/schema.h"
#include "graph/model/storage.h"

using namespace tallowbridge;
using namespace tallowbridge::graph;

namespace {

// ---------------------------------------------------------------- graphs

// Persons, with `ref` (knows, Many) and `boss` (reports_to, OptionalOne)
// references, a queryable `name`, and chunk nodes.
constexpr std::string_view kSchema = R"({"version":1,
  "record_nodes":[{"record_type":"Person","node_type":"Person","queryable_fields":[["name"]]}],
  "relationships":[
    {"relationship_type":"knows","source_node_type":"Person","target_node_type":"Person",
     "source_field":["ref"],"cardinality":"Many","missing_target":"OmitEdge",
     "duplicate_references":"Deduplicate","allow_self_edge":true,"inverse_relationship":"known_by"},
    {"relationship_type":"reports_to","source_node_type":"Person","target_node_type":"Person",
     "source_field":["boss"],"cardinality":"OptionalOne","missing_target":"OmitEdge",
     "duplicate_references":"Error","allow_self_edge":true,"inverse_relationship":null}],
  "chunk_nodes":{"node_type":"Chunk","owns_relationship":"has_chunk","inverse_relationship":"chunk_of"}})";

// Parses and canonicalizes kSchema on every call. Failures are recorded as test failures, but the
// final dereference still relies on success. Canonical order puts knows before reports_to, and the
// schema_rule_index expectations below depend on that order.
GraphSchema schema() {
  auto parsed = GraphSchema::from_json(kSchema);
  EXPECT_TRUE(parsed) << parsed.error().message();
  auto canonical = parsed->canonicalized();
  EXPECT_TRUE(canonical) << canonical.error().message();
  return *canonical;
}

// One Person record. Each entry of knows becomes an element of the `ref` list, boss and name are
// written only when present, and each chunk key becomes one chunk with fixed text.
struct PersonSpec {
  std::string id;
  std::vector<std::string> knows;
  std::optional<std::string> boss;
  std::optional<RecordValue> name;
  std::vector<std::string> chunks;
};

// Upserts every spec into a fresh corpus index, then builds the graph with the schema. The ref
// field is always written, even as an empty list. A failed upsert or build is recorded as a test
// failure, and a failed build yields a default GraphStorage so the calling test keeps running.
GraphStorage build(const std::vector<PersonSpec>& people) {
  CorpusIndex index = CorpusIndex::create(CorpusId::create("c").value());
  for (const PersonSpec& p : people) {
    RecordFields fields;
    RecordList refs;
    for (const auto& k : p.knows) refs.push_back(RecordValue::string(k));
    fields.emplace("ref", RecordValue::list(std::move(refs)));
    if (p.boss) fields.emplace("boss", RecordValue::string(*p.boss));
    if (p.name) fields.emplace("name", *p.name);
    std::vector<CorpusChunkInput> chunks;
    for (const auto& key : p.chunks) {
      chunks.push_back(CorpusChunkInput{ChunkKey::unchecked(key), "text", {}});
    }
    auto done = index.upsert(Record{RecordId::unchecked(p.id), RecordType::unchecked("Person"),
                                    std::move(fields), std::nullopt},
                             std::move(chunks), {});
    EXPECT_TRUE(done) << done.error().message();
  }
  auto built = build_graph(index, schema());
  EXPECT_TRUE(built) << built.error().message();
  return built ? std::move(*built) : GraphStorage();
}

// knows: a->b, a->c, b->d, c->d, c->e, d->d, e->a (a->ghost is omitted, one
// diagnostic); reports_to: b->a. a owns chunks k1 and k2, d owns k1.
const GraphStorage& social() {
  // Built on first use and then shared by every test that queries the social graph, so no test may
  // rely on building it anew.
  static const GraphStorage g = build({
      {"a", {"b", "c", "ghost"}, std::nullopt, RecordValue::string("x"), {"k1", "k2"}},
      {"b", {"d"}, "a", RecordValue::string("x"), {}},
      {"c", {"d", "e"}, std::nullopt, RecordValue::string("y"), {}},
      {"d", {"d"}, std::nullopt, RecordValue::i64(7), {"k1"}},
      {"e", {"a"}, std::nullopt, std::nullopt, {}},
  });
  return g;
}

// Node id of the Person record with the given id, the form that seeds and expected paths use.
NodeId person(std::string id) {
  return NodeId::record(NodeType::unchecked("Person"), RecordId::unchecked(std::move(id)));
}
// Node id of chunk `key` owned by record `id`. Nothing here checks that such a chunk exists, so
// tests also use it for absent seeds.
NodeId chunk(std::string id, std::string key) {
  return NodeId::chunk(
      NodeType::unchecked("Chunk"),
      ChunkIdentity{RecordId::unchecked(std::move(id)), ChunkKey::unchecked(std::move(key))});
}
// Builds a field path with one segment per string, without validation.
FieldPath field(std::vector<std::string> segments) {
  std::vector<FieldName> names;
  for (auto& s : segments) names.push_back(FieldName::unchecked(std::move(s)));
  return FieldPath::unchecked(std::move(names));
}

// ---------------------------------------------------------------- queries

constexpr auto kOut = Direction::Outgoing;
constexpr auto kIn = Direction::Incoming;

// A step over `relationship` that moves min_hops..max_hops edges in the given direction, outgoing
// by default.
Traverse step(std::string relationship, std::uint64_t min_hops, std::uint64_t max_hops,
              Direction direction = kOut) {
  return Traverse{RelationshipType::unchecked(std::move(relationship)), direction, min_hops,
                  max_hops};
}

Seed nodes(std::vector<NodeId> ids) { return SeedNodes{std::move(ids)}; }
// Person seeds in the order given; duplicates and absent ids are kept, so the engine has to handle
// them.
Seed people(std::vector<std::string> ids) {
  std::vector<NodeId> out;
  for (auto& id : ids) out.push_back(person(std::move(id)));
  return SeedNodes{std::move(out)};
}
// Seeds by equality on the queryable Person field `name`: every node whose name equals any of the
// values is selected.
Seed names(std::vector<GraphScalar> values) {
  return SeedEquals{NodeType::unchecked("Person"), field({"name"}), std::move(values)};
}

// Every limit at its cap unless the test lowers it.
GraphQuery query(Seed seed, std::vector<Traverse> steps = {}) {
  // max_hops starts at kMaxQueryHops and the other three limits at their caps, so an unchanged
  // query sits exactly on every boundary and must still be accepted.
  return GraphQuery{std::move(seed), std::move(steps), kMaxQueryHops,
                    kMaxVisitedCap,  kMaxResultsCap,   kMaxWorkingBytesCap};
}

// Record id, with "#key" appended for chunks, so a#k1 is chunk k1 of record a.
std::string describe(const NodeId& node) {
  std::string out = node.record_id().str();
  if (node.is_chunk()) out += "#" + std::get<1>(node.source).chunk_key.str();
  return out;
}

// "node@depth(source-relationship-target,...)" per match, space separated.
std::string describe(const GraphResult& result) {
  // Walks the materialized matches in result order. A match reached without any edge prints with
  // no parentheses, as in "a@0". Each path edge prints as stored source, relationship and stored
  // target.
  std::string out;
  for (const GraphMatch& m : result.materialize()) {
    if (!out.empty()) out += ' ';
    out += describe(m.node) + "@" + std::to_string(m.depth);
    if (m.path.empty()) continue;
    out += '(';
    for (std::size_t i = 0; i < m.path.size(); ++i) {
      if (i) out += ',';
      out += describe(m.path[i].source) + "-" + m.path[i].relationship.str() + "-" +
             describe(m.path[i].target);
    }
    out += ')';
  }
  return out;
}

// "-" when the query ran to completion, otherwise the name of its truncation reason.
std::string truncation(const GraphResult& result) {
  return result.truncated ? std::string(truncation_reason_name(*result.truncated)) : "-";
}

// Runs on the social graph by default, with corpus id "corpus" and generation 7; the counters test
// reads both back from the result.
GraphExpected<GraphResult> run(const GraphQuery& q, const CancellationToken* token = nullptr,
                               const GraphStorage& g = social()) {
  return graph_query(g, q, "corpus", 7, token);
}

// Collapses an outcome to "<ok>" or to the error message, so success and every failure compare as
// one string.
std::string error_of(const GraphExpected<GraphResult>& outcome) {
  return outcome ? std::string("<ok>") : outcome.error().message();
}

// Prefix shared by every limit error; the cases append the detail text.
const std::string kLimit = "graph query limit exceeds the engine safety cap: ";

// ---------------------------------------------------------------- validation and seeds

TEST(GraphQuery, ValidatesCapsLimitsAndStepsInOrderBeforeSeeds) {
  // caps is the message for any limit above its hard cap; zero is the message for a zero visited,
  // result or working-byte limit.
  const std::string caps = kLimit + "one or more caller limits exceed hard safety caps";
  const std::string zero = kLimit + "visited, result, and working-byte limits must be positive";
  struct Case {
    std::string name;
    std::function<void(GraphQuery&)> change;
    std::string expected;
  };
  // Each case changes a valid query and names the first error expected. Together the cases pin
  // down the order of checks: step count first, then caps, then zero limits, then each step's hop
  // bounds in step order, and seeds only after all of these. max_hops may be 0, and 64..64 is a
  // valid step while 0..65 is not.
  const std::vector<Case> cases = {
      {"every limit at its cap", [](GraphQuery&) {}, "<ok>"},
      {"32 steps", [](GraphQuery& q) { q.traversals.assign(32, step("knows", 0, 64)); }, "<ok>"},
      {"33 steps first",
       [](GraphQuery& q) {
         // The step count is reported even though the hop bounds, max_hops and max_visited are
         // invalid as well.
         q.traversals.assign(33, step("knows", 2, 1));
         q.max_hops = 65;
         q.max_visited = 0;
       },
       kLimit + "steps 33 > 32"},
      {"max_hops 65", [](GraphQuery& q) { q.max_hops = 65; }, caps},
      {"max_visited", [](GraphQuery& q) { q.max_visited = kMaxVisitedCap + 1; }, caps},
      {"max_results", [](GraphQuery& q) { q.max_results = kMaxResultsCap + 1; }, caps},
      {"max_working_bytes", [](GraphQuery& q) { q.max_working_bytes = kMaxWorkingBytesCap + 1; },
       caps},
      {"caps before zero limits",
       [](GraphQuery& q) {
         // max_hops far over its cap is reported ahead of the zero result limit.
         q.max_hops = std::numeric_limits<std::uint64_t>::max();
         q.max_results = 0;
       },
       caps},
      {"max_hops 0 is allowed", [](GraphQuery& q) { q.max_hops = 0; }, "<ok>"},
      {"max_visited 0", [](GraphQuery& q) { q.max_visited = 0; }, zero},
      {"max_results 0", [](GraphQuery& q) { q.max_results = 0; }, zero},
      {"max_working_bytes 0 before hop bounds",
       [](GraphQuery& q) {
         // The zero byte limit is reported before the reversed bounds 3..2 are looked at.
         q.max_working_bytes = 0;
         q.traversals = {step("knows", 3, 2)};
       },
       zero},
      {"min above max", [](GraphQuery& q) { q.traversals = {step("knows", 3, 2)}; },
       kLimit + "relationship 'knows' has invalid hop bounds 3..2"},
      {"step max 65", [](GraphQuery& q) { q.traversals = {step("knows", 0, 65)}; },
       kLimit + "relationship 'knows' has invalid hop bounds 0..65"},
      {"step 64..64", [](GraphQuery& q) { q.traversals = {step("knows", 64, 64)}; }, "<ok>"},
      {"first bad step",
       [](GraphQuery& q) {
         // Only the first invalid step, known_by at index 1, is named; the later 2..1 is never
         // reached.
         q.traversals = {step("knows", 1, 1), step("known_by", 5, 1), step("knows", 2, 1)};
       },
       kLimit + "relationship 'known_by' has invalid hop bounds 5..1"},
      {"limits before an absent seed",
       [](GraphQuery& q) {
         // zz is absent from the graph, yet the zero limit is what gets reported, because limits
         // are checked before seeds.
         q.seed = people({"zz"});
         q.max_visited = 0;
       },
       zero},
  };
  // Every case starts from a query seeded at a with one knows hop, which is valid on its own.
  for (const Case& c : cases) {
    GraphQuery q = query(people({"a"}), {step("knows", 1, 1)});
    c.change(q);
    EXPECT_EQ(error_of(run(q)), c.expected) << c.name;
  }
}

// Record ids and chunk keys render quoted inside their type wrappers, with quote and backslash
// escaped by a backslash. Newline, tab and the other control bytes take the escapes shown in the
// third expectation, while the trailing multibyte sequence passes through unchanged. Field paths
// render as a bracketed list of FieldName entries.
TEST(GraphQuery, RendersNodeIdsAndFieldPaths) {
  EXPECT_EQ(render_node_id(person("a")),
            R"(NodeId { node_type: NodeType("Person"), source: Record(RecordId("a")) })");
  EXPECT_EQ(render_node_id(chunk("r\"1", "k\\2")),
            R"(NodeId { node_type: NodeType("Chunk"), source: Chunk(ChunkIdentity { )"
            R"(record_id: RecordId("r\"1"), chunk_key: ChunkKey("k\\2") }) })");
  EXPECT_EQ(render_node_id(person("l1\nt\t\x01\x7f\xc3\xa9")),
            "NodeId { node_type: NodeType(\"Person\"), source: Record(RecordId("
            "\"l1\\nt\\t\\u{1}\\u{7f}\xc3\xa9\")) }");
  EXPECT_EQ(render_field_path(field({"meta", "tier"})),
            R"([FieldName("meta"), FieldName("tier")])");
  EXPECT_EQ(render_field_path(field({"name"})), R"([FieldName("name")])");
}

TEST(GraphQuery, UnresolvableSeedsFailTheQuery) {
  const std::string prefix = "invalid graph query: ";
  struct Case {
    std::string name;
    Seed seed;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"first absent node in caller order", people({"a", "q\"\\", "zz"}),
       prefix +
           R"(seed node NodeId { node_type: NodeType("Person"), source: Record(RecordId("q\"\\")) })"
           " is unavailable"},
      {"absent chunk", nodes({chunk("a", "k1"), chunk("a", "k9")}),
       prefix + R"(seed node NodeId { node_type: NodeType("Chunk"), source: Chunk(ChunkIdentity { )"
                R"(record_id: RecordId("a"), chunk_key: ChunkKey("k9") }) } is unavailable)"},
      {"record id under the chunk type",
       nodes({NodeId::record(NodeType::unchecked("Chunk"), RecordId::unchecked("a"))}),
       prefix +
           R"(seed node NodeId { node_type: NodeType("Chunk"), source: Record(RecordId("a")) })"
           " is unavailable"},
      {"field not queryable",
       SeedEquals{NodeType::unchecked("Person"), field({"meta", "tier"}), {}},
       prefix +
           R"(field [FieldName("meta"), FieldName("tier")] is not declared queryable for node type 'Person')"},
      {"field of another node type",
       SeedEquals{NodeType::unchecked("Chunk"), field({"name"}), {GraphScalar::string("x")}},
       prefix + R"(field [FieldName("name")] is not declared queryable for node type 'Chunk')"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(run(query(c.seed, {step("knows", 1, 1)}))), c.expected) << c.name;
  }
}

// With no steps, every distinct seed is one visited state and one match at depth 0.
TEST(GraphQuery, SeedsAreDistinctAndInNodeIdOrder) {
  struct Case {
    std::string name;
    Seed seed;
    std::string expected;
    std::uint64_t seed_count;
  };
  // In the first case the five ids collapse to three seeds, and the chunk a#k1 prints before
  // person a. In the second, "x" selects a and b, "y" selects c and 7 selects d, giving four
  // seeds. Values held by no node, or of a kind no name has, select nothing and are not an error.
  const std::vector<Case> cases = {
      {"repeated nodes",
       nodes({person("c"), person("a"), chunk("a", "k1"), person("a"), person("c")}),
       "a#k1@0 a@0 c@0", 3},
      {"values selecting a node twice",
       names({GraphScalar::string("y"), GraphScalar::string("x"), GraphScalar::i64(7),
              GraphScalar::string("x")}),
       "a@0 b@0 c@0 d@0", 4},
      {"values no node holds, or of another kind",
       names({GraphScalar::string("nobody"), GraphScalar::boolean(true), GraphScalar::i64(8)}), "",
       0},
      {"no values", names({}), "", 0},
      {"no nodes", nodes({}), "", 0},
  };
  for (const Case& c : cases) {
    auto r = run(query(c.seed));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(describe(*r), c.expected) << c.name;
    EXPECT_EQ(r->seed_count, c.seed_count) << c.name;
    EXPECT_EQ(r->visited_states, c.seed_count) << c.name;
    EXPECT_EQ(r->result_count, r->matches.size()) << c.name;
    EXPECT_EQ(truncation(*r), "-") << c.name;
  }
}

// ---------------------------------------------------------------- traversal

TEST(GraphQuery, StepsFollowHopBoundsDirectionsAndTheHopBudget) {
  struct Case {
    std::string name;
    Seed seed;
    std::vector<Traverse> steps;
    std::uint64_t max_hops;
    std::string expected;
    std::string truncated;
  };
  // A 0..0 step keeps the node without following an edge. In "first path kept", d is reached at
  // depth 2 through both b and c, and only the path through b is reported. Because each (node,
  // step, hops) state is visited once, the cycle e->a and the self loop at d end: a returns as a
  // new match at depth 3, while d keeps depth 2. Incoming steps list edges in their stored
  // direction. An unknown relationship matches nothing and raises no error.
  const std::vector<Case> cases = {
      {"one hop", people({"a"}), {step("knows", 1, 1)}, 64, "b@1(a-knows-b) c@1(a-knows-c)", "-"},
      {"min 0 stays",
       people({"a"}),
       {step("knows", 0, 1)},
       64,
       "a@0 b@1(a-knows-b) c@1(a-knows-c)",
       "-"},
      {"0..0 passes through",
       people({"a"}),
       {step("reports_to", 0, 0), step("knows", 1, 1), step("known_by", 0, 0)},
       64,
       "b@1(a-knows-b) c@1(a-knows-c)",
       "-"},
      {"first path kept, node once",
       people({"a"}),
       {step("knows", 2, 2)},
       64,
       "d@2(a-knows-b,b-knows-d) e@2(a-knows-c,c-knows-e)",
       "-"},
      {"cycles and self loops end",
       people({"a"}),
       {step("knows", 1, 3)},
       64,
       "b@1(a-knows-b) c@1(a-knows-c) d@2(a-knows-b,b-knows-d) e@2(a-knows-c,c-knows-e) "
       "a@3(a-knows-c,c-knows-e,e-knows-a)",
       "-"},
      {"incoming keeps stored ends",
       people({"d"}),
       {step("knows", 1, 1, kIn)},
       64,
       "b@1(b-knows-d) c@1(c-knows-d) d@1(d-knows-d)",
       "-"},
      {"inverse relationship outgoing",
       people({"d"}),
       {step("known_by", 1, 1)},
       64,
       "b@1(d-known_by-b) c@1(d-known_by-c) d@1(d-known_by-d)",
       "-"},
      {"steps chain into chunks, chunk type first",
       people({"e", "b"}),
       {step("knows", 1, 1), step("has_chunk", 0, 1)},
       64,
       "a@1(e-knows-a) d@1(b-knows-d) a#k1@2(e-knows-a,a-has_chunk-a#k1) "
       "a#k2@2(e-knows-a,a-has_chunk-a#k2) d#k1@2(b-knows-d,d-has_chunk-d#k1)",
       "-"},
      {"from a chunk back to its owner",
       nodes({chunk("a", "k1")}),
       {step("has_chunk", 1, 1, kIn), step("reports_to", 1, 1, kIn)},
       64,
       "b@2(a-has_chunk-a#k1,b-reports_to-a)",
       "-"},
      {"unknown relationship", people({"a"}), {step("likes", 1, 1)}, 64, "", "-"},
      {"hop budget 0", people({"a"}), {step("knows", 1, 1)}, 0, "", "MaxHops"},
      {"hop budget 1 stops a longer step",
       people({"a"}),
       {step("knows", 1, 2)},
       1,
       "b@1(a-knows-b) c@1(a-knows-c)",
       "MaxHops"},
      {"hop budget spans steps",
       people({"b"}),
       {step("reports_to", 1, 1), step("knows", 1, 1)},
       1,
       "",
       "MaxHops"},
  };
  // max_hops is set after query(), so a case's budget replaces the cap. The budget bounds total
  // depth across all steps, and MaxHops means a state that could still follow edges was stopped by
  // it. In "hop budget spans steps", b reaches a at depth 1, so the knows step would need depth 2.
  for (const Case& c : cases) {
    GraphQuery q = query(c.seed, c.steps);
    q.max_hops = c.max_hops;
    auto r = run(q);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(describe(*r), c.expected) << c.name;
    EXPECT_EQ(truncation(*r), c.truncated) << c.name;
    EXPECT_EQ(r->result_count, r->matches.size()) << c.name;
  }
}

TEST(GraphQuery, ResultCarriesCountersProvenanceAndOrdinals) {
  // From a, the knows step traverses the edges to b and c; a->ghost was dropped at build and only
  // counts as a diagnostic. The incoming chunk_of step finds no edges at b or c, so nothing more
  // is counted and nothing matches.
  auto r = run(query(people({"a"}), {step("knows", 1, 1), step("chunk_of", 1, 1, kIn)}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->corpus_id, "corpus");
  EXPECT_EQ(r->generation, 7u);
  EXPECT_EQ(r->diagnostics, 1u);  // a->ghost
  EXPECT_EQ(r->seed_count, 1u);
  // a; b and c after knows; no chunk_of edge ends at b or c.
  EXPECT_EQ(r->visited_states, 3u);
  EXPECT_EQ(r->traversed_edges, 2u);
  EXPECT_TRUE(r->matches.empty());

  // From b, reports_to reaches a at depth 1, and incoming chunk_of edges at a lead to a's two
  // chunks at depth 2. Each chunk is the stored source of its chunk_of edge.
  r = run(query(people({"b"}), {step("reports_to", 1, 1), step("chunk_of", 1, 1, kIn)}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(describe(*r),
            "a#k1@2(b-reports_to-a,a#k1-chunk_of-a) a#k2@2(b-reports_to-a,a#k2-chunk_of-a)");
  const std::vector<GraphMatch> matches = r->materialize();
  // The reports_to edge from b's boss field: first occurrence, rule index 1, neither derived nor
  // built in.
  const GraphPathEdge& rel = matches[0].path[0];
  EXPECT_EQ(rel.occurrence_ordinal, 0u);
  EXPECT_EQ(rel.source_record_id.str(), "b");
  EXPECT_EQ(rel.source_field, field({"boss"}));
  EXPECT_EQ(rel.schema_rule_index, 1u);  // canonical order: knows, reports_to
  EXPECT_FALSE(rel.derived_inverse);
  EXPECT_FALSE(rel.built_in);
  // chunk_of edge of k2: a derived inverse of the built-in chunk rule at index 2, with no source
  // field.
  const GraphPathEdge& owned = matches[1].path[1];
  EXPECT_EQ(owned.occurrence_ordinal, 1u);  // a's second chunk
  EXPECT_EQ(owned.source_record_id.str(), "a");
  EXPECT_EQ(owned.source_field, std::nullopt);
  EXPECT_EQ(owned.schema_rule_index, 2u);
  EXPECT_TRUE(owned.derived_inverse);
  EXPECT_TRUE(owned.built_in);
  ASSERT_EQ(r->matches.size(), 2u);
  // match_node(i) must give the same node as looking up the match's id in the graph.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(social().node(r->matches[i].node), r->match_node(i));
  }
}

TEST(GraphQuery, LimitsTruncateWithoutFailing) {
  struct Case {
    std::string name;
    Seed seed;
    std::vector<Traverse> steps;
    std::function<void(GraphQuery&)> limit;
    std::string expected;
    std::string truncated;
    std::uint64_t visited;
  };
  // Each admitted state costs 48 bytes plus 4 per path edge, so a seed costs 48 and a one-edge
  // state 52. The first refused state ends the whole query, which then reports what it has already
  // matched. At 151 bytes, a and b fit in 100 but c would need 152, so the query ends before b is
  // ever taken and nothing matches. Seeds e, c, a, d sort to a, c, d, e, so a visited limit of 2
  // keeps a and c.
  const std::vector<Case> cases = {
      {"visited below the seed count keeps the first seeds",
       people({"e", "c", "a", "d"}),
       {},
       [](GraphQuery& q) { q.max_visited = 2; },
       "a@0 c@0",
       "MaxVisited",
       2},
      {"47 bytes admit nothing",
       people({"a"}),
       {step("knows", 0, 3)},
       [](GraphQuery& q) { q.max_working_bytes = 47; },
       "",
       "MaxWorkingBytes",
       0},
      {"48 bytes admit the seed only",
       people({"a"}),
       {step("knows", 1, 1)},
       [](GraphQuery& q) { q.max_working_bytes = 48; },
       "",
       "MaxWorkingBytes",
       1},
      {"bytes charge the path: 48 + 52 + 52",
       people({"a"}),
       {step("knows", 1, 1)},
       [](GraphQuery& q) { q.max_working_bytes = 152; },
       "b@1(a-knows-b) c@1(a-knows-c)",
       "-",
       3},
      {"one byte short",
       people({"a"}),
       {step("knows", 1, 1)},
       [](GraphQuery& q) { q.max_working_bytes = 151; },
       "",
       "MaxWorkingBytes",
       2},
      {"result limit with states left",
       people({"b", "a"}),
       {},
       [](GraphQuery& q) { q.max_results = 1; },
       "a@0",
       "MaxResults",
       2},
      {"result limit as the queue runs empty",
       people({"b", "a"}),
       {},
       [](GraphQuery& q) { q.max_results = 2; },
       "a@0 b@0",
       "-",
       2},
      {"result limit as the queue runs empty keeps MaxHops",
       people({"a"}),
       {step("knows", 0, 1)},
       [](GraphQuery& q) {
         // a is admitted at step 0 and passes to step 1 without an edge (min 0), while the zero
         // budget blocks its hop and sets MaxHops. The step-1 state then fills the only result
         // slot just as the queue empties, so MaxHops stands.
         q.max_hops = 0;
         q.max_results = 1;
       },
       "a@0",
       "MaxHops",
       2},
      {"MaxVisited replaces MaxHops",
       people({"a", "b"}),
       {step("knows", 0, 1)},
       [](GraphQuery& q) {
         // Seeds a and b take two slots, and a's pass-through takes the third. b's pass-through
         // finds the set full, so MaxVisited replaces MaxHops and the query ends before any step-1
         // state becomes a match.
         q.max_hops = 0;
         q.max_visited = 3;
       },
       "",
       "MaxVisited",
       3},
  };
  for (const Case& c : cases) {
    GraphQuery q = query(c.seed, c.steps);
    c.limit(q);
    auto r = run(q);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(describe(*r), c.expected) << c.name;
    EXPECT_EQ(truncation(*r), c.truncated) << c.name;
    EXPECT_EQ(r->visited_states, c.visited) << c.name;
  }
}

TEST(GraphQuery, TruncationReasonNames) {
  EXPECT_EQ(truncation_reason_name(TruncationReason::MaxHops), "MaxHops");
  EXPECT_EQ(truncation_reason_name(TruncationReason::MaxVisited), "MaxVisited");
  EXPECT_EQ(truncation_reason_name(TruncationReason::MaxResults), "MaxResults");
  EXPECT_EQ(truncation_reason_name(TruncationReason::MaxWorkingBytes), "MaxWorkingBytes");
}

TEST(GraphQuery, ASetTokenFailsOnlyOnceAStateIsTaken) {
  CancellationToken token;
  // Cancelling the copy sets the original token too, which is what the assertion below relies on.
  CancellationToken copy = token;
  copy.cancel();  // copies share the flag
  ASSERT_TRUE(token.is_cancelled());

  // A set token fails a query once it takes its seed state.
  EXPECT_EQ(error_of(run(query(people({"a"})), &token)), "graph query was cancelled");
  // Validation and seed errors come first.
  EXPECT_EQ(error_of(run(query(people({"zz"})), &token)).rfind("invalid graph query: ", 0), 0u);
  // Nothing admitted, nothing taken: the query succeeds.
  GraphQuery no_seed = query(names({GraphScalar::string("nobody")}), {step("knows", 1, 1)});
  GraphQuery no_room = query(people({"a"}), {step("knows", 1, 1)});
  // 47 bytes is one short of a seed's 48, so no state is admitted and the set token is never
  // consulted.
  no_room.max_working_bytes = 47;
  for (const GraphQuery& q : {no_seed, no_room}) {
    auto r = run(q, &token);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->matches.empty());
  }
  // A null token means the query is never cancelled.
  EXPECT_TRUE(run(query(people({"a"})), nullptr));
  EXPECT_FALSE(CancellationToken().is_cancelled());
}

// ---------------------------------------------------------------- against a reference

// The traversal as plainly as it can be written: states own their paths,
// visited keys live in an ordered set and results in a map by node id.
struct Reference {
  // Matches in (depth, node) order, the counters compared with the engine's, and the last
  // truncation reason recorded, if any.
  std::vector<GraphMatch> matches;
  std::uint64_t seed_count = 0;
  std::uint64_t visited = 0;
  std::uint64_t traversed = 0;
  std::optional<TruncationReason> truncated;
};

// Returns nullopt exactly where the engine should fail: an absent seed node, or a field not
// queryable for the node type. It does no limit or hop-bound validation, so every caller passes
// only limits within the caps and valid bounds.
std::optional<Reference> reference_query(const GraphStorage& g, const GraphQuery& q) {
  std::vector<std::uint32_t> seeds;
  if (const auto* listed = std::get_if<SeedNodes>(&q.seed)) {
    for (const NodeId& id : listed->nodes) {
      const auto o = g.ordinal_of(id);
      if (!o) return std::nullopt;
      seeds.push_back(*o);
    }
  } else {
    const auto& eq = std::get<SeedEquals>(q.seed);
    if (!g.is_queryable(eq.node_type, eq.field)) return std::nullopt;
    for (const GraphScalar& v : eq.values) {
      for (const std::uint32_t o : g.property_ordinals(eq.node_type, eq.field, v))
        seeds.push_back(o);
    }
  }
  // Sorting by NodeId puts repeated seeds next to each other, so unique drops them; the survivors
  // stay in NodeId order.
  std::stable_sort(seeds.begin(), seeds.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return g.node(a) < g.node(b); });
  seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());

  // path holds edge indices from the seed; step is the current traversal; hops counts edges taken
  // within that step; depth counts edges taken overall and is checked against max_hops.
  struct State {
    std::vector<std::uint32_t> path;
    std::size_t step;
    std::uint64_t hops;
    std::uint64_t depth;
    std::uint32_t node;
  };
  Reference out;
  out.seed_count = seeds.size();
  std::uint64_t working_bytes = 0;
  // Keyed by (node, step, hops), not by depth or path. Because the queue is FIFO, the first state
  // to reach a key is the shallowest and earliest one, and the later ones are dropped. This is
  // also what ends cycles.
  std::set<std::tuple<std::uint32_t, std::size_t, std::uint64_t>> visited;
  // One result per node. try_emplace keeps the first match, so a later arrival by another path is
  // ignored.
  std::map<NodeId, GraphMatch> results;
  std::deque<State> queue;
  // Returns true when the state is admitted or its key was already seen; a repeat costs nothing.
  // Returns false, with the reason recorded, when the visited set has reached max_visited or the
  // bytes would exceed max_working_bytes. Example at 152 bytes: 48 for the seed plus 52 and 52
  // reaches exactly 152, and all three are admitted.
  auto enqueue = [&](State s) {
    const auto key = std::make_tuple(s.node, s.step, s.hops);
    if (visited.count(key)) return true;
    if (visited.size() == q.max_visited) {
      out.truncated = TruncationReason::MaxVisited;
      return false;
    }
    // saturating_add keeps the running total from wrapping under very large limits.
    const std::uint64_t sum = saturating_add(working_bytes, 48 + 4 * s.path.size());
    if (sum > q.max_working_bytes) {
      out.truncated = TruncationReason::MaxWorkingBytes;
      return false;
    }
    working_bytes = sum;
    visited.insert(key);
    queue.push_back(std::move(s));
    return true;
  };
  auto materialize = [&](const std::vector<std::uint32_t>& path) {
    std::vector<GraphPathEdge> edges;
    for (const std::uint32_t e : path) {
      if (e >= g.edge_count()) continue;
      const StoredEdge s = g.edge(e);
      edges.push_back(GraphPathEdge{s.id.relationship, s.id.source, s.id.target,
                                    s.id.occurrence_ordinal, s.provenance.source_record_id,
                                    s.provenance.source_field, s.provenance.schema_rule_index,
                                    s.provenance.derived_inverse, s.provenance.built_in});
    }
    return edges;
  };

  // Seeds are admitted in NodeId order, and the first refusal stops admission of the rest.
  for (const std::uint32_t seed : seeds) {
    if (!enqueue(State{{}, 0, 0, 0, seed})) break;
  }
  bool ended = false;
  // `ended` lets a refusal inside the neighbor loop end this outer loop as well.
  while (!queue.empty() && !ended) {
    State s = std::move(queue.front());
    queue.pop_front();
    // A state past the last step is a match. MaxResults is recorded only while states remain
    // queued, so an earlier reason stands when the queue empties at the same moment.
    if (s.step == q.traversals.size()) {
      const NodeId id = g.node(s.node);
      results.try_emplace(id, GraphMatch{id, materialize(s.path), s.depth});
      if (results.size() >= q.max_results) {
        if (!queue.empty()) out.truncated = TruncationReason::MaxResults;
        break;
      }
      continue;
    }
    const Traverse& t = q.traversals[s.step];
    // With min_hops 0, a state at its first hop also passes to the next step at the same depth
    // without taking an edge.
    if (s.hops == 0 && t.min_hops == 0) {
      if (!enqueue(State{s.path, s.step + 1, 0, s.depth, s.node})) break;
    }
    // Edges are followed only below the step's max_hops, and within that only below the query-wide
    // budget. Running out of budget sets MaxHops but does not end the loop, so later states still
    // run and another reason may overwrite it.
    if (s.hops < t.max_hops) {
      if (s.depth < q.max_hops) {
        // Each neighbor counts as traversed before admission, including neighbors that are then
        // refused or repeated.
        for (const AdjacencyEntry entry : g.neighbors(s.node, t.direction, t.relationship)) {
          ++out.traversed;
          std::vector<std::uint32_t> path = s.path;
          path.push_back(entry.edge);
          // A neighbor at or past min_hops moves on to the next step with hops reset. While still
          // below max_hops it also continues in the current step. Example: a 1..3 step at hops 0
          // yields a next-step state and a same-step state with hops 1.
          if (s.hops + 1 >= t.min_hops &&
              !enqueue(State{path, s.step + 1, 0, s.depth + 1, entry.neighbor})) {
            ended = true;
            break;
          }
          if (s.hops + 1 < t.max_hops &&
              !enqueue(State{path, s.step, s.hops + 1, s.depth + 1, entry.neighbor})) {
            ended = true;
            break;
          }
        }
      } else {
        out.truncated = TruncationReason::MaxHops;
      }
    }
  }
  // The map yields matches in NodeId order, and the stable sort by (depth, node) gives the order
  // the engine reports.
  for (auto& [id, match] : results) out.matches.push_back(std::move(match));
  std::stable_sort(out.matches.begin(), out.matches.end(),
                   [](const GraphMatch& a, const GraphMatch& b) {
                     return std::tie(a.depth, a.node) < std::tie(b.depth, b.node);
                   });
  // visited_states is the number of admitted keys, whether or not those states were later taken.
  out.visited = visited.size();
  return out;
}

TEST(GraphQuery, MatchesAReferenceOnRandomGraphs) {
  // A fixed seed makes every run draw the same graphs and queries, so a failure's "graph N round
  // M" can be reproduced.
  std::mt19937_64 rng(20240611);
  auto pick = [&](std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
  };
  const std::vector<std::string> relationships = {"knows",     "known_by", "reports_to",
                                                  "has_chunk", "chunk_of", "likes"};
  const std::vector<GraphScalar> values = {GraphScalar::string("x"), GraphScalar::string("y"),
                                           GraphScalar::string("z"), GraphScalar::i64(1),
                                           GraphScalar::boolean(true)};
  std::map<std::string, int> reasons;
  int compared = 0;
  int with_matches = 0;
  int failed = 0;
  for (int graph = 0; graph < 60; ++graph) {
    // Graphs have 1 to 9 people.
    const std::uint64_t n = 1 + pick(9);
    auto id = [](std::uint64_t i) { return "p" + std::to_string(i); };
    std::vector<PersonSpec> specs;
    for (std::uint64_t i = 0; i < n; ++i) {
      PersonSpec p{id(i), {}, std::nullopt, std::nullopt, {}};
      // Zero to three references per person.
      for (std::uint64_t k = pick(4); k > 0; --k)
        p.knows.push_back(id(pick(n + 1)));  // p{n} is missing
      // boss always names an existing person.
      if (pick(2)) p.boss = id(pick(n));
      const std::uint64_t v = pick(4);
      // v 0 gives "y", 1 gives "x", 2 gives integer 1, and 3 leaves name unset.
      if (v < 2) p.name = RecordValue::string(v ? "x" : "y");
      if (v == 2) p.name = RecordValue::i64(1);
      // Zero to two chunks, keyed from k down to k1.
      for (std::uint64_t k = pick(3); k > 0; --k) p.chunks.push_back("k" + std::to_string(k));
      specs.push_back(std::move(p));
    }
    const GraphStorage g = build(specs);

    for (int round = 0; round < 10; ++round) {
      GraphQuery q = query(SeedNodes{});
      // One query in four seeds by equality. One of those in ten names boss, which is not
      // queryable, so the engine and the reference must both fail.
      if (pick(4) == 0) {
        std::vector<GraphScalar> wanted;
        for (std::uint64_t k = pick(4); k > 0; --k) wanted.push_back(values[pick(values.size())]);
        q.seed = SeedEquals{NodeType::unchecked("Person"), field({pick(10) ? "name" : "boss"}),
                            std::move(wanted)};
      } else {
        SeedNodes seed;
        for (std::uint64_t k = 1 + pick(4); k > 0; --k) {
          const std::uint64_t i = pick(n);
          // About one seed in 25 is p{n}, which never exists.
          if (pick(25) == 0) {
            seed.nodes.push_back(person(id(n)));  // absent
          } else if (pick(4) == 0 && !specs[i].chunks.empty()) {
            seed.nodes.push_back(chunk(id(i), specs[i].chunks[pick(specs[i].chunks.size())]));
          } else {
            seed.nodes.push_back(person(id(i)));
          }
        }
        q.seed = std::move(seed);
      }
      // Zero to three steps, each with min 0..2 and max up to min+3. These bounds stay valid, so
      // only seeds can make a query fail.
      for (std::uint64_t k = pick(4); k > 0; --k) {
        const std::uint64_t min_hops = pick(3);
        q.traversals.push_back(step(relationships[pick(relationships.size())], min_hops,
                                    min_hops + pick(4), pick(2) ? kOut : kIn));
      }
      q.max_hops = pick(7);
      // All limits stay within their caps. Byte limits start at 47, which admits no seed.
      q.max_visited = pick(3) ? 1 + pick(40) : kMaxVisitedCap;
      q.max_results = pick(3) ? 1 + pick(8) : kMaxResultsCap;
      q.max_working_bytes = pick(3) ? 47 + pick(2500) : kMaxWorkingBytesCap;

      const auto expected = reference_query(g, q);
      const auto got = graph_query(g, q, "c", 3, nullptr);
      ++compared;
      // Wherever the reference fails, the engine must fail too, with InvalidQuery.
      if (!expected) {
        ASSERT_FALSE(got) << "graph " << graph << " round " << round;
        EXPECT_EQ(got.error().kind(), GraphErrorKind::InvalidQuery);
        ++failed;
        continue;
      }
      ASSERT_TRUE(got) << got.error().message();
      const std::string where =
          "graph " + std::to_string(graph) + " round " + std::to_string(round);
      ASSERT_EQ(got->materialize(), expected->matches) << where << ": " << describe(*got);
      EXPECT_EQ(got->seed_count, expected->seed_count) << where;
      EXPECT_EQ(got->visited_states, expected->visited) << where;
      EXPECT_EQ(got->traversed_edges, expected->traversed) << where;
      EXPECT_EQ(got->result_count, expected->matches.size()) << where;
      EXPECT_EQ(got->truncated, expected->truncated) << where;
      EXPECT_EQ(got->diagnostics, g.diagnostic_count()) << where;
      with_matches += !got->matches.empty();
      // Tallies truncation outcomes, which the checks below use to confirm coverage.
      ++reasons[got->truncated ? std::string(truncation_reason_name(*got->truncated)) : "-"];
    }
  }
  // The generator reaches every outcome.
  for (const char* reason : {"-", "MaxHops", "MaxVisited", "MaxResults", "MaxWorkingBytes"}) {
    EXPECT_GT(reasons[reason], 5) << reason;
  }
  // More than a third of the queries must match something, and some must fail.
  EXPECT_GT(with_matches, compared / 3);
  EXPECT_GT(failed, 0);
}

// A graph of `n` Person nodes p0000000.. (ordinals follow the ids) with the
// given edges of "knows" and "likes", assembled directly from its parts.
GraphStorage assembled(std::uint32_t n, std::vector<std::pair<std::uint32_t, std::uint32_t>> knows,
                       std::vector<std::pair<std::uint32_t, std::uint32_t>> likes) {
  GraphStorageParts parts;
  parts.record_count = n;
  parts.node_blocks.push_back(NodeBlock{NodeType::unchecked("Person"), false, 0, n});
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string id = std::to_string(i);
    // Zero-padded to seven digits so that text order equals numeric order, e.g. 42 becomes
    // p0000042 and sorts before p0000100.
    id = "p" + std::string(7 - id.size(), '0') + id;
    parts.node_text += id;
    // node_text_end records where each id ends in the shared text.
    parts.node_text_end.push_back(parts.node_text.size());
    parts.record_id_length.push_back(static_cast<std::uint32_t>(id.size()));
  }
  for (auto* edges : {&knows, &likes}) {
    // Sorting groups identical pairs, and each repeat takes the next occurrence number: two copies
    // of (3, 5) get 0 and 1.
    std::sort(edges->begin(), edges->end());
    for (std::size_t i = 0; i < edges->size(); ++i) {
      const std::uint32_t occurrence =
          i > 0 && (*edges)[i - 1] == (*edges)[i] ? parts.edges.back().occurrence + 1 : 0;
      parts.edges.push_back(EdgeRecord{(*edges)[i].first, (*edges)[i].second, occurrence});
    }
    // relationship_end marks the cumulative end of the knows edges, then of the likes edges.
    parts.relationship_end.push_back(static_cast<std::uint32_t>(parts.edges.size()));
  }
  // knows is rule 0 on field ref and likes is rule 1 on field fav.
  parts.relationships.push_back(
      RelationshipInfo{RelationshipType::unchecked("knows"), 0, field({"ref"}), false, false});
  parts.relationships.push_back(
      RelationshipInfo{RelationshipType::unchecked("likes"), 1, field({"fav"}), false, false});
  return GraphStorage::assemble(std::move(parts));
}

void expect_same_as_reference(const GraphStorage& g, const GraphQuery& q,
                              const std::string& where) {
  // The reference must succeed here. Diagnostics are not compared, because assembled graphs have
  // none from the builder.
  const auto expected = reference_query(g, q);
  ASSERT_TRUE(expected) << where;
  const auto got = graph_query(g, q, "c", 3, nullptr);
  ASSERT_TRUE(got) << where << ": " << got.error().message();
  ASSERT_EQ(got->materialize(), expected->matches) << where;
  EXPECT_EQ(got->seed_count, expected->seed_count) << where;
  EXPECT_EQ(got->visited_states, expected->visited) << where;
  EXPECT_EQ(got->traversed_edges, expected->traversed) << where;
  EXPECT_EQ(got->result_count, expected->matches.size()) << where;
  EXPECT_EQ(got->truncated, expected->truncated) << where;
}

// Thousands of nodes and large limits: queries that admit a few states and
// queries that admit tens of thousands, with thousands of matches.
TEST(GraphQuery, MatchesAReferenceOnLargerGraphs) {
  std::mt19937_64 rng(77031);
  auto pick = [&](std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
  };
  const std::vector<std::string> relationships = {"knows", "likes", "nobody"};
  int small = 0;
  int large = 0;
  int many_matches = 0;
  for (int graph = 0; graph < 6; ++graph) {
    // Between 1000 and 5999 nodes.
    const auto n = static_cast<std::uint32_t>(1000 + pick(5000));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> knows;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> likes;
    for (std::uint32_t i = 0; i < n; ++i) {
      // A few nodes everyone points at, so some rows are long.
      for (std::uint64_t k = pick(7); k > 0; --k) {
        // One edge in eight goes to one of the first 16 nodes.
        knows.emplace_back(i, static_cast<std::uint32_t>(pick(8) == 0 ? pick(16) : pick(n)));
      }
      if (pick(3) == 0) likes.emplace_back(i, static_cast<std::uint32_t>(pick(n)));
    }
    const GraphStorage g = assembled(n, std::move(knows), std::move(likes));

    for (int round = 0; round < 10; ++round) {
      SeedNodes seed;
      // Even rounds use a single seed; odd rounds use 1 to 60 seeds, possibly repeated, chosen by
      // ordinal.
      const std::uint64_t seeds = round % 2 == 0 ? 1 : 1 + pick(60);
      for (std::uint64_t k = seeds; k > 0; --k) {
        seed.nodes.push_back(g.node(static_cast<std::uint32_t>(pick(n))));
      }
      GraphQuery q = query(std::move(seed));
      for (std::uint64_t k = 1 + pick(3); k > 0; --k) {
        const std::uint64_t min_hops = pick(3);
        // A quarter of steps allow hops up to the cap.
        const std::uint64_t max_hops = pick(4) == 0 ? kMaxQueryHops : min_hops + pick(4);
        // The unknown relationship "nobody" can be drawn only when the inner pick offers all three
        // names, one draw in twelve.
        q.traversals.push_back(step(relationships[pick(pick(12) == 0 ? 3 : 2)], min_hops,
                                    max_hops, pick(2) ? kOut : kIn));
      }
      q.max_hops = pick(3) == 0 ? kMaxQueryHops : 1 + pick(8);
      q.max_visited = pick(4) == 0 ? 1 + pick(40'000) : 60'000;
      q.max_results = pick(4) == 0 ? 1 + pick(5'000) : kMaxResultsCap;
      // Byte limits, when lowered, are whole multiples of 48.
      q.max_working_bytes = pick(6) == 0 ? 48 * (1 + pick(30'000)) : kMaxWorkingBytesCap;

      const std::string where =
          "graph " + std::to_string(graph) + " round " + std::to_string(round);
      expect_same_as_reference(g, q, where);
      // Runs the query again to tally how many queries were small, large or had many matches.
      const auto got = graph_query(g, q, "c", 3, nullptr);
      ASSERT_TRUE(got);
      small += got->visited_states < 200;
      large += got->visited_states > 5'000;
      many_matches += got->matches.size() > 1'000;
    }
  }
  EXPECT_GT(small, 3);
  EXPECT_GT(large, 10);
  EXPECT_GT(many_matches, 5);
}

// A 32-step query of up to 64 hops a step on a graph of 300,000 nodes
// reaches all 2,112 (step, hops) pairs, more than fit in memory as one
// bitmap of the node ordinals each: the keys still behave as one set.
TEST(GraphQuery, ManyStepsAndHopsOnAWideGraphMatchTheReference) {
  constexpr std::uint32_t n = 300'000;
  // knows forms the cycle 0, 1, 2 with a self loop at 2 and a detour through n-1; likes adds 1->0
  // and n-1->n-2.
  const GraphStorage g = assembled(n, {{0, 1}, {1, 2}, {2, 0}, {2, 2}, {n - 1, 0}, {2, n - 1}},
                                   {{1, 0}, {n - 1, n - 2}});
  for (const Direction direction : {kOut, kIn}) {
    GraphQuery q = query(people({"p0000000"}));
    for (std::uint64_t i = 0; i < kMaxQuerySteps; ++i) {
      // Step index 3 follows likes and every other step follows knows, all with 0..cap hops in the
      // same direction.
      q.traversals.push_back(step(i == 3 ? "likes" : "knows", 0, kMaxQueryHops, direction));
    }
    expect_same_as_reference(g, q, direction == kOut ? "outgoing" : "incoming");
  }
}

// ---------------------------------------------------------------- time-out and cancellation

using QueryFn = std::function<GraphExpected<GraphResult>(const CancellationToken*)>;

QueryFn social_query(GraphQuery q) {
  // Captures the query by value, so the returned function does not depend on the caller's copy.
  return [q = std::move(q)](const CancellationToken* token) { return run(q, token); };
}

// Waits for the query's token, then runs the query with it: whatever sets the
// token decides the outcome.
QueryFn after_token_set(GraphQuery q, std::atomic<bool>* started = nullptr) {
  // The wait reads the token handed over by execute_query_with_controls, and these tests use this
  // only with a time-out, where that token is set by the deadline or by the caller's cancellation.
  // started tells another thread that the wait has begun.
  return [q = std::move(q), started](const CancellationToken* token) {
    if (started) started->store(true);
    while (!token->is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return run(q, token);
  };
}

TEST(GraphQueryControls, WithoutTimeOutTheCallersTokenIsUsed) {
  CancellationToken token;
  const GraphQuery q = query(people({"a"}), {step("knows", 1, 2)});
  const CancellationToken* seen = nullptr;
  // With no time-out, the callback must receive the caller's token pointer itself, and the result
  // must equal a direct run.
  auto r = execute_query_with_controls(&token, std::nullopt, [&](const CancellationToken* t) {
    seen = t;
    return run(q, t);
  });
  EXPECT_EQ(seen, &token);
  ASSERT_TRUE(r);
  EXPECT_EQ(describe(*r), describe(*run(q)));

  token.cancel();
  EXPECT_EQ(error_of(execute_query_with_controls(&token, std::nullopt, social_query(q))),
            "graph query was cancelled");
  // A null caller token with no time-out runs uncancelled.
  EXPECT_TRUE(execute_query_with_controls(nullptr, std::nullopt, social_query(q)));
}

TEST(GraphQueryControls, ZeroTimeOutFailsOnceAStateIsTaken) {
  // The message for a taken state under a zero time-out.
  const std::string timed_out = "graph operation timed out: graph query exceeded timeout of 0 ms";
  CancellationToken caller;  // set, but not consulted
  caller.cancel();
  struct Case {
    std::string name;
    GraphQuery q;
    std::string expected;
  };
  GraphQuery invalid = query(people({"a"}));
  // Zero results makes validation fail before any state is taken.
  invalid.max_results = 0;
  const std::vector<Case> cases = {
      {"a state is taken", query(people({"a"}), {step("knows", 1, 1)}), timed_out},
      {"limits reported as themselves", invalid,
       kLimit + "visited, result, and working-byte limits must be positive"},
      {"absent seed reported as itself", query(people({"zz"})),
       "invalid graph query: seed node NodeId { node_type: NodeType(\"Person\"), source: "
       "Record(RecordId(\"zz\")) } is unavailable"},
      {"no seed, no state", query(names({GraphScalar::string("nobody")}), {step("knows", 1, 1)}),
       "<ok>"},
  };
  // Each case runs once without a caller token and once with the set one, and the expectations are
  // the same both ways.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(execute_query_with_controls(nullptr, 0, social_query(c.q))), c.expected)
        << c.name;
    EXPECT_EQ(error_of(execute_query_with_controls(&caller, 0, social_query(c.q))), c.expected)
        << c.name;
  }
}

TEST(GraphQueryControls, GenerousTimeOutsReturnTheResult) {
  const GraphQuery q = query(people({"a"}), {step("knows", 1, 3)});
  const std::string expected = describe(*run(q));
  CancellationToken caller;
  // Sixty seconds and the largest value must both leave room to finish.
  for (const std::uint64_t ms :
       {std::uint64_t{60'000}, std::numeric_limits<std::uint64_t>::max()}) {
    for (const CancellationToken* token : {static_cast<const CancellationToken*>(nullptr),
                                           static_cast<const CancellationToken*>(&caller)}) {
      auto r = execute_query_with_controls(token, ms, social_query(q));
      ASSERT_TRUE(r) << ms << ": " << r.error().message();
      EXPECT_EQ(describe(*r), expected);
    }
  }
  // The controls never set the caller's token when a query finishes.
  EXPECT_FALSE(caller.is_cancelled());
}

// Under a time-out the query reads the caller's token itself: a token set
// before the call stops it at its first state, without waiting for the timer.
TEST(GraphQueryControls, CallersTokenSetBeforeATimedCallCancelsAtOnce) {
  CancellationToken caller;
  caller.cancel();
  const GraphQuery q = query(people({"a"}), {step("knows", 1, 3)});
  const GraphQuery no_state = query(names({GraphScalar::string("nobody")}), {step("knows", 1, 1)});
  for (const std::uint64_t ms :
       {std::uint64_t{60'000}, std::numeric_limits<std::uint64_t>::max()}) {
    // Repeated 50 times so that any outcome decided by the timer instead would surface.
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(error_of(execute_query_with_controls(&caller, ms, social_query(q))),
                "graph query was cancelled")
          << ms;
    }
    // No state is taken, so the set token is never consulted.
    EXPECT_EQ(error_of(execute_query_with_controls(&caller, ms, social_query(no_state))), "<ok>");
  }
}

TEST(GraphQueryControls, DeadlineTurnsCancellationIntoTimedOut) {
  CancellationToken caller;
  for (const CancellationToken* token : {static_cast<const CancellationToken*>(nullptr),
                                         static_cast<const CancellationToken*>(&caller)}) {
    // Here only the deadline can set the callback's token. The call therefore takes at least 30 ms
    // and ends as timed out, with or without a caller token.
    const auto start = std::chrono::steady_clock::now();
    auto r = execute_query_with_controls(token, 30, after_token_set(query(people({"a"}))));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_EQ(error_of(r), "graph operation timed out: graph query exceeded timeout of 30 ms");
  }
  EXPECT_FALSE(caller.is_cancelled());
}

TEST(GraphQueryControls, CallersCancellationWinsOverTheTimeOut) {
  CancellationToken caller;
  std::atomic<bool> started = false;
  // Waits until the callback is waiting, then cancels the caller's token 10 ms later. With a 600 s
  // deadline, the callback's token can only have been set through that cancellation.
  std::thread canceller([&] {
    while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    caller.cancel();
  });
  auto r = execute_query_with_controls(&caller, 600'000,
                                       after_token_set(query(people({"a"})), &started));
  canceller.join();
  EXPECT_EQ(error_of(r), "graph query was cancelled");
}

// A query that runs for a long while: about 480 x 1500 (node, step, hops)
// states, each examining 200 edges.
TEST(GraphQueryControls, CallersCancellationStopsALongQuery) {
  // 480 nodes with 200 edges each.
  constexpr int kNodes = 480;
  constexpr int kDegree = 200;
  std::vector<PersonSpec> specs;
  auto id = [](int i) {
    std::string s = std::to_string(i);
    return "n" + std::string(4 - s.size(), '0') + s;
  };
  for (int i = 0; i < kNodes; ++i) {
    PersonSpec p{id(i), {}, std::nullopt, std::nullopt, {}};
    // Odd offsets 1, 3, ..., 399 taken modulo 480 give 200 distinct targets and never the node
    // itself.
    for (int k = 0; k < kDegree; ++k) p.knows.push_back(id((i + 1 + k * 2) % kNodes));
    specs.push_back(std::move(p));
  }
  const GraphStorage g = build(specs);
  GraphQuery q = query(people({id(0)}));
  // 32 steps of 1..64 knows hops keep the traversal busy long enough for the cancellation to
  // arrive mid-run.
  q.traversals.assign(32, step("knows", 1, 64));

  CancellationToken caller;
  std::mutex mutex;
  std::condition_variable wake;
  bool started = false;
  std::thread canceller([&] {
    std::unique_lock lock(mutex);
    // The predicate guards against a notify sent before the wait began.
    wake.wait(lock, [&] { return started; });
    caller.cancel();
  });
  auto r = execute_query_with_controls(&caller, 600'000, [&](const CancellationToken* token) {
    {
      const std::lock_guard lock(mutex);
      // Set under the mutex, so the canceller's predicate sees it.
      started = true;
    }
    wake.notify_one();
    // graph_query receives the controls' token, not the caller's; the expected "cancelled" shows
    // the caller's cancellation reaches it.
    return graph_query(g, q, "c", 0, token);
  });
  canceller.join();
  EXPECT_EQ(error_of(r), "graph query was cancelled");
}

}  // namespace
