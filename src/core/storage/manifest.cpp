/*
 * Converts the index directory's manifest between its struct form and pretty-printed JSON, and
 * checks that a parsed manifest is consistent. to_json writes the members in the same order as
 * kManifestKeys and leaves out the optional ones that are empty. from_json finds each key by its
 * position in kManifestKeys, reads the members that are present through small typed helpers and
 * checks required members last. validate then applies the format-version, creator, payload-flag
 * and checksum rules. read_manifest chains them in that order for a directory's published
 * manifest.json and tags any parse failure with the file's path.
 */
#include "core/storage/manifest.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "core/base/json_reader.h"
#include "core/base/json_writer.h"
#include "core/storage/file_io.h"
#include "core/storage/snapshot_files.h"

namespace tallowbridge {
namespace {

// Wraps a message as an InvalidIndexFormat failure; every rejection in validate goes through it.
std::unexpected<TallowbridgeError> format_error(std::string message) {
  return fail(errors::InvalidIndexFormat{std::move(message)});
}

// ---------------------------------------------------------------- manifest text

std::string_view compression_name(FileCompression compression) {
  // Any value other than Zstd is written as "none"; both spellings match kCompressionNames, so
  // read_compression maps them back.
  return compression == FileCompression::Zstd ? "zstd" : "none";
}

std::string_view retrieval_mode_name(RetrievalMode mode) {
  // Any mode other than Semantic is written as "Hybrid"; the spelling matches kModeNames, where
  // index 0 is Semantic.
  return mode == RetrievalMode::Semantic ? "Semantic" : "Hybrid";
}

// Accepts exactly 64 characters of 0-9 and a-f, the hex form of a 32-byte SHA-256 digest;
// uppercase hex is rejected.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Parse helpers carry only a message string; read_manifest later prefixes the file path and wraps
// it as InvalidIndexFormat.
template <class T>
using Parsed = std::expected<T, std::string>;

// These readers unwrap the json::as_* results and keep only the error message, so the take_*
// lambdas in from_json can store it in one string.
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
  // A value that is not a string fails with the reader's type error. A string is compared exactly
  // and case-sensitively with each name in order, and the first match's index is returned. For
  // example, "Cosine" against kMetricNames gives 1, while "cosine" gets the unknown-variant
  // message that lists the accepted names.
  auto s = json::as_string(value);
  if (!s) return std::unexpected(s.error().message);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (*s == names[i]) return i;
  }
  return std::unexpected(json::unknown_variant(*s, names).error().message);
}

// The order of these tables is part of the format. The readers turn a name's index into an enum
// value: compression 1 is Zstd, metric 0 is DotProduct and mode 0 is Semantic. Reordering a table
// changes what a stored name means.
constexpr std::array<std::string_view, 2> kCompressionNames = {"none", "zstd"};
constexpr std::array<std::string_view, 2> kMetricNames = {"DotProduct", "Cosine"};
constexpr std::array<std::string_view, 5> kEncodingNames = {"F32", "F16", "BF16",
                                                            "I8ScalarQuantized", "BinaryQuantized"};
constexpr std::array<std::string_view, 2> kModeNames = {"Semantic", "Hybrid"};
// Only "sha256" passes; read_checksums checks the name but stores nothing, and to_json always
// writes "sha256".
constexpr std::array<std::string_view, 1> kAlgorithmNames = {"sha256"};

Parsed<FileCompression> read_compression(json::element value) {
  TB_ASSIGN_OR_RETURN(auto i, read_variant(value, kCompressionNames));
  // Index 0 ("none") gives None and index 1 ("zstd") gives Zstd.
  return i == 1 ? FileCompression::Zstd : FileCompression::None;
}

Parsed<std::optional<std::string>> read_optional_string(
    const std::optional<json::element>& member) {
  // A missing member and an explicit JSON null both give an empty optional; any other non-string
  // value is an error.
  if (!member || member->is_null()) return std::optional<std::string>();
  TB_ASSIGN_OR_RETURN(auto s, read_string_member(*member));
  return std::optional<std::string>(std::move(s));
}

Parsed<PersistedChecksums> read_checksums(json::element value) {
  static constexpr std::array<std::string_view, 6> names = {"algorithm", "vectors", "chunks",
                                                            "records",   "bm25",    "tombstones"};
  // m[i] holds the optional element for names[i], so the indexes below follow the order of
  // `names`.
  auto members = json::struct_members(value, "struct PersistedChecksums", names);
  if (!members) return std::unexpected(members.error().message);
  auto& m = *members;
  PersistedChecksums checksums;
  // algorithm, vectors, chunks and tombstones are required; records and bm25 (indexes 3 and 4) may
  // be absent or null.
  for (std::size_t i : {0u, 1u, 2u, 5u}) {
    if (!m[i]) return std::unexpected(json::missing_field(names[i]).error().message);
  }
  // The algorithm name is only checked, so a value such as "md5" fails the whole manifest here.
  TB_TRY(read_variant(*m[0], kAlgorithmNames));
  TB_ASSIGN_OR_RETURN(auto vectors, read_string_member(*m[1]));
  TB_ASSIGN_OR_RETURN(auto chunks, read_string_member(*m[2]));
  TB_ASSIGN_OR_RETURN(auto records, read_optional_string(m[3]));
  TB_ASSIGN_OR_RETURN(auto bm25, read_optional_string(m[4]));
  TB_ASSIGN_OR_RETURN(auto tombstones, read_string_member(*m[5]));
  checksums.vectors = std::move(vectors);
  checksums.chunks = std::move(chunks);
  checksums.records = std::move(records);
  checksums.bm25 = std::move(bm25);
  checksums.tombstones = std::move(tombstones);
  return checksums;
}

// Each enumerator is the position of its key in kManifestKeys and in the member array that
// struct_members returns. kManifestKeyCount sizes that table, so the enum and the table must list
// keys in the same order.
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
  // Fields such as bm25_bytes are written even when they are zero. snapshot_id is written only
  // when set, so a format-1 manifest comes out without one, as validate requires.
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
    // An absent records or bm25 digest is left out, and from_json reads a missing key back as an
    // empty optional.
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
  // A syntax error comes back as the parser's message; read_manifest adds the path.
  auto document = JsonDocument::parse(text);
  if (!document) return std::unexpected(document.error().message);
  auto members = json::struct_members(document->root(), "struct PersistedManifest", kManifestKeys);
  if (!members) return std::unexpected(members.error().message);
  auto& m = *members;
  PersistedManifest manifest;
  // Shared by the take_* lambdas: a lambda that returns false has stored its message here, and the
  // caller returns it.
  std::string error;
  // Reads a member that is present into `out`; returns false on a type error.
  auto take_u64 = [&](std::size_t key, std::uint64_t& out) {
    // An absent member leaves `out` at the PersistedManifest default and counts as success; the
    // required-member check at the end rejects the required ones that are absent.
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

  // The JSON type is checked before the value, so a string or a non-integer number is reported as
  // an invalid type "u32". An integer that as_u64 rejects, or one above 4294967295 such as
  // 4294967296, gets "invalid value ..., expected u32".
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
  // A missing or null snapshot_id leaves it empty; validate decides whether the format version
  // needs one.
  TB_ASSIGN_OR_RETURN(auto snapshot_id, read_optional_string(m[kSnapshotId]));
  manifest.snapshot_id = std::move(snapshot_id);
  if (!take_string(kCreatedWith, manifest.created_with)) return std::unexpected(error);
  if (!take_string(kCorpusId, manifest.corpus_id)) return std::unexpected(error);
  if (!take_u64(kGeneration, manifest.generation)) return std::unexpected(error);
  if (!take_u64(kDimension, manifest.dimension)) return std::unexpected(error);
  if (m[kMetric]) {
    TB_ASSIGN_OR_RETURN(auto metric, read_variant(*m[kMetric], kMetricNames));
    // By kMetricNames order, index 0 is DotProduct and any other index is Cosine.
    manifest.metric = metric == 0 ? VectorMetric::DotProduct : VectorMetric::Cosine;
  }
  if (!take_u64(kVectorCount, manifest.vector_count)) return std::unexpected(error);
  if (!take_u64(kActiveChunkCount, manifest.active_chunk_count)) return std::unexpected(error);
  if (m[kRetrievalMode]) {
    TB_ASSIGN_OR_RETURN(auto mode, read_variant(*m[kRetrievalMode], kModeNames));
    manifest.retrieval_mode = mode == 0 ? RetrievalMode::Semantic : RetrievalMode::Hybrid;
  }
  if (!take_bool(kHasBm25, manifest.has_bm25)) return std::unexpected(error);
  if (!take_bool(kHasRecords, manifest.has_records)) return std::unexpected(error);
  if (m[kVectorEncoding]) {
    TB_ASSIGN_OR_RETURN(auto encoding, read_variant(*m[kVectorEncoding], kEncodingNames));
    // The matched name goes back through encoding_from_persisted_name, the counterpart of the
    // persisted_name that to_json writes, so kEncodingNames must list only names that this
    // function accepts.
    manifest.vector_encoding = *encoding_from_persisted_name(kEncodingNames[encoding]);
  }
  if (!take_u64(kVectorBytes, manifest.vector_bytes)) return std::unexpected(error);
  if (!take_u64(kChunkBytes, manifest.chunk_bytes)) return std::unexpected(error);
  if (!take_u64(kChunkUncompressedBytes, manifest.chunk_uncompressed_bytes))
    return std::unexpected(error);
  if (!take_compression(kChunkCompression, manifest.chunk_compression))
    return std::unexpected(error);
  if (!take_u64(kRecordsBytes, manifest.records_bytes)) return std::unexpected(error);
  if (!take_u64(kRecordsUncompressedBytes, manifest.records_uncompressed_bytes))
    return std::unexpected(error);
  if (!take_compression(kRecordsCompression, manifest.records_compression))
    return std::unexpected(error);
  if (!take_u64(kBm25Bytes, manifest.bm25_bytes)) return std::unexpected(error);
  if (!take_u64(kBm25UncompressedBytes, manifest.bm25_uncompressed_bytes))
    return std::unexpected(error);
  if (!take_compression(kBm25Compression, manifest.bm25_compression)) return std::unexpected(error);
  if (!take_u64(kTombstoneBytes, manifest.tombstone_bytes)) return std::unexpected(error);
  // A null checksums member is treated like a missing one, which leaves the manifest without
  // checksums.
  if (m[kChecksums] && !m[kChecksums]->is_null()) {
    TB_ASSIGN_OR_RETURN(auto checksums, read_checksums(*m[kChecksums]));
    manifest.checksums = std::move(checksums);
  }
  if (!take_string(kNormalization, manifest.normalization)) return std::unexpected(error);
  // Missing required members are reported after every present member has
  // been read.
  for (std::size_t required : {kFormatVersion, kCreatedWith, kDimension, kMetric, kVectorCount,
                               kActiveChunkCount, kHasBm25, kVectorEncoding, kVectorBytes,
                               kChunkBytes, kBm25Bytes, kTombstoneBytes, kNormalization}) {
    if (!m[required])
      return std::unexpected(json::missing_field(kManifestKeys[required]).error().message);
  }
  return manifest;
}

// Only a non-empty string of ASCII letters, digits and '-' passes, so ids such as "..", "a/b" or
// "" fail. An id shaped like next_snapshot_id's "{nanoseconds}-{pid}-{counter}", e.g.
// "1700000000-42-3", passes.
bool is_safe_snapshot_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

Status PersistedManifest::validate() const {
  const std::string version = std::to_string(format_version);
  // Format versions 1 through 4 are accepted; 0 and 5 fail with their number in the message.
  if (format_version < 1 || format_version > 4) {
    return format_error("unsupported format version " + version);
  }
  // Version 1 is the legacy layout with payloads directly in root, so a snapshot_id is an error
  // there. Versions 2 to 4 need an id that passes is_safe_snapshot_id, so version 2 with "../x"
  // fails.
  if (format_version == 1) {
    if (snapshot_id) return format_error("legacy format must not reference a snapshot generation");
  } else if (!snapshot_id || !is_safe_snapshot_id(*snapshot_id)) {
    return format_error("format version " + version + " requires a safe snapshot_id");
  }
  // The creator must match exactly, so any other spelling or case fails.
  if (created_with != "tallowbridge") {
    return format_error("unsupported index creator '" + created_with + "'");
  }
  // With has_bm25 false, every bm25 size must be zero and its compression None; records follow the
  // same rule just below.
  if (!has_bm25) {
    if (bm25_bytes != 0)
      return format_error("manifest cannot report bm25 bytes when has_bm25 is false");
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
  // A manifest without checksums passes for versions 1 and 2 and fails for 3 and 4. A manifest
  // that has checksums must be version 3 or newer.
  if (!checksums) {
    if (format_version >= 3)
      return format_error("format version " + version + " requires checksums");
    return {};
  }
  if (format_version < 3) return format_error("checksums require format version 3 or newer");
  // An absent digest fails only when it is required; a present one must be 64 lowercase hex
  // characters whether it is required or not.
  auto check = [](const std::optional<std::string>& value, bool required,
                  std::string_view file_name) -> Status {
    if (!value) {
      if (required)
        return format_error("manifest is missing checksum for " + std::string(file_name));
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
  // Records and bm25 digests are required only when their flags are set. A digest that is present
  // while its flag is false is rejected after the format checks, so a malformed one reports the
  // hex error first and a well-formed one gets the "cannot include" message.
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

// A read error from read_file is returned unchanged. A parse failure becomes InvalidIndexFormat
// naming the path, and a manifest that parses but breaks a rule returns validate's own error.
Result<PersistedManifest> read_manifest(const std::string& root) {
  const std::string path = join_path(root, kManifestFileName);
  TB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes, read_file(path));
  auto manifest = PersistedManifest::from_json(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!manifest) {
    return fail(errors::InvalidIndexFormat{"could not parse '" + path + "': " + manifest.error()});
  }
  TB_TRY(manifest->validate());
  return std::move(*manifest);
}

}  // namespace tallowbridge
