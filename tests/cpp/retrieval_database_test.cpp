/*
 * Tests the retrieval database builder, the built database and the strict JSON reader for record
 * batches. Records without chunks wait as pending until the first record with an embedding fixes
 * the vector dimension; then they are replayed in order. The tests check that failed upserts
 * change nothing and that a document replaces its earlier chunk. They also check that searches
 * stay inside a candidate scope and that a saved and reloaded database gives the same scores. The
 * helpers below build Note records, chunks and an F32 dot-product builder for the corpus "notes".
 */
#include "core/retrieval/retrieval_database.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/retrieval/database_builder.h"
#include "core/retrieval/retrieval_records.h"

using namespace tallowbridge;

namespace {

// Builds a record of type Note from an unchecked id and the given fields, leaving the last member
// empty.
Record record(std::string id, RecordFields fields = {}) {
  return Record{RecordId::unchecked(std::move(id)), RecordType::unchecked("Note"),
                std::move(fields), std::nullopt};
}

// Builds one chunk input with the given key, embedding and text; the last member is
// default-constructed.
RecordChunkInput chunk(std::string key, std::vector<float> embedding, std::string text = "text") {
  return RecordChunkInput{
      ChunkKey::unchecked(std::move(key)), std::move(text), std::move(embedding), {}};
}

// Copies the braced list into a vector so that a test can pass a chunk list inline.
std::vector<RecordChunkInput> chunks(std::initializer_list<RecordChunkInput> list) { return list; }

// Every test corpus is "notes" scored by dot product; only the encoding varies.
RetrievalDatabaseBuilder builder(VectorEncoding encoding = VectorEncoding::F32) {
  return RetrievalDatabaseBuilder(CorpusId::unchecked("notes"), VectorMetric::DotProduct, encoding);
}

std::string message(const TallowbridgeError& e) { return e.message(); }

}  // namespace

TEST(RetrievalBuilder, PendingRecordsAreReplayedBeforeTheFirstEmbeddedRecord) {
  auto b = builder();
  // A record with no chunks yields no chunk ids and is only queued.
  EXPECT_EQ(b.upsert_record(record("a"), {}, {}).value(), std::vector<std::uint64_t>{});
  RecordFields later;
  later.emplace("n", RecordValue::i64(2));
  EXPECT_EQ(b.upsert_record(record("a", later), {}, {}).value(), std::vector<std::uint64_t>{});
  // No dimension yet, because no embedding has been seen.
  EXPECT_FALSE(b.dimension());
  // Both upserts of "a" stay queued; they are not merged by id.
  EXPECT_EQ(b.pending_count(), 2u);
  // Chunk ids start at 0 although two records were replayed first.
  EXPECT_EQ(b.upsert_record(record("b"), {}, chunks({chunk("k", {1, 0})})).value(),
            std::vector<std::uint64_t>{0});
  // The first chunk's length of 2 fixes the dimension.
  EXPECT_EQ(b.dimension(), 2u);
  EXPECT_EQ(b.pending_count(), 0u);
  auto db = RetrievalDatabaseBuilder::build(std::move(b));
  ASSERT_TRUE(db);
  // The generation counts every accepted upsert: two replayed ones plus "b" make 3.
  EXPECT_EQ(db->corpus().generation(), 3u);
  EXPECT_EQ(db->corpus().corpus_id().str(), "notes");
  // Replay keeps the order of the queue, so the second upsert's fields win.
  EXPECT_EQ(db->corpus().record_store().records.at(RecordId::unchecked("a")).fields, later);
}

TEST(RetrievalBuilder, FailuresLeaveTheBuilderAsItWas) {
  auto b = builder();
  ASSERT_TRUE(b.upsert_record(record("pending"), {}, {}));
  // Empty first embedding.
  auto empty = b.upsert_record(record("x"), {}, chunks({chunk("k", {})}));
  // An empty first embedding cannot fix a dimension, so it is rejected.
  ASSERT_FALSE(empty);
  EXPECT_EQ(message(empty.error()),
            "missing embedding: embedding must contain at least one value; pass the vector "
            "produced by your "
            "embedding model");
  // Second chunk shorter than the first: the index made for it is discarded.
  auto short_second =
      b.upsert_record(record("x"), {}, chunks({chunk("k1", {1, 2, 3}), chunk("k2", {1, 2})}));
  // The first chunk proposes dimension 3, and the second, of length 2, fails against it.
  ASSERT_FALSE(short_second);
  EXPECT_EQ(short_second.error().kind(), ErrorKind::DimensionMismatch);
  EXPECT_NE(message(short_second.error()).find("expected 3, got 2"), std::string::npos);
  // Repeated chunk key.
  auto repeated =
      b.upsert_record(record("x"), {}, chunks({chunk("k", {1, 2}), chunk("k", {1, 2})}));
  // Keys must be unique within one record.
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().kind(), ErrorKind::InvalidIdentifier);
  // None of the three failures fixed the dimension or touched the single pending record.
  EXPECT_FALSE(b.dimension());
  EXPECT_EQ(b.pending_count(), 1u);

  // A later record fixes a different dimension; then a wrong length fails.
  ASSERT_TRUE(b.upsert_record(record("y"), {}, chunks({chunk("k", {1, 2, 3, 4})})));
  // The dimension is 4 from "y", not 3 from the failed attempt above.
  EXPECT_EQ(b.dimension(), 4u);
  auto wrong = b.upsert_record(record("z"), {}, chunks({chunk("k", {1, 2, 3})}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(message(wrong.error()),
            "invalid vector dimension: expected 4, got 3; use the same embedding model for "
            "indexing and queries");
  RecordFields bad;
  // A non-finite field value is rejected even when the record has no chunks.
  bad.emplace("f", RecordValue::f64(std::numeric_limits<double>::infinity()));
  auto invalid = b.upsert_record(record("z", bad), {}, {});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), ErrorKind::InvalidRecordValue);
  auto db = RetrievalDatabaseBuilder::build(std::move(b));
  ASSERT_TRUE(db);
  // Only the pending record and "y" count: 2. The failed upserts add nothing.
  EXPECT_EQ(db->corpus().generation(), 2u);
  // The pending record has no chunks, so only y's chunk is active.
  EXPECT_EQ(db->index().active_chunk_count(), 1u);
}

TEST(RetrievalBuilder, BinaryEncodingAndEmptyBuild) {
  auto b = builder(VectorEncoding::BinaryQuantized);
  ASSERT_TRUE(b.upsert_record(record("a"), {}, {}));
  // Creating a store fails for BinaryQuantized, so the first embedded record fails.
  auto r = b.upsert_record(record("b"), {}, chunks({chunk("k", {1})}));
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "unsupported vector encoding 'BinaryQuantized'");
  EXPECT_EQ(b.pending_count(), 1u);
  // A builder holding only pending records has nothing searchable, so the build fails.
  auto built = RetrievalDatabaseBuilder::build(std::move(b));
  ASSERT_FALSE(built);
  EXPECT_EQ(message(built.error()),
            "missing embedding: at least one searchable document is required before building a "
            "retrieval database");
}

TEST(RetrievalBuilder, DocumentsAreKeyedByTheirIdAndReplaced) {
  auto b = builder();
  MetadataMap metadata{{"lang", MetadataValue::string("en")}};
  // A document becomes a record and a chunk that share its id.
  EXPECT_EQ(b.upsert_document(Document{"doc", "first", metadata}, {1, 0}).value(),
            std::vector<std::uint64_t>{0});
  // Upserting the same id again gives a new chunk id instead of reusing 0.
  EXPECT_EQ(b.upsert_document(Document{"doc", "second", metadata}, {0, 1}).value(),
            std::vector<std::uint64_t>{1});
  auto invalid = b.upsert_document(Document{"", "x", {}}, {1, 0});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), ErrorKind::InvalidIdentifier);
  auto db = RetrievalDatabaseBuilder::build(std::move(b)).value();
  // The replaced chunk is kept but marked deleted.
  EXPECT_TRUE(db.chunk(0)->deleted);
  const auto live = db.chunk(1);
  ASSERT_TRUE(live);
  // The live chunk carries version 2 from the second upsert.
  EXPECT_EQ(live->version, 2u);
  EXPECT_EQ(live->text, "second");
  EXPECT_EQ(live->metadata, metadata);
  // A document's identity uses its id both as record id and as chunk key.
  EXPECT_EQ(db.corpus().chunk_id_for_identity(
                ChunkIdentity{RecordId::unchecked("doc"), ChunkKey::unchecked("doc")}),
            1u);
  // The document's metadata goes on the chunk, not into the record's fields.
  EXPECT_TRUE(db.corpus().record_store().records.at(RecordId::unchecked("doc")).fields.empty());
  // An id past the last chunk gives an empty result.
  EXPECT_FALSE(db.chunk(7));
}

TEST(RetrievalDatabase, SearchesScopesAndPersistence) {
  auto b = builder();
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(
        b.upsert_record(record("r" + std::to_string(i)), {{"i", MetadataValue::integer(i)}},
                        chunks({chunk("a", {float(i), 1}, "alpha word " + std::to_string(i)),
                                chunk("b", {1, float(i)}, "beta")})));
  }
  // With ids given in chunk order, chunk a of record ri gets id 2i and embedding {i, 1}.
  auto db = RetrievalDatabaseBuilder::build(std::move(b)).value();
  // The dimension check comes before the limit.
  auto wrong = db.semantic_search(SearchQuery{{1, 2, 3}, std::nullopt, 0});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::DimensionMismatch);

  // Scope {0, 2, 4} holds the a-chunks of r0, r1 and r2, which score 0, 1 and 2 against {1, 0}.
  auto scope = db.corpus().candidate_scope(std::vector<std::uint64_t>{0, 2, 4}).value();
  auto hits =
      db.semantic_search_in_candidates(SearchQuery{{1, 0}, std::nullopt, 10}, scope).value();
  ASSERT_EQ(hits.size(), 3u);
  // Chunk 4 (r2, score 2) ranks first.
  EXPECT_EQ(hits[0].chunk_id, 4u);
  HybridQuery query = HybridQuery::create("alpha", {1, 0}, 10, 50, 50);
  auto hybrid = db.hybrid_search_in_candidates(query, scope).value();
  // The hybrid search also returns only the three scoped chunks.
  EXPECT_EQ(hybrid.size(), 3u);

  const std::string dir =
      (std::filesystem::temp_directory_path() / "tb-retrieval-db-test").string();
  // Clear anything left over from an earlier run before saving.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(db.save(dir));
  EXPECT_EQ(read_manifest(dir)->retrieval_mode, RetrievalMode::Hybrid);
  auto loaded = RetrievalDatabase::load(dir).value();
  EXPECT_EQ(loaded.corpus().corpus_id().str(), "notes");
  EXPECT_EQ(loaded.corpus().generation(), db.corpus().generation());
  // A scope of the saved database is valid against the loaded one.
  auto again =
      loaded.semantic_search_in_candidates(SearchQuery{{1, 0}, std::nullopt, 10}, scope).value();
  ASSERT_EQ(again.size(), hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(again[i].chunk_id, hits[i].chunk_id);
    // Scores must match exactly after the round trip, not just approximately.
    EXPECT_EQ(again[i].score, hits[i].score);
  }
  std::filesystem::remove_all(dir);
}

TEST(RetrievalRecords, StrictReading) {
  const std::string ok = R"([
    {"record": {"id": "r", "record_type": "T", "fields": {}, "content": null},
     "chunks": [{"key": "k", "text": "t", "embedding": [1, 2.5, -3], "extra": true}]},
    {"record": {"id": "s", "record_type": "T", "fields": {}, "content": "c"},
     "projected_metadata": {"lang": {"String": "en"}}, "chunks": []}
  ])";
  // The chunk's unknown "extra" key is accepted, and integers read as f32 values.
  auto batches = parse_retrieval_records(ok);
  ASSERT_TRUE(batches) << batches.error().message;
  ASSERT_EQ(batches->size(), 2u);
  EXPECT_EQ((*batches)[0].chunks[0].embedding, (std::vector<float>{1, 2.5f, -3}));
  EXPECT_EQ((*batches)[1].projected_metadata.at("lang"), MetadataValue::string("en"));
  EXPECT_TRUE(parse_retrieval_records("[]").value().empty());

  struct Case {
    std::string text;
    std::string error;
  };
  const std::string rec =
      R"("record": {"id": "r", "record_type": "T", "fields": {}, "content": null})";
  // Each error names the batch and chunk index where the reader stopped, with serde-style wording.
  const Case cases[] = {
      {"{}", "invalid type: object, expected a sequence"},
      {"[{" + rec + "}]", "batch 0: missing field `chunks`"},
      {"[{" + rec + R"(, "chunks": [], "chunks": []}])", "batch 0: duplicate field `chunks`"},
      {"[{" + rec + R"(, "chunks": [{"key": "k", "text": "t"}]}])",
       "batch 0, chunk 0: missing field `embedding`"},
      {"[{" + rec + R"(, "chunks": [{"key": "k", "text": "t", "embedding": ["1"]}]}])",
       "batch 0, chunk 0: invalid type: string, expected f32"},
      {"[{" + rec + R"(, "chunks": [{"key": 5, "text": "t", "embedding": []}]}])",
       "batch 0, chunk 0: invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    auto r = parse_retrieval_records(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
  // Truncated JSON is rejected as well.
  EXPECT_FALSE(parse_retrieval_records("[{"));
}
