// The index directory: a published manifest naming one snapshot directory of
// payload files, written by a crash-safe save protocol and read back with
// every check.
//
//   root/
//     manifest.json          the published manifest (replaced by rename)
//     .save.lock             advisory lock serialising saves; always empty
//     manifest.{id}.tmp      a manifest being published
//     .snapshots/{id}/       vectors.vec chunks.bin records.bin tombstones.bin [bm25.bin]
//     vectors.vec ...        payloads of a format-version-1 (legacy) directory
//
// A save writes a fresh snapshot directory, flushes every file and directory,
// verifies sizes and checksums, and only then renames a new manifest over the
// old one; clean-up of older snapshots comes after the rename. A crash at any
// point therefore leaves either the old or the new state published, intact.
// Readers take no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/index/index.h"
#include "core/vector/vector.h"

namespace tallowbridge {

inline constexpr std::uint32_t kIndexFormatVersion = 4;
inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kSaveLockFileName = ".save.lock";
inline constexpr std::string_view kSnapshotsDirectoryName = ".snapshots";
inline constexpr std::string_view kVectorsFileName = "vectors.vec";
inline constexpr std::string_view kChunksFileName = "chunks.bin";
inline constexpr std::string_view kRecordsFileName = "records.bin";
inline constexpr std::string_view kBm25FileName = "bm25.bin";
inline constexpr std::string_view kTombstonesFileName = "tombstones.bin";

enum class FileCompression : std::uint8_t { None, Zstd };

struct PersistedChecksums {
  // The algorithm is always SHA-256; values are 64 lowercase hex characters
  // once validated.
  std::string vectors;
  std::string chunks;
  std::optional<std::string> records;
  std::optional<std::string> bm25;
  std::string tombstones;

  friend bool operator==(const PersistedChecksums&, const PersistedChecksums&) = default;
};

struct PersistedManifest {
  std::uint32_t format_version = kIndexFormatVersion;
  std::optional<std::string> snapshot_id;
  std::string created_with = "tallowbridge";
  std::string corpus_id = "default";
  std::uint64_t generation = 0;
  std::uint64_t dimension = 0;
  VectorMetric metric = VectorMetric::Cosine;
  std::uint64_t vector_count = 0;
  std::uint64_t active_chunk_count = 0;
  RetrievalMode retrieval_mode = RetrievalMode::Hybrid;
  bool has_bm25 = false;
  bool has_records = false;
  VectorEncoding vector_encoding = VectorEncoding::F32;
  std::uint64_t vector_bytes = 0;
  std::uint64_t chunk_bytes = 0;
  std::uint64_t chunk_uncompressed_bytes = 0;
  FileCompression chunk_compression = FileCompression::None;
  std::uint64_t records_bytes = 0;
  std::uint64_t records_uncompressed_bytes = 0;
  FileCompression records_compression = FileCompression::None;
  std::uint64_t bm25_bytes = 0;
  std::uint64_t bm25_uncompressed_bytes = 0;
  FileCompression bm25_compression = FileCompression::None;
  std::uint64_t tombstone_bytes = 0;
  std::optional<PersistedChecksums> checksums;
  std::string normalization = "none";

  // Pretty-printed JSON, two-space indent, keys in the persisted order, no
  // trailing newline.
  std::string to_json() const;
  // Parses manifest JSON; the error is the JSON reader's message.
  static std::expected<PersistedManifest, std::string> from_json(std::string_view text);
  // The format rules a manifest must satisfy before any file is opened.
  Status validate() const;

  friend bool operator==(const PersistedManifest&, const PersistedManifest&) = default;
};

struct IndexFileSizeReport {
  std::uint64_t manifest_bytes = 0;
  std::uint64_t vectors_bytes = 0;
  std::uint64_t chunks_bytes = 0;
  std::uint64_t records_bytes = 0;
  std::uint64_t bm25_bytes = 0;
  std::uint64_t tombstones_bytes = 0;

  friend bool operator==(const IndexFileSizeReport&, const IndexFileSizeReport&) = default;
};

// Non-empty, only ASCII letters, digits and '-'.
bool is_safe_snapshot_id(std::string_view id);

// "{nanoseconds since the epoch}-{process id}-{process-wide counter}".
Result<std::string> next_snapshot_id();

// Saves `index` as a new snapshot of the directory `root` and publishes it.
// `include_bm25` writes the keyword index when the index has one.
Result<IndexFileSizeReport> save_to_dir(const ExactVectorIndex& index, const std::string& root,
                                        bool include_bm25, RetrievalMode retrieval_mode);
inline Result<IndexFileSizeReport> save_to_dir(const ExactVectorIndex& index, const std::string& root,
                                               bool include_bm25 = true) {
  return save_to_dir(index, root, include_bm25, index.mode());
}

// Loads the published snapshot of `root`, verifying everything.
Result<ExactVectorIndex> load_from_dir(const std::string& root);

// Reads and verifies the published snapshot of `root` without keeping it and
// without changing anything on disk.
Status validate_dir(const std::string& root);

// The file sizes of the published snapshot of `root`.
Result<IndexFileSizeReport> persisted_file_sizes(const std::string& root);

// The published manifest of `root`, read and checked.
Result<PersistedManifest> read_manifest(const std::string& root);

// Lower-level pieces of the protocol, exposed for tests.
Status sync_directory(const std::string& path);
Result<std::string> sha256_file(const std::string& path);
Status validate_snapshot_file_sizes(const std::string& data_directory, const PersistedManifest& manifest);
Status validate_snapshot_checksums(const std::string& data_directory, const PersistedManifest& manifest);
// The directory holding the manifest's payloads.
Result<std::string> data_directory(const std::string& root, const PersistedManifest& manifest);

}  // namespace tallowbridge
