// Batch searches against the single-query searches they stand for: the same
// hits, in the same order, with bit-identical scores, and the same errors.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/index/index.h"

using namespace tallowbridge;

namespace {

constexpr std::size_t kDim = 24;

// Few distinct values so that many scores tie; replacements and deletions
// leave tombstones between live rows.
ExactVectorIndex make_index(VectorEncoding encoding, VectorMetric metric) {
  // Dereferencing the result assumes try_with_config accepts each encoding and metric pair
  // instantiated below.
  auto index = std::move(*ExactVectorIndex::try_with_config(kDim, metric, encoding));
  std::mt19937 rng(17);
  const char* words[] = {"red", "green", "blue", "apple", "sky", "stone"};
  for (int i = 0; i < 9000; ++i) {
    std::vector<float> embedding(kDim);
    // Each component is one of -1, -0.5, 0, 0.5 or 1 (rng() % 5 gives 0..4, minus 2, times 0.5),
    // so many chunks share vectors and scores tie.
    for (auto& x : embedding) x = static_cast<float>(static_cast<int>(rng() % 5) - 2) * 0.5f;
    MetadataMap metadata;
    // "k" only takes 0 to 3, which is why the test's filter k == 9 matches no chunk.
    metadata.emplace("k", MetadataValue::integer(static_cast<std::int64_t>(rng() % 4)));
    // About two chunks in three get "n" in 0.0 to 9.9; the rest lack it, so range filters on "n"
    // must skip them.
    if (rng() % 3 != 0) {
      metadata.emplace("n", MetadataValue::floating(static_cast<double>(rng() % 100) / 10.0));
    }
    const std::string text = std::string(words[rng() % 6]) + " " + words[rng() % 6];
    // 9000 upserts over at most 7000 distinct ids means at least 2000 of them replace an earlier
    // document.
    auto added =
        index.upsert_document(Document{"d" + std::to_string(rng() % 7000), "", std::move(metadata)},
                              {ChunkInput{text, std::move(embedding), {}}});
    EXPECT_TRUE(added);
    // Runs on 819 iterations (i = 0, 11, ..., 8998); the drawn id may not exist, and the result is
    // not checked.
    if (i % 11 == 0) index.delete_document("d" + std::to_string(rng() % 7000));
  }
  return index;
}

std::vector<float> make_queries(std::size_t count) {
  // Components run from -1 to 1 in steps of 0.25; the fixed seed gives the same queries on every
  // run.
  std::mt19937 rng(3);
  std::vector<float> queries(count * kDim);
  for (auto& x : queries) x = static_cast<float>(static_cast<int>(rng() % 9) - 4) * 0.25f;
  return queries;
}

// Scores are compared by bit pattern, so any rounding difference between batch and single paths
// fails, and -0.0 and 0.0 count as different.
void expect_same_hits(const std::vector<SearchHit>& got, const std::vector<SearchHit>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].chunk_id, want[i].chunk_id) << "rank " << i;
    EXPECT_EQ(got[i].document_id, want[i].document_id) << "rank " << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i].score),
              std::bit_cast<std::uint32_t>(want[i].score))
        << "rank " << i;
  }
}

template <class T>
std::uint32_t bits_or_none(const std::optional<T>& v) {
  // The value is cast to float before its bits are taken; an absent score maps to the all-ones
  // pattern so presence is compared along with value.
  return v ? std::bit_cast<std::uint32_t>(static_cast<float>(*v)) : 0xFFFFFFFFu;
}

// Compares both sides' scores, ranks and matched terms as well as the fused score, so a batch that
// reaches the same order by other means still fails.
void expect_same_hits(const std::vector<HybridHit>& got, const std::vector<HybridHit>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].chunk_id, want[i].chunk_id) << "rank " << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i].score),
              std::bit_cast<std::uint32_t>(want[i].score));
    EXPECT_EQ(bits_or_none(got[i].vector_score), bits_or_none(want[i].vector_score));
    EXPECT_EQ(bits_or_none(got[i].keyword_score), bits_or_none(want[i].keyword_score));
    EXPECT_EQ(got[i].vector_rank, want[i].vector_rank);
    EXPECT_EQ(got[i].keyword_rank, want[i].keyword_rank);
    EXPECT_EQ(got[i].matched_terms, want[i].matched_terms);
  }
}

struct Case {
  VectorEncoding encoding;
  VectorMetric metric;
};

class BatchSearch : public ::testing::TestWithParam<Case> {};

}  // namespace

// Filters of every path: none, exactly narrowed by the filter index, checked
// chunk by chunk, matching nothing; limits from one to everything; query
// counts that leave partial query blocks, and a count small enough for i8 to
// score tiles one query at a time.
TEST_P(BatchSearch, EqualsOneSearchPerQuery) {
  const auto index = make_index(GetParam().encoding, GetParam().metric);
  for (const std::size_t query_count : {std::size_t{150}, std::size_t{3}}) {
    const std::vector<float> queries = make_queries(query_count);
    // In order: no filter, a single-key equality, an Or that includes chunks lacking "n", a range
    // with an infinite lower bound and an integer upper bound, and k == 9, which cannot match.
    const std::vector<std::optional<Filter>> filters = {
        std::nullopt,
        Filter::Eq{"k", MetadataValue::integer(2)},
        Filter::Or{{Filter::Range{"n", MetadataValue::floating(2.5), std::nullopt},
                    Filter::Eq{"k", MetadataValue::integer(0)}}},
        Filter::Range{"n", MetadataValue::floating(-INFINITY), MetadataValue::integer(3)},
        Filter::Eq{"k", MetadataValue::integer(9)},
    };
    for (std::size_t f = 0; f < filters.size(); ++f) {
      // search_batch takes the filter by pointer, null for none, while SearchQuery takes the
      // optional itself.
      const Filter* filter = filters[f] ? &*filters[f] : nullptr;
      // 100000 exceeds the 9000 chunks ever added, so that limit returns every match.
      for (std::uint64_t limit : {1u, 10u, 100000u}) {
        SCOPED_TRACE("filter " + std::to_string(f) + ", limit " + std::to_string(limit));
        auto batch = index.search_batch(queries, query_count, limit, filter);
        ASSERT_TRUE(batch) << batch.error().message();
        ASSERT_EQ(batch->size(), query_count);
        // With the unlimited case only every 37th query is checked: q = 0, 37, 74, 111, 148 for
        // 150 queries and q = 0 alone for 3.
        for (std::size_t q = 0; q < query_count; q += (limit == 100000u ? 37 : 1)) {
          const std::vector<float> embedding(queries.begin() + q * kDim,
                                             queries.begin() + (q + 1) * kDim);
          auto single = index.search(SearchQuery{embedding, filters[f], limit});
          ASSERT_TRUE(single);
          SCOPED_TRACE("query " + std::to_string(q));
          expect_same_hits((*batch)[q], *single);
        }
      }
    }
  }
}

TEST_P(BatchSearch, HybridEqualsOneHybridSearchPerQuery) {
  const auto index = make_index(GetParam().encoding, GetParam().metric);
  const std::size_t query_count = 40;
  const std::vector<float> queries = make_queries(query_count);
  // Queries cycle through these five texts; "" has no terms and "nothing here" shares no word with
  // any chunk.
  const char* texts[] = {"red apple", "sky", "", "green stone blue", "nothing here"};
  std::vector<std::string> batch_texts;
  for (std::size_t q = 0; q < query_count; ++q) batch_texts.push_back(texts[q % 5]);
  for (float alpha : {0.0f, 0.6f, 1.0f}) {
    for (const auto& filter : {std::optional<Filter>{},
                               std::optional<Filter>{Filter::Eq{"k", MetadataValue::integer(1)}}}) {
      SCOPED_TRACE("alpha " + std::to_string(alpha) + (filter ? ", filtered" : ""));
      // The shared query has empty text and embedding; the batch supplies each query's own, and
      // the numeric arguments apply to every query.
      HybridQuery shared = HybridQuery::create({}, {}, 7, 30, 20);
      if (filter) shared = std::move(shared).with_filter(*filter);
      // Dereferencing assumes try_with_alpha accepts 0, 0.6 and 1.
      shared = *std::move(shared).try_with_alpha(alpha);
      auto batch = index.hybrid_search_batch(shared, batch_texts, queries);
      ASSERT_TRUE(batch) << batch.error().message();
      ASSERT_EQ(batch->size(), query_count);
      for (std::size_t q = 0; q < query_count; ++q) {
        // Copying the shared query and setting only text and embedding builds exactly the query
        // the batch runs for q.
        HybridQuery single = shared;
        single.text = batch_texts[q];
        single.embedding.assign(queries.begin() + q * kDim, queries.begin() + (q + 1) * kDim);
        auto want = index.hybrid_search(single);
        ASSERT_TRUE(want);
        SCOPED_TRACE("query " + std::to_string(q));
        expect_same_hits((*batch)[q], *want);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, BatchSearch,
    ::testing::Values(Case{VectorEncoding::F32, VectorMetric::DotProduct},
                      Case{VectorEncoding::F16, VectorMetric::Cosine},
                      Case{VectorEncoding::BF16, VectorMetric::DotProduct},
                      Case{VectorEncoding::I8ScalarQuantized, VectorMetric::Cosine},
                      Case{VectorEncoding::I8ScalarQuantized, VectorMetric::DotProduct}),
    [](const auto& param_info) {
      // Names each instance by its persisted encoding name followed by its metric name.
      return std::string(persisted_name(param_info.param.encoding)) +
             std::string(persisted_name(param_info.param.metric));
    });

// The errors a batch raises are those of its first query; an empty batch
// and a zero limit check no more than their single searches do.
TEST(BatchSearchErrors, SameErrorsAsTheFirstQuery) {
  const auto index = make_index(VectorEncoding::F32, VectorMetric::DotProduct);
  const std::vector<float> queries = make_queries(3);
  // Each short query has kDim - 1 = 23 components, so three of them fill 69 floats and every one
  // has the wrong dimension.
  const std::vector<float> short_queries(3 * (kDim - 1), 1.0f);
  // A range with a string bound fails on the first numeric value it meets.
  const Filter failing = Filter::Range{"n", MetadataValue::string("a"), std::nullopt};

  auto message_of = [](const auto& result) {
    return result ? std::string("no error") : result.error().message();
  };
  const std::vector<float> one(queries.begin(), queries.begin() + kDim);
  const std::vector<float> one_short(short_queries.begin(), short_queries.begin() + kDim - 1);
  // The batch must fail with the same message as a single search of its first short query.
  EXPECT_EQ(message_of(index.search_batch(short_queries, 3, 10, nullptr)),
            message_of(index.search(SearchQuery{one_short, std::nullopt, 10})));
  EXPECT_EQ(message_of(index.search_batch(queries, 3, 10, &failing)),
            message_of(index.search(SearchQuery{one, failing, 10})));
  // Nothing is checked when there is nothing to search.
  EXPECT_TRUE(index.search_batch({}, 0, 10, &failing));
  // A zero limit with wrong dimensions reports whatever the single zero-limit search reports.
  auto zero = index.search_batch(short_queries, 3, 0, &failing);
  EXPECT_EQ(message_of(zero), message_of(index.search(SearchQuery{one_short, failing, 0})));
  // With the right dimension and a zero limit the failing filter raises nothing, and there is
  // still one result per query.
  auto none = index.search_batch(queries, 3, 0, &failing);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 3u);

  // Hybrid: keyword-only searches take any dimension; a filter error
  // surfaces as the single search's would, on the keyword side too.
  const std::vector<std::string> texts = {"red", "sky", "apple"};
  // Alpha 0 makes the search keyword only, so the 23-dimension embeddings are accepted.
  HybridQuery keyword_only = *HybridQuery::create({}, {}, 5, 10, 10).try_with_alpha(0.0f);
  EXPECT_TRUE(index.hybrid_search_batch(keyword_only, texts, short_queries));
  // The failing filter is tried with keyword-only and with mixed weighting.
  for (float alpha : {0.0f, 0.5f}) {
    HybridQuery filtered =
        *HybridQuery::create({}, {}, 5, 10, 10).with_filter(failing).try_with_alpha(alpha);
    HybridQuery single = filtered;
    single.text = texts[0];
    single.embedding = one;
    const std::string want = message_of(index.hybrid_search(single));
    // Ensures the single search really fails, so the next check does not pass on two "no error"
    // strings.
    EXPECT_NE(want, "no error");
    EXPECT_EQ(message_of(index.hybrid_search_batch(filtered, texts, queries)), want);
  }
}
