// The graph retrieval database: a retrieval database (vector, keyword and
// metadata indexes over a record corpus) with a graph built over the same
// corpus. A graph query's result restricts the next semantic or hybrid search
// to the chunks it projects onto. Built once, never changed afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/index/hybrid.h"
#include "core/index/index.h"
#include "core/records/metadata.h"
#include "core/records/record_store.h"
#include "core/retrieval/database_builder.h"
#include "core/retrieval/retrieval_database.h"
#include "graph/db/engine.h"
#include "graph/db/lease.h"
#include "graph/model/graph_error.h"
#include "graph/query/projection.h"
#include "graph/query/query.h"
#include "graph/model/schema.h"

namespace tallowbridge::graph {

class GraphRetrievalDatabase {
 public:
  // Builds the graph over the database's corpus under `schema`.
  static GraphExpected<GraphRetrievalDatabase> build(RetrievalDatabase database,
                                                     const GraphSchema& schema);
  // A database from parts already checked against each other.
  static GraphRetrievalDatabase from_parts(RetrievalDatabase database, GraphEngine engine) {
    return GraphRetrievalDatabase(std::move(database), std::move(engine));
  }

  const RetrievalDatabase& database() const noexcept { return database_; }
  const CorpusIndex& corpus() const noexcept { return database_.corpus(); }
  const GraphEngine& engine() const noexcept { return engine_; }
  GraphView graph() const noexcept { return GraphView(corpus(), engine_); }

  // The projection with the offsets the searches scan, for this database's
  // searches with the same result (see the overloads below).
  GraphExpected<PreparedProjection> prepare_projection(const GraphResult& result) const;

  GraphExpected<std::vector<SearchHit>> semantic_search(const SearchQuery& query) const;
  GraphExpected<std::vector<HybridHit>> hybrid_search(const HybridQuery& query) const;
  // The searches restricted to the chunks `result` projects onto; the
  // query's own filter applies inside them.
  GraphExpected<std::vector<SearchHit>> semantic_search_in_selection(
      const SearchQuery& query, const GraphResult& result) const;
  GraphExpected<std::vector<HybridHit>> hybrid_search_in_selection(const HybridQuery& query,
                                                                   const GraphResult& result) const;
  // The same, reusing `prepared` (null, or prepared for `result` by some
  // database) when this database prepared it: the database is immutable, so
  // the projection still holds. Otherwise as above.
  GraphExpected<std::vector<SearchHit>> semantic_search_in_selection(
      const SearchQuery& query, const GraphResult& result,
      const PreparedProjection* prepared) const;
  GraphExpected<std::vector<HybridHit>> hybrid_search_in_selection(
      const HybridQuery& query, const GraphResult& result,
      const PreparedProjection* prepared) const;

  // A database loaded from a directory holds its generation's lease until it
  // is dropped.
  void attach_lease(GenerationLease lease) { lease_.emplace(std::move(lease)); }

 private:
  GraphRetrievalDatabase(RetrievalDatabase database, GraphEngine engine);

  bool prepared_here(const PreparedProjection* prepared) const {
    return prepared != nullptr && prepared->database == serial_;
  }

  std::uint64_t serial_;  // unique in the process, never reused; copies share it
  RetrievalDatabase database_;
  GraphEngine engine_;
  std::optional<GenerationLease> lease_;
};

class GraphRetrievalDatabaseBuilder {
 public:
  GraphRetrievalDatabaseBuilder(CorpusId corpus_id, VectorMetric metric, VectorEncoding encoding,
                                GraphSchema schema)
      : builder_(std::move(corpus_id), metric, encoding), schema_(std::move(schema)) {}

  // A record without chunks.
  GraphExpected<std::vector<std::uint64_t>> upsert_record(Record record,
                                                          MetadataMap projected_metadata);
  // A record with its embedded chunks.
  GraphExpected<std::vector<std::uint64_t>> upsert_record_chunks(
      Record record, MetadataMap projected_metadata, std::vector<RecordChunkInput> chunks);
  // A record whose content becomes one chunk keyed by its id, with this
  // embedding. A record without content is refused (CoreMissingEmbedding)
  // before anything reaches the retrieval builder.
  GraphExpected<std::vector<std::uint64_t>> upsert_record_with_embedding(
      Record record, MetadataMap projected_metadata, std::vector<float> embedding);

  // Fixed by the first stored chunk's embedding.
  std::optional<std::uint64_t> dimension() const { return builder_.dimension(); }

  // The retrieval database, then the graph over its corpus. Consumes the
  // builder.
  GraphExpected<GraphRetrievalDatabase> build() &&;

 private:
  RetrievalDatabaseBuilder builder_;
  GraphSchema schema_;  // as given
};

}  // namespace tallowbridge::graph
