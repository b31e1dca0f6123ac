// Helpers shared by the graph fuzz targets: graph errors in check messages,
// the consistency of a graph's storage with itself, and a bounded query over
// it whose result must project through its corpus.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/corpus/corpus_index.h"
#include "fuzz_common.h"
#include "graph/format/snapshot.h"
#include "graph/model/graph_error.h"
#include "graph/query/projection.h"
#include "graph/query/query.h"
#include "graph/model/storage.h"

namespace tallowbridge::fuzz {

inline std::string describe(const graph::GraphError& e) {
  std::string core;
  if (const TallowbridgeError* c = e.core()) {
    core = " (core kind " + std::to_string(static_cast<int>(c->kind())) + ")";
  }
  return "graph kind " + std::to_string(static_cast<int>(e.kind())) + core + ": " + e.message();
}

// Checks what every storage a decoder or the builder hands out must hold:
// each node is found again by its id, each edge sits in its source's
// outgoing and its target's incoming rows (also by relationship), each
// property entry is found by its key, and the ordinals it lists are nodes.
// The snapshot payload of a storage written for `corpus`; writing must not fail.
inline graph::GraphSnapshotPayload encode(const graph::GraphStorage& storage,
                                          const graph::GraphSchema& schema,
                                          const CorpusIndex& corpus) {
  auto payload =
      graph::encode_snapshot(storage, schema, corpus.corpus_id().view(), corpus.generation());
  FUZZ_CHECK_MSG(payload.has_value(), describe(payload.error()));
  return std::move(*payload);
}

inline graph::GraphSnapshotPayload encode(const graph::GraphParts& parts,
                                          const CorpusIndex& corpus) {
  return encode(parts.storage, parts.schema, corpus);
}

inline void check_storage(const graph::GraphStorage& g) {
  using graph::Direction;
  const auto nodes = static_cast<std::uint32_t>(g.node_count());
  for (std::uint32_t o = 0; o < nodes; ++o) {
    const auto found = g.ordinal_of(g.node(o));
    FUZZ_CHECK_MSG(found && *found == o, "node " + std::to_string(o));
  }
  const auto edges = static_cast<std::uint32_t>(g.edge_count());
  for (std::uint32_t e = 0; e < edges; ++e) {
    const graph::EdgeRecord& edge = g.edge_record(e);
    FUZZ_CHECK(edge.source < nodes && edge.target < nodes);
    const std::uint32_t r = g.relationship_index_of_edge(e);
    FUZZ_CHECK(r < g.relationships().size());
    const auto [first, last] = g.relationship_edges(r);
    FUZZ_CHECK(first <= e && e < last);

    const auto out = g.outgoing_row(edge.source);
    FUZZ_CHECK(std::binary_search(out.begin(), out.end(), e));
    const auto in = g.incoming_row(edge.target);
    FUZZ_CHECK(std::any_of(in.begin(), in.end(), [&](const graph::AdjacencyEntry& a) {
      return a.edge == e && a.neighbor == edge.source;
    }));
    bool outgoing = false;
    for (const graph::AdjacencyEntry a : g.neighbors(edge.source, Direction::Outgoing, r)) {
      outgoing = outgoing || (a.edge == e && a.neighbor == edge.target);
    }
    bool incoming = false;
    for (const graph::AdjacencyEntry a : g.neighbors(edge.target, Direction::Incoming, r)) {
      incoming = incoming || (a.edge == e && a.neighbor == edge.source);
    }
    FUZZ_CHECK_MSG(outgoing && incoming, "edge " + std::to_string(e));
  }
  g.for_each_property([&](const graph::QueryableField& field, const graph::GraphScalar& value,
                          std::span<const std::uint32_t> ordinals) {
    FUZZ_CHECK(g.is_queryable(field.node_type, field.path));
    const auto found = g.property_ordinals(field.node_type, field.path, value);
    FUZZ_CHECK(found.data() == ordinals.data() && found.size() == ordinals.size());
    for (std::uint32_t o : ordinals) FUZZ_CHECK(o < nodes);
  });
  g.for_each_chunk_projection([&](std::uint32_t node, std::span<const std::uint64_t> ids) {
    FUZZ_CHECK(node < nodes);
    const auto found = g.chunk_projection(node);
    FUZZ_CHECK(found.data() == ids.data() && found.size() == ids.size());
  });
}

// A small query: the first few nodes as seeds, then a step along the
// relationship of the first edge (outgoing) and one back along the
// relationship of the last edge (incoming). It must succeed, every match's
// path must have its depth's length, and the result must project through the
// corpus the graph was checked against.
inline void check_query(const graph::GraphStorage& g, const CorpusIndex& corpus) {
  graph::GraphQuery query;
  graph::SeedNodes seeds;
  const auto nodes = static_cast<std::uint32_t>(g.node_count());
  for (std::uint32_t o = 0; o < std::min<std::uint32_t>(nodes, 8); ++o) {
    seeds.nodes.push_back(g.node(o));
  }
  query.seed = std::move(seeds);
  if (g.edge_count() > 0) {
    const auto last = static_cast<std::uint32_t>(g.edge_count() - 1);
    query.traversals.push_back({g.edge_relationship(0), graph::Direction::Outgoing, 0, 2});
    query.traversals.push_back({g.edge_relationship(last), graph::Direction::Incoming, 1, 1});
  }
  query.max_hops = 3;
  query.max_visited = 4096;
  query.max_results = 512;
  query.max_working_bytes = 1 << 20;
  auto result = graph::graph_query(g, query, corpus.corpus_id().view(), corpus.generation());
  FUZZ_CHECK_MSG(result.has_value(), describe(result.error()));
  FUZZ_CHECK(result->match_count() == result->result_count);
  for (const graph::GraphMatch& match : result->materialize()) {
    FUZZ_CHECK(match.path.size() == match.depth);
    FUZZ_CHECK(g.ordinal_of(match.node).has_value());
  }
  auto projection = graph::project_candidates(corpus, g, *result);
  FUZZ_CHECK_MSG(projection.has_value(), describe(projection.error()));
}

}  // namespace tallowbridge::fuzz
