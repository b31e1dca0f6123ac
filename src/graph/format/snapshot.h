// The graph snapshot payload: a built graph as bytes, and back.
//
// A payload is the canonical schema bytes, the graph file (`graph.bin`) and
// the BLAKE3 hash of the schema bytes that the writer (and, when a database
// is loaded, its manifest) declares for them.
//
// graph.bin, its limits and the checks its items pass are laid out in
// graph/format/snapshot_layout.h.
//
// The writer refuses, before writing anything, every graph the reader would
// refuse for the size or the text of one of its items, with the reader's
// message for that item, so that every graph that saves can be loaded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/corpus/corpus_index.h"
#include "graph/model/graph_error.h"
#include "graph/model/schema.h"
#include "graph/model/storage.h"

namespace tallowbridge::graph {

inline constexpr std::uint32_t kGraphFormatVersion = 1;
// Largest count, and largest string length, that the reader accepts.
inline constexpr std::uint64_t kGraphSnapshotSafetyCap = 10'000'000;

// What a snapshot decodes to: a canonical schema and the graph stored under
// it, checked against each other and the active corpus.
struct GraphParts {
  GraphSchema schema;  // canonical
  GraphStorage storage;
};

struct GraphSnapshotPayload {
  std::string schema_bytes;  // canonical schema bytes
  std::string graph_bytes;   // graph.bin
  SchemaHash schema_hash{};  // BLAKE3 of schema_bytes, as declared
};

// Writes the graph of the corpus `corpus_id` at `generation`. The schema's
// canonical-bytes errors pass through; every other failure is
// InvalidSnapshot: a size beyond 32 bits ("{label} exceeds u32"), an item the
// reader would refuse (the reader's message), or a projection of a node
// without an ordinal.
GraphExpected<GraphSnapshotPayload> encode_snapshot(const GraphStorage& storage,
                                                    const GraphSchema& canonical_schema,
                                                    std::string_view corpus_id,
                                                    std::uint64_t generation);

// Reads a payload written for the active corpus: the schema, its hash, the
// graph file with every bound, order and uniqueness checked, then the
// graph's schema hash, corpus and generation, then validate_storage, the
// provenance and properties against the schema, and check_graph_structure
// (graph/format/storage_checks.h). The first failure is the result; nothing is
// partly loaded.
GraphExpected<GraphParts> decode_snapshot(const CorpusIndex& active,
                                           const GraphSnapshotPayload& payload);
// The same, dropping the graph bytes once they are read, so that they are
// not held while the adjacency is built.
GraphExpected<GraphParts> decode_snapshot(const CorpusIndex& active,
                                           GraphSnapshotPayload&& payload);

// How the reader takes edges. Fast (what the two above use) reads an edge of
// the current run's declared relationship type in one step when its bytes
// repeat what was checked before (the run's type, its ends' provenance
// record, the declared field path) and reads any other edge the general way;
// General reads every edge the general way. Both give the same graph or the
// same error.
enum class EdgeReading : std::uint8_t { Fast, General };
GraphExpected<GraphParts> decode_snapshot(const CorpusIndex& active,
                                           const GraphSnapshotPayload& payload, EdgeReading edges);

// Checks a storage against its schema and the active corpus: the schema
// validates; the queryable fields are the schema's; every record node's
// record exists with a record type mapped to the node's type; every chunk
// node is of the chunk node type and resolves to a chunk id; every edge's
// relationship type is declared; every projection names a node and the union
// of projected chunk ids is a valid candidate scope.
GraphStatus validate_storage(const GraphStorage& storage, const CorpusIndex& active,
                             const GraphSchema& schema);

}  // namespace tallowbridge::graph
