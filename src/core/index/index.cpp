/*
 * Keeps four parts in step: a corpus of chunks addressed by offset, an encoded vector store whose
 * rows are read at those offsets, a metadata filter index, and an optional BM25 index. Every
 * change goes through the corpus first, which reports the offsets it retired and the first new
 * one; the other parts are then updated at those offsets. Compaction builds a full new set of
 * parts before swapping them in. Vector search scores candidate offsets exhaustively into a top-k
 * heap, using a live-row scan, a candidate-set scan or a per-chunk filter check. Keyword search
 * runs on BM25 and drops dead or non-matching chunks. Hybrid search runs both sides and fuses them
 * with the hybrid helpers.
 */
#include "core/index/index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/base/ranking.h"
#include "core/records/types.h"
#include "core/vector/dot_i8.h"

namespace tallowbridge {

std::uint64_t SizeEstimate::total() const {
  std::uint64_t sum = 0;
  for (std::uint64_t part :
       {vectors, chunk_ids, document_ids, texts, chunk_metadata, tombstone_flags, versions,
        offset_tables, bm25, filter_index, records, identities}) {
    // Each part is added with saturation, so a huge part pins the total instead of wrapping it
    // round.
    sum = saturating_add(sum, part);
  }
  return sum;
}

// ---------------------------------------------------------------- creation

Result<ExactVectorIndex> ExactVectorIndex::create(CorpusId corpus_id, std::uint64_t dimension,
                                                  VectorMetric metric, VectorEncoding encoding,
                                                  bool with_bm25) {
  TB_ASSIGN_OR_RETURN(auto store, EncodedVectorStore::create(encoding));
  std::optional<Bm25Index> bm25;
  // The bool form gets BM25 with default parameters, or no keyword index at all; the other
  // overload always builds one with the given parameters.
  if (with_bm25) bm25.emplace(Bm25Parameters{});
  return ExactVectorIndex(CorpusIndex(std::move(corpus_id)), dimension, metric, std::move(store),
                          std::move(bm25));
}

Result<ExactVectorIndex> ExactVectorIndex::create(CorpusId corpus_id, std::uint64_t dimension,
                                                  VectorMetric metric, VectorEncoding encoding,
                                                  Bm25Parameters parameters) {
  TB_ASSIGN_OR_RETURN(auto store, EncodedVectorStore::create(encoding));
  return ExactVectorIndex(CorpusIndex(std::move(corpus_id)), dimension, metric, std::move(store),
                          Bm25Index(std::move(parameters)));
}

Result<ExactVectorIndex> ExactVectorIndex::try_with_config(std::uint64_t dimension,
                                                           VectorMetric metric,
                                                           VectorEncoding encoding) {
  // Shorthand for a corpus named "default" with a BM25 index.
  return create(CorpusId::unchecked("default"), dimension, metric, encoding, true);
}

ExactVectorIndex ExactVectorIndex::from_parts(CorpusIndex corpus, std::uint64_t dimension,
                                              VectorMetric metric, EncodedVectorStore store,
                                              std::optional<Bm25Index> bm25, bool rebuild_bm25) {
  ExactVectorIndex index(std::move(corpus), dimension, metric, std::move(store), std::move(bm25));
  const CorpusIndex& c = index.corpus_;
  // Every chunk is re-added, tombstoned ones included, with the last argument marking only live
  // chunks as active.
  if (rebuild_bm25) {
    index.bm25_.emplace(Bm25Parameters{});
    for (ChunkView chunk : c.chunks())
      index.bm25_->add_chunk(chunk.chunk_id, chunk.text, !chunk.deleted);
  }
  // The metadata index is rebuilt only from active offsets, so deleted chunks never appear in
  // filter candidate sets.
  std::vector<std::pair<std::uint64_t, const MetadataMap*>> live;
  live.reserve(c.active_chunk_count());
  c.active_offsets().for_each([&](std::uint64_t offset) {
    live.emplace_back(offset, &c.chunk_at(offset).metadata);
  });
  index.metadata_index_.assign(live);
  return index;
}

// ---------------------------------------------------------------- changes

Result<Record> ExactVectorIndex::document_record(const Document& document) {
  // The document id must be a valid record id; the record gets type "Document", fields converted
  // from the document metadata, and the document content.
  TB_ASSIGN_OR_RETURN(auto record_id, RecordId::create(document.document_id));
  TB_ASSIGN_OR_RETURN(auto fields, metadata_to_record_fields(document.metadata));
  return Record{std::move(record_id), RecordType::unchecked("Document"), std::move(fields),
                document.content};
}

Result<std::vector<std::uint64_t>> ExactVectorIndex::upsert_document(
    const Document& document, std::vector<ChunkInput> chunks) {
  TB_ASSIGN_OR_RETURN(auto record, document_record(document));
  std::vector<RecordChunkInput> keyed;
  keyed.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Chunks are keyed by position, "ordinal-0", "ordinal-1" and so on. Upserting the same
    // document again therefore matches chunks by their index.
    TB_ASSIGN_OR_RETURN(auto key, ChunkKey::create("ordinal-" + std::to_string(i)));
    keyed.push_back(RecordChunkInput{std::move(key), std::move(chunks[i].text),
                                     std::move(chunks[i].embedding),
                                     std::move(chunks[i].metadata)});
  }
  return upsert_record(std::move(record), document.metadata, std::move(keyed));
}

Result<std::vector<std::uint64_t>> ExactVectorIndex::upsert_record(
    Record record, const MetadataMap& document_metadata, std::vector<RecordChunkInput> chunks) {
  // Record validity and every embedding's dimension are checked before anything is moved or
  // changed. A bad chunk therefore fails the whole upsert with the index untouched.
  TB_TRY(record.validate());
  for (const auto& chunk : chunks) {
    if (chunk.embedding.size() != dimension_) {
      return fail(errors::DimensionMismatch{dimension_, chunk.embedding.size()});
    }
  }
  std::vector<CorpusChunkInput> corpus_inputs;
  std::vector<std::vector<float>> embeddings;
  corpus_inputs.reserve(chunks.size());
  embeddings.reserve(chunks.size());
  for (auto& chunk : chunks) {
    corpus_inputs.push_back(CorpusChunkInput{std::move(chunk.chunk_key), std::move(chunk.text),
                                             std::move(chunk.metadata)});
    embeddings.push_back(std::move(chunk.embedding));
  }
  // Encoding work that cannot fail happens before the corpus changes.
  if (metric_ == VectorMetric::Cosine) {
    // Under the cosine metric, stored rows are unit length, matching encode_query, which
    // normalises queries the same way.
    for (auto& e : embeddings) normalize_unit_length_in_place(e);
  }
  // Reserving room for the new rows happens before the corpus changes, among the steps meant not
  // to fail afterwards.
  store_.reserve_rows(embeddings.size(), dimension_);

  // The corpus checks the chunk keys and changes nothing when they repeat.
  TB_ASSIGN_OR_RETURN(
      auto change,
      corpus_.upsert_tracked(std::move(record), std::move(corpus_inputs), document_metadata));

  // The replaced chunks leave the metadata index and the active BM25 set. This uses their stored
  // metadata and text, which the corpus still holds at the retired offsets.
  retire_offsets(change.retired_offsets);
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    // The new chunks take consecutive offsets from first_offset. The rows are pushed in the same
    // order, so row and offset line up as long as the store held first_offset rows before.
    const std::uint64_t offset = change.first_offset + i;
    const ChunkView stored = corpus_.chunk_at(offset);
    if (bm25_) bm25_->add_chunk(stored.chunk_id, stored.text, true);
    store_.push(embeddings[i]);
    metadata_index_.insert(offset, stored.metadata);
  }
  // Returns the corpus-assigned chunk ids, one per input chunk, in input order.
  return std::move(change.chunk_ids);
}

// Runs the same record and dimension checks as an upsert, without changing anything.
Status ExactVectorIndex::check_document(const Document& document,
                                        std::span<const std::size_t> embedding_sizes) const {
  TB_ASSIGN_OR_RETURN(auto record, document_record(document));
  TB_TRY(record.validate());
  for (const std::size_t size : embedding_sizes) {
    if (size != dimension_) return fail(errors::DimensionMismatch{dimension_, size});
  }
  return {};
}

void ExactVectorIndex::retire_offsets(const std::vector<std::uint64_t>& offsets) {
  for (std::uint64_t offset : offsets) {
    const ChunkView chunk = corpus_.chunk_at(offset);
    metadata_index_.remove(offset, chunk.metadata);
    if (bm25_) bm25_->deactivate_chunk(chunk.chunk_id, chunk.text);
  }
}

std::uint64_t ExactVectorIndex::delete_document(std::string_view document_id) {
  // A document id that is not a valid record id is still passed on for deletion, with a null
  // record id.
  auto record_id = RecordId::create(std::string(document_id));
  return delete_record_by_id(document_id, record_id ? &*record_id : nullptr);
}

std::uint64_t ExactVectorIndex::delete_record_by_id(std::string_view document_id,
                                                    const RecordId* record_id) {
  CorpusDeletion deletion = corpus_.delete_document(document_id, record_id);
  retire_offsets(deletion.retired_offsets);
  // Returns the number of chunks retired, 0 when the document was absent.
  return deletion.retired_offsets.size();
}

Result<CompactionReport> ExactVectorIndex::compact() {
  CompactionReport report;
  report.chunks_before = corpus_.chunk_count();
  report.estimated_bytes_before = size_estimate().total();
  // With no tombstones or no chunks there is nothing to reclaim. The report shows equal before and
  // after figures and nothing is rebuilt.
  if (corpus_.tombstoned_chunk_count() == 0 || corpus_.chunk_count() == 0) {
    report.chunks_after = report.chunks_before;
    report.estimated_bytes_after = report.estimated_bytes_before;
    return report;
  }
  // Build every new part before changing anything.
  TB_ASSIGN_OR_RETURN(auto plan, corpus_.prepare_compaction());
  // The chunk at kept[i] moves to offset i. The store rows are selected in this same order, and
  // the metadata and BM25 entries are rebuilt under the new offsets.
  const std::vector<std::uint64_t>& kept = plan.kept_offsets();
  TB_ASSIGN_OR_RETURN(
      auto store,
      store_.select_rows(std::span<const std::size_t>(kept.data(), kept.size()), dimension_));
  MetadataFilterIndex metadata_index;
  std::optional<Bm25Index> bm25;
  if (bm25_) bm25.emplace(bm25_->parameters());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const ChunkView chunk = corpus_.chunk_at(kept[i]);
    metadata_index.insert(i, chunk.metadata);
    if (bm25) bm25->add_chunk(chunk.chunk_id, chunk.text, true);
  }
  // Everything that can fail has already run, so an error earlier leaves the index as it was. From
  // here the four parts are replaced together.
  corpus_.commit_compaction(std::move(plan));
  store_ = std::move(store);
  metadata_index_ = std::move(metadata_index);
  bm25_ = std::move(bm25);

  report.chunks_after = corpus_.chunk_count();
  report.chunks_removed = report.chunks_before - report.chunks_after;
  report.estimated_bytes_after = size_estimate().total();
  // The estimate can grow in principle, so the reclaimed figure is clamped at 0 instead of
  // wrapping round.
  report.estimated_bytes_reclaimed =
      report.estimated_bytes_before > report.estimated_bytes_after
          ? report.estimated_bytes_before - report.estimated_bytes_after
          : 0;
  return report;
}

// ---------------------------------------------------------------- vector search

Result<EncodedQuery> ExactVectorIndex::encode_query(std::span<const float> embedding) const {
  // The query is copied, so normalising for cosine never changes the caller's embedding.
  std::vector<float> values(embedding.begin(), embedding.end());
  if (metric_ == VectorMetric::Cosine) normalize_unit_length_in_place(values);
  return encode_query_owned(store_.encoding(), std::move(values));
}

std::optional<ChunkView> ExactVectorIndex::live_chunk(std::uint64_t chunk_id) const {
  auto offset = corpus_.offset_of(chunk_id);
  // An id can be unknown, or map to an offset outside the table or to a tombstoned chunk; each
  // case counts as not live.
  if (!offset || *offset >= corpus_.chunk_count() || corpus_.chunks().deleted(*offset)) {
    return std::nullopt;
  }
  return corpus_.chunk_at(*offset);
}

template <class ForEachOffset>
Result<std::vector<SearchHit>> ExactVectorIndex::scan(const EncodedQuery& query,
                                                      std::uint64_t limit, const Filter* filter,
                                                      ForEachOffset&& for_each_offset) const {
  // The visitor cannot return an error. The first filter error is kept, every later visit returns
  // at once, and the error is raised after the walk.
  ScoredCandidateTopK top(limit);
  std::optional<TallowbridgeError> error;
  const ChunkTable& chunks = corpus_.chunks();
  const std::uint64_t chunk_count = chunks.size();
  for_each_offset([&](std::uint64_t offset) {
    if (error || offset >= chunk_count) return;
    // Offsets past the table and tombstoned chunks are skipped, so a candidate set holding stale
    // offsets is harmless here.
    if (chunks.deleted(offset)) return;
    if (filter != nullptr) {
      auto ok = filter->matches(chunks.metadata(offset));
      if (!ok) {
        error = std::move(ok.error());
        return;
      }
      if (!*ok) return;
    }
    // A row the store cannot score gives no value and is left out of the results.
    if (auto score = store_.score_at(query, offset, dimension_)) {
      top.push(ScoredCandidate{chunks.chunk_id(offset), offset, *score});
    }
  });
  if (error) return std::unexpected(std::move(*error));
  return finish_scan(std::move(top));
}

Result<std::vector<SearchHit>> ExactVectorIndex::search(const SearchQuery& query) const {
  if (query.embedding.size() != dimension_) {
    return fail(errors::DimensionMismatch{dimension_, query.embedding.size()});
  }
  // A limit of 0 returns nothing, after the dimension check but before any encoding or filter
  // work.
  if (query.limit == 0) return std::vector<SearchHit>{};
  TB_ASSIGN_OR_RETURN(auto encoded, encode_query(query.embedding));
  const Filter* filter = query.filter ? &*query.filter : nullptr;
  std::optional<OffsetSet> candidates;
  if (filter != nullptr) {
    // The metadata index may be unable to narrow this filter; the set is then empty of value and
    // every live offset is checked against the filter.
    TB_ASSIGN_OR_RETURN(auto set, metadata_index_.candidate_set(*filter));
    candidates = std::move(set);
  }
  if (filter != nullptr) {
    // There are three routes. Exact narrowing scores the set without reading metadata. Inexact
    // narrowing re-checks each candidate's metadata. No narrowing at all checks every live chunk.
    if (candidates && index_narrowing_is_exact(*filter)) {
      return scan_exact(encoded, query.limit, *candidates);
    }
    if (candidates) {
      return scan(encoded, query.limit, filter, [&](auto&& visit) { candidates->for_each(visit); });
    }
    return scan(encoded, query.limit, filter,
                [&](auto&& visit) { corpus_.active_offsets().for_each(visit); });
  }
  // Without a filter, every live row is scored.
  return scan_live(encoded, query.limit);
}

// True when the index's candidate set for this filter holds exactly the chunks that match, so no
// chunk's metadata needs checking.
bool index_narrowing_is_exact(const Filter& filter) {
  return std::visit(
      [](const auto& f) -> bool {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, Filter::Ne>) {
          // Non-finite floats are never indexed as values, so "not equal to
          // infinity" would also keep chunks that hold infinity.
          const double* v = f.value.template get_if<double>();
          // Values that are not doubles, and finite or NaN doubles, narrow exactly; only an
          // infinite double falls back to checking each chunk.
          return v == nullptr || std::isfinite(*v) || std::isnan(*v);
        } else if constexpr (std::is_same_v<T, Filter::Range>) {
          // A range is exact only when each given bound is numeric and finite; a missing bound
          // does not spoil it.
          auto finite = [](const std::optional<MetadataValue>& bound) {
            if (!bound) return true;
            auto number = metadata_numeric_value(*bound);
            return number && std::isfinite(*number);
          };
          return finite(f.gte) && finite(f.lte);
        } else if constexpr (std::is_same_v<T, Filter::And> || std::is_same_v<T, Filter::Or>) {
          // A compound filter is exact only when every part is, checked recursively.
          for (const auto& element : f.filters) {
            if (!index_narrowing_is_exact(element)) return false;
          }
          return true;
        } else {
          return true;  // Eq, In, Exists
        }
      },
      filter.data());
}

Result<std::vector<SearchHit>> ExactVectorIndex::scan_exact(const EncodedQuery& query,
                                                            std::uint64_t limit,
                                                            const OffsetSet& candidates) const {
  // The candidate set holds exactly the live chunks that match: score each
  // without re-reading its chunk.
  const std::vector<std::uint64_t> offsets = candidates.to_vector();
  // Dead offsets in the set are removed by scan_offsets before scoring.
  return scan_offsets(query, limit, offsets);
}

Result<std::vector<SearchHit>> ExactVectorIndex::scan_offsets(
    const EncodedQuery& query, std::uint64_t limit, std::span<const std::uint64_t> offsets) const {
  // The live offsets are scored a group at a time (the store requests the
  // rows ahead and batches quantised ones); a score below the current k-th
  // best cannot enter and skips the chunk table.
  constexpr std::size_t kGroup = 256;
  // The threshold starts at the lowest key, so every score enters until the heap fills. With limit
  // 2 and the heap holding 0.9 and 0.7, the threshold becomes 0.7's key and a later 0.5 is dropped
  // without a chunk id lookup.
  ScoredCandidateTopK top(limit);
  std::int32_t threshold = std::numeric_limits<std::int32_t>::min();
  const ChunkTable& chunks = corpus_.chunks();
  const std::uint64_t chunk_count = chunks.size();
  std::uint64_t live[kGroup];
  float scores[kGroup];
  ScoreBlockScratch scratch;
  auto offer = [&](std::uint64_t offset, float score) {
    if (total_order_key(score) < threshold) return;
    top.push(ScoredCandidate{chunks.chunk_id(offset), offset, score});
    if (top.full()) threshold = total_order_key(top.worst().score);
  };
  for (std::size_t first = 0; first < offsets.size(); first += kGroup) {
    std::size_t m = 0;
    for (std::size_t i = first; i < std::min(first + kGroup, offsets.size()); ++i) {
      // Each group of up to 256 offsets is first reduced to live, in-range ones. This keeps the
      // fixed stack buffers and the store call to rows that can be scored.
      if (offsets[i] < chunk_count && !chunks.deleted(offsets[i])) live[m++] = offsets[i];
    }
    const std::span<const std::uint64_t> group(live, m);
    // If the batched call fails for any row, the group is rescored one row at a time, and rows
    // that still fail are left out.
    if (store_.score_listed(query, group, dimension_, scores, scratch)) {
      for (std::size_t i = 0; i < m; ++i) offer(live[i], scores[i]);
      continue;
    }
    // Some row cannot be scored: row by row, passing over those.
    for (const std::uint64_t offset : group) {
      if (auto score = store_.score_at(query, offset, dimension_)) offer(offset, *score);
    }
  }
  return finish_scan(std::move(top));
}

Result<std::vector<SearchHit>> ExactVectorIndex::scan_live(const EncodedQuery& query,
                                                           std::uint64_t limit) const {
  // Every live offset is scored. Live offsets are exactly the chunks that are
  // not tombstoned, so the chunk table is only read for rows that may enter
  // the top k; contiguous runs of rows are scored in batches.
  constexpr std::uint64_t kBatch = 512;
  ScoredCandidateTopK top(limit);
  // The bound is taken from the corpus once; offer drops any offset at or past it.
  const std::uint64_t chunk_count = corpus_.chunk_count();
  float scores[kBatch];
  // Scores whose total-order key is below the current k-th best cannot enter.
  std::int32_t threshold = std::numeric_limits<std::int32_t>::min();
  auto offer = [&](std::uint64_t offset, float score) {
    if (offset >= chunk_count || total_order_key(score) < threshold) return;
    top.push(ScoredCandidate{corpus_.chunks().chunk_id(offset), offset, score});
    if (top.full()) threshold = total_order_key(top.worst().score);
  };
  auto flush = [&](std::uint64_t first, std::uint64_t count) {
    if (count == 0) return;
    // The batch path checks the threshold before calling offer, which repeats the check and does
    // the chunk table lookup.
    if (store_.score_rows(query, first, count, dimension_, scores)) {
      for (std::uint64_t i = 0; i < count; ++i) {
        if (total_order_key(scores[i]) >= threshold) [[unlikely]]
          offer(first + i, scores[i]);
      }
      return;
    }
    // If a batch cannot be scored as a whole, each row is scored alone and unscorable rows are
    // left out.
    for (std::uint64_t i = 0; i < count; ++i) {
      if (auto score = store_.score_at(query, first + i, dimension_)) offer(first + i, *score);
    }
  };
  // With no tombstones, the offsets 0 to chunk_count - 1 are all live and are scored in blocks of
  // 512.
  if (corpus_.tombstoned_chunk_count() == 0) {
    // Every row is live: walk them in order without consulting the live set.
    for (std::uint64_t first = 0; first < chunk_count; first += kBatch) {
      flush(first, std::min(kBatch, chunk_count - first));
    }
    return finish_scan(std::move(top));
  }
  std::uint64_t run_start = 0, run_length = 0;
  corpus_.active_offsets().for_each([&](std::uint64_t offset) {
    // Ascending live offsets are grouped into consecutive runs of at most 512, the size of the
    // score buffer. For live offsets 3, 4, 5 and 9, the first call flushes an empty run, 3 to 5
    // goes as one batch of 3, and 9 starts a new run flushed after the walk.
    if (run_length != 0 && offset == run_start + run_length && run_length < kBatch) {
      ++run_length;
      return;
    }
    flush(run_start, run_length);
    run_start = offset;
    run_length = 1;
  });
  flush(run_start, run_length);
  return finish_scan(std::move(top));
}

std::vector<SearchHit> ExactVectorIndex::finish_scan(ScoredCandidateTopK top) const {
  std::vector<SearchHit> hits;
  // The heap yields its candidates in sorted order, and the hits keep that order.
  auto sorted = std::move(top).into_sorted_vec();
  hits.reserve(sorted.size());
  for (const auto& c : sorted) {
    // The document id is read from the chunk table at the offset. The raw score fills both the
    // score and vector_score fields.
    hits.push_back(SearchHit{std::string(corpus_.chunks().document_id(c.offset)), c.chunk_id,
                             c.score, c.score});
  }
  return hits;
}

std::vector<std::uint64_t> ExactVectorIndex::candidate_offsets(const CandidateScope& scope) const {
  std::vector<std::uint64_t> offsets;
  offsets.reserve(scope.size());
  // Chunk ids in the scope that the corpus no longer knows are dropped.
  scope.for_each([&](std::uint64_t id) {
    if (auto offset = corpus_.offset_of(id)) offsets.push_back(*offset);
  });
  // Chunk ids and offsets mostly ascend together.
  if (!std::is_sorted(offsets.begin(), offsets.end())) std::sort(offsets.begin(), offsets.end());
  return offsets;
}

Result<std::vector<SearchHit>> ExactVectorIndex::search_vector_in_candidates(
    std::span<const float> embedding, std::uint64_t limit, const Filter* filter,
    const CandidateScope& scope) const {
  TB_TRY(corpus_.validate_candidate_scope(scope));
  if (embedding.size() != dimension_)
    return fail(errors::DimensionMismatch{dimension_, embedding.size()});
  // Either a limit of 0 or an empty scope returns nothing, after the scope and dimension checks.
  if (limit == 0 || scope.size() == 0) return std::vector<SearchHit>{};
  return search_vector_in_candidates(embedding, limit, filter, scope, candidate_offsets(scope));
}

Result<std::vector<SearchHit>> ExactVectorIndex::search_vector_in_candidates(
    std::span<const float> embedding, std::uint64_t limit, const Filter* filter,
    const CandidateScope& scope, std::span<const std::uint64_t> offsets) const {
  TB_TRY(corpus_.validate_candidate_scope(scope));
  if (embedding.size() != dimension_)
    return fail(errors::DimensionMismatch{dimension_, embedding.size()});
  if (limit == 0 || scope.size() == 0) return std::vector<SearchHit>{};
  TB_ASSIGN_OR_RETURN(auto encoded, encode_query(embedding));
  // Without a filter, the scope's offsets are scored directly; scan_offsets drops dead ones.
  if (filter == nullptr) return scan_offsets(encoded, limit, offsets);
  TB_ASSIGN_OR_RETURN(auto set, metadata_index_.candidate_set(*filter));
  // The scope is intersected with the index's candidate set, keeping the ascending offset order.
  if (set) {
    std::vector<std::uint64_t> kept;
    kept.reserve(offsets.size());
    for (std::uint64_t o : offsets) {
      if (set->contains(o)) kept.push_back(o);
    }
    // The set holds exactly the matching chunks when the filter narrows
    // exactly: no chunk's metadata needs reading.
    if (index_narrowing_is_exact(*filter)) return scan_offsets(encoded, limit, kept);
    return scan(encoded, limit, filter, [&](auto&& visit) {
      for (std::uint64_t o : kept) visit(o);
    });
  }
  // When the index cannot narrow the filter, every scope offset's metadata is checked.
  return scan(encoded, limit, filter, [&](auto&& visit) {
    for (std::uint64_t o : offsets) visit(o);
  });
}

// ---------------------------------------------------------------- batch vector search

namespace {
// The dimension of each of query_count queries stored one after another.
Result<std::size_t> batch_dimension(std::span<const float> embeddings, std::size_t query_count) {
  // Callers return early on a query_count of 0, so the division is safe. For example, 12 floats
  // over 3 queries give dimension 4, and 13 floats fail.
  if (embeddings.size() % query_count != 0) {
    return fail(errors::InvalidQueryParameter{"embeddings", "the embeddings do not split into " +
                                                                std::to_string(query_count) +
                                                                " queries of one dimension"});
  }
  return embeddings.size() / query_count;
}
}  // namespace

Result<std::vector<std::uint64_t>> ExactVectorIndex::searchable_offsets(
    const Filter* filter) const {
  // Lists the offsets a single search with this filter would visit, in ascending order, so a batch
  // can share one list across all its queries.
  const ChunkTable& chunks = corpus_.chunks();
  const std::uint64_t chunk_count = chunks.size();
  std::vector<std::uint64_t> offsets;
  if (filter == nullptr) {
    // As scan_live: every row when nothing is tombstoned, else the live set.
    if (corpus_.tombstoned_chunk_count() == 0) {
      offsets.resize(chunk_count);
      for (std::uint64_t i = 0; i < chunk_count; ++i) offsets[i] = i;
      return offsets;
    }
    offsets.reserve(corpus_.active_chunk_count());
    corpus_.active_offsets().for_each([&](std::uint64_t offset) {
      if (offset < chunk_count) offsets.push_back(offset);
    });
    return offsets;
  }
  TB_ASSIGN_OR_RETURN(auto candidates, metadata_index_.candidate_set(*filter));
  if (candidates && index_narrowing_is_exact(*filter)) {
    // As scan_offsets over the candidate set.
    offsets = candidates->to_vector();
    // Stale or tombstoned offsets in an exact candidate set are removed here, since scan_batch
    // does not check for them.
    std::erase_if(offsets, [&](std::uint64_t o) { return o >= chunk_count || chunks.deleted(o); });
    return offsets;
  }
  // As scan: the candidates (or every live offset) whose chunk matches.
  std::optional<TallowbridgeError> error;
  // As in scan, the first filter error is kept and ends the collection, and it is raised after the
  // walk.
  auto visit = [&](std::uint64_t offset) {
    if (error || offset >= chunk_count || chunks.deleted(offset)) return;
    auto ok = filter->matches(chunks.metadata(offset));
    if (!ok) {
      error = std::move(ok.error());
      return;
    }
    if (*ok) offsets.push_back(offset);
  };
  if (candidates) {
    candidates->for_each(visit);
  } else {
    corpus_.active_offsets().for_each(visit);
  }
  if (error) return std::unexpected(std::move(*error));
  return offsets;
}

bool ExactVectorIndex::score_tile_one_by_one(std::span<const EncodedQuery> queries,
                                             std::span<const std::uint64_t> tile, float* out,
                                             ScoreBlockScratch& scratch) const {
  // The tile is ascending and has no repeats, so it is one unbroken run exactly when its span
  // equals its size. For offsets 10 to 13, 13 - 10 + 1 = 4.
  const bool contiguous = tile.back() - tile.front() + 1 == tile.size();
  for (std::size_t q = 0; q < queries.size(); ++q) {
    // Query q's scores for the tile go in row q of the output, tile.size() floats per row, the
    // same layout score_block fills.
    float* const row_scores = out + q * tile.size();
    const bool scored =
        contiguous ? store_.score_rows(queries[q], tile.front(), tile.size(), dimension_, row_scores)
                   : store_.score_listed(queries[q], tile, dimension_, row_scores, scratch);
    if (!scored) return false;
  }
  return true;
}

std::vector<std::vector<SearchHit>> ExactVectorIndex::scan_batch(
    std::span<const EncodedQuery> queries, std::uint64_t limit,
    std::span<const std::uint64_t> offsets) const {
  const std::size_t query_count = queries.size();
  EncodedQueryBatch batch(store_.encoding(), dimension_);
  for (const EncodedQuery& q : queries) batch.append(q);

  // A tile of rows of about 256 KiB stays in L2 while every block of queries
  // passes over it; a block of queries stays in L1 while each row of the
  // tile meets all of it.
  const std::size_t element_bytes = store_.encoding() == VectorEncoding::F32                 ? 4
                                    : store_.encoding() == VectorEncoding::I8ScalarQuantized ? 1
                                                                                             : 2;
  // The i8 block kernel takes all the queries (up to 256) at a time. Where
  // that does not pay, the i8 queries score each tile with the single-query
  // kernel, one query after another, the tile staying in L2 after the first.
  const bool quantized = store_.encoding() == VectorEncoding::I8ScalarQuantized;
  const bool few = quantized && !dot_i8::block_pays(query_count, dimension_);
  // For f32 rows of dimension 384, a row takes 1,536 bytes. That gives 170 rows per tile (256 KiB
  // / 1,536) and 10 queries per block (16 KiB / 1,536).
  const std::size_t row_bytes = std::max<std::size_t>(1, dimension_ * element_bytes);
  const std::size_t tile_rows =
      std::clamp<std::size_t>((quantized && !few ? 96 << 10 : 256 << 10) / row_bytes, 32, 4096);
  const std::size_t block_queries =
      quantized ? 256 : std::clamp<std::size_t>((16 << 10) / row_bytes, 1, 128);

  std::vector<ScoredCandidateTopK> tops;
  tops.reserve(query_count);
  for (std::size_t q = 0; q < query_count; ++q) tops.emplace_back(limit, 1024);
  // Scores whose total-order key is below a query's k-th best cannot enter.
  std::vector<std::int32_t> thresholds(query_count, std::numeric_limits<std::int32_t>::min());
  // The buffer holds one tile's scores for one block of queries at a time.
  std::vector<float> scores(tile_rows * std::min(block_queries, query_count));
  ScoreBlockScratch scratch;
  const ChunkTable& chunks = corpus_.chunks();
  auto offer = [&](std::size_t q, std::uint64_t offset, float score) {
    if (total_order_key(score) < thresholds[q]) return;
    tops[q].push(ScoredCandidate{chunks.chunk_id(offset), offset, score});
    if (tops[q].full()) thresholds[q] = total_order_key(tops[q].worst().score);
  };
  for (std::size_t first = 0; first < offsets.size(); first += tile_rows) {
    const auto tile = offsets.subspan(first, std::min(tile_rows, offsets.size() - first));
    for (std::size_t q0 = 0; q0 < query_count; q0 += block_queries) {
      const std::size_t n = std::min(block_queries, query_count - q0);
      // On success, the scores for query q0 + q and tile row j are at scores[q * tile.size() + j].
      if (few ? score_tile_one_by_one(queries.subspan(q0, n), tile, scores.data(), scratch)
              : store_.score_block(batch, q0, n, tile, dimension_, scores.data(), scratch)) {
        for (std::size_t q = 0; q < n; ++q) {
          const float* row_scores = scores.data() + q * tile.size();
          const std::size_t count = tile.size();
          // Scores are screened 16 at a time without branching (few pass
          // once the heap is full); a group with a passing score is offered
          // one by one.
          std::size_t i = 0;
          for (; i + 16 <= count; i += 16) {
            // A group is handed to offer only if one of its 16 keys reaches this query's
            // threshold; the rows left over after the last full group are offered singly.
            if (any_total_order_key_at_least(row_scores + i, thresholds[q0 + q])) [[unlikely]] {
              for (std::size_t j = i; j < i + 16; ++j) offer(q0 + q, tile[j], row_scores[j]);
            }
          }
          for (; i < count; ++i) offer(q0 + q, tile[i], row_scores[i]);
        }
        continue;
      }
      // Some row of the tile cannot be scored: score pair by pair, skipping
      // what a single search skips.
      for (std::size_t q = q0; q < q0 + n; ++q) {
        for (std::uint64_t offset : tile) {
          if (auto score = store_.score_at(queries[q], offset, dimension_))
            offer(q, offset, *score);
        }
      }
    }
  }
  std::vector<std::vector<SearchHit>> out;
  out.reserve(query_count);
  // Each query's heap becomes its own hit list, in query order.
  for (auto& top : tops) out.push_back(finish_scan(std::move(top)));
  return out;
}

Result<std::vector<std::vector<SearchHit>>> ExactVectorIndex::search_batch(
    std::span<const float> embeddings, std::size_t query_count, std::uint64_t limit,
    const Filter* filter) const {
  // A query count of 0 returns before batch_dimension, which divides by the count.
  if (query_count == 0) return std::vector<std::vector<SearchHit>>{};
  TB_ASSIGN_OR_RETURN(const std::size_t d, batch_dimension(embeddings, query_count));
  if (d != dimension_) return fail(errors::DimensionMismatch{dimension_, d});
  // A limit of 0 gives one empty list per query, after the dimension checks.
  if (limit == 0) return std::vector<std::vector<SearchHit>>(query_count);
  std::vector<EncodedQuery> encoded;
  encoded.reserve(query_count);
  for (std::size_t q = 0; q < query_count; ++q) {
    // Query q uses floats q*d to q*d + d - 1 of the flat embeddings.
    TB_ASSIGN_OR_RETURN(auto e, encode_query(embeddings.subspan(q * d, d)));
    encoded.push_back(std::move(e));
  }
  // The searchable offsets are worked out once and shared by every query; a filter error fails the
  // whole batch.
  TB_ASSIGN_OR_RETURN(const auto offsets, searchable_offsets(filter));
  return scan_batch(encoded, limit, offsets);
}

// ---------------------------------------------------------------- keyword search

Result<std::vector<KeywordHit>> ExactVectorIndex::keyword_hits(std::vector<Bm25Hit> hits,
                                                               const Filter* filter,
                                                               std::uint64_t k) const {
  std::vector<KeywordHit> out;
  for (auto& hit : hits) {
    // BM25 hits come in score order. Walking stops once k hits have passed, so later hits are
    // never checked.
    if (out.size() >= k) break;
    const auto chunk = live_chunk(hit.chunk_id);
    // Chunks that are no longer live are skipped; a filter error on a live chunk fails the whole
    // search.
    if (!chunk) continue;
    if (filter != nullptr) {
      TB_ASSIGN_OR_RETURN(const bool matches, filter->matches(chunk->metadata));
      if (!matches) continue;
    }
    out.push_back(KeywordHit{std::string(chunk->document_id), std::move(hit.matched_terms),
                             hit.chunk_id, hit.score});
  }
  return out;
}

Result<std::optional<std::vector<std::uint64_t>>> ExactVectorIndex::keyword_candidate_ids(
    const Filter* filter) const {
  std::optional<std::vector<std::uint64_t>> ids;
  // No value means no restriction: there is no filter, or the index cannot narrow it. The caller
  // then searches without an id list.
  if (filter == nullptr) return ids;
  TB_ASSIGN_OR_RETURN(auto set, metadata_index_.candidate_set(*filter));
  if (set) {
    ids.emplace();
    ids->reserve(set->size());
    const ChunkTable& chunks = corpus_.chunks();
    // Offsets ascend, and so do the ids of the chunks at them unless a
    // compaction or a load has numbered them otherwise.
    bool ascending = true;
    set->for_each([&](std::uint64_t offset) {
      // Only live, in-range offsets give ids.
      if (offset >= chunks.size() || chunks.deleted(offset)) return;
      const std::uint64_t id = chunks.chunk_id(offset);
      // An id at or below the previous one marks the list unsorted. For example, ids 4, 9, 7
      // trigger the sort, which gives 4, 7, 9 and removes any repeats.
      if (!ids->empty() && id <= ids->back()) ascending = false;
      ids->push_back(id);
    });
    if (!ascending) {
      std::sort(ids->begin(), ids->end());
      ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
    }
  }
  return ids;
}

Result<std::vector<KeywordHit>> ExactVectorIndex::keyword_search_among(
    std::string_view text, std::uint64_t k, const Filter* filter,
    const std::vector<std::uint64_t>* ids, const Bm25Statistics* statistics) const {
  // An empty id list means no chunk matches the filter, so the search ends before BM25 is
  // consulted.
  if (ids != nullptr && ids->empty()) return std::vector<KeywordHit>{};
  // An index built without BM25 cannot answer keyword queries.
  if (!bm25_) return fail(errors::RetrievalStateUnavailable{"hybrid"});
  std::vector<Bm25Hit> hits;
  if (filter != nullptr && ids != nullptr) {
    // With a narrowed id list, BM25 searches only those chunks. The filter is still checked
    // against each hit in keyword_hits.
    hits = bm25_->search_among(text, k, *ids, Bm25Walk::kAuto, statistics);
  } else {
    // Without a filter the best k; with one the index cannot narrow, every
    // hit, checked against the filter below.
    const std::optional<std::size_t> limit =
        filter == nullptr ? std::optional<std::size_t>(k) : std::nullopt;
    hits = statistics != nullptr ? bm25_->search_with_statistics(text, *statistics, limit)
                                 : bm25_->search_with_limit(text, limit);
  }
  // The hits are cut to the k live chunks that match the filter, in BM25 order.
  return keyword_hits(std::move(hits), filter, k);
}

Result<Bm25Statistics> ExactVectorIndex::keyword_statistics(std::string_view text) const {
  if (!bm25_) return fail(errors::RetrievalStateUnavailable{"hybrid"});
  return bm25_->statistics(text);
}

Result<std::vector<KeywordHit>> ExactVectorIndex::keyword_search_with_statistics(
    std::string_view text, std::uint64_t k, const Filter* filter,
    const Bm25Statistics& statistics) const {
  // Both keyword entry points return nothing for k of 0, before any filter work.
  if (k == 0) return std::vector<KeywordHit>{};
  TB_ASSIGN_OR_RETURN(auto ids, keyword_candidate_ids(filter));
  return keyword_search_among(text, k, filter, ids ? &*ids : nullptr, &statistics);
}

Result<std::vector<KeywordHit>> ExactVectorIndex::keyword_search_candidates(
    std::string_view text, std::uint64_t k, const Filter* filter) const {
  if (k == 0) return std::vector<KeywordHit>{};
  TB_ASSIGN_OR_RETURN(auto ids, keyword_candidate_ids(filter));
  return keyword_search_among(text, k, filter, ids ? &*ids : nullptr);
}

Result<std::vector<KeywordHit>> ExactVectorIndex::keyword_search_text_in_candidates(
    std::string_view text, std::uint64_t k, const Filter* filter,
    const CandidateScope& scope) const {
  TB_TRY(corpus_.validate_candidate_scope(scope));
  if (k == 0 || scope.size() == 0) return std::vector<KeywordHit>{};
  // The scope is narrowed by the filter first, so the hits are passed on with no filter to check
  // again.
  TB_ASSIGN_OR_RETURN(auto narrowed, corpus_.filter_candidate_scope(scope, filter));
  if (!bm25_) return fail(errors::RetrievalStateUnavailable{"hybrid"});
  return keyword_hits(bm25_->search_top_k_in_scope(text, k, &narrowed), nullptr, k);
}

// ---------------------------------------------------------------- hybrid search

Result<std::vector<HybridHit>> ExactVectorIndex::fuse(std::vector<SearchHit> vector_hits,
                                                      std::vector<KeywordHit> keyword_hits,
                                                      const HybridQuery& query) const {
  TB_ASSIGN_OR_RETURN(auto candidates,
                      fuse_hybrid_candidates(std::move(vector_hits), std::move(keyword_hits),
                                             query.fusion, query.limit));
  // Fusion cuts to the query limit; materialize then drops chunks that are no longer live.
  return materialize(std::move(candidates), query);
}

std::vector<HybridHit> ExactVectorIndex::materialize(std::vector<HybridCandidate> candidates,
                                                     const HybridQuery& query) const {
  std::vector<HybridHit> hits;
  // Liveness is checked after the cut, so a dropped chunk is not replaced and the result can hold
  // fewer than limit hits.
  const std::size_t n = std::min<std::uint64_t>(candidates.size(), query.limit);
  hits.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!live_chunk(candidates[i].chunk_id)) continue;
    HybridHit hit;
    // The fused candidate fields are moved into the hit's base part, and the query's fusion is
    // copied alongside.
    static_cast<HybridCandidate&>(hit) = std::move(candidates[i]);
    hit.fusion = query.fusion;
    hits.push_back(std::move(hit));
  }
  return hits;
}

namespace {
struct Sides {
  bool vector = true;
  bool keyword = true;
};
// Rank fusion always uses both sides. Weighted fusion uses only a side whose weight is above zero:
// alpha 1 turns the keyword side off, and alpha 0 turns the vector side off.
Sides sides_of(const HybridFusion& fusion) {
  Sides s;
  if (const auto* w = std::get_if<WeightedFusion>(&fusion)) {
    s.vector = w->vector_weight > 0.0f;
    s.keyword = w->keyword_weight > 0.0f;
  }
  return s;
}
}  // namespace

Result<std::vector<HybridHit>> ExactVectorIndex::hybrid_search(const HybridQuery& query) const {
  const Sides sides = sides_of(query.fusion);
  // The embedding's dimension matters only when the vector side runs, so a keyword-only query may
  // carry any embedding.
  if (sides.vector && query.embedding.size() != dimension_) {
    return fail(errors::DimensionMismatch{dimension_, query.embedding.size()});
  }
  // A limit of 0 returns nothing before the fusion is validated.
  if (query.limit == 0) return std::vector<HybridHit>{};
  TB_TRY(validate_hybrid_fusion(query.fusion));
  const Filter* filter = query.filter ? &*query.filter : nullptr;
  std::vector<SearchHit> vector_hits;
  if (sides.vector) {
    TB_ASSIGN_OR_RETURN(
        auto r, search(SearchQuery{query.embedding, query.filter, query.vector_candidates}));
    vector_hits = std::move(r);
  }
  std::vector<KeywordHit> keyword_hits_list;
  if (sides.keyword) {
    // The keyword side fetches up to keyword_candidates hits, restricted by the same filter.
    TB_ASSIGN_OR_RETURN(auto r,
                        keyword_search_candidates(query.text, query.keyword_candidates, filter));
    keyword_hits_list = std::move(r);
  }
  return fuse(std::move(vector_hits), std::move(keyword_hits_list), query);
}

Result<std::vector<std::vector<HybridHit>>> ExactVectorIndex::hybrid_search_batch(
    const HybridQuery& shared, std::span<const std::string> texts,
    std::span<const float> embeddings) const {
  const std::size_t query_count = texts.size();
  if (query_count == 0) return std::vector<std::vector<HybridHit>>{};
  TB_ASSIGN_OR_RETURN(const std::size_t d, batch_dimension(embeddings, query_count));
  const Sides sides = sides_of(shared.fusion);
  // The dimension is worked out from the flat embeddings and the number of texts, one query per
  // text.
  if (sides.vector && d != dimension_) return fail(errors::DimensionMismatch{dimension_, d});
  if (shared.limit == 0) return std::vector<std::vector<HybridHit>>(query_count);
  TB_TRY(validate_hybrid_fusion(shared.fusion));
  const Filter* filter = shared.filter ? &*shared.filter : nullptr;
  // Whatever fails on the vector side fails alike for every query (the same
  // offsets are read), so running it first for all of them raises what the
  // first query alone would.
  std::vector<std::vector<SearchHit>> vector_hits(query_count);
  if (sides.vector) {
    // The batch vector search returns one hit list per query, in the order of the texts.
    TB_ASSIGN_OR_RETURN(vector_hits,
                        search_batch(embeddings, query_count, shared.vector_candidates, filter));
  }
  std::optional<std::vector<std::uint64_t>> keyword_ids;
  // A keyword candidate count of 0 skips the keyword side for every query.
  const bool keyword_side = sides.keyword && shared.keyword_candidates != 0;
  if (keyword_side) {
    // The filtered id list is worked out once and shared by every query's keyword search.
    TB_ASSIGN_OR_RETURN(keyword_ids, keyword_candidate_ids(filter));
  }
  std::vector<std::vector<HybridHit>> out;
  out.reserve(query_count);
  for (std::size_t q = 0; q < query_count; ++q) {
    std::vector<KeywordHit> keyword_hits_list;
    if (keyword_side) {
      TB_ASSIGN_OR_RETURN(keyword_hits_list,
                          keyword_search_among(texts[q], shared.keyword_candidates, filter,
                                               keyword_ids ? &*keyword_ids : nullptr));
    }
    TB_ASSIGN_OR_RETURN(auto hits,
                        fuse(std::move(vector_hits[q]), std::move(keyword_hits_list), shared));
    out.push_back(std::move(hits));
  }
  return out;
}

Result<std::vector<HybridHit>> ExactVectorIndex::hybrid_search_in_candidates(
    const HybridQuery& query, const CandidateScope& scope) const {
  TB_TRY(corpus_.validate_candidate_scope(scope));
  // When the vector side is off, no offsets are needed, so candidate_offsets is skipped and an
  // empty span is passed.
  if (!sides_of(query.fusion).vector) return hybrid_search_in_candidates(query, scope, {});
  return hybrid_search_in_candidates(query, scope, candidate_offsets(scope));
}

Result<std::vector<HybridHit>> ExactVectorIndex::hybrid_search_in_candidates(
    const HybridQuery& query, const CandidateScope& scope,
    std::span<const std::uint64_t> offsets) const {
  // This overload takes precomputed offsets and repeats the checks, since it can also be called
  // directly.
  TB_TRY(corpus_.validate_candidate_scope(scope));
  const Sides sides = sides_of(query.fusion);
  if (sides.vector && query.embedding.size() != dimension_) {
    return fail(errors::DimensionMismatch{dimension_, query.embedding.size()});
  }
  // Either a limit of 0 or an empty scope returns nothing, before the fusion is validated.
  if (query.limit == 0 || scope.size() == 0) return std::vector<HybridHit>{};
  TB_TRY(validate_hybrid_fusion(query.fusion));
  const Filter* filter = query.filter ? &*query.filter : nullptr;
  std::vector<SearchHit> vector_hits;
  if (sides.vector) {
    TB_ASSIGN_OR_RETURN(
        auto r, search_vector_in_candidates(query.embedding, query.vector_candidates, filter, scope,
                                            offsets));
    vector_hits = std::move(r);
  }
  std::vector<KeywordHit> keyword_hits_list;
  if (sides.keyword) {
    TB_ASSIGN_OR_RETURN(auto r, keyword_search_text_in_candidates(
                                    query.text, query.keyword_candidates, filter, scope));
    keyword_hits_list = std::move(r);
  }
  return fuse(std::move(vector_hits), std::move(keyword_hits_list), query);
}

// ---------------------------------------------------------------- size estimate

SizeEstimate ExactVectorIndex::size_estimate() const {
  // Fixed per-chunk costs are 8 bytes for the id, 1 for the tombstone flag and 8 for the version.
  // For 1,000 chunks that is 8,000, 1,000 and 8,000 bytes.
  SizeEstimate e;
  const std::uint64_t n = corpus_.chunk_count();
  e.vectors = store_.estimated_payload_bytes();
  e.chunk_ids = 8 * n;
  // Every chunk is counted, tombstoned ones included, since they still take space until
  // compaction.
  for (ChunkView chunk : corpus_.chunks()) {
    e.document_ids = saturating_add(e.document_ids, chunk.document_id.size());
    e.texts = saturating_add(e.texts, chunk.text.size());
    e.chunk_metadata =
        saturating_add(e.chunk_metadata, estimated_metadata_payload_bytes(chunk.metadata));
  }
  e.tombstone_flags = n;
  e.versions = 8 * n;
  // 8 bytes per active chunk, plus 16 per entry in the corpus's chunk offset table.
  e.offset_tables =
      saturating_add(8 * corpus_.active_chunk_count(), 16 * corpus_.chunk_offsets_length());
  if (bm25_) {
    e.bm25 = saturating_add(
        saturating_add(bm25_->term_bytes(), 16 * bm25_->posting_count() + 8 * bm25_->term_count()),
        16 * bm25_->chunk_length_count() + 8 * bm25_->active_chunk_count());
  }
  e.filter_index = metadata_index_.estimated_payload_bytes();
  e.records = corpus_.estimated_record_bytes();
  std::uint64_t identities = 0;
  corpus_.for_each_chunk_identity([&](std::string_view record_id, std::string_view chunk_key,
                                      std::uint64_t) {
    // Each identity costs its record id and chunk key lengths plus 8 bytes, added with saturation.
    identities = saturating_add(identities, saturating_add(record_id.size() + chunk_key.size(), 8));
  });
  // The identity total is counted twice into the estimate.
  e.identities = saturating_add(identities, identities);
  return e;
}

}  // namespace tallowbridge
