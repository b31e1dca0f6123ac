/*
 * Tests the graph snapshot writer and reader. `encode_snapshot` turns a `GraphStorage` into a
 * payload of canonical schema bytes, schema hash and graph bytes. `decode_snapshot` and
 * `GraphEngine::from_snapshot_payload` read that payload back against the active `CorpusIndex`.
 * Each test builds a corpus with `Corpus`, builds its graph with `build_graph`, and checks the
 * writer's bytes against `GraphBin`, a hand-written copy of the same layout. Reader tests change
 * one `GraphBin` field at a time and expect an exact error message, so they also fix the order in
 * which checks run. `Dump` flattens two storages so they can be compared, and the size cases pair
 * the 53-byte header with huge declared counts to show that decoding stays bounded by the bytes
 * actually present.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "address_space.h"
#include "byte_builder.h"
#include "core/corpus/corpus_index.h"
#include "core/records/record_store.h"
#include "graph/build/builder.h"
#include "graph/db/database.h"
#include "graph/model/graph_types.h"
#include "graph/model/schema.h"
#include "graph/format/snapshot.h"
#include "graph/model/storage.h"

using namespace tallowbridge;
using namespace tallowbridge::graph;

namespace {

// ---------------------------------------------------------------- corpus and schema

RecordValue str(std::string s) { return RecordValue::string(std::move(s)); }
// Wraps each string as a string `RecordValue` inside a list value; the small schema reads `ref`
// fields in this shape as the targets of knows edges.
RecordValue strings(std::vector<std::string> items) {
  RecordList out;
  for (auto& s : items) out.push_back(str(std::move(s)));
  return RecordValue::list(std::move(out));
}

// The index is created once per `Corpus` under corpus id "c", which is the corpus id that
// `GraphBin` writes by default. Each `put` goes through `upsert`, and
// `GenerationOfTheWriterMustBeActive` shows that one more `person` call moves the generation on by
// exactly one.
struct Corpus {
  CorpusIndex index = CorpusIndex::create(CorpusId::create("c").value());

  // Every chunk key becomes a chunk with the fixed text "text", so the chunk ids depend only on
  // the record id and key. A failed upsert is reported with `EXPECT_TRUE` and the chain goes on,
  // so one bad record does not hide the test's later checks.
  Corpus& put(std::string id, std::string type, RecordFields fields = {},
              std::vector<std::string> chunk_keys = {}) {
    std::vector<CorpusChunkInput> chunks;
    for (auto& key : chunk_keys) {
      chunks.push_back(CorpusChunkInput{ChunkKey::unchecked(std::move(key)), "text", {}});
    }
    // The record is stored with `std::nullopt` in its last slot and an empty final argument to
    // `upsert`. Only the type, fields and chunks vary between records in these tests.
    auto done = index.upsert(
        Record{RecordId::unchecked(std::move(id)), RecordType::unchecked(std::move(type)),
               std::move(fields), std::nullopt},
        std::move(chunks), {});
    EXPECT_TRUE(done) << done.error().message();
    return *this;
  }
  Corpus& person(std::string id, RecordFields fields = {}, std::vector<std::string> keys = {}) {
    return put(std::move(id), "Person", std::move(fields), std::move(keys));
  }
  // Asks the index for the numeric id it gave chunk (`id`, `key`). These ids go into projections,
  // so tests must read them from the index rather than write them as constants.
  std::uint64_t chunk_id(std::string id, std::string key) const {
    return index
        .chunk_id_for_identity(
            ChunkIdentity{RecordId::unchecked(std::move(id)), ChunkKey::unchecked(std::move(key))})
        .value();
  }
};

// Parses and then canonicalizes the schema, because the reader compares every persisted
// relationship, provenance and queryable field with the canonical schema.
// `SchemaIsCheckedBeforeTheGraphFile` shows that non-canonical schema bytes are refused even when
// their hash matches.
GraphSchema schema_from(const std::string& json) {
  auto parsed = GraphSchema::from_json(json);
  EXPECT_TRUE(parsed) << parsed.error().message();
  auto canonical = parsed->canonicalized();
  EXPECT_TRUE(canonical) << canonical.error().message();
  return *canonical;
}

// Person nodes (queryable name and age), knows with its inverse, chunk nodes
// with theirs.
const std::string kSmallSchema =
    R"({"version":1,"record_nodes":[{"record_type":"Person","node_type":"Person",)"
    R"("queryable_fields":[["name"],["age"]]}],"relationships":[{"relationship_type":"knows",)"
    R"("source_node_type":"Person","target_node_type":"Person","source_field":["ref"],)"
    R"("cardinality":"Many","missing_target":"OmitEdge","duplicate_references":"Error",)"
    R"("allow_self_edge":false,"inverse_relationship":"known_by"}],"chunk_nodes":)"
    R"({"node_type":"Chunk","owns_relationship":"has_chunk","inverse_relationship":"chunk_of"}})";

// a (Ann, 30) knows b (Bob), who has chunk k1.
Corpus small_corpus() {
  Corpus corpus;
  corpus.person("a", {{"name", str("Ann")}, {"age", RecordValue::i64(30)}, {"ref", strings({"b"})}})
      .person("b", {{"name", str("Bob")}}, {"k1"});
  return corpus;
}

// When the build fails, the failure is reported and an empty `GraphStorage` is returned, so the
// caller's later comparisons still run and fail visibly instead of touching an empty result.
GraphStorage build_ok(const Corpus& corpus, const GraphSchema& schema) {
  auto built = build_graph(corpus.index, schema);
  EXPECT_TRUE(built) << built.error().message();
  return built ? std::move(*built) : GraphStorage();
}

// Encodes with the index's own corpus id and current generation, which is the pair the reader
// later demands of the active core. Like `build_ok`, it reports a failure and returns an empty
// payload.
GraphSnapshotPayload encode_ok(const GraphStorage& storage, const GraphSchema& schema,
                               const CorpusIndex& index) {
  auto payload = encode_snapshot(storage, schema, index.corpus_id().view(), index.generation());
  EXPECT_TRUE(payload) << payload.error().message();
  return payload ? std::move(*payload) : GraphSnapshotPayload{};
}

// Reduces a decode to one comparable string: "<ok>" on success, or the full error message. This
// lets cut and size tests compare results with a single `EXPECT_EQ`.
std::string decode_message(const CorpusIndex& active, const GraphSnapshotPayload& payload) {
  auto engine = decode_snapshot(active, payload);
  return engine ? std::string("<ok>") : engine.error().message();
}

// Prefix of every `InvalidSnapshot` message. The expected texts in the fault tables are written
// without it and joined to it before comparison.
const std::string kInvalid = "invalid graph snapshot: ";

// ---------------------------------------------------------------- graph.bin by hand

using Path = std::vector<std::string>;

// `tag` 0 marks a record node and tag 1 a chunk node. Only chunk nodes carry a chunk key after the
// record id, so any other tag writes no key, and the reader refuses tag 2 as an unknown source
// tag.
struct NodeRec {
  std::string type;
  std::uint8_t tag = 0;
  std::string record;
  std::string key;  // written for tag 1 only
};
// One persisted edge in write order: type, source and target ordinals, occurrence, rule index,
// provenance record id, then a presence byte that decides whether `field` follows. `derived` and
// `built_in` are single bytes that the reader accepts only as 0 or 1.
struct EdgeRec {
  std::string type;
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  std::uint32_t occurrence = 0;
  std::uint32_t rule = 0;
  std::string record;
  std::uint8_t presence = 0;
  Path field;  // written when presence is 1
  std::uint8_t derived = 0;
  std::uint8_t built_in = 0;
};
struct QueryableRec {
  std::string type;
  Path path;
};
// `tag` picks the scalar: 0 writes `text`, 1 writes `value` as eight bytes, 2 writes the low byte
// of `value` as a boolean. `ordinals` lists the nodes holding this value, and the reader wants it
// strictly ascending.
struct PropertyRec {
  std::string type;
  Path path;
  std::uint8_t tag = 0;
  std::string text;         // tag 0
  std::uint64_t value = 0;  // tag 1: the integer; tag 2: the boolean byte
  std::vector<std::uint32_t> ordinals;
};
struct ProjectionRec {
  std::uint32_t node = 0;
  std::vector<std::uint64_t> chunks;
};

// Mirrors graph.bin field by field with the defaults of the small graph, so a fault test changes
// one field and leaves the rest valid. `hash` must equal the schema's hash and `generation` the
// index's generation, or the reader stops at those checks first.
struct GraphBin {
  std::string magic = "VKGS";
  std::uint32_t version = 1;
  std::string corpus = "c";
  std::uint64_t generation = 0;
  SchemaHash hash{};
  std::vector<NodeRec> nodes;
  std::vector<EdgeRec> edges;
  std::vector<QueryableRec> queryable;
  std::vector<PropertyRec> properties;
  std::vector<ProjectionRec> projections;
  std::vector<std::string> diagnostics;

  // Every string is written as a 4-byte length followed by its bytes, and every list as a 4-byte
  // count followed by its items. With corpus "c", the corpus length sits at byte 8 and its single
  // byte at 12, as the cut test expects.
  std::string bytes() const {
    test::Bytes b;
    auto path = [&](const Path& p) {
      b.u32(static_cast<std::uint32_t>(p.size()));
      for (const auto& s : p) b.str(s);
    };
    // The header is magic (4 bytes), version (4), corpus id (4 + 1 for "c"), generation (8) and
    // the raw hash. That sums to 53 bytes, which is where the node count starts.
    b.raw(magic).u32(version).str(corpus).u64(generation);
    // The hash is written raw with no length prefix, so it fills bytes 21 to 52, 32 bytes in all.
    b.raw(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
    b.u32(static_cast<std::uint32_t>(nodes.size()));
    for (const auto& n : nodes) {
      b.str(n.type).u8(n.tag).str(n.record);
      if (n.tag == 1) b.str(n.key);
    }
    b.u32(static_cast<std::uint32_t>(edges.size()));
    for (const auto& e : edges) {
      b.str(e.type).u32(e.source).u32(e.target).u32(e.occurrence).u32(e.rule).str(e.record);
      b.u8(e.presence);
      // `path` writes the segment count and then each segment. With presence 0 nothing at all
      // follows the presence byte.
      if (e.presence == 1) path(e.field);
      b.u8(e.derived).u8(e.built_in);
    }
    b.u32(static_cast<std::uint32_t>(queryable.size()));
    for (const auto& q : queryable) {
      b.str(q.type);
      path(q.path);
    }
    b.u32(static_cast<std::uint32_t>(properties.size()));
    for (const auto& p : properties) {
      b.str(p.type);
      path(p.path);
      b.u8(p.tag);
      if (p.tag == 0) b.str(p.text);
      if (p.tag == 1) b.u64(p.value);
      // Only the low byte is written, so a test can set `value` to 2 to produce an out-of-range
      // boolean byte.
      if (p.tag == 2) b.u8(static_cast<std::uint8_t>(p.value));
      b.u32(static_cast<std::uint32_t>(p.ordinals.size()));
      for (auto o : p.ordinals) b.u32(o);
    }
    b.u32(static_cast<std::uint32_t>(projections.size()));
    for (const auto& p : projections) {
      b.u32(p.node).u32(static_cast<std::uint32_t>(p.chunks.size()));
      for (auto id : p.chunks) b.u64(id);
    }
    b.u32(static_cast<std::uint32_t>(diagnostics.size()));
    for (const auto& d : diagnostics) b.str(d);
    const auto out = b.bytes();
    return std::string(out.begin(), out.end());
  }
};

// The small corpus's graph, as the writer must lay it out.
struct Small {
  Corpus corpus = small_corpus();
  GraphSchema schema = schema_from(kSmallSchema);
  GraphBin bin;

  Small() {
    // Chunk ids come from the index, so the projections below use this looked-up value rather than
    // a literal.
    const std::uint64_t k1 = corpus.chunk_id("b", "k1");
    // The writer stamps the index's current generation, and the reader refuses any other value.
    // The expected bytes must therefore copy it from this corpus.
    bin.generation = corpus.index.generation();
    bin.hash = schema.schema_hash().value();
    // Ordinals: 0 Chunk(b, k1), 1 Person a, 2 Person b.
    bin.nodes = {{"Chunk", 1, "b", "k1"}, {"Person", 0, "a", ""}, {"Person", 0, "b", ""}};
    // Relationship rule 0 is knows; chunk ownership is rule 1. Edges 2 and 3
    // are known_by and knows ("known_by" < "knows").
    bin.edges = {{"chunk_of", 0, 2, 0, 1, "b", 0, {}, 1, 1},
                 {"has_chunk", 2, 0, 0, 1, "b", 0, {}, 0, 1},
                 {"known_by", 2, 1, 0, 0, "a", 1, {"ref"}, 1, 0},
                 {"knows", 1, 2, 0, 0, "a", 1, {"ref"}, 0, 0}};
    // The queryable fields are listed in sorted order, "age" before "name", which is the order
    // `SetSectionsAreAcceptedInAnyOrder` shows the writer restores.
    bin.queryable = {{"Person", {"age"}}, {"Person", {"name"}}};
    // Entries sort by field and then by value, so "Ann" comes before "Bob". Ordinal 1 is Person a
    // and ordinal 2 is Person b, which holds only a name.
    bin.properties = {{"Person", {"age"}, 1, "", 30, {1}},
                      {"Person", {"name"}, 0, "Ann", 0, {1}},
                      {"Person", {"name"}, 0, "Bob", 0, {2}}};
    // Both the chunk node (ordinal 0) and its owner Person b (ordinal 2) project onto chunk k1.
    // Person a has no chunks and so no projection entry.
    bin.projections = {{0, {k1}}, {2, {k1}}};
  }

  // Pairs the canonical schema bytes and their hash with the hand-written graph bytes, so a change
  // to `bin` affects only the graph part of the payload.
  GraphSnapshotPayload payload() const {
    return GraphSnapshotPayload{schema.canonical_bytes().value(), bin.bytes(),
                                schema.schema_hash().value()};
  }
  // Keeps the valid schema half and swaps in arbitrary graph bytes: truncated copies, copies with
  // trailing bytes, or a header followed by a crafted tail.
  GraphSnapshotPayload payload(const std::string& graph_bytes) const {
    GraphSnapshotPayload p = payload();
    p.graph_bytes = graph_bytes;
    return p;
  }
};

// ---------------------------------------------------------------- storage comparison

// Everything a storage holds, as plain values (adjacency included).
struct Dump {
  std::uint64_t record_count = 0;
  std::vector<NodeId> nodes;
  std::vector<StoredEdge> edges;
  std::vector<RelationshipInfo> relationships;
  std::vector<QueryableField> queryable;
  std::vector<std::tuple<QueryableField, GraphScalar, std::vector<std::uint32_t>>> properties;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>> projections;
  std::vector<std::string> diagnostics;
  // Adjacency rows are kept per node ordinal, so two storages with equal node and edge lists but
  // different indexes still compare as different.
  std::vector<std::vector<std::uint32_t>> outgoing;
  std::vector<std::vector<AdjacencyEntry>> incoming;

  // Walks the nodes by ordinal, checking that `ordinal_of` maps each node back to the ordinal it
  // came from, then copies edges, relationships, queryable fields, properties, projections and
  // diagnostics through the storage's own visitors.
  explicit Dump(const GraphStorage& g) {
    record_count = g.record_count();
    for (std::uint32_t o = 0; o < g.node_count(); ++o) {
      nodes.push_back(g.node(o));
      EXPECT_EQ(g.ordinal_of(nodes.back()), o);
      const auto out = g.outgoing_row(o);
      const auto in = g.incoming_row(o);
      outgoing.emplace_back(out.begin(), out.end());
      incoming.emplace_back(in.begin(), in.end());
    }
    for (std::uint32_t e = 0; e < g.edge_count(); ++e) edges.push_back(g.edge(e));
    relationships = g.relationships();
    queryable = g.queryable_fields();
    // The visitor hands ordinals and chunk ids over as ranges of unspecified type, hence `auto`.
    // They are copied into vectors so the dump stays valid after the storage is gone.
    g.for_each_property([&](const QueryableField& f, const GraphScalar& v, auto ordinals) {
      properties.emplace_back(f, v, std::vector<std::uint32_t>(ordinals.begin(), ordinals.end()));
    });
    g.for_each_chunk_projection([&](std::uint32_t node, auto ids) {
      projections.emplace_back(node, std::vector<std::uint64_t>(ids.begin(), ids.end()));
    });
    diagnostics = g.diagnostics();
  }
};

// Compares section by section rather than whole dumps, so a failure names the part that differs,
// for example `incoming` alone when only an adjacency index is wrong.
void expect_same_storage(const GraphStorage& a, const GraphStorage& b) {
  const Dump x(a);
  const Dump y(b);
  EXPECT_EQ(x.record_count, y.record_count);
  EXPECT_EQ(x.nodes, y.nodes);
  EXPECT_EQ(x.edges, y.edges);
  EXPECT_EQ(x.relationships, y.relationships);
  EXPECT_EQ(x.queryable, y.queryable);
  EXPECT_EQ(x.properties, y.properties);
  EXPECT_EQ(x.projections, y.projections);
  EXPECT_EQ(x.diagnostics, y.diagnostics);
  EXPECT_EQ(x.outgoing, y.outgoing);
  EXPECT_EQ(x.incoming, y.incoming);
}

// ---------------------------------------------------------------- writing

TEST(GraphSnapshot, WriterLaysOutTheGraphFile) {
  // Writer output must match `Small` byte for byte, which fixes node order, edge order, rule
  // numbering and set ordering in one comparison.
  const Small s;
  const GraphStorage storage = build_ok(s.corpus, s.schema);
  const GraphSnapshotPayload payload = encode_ok(storage, s.schema, s.corpus.index);
  EXPECT_EQ(payload.schema_bytes, s.schema.canonical_bytes().value());
  EXPECT_EQ(payload.schema_hash, s.schema.schema_hash().value());
  EXPECT_EQ(payload.graph_bytes, s.bin.bytes());
}

TEST(GraphSnapshot, RoundTripKeepsTheWholeGraph) {
  // The schema adds a second record type, deduplicated knows edges with self edges allowed, and a
  // `wrote` relationship read from the nested field links.doc with no inverse, so the round trip
  // covers both forms of provenance.
  const GraphSchema schema = schema_from(
      R"({"version":1,"record_nodes":[)"
      R"({"record_type":"Person","node_type":"Person","queryable_fields":[["name"],["meta","tier"]]},)"
      R"({"record_type":"Doc","node_type":"Doc","queryable_fields":[["open"]]}],"relationships":[)"
      R"({"relationship_type":"knows","source_node_type":"Person","target_node_type":"Person",)"
      R"("source_field":["ref"],"cardinality":"Many","missing_target":"OmitEdge",)"
      R"("duplicate_references":"Deduplicate","allow_self_edge":true,"inverse_relationship":"known_by"},)"
      R"({"relationship_type":"wrote","source_node_type":"Person","target_node_type":"Doc",)"
      R"("source_field":["links","doc"],"cardinality":"OptionalOne","missing_target":"OmitEdge",)"
      R"("duplicate_references":"Error","allow_self_edge":false,"inverse_relationship":null}],)"
      R"("chunk_nodes":{"node_type":"Chunk","owns_relationship":"has_chunk","inverse_relationship":"chunk_of"}})");
  // Builds a `meta` map whose `tier` holds the given value. Person b gets an integer and Person a
  // a boolean, so one queryable path carries mixed scalar types.
  auto tier = [](RecordValue v) { return RecordValue::map({{"tier", std::move(v)}}); };
  Corpus corpus;
  // Record b references a twice, itself once and a missing "gone", and lists its chunk keys out of
  // order. A third person, whose record id is not ASCII, references a and a missing "nope". Doc d1
  // owns chunk p.
  corpus
      .person("b",
              {{"name", str("x")},
               {"meta", tier(RecordValue::i64(-2))},
               {"ref", strings({"a", "b", "a", "gone"})},
               {"links", RecordValue::map({{"doc", str("d1")}})}},
              {"k2", "k1"})
      .person("a", {{"name", str("x")}, {"meta", tier(RecordValue::boolean(true))}}, {"k1"})
      .person("\xc3\xa9", {{"name", str("\xc3\xa9t\xc3\xa9")}, {"ref", strings({"a", "nope"})}})
      .put("d1", "Doc", {{"open", RecordValue::boolean(false)}}, {"p"})
      .put("d2", "Doc", {{"open", RecordValue::boolean(true)}});
  const GraphStorage built = build_ok(corpus, schema);
  // Under OmitEdge, "gone" and "nope" produce no edges. The assertion expects exactly two
  // diagnostics from this build, and the round trip must keep both.
  ASSERT_EQ(built.diagnostic_count(), 2u);  // two missing targets kept as lines
  ASSERT_GT(built.edge_count(), 10u);

  const GraphSnapshotPayload payload = encode_ok(built, schema, corpus.index);
  // Goes through `GraphEngine` rather than `decode_snapshot`, so this test also shows that the
  // engine keeps the schema and the storage exactly as decoded.
  auto engine = GraphEngine::from_snapshot_payload(corpus.index, payload);
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_EQ(engine->schema(), schema);
  expect_same_storage(engine->storage(), built);

  // Writing the decoded graph gives the same bytes.
  const GraphSnapshotPayload again = encode_ok(engine->storage(), engine->schema(), corpus.index);
  // Encoding the decoded storage again must reproduce the original bytes, which rules out any
  // section whose order depends on how the storage was made.
  EXPECT_EQ(again.graph_bytes, payload.graph_bytes);
  EXPECT_EQ(again.schema_bytes, payload.schema_bytes);
}

TEST(GraphSnapshot, EmptyCorpusIsHeaderAndSixZeroCounts) {
  const GraphSchema schema = schema_from(
      R"({"version":1,"record_nodes":[{"record_type":"Doc","node_type":"Doc","queryable_fields":[]}],)"
      R"("relationships":[],"chunk_nodes":null})");
  Corpus corpus;
  const GraphStorage storage = build_ok(corpus, schema);
  const GraphSnapshotPayload payload = encode_ok(storage, schema, corpus.index);
  // 53 header bytes plus six 4-byte counts (nodes, edges, queryable fields, properties,
  // projections, diagnostics) give 77 bytes for a graph with no nodes.
  EXPECT_EQ(payload.graph_bytes.size(), 4u + 4 + 4 + 1 + 8 + 32 + 24);
  EXPECT_EQ(payload.graph_bytes.substr(payload.graph_bytes.size() - 24), std::string(24, '\0'));
  auto engine = decode_snapshot(corpus.index, payload);
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_EQ(engine->storage.node_count(), 0u);
  EXPECT_EQ(engine->storage.edge_count(), 0u);
}

// Storages the builder cannot make, for the writer's own refusals.
GraphStorage storage_from(GraphStorageParts parts) {
  // Assembles storage straight from parts, skipping `build_graph`, so the writer can be shown
  // values that the builder never produces.
  return GraphStorage::assemble(std::move(parts));
}

// A single record node of the given type whose record id is the one byte "a": its text ends at
// offset 1 and its record id length is 1.
GraphStorageParts one_person(std::string type = "Person") {
  GraphStorageParts p;
  p.node_blocks.push_back({NodeType::unchecked(std::move(type)), false, 0, 1});
  p.node_text = "a";
  p.node_text_end = {1};
  p.record_id_length = {1};
  return p;
}

TEST(GraphSnapshot, WriterRefusesWhatTheReaderWouldRefuse) {
  const Small s;
  // Each case pairs a storage and a corpus id with the message the writer must return. The
  // expected texts are the same ones the reader's tests expect for the same faults.
  struct Case {
    std::string name;
    std::function<GraphStorageParts()> parts;
    std::string corpus_id;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"corpus id over 128 bytes", [] { return one_person(); }, std::string(129, 'c'),
       "corpus ID length 129 exceeds 128 bytes"},
      {"node type over 64 bytes", [] { return one_person(std::string(65, 'P')); }, "c",
       "node type length 65 exceeds 64 bytes"},
      {"node type breaking the identifier rule", [] { return one_person("Per son"); }, "c",
       "invalid graph schema: node type 'Per son' must match [A-Za-z_][A-Za-z0-9_]{0,63}"},
      {"empty record id",
       [] {
         // Clears the only record id by making the node text empty with end offset 0 and length 0.
         auto p = one_person();
         p.node_text = "";
         p.node_text_end = {0};
         p.record_id_length = {0};
         return p;
       },
       "c", "invalid RecordId '': must contain 1-512 UTF-8 bytes"},
      {"diagnostic over 1 MiB",
       [] {
         auto p = one_person();
         // The second diagnostic is one byte over 1 MiB (1048577 against 1048576). The valid first
         // one shows that every diagnostic is checked, not only the first.
         p.diagnostics = {"ok", std::string(1048577, 'd')};
         return p;
       },
       "c", "diagnostic length 1048577 exceeds 1048576 bytes"},
      {"diagnostic not UTF-8",
       [] {
         auto p = one_person();
         p.diagnostics = {"\xff"};
         return p;
       },
       "c", "diagnostic is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"projection of a node without an ordinal",
       [] {
         auto p = one_person();
         // The storage holds only one node, so this projection names a node with no ordinal in it,
         // and chunk 7 never needs to resolve.
         p.projections = {{1, 1}};
         p.projected_chunks = {7};
         return p;
       },
       "c", "projection references a node without an internal ordinal"},
      {"more property ordinals than the safety cap",
       [] {
         auto p = one_person();
         p.queryable_fields = {
             {NodeType::unchecked("Person"), FieldPath::unchecked({FieldName::unchecked("name")})}};
         // Ten million and one ordinals, one more than the cap in the message, all given to a
         // single property value.
         p.property_ordinals.assign(10'000'001, 0);
         p.property_values.push_back({0, GraphScalar::string("x"), 10'000'001});
         return p;
       },
       "c", "property ordinal count 10000001 exceeds safety cap 10000000"},
      {"empty field path",
       [] {
         auto p = one_person();
         p.queryable_fields = {{NodeType::unchecked("Person"), FieldPath::unchecked({})}};
         return p;
       },
       "c", "invalid graph schema: field paths require at least one segment"},
  };
  // Every case uses the small schema and generation 0. The writer must fail with `InvalidSnapshot`
  // before any corpus check, since no index is involved here.
  for (const Case& c : cases) {
    const GraphStorage storage = storage_from(c.parts());
    // The corpus id is passed as a plain string, which lets the first case hand over 129 bytes
    // that no `CorpusIndex` built here would carry.
    auto payload = encode_snapshot(storage, s.schema, c.corpus_id, 0);
    ASSERT_FALSE(payload) << c.name;
    EXPECT_EQ(payload.error().kind(), GraphErrorKind::InvalidSnapshot) << c.name;
    EXPECT_EQ(payload.error().message(), kInvalid + c.expected) << c.name;
  }
}

// ---------------------------------------------------------------- reading: faults

TEST(GraphSnapshot, EveryCutEndsWhileReadingAnItem) {
  const Small s;
  const std::string bytes = s.bin.bytes();
  const std::size_t n = bytes.size();
  const std::string ended = kInvalid + "graph payload ended while reading ";
  // Every proper prefix of a valid file, from empty up to one byte short, must fail with an "ended
  // while reading" message and never decode or fail in some other way.
  for (std::size_t cut = 0; cut < n; ++cut) {
    const std::string message = decode_message(s.corpus.index, s.payload(bytes.substr(0, cut)));
    EXPECT_EQ(message.rfind(ended, 0), 0u) << "cut at " << cut << ": " << message;
  }
  // Header: magic 0, version 4, corpus id 8 (its bytes 12), generation 13,
  // hash 21, node count 53; the first node: type 57 (bytes 61), tag 66,
  // record id 67 (bytes 71), chunk key 72 (bytes 76). The tail: the last
  // projection's chunk id, then the diagnostic count.
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, "graph magic at byte 0"},
      {3, "graph magic at byte 0"},
      {4, "graph format version at byte 4"},
      {9, "corpus ID at byte 8"},
      {12, "corpus ID at byte 12"},
      {13, "generation at byte 13"},
      {52, "schema hash at byte 21"},
      {53, "node count at byte 53"},
      {60, "node type at byte 57"},
      {62, "node type at byte 61"},
      {66, "node source tag at byte 66"},
      {70, "record ID at byte 67"},
      {75, "chunk key at byte 72"},
      {77, "chunk key at byte 76"},
      {n - 5, "projected chunk ID at byte " + std::to_string(n - 12)},
      {n - 1, "diagnostic count at byte " + std::to_string(n - 4)},
  };
  // Spot checks name the item and the byte where it starts. Cutting at 9 and at 12 both report the
  // corpus id; the first names its length at 8 and the second its bytes at 12, so a partly read
  // length and a partly read string each report their own start.
  for (const auto& [cut, expected] : cases) {
    EXPECT_EQ(decode_message(s.corpus.index, s.payload(bytes.substr(0, cut))), ended + expected)
        << "cut at " << cut;
  }
}

// `corpus_change` runs before `change`. Because it may advance the generation, `expect_faults`
// copies the new generation into the bin afterwards so that only the intended fault remains.
struct Fault {
  std::string name;
  std::function<void(GraphBin&)> change;
  std::string expected;                                  // after the InvalidSnapshot prefix
  std::function<void(Corpus&)> corpus_change = nullptr;  // before the graph is read
};

// Each fault gets a fresh `Small`, so changes never leak between cases. The decode must fail with
// kind `InvalidSnapshot` and exactly the expected message, which also fixes which check wins when
// several could fire.
void expect_faults(const std::vector<Fault>& faults) {
  for (const Fault& f : faults) {
    Small s;
    // Syncing the generation here stops "graph payload belongs to…generation" from masking the
    // fault under test.
    if (f.corpus_change) {
      f.corpus_change(s.corpus);
      s.bin.generation = s.corpus.index.generation();
    }
    f.change(s.bin);
    auto engine = decode_snapshot(s.corpus.index, s.payload());
    ASSERT_FALSE(engine) << f.name;
    EXPECT_EQ(engine.error().kind(), GraphErrorKind::InvalidSnapshot) << f.name;
    EXPECT_EQ(engine.error().message(), kInvalid + f.expected) << f.name;
  }
}

TEST(GraphSnapshot, HeaderFaults) {
  // The generation is read from a fresh `Small`, since each fault case below builds its own corpus
  // with the same content.
  const std::string generation = std::to_string(Small().bin.generation);
  // Magic, length, UTF-8 and hash faults are reported as such. Only the corpus id "d" reaches the
  // corpus check, whose message names both corpus and generation on each side.
  expect_faults({
      {"magic", [](GraphBin& b) { b.magic = "VKGT"; }, "graph payload has invalid magic"},
      {"corpus id over 128 bytes", [](GraphBin& b) { b.corpus = std::string(129, 'c'); },
       "corpus ID length 129 exceeds 128 bytes"},
      {"corpus id not UTF-8", [](GraphBin& b) { b.corpus = "c\xe2\x82"; },
       "corpus ID is not UTF-8: incomplete utf-8 byte sequence from index 1"},
      {"graph schema hash", [](GraphBin& b) { b.hash[5] ^= 1; },
       "graph payload schema hash does not match schema bytes"},
      {"other corpus", [](GraphBin& b) { b.corpus = "d"; },
       "graph payload belongs to corpus 'd' generation " + generation +
           ", active core is 'c' generation " + generation},
  });
}

// Version 2 is the one header fault with its own error kind and no "invalid graph snapshot"
// prefix, so callers can tell a newer format apart from a damaged file.
TEST(GraphSnapshot, VersionTwoIsIncompatible) {
  Small s;
  s.bin.version = 2;
  auto engine = decode_snapshot(s.corpus.index, s.payload());
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().kind(), GraphErrorKind::IncompatibleVersion);
  EXPECT_EQ(engine.error().message(),
            "incompatible graph version: unsupported graph format version 2");
}

// The untouched payload decodes, and appended bytes, even a single zero byte, fail with the count
// of bytes left over after the diagnostics.
TEST(GraphSnapshot, TrailingBytesAreCounted) {
  const Small s;
  EXPECT_EQ(decode_message(s.corpus.index, s.payload()), "<ok>");
  for (const std::string& extra : {std::string(1, '\0'), std::string("xyz")}) {
    EXPECT_EQ(decode_message(s.corpus.index, s.payload(s.bin.bytes() + extra)),
              kInvalid + "graph payload has " + std::to_string(extra.size()) + " trailing bytes");
  }
}

TEST(GraphSnapshot, NodeFaults) {
  // The identifier rule text shared by the type-name messages below.
  const std::string rule = " must match [A-Za-z_][A-Za-z0-9_]{0,63}";
  // Nodes must be strictly ascending, with chunk keys inside the same record ordered too, so
  // inserting Chunk (b, k0) after (b, k1) fails. Per-node checks run while reading, and the order
  // check runs only after the last node, as the final case shows.
  expect_faults({
      {"swapped nodes", [](GraphBin& b) { std::swap(b.nodes[1], b.nodes[2]); },
       "nodes must be sorted and unique"},
      {"repeated node", [](GraphBin& b) { b.nodes[2] = b.nodes[1]; },
       "nodes must be sorted and unique"},
      {"chunk key out of order",
       [](GraphBin& b) { b.nodes.insert(b.nodes.begin() + 1, NodeRec{"Chunk", 1, "b", "k0"}); },
       "nodes must be sorted and unique"},
      {"source tag", [](GraphBin& b) { b.nodes[1].tag = 2; }, "unknown node source tag 2"},
      {"node type rule", [](GraphBin& b) { b.nodes[1].type = "Per-son"; },
       "invalid graph schema: node type 'Per-son'" + rule},
      {"node type over 64 bytes", [](GraphBin& b) { b.nodes[1].type = std::string(65, 'P'); },
       "node type length 65 exceeds 64 bytes"},
      {"empty record id", [](GraphBin& b) { b.nodes[1].record = ""; },
       "invalid RecordId '': must contain 1-512 UTF-8 bytes"},
      {"record id over 512 bytes", [](GraphBin& b) { b.nodes[1].record = std::string(513, 'a'); },
       "record ID length 513 exceeds 512 bytes"},
      {"record id not UTF-8", [](GraphBin& b) { b.nodes[1].record = "\xc3"; },
       "record ID is not UTF-8: incomplete utf-8 byte sequence from index 0"},
      {"empty chunk key", [](GraphBin& b) { b.nodes[0].key = ""; },
       "invalid ChunkKey '': must contain 1-512 UTF-8 bytes"},
      {"chunk key over 512 bytes", [](GraphBin& b) { b.nodes[0].key = std::string(513, 'k'); },
       "chunk key length 513 exceeds 512 bytes"},
      // Order is checked after the last node, so a later node's own fault wins.
      {"unsorted, then a bad node type",
       [](GraphBin& b) {
         std::swap(b.nodes[1], b.nodes[2]);
         b.nodes.push_back({"Z-z", 0, "q", ""});
       },
       "invalid graph schema: node type 'Z-z'" + rule},
  });
}

TEST(GraphSnapshot, EdgeFaults) {
  // Edges must be strictly ascending. Two edges equal in all but occurrence must still have their
  // occurrences in order. Source bounds are checked before target bounds.
  expect_faults({
      {"repeated edge", [](GraphBin& b) { b.edges.insert(b.edges.begin() + 2, b.edges[3]); },
       "edges must be sorted and unique"},
      {"swapped edges", [](GraphBin& b) { std::swap(b.edges[0], b.edges[1]); },
       "edges must be sorted and unique"},
      {"occurrences out of order",
       [](GraphBin& b) {
         // Makes a second knows edge identical except for occurrence and puts occurrence 1 before
         // 0, so only the occurrence breaks the order.
         b.edges[3].occurrence = 1;
         b.edges.push_back(b.edges[3]);
         b.edges[4].occurrence = 0;
       },
       "edges must be sorted and unique"},
      {"source ordinal", [](GraphBin& b) { b.edges[1].source = 3; },
       "edge source ordinal is out of bounds"},
      {"target ordinal", [](GraphBin& b) { b.edges[1].target = 3; },
       "edge target ordinal is out of bounds"},
      {"both ordinals", [](GraphBin& b) { b.edges[1].source = b.edges[1].target = 7; },
       "edge source ordinal is out of bounds"},
      {"relationship type rule", [](GraphBin& b) { b.edges[3].type = "kn-ows"; },
       "invalid graph schema: relationship type 'kn-ows' must match [A-Za-z_][A-Za-z0-9_]{0,63}"},
      {"relationship type over 1 MiB",
       [](GraphBin& b) { b.edges[3].type = std::string(1048577, 'k'); },
       "relationship type length 1048577 exceeds 1048576 bytes"},
      {"presence byte", [](GraphBin& b) { b.edges[3].presence = 2; },
       "invalid source field presence byte 2"},
      {"empty field path", [](GraphBin& b) { b.edges[3].field.clear(); },
       "invalid graph schema: field paths require at least one segment"},
      {"field segment rule", [](GraphBin& b) { b.edges[3].field = {"re-f"}; },
       "invalid FieldName 're-f': must match [A-Za-z_][A-Za-z0-9_]{0,63}"},
      {"field segment over 64 bytes",
       [](GraphBin& b) { b.edges[3].field = {std::string(65, 'f')}; },
       "field path segment length 65 exceeds 64 bytes"},
      {"provenance record id", [](GraphBin& b) { b.edges[3].record = ""; },
       "invalid RecordId '': must contain 1-512 UTF-8 bytes"},
      {"derived inverse byte", [](GraphBin& b) { b.edges[2].derived = 2; },
       "derived inverse byte 2 is not 0 or 1"},
      {"built-in byte", [](GraphBin& b) { b.edges[0].built_in = 7; },
       "built-in provenance byte 7 is not 0 or 1"},
      // Order is checked after the last edge.
      {"unsorted, then an ordinal out of bounds",
       [](GraphBin& b) {
         std::swap(b.edges[0], b.edges[1]);
         b.edges[2].target = 3;
       },
       "edge target ordinal is out of bounds"},
  });
}

TEST(GraphSnapshot, EdgeRelationshipAndProvenanceMustBeTheSchemas) {
  // Two messages shared by the cases below. An undeclared relationship type is reported instead of
  // a provenance mismatch on another edge.
  const std::string undeclared =
      "persisted edge relationship is not declared by the canonical schema";
  const std::string provenance = "persisted edge provenance does not match the canonical schema";
  // Provenance covers the record id (a derived inverse carries its target's record, so known_by to
  // node a records "a"), the rule index, the source field and its presence, and the derived and
  // built-in flags. It is compared only after every node resolves in the corpus.
  expect_faults({
      {"undeclared relationship", [](GraphBin& b) { b.edges[3].type = "likes"; }, undeclared},
      {"undeclared wins over provenance",
       [](GraphBin& b) {
         b.edges[2].record = "b";
         b.edges[3].type = "likes";
       },
       undeclared},
      {"record of a relationship edge", [](GraphBin& b) { b.edges[3].record = "b"; }, provenance},
      {"record of a derived inverse is its target's", [](GraphBin& b) { b.edges[2].record = "b"; },
       provenance},
      {"rule index", [](GraphBin& b) { b.edges[3].rule = 1; }, provenance},
      {"source field", [](GraphBin& b) { b.edges[3].field = {"ref", "x"}; }, provenance},
      {"source field absent", [](GraphBin& b) { b.edges[3].presence = 0; }, provenance},
      {"source field on a chunk edge",
       [](GraphBin& b) {
         b.edges[1].presence = 1;
         b.edges[1].field = {"ref"};
       },
       provenance},
      {"derived inverse flag", [](GraphBin& b) { b.edges[0].derived = 0; }, provenance},
      {"built-in flag", [](GraphBin& b) { b.edges[1].built_in = 0; }, provenance},
      // Provenance is reported only when everything else holds.
      {"node check wins over provenance",
       [](GraphBin& b) {
         b.edges[3].record = "b";
         b.nodes.push_back({"Person", 0, "z", ""});
       },
       "record node source is unavailable"},
  });
}

TEST(GraphSnapshot, SetSectionFaults) {
  // Queryable fields, properties and projections may come in any order, but no entry may appear
  // twice, adjacent or not. Property ordinals must be ascending, and the queryable set must equal
  // the schema's.
  expect_faults({
      {"queryable field repeated next to itself",
       [](GraphBin& b) { b.queryable.insert(b.queryable.begin(), b.queryable[0]); },
       "queryable field entry is duplicated"},
      {"queryable field repeated later", [](GraphBin& b) { b.queryable.push_back(b.queryable[0]); },
       "queryable field entry is duplicated"},
      {"queryable fields not the schema's",
       [](GraphBin& b) {
         b.queryable.erase(b.queryable.begin());
         b.properties.erase(b.properties.begin());
       },
       "persisted queryable fields do not match the canonical schema"},
      {"property ordinal", [](GraphBin& b) { b.properties[1].ordinals = {3}; },
       "property node ordinal is out of bounds"},
      {"property ordinals descending", [](GraphBin& b) { b.properties[1].ordinals = {2, 1}; },
       "property ordinals must be sorted and unique"},
      {"property ordinal repeated", [](GraphBin& b) { b.properties[1].ordinals = {1, 1}; },
       "property ordinals must be sorted and unique"},
      {"property repeated next to itself",
       [](GraphBin& b) { b.properties.push_back(b.properties[2]); },
       "property entry is duplicated"},
      {"property repeated later, before a later fault",
       [](GraphBin& b) {
         // A repeat of entry 0 comes before an entry with ordinal 9, which is out of bounds; the
         // duplicate is reported, so duplicate checks run per entry while reading.
         b.properties.push_back(b.properties[0]);
         b.properties.push_back(b.properties[1]);
         b.properties.back().ordinals = {9};
       },
       "property entry is duplicated"},
      {"same value, other ordinals",
       [](GraphBin& b) {
         // A second "Ann" entry with other ordinals still counts as a duplicate, so an entry is
         // identified by field and value alone.
         b.properties.push_back(b.properties[1]);
         b.properties.back().ordinals = {2};
       },
       "property entry is duplicated"},
      {"scalar tag", [](GraphBin& b) { b.properties[0].tag = 3; }, "unknown property scalar tag 3"},
      {"boolean byte",
       [](GraphBin& b) {
         b.properties[0].tag = 2;
         b.properties[0].value = 2;
       },
       "property boolean byte 2 is not 0 or 1"},
      {"property string over 1 MiB",
       [](GraphBin& b) { b.properties[1].text = std::string(1048577, 'x'); },
       "property string length 1048577 exceeds 1048576 bytes"},
      {"property of a field that is not queryable",
       [](GraphBin& b) { b.properties.push_back({"Person", {"zip"}, 0, "x", 0, {1}}); },
       "persisted property entry is not a queryable field of the canonical schema"},
      {"projection ordinal", [](GraphBin& b) { b.projections[1].node = 3; },
       "projection node ordinal is out of bounds"},
      {"projected ids repeated",
       [](GraphBin& b) { b.projections[1].chunks.push_back(b.projections[1].chunks[0]); },
       "projected chunk IDs must be sorted and unique"},
      {"projection repeated", [](GraphBin& b) { b.projections.push_back(b.projections[0]); },
       "projection entry is duplicated"},
      {"diagnostic not UTF-8", [](GraphBin& b) { b.diagnostics = {"ok", "\xff"}; },
       "diagnostic is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
  });
}

TEST(GraphSnapshot, GraphMustMatchTheActiveCorpus) {
  // Record nodes must exist in the corpus with a mapped type matching their node type, and chunk
  // nodes must resolve in the active generation. The corpus and generation check comes before any
  // node check, and the graph hash is checked only after the whole file has been read.
  expect_faults({
      {"record node without a record",
       [](GraphBin& b) { b.nodes.push_back({"Person", 0, "z", ""}); },
       "record node source is unavailable"},
      {"record node of another node type",
       [](GraphBin& b) { b.nodes.push_back({"Zed", 0, "a", ""}); },
       "record node type does not match its canonical schema mapping"},
      {"record of an unmapped type", [](GraphBin& b) { b.nodes.push_back({"Person", 0, "n", ""}); },
       "record node type has no canonical schema mapping", [](Corpus& c) { c.put("n", "Note"); }},
      {"chunk node that does not resolve", [](GraphBin& b) { b.nodes[0].key = "k9"; },
       "chunk node does not resolve in the active core generation"},
      {"chunk node of a record node type",
       [](GraphBin& b) { b.nodes.push_back({"Person", 1, "b", "k1"}); },
       "chunk node does not resolve in the active core generation"},
      {"graph of another generation", [](GraphBin& b) { b.generation += 1; },
       "graph payload belongs to corpus 'c' generation " +
           std::to_string(Small().bin.generation + 1) + ", active core is 'c' generation " +
           std::to_string(Small().bin.generation)},
      {"corpus check before node checks",
       [](GraphBin& b) {
         b.corpus = "d";
         b.nodes.push_back({"Person", 0, "z", ""});
       },
       "graph payload belongs to corpus 'd' generation " + std::to_string(Small().bin.generation) +
           ", active core is 'c' generation " + std::to_string(Small().bin.generation)},
      {"graph hash checked after the whole file",
       [](GraphBin& b) {
         b.hash[0] ^= 1;
         b.diagnostics = {"\xff"};
       },
       "diagnostic is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
  });
}

TEST(GraphSnapshot, ProjectionOfAChunkThatIsNotLiveFailsAsTheCoreScope) {
  Small s;
  // Chunk 99 was never created, so the projection is invalid. The reader's message must be exactly
  // what the index's own `candidate_scope` reports for those ids, passed through
  // `from_core_error`.
  s.bin.projections[1].chunks = {99};
  const std::string message = decode_message(s.corpus.index, s.payload());
  // The list holds k1 and 99, the ids now projected for Person b. `candidate_scope` is expected to
  // refuse them, and its error is the reference message.
  auto scope =
      s.corpus.index.candidate_scope(std::vector<std::uint64_t>{s.corpus.chunk_id("b", "k1"), 99});
  ASSERT_FALSE(scope);
  EXPECT_EQ(message, from_core_error(scope.error()).message());
}

TEST(GraphSnapshot, SetSectionsAreAcceptedInAnyOrder) {
  Small s;
  // Reversing the three set sections leaves the graph valid, and the decoded storage must still
  // equal a fresh build.
  std::reverse(s.bin.queryable.begin(), s.bin.queryable.end());
  std::reverse(s.bin.properties.begin(), s.bin.properties.end());
  std::reverse(s.bin.projections.begin(), s.bin.projections.end());
  auto engine = decode_snapshot(s.corpus.index, s.payload());
  ASSERT_TRUE(engine) << engine.error().message();
  // A fresh `Small` serves as the reference because it is identical to `s`, whose bin was reversed
  // above.
  expect_same_storage(engine->storage, build_ok(s.corpus, s.schema));
  // Written back, they are in order again.
  EXPECT_EQ(encode_ok(engine->storage, engine->schema, s.corpus.index).graph_bytes,
            Small().bin.bytes());
}

TEST(GraphSnapshot, GenerationOfTheWriterMustBeActive) {
  Small s;
  const GraphStorage storage = build_ok(s.corpus, s.schema);
  const GraphSnapshotPayload payload = encode_ok(storage, s.schema, s.corpus.index);
  // The payload is written, and then one more record is added, so the core the reader sees is one
  // generation ahead of the writer.
  const std::uint64_t written = s.corpus.index.generation();
  s.corpus.person("c");
  ASSERT_EQ(s.corpus.index.generation(), written + 1);
  EXPECT_EQ(decode_message(s.corpus.index, payload),
            kInvalid + "graph payload belongs to corpus 'c' generation " + std::to_string(written) +
                ", active core is 'c' generation " + std::to_string(written + 1));
}

TEST(GraphSnapshot, SchemaIsCheckedBeforeTheGraphFile) {
  const Small s;
  // The graph bytes are junk on purpose: both schema faults must be reported before the graph file
  // is looked at.
  GraphSnapshotPayload bad_hash = s.payload("not a graph file");
  bad_hash.schema_hash[0] ^= 1;
  EXPECT_EQ(decode_message(s.corpus.index, bad_hash),
            kInvalid + "schema bytes do not match the declared BLAKE3 hash");

  // Inserting a space after the first byte leaves the JSON valid but not canonical. The hash is
  // recomputed so only canonicality fails, and that failure has kind `InvalidSchema`.
  GraphSnapshotPayload spaced = s.payload("not a graph file");
  spaced.schema_bytes.insert(1, " ");
  spaced.schema_hash =
      blake3(std::span(reinterpret_cast<const std::uint8_t*>(spaced.schema_bytes.data()),
                       spaced.schema_bytes.size()));
  auto engine = decode_snapshot(s.corpus.index, spaced);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().kind(), GraphErrorKind::InvalidSchema);
  EXPECT_EQ(engine.error().message(),
            "invalid graph schema: schema bytes are valid but not canonically encoded");
}

// ---------------------------------------------------------------- reading: declared sizes

// The header of the small graph, followed by `tail`.
std::string with_header(const std::string& tail) {
  const Small s;
  // The first 53 bytes are magic, version, corpus "c", generation and hash, all valid, so each
  // tail below starts directly at the node count.
  const std::string header = s.bin.bytes().substr(0, 53);
  return header + tail;
}

// Four bytes of a count or length in the encoding `test::Bytes` uses, for building tails by hand.
std::string le32(std::uint32_t v) {
  const auto b = test::Bytes().u32(v).bytes();
  return std::string(b.begin(), b.end());
}

// `tail` declares some size that the bytes after it cannot back, and `expected` is the message
// without the `InvalidSnapshot` prefix.
struct SizeCase {
  std::string name;
  std::string tail;  // after the header (53 bytes)
  std::string expected;
};

// `huge` is exactly the 10,000,000 cap, so counts pass the cap check and must fail only when the
// bytes run out. `person` and `path` are a prefixed node type and a one-segment field path, ready
// to drop into tails.
std::vector<SizeCase> size_cases() {
  const std::string zero = le32(0);
  const std::string huge = le32(10'000'000);
  const std::string person = le32(6) + "Person";
  const std::string path = le32(1) + le32(4) + "name";
  // Each tail puts zero counts before the section under test so that its huge count lands at a
  // known byte. For example, the properties case ends at byte 97: counts 53–69, "Person" to 79,
  // path to 91, tag and boolean at 91–92, count at 93–96.
  return {
      {"node count over the cap", le32(10'000'001),
       "node count 10000001 exceeds safety cap 10000000"},
      {"nodes", huge, "graph payload ended while reading node type at byte 57"},
      {"edges", zero + huge, "graph payload ended while reading relationship type at byte 61"},
      {"queryable fields", zero + zero + huge,
       "graph payload ended while reading node type at byte 65"},
      {"properties", zero + zero + zero + huge,
       "graph payload ended while reading node type at byte 69"},
      {"projections", zero + zero + zero + zero + huge,
       "graph payload ended while reading projection node ordinal at byte 73"},
      {"diagnostics", zero + zero + zero + zero + zero + huge,
       "graph payload ended while reading diagnostic at byte 77"},
      {"string length over the cap", le32(1) + le32(10'000'001),
       "node type 10000001 exceeds safety cap 10000000"},
      {"string length at the cap", le32(1) + huge, "node type length 10000000 exceeds 64 bytes"},
      {"field path segments", zero + zero + le32(1) + person + huge,
       "graph payload ended while reading field path segment at byte 79"},
      {"property ordinals", zero + zero + zero + le32(1) + person + path + "\2\1" + huge,
       "graph payload ended while reading property node ordinal at byte 97"},
      {"projected chunks",
       le32(1) + person + std::string(1, '\0') + le32(1) + "a" + zero + zero + zero + le32(1) +
           zero + huge,
       "graph payload ended while reading projected chunk ID at byte 97"},
  };
}

TEST(GraphSnapshot, DeclaredSizesAreBoundedByTheBytes) {
  const Small s;
  for (const SizeCase& c : size_cases()) {
    // Besides the message, each case must finish within a second, showing the reader stops at the
    // missing bytes instead of doing work in proportion to a declared count of ten million.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(decode_message(s.corpus.index, s.payload(with_header(c.tail))), kInvalid + c.expected)
        << c.name;
    // The clock is steady, so changes to wall time cannot move the bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.name;
  }
}

#if !defined(__SANITIZE_ADDRESS__)
using tallowbridge::test_support::limit_address_space_growth;

// Decoding each payload with its huge declared count in a process that may
// grow by 32 MiB: reserving for the declared count instead of for what the
// bytes can hold would need far more and abort.
TEST(GraphSnapshotDeathTest, DeclaredCountsReserveNoMoreThanTheBytesHold) {
  // Threadsafe style runs each death-test child from a fresh start of the test binary, so the
  // address-space limit applies in a process that has not inherited the parent's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Small s;
  for (const SizeCase& c : size_cases()) {
    const GraphSnapshotPayload payload = s.payload(with_header(c.tail));
    // The child caps its own growth at 32 MiB (32 << 20 bytes) and then decodes. `_Exit` passes 0
    // only for the expected error, without running destructors. An allocation sized by a
    // ten-million count would instead fail or abort the child, giving a different exit.
    EXPECT_EXIT(
        {
          limit_address_space_growth(32u << 20);
          auto engine = decode_snapshot(s.corpus.index, payload);
          std::_Exit(!engine && engine.error().message() == kInvalid + c.expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}
#endif

}  // namespace
