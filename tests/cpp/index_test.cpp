/*
 * Exercises ExactVectorIndex through upserts, tombstoning, failure handling, vector, keyword and
 * hybrid search, deletion, compaction and candidate scopes. Small helpers build an index, add
 * documents while expecting success and pull chunk ids out of hits. Each test builds its own
 * index, so tests share no state. The last two tests fill an index from a fixed-seed generator.
 * They then check search against a reference built by visiting every live chunk offset, which
 * covers ordering, ties and filters.
 */
#include "core/index/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "core/base/ranking.h"

using namespace tallowbridge;

namespace {

// Short wrappers for string and integer metadata values keep the metadata tables in the tests
// compact.
MetadataValue S(std::string v) { return MetadataValue::string(std::move(v)); }
MetadataValue I(std::int64_t v) { return MetadataValue::integer(v); }

// Defaults to F32, dot product and two dimensions. The config result is dereferenced without a
// check, so callers pass only configurations the tests expect to be accepted.
ExactVectorIndex make(VectorEncoding encoding = VectorEncoding::F32,
                      VectorMetric metric = VectorMetric::DotProduct, std::uint64_t dimension = 2) {
  return std::move(*ExactVectorIndex::try_with_config(dimension, metric, encoding));
}

// Upserts through a Document whose middle field is empty. A failure is recorded as a non-fatal
// expectation with the error text, and an empty id list is returned, so the calling test keeps
// running.
std::vector<std::uint64_t> add(ExactVectorIndex& index, const std::string& id,
                               std::vector<ChunkInput> chunks, MetadataMap metadata = {}) {
  auto r = index.upsert_document(Document{id, "", std::move(metadata)}, std::move(chunks));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : std::vector<std::uint64_t>{};
}

ChunkInput chunk(std::string text, std::vector<float> embedding, MetadataMap metadata = {}) {
  return ChunkInput{std::move(text), std::move(embedding), std::move(metadata)};
}

// Keeps hit order, so comparisons against it check ranking as well as membership.
std::vector<std::uint64_t> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<std::uint64_t> out;
  for (const auto& h : hits) out.push_back(h.chunk_id);
  return out;
}

}  // namespace

// Chunk ids come from one index-wide counter and are not reused. The first upsert of "a" gets 0
// and 1, and its replacement gets 2, while 0 and 1 stay stored as tombstones (3 total = 1 active +
// 2 tombstoned).
TEST(ExactIndex, ReplacingADocumentTombstonesItsOldChunks) {
  auto index = make();
  EXPECT_EQ(add(index, "a", {chunk("one", {1, 0}), chunk("two", {0, 1})}),
            (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(add(index, "a", {chunk("three", {1, 1})}), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(index.total_chunk_count(), 3u);
  EXPECT_EQ(index.active_chunk_count(), 1u);
  EXPECT_EQ(index.tombstoned_chunk_count(), 2u);
  // Version 2 marks the second generation of document "a". The corpus generation is also 2, one
  // step per successful upsert.
  EXPECT_EQ(index.chunk(2)->version, 2u);
  EXPECT_TRUE(index.chunk(0)->deleted);
  EXPECT_EQ(index.corpus().generation(), 2u);
  // By dot product, {1,0} would rank chunk 0 first, so getting only chunk 2 shows tombstoned
  // chunks are skipped.
  auto hits = index.search(SearchQuery{{1, 0}, std::nullopt, 10});
  ASSERT_TRUE(hits);
  EXPECT_EQ(ids_of(*hits), (std::vector<std::uint64_t>{2}));
  // Keyword index follows: the old text no longer matches.
  auto old = index.keyword_search("one", nullptr, 10);
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->empty());
}

// Every rejected input must leave the generation and the chunk counts exactly as they were after
// the single successful add.
TEST(ExactIndex, FailuresChangeNothing) {
  auto index = make();
  add(index, "a", {chunk("x", {1, 0})}, {{"lang", S("en")}});
  const auto generation = index.corpus().generation();
  struct Case {
    const char* name;
    Document document;
    std::vector<ChunkInput> chunks;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({"empty id",
                   {"", "", {}},
                   {chunk("y", {1, 1})},
                   "invalid RecordId '': must contain 1-512 UTF-8 bytes"});
  cases.push_back({"bad field name",
                   {"a", "", {{"1x", I(1)}}},
                   {chunk("y", {1, 1})},
                   "invalid FieldName '1x': must match [A-Za-z_][A-Za-z0-9_]{0,63}"});
  // The first chunk has the right dimension. The whole upsert still fails on the second, so
  // nothing is applied partially.
  cases.push_back({"wrong dimension",
                   {"a", "", {}},
                   {chunk("y", {1, 1}), chunk("z", {1, 1, 1})},
                   "invalid vector dimension: expected 2, got 3; use the same embedding model for "
                   "indexing and queries"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The dry run refuses it with the same error first.
    std::vector<std::size_t> sizes;
    for (const auto& input : c.chunks) sizes.push_back(input.embedding.size());
    // The dry run takes only the document and the embedding lengths, and must produce the same
    // message as the real upsert.
    auto checked = index.check_document(c.document, sizes);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.message);
    auto r = index.upsert_document(c.document, std::move(c.chunks));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(index.corpus().generation(), generation);
    EXPECT_EQ(index.total_chunk_count(), 1u);
    EXPECT_EQ(index.active_chunk_count(), 1u);
  }
  // A valid dry run for a new document does not bump the generation either.
  const std::size_t two[] = {2, 2};
  EXPECT_TRUE(index.check_document({"b", "", {{"lang", S("de")}}}, two));
  EXPECT_EQ(index.corpus().generation(), generation);
  // Repeated chunk keys through records fail without tombstoning.
  Record record{*RecordId::create("a"), RecordType::unchecked("Document"), {}, std::nullopt};
  std::vector<RecordChunkInput> dup;
  dup.push_back({*ChunkKey::create("k"), "p", {1, 0}, {}});
  dup.push_back({*ChunkKey::create("k"), "q", {0, 1}, {}});
  auto r = index.upsert_record(record, {}, std::move(dup));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid ChunkKey 'k': must be unique within one record generation");
  EXPECT_EQ(index.active_chunk_count(), 1u);
  EXPECT_FALSE(index.chunk(0)->deleted);
}

TEST(ExactIndex, SearchOrderFiltersAndDimensionChecks) {
  // The same ordering and filter rules must hold for every storage encoding, including the
  // quantized one.
  for (auto encoding : {VectorEncoding::F32, VectorEncoding::F16, VectorEncoding::BF16,
                        VectorEncoding::I8ScalarQuantized}) {
    SCOPED_TRACE(std::string(persisted_name(encoding)));
    auto index = make(encoding, VectorMetric::Cosine);
    add(index, "a", {chunk("a", {1, 0}, {{"n", I(1)}})});
    // Under cosine, {1,0}, {2,0} and the query {3,0} all point the same way, so chunks 0 and 1
    // both score 1. Chunk 2 is orthogonal and scores 0.
    add(index, "b", {chunk("b", {2, 0}, {{"n", I(2)}})});  // equal cosine score to "a"
    add(index, "c", {chunk("c", {0, 1}, {{"n", I(3)}})});
    auto hits = index.search(SearchQuery{{3, 0}, std::nullopt, 3});
    ASSERT_TRUE(hits);
    EXPECT_EQ(ids_of(*hits), (std::vector<std::uint64_t>{0, 1, 2}));  // ties: smaller id first
    auto one = index.search(SearchQuery{{3, 0}, std::nullopt, 1});
    EXPECT_EQ(ids_of(*one), (std::vector<std::uint64_t>{0}));
    // Lower bound 2 with no upper bound keeps n = 2 and n = 3, which are chunks 1 and 2, still in
    // score order.
    auto filtered =
        index.search(SearchQuery{{3, 0}, Filter(Filter::Range{"n", I(2), std::nullopt}), 10});
    ASSERT_TRUE(filtered);
    EXPECT_EQ(ids_of(*filtered), (std::vector<std::uint64_t>{1, 2}));
    // A three-value query is rejected as DimensionMismatch even with limit 0, so the dimension
    // check does not depend on the limit.
    auto bad = index.search(SearchQuery{{1, 0, 0}, std::nullopt, 0});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::DimensionMismatch);
    // A string bound against a field holding integers is an error, not an empty result.
    auto range =
        index.search(SearchQuery{{1, 0}, Filter(Filter::Range{"n", S("x"), std::nullopt}), 5});
    ASSERT_FALSE(range);
    EXPECT_EQ(range.error().message(), "invalid range filter for metadata field 'n'");
  }
}

// Uses the quantized encoding, so scores compared across compaction come from quantized vectors.
TEST(ExactIndex, DeleteAndCompactKeepIdsAndResults) {
  auto index = make(VectorEncoding::I8ScalarQuantized);
  add(index, "a", {chunk("apple pie", {1, 0})});
  add(index, "b", {chunk("banana bread", {0.5f, 0.5f})});
  add(index, "c", {chunk("cherry apple", {0, 1})});
  // Deleting an unknown id returns 0 and leaves the generation at 3, one per add. Deleting "b"
  // removes its one chunk and bumps the generation to 4.
  EXPECT_EQ(index.delete_document("nope"), 0u);
  EXPECT_EQ(index.corpus().generation(), 3u);
  EXPECT_EQ(index.delete_document("b"), 1u);
  EXPECT_EQ(index.corpus().generation(), 4u);
  // 600 bytes is over the 1-512 byte RecordId limit seen in the failure test. The call still
  // returns a count of 0 rather than failing.
  EXPECT_EQ(index.delete_document(std::string(600, 'x')), 0u);  // not a record id: plain text match

  const SearchQuery query{{1, 1}, std::nullopt, 10};
  auto before = index.search(query);
  auto keyword_before = index.keyword_search("apple", nullptr, 10);
  // Compaction drops the one tombstoned chunk and bumps the generation to 5. Surviving chunks keep
  // their ids, as chunk(2) shows, and searches return identical ids and scores.
  auto report = index.compact();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->chunks_before, 3u);
  EXPECT_EQ(report->chunks_after, 2u);
  EXPECT_EQ(report->chunks_removed, 1u);
  EXPECT_GT(report->estimated_bytes_reclaimed, 0u);
  EXPECT_EQ(report->estimated_bytes_before - report->estimated_bytes_after,
            report->estimated_bytes_reclaimed);
  EXPECT_EQ(index.corpus().generation(), 5u);
  auto after = index.search(query);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(ids_of(*before), ids_of(*after));
  EXPECT_EQ((*before)[0].score, (*after)[0].score);
  auto keyword_after = index.keyword_search("apple", nullptr, 10);
  ASSERT_TRUE(keyword_before && keyword_after);
  ASSERT_EQ(keyword_after->size(), 2u);
  EXPECT_EQ((*keyword_after)[0].chunk_id, (*keyword_before)[0].chunk_id);
  EXPECT_EQ((*keyword_after)[0].score, (*keyword_before)[0].score);
  EXPECT_EQ(index.chunk(2)->text, "cherry apple");

  // Nothing to compact: nothing changes.
  auto again = index.compact();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->chunks_removed, 0u);
  EXPECT_EQ(again->estimated_bytes_after, again->estimated_bytes_before);
  EXPECT_EQ(index.corpus().generation(), 5u);
}

TEST(ExactIndex, KeywordAndHybridSearch) {
  auto index = make();
  add(index, "a", {chunk("red apple", {1, 0}, {{"lang", S("en")}})});
  add(index, "b", {chunk("green apple apple", {0, 1}, {{"lang", S("de")}})});
  add(index, "c", {chunk("blue sky", {0.9f, 0.1f}, {{"lang", S("en")}})});

  // Matching is case-insensitive: "Apple" finds both apple chunks, and the term is reported in
  // lower case. Chunk 1 holds "apple" twice, so it outranks chunk 0.
  auto keyword = index.keyword_search("Apple", nullptr, 10);
  ASSERT_TRUE(keyword);
  ASSERT_EQ(keyword->size(), 2u);
  EXPECT_EQ((*keyword)[0].chunk_id, 1u);  // higher tf wins
  EXPECT_EQ((*keyword)[0].matched_terms, (std::vector<std::string>{"apple"}));
  // The filter leaves only chunk 0, since chunk 1 is tagged "de".
  const Filter en = Filter::Eq{"lang", S("en")};
  auto keyword_en = index.keyword_search("apple", &en, 10);
  ASSERT_TRUE(keyword_en);
  ASSERT_EQ(keyword_en->size(), 1u);
  EXPECT_EQ((*keyword_en)[0].chunk_id, 0u);

  // Chunk 2 has no keyword match but appears through its vector score, giving 3 hits. Ranks are
  // 1-based: chunk 0 is first by vector and second by keyword.
  auto query = *HybridQuery::create("apple", {1, 0}, 10, 50, 50).try_with_alpha(0.6f);
  auto hybrid = index.hybrid_search(query);
  ASSERT_TRUE(hybrid);
  ASSERT_EQ(hybrid->size(), 3u);
  // Chunk 0: vector best (normalised 1) and keyword second.
  EXPECT_EQ((*hybrid)[0].chunk_id, 0u);
  EXPECT_EQ((*hybrid)[0].vector_rank, 1u);
  EXPECT_EQ((*hybrid)[0].keyword_rank, 2u);
  // alpha 1: only vector candidates, normalised score as the score.
  auto vector_only =
      index.hybrid_search(*HybridQuery::create("apple", {1, 0}, 10, 50, 50).try_with_alpha(1.0f));
  ASSERT_TRUE(vector_only);
  for (const auto& hit : *vector_only) {
    EXPECT_FALSE(hit.keyword_rank);
    EXPECT_EQ(hit.score, *hit.normalized_vector_score);
  }
  // alpha 0: the embedding is not checked.
  auto keyword_only = index.hybrid_search(
      *HybridQuery::create("apple", {1, 2, 3}, 10, 50, 50).try_with_alpha(0.0f));
  ASSERT_TRUE(keyword_only);
  EXPECT_EQ(keyword_only->size(), 2u);
  // Limit 0 hides an invalid fusion but not a dimension error.
  HybridQuery bad = HybridQuery::create("apple", {1, 0}, 0, 50, 50);
  bad.fusion = ReciprocalRankFusion{0.0f};
  EXPECT_TRUE(index.hybrid_search(bad));
  bad.limit = 5;
  EXPECT_FALSE(index.hybrid_search(bad));
  bad.embedding = {1};
  bad.limit = 0;
  auto dim = index.hybrid_search(bad);
  ASSERT_FALSE(dim);
  EXPECT_EQ(dim.error().kind(), ErrorKind::DimensionMismatch);
}

TEST(ExactIndex, ScopedSearchesAndStaleness) {
  auto index = make();
  add(index, "a", {chunk("alpha", {1, 0}), chunk("beta", {0, 1})});
  add(index, "b", {chunk("alpha gamma", {1, 1})});
  // The scope is built from chunk ids 0 and 2, leaving out chunk 1 ("beta", {0,1}).
  std::vector<std::uint64_t> ids = {0, 2};
  auto scope = index.corpus().candidate_scope(ids);
  ASSERT_TRUE(scope);
  // Against {0,1}, chunk 2 ({1,1}) scores 1 and chunk 0 ({1,0}) scores 0, hence the order 2, 0.
  auto hits = index.search_vector_in_candidates(std::vector<float>{0, 1}, 10, nullptr, *scope);
  ASSERT_TRUE(hits);
  EXPECT_EQ(ids_of(*hits), (std::vector<std::uint64_t>{2, 0}));
  // Both scoped chunks contain "alpha". Chunk 1 would match "beta" but is outside the scope.
  auto keyword = index.keyword_search_text_in_candidates("alpha beta", 10, nullptr, *scope);
  ASSERT_TRUE(keyword);
  EXPECT_EQ(keyword->size(), 2u);
  auto hybrid =
      index.hybrid_search_in_candidates(HybridQuery::create("beta", {0, 1}, 10, 50, 50), *scope);
  ASSERT_TRUE(hybrid);
  // Chunk 1 is the best match by both text and vector, so its absence shows the scope limits
  // hybrid results.
  for (const auto& h : *hybrid) EXPECT_NE(h.chunk_id, 1u);

  // The new upsert moves the corpus from generation 2 to 3. The scope recorded generation 2, so it
  // is refused rather than silently used.
  add(index, "c", {chunk("delta", {1, 0})});
  auto stale = index.search_vector_in_candidates(std::vector<float>{0, 1}, 10, nullptr, *scope);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(),
            "stale candidate scope: expected corpus 'default' generation 3, got corpus 'default' "
            "generation 2; rebuild the scope from the active index");
}

TEST(ExactIndex, ScanMatchesAReferenceRanking) {
  // Few distinct vectors, so many scores tie; some documents are replaced or
  // deleted so live offsets have gaps.
  std::mt19937 rng(5);
  // Six vectors with integer components from -3 to 3 make many equal scores. Upserts reuse 1500
  // ids across 3000 iterations, and every seventh iteration deletes one, so live offsets have
  // gaps.
  auto index = make(VectorEncoding::I8ScalarQuantized, VectorMetric::DotProduct, 8);
  std::vector<std::vector<float>> pool(6, std::vector<float>(8));
  for (auto& v : pool) {
    for (auto& x : v) x = static_cast<float>(static_cast<int>(rng() % 7) - 3);
  }
  for (int i = 0; i < 3000; ++i) {
    add(index, "d" + std::to_string(rng() % 1500), {chunk("t", pool[rng() % pool.size()])});
    if (i % 7 == 0) index.delete_document("d" + std::to_string(rng() % 1500));
  }
  const std::vector<float> query = {1, -2, 3, 0, 1, 1, -1, 2};
  auto encoded = encode_query_owned(VectorEncoding::I8ScalarQuantized, query);
  ASSERT_TRUE(encoded);
  std::vector<ScoredCandidate> reference;
  // The reference scores each live offset directly from the vector store with the same encoded
  // query. It is sorted with better_candidate, so the search must reproduce its tie order.
  for (std::uint64_t o = 0; o < index.total_chunk_count(); ++o) {
    const ChunkView c = index.corpus().chunk_at(o);
    if (!c.deleted)
      reference.push_back({c.chunk_id, o, *index.vector_store().score_at(*encoded, o, 8)});
  }
  std::sort(reference.begin(), reference.end(), better_candidate);
  // 100000 exceeds every chunk count here, so the last limit compares the full ranking.
  for (std::uint64_t limit : {1u, 10u, 250u, 100000u}) {
    auto hits = index.search(SearchQuery{query, std::nullopt, limit});
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), std::min<std::size_t>(limit, reference.size()));
    for (std::size_t i = 0; i < hits->size(); ++i) {
      EXPECT_EQ((*hits)[i].chunk_id, reference[i].chunk_id) << "limit " << limit << " rank " << i;
    }
  }
}

TEST(ExactIndex, FilteredSearchEqualsCheckingEveryLiveChunk) {
  const double inf = std::numeric_limits<double>::infinity();
  std::mt19937 rng(9);
  auto index = make(VectorEncoding::F32, VectorMetric::DotProduct, 2);
  // The mixed types (integers, floats including infinity and -0.0, string, bool, timestamp) test
  // how filters compare values across types. About a quarter of chunks lack v, and about half have
  // w.
  const std::vector<MetadataValue> values = {I(1),
                                             I(2),
                                             MetadataValue::floating(2.0),
                                             MetadataValue::floating(inf),
                                             MetadataValue::floating(-0.0),
                                             S("x"),
                                             MetadataValue::boolean(true),
                                             MetadataValue::timestamp_millis(2)};
  for (int i = 0; i < 400; ++i) {
    MetadataMap m;
    if (rng() % 4 != 0) m.emplace("v", values[rng() % values.size()]);
    if (rng() % 2 == 0) m.emplace("w", I(static_cast<std::int64_t>(rng() % 3)));
    // Texts of few words, so keyword scores differ and tie.
    std::string text = "t";
    for (std::uint32_t n = rng() % 4; n > 0; --n) text += rng() % 2 ? " u" : " v";
    add(index, "d" + std::to_string(rng() % 300),
        {chunk(std::move(text), {static_cast<float>(rng() % 5), static_cast<float>(rng() % 5)},
               std::move(m))});
  }
  const std::vector<Filter> filters = {
      Filter::Eq{"v", I(2)},
      Filter::Ne{"v", MetadataValue::floating(inf)},
      Filter::Ne{"v", S("x")},
      Filter::In{"v", {I(1), MetadataValue::floating(2.0), S("x")}},
      Filter::Range{"v", I(1), MetadataValue::floating(2.0)},
      Filter::Range{"v", MetadataValue::floating(-inf), std::nullopt},
      Filter::Exists{"w"},
      Filter::And{{Filter::Exists{"v"}, Filter::Range{"w", I(1), std::nullopt}}},
      Filter::Or{{Filter::Eq{"w", I(0)}, Filter::Range{"v", MetadataValue::floating(-0.0), I(1)}}},
      Filter::And{
          {Filter::Range{"v", std::nullopt, MetadataValue::floating(inf)}, Filter::Eq{"w", I(2)}}},
  };
  const std::vector<float> query = {1, 2};
  for (std::size_t f = 0; f < filters.size(); ++f) {
    SCOPED_TRACE("filter " + std::to_string(f));
    // Reference: the candidate set (or every live chunk) checked chunk by chunk.
    auto candidates = index.metadata_index().candidate_set(filters[f]);
    ASSERT_TRUE(candidates);
    // Offsets are visited in increasing order, and the binary_search below relies on want being in
    // ascending chunk-id order.
    std::vector<std::uint64_t> want;
    for (std::uint64_t o = 0; o < index.total_chunk_count(); ++o) {
      const ChunkView c = index.corpus().chunk_at(o);
      if (c.deleted || (*candidates && !(*candidates)->contains(o)) ||
          !*filters[f].matches(c.metadata))
        continue;
      want.push_back(c.chunk_id);
    }
    auto hits = index.search(SearchQuery{query, filters[f], 100000});
    ASSERT_TRUE(hits);
    std::vector<std::uint64_t> got = ids_of(*hits);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);

    // Keyword search: the unfiltered ranking's hits in the candidate set,
    // cut to k, then those that match (with no set, those that match, cut).
    for (const char* text : {"t", "u", "v u"}) {
      auto all = index.keyword_search(text, nullptr, 100000);
      ASSERT_TRUE(all);
      for (std::uint64_t k : {1u, 7u, 100000u}) {
        std::vector<KeywordHit> passing;
        std::size_t taken = 0;
        for (const KeywordHit& hit : *all) {
          if (*candidates && !(*candidates)->contains(*index.corpus().offset_of(hit.chunk_id)))
            continue;
          const bool matches = std::binary_search(want.begin(), want.end(), hit.chunk_id);
          // With a candidate set, the first k in-set hits of the unfiltered ranking are taken,
          // then filtered, so fewer than k may remain. For example, k = 1 gives nothing if that
          // first in-set hit fails the filter. Without a set, scanning stops once k matching hits
          // are kept.
          if (*candidates ? taken++ == k : matches && passing.size() == k) break;
          if (matches) passing.push_back(hit);
        }
        auto filtered = index.keyword_search(text, &filters[f], k);
        ASSERT_TRUE(filtered);
        ASSERT_EQ(filtered->size(), passing.size()) << text << " k " << k;
        for (std::size_t i = 0; i < filtered->size(); ++i) {
          EXPECT_EQ((*filtered)[i].chunk_id, passing[i].chunk_id) << text << " rank " << i;
          // Bit-level comparison requires the filtered scores to be exactly the unfiltered ones,
          // not merely close.
          EXPECT_EQ(std::bit_cast<std::uint32_t>((*filtered)[i].score),
                    std::bit_cast<std::uint32_t>(passing[i].score));
          EXPECT_EQ((*filtered)[i].matched_terms, passing[i].matched_terms);
        }
      }
    }
  }
}
