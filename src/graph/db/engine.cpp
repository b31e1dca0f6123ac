/*
 * Builds graph engines in three ways: from a corpus and a schema, from parts already checked, or
 * from a decoded snapshot payload. All three end in from_parts, which puts the storage behind a
 * shared pointer that the engine shares with its query results. GraphView's methods run queries
 * and projections against the corpus and engine it borrows. Each successful query result is
 * stamped with the engine's fingerprint, and project_candidates hands that same fingerprint to the
 * projection.
 */
#include "graph/db/engine.h"

#include <utility>

#include "graph/build/builder.h"
#include "graph/format/snapshot.h"

namespace tallowbridge::graph {

GraphExpected<GraphEngine> GraphEngine::build(const CorpusIndex& corpus,
                                              const GraphSchema& schema) {
  // Canonicalisation comes first, so the graph is built under the canonical schema and the engine
  // keeps that form rather than the one given; a canonicalisation error returns before any
  // building.
  TB_ASSIGN_OR_RETURN(GraphSchema canonical, schema.canonicalized());
  TB_ASSIGN_OR_RETURN(GraphStorage storage, build_graph(corpus, canonical));
  return from_parts(std::move(canonical), std::move(storage));
}

GraphEngine GraphEngine::from_parts(GraphSchema canonical_schema, GraphStorage storage) {
  return GraphEngine(std::move(canonical_schema),
                     std::make_shared<const GraphStorage>(std::move(storage)));
}

GraphExpected<GraphEngine> GraphEngine::from_snapshot_payload(const CorpusIndex& active,
                                                              const GraphSnapshotPayload& payload) {
  TB_ASSIGN_OR_RETURN(GraphParts parts, decode_snapshot(active, payload));
  return from_parts(std::move(parts.schema), std::move(parts.storage));
}

GraphExpected<GraphResult> GraphView::graph_query(const GraphQuery& query,
                                                  const CancellationToken* cancellation) const {
  auto result = graph::graph_query(engine_->shared_storage(), query, corpus_->corpus_id().view(),
                                   corpus_->generation(), cancellation);
  // Only a successful result gets the fingerprint; an error passes through unchanged. The shared
  // pointer is copied into the result, so the result co-owns the fingerprint.
  if (result) result->fingerprint = engine_->fingerprint();
  return result;
}

GraphExpected<CandidateProjection> GraphView::project_candidates(const GraphResult& result) const {
  // The projection gets the raw fingerprint pointer, while the engine keeps ownership for the
  // length of the call.
  return graph::project_candidates(*corpus_, engine_->storage(), result,
                                   engine_->fingerprint().get());
}

GraphExpected<GraphCandidateProjection> GraphView::project_candidate_identities(
    const GraphResult& result, const Filter* filter) const {
  // A failed projection returns here, before the filter is applied or any identity is
  // materialised.
  TB_ASSIGN_OR_RETURN(CandidateProjection projection, project_candidates(result));
  return materialize_candidate_projection(*corpus_, projection, filter);
}

}  // namespace tallowbridge::graph
