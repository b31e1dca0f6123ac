// Builds a retrieval database from canonical records with keyed, embedded
// chunks. The exact index is created lazily: the embedding length of the
// first chunk stored fixes the dimension, and records without chunks that
// arrive before that are held back and replayed first.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/error.h"
#include "core/index/index.h"
#include "core/records/metadata.h"
#include "core/records/record_store.h"
#include "core/records/types.h"
#include "core/retrieval/retrieval_database.h"
#include "core/vector/vector.h"

namespace tallowbridge {

struct PendingRecord {
  Record record;
  MetadataMap projected_metadata;
  std::vector<RecordChunkInput> chunks;  // always empty
};

class RetrievalDatabaseBuilder {
 public:
  RetrievalDatabaseBuilder(CorpusId corpus_id, VectorMetric metric, VectorEncoding encoding)
      : corpus_id_(std::move(corpus_id)), metric_(metric), encoding_(encoding) {}

  // Stores the record and its chunks; returns the new chunk ids in input
  // order. Every failure leaves the builder as it was.
  Result<std::vector<std::uint64_t>> upsert_record(Record record, MetadataMap projected_metadata,
                                                   std::vector<RecordChunkInput> chunks);
  // One record of type "Document" with one chunk keyed by the document id.
  Result<std::vector<std::uint64_t>> upsert_document(const Document& document,
                                                     std::vector<float> embedding);

  // The fixed dimension, once a record with chunks has been stored.
  std::optional<std::uint64_t> dimension() const {
    return database_ ? std::optional<std::uint64_t>(database_->dimension()) : std::nullopt;
  }
  const CorpusId& corpus_id() const { return corpus_id_; }
  std::size_t pending_count() const { return pending_.size(); }

  // Consumes the builder. Fails with MissingEmbedding when no record with
  // chunks was ever stored.
  static Result<RetrievalDatabase> build(RetrievalDatabaseBuilder builder);

 private:
  CorpusId corpus_id_;
  std::vector<PendingRecord> pending_;
  std::optional<ExactVectorIndex> database_;
  VectorMetric metric_;
  VectorEncoding encoding_;
};

}  // namespace tallowbridge
