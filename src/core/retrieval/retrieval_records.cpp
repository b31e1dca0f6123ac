/*
 * Parses JSON text into record batches through one template path shared by two batch types, which
 * differ only in whether a chunk's embedding is required. read_batches parses the text and
 * requires a top-level array, read_batch reads each object's record, projected metadata and
 * chunks, and read_chunk reads each chunk. The first error ends the whole parse. Errors inside a
 * batch are prefixed with their position, such as "batch 2, chunk 0: ...".
 */
#include "core/retrieval/retrieval_records.h"

#include <array>
#include <string>
#include <type_traits>

#include "core/corpus/canonical_json.h"

namespace tallowbridge {
namespace {

// Prefixes the message with its position: where "batch 1, record" and message "x" give "batch 1,
// record: x".
std::unexpected<JsonReadError> located(JsonReadError error, std::string_view where) {
  return std::unexpected(JsonReadError{std::string(where) + ": " + error.message});
}

// Integers of either sign are accepted and converted to float, so 16777217 becomes 16777216; any
// other element, null and strings included, fails as not an f32.
JsonResult<std::vector<float>> read_embedding(json::element value) {
  TB_ASSIGN_OR_RETURN(auto array, json::as_array(value, "a sequence"));
  std::vector<float> out;
  out.reserve(array.size());
  for (json::element item : array) {
    switch (item.type()) {
      case simdjson::dom::element_type::DOUBLE:
        out.push_back(static_cast<float>(item.get_double().value_unsafe()));
        break;
      case simdjson::dom::element_type::INT64:
        out.push_back(static_cast<float>(item.get_int64().value_unsafe()));
        break;
      case simdjson::dom::element_type::UINT64:
        out.push_back(static_cast<float>(item.get_uint64().value_unsafe()));
        break;
      default:
        return json::invalid_type(item, "f32");
    }
  }
  return out;
}

// Reads one chunk into `chunk`; `Chunk` is RecordChunkInput (embedding
// required) or RecordChunkBatch (embedding optional, null meaning none).
template <class Chunk>
JsonResult<Chunk> read_chunk(json::element value) {
  static constexpr bool kEmbeddingRequired = std::is_same_v<Chunk, RecordChunkInput>;
  static constexpr std::array<std::string_view, 4> names = {"key", "text", "embedding", "metadata"};
  TB_ASSIGN_OR_RETURN(
      auto members,
      json::struct_members(
          value, kEmbeddingRequired ? "struct RetrievalChunkBatch" : "struct RecordChunkBatch",
          names));
  auto& m = members;
  Chunk chunk{ChunkKey::unchecked(""), {}, {}, {}};
  // Binds to whichever member the chunk type uses for its key: chunk_key for RecordChunkInput, key
  // for RecordChunkBatch.
  ChunkKey& key = [&]() -> ChunkKey& {
    if constexpr (kEmbeddingRequired) {
      return chunk.chunk_key;
    } else {
      return chunk.key;
    }
  }();
  if (m[0]) {
    TB_ASSIGN_OR_RETURN(auto text, json::as_string(*m[0]));
    key = ChunkKey::unchecked(std::string(text));
  }
  if (m[1]) {
    TB_ASSIGN_OR_RETURN(auto text, json::as_string(*m[1]));
    chunk.text = std::string(text);
  }
  // A null embedding reaches read_embedding and fails when embeddings are required; otherwise it
  // leaves the optional empty, as an absent one does.
  if (m[2] && (kEmbeddingRequired || !m[2]->is_null())) {
    TB_ASSIGN_OR_RETURN(auto embedding, read_embedding(*m[2]));
    chunk.embedding = std::move(embedding);
  }
  if (m[3]) {
    TB_ASSIGN_OR_RETURN(auto metadata, read_metadata_map(*m[3]));
    chunk.metadata = std::move(metadata);
  }
  // Required members are checked after reading, so a member of the wrong type is reported before a
  // missing one; key and text are always required, embedding only for RecordChunkInput, metadata
  // never.
  for (std::size_t i = 0; i < (kEmbeddingRequired ? 3 : 2); ++i) {
    if (!m[i]) return json::missing_field(names[i]);
  }
  return chunk;
}

template <class Batch>
JsonResult<Batch> read_batch(json::element value, std::size_t index) {
  using Chunk = typename decltype(Batch::chunks)::value_type;
  static constexpr std::array<std::string_view, 3> names = {"record", "projected_metadata",
                                                            "chunks"};
  const std::string where = "batch " + std::to_string(index);
  auto members = json::struct_members(value,
                                      std::is_same_v<Batch, RetrievalRecordBatch>
                                          ? "struct RetrievalRecordBatch"
                                          : "struct RecordBatch",
                                      names);
  if (!members) return located(std::move(members.error()), where);
  auto& m = *members;
  // The empty record is a placeholder; a batch without "record" still fails below.
  Batch batch{Record{RecordId::unchecked(""), RecordType::unchecked(""), {}, std::nullopt}, {}, {}};
  if (m[0]) {
    auto record = read_record(*m[0]);
    if (!record) return located(std::move(record.error()), where + ", record");
    batch.record = std::move(*record);
  }
  if (m[1]) {
    auto metadata = read_metadata_map(*m[1]);
    if (!metadata) return located(std::move(metadata.error()), where + ", projected_metadata");
    batch.projected_metadata = std::move(*metadata);
  }
  if (m[2]) {
    auto chunks = json::as_array(*m[2], "a sequence");
    if (!chunks) return located(std::move(chunks.error()), where + ", chunks");
    batch.chunks.reserve(chunks->size());
    std::size_t j = 0;
    for (json::element item : *chunks) {
      auto chunk = read_chunk<Chunk>(item);
      // For example, a bad third chunk in the first batch reads "batch 0, chunk 2: ...".
      if (!chunk) return located(std::move(chunk.error()), where + ", chunk " + std::to_string(j));
      batch.chunks.push_back(std::move(*chunk));
      ++j;
    }
  }
  // As in read_chunk, these checks come after reading, so errors in present members take
  // precedence.
  if (!m[0]) return located(json::missing_field("record").error(), where);
  if (!m[2]) return located(json::missing_field("chunks").error(), where);
  return batch;
}

template <class Batch>
JsonResult<std::vector<Batch>> read_batches(std::string_view text) {
  TB_ASSIGN_OR_RETURN(auto document, JsonDocument::parse(text));
  TB_ASSIGN_OR_RETURN(auto array, json::as_array(document.root(), "a sequence"));
  std::vector<Batch> batches;
  batches.reserve(array.size());
  std::size_t index = 0;
  for (json::element item : array) {
    // Batches are counted from 0 in error positions.
    TB_ASSIGN_OR_RETURN(auto batch, read_batch<Batch>(item, index++));
    batches.push_back(std::move(batch));
  }
  return batches;
}

}  // namespace

JsonResult<std::vector<RetrievalRecordBatch>> parse_retrieval_records(std::string_view text) {
  return read_batches<RetrievalRecordBatch>(text);
}

JsonResult<std::vector<RecordBatch>> parse_record_batches(std::string_view text) {
  return read_batches<RecordBatch>(text);
}

}  // namespace tallowbridge
