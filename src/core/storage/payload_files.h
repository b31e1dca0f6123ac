// Byte layouts of the chunk, tombstone and record payload files of an index
// snapshot, and the zstd wrapper applied to compressed payloads.
//
// Chunk file (`chunks.bin` before compression), little-endian:
//   magic "VKCH", version u32 (2 written; 1 and 2 read), chunk count u64,
//   version 2 only: dictionary count u32, dictionary count x string (the
//     distinct metadata field names, byte-wise ascending),
//   chunk count x chunk record:
//     chunk id u64, version u64, deleted u8 (0/1), document id string,
//     text string, metadata count u32, metadata count x entry by field name.
//   Entry, version 2: field id u32 (dictionary position), tag u8, value.
//   Entry, version 1: field name string, tag u8, value.
//   Tags: 0 String (string), 1 Integer, 2 Float (f64 bits), 3 Boolean (u8 0/1),
//   4 TimestampMillis. Integer and TimestampMillis are zigzag varints in
//   version 2 and i64 in version 1.
//   Numbers, varints and strings are coded as core/base/coding.h says.
//
// Tombstone file: one byte per chunk record in chunk order, 0 live, 1
// tombstoned, no header.
//
// Record file (`records.bin` before compression): the compact canonical JSON
// of PersistedRecordState.
//
// Everything here works on byte buffers; reading and writing files is the
// caller's. Decoders treat their input as hostile: every read is bounded,
// counts are never used to reserve memory, and every failure is an error
// value (InvalidIndexFormat, or CorruptIndexFile for the per-byte tombstone
// checks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/coding.h"
#include "core/base/error.h"
#include "core/base/json_prefix.h"
#include "core/corpus/chunk_table.h"
#include "core/records/metadata.h"
#include "core/records/record_store.h"

namespace tallowbridge {

inline constexpr std::uint8_t kChunkMagic[4] = {'V', 'K', 'C', 'H'};
inline constexpr std::uint32_t kChunkFileVersion = 2;
inline constexpr std::uint32_t kChunkFileVersionInlineNames = 1;

// Upper bound on a decompressed payload when the manifest gives no expected
// size (an expected size of 0): a generous expansion of the file's size, and
// never less than a floor that small payloads cannot reach.
inline constexpr std::uint64_t kPlausibleCompressionRatio = 4096;
inline constexpr std::uint64_t kMinUncompressedPayloadLimit = std::uint64_t{64} << 20;
std::size_t plausible_uncompressed_limit(std::size_t compressed_bytes);

// ---------------------------------------------------------------- chunk file

// Cursor over a chunk file: the shared ByteCursor, with the chunk file's
// messages and its metadata entries. Every read either advances past what it
// returns or fails without a meaningful position afterwards.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : cursor_(bytes) {}

  Result<std::span<const std::uint8_t>> read_exact(std::size_t n) {
    return lift(cursor_.read_exact(n));
  }
  Result<std::uint8_t> read_u8() { return lift(cursor_.read_u8()); }
  Result<std::uint32_t> read_u32() { return lift(cursor_.read_u32()); }
  Result<std::uint64_t> read_u64() { return lift(cursor_.read_u64()); }
  Result<std::int64_t> read_i64() { return lift(cursor_.read_i64()); }
  Result<double> read_f64() { return lift(cursor_.read_f64()); }
  // Zigzag varint, 1 to 10 bytes; the tenth byte must have its high bit
  // clear and contributes only its lowest bit.
  Result<std::int64_t> read_var_i64() { return lift(cursor_.read_var_i64()); }
  // u32 byte length, then that many bytes, which must be UTF-8.
  Result<std::string> read_string();
  // The same, as a view into the bytes.
  Result<std::string_view> read_string_view() { return lift(cursor_.read_string()); }
  // Field name string, tag, fixed-width value.
  Result<std::pair<std::string, MetadataValue>> read_metadata_v1();
  // Field id into `dictionary`, tag, compact value.
  Result<std::pair<std::string, MetadataValue>> read_metadata_v2(
      std::span<const std::string> dictionary);
  // Fails unless every byte has been read.
  Status finish() const;

  std::size_t position() const { return cursor_.position(); }
  std::size_t remaining() const { return cursor_.remaining(); }

 private:
  template <class T>
  Result<T> lift(Decoded<T> value) const {
    if (value) [[likely]]
      return *value;
    return std::unexpected(error(value.error()));
  }
  TallowbridgeError error(CodingError error) const;
  Result<MetadataValue> read_metadata_value(std::uint8_t tag, bool compact_integers);

  ByteCursor cursor_;
};

// The chunk file, version 2, with the chunks in the given (storage) order.
Result<std::vector<std::uint8_t>> encode_chunks(std::span<const StoredChunk> chunks);
Result<std::vector<std::uint8_t>> encode_chunks(const ChunkTable& chunks);

// The chunk records of a version 1 or 2 chunk file, in file order.
Result<std::vector<StoredChunk>> decode_chunks(std::span<const std::uint8_t> bytes);
// The same records straight into a chunk table (same checks, same errors).
Result<ChunkTable> decode_chunk_table(std::span<const std::uint8_t> bytes);

// "manifest vector count {manifest} does not match chunk count {records}".
Status check_chunk_count(std::uint64_t manifest_vector_count, std::uint64_t chunk_records);

// ---------------------------------------------------------------- tombstone file

// One byte per chunk: 1 when deleted, else 0.
std::vector<std::uint8_t> encode_tombstones(std::span<const StoredChunk> chunks);
std::vector<std::uint8_t> encode_tombstones(const ChunkTable& chunks);

// Checks a tombstone file against the decoded chunk records: the length
// first (InvalidIndexFormat), then each byte in order (CorruptIndexFile
// naming `path`).
Status check_tombstones(std::string_view path, std::span<const std::uint8_t> bytes,
                        std::span<const StoredChunk> chunks);
Status check_tombstones(std::string_view path, std::span<const std::uint8_t> bytes,
                        const ChunkTable& chunks);

// ---------------------------------------------------------------- record file

// The compact canonical JSON of `state`. The record store must validate
// (non-finite floats have no JSON form).
Result<std::vector<std::uint8_t>> encode_records(const PersistedRecordState& state);

// Parses the record file; a chunk identity may appear only once. A caller
// that takes the identities into a map rejecting repeats itself (with the
// same message) may skip that check.
Result<PersistedRecordState> decode_records(std::span<const std::uint8_t> bytes,
                                            bool check_repeated_identities = true);

// ---------------------------------------------------------------- screening

// Checks a payload while it is decompressed in steps, so that bytes that
// cannot be a valid payload stop the decompression before it expands in
// full: called with all the payload's bytes so far (a longer prefix at each
// call) and the payload's full size, as its frame announces it. It fails
// with the error the payload's decoder reports for the first fault in those
// bytes, and otherwise lets the decompression go on; the complete payload is
// the decoder's to check.
using PayloadScreen =
    std::function<Status(std::span<const std::uint8_t> prefix, std::uint64_t size)>;

// The chunk file's screen: the reads and checks of decode_chunks, in its
// order and with its messages, a header, dictionary name or chunk record at
// a time as each arrives whole. Besides, a count whose records (chunks,
// names, metadata entries) cannot fit in the bytes the payload has left
// fails as the decoder fails when they run out ("chunk file ended
// unexpectedly"), and a record beyond `expected_chunk_count` (the manifest's
// vector count), when the file announces more, fails with
// check_chunk_count's message.
class ChunkFileScreen {
 public:
  explicit ChunkFileScreen(std::optional<std::uint64_t> expected_chunk_count = std::nullopt)
      : expected_count_(expected_chunk_count) {}
  Status operator()(std::span<const std::uint8_t> prefix, std::uint64_t size);

 private:
  enum class Stage : std::uint8_t { Header, Names, Records, End };
  // Reads the unit at position_ if the prefix holds it whole.
  Status read_unit(std::span<const std::uint8_t> prefix, std::uint64_t size, bool& waiting);

  std::optional<std::uint64_t> expected_count_;
  Stage stage_ = Stage::Header;
  std::size_t position_ = 0;  // the bytes before it are checked
  bool v2_ = false;
  std::uint64_t chunk_count_ = 0;
  std::uint64_t records_ = 0;
  std::uint32_t names_ = 0;
  std::uint32_t names_read_ = 0;
};

// The record file's screen: the JSON grammar, followed as the text arrives
// (JsonPrefixScanner). At the first byte no JSON text can have there, it
// fails with decode_records' error for the text up to that byte.
class RecordFileScreen {
 public:
  Status operator()(std::span<const std::uint8_t> prefix, std::uint64_t size);

 private:
  JsonPrefixScanner scanner_;
  std::size_t position_ = 0;  // the bytes before it are scanned
  bool done_ = false;
};

// ---------------------------------------------------------------- compression

// The bytes to write: one zstd frame at level 3 when `compress`, else a copy.
// `path` only names the file in the error message.
Result<std::vector<std::uint8_t>> compress_payload(std::string_view path,
                                                   std::span<const std::uint8_t> bytes,
                                                   bool compress);

// The payload held by the file contents `file_bytes`: decompressed when
// `compressed`, then, when `expected_uncompressed_bytes` is not 0, checked
// against that size. A compressed frame may announce at most the expected
// size, or, when no size is expected, `max_uncompressed_bytes` (by default
// `plausible_uncompressed_limit` of the file's size). A frame decompressed
// in steps (see zstd_decompress) is checked by `screen`, when given, as its
// output arrives, and the screen's error ends the read. Failing to allocate
// the payload is the format error "could not zstd-decompress '{path}': out
// of memory".
Result<std::vector<std::uint8_t>> payload_from_file_bytes(
    std::string_view path, std::vector<std::uint8_t> file_bytes, bool compressed,
    std::uint64_t expected_uncompressed_bytes,
    std::optional<std::size_t> max_uncompressed_bytes = std::nullopt, PayloadScreen screen = {});

}  // namespace tallowbridge
