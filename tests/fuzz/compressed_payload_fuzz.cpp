// The compressed payload container: payload_from_file_bytes with
// compressed = true, as load calls it for chunks.bin, records.bin and
// bm25.bin.
//
// Input: bytes 0-3 are the manifest's expected uncompressed size (u32, 0
// meaning "not recorded", which lets the default limit apply); the rest is
// the file. An accepted payload must have the expected size when one is
// given, must be what zstd itself decodes the frame to, and must survive
// compress_payload -> payload_from_file_bytes unchanged.
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/storage/payload_files.h"
#include "fuzz_common.h"

using namespace tallowbridge;
using namespace tallowbridge::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputCursor in(data, size);
  const std::uint64_t expected = in.u32();
  const auto file = in.rest();
  std::vector<std::uint8_t> file_bytes(file.begin(), file.end());

  auto payload = payload_from_file_bytes("chunks.bin", file_bytes, true, expected);
  if (!payload) {
    FUZZ_CHECK(payload.error().kind() == ErrorKind::InvalidIndexFormat);
    return 0;
  }
  if (expected != 0) FUZZ_CHECK(payload->size() == expected);

  // zstd's own one-shot decoder gives the same bytes.
  const unsigned long long announced =
      ZSTD_getFrameContentSize(file_bytes.data(), file_bytes.size());
  FUZZ_CHECK(announced == payload->size());
  std::vector<std::uint8_t> reference(payload->size() + 1);
  const std::size_t got =
      ZSTD_decompress(reference.data(), reference.size(), file_bytes.data(), file_bytes.size());
  FUZZ_CHECK(!ZSTD_isError(got) && got == payload->size());
  reference.resize(got);
  FUZZ_CHECK(reference == *payload);

  // Uncompressed files are taken as they are.
  auto plain = payload_from_file_bytes("chunks.bin", *payload, false, payload->size());
  FUZZ_CHECK(plain.has_value() && *plain == *payload);

  // Round trip through the writer's compression.
  if (payload->size() <= (std::size_t{1} << 20)) {
    auto compressed = compress_payload("chunks.bin", *payload, true);
    FUZZ_CHECK(compressed.has_value());
    auto back =
        payload_from_file_bytes("chunks.bin", std::move(*compressed), true, payload->size());
    FUZZ_CHECK_MSG(back.has_value(), describe(back.error()));
    FUZZ_CHECK(*back == *payload);
  }
  return 0;
}
