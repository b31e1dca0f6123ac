// Records JSON (the batches a retrieval builder takes) through
// parse_retrieval_records and then, as the builder's `add` does, into a
// RetrievalDatabaseBuilder.
//
// Checked: a parsed record and projected metadata survive canonical JSON
// (write, read back, same text) when they hold only finite numbers; the
// builder's upserts either fail or leave a corpus that validates; a built
// database answers a search with at most its live chunks, each of them a
// live chunk.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/corpus/canonical_json.h"
#include "core/retrieval/database_builder.h"
#include "core/retrieval/retrieval_records.h"
#include "fuzz_common.h"

using namespace tallowbridge;
using namespace tallowbridge::fuzz;

namespace {

bool finite_metadata(const MetadataMap& metadata) {
  for (const auto& [key, value] : metadata) {
    if (const double* f = value.get_if<double>(); f != nullptr && !std::isfinite(*f)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text({data, size});
  auto batches = parse_retrieval_records(text);
  if (!batches) {
    FUZZ_CHECK(!batches.error().message.empty());
    return 0;
  }

  for (const RetrievalRecordBatch& batch : *batches) {
    if (batch.record.validate()) {
      const std::string json = to_canonical_json(batch.record);
      auto back = record_from_json(json);
      FUZZ_CHECK_MSG(back.has_value(), back.error().message + "\n" + json);
      FUZZ_CHECK(*back == batch.record);
      FUZZ_CHECK(to_canonical_json(*back) == json);
    }
    std::vector<const MetadataMap*> maps = {&batch.projected_metadata};
    for (const auto& chunk : batch.chunks) maps.push_back(&chunk.metadata);
    for (const MetadataMap* metadata : maps) {
      if (!finite_metadata(*metadata)) continue;
      const std::string json = to_canonical_json(*metadata);
      auto doc = JsonDocument::parse(json);
      FUZZ_CHECK_MSG(doc.has_value(), doc.error().message + "\n" + json);
      auto back = read_metadata_map(doc->root());
      FUZZ_CHECK_MSG(back.has_value(), back.error().message + "\n" + json);
      FUZZ_CHECK(same_metadata_bits(*back, *metadata));
    }
  }

  // The builder, with an encoding and metric that vary with the input.
  const VectorEncoding encodings[] = {VectorEncoding::F32, VectorEncoding::F16,
                                      VectorEncoding::BF16, VectorEncoding::I8ScalarQuantized};
  const VectorMetric metric = size % 2 == 0 ? VectorMetric::Cosine : VectorMetric::DotProduct;
  RetrievalDatabaseBuilder builder(CorpusId::unchecked("fuzz"), metric, encodings[(size / 2) % 4]);
  for (RetrievalRecordBatch& batch : *batches) {
    auto ids = builder.upsert_record(std::move(batch.record), std::move(batch.projected_metadata),
                                     std::move(batch.chunks));
    (void)ids;
  }
  auto database = RetrievalDatabaseBuilder::build(std::move(builder));
  if (!database) {
    FUZZ_CHECK(database.error().kind() == ErrorKind::MissingEmbedding);
    return 0;
  }
  const ExactVectorIndex& index = database->index();
  auto valid = database->corpus().validate();
  FUZZ_CHECK_MSG(valid.has_value(), describe(valid.error()));

  SearchQuery query{std::vector<float>(index.dimension(), 0.5f), std::nullopt, 1000};
  auto hits = database->semantic_search(query);
  FUZZ_CHECK_MSG(hits.has_value(), describe(hits.error()));
  FUZZ_CHECK(hits->size() <= index.active_chunk_count());
  for (const SearchHit& hit : *hits) {
    auto chunk = index.chunk(hit.chunk_id);
    FUZZ_CHECK(chunk.has_value() && !chunk->deleted);
    FUZZ_CHECK(chunk->document_id == hit.document_id);
  }
  return 0;
}
