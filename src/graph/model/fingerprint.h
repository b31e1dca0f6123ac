// The content fingerprint of a graph: BLAKE3 over the canonical schema's
// hash, the nodes, the edges with their provenance and the property index.
// The corpus and the chunk projections are left out: two databases with the
// same fingerprint have the same graph, whatever chunks their records hold.
//
// A database's query results carry its fingerprint, so a result handed to
// another database object with the same corpus id and generation can be
// told apart from one of an equal graph (the same content built again, or
// saved and loaded again). It is computed once, when first asked for.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "core/storage/checksums.h"
#include "graph/model/schema.h"
#include "graph/model/storage.h"

namespace tallowbridge::graph {

class GraphFingerprint {
 public:
  // `schema` is the canonical schema the storage was built under.
  GraphFingerprint(GraphSchema schema, std::shared_ptr<const GraphStorage> storage)
      : schema_(std::move(schema)), storage_(std::move(storage)) {}

  // Thread-safe; the first call hashes the graph.
  const Blake3Digest& digest() const;

 private:
  GraphSchema schema_;
  std::shared_ptr<const GraphStorage> storage_;
  mutable std::once_flag once_;
  mutable Blake3Digest digest_{};
};

// The digest of `storage` under the schema hash (what digest() returns).
Blake3Digest graph_fingerprint(const SchemaHash& schema_hash, const GraphStorage& storage);

}  // namespace tallowbridge::graph
