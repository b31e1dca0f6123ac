// Building the property graph of a corpus under a canonical schema.
//
// Every record becomes a node of the node type its record type maps to;
// with chunk nodes, every active chunk becomes a node too, owned by its
// record's node through an ownership edge (and its inverse). Every
// relationship reads its source field in each record of its source node
// type and emits one edge per accepted reference (and its inverse), under
// the relationship's cardinality, missing-target, duplicate-reference and
// self-edge rules. Queryable fields feed the property index; every record
// node projects onto its active chunks and every chunk node onto itself.
// The corpus holds the latest version of each record and the identities of
// live chunks only, so the graph is built from those.
//
// Besides the build's own checks, whatever a graph snapshot could not store
// is refused here, so every graph that builds can be saved and read back:
// record ids and, with chunk nodes, chunk keys must follow their identifier
// rules (the core identifier error), and a queryable string must not exceed
// kMaxPropertyStringBytes. Node and edge counts are limited only by the
// 32-bit ordinals.
#pragma once

#include <cstdint>

#include "core/corpus/corpus_index.h"
#include "graph/model/graph_error.h"
#include "graph/model/schema.h"
#include "graph/model/storage.h"

namespace tallowbridge::graph {

// The longest queryable string value a graph snapshot holds.
inline constexpr std::uint64_t kMaxPropertyStringBytes = 1048576;

// Builds the graph; the first failure is the result and nothing is kept.
// `schema` must be canonical: its relationship positions are the
// provenance's rule indexes.
GraphExpected<GraphStorage> build_graph(const CorpusIndex& corpus, const GraphSchema& schema);

}  // namespace tallowbridge::graph
