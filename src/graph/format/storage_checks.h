// Checks of a decoded graph beyond what its payload's items say on their own.
//
// The graph of a database is a function of its corpus and its canonical
// schema. A load checks what is cheap and would otherwise make queries answer
// wrongly (check_graph_structure); a validation goes on to rebuild the graph
// from the corpus and the schema and compares it with the stored one
// (check_against_rebuild), which proves it.
#pragma once

#include "core/corpus/corpus_index.h"
#include "graph/model/graph_error.h"
#include "graph/model/schema.h"
#include "graph/model/storage.h"

namespace tallowbridge::graph {

// For a storage that passed validate_storage against `schema` and `active`
// (every node resolves in the corpus with its mapped type, every relationship
// is declared), in this order, the first failure winning:
//   - every edge's source and target have the node types its relationship
//     connects (a record node of any type at the record end of chunk
//     ownership edges and their inverses): "edge {N} source node type does
//     not match relationship '{R}'", likewise for the target;
//   - no edge of a relationship that forbids self edges (or of its inverse)
//     joins a node to itself: "edge {N} is a self edge but relationship '{R}'
//     forbids self edges";
//   - the edges of every derived inverse relationship are exactly its forward
//     relationship's edges reversed, occurrences kept: "derived inverse edges
//     of relationship '{R}' are not paired with their forward edges";
//   - a record node projects only onto chunks of its own record, a chunk node
//     onto its own chunk alone: "projection of node {N} ({node}) targets
//     chunks outside its record", "... targets chunks other than its own".
// Errors are InvalidSnapshot. Costs one pass over the edges and one over the
// projections.
GraphStatus check_graph_structure(const GraphStorage& storage, const GraphSchema& schema,
                                  const CorpusIndex& active);

// Rebuilds the graph of `corpus` under the canonical `schema` and compares it
// with `stored`: nodes, edges with their provenance, both adjacency
// directions, queryable fields, the property index, chunk projections and
// diagnostics, in that order. The first difference is an InvalidSnapshot
// error "graph differs from the graph rebuilt from corpus and schema: {what}
// (first difference at {where}: stored {x}, rebuilt {y})"; a corpus that does
// not build under the schema gives "corpus and schema do not build a graph:
// {build error}". It costs a build and holds a second graph while it runs.
GraphStatus check_against_rebuild(const GraphStorage& stored, const CorpusIndex& corpus,
                                  const GraphSchema& schema);

}  // namespace tallowbridge::graph
