// Hybrid search: queries, candidates, fusion of the vector and keyword lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/filter/filter.h"

namespace tallowbridge {

struct ReciprocalRankFusion {
  float rrf_k;
};
struct WeightedFusion {
  float vector_weight;
  float keyword_weight;
};
using HybridFusion = std::variant<ReciprocalRankFusion, WeightedFusion>;

struct HybridQuery {
  std::string text;
  std::vector<float> embedding;
  std::optional<Filter> filter;
  std::uint64_t limit = 0;
  std::uint64_t vector_candidates = 0;
  std::uint64_t keyword_candidates = 0;
  HybridFusion fusion = WeightedFusion{0.6f, 0.4f};

  static HybridQuery create(std::string text, std::vector<float> embedding, std::uint64_t limit,
                            std::uint64_t vector_candidates, std::uint64_t keyword_candidates);
  HybridQuery with_filter(Filter f) &&;
  // Weighted fusion (alpha, 1 - alpha); alpha must be finite and in [0, 1].
  Result<HybridQuery> try_with_alpha(float alpha) &&;
};

// A vector search hit.
struct SearchHit {
  std::string document_id;
  std::uint64_t chunk_id;
  float score;
  float vector_score;
};

struct KeywordHit {
  std::string document_id;
  std::vector<std::string> matched_terms;
  std::uint64_t chunk_id;
  float score;
};

struct HybridCandidate {
  std::uint64_t chunk_id = 0;
  std::string document_id;
  std::optional<std::uint64_t> vector_rank;
  std::optional<std::uint64_t> keyword_rank;
  std::optional<float> vector_score;
  std::optional<float> keyword_score;
  std::vector<std::string> matched_terms;
  std::optional<float> normalized_vector_score;
  std::optional<float> normalized_keyword_score;
  float score = 0.0f;
};

struct HybridHit : HybridCandidate {
  HybridFusion fusion;
};

Status validate_hybrid_fusion(const HybridFusion& fusion);
// One candidate per chunk of either list, ascending chunk id.
std::vector<HybridCandidate> merge_hybrid_candidates(std::vector<SearchHit> vector_hits,
                                                     std::vector<KeywordHit> keyword_hits);
Status score_hybrid_candidates(std::vector<HybridCandidate>& candidates,
                               const HybridFusion& fusion);
bool compare_hybrid_candidates(const HybridCandidate& a, const HybridCandidate& b);
void sort_hybrid_candidates(std::vector<HybridCandidate>& candidates);
// The whole fusion of two candidate lists (each best first): merged, scored,
// ordered and cut to the first `limit`.
Result<std::vector<HybridCandidate>> fuse_hybrid_candidates(std::vector<SearchHit> vector_hits,
                                                            std::vector<KeywordHit> keyword_hits,
                                                            const HybridFusion& fusion,
                                                            std::uint64_t limit);

}  // namespace tallowbridge
