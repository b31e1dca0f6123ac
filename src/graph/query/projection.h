// Projection of a query result onto the chunks of its corpus.
//
// A query yields nodes; searches work on chunks. A result is tied to the
// corpus id and generation of the database that ran it, and projects only
// through a database at that same corpus and generation. Every record node
// projects onto the live chunks of its record, every chunk node onto its own
// chunk; other nodes project onto nothing. Repeats (a record node and its
// chunk nodes, several matches of one record) count once.
#pragma once

#include <cstdint>
#include <vector>

#include "core/corpus/candidate_scope.h"
#include "core/corpus/corpus_index.h"
#include "core/filter/filter.h"
#include "core/records/types.h"
#include "graph/model/fingerprint.h"
#include "graph/model/graph_error.h"
#include "graph/query/query.h"
#include "graph/model/storage.h"

namespace tallowbridge::graph {

struct CandidateProjection {
  CandidateScope scope;                     // the projected chunk ids
  std::uint64_t source_nodes = 0;           // matches in the result
  std::uint64_t projected_chunk_count = 0;  // distinct projected chunk ids
};

// A result's projection kept for the searches of the database that made it:
// the scope and its chunk-table offsets (ascending). `database` names that
// database; a search through any other database projects afresh.
struct PreparedProjection {
  std::uint64_t database = 0;
  CandidateProjection projection;
  std::vector<std::uint64_t> offsets;
};

struct GraphCandidateProjection {
  std::vector<ChunkIdentity> candidates;  // sorted by record id, then chunk key; distinct
  std::uint64_t source_nodes = 0;
  std::uint64_t projected_chunks_before_filter = 0;
  std::uint64_t projected_chunks_after_filter = 0;
};

// StaleGeneration unless `result` was computed at the corpus's id and
// generation.
GraphStatus check_result_generation(const CorpusIndex& corpus, const GraphResult& result);

// The scope of the result's matches over `storage`, built by `corpus`, which
// checks that every id is live in this generation. A result of another graph
// object is also checked against `fingerprint` (that of `storage`, when
// known): a result whose graph content differs is stale too, though its
// corpus id and generation match.
GraphExpected<CandidateProjection> project_candidates(const CorpusIndex& corpus,
                                                      const GraphStorage& storage,
                                                      const GraphResult& result,
                                                      const GraphFingerprint* fingerprint = nullptr);

// The projection's members whose metadata matches `filter` (all of them
// without one), as identities.
GraphExpected<GraphCandidateProjection> materialize_candidate_projection(
    const CorpusIndex& corpus, const CandidateProjection& projection, const Filter* filter);

}  // namespace tallowbridge::graph
