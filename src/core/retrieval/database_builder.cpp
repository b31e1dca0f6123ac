/*
 * Stores records and their embedded chunks into an exact vector index that does not exist until
 * the first record that carries chunks arrives. Records without chunks that come before then wait
 * in pending_, and are replayed into the new index ahead of that record. build then moves the
 * finished index into a read-only RetrievalDatabase.
 */
#include "core/retrieval/database_builder.h"

#include "core/retrieval/retrieval_index.h"

namespace tallowbridge {

Result<std::vector<std::uint64_t>> RetrievalDatabaseBuilder::upsert_record(
    Record record, MetadataMap projected_metadata, std::vector<RecordChunkInput> chunks) {
  // Validation comes first, so an invalid record is never queued or replayed.
  TB_TRY(record.validate());
  if (chunks.empty()) {
    if (!database_) {
      // No index exists yet to hold it, so it waits with its metadata and is stored once the
      // dimension is known.
      pending_.push_back(PendingRecord{std::move(record), std::move(projected_metadata), {}});
      return std::vector<std::uint64_t>{};
    }
    return database_->upsert_record(std::move(record), projected_metadata, {});
  }
  // Only the first chunk's embedding length is read here; it is compared with, or becomes, the
  // index dimension.
  const std::uint64_t n = chunks.front().embedding.size();
  if (n == 0) {
    return fail(
        errors::MissingEmbedding{"embedding must contain at least one value; pass the vector "
                                 "produced by your embedding model"});
  }
  if (database_) {
    // For example, an index of dimension 384 given a first chunk of 768 values fails with
    // DimensionMismatch{384, 768} and stores nothing.
    if (n != database_->dimension())
      return fail(errors::DimensionMismatch{database_->dimension(), n});
    return database_->upsert_record(std::move(record), projected_metadata, std::move(chunks));
  }

  // First record with chunks: create the index, replay the held-back
  // records, then store this one. Nothing of it is kept on failure.
  RetrievalConfiguration configuration;
  configuration.dimension = n;
  configuration.encoding = encoding_;
  configuration.metric = metric_;
  // The index is a local until the end, so any failure here or below returns with pending_ and
  // database_ unchanged.
  TB_ASSIGN_OR_RETURN(auto index,
                      try_with_retrieval_configuration_in_corpus(configuration, corpus_id_));
  for (const PendingRecord& pending : pending_) {
    // Queued records are replayed in arrival order, each again with no chunks.
    TB_ASSIGN_OR_RETURN(auto replayed,
                        index.upsert_record(pending.record, pending.projected_metadata, {}));
  }
  TB_ASSIGN_OR_RETURN(
      auto ids, index.upsert_record(std::move(record), projected_metadata, std::move(chunks)));
  // pending_ is cleared and the index installed only after every step succeeded, so the builder
  // changes all at once.
  pending_.clear();
  database_.emplace(std::move(index));
  return ids;
}

Result<std::vector<std::uint64_t>> RetrievalDatabaseBuilder::upsert_document(
    const Document& document, std::vector<float> embedding) {
  TB_ASSIGN_OR_RETURN(auto record_id, RecordId::create(document.document_id));
  Record record{std::move(record_id), RecordType::unchecked("Document"), {}, document.content};
  // The first entry from content_chunk supplies the chunk key and text; the caller's embedding is
  // attached to it.
  TB_ASSIGN_OR_RETURN(std::vector<CorpusChunkInput> content, content_chunk(record));
  std::vector<RecordChunkInput> chunks;
  chunks.push_back(RecordChunkInput{std::move(content[0].key), std::move(content[0].text),
                                    std::move(embedding), {}});
  return upsert_record(std::move(record), document.metadata, std::move(chunks));
}

Result<RetrievalDatabase> RetrievalDatabaseBuilder::build(RetrievalDatabaseBuilder builder) {
  // The builder is taken by value, so a caller must move it in.
  if (!builder.database_) {
    return fail(errors::MissingEmbedding{
        "at least one searchable document is required before building a retrieval database"});
  }
  return RetrievalDatabase(std::move(*builder.database_));
}

}  // namespace tallowbridge
