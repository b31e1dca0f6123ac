// Graph database directories: generations, one writer, reader leases.
//
//   root/
//     manifest.json            names the active generation
//     .writer.lock             exclusive for a save, shared while opening
//     .snapshots/<id>/         one immutable generation per save
//       .lease                 shared-locked by every database loaded from it
//       corpus/corpus.bin      graph databases: the corpus index bytes
//       retrieval/             graph retrieval databases: an index directory
//       graph/schema.json      canonical schema bytes
//       graph/graph.bin        the graph payload
//
// A save writes a complete generation under ".staging-<id>", loads it back in
// full, publishes it by renaming, and activates it by renaming a new manifest
// over manifest.json; a crash at any point leaves the previous state readable.
// Generations nobody holds a lease on are removed by later saves. Everything
// read is checked: sizes and BLAKE3 checksums against the manifest, the corpus
// identity, and the graph payload against the schema and the corpus.
#pragma once

#include <cstdint>
#include <string>

#include "graph/database.h"
#include "graph/graph_error.h"
#include "graph/retrieval_database.h"

namespace tallowbridge::graph {

struct GraphDatabaseFileSizes {
  std::uint64_t corpus_bytes = 0;  // 0 for a graph retrieval database
  std::uint64_t schema_bytes = 0;
  std::uint64_t graph_bytes = 0;
};

GraphExpected<GraphDatabaseFileSizes> save_graph_database(const GraphDatabase& database,
                                                          const std::string& root);
GraphExpected<GraphDatabaseFileSizes> save_graph_retrieval_database(
    const GraphRetrievalDatabase& database, const std::string& root);

// The active generation, with its lease attached to the database.
GraphExpected<GraphDatabase> load_graph_database(const std::string& root);
GraphExpected<GraphRetrievalDatabase> load_graph_retrieval_database(const std::string& root);

// A load, whose error is returned as it is, then a rebuild of the graph from
// the loaded corpus and schema that must equal the stored graph (see
// check_against_rebuild in graph/storage_checks.h); the database is dropped.
GraphStatus validate_graph_database(const std::string& root);
GraphStatus validate_graph_retrieval_database(const std::string& root);

}  // namespace tallowbridge::graph
