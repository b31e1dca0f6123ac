// A built, read-only retrieval database: one exact index over a record
// corpus, searched semantically or hybridly, in or out of candidate scopes.
// Its searches, chunk lookups and corpus access may run on many threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/corpus/candidate_scope.h"
#include "core/corpus/corpus_index.h"
#include "core/index/hybrid.h"
#include "core/index/index.h"
#include "core/storage/index_directory.h"

namespace tallowbridge {

class RetrievalDatabase {
 public:
  explicit RetrievalDatabase(ExactVectorIndex index) : index_(std::move(index)) {}

  Result<std::vector<SearchHit>> semantic_search(const SearchQuery& query) const {
    return index_.search(query);
  }
  Result<std::vector<SearchHit>> semantic_search_in_candidates(const SearchQuery& query,
                                                               const CandidateScope& scope) const {
    return index_.search_vector_in_candidates(query.embedding, query.limit,
                                              query.filter ? &*query.filter : nullptr, scope);
  }
  // The same over the scope's offsets from index().candidate_offsets(scope).
  Result<std::vector<SearchHit>> semantic_search_in_candidates(
      const SearchQuery& query, const CandidateScope& scope,
      std::span<const std::uint64_t> offsets) const {
    return index_.search_vector_in_candidates(
        query.embedding, query.limit, query.filter ? &*query.filter : nullptr, scope, offsets);
  }
  Result<std::vector<HybridHit>> hybrid_search(const HybridQuery& query) const {
    if (!index_.bm25()) return fail(errors::RetrievalStateUnavailable{"hybrid"});
    return index_.hybrid_search(query);
  }
  Result<std::vector<HybridHit>> hybrid_search_in_candidates(const HybridQuery& query,
                                                             const CandidateScope& scope) const {
    if (!index_.bm25()) return fail(errors::RetrievalStateUnavailable{"hybrid"});
    return index_.hybrid_search_in_candidates(query, scope);
  }
  Result<std::vector<HybridHit>> hybrid_search_in_candidates(
      const HybridQuery& query, const CandidateScope& scope,
      std::span<const std::uint64_t> offsets) const {
    if (!index_.bm25()) return fail(errors::RetrievalStateUnavailable{"hybrid"});
    return index_.hybrid_search_in_candidates(query, scope, offsets);
  }

  // The chunk (live or tombstoned) with that id, or nothing.
  auto chunk(std::uint64_t chunk_id) const { return index_.chunk(chunk_id); }
  const CorpusIndex& corpus() const { return index_.corpus(); }
  const ExactVectorIndex& index() const { return index_; }

  // An index directory, keyword index included.
  Result<IndexFileSizeReport> save(const std::string& path) const {
    return save_to_dir(index_, path, true);
  }
  static Result<RetrievalDatabase> load(const std::string& path) {
    TB_ASSIGN_OR_RETURN(auto index, load_from_dir(path));
    return RetrievalDatabase(std::move(index));
  }

 private:
  ExactVectorIndex index_;
};

}  // namespace tallowbridge
