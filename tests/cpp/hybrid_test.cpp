/*
 * Checks how vector hits and keyword hits become ranked hybrid results. merge_hybrid_candidates
 * joins the two hit lists into one candidate per chunk. score_hybrid_candidates then fills in
 * fused scores, using either weighted fusion or reciprocal-rank fusion. sort_hybrid_candidates
 * orders the scored candidates, breaking ties deterministically. The file also covers the rules
 * that validate_hybrid_fusion and HybridQuery::try_with_alpha enforce on fusion parameters.
 */
#include "core/index/hybrid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/ranking.h"

using namespace tallowbridge;

namespace {
// Builds a vector hit for chunk id with document name "d<id>", passing the same score into both of
// its last two fields.
SearchHit vhit(std::uint64_t id, float score) {
  return {"d" + std::to_string(id), id, score, score};
}
// Builds a keyword hit for chunk id with document name "d<id>"; the matched terms default to the
// single term "t".
KeywordHit khit(std::uint64_t id, float score, std::vector<std::string> terms = {"t"}) {
  return {"d" + std::to_string(id), std::move(terms), id, score};
}
}  // namespace

TEST(HybridFusion, WeightedNormalisesAndWeighs) {
  auto candidates = merge_hybrid_candidates({vhit(5, 0.9f), vhit(2, 0.5f), vhit(9, 0.1f)},
                                            {khit(9, 3.0f), khit(7, 1.0f)});
  // Three vector hits and two keyword hits give four candidates, because chunk 9 appears in both
  // lists and is merged into one candidate.
  ASSERT_EQ(candidates.size(), 4u);
  EXPECT_EQ(candidates[0].chunk_id, 2u);  // ascending chunk id
  // Each list is min-max normalised and then weighted. The vector scores span 0.1 to 0.9 and the
  // keyword scores span 1.0 to 3.0, so each list's best hit maps to 1 and its worst maps to 0.
  ASSERT_TRUE(score_hybrid_candidates(candidates, WeightedFusion{0.6f, 0.4f}));
  sort_hybrid_candidates(candidates);
  // chunk 9: vector (0.1-0.1)/0.8 = 0, keyword 1 -> 0.4; chunk 5: vector 1 -> 0.6.
  EXPECT_EQ(candidates[0].chunk_id, 5u);
  EXPECT_EQ(candidates[0].score, 0.6f * 1.0f);
  EXPECT_EQ(candidates[1].chunk_id, 9u);
  EXPECT_EQ(candidates[1].score, 0.6f * 0.0f + 0.4f * 1.0f);
  // Chunk 9 has the lowest of the three vector scores, so its vector rank is 3. Its keyword score
  // of 3.0 is the highest, so its keyword rank is 1.
  EXPECT_EQ(candidates[1].vector_rank, 3u);
  EXPECT_EQ(candidates[1].keyword_rank, 1u);
  // Traced: (0.5 - 0.1) / 0.8 = 0.5, so chunk 2 scores 0.6 * 0.5 = 0.3 and sorts below chunk 9's
  // 0.4.
  const float mid = (0.5f - 0.1f) / (0.9f - 0.1f);
  EXPECT_EQ(candidates[2].chunk_id, 2u);
  EXPECT_EQ(candidates[2].score, 0.6f * mid);
  // Chunk 7 is keyword-only, and its 1.0 is the keyword minimum, so it normalises to 0. It
  // therefore totals 0 and sorts last. Its vector fields stay empty rather than zero.
  EXPECT_EQ(candidates[3].chunk_id, 7u);
  EXPECT_FALSE(candidates[3].vector_rank);
  EXPECT_FALSE(candidates[3].normalized_vector_score);
  EXPECT_EQ(candidates[3].normalized_keyword_score, 0.0f);
}

// When every score in a list is equal, or the list holds one hit, the min-max span is zero. Such
// scores normalise to 1 instead of dividing by zero.
TEST(HybridFusion, SingleOrEqualScoresNormaliseToOne) {
  auto candidates = merge_hybrid_candidates({vhit(1, 0.3f), vhit(2, 0.3f)}, {khit(1, 2.0f)});
  ASSERT_TRUE(score_hybrid_candidates(candidates, WeightedFusion{0.6f, 0.4f}));
  EXPECT_EQ(candidates[0].normalized_vector_score, 1.0f);
  EXPECT_EQ(candidates[0].normalized_keyword_score, 1.0f);
  EXPECT_EQ(candidates[0].score, 1.0f);  // 0.6 * 1 + 0.4 * 1 in binary32
  EXPECT_EQ(candidates[1].normalized_vector_score, 1.0f);
}

// With k = 60, each list contributes 1/(k + rank). Chunk 1 is rank 1 in both lists, giving 2/61.
// Chunk 2 is rank 2 in the vector list only, giving 1/62.
TEST(HybridFusion, ReciprocalRank) {
  auto candidates = merge_hybrid_candidates({vhit(1, 0.3f), vhit(2, 0.1f)}, {khit(1, 2.0f)});
  ASSERT_TRUE(score_hybrid_candidates(candidates, ReciprocalRankFusion{60.0f}));
  EXPECT_EQ(candidates[0].score, 1.0f / 61.0f + 1.0f / 61.0f);
  EXPECT_EQ(candidates[1].score, 1.0f / 62.0f + 0.0f);
  // Reciprocal-rank fusion uses ranks only, so the normalised score fields stay empty.
  EXPECT_FALSE(candidates[0].normalized_vector_score);
}

// All four scores tie, so only the tie-breaks decide the order. Chunks with a vector rank come
// first, lowest rank first (8, then 9). The keyword-only chunks 7 and 10 share keyword rank 1, so
// ascending id puts 7 before 10.
TEST(HybridFusion, TieBreaksByVectorRankKeywordRankThenId) {
  std::vector<HybridCandidate> c(4);
  for (std::size_t i = 0; i < c.size(); ++i) {
    c[i].chunk_id = 10 - i;
    c[i].score = 0.5f;
  }
  c[0].keyword_rank = 1;  // id 10
  c[1].vector_rank = 2;   // id 9
  c[2].vector_rank = 1;   // id 8
  c[3].keyword_rank = 1;  // id 7
  sort_hybrid_candidates(c);
  std::vector<std::uint64_t> order;
  for (const auto& x : c) order.push_back(x.chunk_id);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{8, 9, 7, 10}));
  // Total order: +0 above -0, NaN above infinity.
  EXPECT_GT(total_order_key(0.0f), total_order_key(-0.0f));
  EXPECT_GT(total_order_key(std::numeric_limits<float>::quiet_NaN()),
            total_order_key(std::numeric_limits<float>::infinity()));
}

TEST(HybridFusion, ValidationAndAlpha) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    HybridFusion fusion;
    const char* message;  // nullptr: valid
  };
  // A weight of -0.0 passes the non-negative check but not the greater-than-zero check. So {-0, 0}
  // fails because it has no positive weight, while {-0, 1} is valid.
  const Case cases[] = {
      {ReciprocalRankFusion{0.0f},
       "invalid index format: rrf_k must be finite and greater than zero"},
      {ReciprocalRankFusion{nan},
       "invalid index format: rrf_k must be finite and greater than zero"},
      {WeightedFusion{-1.0f, 1.0f},
       "invalid index format: vector_weight must be finite and non-negative"},
      {WeightedFusion{1.0f, nan},
       "invalid index format: keyword_weight must be finite and non-negative"},
      {WeightedFusion{-0.0f, 0.0f},
       "invalid index format: at least one hybrid fusion weight must be greater than zero"},
      {WeightedFusion{-0.0f, 1.0f}, nullptr},
      {ReciprocalRankFusion{1.0f}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_hybrid_fusion(c.fusion);
    if (c.message) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    } else {
      EXPECT_TRUE(r);
    }
  }
  // Alpha must be finite and lie within [0, 1]. Each rejected value gives the same message and the
  // InvalidQueryParameter kind.
  for (float bad : {1.5f, -0.1f, nan, std::numeric_limits<float>::infinity()}) {
    auto q = HybridQuery::create("t", {}, 10, 50, 50).try_with_alpha(bad);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().message(),
              "invalid query parameter 'alpha': alpha must be finite and between 0 and 1; use 1 "
              "for vector-only or 0 for BM25-only");
    EXPECT_EQ(q.error().kind(), ErrorKind::InvalidQueryParameter);
  }
  // An alpha of -0.0 is accepted and gives a keyword weight of 1, matching the message's advice to
  // use 0 for BM25-only.
  auto q = HybridQuery::create("t", {}, 10, 50, 50).try_with_alpha(-0.0f);
  ASSERT_TRUE(q);
  const auto& w = std::get<WeightedFusion>(q->fusion);
  EXPECT_EQ(w.keyword_weight, 1.0f);
  // A query created without try_with_alpha gets weighted fusion with a vector weight of 0.6.
  EXPECT_EQ(std::get<WeightedFusion>(HybridQuery::create("", {}, 1, 1, 1).fusion).vector_weight,
            0.6f);
}
