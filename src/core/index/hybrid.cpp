#include "core/index/hybrid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "core/base/ranking.h"

// Fusion arithmetic is specified in binary32 with a fixed grouping.
#pragma GCC optimize("fp-contract=off")

namespace tallowbridge {

HybridQuery HybridQuery::create(std::string text, std::vector<float> embedding, std::uint64_t limit,
                                std::uint64_t vector_candidates, std::uint64_t keyword_candidates) {
  HybridQuery q;
  q.text = std::move(text);
  q.embedding = std::move(embedding);
  q.limit = limit;
  q.vector_candidates = vector_candidates;
  q.keyword_candidates = keyword_candidates;
  return q;
}

HybridQuery HybridQuery::with_filter(Filter f) && {
  filter = std::move(f);
  return std::move(*this);
}

Result<HybridQuery> HybridQuery::try_with_alpha(float alpha) && {
  if (!std::isfinite(alpha) || alpha < 0.0f || alpha > 1.0f) {
    return fail(errors::InvalidQueryParameter{
        "alpha",
        "alpha must be finite and between 0 and 1; use 1 for vector-only or 0 for BM25-only"});
  }
  // The two weights always sum to one, so at least one of them is above zero and
  // validate_hybrid_fusion accepts them. For example, alpha 0.25 gives vector weight 0.25 and
  // keyword weight 0.75.
  fusion = WeightedFusion{alpha, 1.0f - alpha};
  return std::move(*this);
}

Status validate_hybrid_fusion(const HybridFusion& fusion) {
  if (const auto* rrf = std::get_if<ReciprocalRankFusion>(&fusion)) {
    // A positive rrf_k keeps 1 / (rrf_k + rank) finite and positive for every rank of 1 or more.
    if (!(std::isfinite(rrf->rrf_k) && rrf->rrf_k > 0.0f)) {
      return fail(errors::InvalidIndexFormat{"rrf_k must be finite and greater than zero"});
    }
    return {};
  }
  const auto& w = std::get<WeightedFusion>(fusion);
  if (!std::isfinite(w.vector_weight) || w.vector_weight < 0.0f) {
    return fail(errors::InvalidIndexFormat{"vector_weight must be finite and non-negative"});
  }
  if (!std::isfinite(w.keyword_weight) || w.keyword_weight < 0.0f) {
    return fail(errors::InvalidIndexFormat{"keyword_weight must be finite and non-negative"});
  }
  // With both weights zero, every candidate would score 0 and the order would rest on the
  // tie-breaks alone.
  if (w.vector_weight == 0.0f && w.keyword_weight == 0.0f) {
    return fail(
        errors::InvalidIndexFormat{"at least one hybrid fusion weight must be greater than zero"});
  }
  return {};
}

std::vector<HybridCandidate> merge_hybrid_candidates(std::vector<SearchHit> vector_hits,
                                                     std::vector<KeywordHit> keyword_hits) {
  // The map keeps one candidate per chunk id and yields them in ascending id order, which is the
  // order of the returned vector.
  std::map<std::uint64_t, HybridCandidate> by_chunk;
  // A chunk seen for the first time gets a default candidate carrying its id; a chunk seen again
  // gets the same candidate back, so data from both lists lands on one entry.
  auto slot = [&](std::uint64_t chunk_id) -> HybridCandidate& {
    auto [it, inserted] = by_chunk.try_emplace(chunk_id);
    if (inserted) it->second.chunk_id = chunk_id;
    return it->second;
  };
  // Ranks are 1-based positions in each input list, so each list must arrive best first. If a
  // chunk repeats within one list, its later position overwrites the rank and score.
  std::uint64_t rank = 0;
  for (auto& hit : vector_hits) {
    HybridCandidate& c = slot(hit.chunk_id);
    c.document_id = std::move(hit.document_id);
    c.vector_score = hit.score;
    c.vector_rank = ++rank;
  }
  rank = 0;
  for (auto& hit : keyword_hits) {
    HybridCandidate& c = slot(hit.chunk_id);
    // For a chunk in both lists, the document id from the keyword hit replaces the one taken from
    // the vector hit.
    c.document_id = std::move(hit.document_id);
    c.keyword_score = hit.score;
    c.keyword_rank = ++rank;
    c.matched_terms = std::move(hit.matched_terms);
  }
  std::vector<HybridCandidate> out;
  out.reserve(by_chunk.size());
  // The candidates are moved out of the map, which is discarded on return.
  for (auto& [id, c] : by_chunk) out.push_back(std::move(c));
  return out;
}

namespace {

// Any score range at or below this is treated as no spread at all.
constexpr float kEpsilon = std::numeric_limits<float>::epsilon();  // 2^-23

struct MinMax {
  float min = std::numeric_limits<float>::infinity();
  float max = -std::numeric_limits<float>::infinity();
  void add(const std::optional<float>& v) {
    // Absent and non-finite scores neither widen nor narrow the range.
    if (!v || !std::isfinite(*v)) return;
    min = std::min(min, *v);
    max = std::max(max, *v);
  }
  std::optional<float> normalise(const std::optional<float>& v) const {
    if (!v || !std::isfinite(*v)) return std::nullopt;
    const float range = max - min;
    // Scores 0.2, 0.6 and 1.0 give a range of 0.8, so 0.6 maps to 0.5. When every present score is
    // equal, the range is 0 and each maps to 1. A finite value was always added first, so min and
    // max are finite here.
    return range > kEpsilon ? (*v - min) / range : 1.0f;
  }
};

}  // namespace

Status score_hybrid_candidates(std::vector<HybridCandidate>& candidates,
                               const HybridFusion& fusion) {
  if (auto ok = validate_hybrid_fusion(fusion); !ok) return ok;
  if (const auto* rrf = std::get_if<ReciprocalRankFusion>(&fusion)) {
    for (auto& c : candidates) {
      // Stale normalised scores from an earlier weighted scoring are cleared, because rank fusion
      // does not use them.
      c.normalized_vector_score.reset();
      c.normalized_keyword_score.reset();
      // With rrf_k 60, vector rank 1 and keyword rank 3, the score is 1/61 + 1/63. A side with no
      // rank contributes 0.
      const float v =
          c.vector_rank ? 1.0f / (rrf->rrf_k + static_cast<float>(*c.vector_rank)) : 0.0f;
      const float k =
          c.keyword_rank ? 1.0f / (rrf->rrf_k + static_cast<float>(*c.keyword_rank)) : 0.0f;
      c.score = v + k;
    }
    return {};
  }
  const auto& w = std::get<WeightedFusion>(fusion);
  // The first pass finds the range of each side over all candidates. The second pass normalises
  // each score against that range.
  MinMax vec, key;
  for (const auto& c : candidates) {
    vec.add(c.vector_score);
    key.add(c.keyword_score);
  }
  for (auto& c : candidates) {
    c.normalized_vector_score = vec.normalise(c.vector_score);
    c.normalized_keyword_score = key.normalise(c.keyword_score);
    // A side missing for a candidate, or holding a non-finite score, contributes 0 to the weighted
    // sum.
    const float v = w.vector_weight * c.normalized_vector_score.value_or(0.0f);
    const float k = w.keyword_weight * c.normalized_keyword_score.value_or(0.0f);
    c.score = v + k;
  }
  return {};
}

namespace {
// -1 when a is better, 1 when b is better, 0 when the rule does not separate.
int compare_ranks(const std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b) {
  if (a && b) return *a < *b ? -1 : (*b < *a ? 1 : 0);
  if (a) return -1;
  if (b) return 1;
  return 0;
}
}  // namespace

bool compare_hybrid_candidates(const HybridCandidate& a, const HybridCandidate& b) {
  // A higher key sorts first. Only when the keys are equal do the ranks decide.
  const std::int32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
  if (ka != kb) return ka > kb;
  // For ties, a better (smaller) vector rank wins, and a present rank beats an absent one; then
  // the keyword rank is checked the same way.
  if (int r = compare_ranks(a.vector_rank, b.vector_rank); r != 0) return r < 0;
  if (int r = compare_ranks(a.keyword_rank, b.keyword_rank); r != 0) return r < 0;
  // After merging, chunk ids are unique, so this last rule always separates two different
  // candidates.
  return a.chunk_id < b.chunk_id;
}

void sort_hybrid_candidates(std::vector<HybridCandidate>& candidates) {
  // The comparator is a strict order that ends on unique chunk ids, so the result does not depend
  // on the input order.
  std::stable_sort(candidates.begin(), candidates.end(), compare_hybrid_candidates);
}

Result<std::vector<HybridCandidate>> fuse_hybrid_candidates(std::vector<SearchHit> vector_hits,
                                                            std::vector<KeywordHit> keyword_hits,
                                                            const HybridFusion& fusion,
                                                            std::uint64_t limit) {
  auto candidates = merge_hybrid_candidates(std::move(vector_hits), std::move(keyword_hits));
  TB_TRY(score_hybrid_candidates(candidates, fusion));
  sort_hybrid_candidates(candidates);
  // The cut happens after sorting, so it keeps the best `limit` candidates; a limit of 0 empties
  // the list.
  if (candidates.size() > limit) candidates.resize(static_cast<std::size_t>(limit));
  return candidates;
}

}  // namespace tallowbridge
