// The payload files of one snapshot: paths, sizes, checksums, and the reads
// and writes that verify them. The save and load protocol of the index
// directory is built from these.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/storage/manifest.h"
#include "core/vector/scoring.h"

namespace tallowbridge {

// `directory`/`name`.
std::string join_path(std::string_view directory, std::string_view name);

// Sizes by stat; "stat" errors. The second gives 0 for a missing file.
Result<std::uint64_t> file_size(const std::string& path);
Result<std::uint64_t> file_size_if_exists(const std::string& path);

// The CorruptIndexFile error of a payload whose digest differs.
std::unexpected<TallowbridgeError> checksum_mismatch(const std::string& path,
                                                     const std::string& expected,
                                                     const std::string& found);

Status sync_directory(const std::string& path);
Result<std::string> sha256_file(const std::string& path);
Status validate_snapshot_file_sizes(const std::string& data_directory,
                                    const PersistedManifest& manifest);
Status validate_snapshot_checksums(const std::string& data_directory,
                                   const PersistedManifest& manifest);
// The directory holding the manifest's payloads.
Result<std::string> data_directory(const std::string& root, const PersistedManifest& manifest);

// The payload files of a snapshot, each read once: hashed (when the manifest
// has checksums) and then decoded from the same bytes.
struct SnapshotFiles {
  using Bytes = std::optional<std::vector<std::uint8_t>>;
  Bytes vectors, chunks, records, bm25, tombstones;
  // The vector store, when vectors.vec was read straight into it.
  std::optional<EncodedVectorStore> store;

  // The bytes read for the checksum, or the file read now.
  static Result<std::vector<std::uint8_t>> take(Bytes& slot, const std::string& path);
};

// With checksums, reads and hashes the files in the order of
// validate_snapshot_checksums and keeps their bytes for decoding. Without,
// nothing is read here.
Result<SnapshotFiles> read_and_verify_snapshot_files(const std::string& directory,
                                                     const PersistedManifest& manifest);

// A payload as written: its size before compression and the SHA-256 of the
// bytes on disk.
struct WrittenPayload {
  std::uint64_t uncompressed_bytes = 0;
  std::string sha256;
};

// Compresses when asked, then writes and flushes the file.
Result<WrittenPayload> write_payload(const std::string& path,
                                     std::span<const std::uint8_t> payload, bool compress);
// The vector payload written from the store's own arrays where their bytes
// are the payload, without a copy of it.
Result<WrittenPayload> write_vector_payload(const std::string& path,
                                            const EncodedVectorStore& store);

}  // namespace tallowbridge
