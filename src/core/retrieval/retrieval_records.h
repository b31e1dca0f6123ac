// Records JSON: the batches a retrieval builder takes in one call.
//
//   [ { "record": <canonical Record>,
//       "projected_metadata": { key: <canonical MetadataValue> },   optional
//       "chunks": [ { "key": str, "text": str, "embedding": [numbers],
//                     "metadata": { ... } } ] } ]                    metadata optional
//
// The graph builders read the same batches with the embedding optional (absent
// or null means none): parse_record_batches.
//
// Reading is strict: a missing required member, a repeated member, a value of
// the wrong JSON type or text that is not JSON makes the whole text
// unreadable. Unknown members are ignored. Identifiers are taken as they
// stand; the builder's upsert applies the checks that matter to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_reader.h"
#include "core/index/index.h"
#include "core/records/metadata.h"
#include "core/records/record_store.h"

namespace tallowbridge {

struct RetrievalRecordBatch {
  Record record;
  MetadataMap projected_metadata;
  std::vector<RecordChunkInput> chunks;
};

// The batches in order; the error names the batch (and chunk) it concerns.
JsonResult<std::vector<RetrievalRecordBatch>> parse_retrieval_records(std::string_view text);

// A chunk whose embedding may be absent.
struct RecordChunkBatch {
  ChunkKey key;
  std::string text;
  std::optional<std::vector<float>> embedding;
  MetadataMap metadata;
};

struct RecordBatch {
  Record record;
  MetadataMap projected_metadata;
  std::vector<RecordChunkBatch> chunks;
};

// As parse_retrieval_records, with "embedding" optional and null allowed.
JsonResult<std::vector<RecordBatch>> parse_record_batches(std::string_view text);

}  // namespace tallowbridge
