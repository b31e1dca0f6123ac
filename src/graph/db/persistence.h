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
#include <string_view>

#include "graph/db/database.h"
#include "graph/model/graph_error.h"
#include "graph/db/retrieval_database.h"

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
// check_against_rebuild in graph/format/storage_checks.h); the database is dropped.
GraphStatus validate_graph_database(const std::string& root);
GraphStatus validate_graph_retrieval_database(const std::string& root);

// manifest.json of either capability. A graph database's has the corpus size
// and checksum; a graph retrieval database's does not (its `retrieval`
// index directory carries its own).
inline constexpr std::uint32_t kGraphManifestFormatVersion = 2;
struct GraphManifest {
  bool retrieval = false;
  std::uint32_t format_version = kGraphManifestFormatVersion;
  std::string capability;
  std::string snapshot_id;
  std::string corpus_id;
  std::uint64_t generation = 0;
  SchemaHash schema_hash{};
  std::uint64_t corpus_bytes = 0;
  std::uint64_t schema_bytes = 0;
  std::uint64_t graph_bytes = 0;
  std::string algorithm = "blake3";
  std::string corpus_checksum;
  std::string schema_checksum;
  std::string graph_checksum;

  friend bool operator==(const GraphManifest&, const GraphManifest&) = default;
};

// The manifest text a save writes.
std::string encode_graph_manifest(const GraphManifest& manifest);
// Manifest text of one capability as a load reads it: parsed (InvalidSnapshot
// "could not decode graph manifest: {reason}"), then checked: format version
// and capability (IncompatibleVersion), snapshot ID, checksum algorithm and
// checksums (InvalidSnapshot).
GraphExpected<GraphManifest> parse_graph_manifest(std::string_view text, bool retrieval);

}  // namespace tallowbridge::graph
