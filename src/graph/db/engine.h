// The graph engine, and the view of a corpus with the engine built over it.
//
// An engine is a canonical schema with the graph built from one corpus under
// it. A view pairs the engine with that corpus: it answers graph queries
// with the corpus's id and generation and projects their results onto the
// corpus's chunks. Both databases hand one out.
#pragma once

#include <memory>
#include <utility>

#include "core/corpus/corpus_index.h"
#include "core/filter/filter.h"
#include "graph/model/fingerprint.h"
#include "graph/model/graph_error.h"
#include "graph/model/schema.h"
#include "graph/model/storage.h"
#include "graph/query/projection.h"
#include "graph/query/query.h"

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
  const std::shared_ptr<const GraphFingerprint>& fingerprint() const noexcept {
    return fingerprint_;
  }

 private:
  GraphEngine(GraphSchema schema, std::shared_ptr<const GraphStorage> storage)
      : schema_(std::move(schema)),
        storage_(std::move(storage)),
        fingerprint_(std::make_shared<const GraphFingerprint>(schema_, storage_)) {}

  GraphSchema schema_;                           // canonical
  std::shared_ptr<const GraphStorage> storage_;  // never null
  std::shared_ptr<const GraphFingerprint> fingerprint_;  // never null; hashed when first needed
};

// A corpus and the engine built over it, borrowed from the database that
// holds both.
class GraphView {
 public:
  GraphView(const CorpusIndex& corpus, const GraphEngine& engine)
      : corpus_(&corpus), engine_(&engine) {}

  const CorpusIndex& corpus() const noexcept { return *corpus_; }
  const GraphEngine& engine() const noexcept { return *engine_; }

  // Runs the query over the graph with the corpus's id and generation.
  GraphExpected<GraphResult> graph_query(const GraphQuery& query,
                                         const CancellationToken* cancellation = nullptr) const;
  GraphExpected<CandidateProjection> project_candidates(const GraphResult& result) const;
  // project_candidates, then its members matching `filter` (all without one)
  // as identities.
  GraphExpected<GraphCandidateProjection> project_candidate_identities(const GraphResult& result,
                                                                       const Filter* filter) const;

 private:
  const CorpusIndex* corpus_;
  const GraphEngine* engine_;
};

}  // namespace tallowbridge::graph
