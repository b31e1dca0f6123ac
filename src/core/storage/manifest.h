// The manifest of an index directory: the file names of a snapshot, the
// persisted manifest with its JSON form and format rules, and the file-size
// report.
#pragma once

#include <cstdint>
#include <expected>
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

// The published manifest of `root`, read and checked.
Result<PersistedManifest> read_manifest(const std::string& root);

}  // namespace tallowbridge
