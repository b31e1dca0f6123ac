// The graph database and its builder.
//
// A graph database is a corpus index plus the engine over it (graph/db/
// engine.h): its view answers graph queries and projects their results onto
// the corpus's chunks, and it never changes once built. Its builder fills a
// corpus index record by record and builds the engine at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/corpus/corpus_index.h"
#include "core/records/metadata.h"
#include "core/records/record_store.h"
#include "core/records/types.h"
#include "graph/db/engine.h"
#include "graph/db/lease.h"
#include "graph/model/graph_error.h"
#include "graph/model/schema.h"

namespace tallowbridge::graph {

class GraphDatabase {
 public:
  GraphDatabase(CorpusIndex corpus, GraphEngine engine)
      : corpus_(std::move(corpus)), engine_(std::move(engine)) {}

  const CorpusIndex& corpus() const noexcept { return corpus_; }
  const GraphEngine& engine() const noexcept { return engine_; }
  GraphView graph() const noexcept { return GraphView(corpus_, engine_); }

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

}  // namespace tallowbridge::graph
