/*
 * Turns a graph query result into a candidate scope over corpus chunks, then narrows that scope
 * with a filter and resolves it to chunk identities. project_candidates first requires the
 * result's corpus id and generation to match the active corpus. It then requires matching
 * fingerprint digests when the result came from a different storage. Its CandidateProjection is
 * what materialize_candidate_projection takes.
 */
#include "graph/query/projection.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/base/error.h"

namespace tallowbridge::graph {

namespace {

std::string stale_detail(const CorpusIndex& corpus, const GraphResult& result) {
  return "stale graph result belongs to corpus '" + result.corpus_id + "' generation " +
         std::to_string(result.generation) + ", active is '" + corpus.corpus_id().str() +
         "' generation " + std::to_string(corpus.generation());
}

}  // namespace

// Both the corpus id and the generation must match; equal generations under another corpus id are
// still stale.
GraphStatus check_result_generation(const CorpusIndex& corpus, const GraphResult& result) {
  if (result.corpus_id == corpus.corpus_id().view() && result.generation == corpus.generation()) {
    return {};
  }
  return graph_fail(graph_errors::StaleGeneration{stale_detail(corpus, result)});
}

GraphExpected<CandidateProjection> project_candidates(const CorpusIndex& corpus,
                                                      const GraphStorage& storage,
                                                      const GraphResult& result,
                                                      const GraphFingerprint* fingerprint) {
  TB_TRY(check_result_generation(corpus, result));
  // A result of this graph names its nodes by ordinal. One of another graph
  // (another database at the same corpus id and generation) is looked up by
  // node id, once its graph is known to have the same content.
  const bool same_graph = result.storage.get() == &storage;
  // The content check runs only when both fingerprints exist and are distinct objects; if either
  // is missing, another graph's result is projected without it.
  if (!same_graph && fingerprint != nullptr && result.fingerprint != nullptr &&
      result.fingerprint.get() != fingerprint &&
      result.fingerprint->digest() != fingerprint->digest()) {
    return graph_fail(graph_errors::StaleGeneration{stale_detail(corpus, result) +
                                                    " (same identity, different graph content)"});
  }
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < result.match_count(); ++i) {
    // Same graph: the stored ordinal indexes storage directly; otherwise the match is resolved
    // through match_node.
    const auto chunks = same_graph ? storage.chunk_projection(result.matches[i].node)
                                   : storage.chunk_projection(result.match_node(i));
    ids.insert(ids.end(), chunks.begin(), chunks.end());
  }
  // Projections taken in node order are usually ascending already.
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  // Sorted and deduplicated, so projections {3,1} and {3,5} give {1,3,5} and a projected count of
  // 3.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  TB_ASSIGN_OR_RETURN(CandidateScope scope, corpus.candidate_scope(ids));
  return CandidateProjection{std::move(scope), result.match_count(), ids.size()};
}

GraphExpected<GraphCandidateProjection> materialize_candidate_projection(
    const CorpusIndex& corpus, const CandidateProjection& projection, const Filter* filter) {
  TB_ASSIGN_OR_RETURN(CandidateScope narrowed,
                      corpus.filter_candidate_scope(projection.scope, filter));
  TB_ASSIGN_OR_RETURN(std::vector<ChunkIdentity> candidates,
                      corpus.candidate_scope_identities(narrowed));
  // The count after filtering, reported next to the count before it.
  const std::uint64_t after = candidates.size();
  return GraphCandidateProjection{std::move(candidates), projection.source_nodes,
                                  projection.projected_chunk_count, after};
}

}  // namespace tallowbridge::graph
