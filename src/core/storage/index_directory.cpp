#include "core/storage/index_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "core/keyword/bm25.h"
#include "core/corpus/canonical_json.h"
#include "core/corpus/corpus_index.h"
#include "core/storage/file_io.h"
#include "core/base/json_reader.h"
#include "core/base/json_writer.h"
#include "core/storage/payload_files.h"
#include "core/storage/written_records.h"
#include "core/vector/scoring.h"
#include "core/storage/sha256.h"

namespace tallowbridge {
namespace {

namespace fs = std::filesystem;

std::unexpected<TallowbridgeError> format_error(std::string message) {
  return fail(errors::InvalidIndexFormat{std::move(message)});
}

std::unexpected<TallowbridgeError> persistence_error(std::string operation, std::string path,
                                                     int error_number) {
  return fail(errors::Persistence{std::move(operation), std::move(path), std::strerror(error_number)});
}

std::unexpected<TallowbridgeError> checksum_mismatch(const std::string& path, const std::string& expected,
                                                     const std::string& found) {
  return fail(errors::CorruptIndexFile{path, "SHA-256 checksum mismatch: expected " + expected + ", found " + found});
}

std::string join(std::string_view directory, std::string_view name) {
  return (fs::path(directory) / fs::path(name)).string();
}

// The exclusive advisory lock on `.save.lock`, held while a save runs.
class SaveLock {
 public:
  static Result<SaveLock> acquire(const std::string& root) {
    const std::string path = join(root, kSaveLockFileName);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return persistence_error("open save lock", path, errno);
    SaveLock lock(fd);
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      return persistence_error(
          "acquire exclusive save lock because another save may already be running", path, errno);
    }
    return lock;
  }
  SaveLock(SaveLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SaveLock& operator=(SaveLock&&) = delete;
  ~SaveLock() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);  // closing releases it anyway
    ::close(fd_);
  }

 private:
  explicit SaveLock(int fd) : fd_(fd) {}
  int fd_;
};

Result<std::uint64_t> file_size(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return persistence_error("stat", path, errno);
  return static_cast<std::uint64_t>(info.st_size);
}

Result<std::uint64_t> file_size_if_exists(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return 0;
    return persistence_error("stat", path, errno);
  }
  return static_cast<std::uint64_t>(info.st_size);
}

// ---------------------------------------------------------------- manifest text

std::string_view compression_name(FileCompression compression) {
  return compression == FileCompression::Zstd ? "zstd" : "none";
}

std::string_view retrieval_mode_name(RetrievalMode mode) {
  return mode == RetrievalMode::Semantic ? "Semantic" : "Hybrid";
}

bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

template <class T>
using Parsed = std::expected<T, std::string>;

Parsed<std::string> read_string_member(json::element value) {
  auto s = json::as_string(value);
  if (!s) return std::unexpected(s.error().message);
  return std::string(*s);
}

Parsed<std::uint64_t> read_u64_member(json::element value) {
  auto v = json::as_u64(value);
  if (!v) return std::unexpected(v.error().message);
  return *v;
}

Parsed<bool> read_bool_member(json::element value) {
  auto v = json::as_bool(value);
  if (!v) return std::unexpected(v.error().message);
  return *v;
}

// A unit-variant name out of `names`; the index of the match.
Parsed<std::size_t> read_variant(json::element value, std::span<const std::string_view> names) {
  auto s = json::as_string(value);
  if (!s) return std::unexpected(s.error().message);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (*s == names[i]) return i;
  }
  return std::unexpected(json::unknown_variant(*s, names).error().message);
}

constexpr std::array<std::string_view, 2> kCompressionNames = {"none", "zstd"};
constexpr std::array<std::string_view, 2> kMetricNames = {"DotProduct", "Cosine"};
constexpr std::array<std::string_view, 5> kEncodingNames = {"F32", "F16", "BF16", "I8ScalarQuantized",
                                                            "BinaryQuantized"};
constexpr std::array<std::string_view, 2> kModeNames = {"Semantic", "Hybrid"};
constexpr std::array<std::string_view, 1> kAlgorithmNames = {"sha256"};

Parsed<FileCompression> read_compression(json::element value) {
  auto i = read_variant(value, kCompressionNames);
  if (!i) return std::unexpected(std::move(i.error()));
  return *i == 1 ? FileCompression::Zstd : FileCompression::None;
}

Parsed<std::optional<std::string>> read_optional_string(const std::optional<json::element>& member) {
  if (!member || member->is_null()) return std::optional<std::string>();
  auto s = read_string_member(*member);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

Parsed<PersistedChecksums> read_checksums(json::element value) {
  static constexpr std::array<std::string_view, 6> names = {"algorithm", "vectors", "chunks",
                                                            "records",   "bm25",    "tombstones"};
  auto members = json::struct_members(value, "struct PersistedChecksums", names);
  if (!members) return std::unexpected(members.error().message);
  auto& m = *members;
  PersistedChecksums checksums;
  for (std::size_t i : {0u, 1u, 2u, 5u}) {
    if (!m[i]) return std::unexpected(json::missing_field(names[i]).error().message);
  }
  if (auto a = read_variant(*m[0], kAlgorithmNames); !a) return std::unexpected(std::move(a.error()));
  auto vectors = read_string_member(*m[1]);
  if (!vectors) return std::unexpected(std::move(vectors.error()));
  auto chunks = read_string_member(*m[2]);
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  auto records = read_optional_string(m[3]);
  if (!records) return std::unexpected(std::move(records.error()));
  auto bm25 = read_optional_string(m[4]);
  if (!bm25) return std::unexpected(std::move(bm25.error()));
  auto tombstones = read_string_member(*m[5]);
  if (!tombstones) return std::unexpected(std::move(tombstones.error()));
  checksums.vectors = std::move(*vectors);
  checksums.chunks = std::move(*chunks);
  checksums.records = std::move(*records);
  checksums.bm25 = std::move(*bm25);
  checksums.tombstones = std::move(*tombstones);
  return checksums;
}

enum ManifestKey : std::size_t {
  kFormatVersion,
  kSnapshotId,
  kCreatedWith,
  kCorpusId,
  kGeneration,
  kDimension,
  kMetric,
  kVectorCount,
  kActiveChunkCount,
  kRetrievalMode,
  kHasBm25,
  kHasRecords,
  kVectorEncoding,
  kVectorBytes,
  kChunkBytes,
  kChunkUncompressedBytes,
  kChunkCompression,
  kRecordsBytes,
  kRecordsUncompressedBytes,
  kRecordsCompression,
  kBm25Bytes,
  kBm25UncompressedBytes,
  kBm25Compression,
  kTombstoneBytes,
  kChecksums,
  kNormalization,
  kManifestKeyCount,
};

constexpr std::array<std::string_view, kManifestKeyCount> kManifestKeys = {
    "format_version",
    "snapshot_id",
    "created_with",
    "corpus_id",
    "generation",
    "dimension",
    "metric",
    "vector_count",
    "active_chunk_count",
    "retrieval_mode",
    "has_bm25",
    "has_records",
    "vector_encoding",
    "vector_bytes",
    "chunk_bytes",
    "chunk_uncompressed_bytes",
    "chunk_compression",
    "records_bytes",
    "records_uncompressed_bytes",
    "records_compression",
    "bm25_bytes",
    "bm25_uncompressed_bytes",
    "bm25_compression",
    "tombstone_bytes",
    "checksums",
    "normalization",
};

}  // namespace

// ---------------------------------------------------------------- manifest

std::string PersistedManifest::to_json() const {
  JsonWriter w(JsonWriter::Style::Pretty);
  w.begin_object();
  w.key("format_version");
  w.u64(format_version);
  if (snapshot_id) {
    w.key("snapshot_id");
    w.string(*snapshot_id);
  }
  w.key("created_with");
  w.string(created_with);
  w.key("corpus_id");
  w.string(corpus_id);
  w.key("generation");
  w.u64(generation);
  w.key("dimension");
  w.u64(dimension);
  w.key("metric");
  w.string(persisted_name(metric));
  w.key("vector_count");
  w.u64(vector_count);
  w.key("active_chunk_count");
  w.u64(active_chunk_count);
  w.key("retrieval_mode");
  w.string(retrieval_mode_name(retrieval_mode));
  w.key("has_bm25");
  w.boolean(has_bm25);
  w.key("has_records");
  w.boolean(has_records);
  w.key("vector_encoding");
  w.string(persisted_name(vector_encoding));
  w.key("vector_bytes");
  w.u64(vector_bytes);
  w.key("chunk_bytes");
  w.u64(chunk_bytes);
  w.key("chunk_uncompressed_bytes");
  w.u64(chunk_uncompressed_bytes);
  w.key("chunk_compression");
  w.string(compression_name(chunk_compression));
  w.key("records_bytes");
  w.u64(records_bytes);
  w.key("records_uncompressed_bytes");
  w.u64(records_uncompressed_bytes);
  w.key("records_compression");
  w.string(compression_name(records_compression));
  w.key("bm25_bytes");
  w.u64(bm25_bytes);
  w.key("bm25_uncompressed_bytes");
  w.u64(bm25_uncompressed_bytes);
  w.key("bm25_compression");
  w.string(compression_name(bm25_compression));
  w.key("tombstone_bytes");
  w.u64(tombstone_bytes);
  if (checksums) {
    w.key("checksums");
    w.begin_object();
    w.key("algorithm");
    w.string("sha256");
    w.key("vectors");
    w.string(checksums->vectors);
    w.key("chunks");
    w.string(checksums->chunks);
    if (checksums->records) {
      w.key("records");
      w.string(*checksums->records);
    }
    if (checksums->bm25) {
      w.key("bm25");
      w.string(*checksums->bm25);
    }
    w.key("tombstones");
    w.string(checksums->tombstones);
    w.end_object();
  }
  w.key("normalization");
  w.string(normalization);
  w.end_object();
  return std::move(w).take();
}

std::expected<PersistedManifest, std::string> PersistedManifest::from_json(std::string_view text) {
  auto document = JsonDocument::parse(text);
  if (!document) return std::unexpected(document.error().message);
  auto members = json::struct_members(document->root(), "struct PersistedManifest", kManifestKeys);
  if (!members) return std::unexpected(members.error().message);
  auto& m = *members;
  PersistedManifest manifest;
  std::string error;
  // Reads a member that is present into `out`; returns false on a type error.
  auto take_u64 = [&](std::size_t key, std::uint64_t& out) {
    if (!m[key]) return true;
    auto v = read_u64_member(*m[key]);
    if (!v) {
      error = std::move(v.error());
      return false;
    }
    out = *v;
    return true;
  };
  auto take_bool = [&](std::size_t key, bool& out) {
    if (!m[key]) return true;
    auto v = read_bool_member(*m[key]);
    if (!v) {
      error = std::move(v.error());
      return false;
    }
    out = *v;
    return true;
  };
  auto take_string = [&](std::size_t key, std::string& out) {
    if (!m[key]) return true;
    auto v = read_string_member(*m[key]);
    if (!v) {
      error = std::move(v.error());
      return false;
    }
    out = std::move(*v);
    return true;
  };
  auto take_compression = [&](std::size_t key, FileCompression& out) {
    if (!m[key]) return true;
    auto v = read_compression(*m[key]);
    if (!v) {
      error = std::move(v.error());
      return false;
    }
    out = *v;
    return true;
  };

  if (m[kFormatVersion]) {
    const json::element v = *m[kFormatVersion];
    const bool integer = v.type() == simdjson::dom::element_type::INT64 ||
                         v.type() == simdjson::dom::element_type::UINT64;
    if (!integer) return std::unexpected(json::invalid_type(v, "u32").error().message);
    auto version = json::as_u64(v);
    if (!version || *version > 0xFFFFFFFFu) {
      return std::unexpected("invalid value: " + json::describe(v) + ", expected u32");
    }
    manifest.format_version = static_cast<std::uint32_t>(*version);
  }
  auto snapshot_id = read_optional_string(m[kSnapshotId]);
  if (!snapshot_id) return std::unexpected(std::move(snapshot_id.error()));
  manifest.snapshot_id = std::move(*snapshot_id);
  if (!take_string(kCreatedWith, manifest.created_with)) return std::unexpected(error);
  if (!take_string(kCorpusId, manifest.corpus_id)) return std::unexpected(error);
  if (!take_u64(kGeneration, manifest.generation)) return std::unexpected(error);
  if (!take_u64(kDimension, manifest.dimension)) return std::unexpected(error);
  if (m[kMetric]) {
    auto metric = read_variant(*m[kMetric], kMetricNames);
    if (!metric) return std::unexpected(std::move(metric.error()));
    manifest.metric = *metric == 0 ? VectorMetric::DotProduct : VectorMetric::Cosine;
  }
  if (!take_u64(kVectorCount, manifest.vector_count)) return std::unexpected(error);
  if (!take_u64(kActiveChunkCount, manifest.active_chunk_count)) return std::unexpected(error);
  if (m[kRetrievalMode]) {
    auto mode = read_variant(*m[kRetrievalMode], kModeNames);
    if (!mode) return std::unexpected(std::move(mode.error()));
    manifest.retrieval_mode = *mode == 0 ? RetrievalMode::Semantic : RetrievalMode::Hybrid;
  }
  if (!take_bool(kHasBm25, manifest.has_bm25)) return std::unexpected(error);
  if (!take_bool(kHasRecords, manifest.has_records)) return std::unexpected(error);
  if (m[kVectorEncoding]) {
    auto encoding = read_variant(*m[kVectorEncoding], kEncodingNames);
    if (!encoding) return std::unexpected(std::move(encoding.error()));
    manifest.vector_encoding = *encoding_from_persisted_name(kEncodingNames[*encoding]);
  }
  if (!take_u64(kVectorBytes, manifest.vector_bytes)) return std::unexpected(error);
  if (!take_u64(kChunkBytes, manifest.chunk_bytes)) return std::unexpected(error);
  if (!take_u64(kChunkUncompressedBytes, manifest.chunk_uncompressed_bytes)) return std::unexpected(error);
  if (!take_compression(kChunkCompression, manifest.chunk_compression)) return std::unexpected(error);
  if (!take_u64(kRecordsBytes, manifest.records_bytes)) return std::unexpected(error);
  if (!take_u64(kRecordsUncompressedBytes, manifest.records_uncompressed_bytes)) return std::unexpected(error);
  if (!take_compression(kRecordsCompression, manifest.records_compression)) return std::unexpected(error);
  if (!take_u64(kBm25Bytes, manifest.bm25_bytes)) return std::unexpected(error);
  if (!take_u64(kBm25UncompressedBytes, manifest.bm25_uncompressed_bytes)) return std::unexpected(error);
  if (!take_compression(kBm25Compression, manifest.bm25_compression)) return std::unexpected(error);
  if (!take_u64(kTombstoneBytes, manifest.tombstone_bytes)) return std::unexpected(error);
  if (m[kChecksums] && !m[kChecksums]->is_null()) {
    auto checksums = read_checksums(*m[kChecksums]);
    if (!checksums) return std::unexpected(std::move(checksums.error()));
    manifest.checksums = std::move(*checksums);
  }
  if (!take_string(kNormalization, manifest.normalization)) return std::unexpected(error);
  // Missing required members are reported after every present member has
  // been read.
  for (std::size_t required : {kFormatVersion, kCreatedWith, kDimension, kMetric, kVectorCount,
                               kActiveChunkCount, kHasBm25, kVectorEncoding, kVectorBytes, kChunkBytes,
                               kBm25Bytes, kTombstoneBytes, kNormalization}) {
    if (!m[required]) return std::unexpected(json::missing_field(kManifestKeys[required]).error().message);
  }
  return manifest;
}

bool is_safe_snapshot_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

Status PersistedManifest::validate() const {
  const std::string version = std::to_string(format_version);
  if (format_version < 1 || format_version > 4) {
    return format_error("unsupported format version " + version);
  }
  if (format_version == 1) {
    if (snapshot_id) return format_error("legacy format must not reference a snapshot generation");
  } else if (!snapshot_id || !is_safe_snapshot_id(*snapshot_id)) {
    return format_error("format version " + version + " requires a safe snapshot_id");
  }
  if (created_with != "tallowbridge") {
    return format_error("unsupported index creator '" + created_with + "'");
  }
  if (!has_bm25) {
    if (bm25_bytes != 0) return format_error("manifest cannot report bm25 bytes when has_bm25 is false");
    if (bm25_uncompressed_bytes != 0) {
      return format_error("manifest cannot report bm25 uncompressed bytes when has_bm25 is false");
    }
    if (bm25_compression == FileCompression::Zstd) {
      return format_error("manifest cannot report bm25 compression when has_bm25 is false");
    }
  }
  if (!has_records && (records_bytes != 0 || records_uncompressed_bytes != 0 ||
                       records_compression == FileCompression::Zstd)) {
    return format_error("manifest cannot report record payload data when has_records is false");
  }
  if (!checksums) {
    if (format_version >= 3) return format_error("format version " + version + " requires checksums");
    return {};
  }
  if (format_version < 3) return format_error("checksums require format version 3 or newer");
  auto check = [](const std::optional<std::string>& value, bool required,
                  std::string_view file_name) -> Status {
    if (!value) {
      if (required) return format_error("manifest is missing checksum for " + std::string(file_name));
      return {};
    }
    if (!is_lower_hex_digest(*value)) {
      return format_error("manifest checksum for " + std::string(file_name) +
                          " must be 64 lowercase hex characters");
    }
    return {};
  };
  if (auto ok = check(checksums->vectors, true, kVectorsFileName); !ok) return ok;
  if (auto ok = check(checksums->chunks, true, kChunksFileName); !ok) return ok;
  if (auto ok = check(checksums->records, has_records, kRecordsFileName); !ok) return ok;
  if (auto ok = check(checksums->bm25, has_bm25, kBm25FileName); !ok) return ok;
  if (auto ok = check(checksums->tombstones, true, kTombstonesFileName); !ok) return ok;
  if (checksums->bm25 && !has_bm25) {
    return format_error("manifest cannot include a bm25 checksum when has_bm25 is false");
  }
  if (checksums->records && !has_records) {
    return format_error("manifest cannot include a records checksum when has_records is false");
  }
  return {};
}

// ---------------------------------------------------------------- file helpers

Status sync_directory(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return persistence_error("sync directory", path, errno);
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return persistence_error("sync directory", path, errno);
  }
  return {};
}

Result<std::string> sha256_file(const std::string& path) {
  auto file = open_regular_file(path, "open for checksum", "read for checksum");
  if (!file) return std::unexpected(std::move(file.error()));
  Sha256 hash;
  std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
  std::uint64_t remaining = file->size;
  while (remaining > 0) {
    const ssize_t n = ::read(file->fd.get(), buffer.data(),
                             static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return persistence_error("read for checksum", path, errno);
    }
    if (n == 0) break;
    hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    remaining -= static_cast<std::uint64_t>(n);
  }
  const Sha256Digest digest = hash.finish();
  return to_hex(digest);
}

Result<std::string> data_directory(const std::string& root, const PersistedManifest& manifest) {
  if (!manifest.snapshot_id) return root;
  if (!is_safe_snapshot_id(*manifest.snapshot_id)) {
    return format_error("snapshot_id contains unsafe path characters");
  }
  return join(join(root, kSnapshotsDirectoryName), *manifest.snapshot_id);
}

Status validate_snapshot_file_sizes(const std::string& directory, const PersistedManifest& manifest) {
  const std::string vectors = join(directory, kVectorsFileName);
  auto size = file_size(vectors);
  if (!size) return std::unexpected(std::move(size.error()));
  if (*size != manifest.vector_bytes) {
    return format_error("manifest vector bytes " + std::to_string(manifest.vector_bytes) +
                        " do not match '" + vectors + "' size " + std::to_string(*size));
  }
  auto check = [&](std::string_view name, std::uint64_t expected) -> Status {
    const std::string path = join(directory, name);
    auto actual = file_size(path);
    if (!actual) return std::unexpected(std::move(actual.error()));
    if (*actual != expected) {
      return format_error("manifest file size " + std::to_string(expected) + " does not match '" + path +
                          "' size " + std::to_string(*actual));
    }
    return {};
  };
  if (auto ok = check(kChunksFileName, manifest.chunk_bytes); !ok) return ok;
  if (manifest.has_records) {
    if (auto ok = check(kRecordsFileName, manifest.records_bytes); !ok) return ok;
  }
  if (auto ok = check(kTombstonesFileName, manifest.tombstone_bytes); !ok) return ok;
  if (manifest.has_bm25) {
    if (auto ok = check(kBm25FileName, manifest.bm25_bytes); !ok) return ok;
  }
  return {};
}

Status validate_snapshot_checksums(const std::string& directory, const PersistedManifest& manifest) {
  if (!manifest.checksums) return {};
  const PersistedChecksums& sums = *manifest.checksums;
  auto check = [&](std::string_view name, const std::string& expected) -> Status {
    const std::string path = join(directory, name);
    auto found = sha256_file(path);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found != expected) {
      return checksum_mismatch(path, expected, *found);
    }
    return {};
  };
  if (auto ok = check(kVectorsFileName, sums.vectors); !ok) return ok;
  if (auto ok = check(kChunksFileName, sums.chunks); !ok) return ok;
  if (sums.records) {
    if (auto ok = check(kRecordsFileName, *sums.records); !ok) return ok;
  }
  if (auto ok = check(kTombstonesFileName, sums.tombstones); !ok) return ok;
  if (sums.bm25) {
    if (auto ok = check(kBm25FileName, *sums.bm25); !ok) return ok;
  }
  return {};
}

namespace {

// The payload files of a snapshot, each read once: hashed (when the manifest
// has checksums) and then decoded from the same bytes.
struct SnapshotFiles {
  using Bytes = std::optional<std::vector<std::uint8_t>>;
  Bytes vectors, chunks, records, bm25, tombstones;
  // The vector store, when vectors.vec was read straight into it.
  std::optional<EncodedVectorStore> store;

  // The bytes read for the checksum, or the file read now.
  static Result<std::vector<std::uint8_t>> take(Bytes& slot, const std::string& path) {
    if (!slot) return read_file(path);
    std::vector<std::uint8_t> bytes = std::move(*slot);
    slot.reset();
    return bytes;
  }
};

// Reads vectors.vec straight into the arrays of a store laid out for it and
// hashes it on the way, when the manifest's sizes describe such a store and
// the file has that size. Leaves `files.store` empty otherwise (and after a
// short read), so that the plain path reads the file and reports any problem.
Status verify_vectors_into_store(const std::string& directory, const PersistedManifest& manifest,
                                 SnapshotFiles& files) {
  if (manifest.vector_count > SIZE_MAX || manifest.dimension > SIZE_MAX) return {};
  const std::string path = join(directory, kVectorsFileName);
  auto file = open_regular_file(path, "open for checksum", "read for checksum");
  if (!file) return std::unexpected(std::move(file.error()));
  // Only a file of the manifest's size is worth a store of that size.
  if (file->size != manifest.vector_bytes) return {};
  auto store = EncodedVectorStore::for_payload(manifest.vector_encoding,
                                               static_cast<std::size_t>(manifest.vector_count),
                                               static_cast<std::size_t>(manifest.dimension),
                                               manifest.vector_bytes);
  if (!store) return {};
  const int fd = file->fd.get();
  Sha256 hash;
  for (std::span<std::uint8_t> part : store->payload_spans()) {
    std::size_t filled = 0;
    while (filled < part.size()) {
      const ssize_t n = ::read(fd, part.data() + filled, std::min<std::size_t>(part.size() - filled, 1 << 24));
      if (n < 0) {
        if (errno == EINTR) continue;
        return persistence_error("read for checksum", path, errno);
      }
      if (n == 0) return {};  // shrank meanwhile: the plain path reports it
      hash.update(part.subspan(filled, static_cast<std::size_t>(n)));
      filled += static_cast<std::size_t>(n);
    }
  }
  std::uint8_t extra = 0;
  if (::read(fd, &extra, 1) != 0) return {};  // grew meanwhile
  const std::string found = to_hex(hash.finish());
  if (found != manifest.checksums->vectors) {
    return checksum_mismatch(path, manifest.checksums->vectors, found);
  }
  files.store = std::move(store);
  return {};
}

// With checksums, reads and hashes the files in the order of
// validate_snapshot_checksums and keeps their bytes for decoding. Without,
// nothing is read here.
Result<SnapshotFiles> read_and_verify_snapshot_files(const std::string& directory,
                                                     const PersistedManifest& manifest) {
  SnapshotFiles files;
  if (!manifest.checksums) return files;
  const PersistedChecksums& sums = *manifest.checksums;
  auto verify = [&](std::string_view name, const std::string& expected, SnapshotFiles::Bytes& out) -> Status {
    const std::string path = join(directory, name);
    auto bytes = read_file(path, "open for checksum", "read for checksum");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const std::string found = to_hex(sha256(*bytes));
    if (found != expected) {
      return checksum_mismatch(path, expected, found);
    }
    out = std::move(*bytes);
    return {};
  };
  if (auto ok = verify_vectors_into_store(directory, manifest, files); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (!files.store) {
    if (auto ok = verify(kVectorsFileName, sums.vectors, files.vectors); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  if (auto ok = verify(kChunksFileName, sums.chunks, files.chunks); !ok) return std::unexpected(std::move(ok.error()));
  if (sums.records) {
    if (auto ok = verify(kRecordsFileName, *sums.records, files.records); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  if (auto ok = verify(kTombstonesFileName, sums.tombstones, files.tombstones); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (sums.bm25) {
    if (auto ok = verify(kBm25FileName, *sums.bm25, files.bm25); !ok) return std::unexpected(std::move(ok.error()));
  }
  return files;
}

}  // namespace

Result<std::string> next_snapshot_id() {
  static std::atomic<std::uint64_t> counter{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (nanos < 0) {
    return fail(errors::Persistence{
        "create snapshot identifier because the system clock is before Unix epoch",
        std::string(kSnapshotsDirectoryName), "system clock is earlier than 1970-01-01"});
  }
  const std::uint64_t sequence = counter.fetch_add(1, std::memory_order_relaxed);
  return std::to_string(nanos) + "-" + std::to_string(::getpid()) + "-" + std::to_string(sequence);
}

// ---------------------------------------------------------------- reading

Result<PersistedManifest> read_manifest(const std::string& root) {
  const std::string path = join(root, kManifestFileName);
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto manifest = PersistedManifest::from_json(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!manifest) return format_error("could not parse '" + path + "': " + manifest.error());
  if (auto ok = manifest->validate(); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*manifest);
}

Result<IndexFileSizeReport> persisted_file_sizes(const std::string& root) {
  auto manifest = read_manifest(root);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto directory = data_directory(root, *manifest);
  if (!directory) return std::unexpected(std::move(directory.error()));
  IndexFileSizeReport report;
  struct Entry {
    std::string path;
    std::uint64_t* out;
    bool required;
  };
  const Entry entries[] = {
      {join(root, kManifestFileName), &report.manifest_bytes, true},
      {join(*directory, kVectorsFileName), &report.vectors_bytes, true},
      {join(*directory, kChunksFileName), &report.chunks_bytes, true},
      {join(*directory, kTombstonesFileName), &report.tombstones_bytes, true},
      {join(*directory, kRecordsFileName), &report.records_bytes, false},
      {join(*directory, kBm25FileName), &report.bm25_bytes, false},
  };
  for (const Entry& entry : entries) {
    auto size = entry.required ? file_size(entry.path) : file_size_if_exists(entry.path);
    if (!size) return std::unexpected(std::move(size.error()));
    *entry.out = *size;
  }
  return report;
}

Result<ExactVectorIndex> load_from_dir(const std::string& root) {
  auto manifest_result = read_manifest(root);
  if (!manifest_result) return std::unexpected(std::move(manifest_result.error()));
  const PersistedManifest& manifest = *manifest_result;
  auto directory_result = data_directory(root, manifest);
  if (!directory_result) return std::unexpected(std::move(directory_result.error()));
  const std::string& directory = *directory_result;
  if (auto ok = validate_snapshot_file_sizes(directory, manifest); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto files_result = read_and_verify_snapshot_files(directory, manifest);
  if (!files_result) return std::unexpected(std::move(files_result.error()));
  SnapshotFiles& files = *files_result;

  // Vectors.
  std::optional<EncodedVectorStore> store = std::move(files.store);
  if (!store) {
    auto bytes = SnapshotFiles::take(files.vectors, join(directory, kVectorsFileName));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (bytes->size() != manifest.vector_bytes) {
      return format_error("manifest vector bytes " + std::to_string(manifest.vector_bytes) +
                          " do not match vectors file bytes " + std::to_string(bytes->size()));
    }
    if (manifest.vector_count > SIZE_MAX || manifest.dimension > SIZE_MAX) {
      return format_error("vector count and dimension overflow");
    }
    auto decoded = EncodedVectorStore::from_payload_bytes(
        manifest.vector_encoding, static_cast<std::size_t>(manifest.vector_count),
        static_cast<std::size_t>(manifest.dimension), *bytes);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    store.emplace(std::move(*decoded));
  }

  // Chunk records and tombstones.
  ChunkTable chunks;
  {
    auto file_bytes = SnapshotFiles::take(files.chunks, join(directory, kChunksFileName));
    if (!file_bytes) return std::unexpected(std::move(file_bytes.error()));
    auto bytes = payload_from_file_bytes(join(directory, kChunksFileName), std::move(*file_bytes),
                                         manifest.chunk_compression == FileCompression::Zstd,
                                         manifest.chunk_uncompressed_bytes);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto decoded = decode_chunk_table(*bytes);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    chunks = std::move(*decoded);
    if (auto ok = check_chunk_count(manifest.vector_count, chunks.size()); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  {
    const std::string path = join(directory, kTombstonesFileName);
    auto bytes = SnapshotFiles::take(files.tombstones, path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (auto ok = check_tombstones(path, *bytes, chunks); !ok) return std::unexpected(std::move(ok.error()));
  }

  // Keyword index, checked against the chunk records.
  std::optional<Bm25Index> bm25;
  if (manifest.has_bm25) {
    auto file_bytes = SnapshotFiles::take(files.bm25, join(directory, kBm25FileName));
    if (!file_bytes) return std::unexpected(std::move(file_bytes.error()));
    auto bytes = payload_from_file_bytes(join(directory, kBm25FileName), std::move(*file_bytes),
                                         manifest.bm25_compression == FileCompression::Zstd,
                                         manifest.bm25_uncompressed_bytes);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto decoded = Bm25Index::from_payload_bytes(*bytes);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // Chunk id -> whether its (last) record is tombstoned.
    std::vector<std::pair<std::uint64_t, bool>> states;
    states.reserve(chunks.size());
    for (std::uint64_t i = 0; i < chunks.size(); ++i) states.emplace_back(chunks.chunk_id(i), chunks.deleted(i));
    std::stable_sort(states.begin(), states.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    auto lookup = [&states](std::uint64_t id) {
      auto it = std::upper_bound(states.begin(), states.end(), id,
                                 [](std::uint64_t v, const auto& entry) { return v < entry.first; });
      if (it == states.begin() || std::prev(it)->first != id) return Bm25ChunkRecordState::Missing;
      return std::prev(it)->second ? Bm25ChunkRecordState::Tombstoned : Bm25ChunkRecordState::Live;
    };
    if (auto ok = validate_bm25_state_matches_chunks(*decoded, lookup); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    bm25.emplace(std::move(*decoded));
  }

  // Canonical records and identities, taken into the corpus. A record file
  // in the form save writes is read straight into it (it holds no repeated
  // identity); any other text goes through the general reader and a record
  // store, with its exact errors, and its identities are installed below.
  CorpusIndex corpus = CorpusIndex::start_load(CorpusId::unchecked(manifest.corpus_id),
                                               manifest.generation, std::move(chunks));
  ChunkIdentityList identities;
  if (!manifest.has_records) {
    corpus.finish_load();
  } else {
    auto file_bytes = SnapshotFiles::take(files.records, join(directory, kRecordsFileName));
    if (!file_bytes) return std::unexpected(std::move(file_bytes.error()));
    auto bytes = payload_from_file_bytes(join(directory, kRecordsFileName), std::move(*file_bytes),
                                         manifest.records_compression == FileCompression::Zstd,
                                         manifest.records_uncompressed_bytes);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (read_written_record_file(text, corpus)) {
      corpus.finish_load();
    } else {
      // Repeated identities are rejected while they are taken into the corpus.
      auto decoded = decode_records(*bytes, false);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      bytes->clear();
      bytes->shrink_to_fit();
      std::vector<StoredChunk> stored = corpus.chunks().to_vector();
      corpus = CorpusIndex::from_parts(CorpusId::unchecked(manifest.corpus_id), manifest.generation,
                                       std::move(decoded->record_store), std::move(stored));
      identities = std::move(decoded->chunk_identities);
    }
  }

  // The index is built through the one constructor, so the configuration is
  // checked exactly as for a new index, before identities are installed.
  auto corpus_id = CorpusId::create(manifest.corpus_id);
  if (!corpus_id) return std::unexpected(std::move(corpus_id.error()));
  auto fresh = ExactVectorIndex::create(*corpus_id, manifest.dimension, manifest.metric,
                                        manifest.vector_encoding, true);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  for (auto& [identity, chunk_id] : identities) {
    if (!corpus.insert_chunk_identity(std::move(identity), chunk_id)) {
      return format_error("canonical record payload repeats chunk identity " + identity.record_id.str() +
                          "/" + identity.chunk_key.str());
    }
  }
  const bool rebuild_bm25 = !bm25.has_value();
  ExactVectorIndex index = ExactVectorIndex::from_parts(std::move(corpus), manifest.dimension, manifest.metric,
                                                        std::move(*store), std::move(bm25), rebuild_bm25);
  if (auto ok = index.corpus().validate(); !ok) return std::unexpected(std::move(ok.error()));
  if (index.active_chunk_count() != manifest.active_chunk_count) {
    return format_error("manifest active chunk count " + std::to_string(manifest.active_chunk_count) +
                        " does not match loaded active chunk count " +
                        std::to_string(index.active_chunk_count()));
  }
  return index;
}

Status validate_dir(const std::string& root) {
  auto index = load_from_dir(root);
  if (!index) return std::unexpected(std::move(index.error()));
  return {};
}

// ---------------------------------------------------------------- saving

namespace {

// The record file payload straight from the corpus, without copying the
// record store. The corpus (its record store included) has been validated,
// so every value has a JSON form.
Result<std::vector<std::uint8_t>> encode_corpus_records(const CorpusIndex& corpus) {
  JsonWriter w;
  w.begin_object();
  w.key("record_store");
  w.begin_object();
  w.key("corpus_id");
  write_json(w, corpus.record_store_corpus_id());
  w.key("records");
  w.begin_object();
  corpus.for_each_record([&](const Record& record) {
    w.key(record.id.view());
    write_json(w, record);
  });
  w.end_object();
  w.end_object();
  w.key("chunk_identities");
  w.begin_array();
  for (const auto& [identity, chunk_id] : corpus.chunk_identities()) {
    w.begin_array();
    write_json(w, identity);
    w.u64(chunk_id);
    w.end_array();
  }
  w.end_array();
  w.end_object();
  const std::string& text = w.text();
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

struct WrittenPayload {
  std::uint64_t uncompressed_bytes = 0;
  std::string sha256;  // of the bytes as written to disk
};

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Compresses when asked, then writes and flushes the file. The digest is
// taken from the bytes handed to the file system; the save reads every file
// back once to compare before publishing.
Result<WrittenPayload> write_payload(const std::string& path, std::vector<std::uint8_t> payload,
                                     bool compress) {
  WrittenPayload written{payload.size(), {}};
  if (compress) {
    auto compressed = compress_payload(path, payload, true);
    if (!compressed) return std::unexpected(std::move(compressed.error()));
    payload = std::move(*compressed);
  }
  written.sha256 = to_hex(sha256(payload));
  if (auto ok = write_file(path, payload); !ok) return std::unexpected(std::move(ok.error()));
  return written;
}

// The vector payload written from the store's own arrays where their bytes
// are the payload, without a copy of it.
Result<WrittenPayload> write_vector_payload(const std::string& path, const EncodedVectorStore& store) {
  auto views = store.payload_views();
  if (!views) return write_payload(path, store.to_payload_bytes(), false);
  WrittenPayload written;
  Sha256 hash;
  for (std::span<const std::uint8_t> part : *views) {
    hash.update(part);
    written.uncompressed_bytes += part.size();
  }
  written.sha256 = to_hex(hash.finish());
  if (auto ok = write_file(path, *views); !ok) return std::unexpected(std::move(ok.error()));
  return written;
}

void remove_ignoring_errors(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

void cleanup_unreferenced_snapshots(const std::string& root, std::string_view keep) {
  std::error_code error;
  fs::directory_iterator it(join(root, kSnapshotsDirectoryName), error);
  if (error) return;
  std::vector<fs::path> stale;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->path().filename().string() != keep) stale.push_back(it->path());
  }
  for (const auto& path : stale) remove_ignoring_errors(path);
}

void cleanup_legacy_files(const std::string& root) {
  for (std::string_view name :
       {kVectorsFileName, kChunksFileName, kRecordsFileName, kBm25FileName, kTombstonesFileName}) {
    std::error_code ignored;
    fs::remove(join(root, name), ignored);
  }
}

void cleanup_temporary_manifests(const std::string& root) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.size() > 8 && name.starts_with("manifest.") && name.ends_with(".tmp")) {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);
  for (const auto& name : names) remove_ignoring_errors(join(root, name));
}

}  // namespace

Result<IndexFileSizeReport> save_to_dir(const ExactVectorIndex& index, const std::string& root,
                                        bool include_bm25, RetrievalMode retrieval_mode) {
  const CorpusIndex& corpus = index.corpus();
  if (auto ok = corpus.validate(); !ok) return std::unexpected(std::move(ok.error()));

  {
    std::error_code error;
    fs::create_directories(root, error);
    if (error) return persistence_error("create directory", root, error.value());
  }
  auto lock = SaveLock::acquire(root);
  if (!lock) return std::unexpected(std::move(lock.error()));

  const std::string snapshots = join(root, kSnapshotsDirectoryName);
  {
    std::error_code error;
    fs::create_directories(snapshots, error);
    if (error) return persistence_error("create snapshots directory", snapshots, error.value());
  }
  auto snapshot_id = next_snapshot_id();
  if (!snapshot_id) return std::unexpected(std::move(snapshot_id.error()));
  const std::string directory = join(snapshots, *snapshot_id);
  if (::mkdir(directory.c_str(), 0777) != 0) return persistence_error("create snapshot", directory, errno);

  // Payloads.
  const std::string vectors_path = join(directory, kVectorsFileName);
  const std::string chunks_path = join(directory, kChunksFileName);
  const std::string records_path = join(directory, kRecordsFileName);
  const std::string bm25_path = join(directory, kBm25FileName);
  const std::string tombstones_path = join(directory, kTombstonesFileName);

  auto vectors = write_vector_payload(vectors_path, index.vector_store());
  if (!vectors) return std::unexpected(std::move(vectors.error()));
  auto chunk_payload = encode_chunks(corpus.chunks());
  if (!chunk_payload) return std::unexpected(std::move(chunk_payload.error()));
  auto chunks = write_payload(chunks_path, std::move(*chunk_payload), true);
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  auto record_payload = encode_corpus_records(corpus);
  if (!record_payload) return std::unexpected(std::move(record_payload.error()));
  auto records = write_payload(records_path, std::move(*record_payload), true);
  if (!records) return std::unexpected(std::move(records.error()));
  const bool write_bm25 = include_bm25 && index.bm25().has_value();
  std::optional<WrittenPayload> bm25;
  if (write_bm25) {
    auto payload = index.bm25()->to_payload_bytes();
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto written = write_payload(bm25_path, std::move(*payload), true);
    if (!written) return std::unexpected(std::move(written.error()));
    bm25 = std::move(*written);
  }
  auto tombstones = write_payload(tombstones_path, encode_tombstones(corpus.chunks()), false);
  if (!tombstones) return std::unexpected(std::move(tombstones.error()));

  PersistedManifest manifest;
  manifest.format_version = kIndexFormatVersion;
  manifest.snapshot_id = *snapshot_id;
  manifest.created_with = "tallowbridge";
  manifest.corpus_id = corpus.corpus_id().str();
  manifest.generation = corpus.generation();
  manifest.dimension = index.dimension();
  manifest.metric = index.metric();
  manifest.vector_count = corpus.chunk_count();
  manifest.active_chunk_count = index.active_chunk_count();
  manifest.retrieval_mode = retrieval_mode;
  manifest.has_bm25 = write_bm25;
  manifest.has_records = true;
  manifest.vector_encoding = index.encoding();
  manifest.vector_bytes = vectors->uncompressed_bytes;
  // On-disk sizes.
  for (auto [path, out] : {std::pair{&chunks_path, &manifest.chunk_bytes},
                           std::pair{&records_path, &manifest.records_bytes},
                           std::pair{&tombstones_path, &manifest.tombstone_bytes}}) {
    auto size = file_size(*path);
    if (!size) return std::unexpected(std::move(size.error()));
    *out = *size;
  }
  manifest.chunk_uncompressed_bytes = chunks->uncompressed_bytes;
  manifest.chunk_compression = FileCompression::Zstd;
  manifest.records_uncompressed_bytes = records->uncompressed_bytes;
  manifest.records_compression = FileCompression::Zstd;
  if (bm25) {
    auto size = file_size(bm25_path);
    if (!size) return std::unexpected(std::move(size.error()));
    manifest.bm25_bytes = *size;
    manifest.bm25_uncompressed_bytes = bm25->uncompressed_bytes;
    manifest.bm25_compression = FileCompression::Zstd;
  }
  manifest.checksums = PersistedChecksums{
      vectors->sha256, chunks->sha256, records->sha256,
      bm25 ? std::optional<std::string>(bm25->sha256) : std::nullopt, tombstones->sha256};
  manifest.normalization = index.metric() == VectorMetric::Cosine ? "unit_l2" : "none";

  // Verify before publishing: every file is read back once and hashed.
  if (auto ok = manifest.validate(); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = validate_snapshot_file_sizes(directory, manifest); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = validate_snapshot_checksums(directory, manifest); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = sync_directory(directory); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = sync_directory(snapshots); !ok) return std::unexpected(std::move(ok.error()));

  // Publish.
  const std::string temporary = join(root, "manifest." + *snapshot_id + ".tmp");
  const std::string text = manifest.to_json();
  if (auto ok = write_file(temporary, as_bytes(text)); !ok) return std::unexpected(std::move(ok.error()));
  const std::string published = join(root, kManifestFileName);
  if (::rename(temporary.c_str(), published.c_str()) != 0) {
    return persistence_error("publish manifest", published, errno);
  }
  if (auto ok = sync_directory(root); !ok) return std::unexpected(std::move(ok.error()));

  cleanup_unreferenced_snapshots(root, *snapshot_id);
  cleanup_legacy_files(root);
  cleanup_temporary_manifests(root);
  return persisted_file_sizes(root);
}

}  // namespace tallowbridge
