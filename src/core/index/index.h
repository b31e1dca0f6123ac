// The exact vector index: a corpus of chunks with one embedding each, searched
// by brute force, with a metadata filter index and a BM25 keyword index kept
// in step on every change.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/error.h"
#include "core/base/ranking.h"
#include "core/corpus/candidate_scope.h"
#include "core/corpus/corpus_index.h"
#include "core/filter/filter.h"
#include "core/filter/metadata_index.h"
#include "core/index/hybrid.h"
#include "core/keyword/bm25.h"
#include "core/records/metadata.h"
#include "core/records/record_store.h"
#include "core/vector/scoring.h"
#include "core/vector/vector.h"

namespace tallowbridge {

enum class RetrievalMode : std::uint8_t { Semantic, Hybrid };

struct Document {
  std::string document_id;
  std::string content;
  MetadataMap metadata;
};

struct ChunkInput {
  std::string text;
  std::vector<float> embedding;
  MetadataMap metadata;
};

struct RecordChunkInput {
  ChunkKey chunk_key;
  std::string text;
  std::vector<float> embedding;
  MetadataMap metadata;
};

struct SearchQuery {
  std::vector<float> embedding;
  std::optional<Filter> filter;
  std::uint64_t limit = 0;
};

struct CompactionReport {
  std::uint64_t chunks_before = 0;
  std::uint64_t chunks_after = 0;
  std::uint64_t chunks_removed = 0;
  std::uint64_t estimated_bytes_before = 0;
  std::uint64_t estimated_bytes_after = 0;
  std::uint64_t estimated_bytes_reclaimed = 0;
};

// Byte estimates of the parts of an index, summed for compaction reports.
struct SizeEstimate {
  std::uint64_t vectors = 0;
  std::uint64_t chunk_ids = 0;
  std::uint64_t document_ids = 0;
  std::uint64_t texts = 0;
  std::uint64_t chunk_metadata = 0;
  std::uint64_t tombstone_flags = 0;
  std::uint64_t versions = 0;
  std::uint64_t offset_tables = 0;
  std::uint64_t bm25 = 0;
  std::uint64_t filter_index = 0;
  std::uint64_t records = 0;
  std::uint64_t identities = 0;

  std::uint64_t total() const;
};

// Whether the filter index's candidate set for `filter` is exactly the set of
// live chunks a search would keep, so candidates need no second check.
bool index_narrowing_is_exact(const Filter& filter);

class ExactVectorIndex {
 public:
  // An empty index in corpus "default" with a keyword index.
  static Result<ExactVectorIndex> try_with_config(std::uint64_t dimension, VectorMetric metric,
                                                  VectorEncoding encoding);
  // An empty index in the named corpus, with or without a keyword index.
  static Result<ExactVectorIndex> create(CorpusId corpus_id, std::uint64_t dimension,
                                         VectorMetric metric, VectorEncoding encoding,
                                         bool with_bm25);
  // An empty index in the named corpus whose keyword index uses `parameters`.
  static Result<ExactVectorIndex> create(CorpusId corpus_id, std::uint64_t dimension,
                                         VectorMetric metric, VectorEncoding encoding,
                                         Bm25Parameters parameters);

  // ------------------------------------------------------------ changes
  // Makes room in the vector store for `chunks` more rows at once, so that a
  // batch of that many appends copies and faults in the store's pages once
  // rather than at every geometric growth. Only a hint: nothing fails.
  void reserve_chunks(std::size_t chunks) { store_.reserve_rows(chunks, dimension_); }
  Result<std::vector<std::uint64_t>> upsert_document(const Document& document,
                                                     std::vector<ChunkInput> chunks);
  Result<std::vector<std::uint64_t>> upsert_record(Record record,
                                                   const MetadataMap& document_metadata,
                                                   std::vector<RecordChunkInput> chunks);
  // What upsert_single_chunk_rows added, and the error that stopped it, if any.
  struct RowsUpsert {
    std::vector<std::uint64_t> chunk_ids;  // one per row added, in row order
    std::optional<TallowbridgeError> error;
  };
  // upsert_document(documents[i], {{texts[i], row i of `embeddings`}}) for
  // each row in turn: `embeddings` holds documents.size() rows of `columns`
  // values one after another. The same checks, changes, chunk ids and errors
  // as those calls; the first row that fails stops the batch, with the rows
  // before it added. While the corpus takes the rows one by one, a second
  // thread brings the keyword index and the vector store up to date behind
  // it (the texts and embeddings must stay unchanged until this returns).
  RowsUpsert upsert_single_chunk_rows(std::span<const Document> documents,
                                      std::span<const std::string_view> texts,
                                      const float* embeddings, std::size_t columns);
  // The checks upsert_document makes of a document before it changes
  // anything (and upsert_single_chunk_rows of each row), in the same order
  // with the same errors, for chunks whose embeddings hold `embedding_sizes`
  // values. Changes nothing. On an empty index these are every check an
  // upsert makes: nothing else can refuse a document there.
  Status check_document(const Document& document,
                        std::span<const std::size_t> embedding_sizes) const;
  std::uint64_t delete_document(std::string_view document_id);
  std::uint64_t delete_record_by_id(std::string_view document_id, const RecordId* record_id);
  Result<CompactionReport> compact();

  // ------------------------------------------------------------ searches
  Result<std::vector<SearchHit>> search(const SearchQuery& query) const;
  // search() for each of query_count queries stored one after another in
  // `embeddings`, all with the same limit and filter: result i is exactly
  // what search() returns for query i. The filter's candidates are found
  // once, and the rows are read once per block of queries rather than once
  // per query.
  Result<std::vector<std::vector<SearchHit>>> search_batch(std::span<const float> embeddings,
                                                           std::size_t query_count,
                                                           std::uint64_t limit,
                                                           const Filter* filter) const;
  Result<std::vector<SearchHit>> search_vector_in_candidates(std::span<const float> embedding,
                                                             std::uint64_t limit,
                                                             const Filter* filter,
                                                             const CandidateScope& scope) const;
  // The chunk-table offsets of the scope's members that have a row, ascending:
  // what a search in the scope scans. A caller that searches one scope many
  // times computes them once and passes them with the scope.
  std::vector<std::uint64_t> candidate_offsets(const CandidateScope& scope) const;
  // search_vector_in_candidates over `offsets`, which candidate_offsets gave
  // for `scope` on this index.
  Result<std::vector<SearchHit>> search_vector_in_candidates(
      std::span<const float> embedding, std::uint64_t limit, const Filter* filter,
      const CandidateScope& scope, std::span<const std::uint64_t> offsets) const;
  Result<std::vector<KeywordHit>> keyword_search_candidates(std::string_view text, std::uint64_t k,
                                                            const Filter* filter) const;
  Result<std::vector<KeywordHit>> keyword_search(std::string_view text, const Filter* filter,
                                                 std::uint64_t limit) const {
    return keyword_search_candidates(text, limit, filter);
  }
  // The keyword index's collection statistics for the terms of `text`
  // (Bm25Index::statistics).
  Result<Bm25Statistics> keyword_statistics(std::string_view text) const;
  // keyword_search_candidates scored with `statistics` in place of this
  // index's own: given the statistics summed over several indexes, each
  // hit's score is the one it would have in an index holding them all.
  Result<std::vector<KeywordHit>> keyword_search_with_statistics(
      std::string_view text, std::uint64_t k, const Filter* filter,
      const Bm25Statistics& statistics) const;
  Result<std::vector<KeywordHit>> keyword_search_text_in_candidates(
      std::string_view text, std::uint64_t k, const Filter* filter,
      const CandidateScope& scope) const;
  Result<std::vector<HybridHit>> hybrid_search(const HybridQuery& query) const;
  // hybrid_search() for each (texts[i], query i of `embeddings`, stored one
  // after another) with every other field taken from `shared`, whose own
  // text and embedding are ignored: result i is exactly what hybrid_search()
  // returns for that query. The vector side runs as one search_batch.
  Result<std::vector<std::vector<HybridHit>>> hybrid_search_batch(
      const HybridQuery& shared, std::span<const std::string> texts,
      std::span<const float> embeddings) const;
  Result<std::vector<HybridHit>> hybrid_search_in_candidates(const HybridQuery& query,
                                                             const CandidateScope& scope) const;
  // The same with the scope's offsets from candidate_offsets.
  Result<std::vector<HybridHit>> hybrid_search_in_candidates(
      const HybridQuery& query, const CandidateScope& scope,
      std::span<const std::uint64_t> offsets) const;

  // ------------------------------------------------------------ reading
  std::optional<ChunkView> chunk(std::uint64_t chunk_id) const { return corpus_.chunk(chunk_id); }
  std::uint64_t total_chunk_count() const { return corpus_.chunk_count(); }
  std::uint64_t active_chunk_count() const { return corpus_.active_chunk_count(); }
  std::uint64_t tombstoned_chunk_count() const { return corpus_.tombstoned_chunk_count(); }
  std::uint64_t dimension() const { return dimension_; }
  VectorMetric metric() const { return metric_; }
  VectorEncoding encoding() const { return store_.encoding(); }
  RetrievalMode mode() const { return RetrievalMode::Hybrid; }
  const CorpusIndex& corpus() const { return corpus_; }
  const EncodedVectorStore& vector_store() const { return store_; }
  const MetadataFilterIndex& metadata_index() const { return metadata_index_; }
  const std::optional<Bm25Index>& bm25() const { return bm25_; }
  SizeEstimate size_estimate() const;

  // Reassembles an index from persisted parts: the corpus (offsets, versions
  // and identities already restored), the vector rows and, when saved, the
  // keyword index (rebuilt from the chunks otherwise). The filter index is
  // rebuilt from the live chunks.
  static ExactVectorIndex from_parts(CorpusIndex corpus, std::uint64_t dimension,
                                     VectorMetric metric, EncodedVectorStore store,
                                     std::optional<Bm25Index> bm25, bool rebuild_bm25);

 private:
  ExactVectorIndex(CorpusIndex corpus, std::uint64_t dimension, VectorMetric metric,
                   EncodedVectorStore store, std::optional<Bm25Index> bm25)
      : corpus_(std::move(corpus)),
        dimension_(dimension),
        metric_(metric),
        store_(std::move(store)),
        bm25_(std::move(bm25)) {}

  Result<EncodedQuery> encode_query(std::span<const float> embedding) const;
  // Scans the given offsets (ascending), scoring the live ones that pass the filter.
  template <class ForEachOffset>
  Result<std::vector<SearchHit>> scan(const EncodedQuery& query, std::uint64_t limit,
                                      const Filter* filter, ForEachOffset&& for_each_offset) const;
  // Scores exactly the given live offsets.
  Result<std::vector<SearchHit>> scan_exact(const EncodedQuery& query, std::uint64_t limit,
                                            const OffsetSet& candidates) const;
  // Scores the given offsets (ascending) in order, prefetching rows a few
  // ahead; tombstoned offsets are skipped.
  Result<std::vector<SearchHit>> scan_offsets(const EncodedQuery& query, std::uint64_t limit,
                                              std::span<const std::uint64_t> offsets) const;
  // The offsets a vector search with `filter` scores, ascending: within the
  // chunk table, live and, where the filter index does not narrow exactly,
  // matching.
  Result<std::vector<std::uint64_t>> searchable_offsets(const Filter* filter) const;
  // Every query of the batch against the given offsets (ascending); result i
  // is the best `limit` hits of query i, as one search of that query over the
  // same offsets would give.
  // Scores `tile` (ascending offsets) for each query into out[q * tile.size()
  // ...], query after query with the single-query kernel; false when some
  // row cannot be scored.
  bool score_tile_one_by_one(std::span<const EncodedQuery> queries,
                             std::span<const std::uint64_t> tile, float* out,
                             ScoreBlockScratch& scratch) const;
  std::vector<std::vector<SearchHit>> scan_batch(std::span<const EncodedQuery> queries,
                                                 std::uint64_t limit,
                                                 std::span<const std::uint64_t> offsets) const;
  // Scores every live chunk (no filter).
  Result<std::vector<SearchHit>> scan_live(const EncodedQuery& query, std::uint64_t limit) const;
  // The retained candidates as hits, best first.
  std::vector<SearchHit> finish_scan(ScoredCandidateTopK top) const;
  // The live chunk with this id, or nothing.
  std::optional<ChunkView> live_chunk(std::uint64_t chunk_id) const;
  // The live chunk ids the filter index narrows `filter` to, ascending, or
  // none when there is no filter or the index cannot narrow it.
  Result<std::optional<std::vector<std::uint64_t>>> keyword_candidate_ids(
      const Filter* filter) const;
  // The keyword search of `text` for k > 0 among `ids` (ascending; all chunks when null)
  // that pass `filter`.
  // Scored with this index's statistics, or with `statistics` when given.
  Result<std::vector<KeywordHit>> keyword_search_among(
      std::string_view text, std::uint64_t k, const Filter* filter,
      const std::vector<std::uint64_t>* ids,
      const Bm25Statistics* statistics = nullptr) const;
  // The live hits that pass `filter`, at most k.
  Result<std::vector<KeywordHit>> keyword_hits(std::vector<Bm25Hit> hits, const Filter* filter,
                                               std::uint64_t k) const;
  // Merges, scores and orders the two candidate lists, then cuts to the limit.
  Result<std::vector<HybridHit>> fuse(std::vector<SearchHit> vector_hits,
                                      std::vector<KeywordHit> keyword_hits,
                                      const HybridQuery& query) const;
  std::vector<HybridHit> materialize(std::vector<HybridCandidate> candidates,
                                     const HybridQuery& query) const;
  void retire_offsets(const std::vector<std::uint64_t>& offsets);
  // The "Document" record a document is stored as (not yet validated).
  static Result<Record> document_record(const Document& document);

  CorpusIndex corpus_;
  std::uint64_t dimension_;
  VectorMetric metric_;
  EncodedVectorStore store_;
  MetadataFilterIndex metadata_index_;
  std::optional<Bm25Index> bm25_;
};

}  // namespace tallowbridge
