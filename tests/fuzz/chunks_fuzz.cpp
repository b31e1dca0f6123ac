// The chunk file (`chunks.bin` after decompression) through both of its
// decoders. decode_chunks and decode_chunk_table run the same record reader,
// so they must accept the same inputs, reject the rest with the same error
// and, when they accept, hold the same chunks. An accepted file must also
// survive re-encoding: encode -> decode gives the same chunks again. The
// screen load runs while the file is decompressed agrees with them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/corpus/chunk_table.h"
#include "core/storage/payload_files.h"
#include "fuzz_common.h"

using namespace tallowbridge;
using namespace tallowbridge::fuzz;

namespace {

bool same_chunk(const ChunkView& a, const StoredChunk& b) {
  return a.chunk_id == b.chunk_id && a.version == b.version && a.deleted == b.deleted &&
         a.document_id == b.document_id && a.text == b.text &&
         same_metadata_bits(a.metadata, b.metadata);
}

bool same_chunks(const std::vector<StoredChunk>& a, const std::vector<StoredChunk>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].chunk_id != b[i].chunk_id || a[i].version != b[i].version ||
        a[i].deleted != b[i].deleted || a[i].document_id != b[i].document_id ||
        a[i].text != b[i].text || !same_metadata_bits(a[i].metadata, b[i].metadata)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto chunks = decode_chunks(bytes);
  auto table = decode_chunk_table(bytes);
  FUZZ_CHECK_SAME_OUTCOME(chunks, table);
  // The screen that watches the file while it is decompressed stops nothing
  // the decoders take, and stops with their error, or, for a count whose
  // records cannot fit in the bytes left, with the error of running out.
  if (auto stop = first_screen_error(ChunkFileScreen(), bytes)) {
    FUZZ_CHECK(!chunks);
    if (stop->message() != "invalid index format: chunk file ended unexpectedly") {
      FUZZ_CHECK_MSG(*stop == chunks.error(), describe(*stop) + " vs " + describe(chunks.error()));
    }
  }
  if (!chunks) {
    FUZZ_CHECK(chunks.error().kind() == ErrorKind::InvalidIndexFormat);
    return 0;
  }

  FUZZ_CHECK(table->size() == chunks->size());
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    FUZZ_CHECK_MSG(same_chunk((*table)[i], (*chunks)[i]), "chunk " + std::to_string(i));
  }
  // The table's own accessors and copy-out agree with its rows.
  FUZZ_CHECK(same_chunks(table->to_vector(), *chunks));

  // Round trip: both encoders write the same version 2 file, which decodes
  // to the same chunks and re-encodes to the same bytes.
  auto encoded = encode_chunks(std::span<const StoredChunk>(*chunks));
  auto encoded_table = encode_chunks(*table);
  FUZZ_CHECK(encoded.has_value() && encoded_table.has_value());
  FUZZ_CHECK(*encoded == *encoded_table);
  auto again = decode_chunks(*encoded);
  FUZZ_CHECK_MSG(again.has_value(), describe(again.error()));
  FUZZ_CHECK(same_chunks(*again, *chunks));
  auto reencoded = encode_chunks(std::span<const StoredChunk>(*again));
  FUZZ_CHECK(reencoded.has_value() && *reencoded == *encoded);

  // The tombstone file written for these chunks checks out against them.
  const std::vector<std::uint8_t> tombstones = encode_tombstones(*table);
  FUZZ_CHECK(check_tombstones("tombstones.bin", tombstones, *table).has_value());
  FUZZ_CHECK(encode_tombstones(std::span<const StoredChunk>(*chunks)) == tombstones);
  return 0;
}
