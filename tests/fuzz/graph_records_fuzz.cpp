// Records JSON through the graph builders, as their `add` and `upsert_record`
// take it, then build.
//
// Input: a schema JSON text, a NUL byte, then the records JSON (the batches
// parse_record_batches reads; a chunk's embedding is optional). Inputs
// without a NUL byte are skipped.
//
// Both builders get the batches in order, the way the module applies them:
// a batch the builder cannot take as it stands (a chunk with an embedding
// for the graph database, one without for the graph retrieval database)
// stops the run, as does an upsert that fails; the batches before it stay.
// A batch without chunks at an odd position goes through upsert_record
// (its content becomes one chunk) instead, with an embedding for the graph
// retrieval database.
//
// Checked for each database that builds: its graph is consistent with
// itself and answers a small query whose result projects through the
// corpus; it saves (encode_snapshot takes every graph that builds) and the
// payload loads against the corpus (for the graph database, the corpus read
// back from its own snapshot bytes) with the fast and the general edge
// reader alike, to a graph that encodes to the same bytes; and building
// again from the same corpus gives the same payload.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/corpus/corpus_index.h"
#include "core/retrieval/retrieval_records.h"
#include "graph/db/database.h"
#include "graph/db/retrieval_database.h"
#include "graph/format/snapshot.h"
#include "graph_fuzz_common.h"

using namespace tallowbridge;
using namespace tallowbridge::fuzz;
using graph::EdgeReading;
using graph::GraphEngine;
using graph::GraphSchema;
using graph::GraphSnapshotPayload;
using graph::GraphStorage;

namespace {

using fuzz::encode;

GraphSnapshotPayload encode(const GraphEngine& engine, const CorpusIndex& corpus) {
  return encode(engine.storage(), engine.schema(), corpus);
}

// The built graph over `built_on`, saved and loaded against `load_on` (a
// corpus with the same content).
void check_built(const GraphEngine& engine, const CorpusIndex& built_on,
                 const CorpusIndex& load_on) {
  check_storage(engine.storage());
  check_query(engine.storage(), built_on);

  const GraphSnapshotPayload payload = encode(engine, built_on);
  auto fast = graph::decode_snapshot(load_on, payload);
  FUZZ_CHECK_MSG(fast.has_value(), describe(fast.error()));
  auto general = graph::decode_snapshot(load_on, payload, EdgeReading::General);
  FUZZ_CHECK_MSG(general.has_value(), describe(general.error()));
  FUZZ_CHECK(encode(*fast, load_on).graph_bytes == payload.graph_bytes);
  FUZZ_CHECK(encode(*general, load_on).graph_bytes == payload.graph_bytes);

  auto rebuilt = GraphEngine::build(built_on, engine.schema());
  FUZZ_CHECK_MSG(rebuilt.has_value(), describe(rebuilt.error()));
  FUZZ_CHECK(encode(*rebuilt, built_on).graph_bytes == payload.graph_bytes);
}

bool through_upsert_record(const RecordBatch& batch, std::size_t position) {
  return batch.chunks.empty() && position % 2 == 1;
}

void graph_database(const GraphSchema& schema, std::vector<RecordBatch> batches) {
  graph::GraphDatabaseBuilder builder(CorpusId::unchecked("fuzz"), schema);
  for (std::size_t i = 0; i < batches.size(); ++i) {
    RecordBatch& batch = batches[i];
    if (through_upsert_record(batch, i)) {
      if (!builder.upsert_record(std::move(batch.record), batch.projected_metadata)) break;
      continue;
    }
    std::vector<CorpusChunkInput> chunks;
    bool refused = false;
    for (RecordChunkBatch& chunk : batch.chunks) {
      refused = refused || chunk.embedding.has_value();
      chunks.push_back({std::move(chunk.key), std::move(chunk.text), std::move(chunk.metadata)});
    }
    if (refused) break;
    if (!builder.upsert_input(std::move(batch.record), std::move(chunks),
                              batch.projected_metadata)) {
      break;
    }
  }
  auto database = std::move(builder).build();
  if (!database) {
    FUZZ_CHECK(!database.error().message().empty());
    return;
  }
  auto snapshot = database->corpus().snapshot_bytes();
  FUZZ_CHECK_MSG(snapshot.has_value(), describe(snapshot.error()));
  auto reloaded = CorpusIndex::from_snapshot_bytes(*snapshot);
  FUZZ_CHECK_MSG(reloaded.has_value(), describe(reloaded.error()));
  check_built(database->engine(), database->corpus(), *reloaded);
}

void graph_retrieval_database(const GraphSchema& schema, std::vector<RecordBatch> batches,
                              std::size_t size) {
  const VectorEncoding encodings[] = {VectorEncoding::F32, VectorEncoding::F16,
                                      VectorEncoding::BF16, VectorEncoding::I8ScalarQuantized};
  const VectorMetric metric = size % 2 == 0 ? VectorMetric::Cosine : VectorMetric::DotProduct;
  graph::GraphRetrievalDatabaseBuilder builder(CorpusId::unchecked("fuzz"), metric,
                                               encodings[(size / 2) % 4], schema);
  for (std::size_t i = 0; i < batches.size(); ++i) {
    RecordBatch& batch = batches[i];
    if (through_upsert_record(batch, i)) {
      const std::size_t dimension = builder.dimension().value_or(3);
      auto ids =
          batch.record.content
              ? builder.upsert_record_with_embedding(std::move(batch.record),
                                                     std::move(batch.projected_metadata),
                                                     std::vector<float>(dimension, 0.25f))
              : builder.upsert_record(std::move(batch.record), std::move(batch.projected_metadata));
      if (!ids) break;
      continue;
    }
    std::vector<RecordChunkInput> chunks;
    bool refused = false;
    for (RecordChunkBatch& chunk : batch.chunks) {
      if (!chunk.embedding) {
        refused = true;
        break;
      }
      chunks.push_back({std::move(chunk.key), std::move(chunk.text), std::move(*chunk.embedding),
                        std::move(chunk.metadata)});
    }
    if (refused) break;
    if (!builder.upsert_record_chunks(std::move(batch.record), std::move(batch.projected_metadata),
                                      std::move(chunks))) {
      break;
    }
  }
  auto database = std::move(builder).build();
  if (!database) {
    FUZZ_CHECK(!database.error().message().empty());
    return;
  }
  check_built(database->engine(), database->corpus(), database->corpus());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = as_text({data, size});
  const std::size_t split = input.find('\0');
  if (split == std::string_view::npos) return 0;
  auto schema = GraphSchema::from_json(input.substr(0, split));
  if (!schema) return 0;
  auto batches = parse_record_batches(input.substr(split + 1));
  if (!batches) {
    FUZZ_CHECK(!batches.error().message.empty());
    return 0;
  }
  graph_database(*schema, *batches);
  graph_retrieval_database(*schema, std::move(*batches), size);
  return 0;
}
