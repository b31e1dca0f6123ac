// The graph engine, the graph database and its builder.
//
// An engine is a canonical schema with the graph built from one corpus under
// it. A graph database is a corpus index plus the engine over it: it answers
// graph queries and projects their results onto the corpus's chunks, and it
// never changes once built. Its builder fills a corpus index record by record
// and builds the engine at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/corpus/corpus_index.h"
#include "core/filter/filter.h"
#include "core/records/metadata.h"
#include "core/records/record_store.h"
#include "core/records/types.h"
#include "graph/model/graph_error.h"
#include "graph/db/lease.h"
#include "graph/query/projection.h"
#include "graph/query/query.h"
#include "graph/model/schema.h"
#include "graph/model/storage.h"

namespace tallowbridge::graph {

struct GraphSnapshotPayload;

class GraphEngine {
 public:
  // Canonicalises `schema` and builds the graph of `corpus` under it.
  static GraphExpected<GraphEngine> build(const CorpusIndex& corpus, const GraphSchema& schema);
  // An engine from parts already checked against each other.
  static GraphEngine from_parts(GraphSchema canonical_schema, GraphStorage storage);
  // Reads a snapshot payload written for the active corpus (decode_snapshot
  // in graph/format/snapshot.h).
  static GraphExpected<GraphEngine> from_snapshot_payload(const CorpusIndex& active,
                                                          const GraphSnapshotPayload& payload);

  const GraphSchema& schema() const noexcept { return schema_; }
  const GraphStorage& storage() const noexcept { return *storage_; }
  // Results share the storage, so they can be read after the engine is gone.
  const std::shared_ptr<const GraphStorage>& shared_storage() const noexcept { return storage_; }

  // Runs the query over the graph with the corpus's id and generation.
  GraphExpected<GraphResult> graph_query(const CorpusIndex& corpus, const GraphQuery& query,
                                         const CancellationToken* cancellation) const {
    auto result = graph::graph_query(storage_, query, corpus.corpus_id().view(),
                                     corpus.generation(), cancellation);
    if (result) result->fingerprint = fingerprint_;
    return result;
  }
  GraphExpected<CandidateProjection> project_candidates(const CorpusIndex& corpus,
                                                        const GraphResult& result) const {
    return graph::project_candidates(corpus, *storage_, result, fingerprint_.get());
  }
  // project_candidates, then its members matching `filter` (all without one)
  // as identities.
  GraphExpected<GraphCandidateProjection> project_candidate_identities(const CorpusIndex& corpus,
                                                                       const GraphResult& result,
                                                                       const Filter* filter) const;

 private:
  GraphEngine(GraphSchema schema, std::shared_ptr<const GraphStorage> storage)
      : schema_(std::move(schema)),
        storage_(std::move(storage)),
        fingerprint_(std::make_shared<const GraphFingerprint>(schema_, storage_)) {}

  GraphSchema schema_;                           // canonical
  std::shared_ptr<const GraphStorage> storage_;  // never null
  std::shared_ptr<const GraphFingerprint> fingerprint_;  // never null; hashed when first needed
};

class GraphDatabase {
 public:
  GraphDatabase(CorpusIndex corpus, GraphEngine engine)
      : corpus_(std::move(corpus)), engine_(std::move(engine)) {}

  const CorpusIndex& corpus() const noexcept { return corpus_; }
  const GraphEngine& engine() const noexcept { return engine_; }

  // Runs the query over the graph with this corpus's id and generation.
  GraphExpected<GraphResult> graph_query(const GraphQuery& query,
                                         const CancellationToken* cancellation = nullptr) const {
    return engine_.graph_query(corpus_, query, cancellation);
  }
  GraphExpected<CandidateProjection> project_candidates(const GraphResult& result) const {
    return engine_.project_candidates(corpus_, result);
  }
  // project_candidates, then its members matching `filter` (all without one)
  // as identities.
  GraphExpected<GraphCandidateProjection> project_candidate_identities(const GraphResult& result,
                                                                       const Filter* filter) const {
    return engine_.project_candidate_identities(corpus_, result, filter);
  }

  // A database loaded from a directory holds its generation's lease until it
  // is dropped.
  void attach_lease(GenerationLease lease) { lease_.emplace(std::move(lease)); }

 private:
  CorpusIndex corpus_;
  GraphEngine engine_;
  std::optional<GenerationLease> lease_;
};

class GraphDatabaseBuilder {
 public:
  GraphDatabaseBuilder(CorpusId corpus_id, GraphSchema schema)
      : corpus_(std::move(corpus_id)), schema_(std::move(schema)) {}

  // Replaces the record and its chunks in the corpus; the new chunk ids in
  // input order.
  GraphExpected<std::vector<std::uint64_t>> upsert_input(Record record,
                                                         std::vector<CorpusChunkInput> chunks,
                                                         const MetadataMap& projected_metadata);
  // Replaces the record with one chunk of its content keyed by its id, or
  // with no chunk when it has no content.
  GraphExpected<std::vector<std::uint64_t>> upsert_record(Record record,
                                                          const MetadataMap& projected_metadata);

  // Builds the graph over everything upserted. Consumes the builder.
  GraphExpected<GraphDatabase> build() &&;

  const CorpusIndex& corpus() const noexcept { return corpus_; }

 private:
  CorpusIndex corpus_;
  GraphSchema schema_;  // as given
};

// The single chunk a graph record contributes: keyed by the record id, the
// record's content as text, no metadata of its own. Nothing without content.
GraphExpected<std::vector<CorpusChunkInput>> content_chunk(const Record& record);

}  // namespace tallowbridge::graph
