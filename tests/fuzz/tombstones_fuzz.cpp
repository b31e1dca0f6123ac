// The tombstone file checked against a set of chunk records.
//
// Input: byte 0 is the chunk count (mod 17), bytes 1-2 the deleted flags of
// chunks 0..15 (bit i for chunk i); the rest is the tombstone file. Both
// overloads of check_tombstones (chunk vector and chunk table) must give the
// same outcome, and that outcome must be the one the file rules give: a
// length mismatch is InvalidIndexFormat, a byte other than 0 or 1 or a byte
// that disagrees with its chunk's deleted flag is CorruptIndexFile at the
// first such offset.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/corpus/chunk_table.h"
#include "core/storage/payload_files.h"
#include "fuzz_common.h"

using namespace tallowbridge;
using namespace tallowbridge::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputCursor in(data, size);
  const unsigned count = in.u8() % 17;
  const unsigned flags = in.u16();
  const auto file = in.rest();

  std::vector<StoredChunk> chunks;
  for (unsigned i = 0; i < count; ++i) {
    StoredChunk c;
    c.chunk_id = i;
    c.document_id = "d" + std::to_string(i % 3);
    c.text = "t";
    c.deleted = ((flags >> i) & 1) != 0;
    chunks.push_back(std::move(c));
  }
  const ChunkTable table = ChunkTable::from_chunks(chunks);

  const std::string path = "snapshot/tombstones.bin";
  auto by_vector = check_tombstones(path, file, std::span<const StoredChunk>(chunks));
  auto by_table = check_tombstones(path, file, table);
  FUZZ_CHECK_SAME_OUTCOME(by_vector, by_table);

  // The expected outcome, from the file rules.
  if (file.size() != count) {
    FUZZ_CHECK(!by_vector);
    FUZZ_CHECK(by_vector.error().kind() == ErrorKind::InvalidIndexFormat);
    return 0;
  }
  std::size_t first_bad = file.size();
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] > 1 || (file[i] == 1) != chunks[i].deleted) {
      first_bad = i;
      break;
    }
  }
  if (first_bad == file.size()) {
    FUZZ_CHECK_MSG(by_vector.has_value(), describe(by_vector.error()));
    FUZZ_CHECK(encode_tombstones(table) == std::vector<std::uint8_t>(file.begin(), file.end()));
    return 0;
  }
  FUZZ_CHECK(!by_vector);
  const auto* corrupt = by_vector.error().as<errors::CorruptIndexFile>();
  FUZZ_CHECK_MSG(corrupt != nullptr, describe(by_vector.error()));
  FUZZ_CHECK(corrupt->path == path);
  const std::string at = file[first_bad] > 1 ? " at offset " + std::to_string(first_bad) + ";"
                                             : "chunk " + std::to_string(first_bad) + " ";
  FUZZ_CHECK_MSG(corrupt->message.find(at) != std::string::npos, corrupt->message);
  return 0;
}
