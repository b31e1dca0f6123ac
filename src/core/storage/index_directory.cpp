#include "core/storage/index_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "core/base/json_writer.h"
#include "core/corpus/canonical_json.h"
#include "core/corpus/corpus_index.h"
#include "core/corpus/written_records.h"
#include "core/keyword/bm25.h"
#include "core/storage/file_io.h"
#include "core/storage/generation_directory.h"
#include "core/storage/payload_files.h"
#include "core/storage/checksums.h"
#include "core/storage/snapshot_files.h"

namespace tallowbridge {
namespace {

std::unexpected<TallowbridgeError> format_error(std::string message) {
  return fail(errors::InvalidIndexFormat{std::move(message)});
}

// Runs `decode` over the payload of the file `path`. Memory for what a
// payload holds is allocated as it is decoded; failing to allocate it is the
// format error naming the file, as it is for its decompression.
template <class Decode>
auto decoding(const std::string& path, Decode&& decode) -> decltype(decode()) {
  try {
    return decode();
  } catch (const std::bad_alloc&) {
    return format_error("could not decode '" + path + "': out of memory");
  }
}

namespace gd = generation_directory;

// The exclusive advisory lock on `.save.lock`, held while a save runs. The
// lock file is opened as named, a symbolic link followed.
Result<gd::FileLock> acquire_save_lock(const std::string& root) {
  auto lock = gd::try_lock_exclusive(join_path(root, kSaveLockFileName), true);
  if (!lock) {
    if (lock.error().step == gd::Step::OpenLockFile) {
      return system_failure("open save lock", lock.error());
    }
    return system_failure(
        "acquire exclusive save lock because another save may already be running", lock.error());
  }
  return std::move(*lock);
}

}  // namespace

Result<std::string> next_snapshot_id() {
  const std::int64_t nanos = gd::clock_nanoseconds();
  if (nanos < 0) {
    return fail(errors::Persistence{
        "create snapshot identifier because the system clock is before Unix epoch",
        std::string(kSnapshotsDirectoryName), "system clock is earlier than 1970-01-01"});
  }
  return gd::sequenced_id(nanos);
}

// ---------------------------------------------------------------- reading

Result<IndexFileSizeReport> persisted_file_sizes(const std::string& root) {
  TB_ASSIGN_OR_RETURN(auto manifest, read_manifest(root));
  TB_ASSIGN_OR_RETURN(auto directory, data_directory(root, manifest));
  IndexFileSizeReport report;
  struct Entry {
    std::string path;
    std::uint64_t* out;
    bool required;
  };
  const Entry entries[] = {
      {join_path(root, kManifestFileName), &report.manifest_bytes, true},
      {join_path(directory, kVectorsFileName), &report.vectors_bytes, true},
      {join_path(directory, kChunksFileName), &report.chunks_bytes, true},
      {join_path(directory, kTombstonesFileName), &report.tombstones_bytes, true},
      {join_path(directory, kRecordsFileName), &report.records_bytes, false},
      {join_path(directory, kBm25FileName), &report.bm25_bytes, false},
  };
  for (const Entry& entry : entries) {
    TB_ASSIGN_OR_RETURN(auto size,
                        entry.required ? file_size(entry.path) : file_size_if_exists(entry.path));
    *entry.out = size;
  }
  return report;
}

Result<ExactVectorIndex> load_from_dir(const std::string& root) {
  TB_ASSIGN_OR_RETURN(auto manifest_result, read_manifest(root));
  const PersistedManifest& manifest = manifest_result;
  TB_ASSIGN_OR_RETURN(auto directory_result, data_directory(root, manifest));
  const std::string& directory = directory_result;
  TB_TRY(validate_snapshot_file_sizes(directory, manifest));
  TB_ASSIGN_OR_RETURN(auto files_result, read_and_verify_snapshot_files(directory, manifest));
  SnapshotFiles& files = files_result;

  // Vectors.
  std::optional<EncodedVectorStore> store = std::move(files.store);
  if (!store) {
    TB_ASSIGN_OR_RETURN(auto bytes,
                        SnapshotFiles::take(files.vectors, join_path(directory, kVectorsFileName)));
    if (bytes.size() != manifest.vector_bytes) {
      return format_error("manifest vector bytes " + std::to_string(manifest.vector_bytes) +
                          " do not match vectors file bytes " + std::to_string(bytes.size()));
    }
    if (manifest.vector_count > SIZE_MAX || manifest.dimension > SIZE_MAX) {
      return format_error("vector count and dimension overflow");
    }
    TB_ASSIGN_OR_RETURN(
        auto decoded, EncodedVectorStore::from_payload_bytes(
                          manifest.vector_encoding, static_cast<std::size_t>(manifest.vector_count),
                          static_cast<std::size_t>(manifest.dimension), bytes));
    store.emplace(std::move(decoded));
  }

  // Chunk records and tombstones. Compressed payloads are screened as they
  // are decompressed, so that one that cannot be valid stops early.
  ChunkTable chunks;
  {
    const std::string path = join_path(directory, kChunksFileName);
    TB_ASSIGN_OR_RETURN(auto file_bytes, SnapshotFiles::take(files.chunks, path));
    TB_ASSIGN_OR_RETURN(auto bytes,
                        payload_from_file_bytes(path, std::move(file_bytes),
                                                manifest.chunk_compression == FileCompression::Zstd,
                                                manifest.chunk_uncompressed_bytes, std::nullopt,
                                                ChunkFileScreen(manifest.vector_count)));
    TB_ASSIGN_OR_RETURN(auto decoded, decoding(path, [&] { return decode_chunk_table(bytes); }));
    chunks = std::move(decoded);
    TB_TRY(check_chunk_count(manifest.vector_count, chunks.size()));
  }
  {
    const std::string path = join_path(directory, kTombstonesFileName);
    TB_ASSIGN_OR_RETURN(auto bytes, SnapshotFiles::take(files.tombstones, path));
    TB_TRY(check_tombstones(path, bytes, chunks));
  }

  // Keyword index, checked against the chunk records.
  std::optional<Bm25Index> bm25;
  if (manifest.has_bm25) {
    const std::string path = join_path(directory, kBm25FileName);
    TB_ASSIGN_OR_RETURN(auto file_bytes, SnapshotFiles::take(files.bm25, path));
    TB_ASSIGN_OR_RETURN(auto bytes,
                        payload_from_file_bytes(path, std::move(file_bytes),
                                                manifest.bm25_compression == FileCompression::Zstd,
                                                manifest.bm25_uncompressed_bytes, std::nullopt,
                                                Bm25PayloadScreen()));
    TB_ASSIGN_OR_RETURN(auto decoded,
                        decoding(path, [&] { return Bm25Index::from_payload_bytes(bytes); }));
    // Chunk id -> the state of its (last) record: a table by id when the
    // ids span at most twice their number, else a search in the records
    // sorted by id.
    std::uint64_t low = UINT64_MAX, high = 0;
    for (std::uint64_t i = 0; i < chunks.size(); ++i) {
      low = std::min(low, chunks.chunk_id(i));
      high = std::max(high, chunks.chunk_id(i));
    }
    std::vector<Bm25ChunkRecordState> by_id;
    std::vector<std::pair<std::uint64_t, bool>> states;
    if (!chunks.empty() && high - low < 2 * chunks.size()) {
      by_id.assign(high - low + 1, Bm25ChunkRecordState::Missing);
      for (std::uint64_t i = 0; i < chunks.size(); ++i) {
        by_id[chunks.chunk_id(i) - low] =
            chunks.deleted(i) ? Bm25ChunkRecordState::Tombstoned : Bm25ChunkRecordState::Live;
      }
    } else {
      states.reserve(chunks.size());
      for (std::uint64_t i = 0; i < chunks.size(); ++i)
        states.emplace_back(chunks.chunk_id(i), chunks.deleted(i));
      std::stable_sort(states.begin(), states.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    auto lookup = [&](std::uint64_t id) {
      if (!by_id.empty()) {
        return id >= low && id - low < by_id.size() ? by_id[id - low]
                                                    : Bm25ChunkRecordState::Missing;
      }
      auto it =
          std::upper_bound(states.begin(), states.end(), id,
                           [](std::uint64_t v, const auto& entry) { return v < entry.first; });
      if (it == states.begin() || std::prev(it)->first != id) return Bm25ChunkRecordState::Missing;
      return std::prev(it)->second ? Bm25ChunkRecordState::Tombstoned : Bm25ChunkRecordState::Live;
    };
    TB_TRY(validate_bm25_state_matches_chunks(decoded, lookup));
    bm25.emplace(std::move(decoded));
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
    const std::string path = join_path(directory, kRecordsFileName);
    TB_ASSIGN_OR_RETURN(auto file_bytes, SnapshotFiles::take(files.records, path));
    TB_ASSIGN_OR_RETURN(
        auto bytes, payload_from_file_bytes(path, std::move(file_bytes),
                                            manifest.records_compression == FileCompression::Zstd,
                                            manifest.records_uncompressed_bytes, std::nullopt,
                                            RecordFileScreen()));
    TB_TRY(decoding(path, [&]() -> Status {
      const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (read_written_record_file(text, corpus)) {
        corpus.finish_load();
        return {};
      }
      // Repeated identities are rejected while they are taken into the corpus.
      TB_ASSIGN_OR_RETURN(auto decoded, decode_records(bytes, false));
      bytes.clear();
      bytes.shrink_to_fit();
      std::vector<StoredChunk> stored = corpus.chunks().to_vector();
      corpus = CorpusIndex::from_parts(CorpusId::unchecked(manifest.corpus_id), manifest.generation,
                                       std::move(decoded.record_store), std::move(stored));
      identities = std::move(decoded.chunk_identities);
      return {};
    }));
  }

  // The index is built through the one constructor, so the configuration is
  // checked exactly as for a new index, before identities are installed.
  TB_ASSIGN_OR_RETURN(auto corpus_id, CorpusId::create(manifest.corpus_id));
  TB_ASSIGN_OR_RETURN(auto fresh,
                      ExactVectorIndex::create(corpus_id, manifest.dimension, manifest.metric,
                                               manifest.vector_encoding, true));
  for (auto& [identity, chunk_id] : identities) {
    if (!corpus.insert_chunk_identity(identity.record_id.view(), identity.chunk_key.str(),
                                      chunk_id)) {
      return format_error("canonical record payload repeats chunk identity " +
                          identity.record_id.str() + "/" + identity.chunk_key.str());
    }
  }
  const bool rebuild_bm25 = !bm25.has_value();
  ExactVectorIndex index =
      ExactVectorIndex::from_parts(std::move(corpus), manifest.dimension, manifest.metric,
                                   std::move(*store), std::move(bm25), rebuild_bm25);
  TB_TRY(index.corpus().validate());
  if (index.active_chunk_count() != manifest.active_chunk_count) {
    return format_error(
        "manifest active chunk count " + std::to_string(manifest.active_chunk_count) +
        " does not match loaded active chunk count " + std::to_string(index.active_chunk_count()));
  }
  return index;
}

Status validate_dir(const std::string& root) {
  TB_ASSIGN_OR_RETURN(auto index, load_from_dir(root));
  return {};
}

// ---------------------------------------------------------------- saving

namespace {

// The record file payload straight from the corpus, without copying the
// record store. The corpus (its record store included) has been validated,
// so every value has a JSON form.
std::string encode_corpus_records(const CorpusIndex& corpus) {
  JsonWriter w;
  w.begin_object();
  w.key("record_store");
  corpus.write_record_store_json(w);
  w.key("chunk_identities");
  corpus.write_chunk_identities_json(w);
  w.end_object();
  return std::move(w).take();
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Clean-up after a save has published snapshot `keep` in `root`: older
// snapshots (only inside a real snapshots directory), payloads of a legacy
// directory and manifests of interrupted saves.
void cleanup_after_publish(const std::string& root, std::string_view keep) {
  gd::remove_entries_except(join_path(root, kSnapshotsDirectoryName), keep);
  FileDescriptor dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) {
    for (std::string_view name : {kVectorsFileName, kChunksFileName, kRecordsFileName,
                                  kBm25FileName, kTombstonesFileName}) {
      const std::string legacy(name);
      // A file or a link, or else an empty directory.
      if (::unlinkat(dir.get(), legacy.c_str(), 0) != 0 && errno == EISDIR) {
        ::unlinkat(dir.get(), legacy.c_str(), AT_REMOVEDIR);
      }
    }
  }
  gd::remove_temporary_manifests(root);
}

}  // namespace

Result<IndexFileSizeReport> save_to_dir(const ExactVectorIndex& index, const std::string& root,
                                        bool include_bm25, RetrievalMode retrieval_mode) {
  const CorpusIndex& corpus = index.corpus();
  TB_TRY(corpus.validate());

  if (auto made = gd::make_directories(root); !made) {
    return system_failure("create directory", made.error());
  }
  TB_ASSIGN_OR_RETURN(auto lock, acquire_save_lock(root));

  // Older snapshots are removed inside the snapshots directory once the new
  // one is published, so it must be the index directory's own: a symbolic
  // link (to wherever) or anything else but a directory is refused before a
  // snapshot is written or anything removed.
  const std::string snapshots = join_path(root, kSnapshotsDirectoryName);
  if (auto made = gd::make_real_directory(snapshots); !made) {
    if (made.error().step == gd::Step::NotRealDirectory) {
      return fail(
          errors::Persistence{"create snapshots directory", snapshots, "not a real directory"});
    }
    return system_failure("create snapshots directory", made.error());
  }
  TB_ASSIGN_OR_RETURN(auto snapshot_id, next_snapshot_id());
  const std::string directory = join_path(snapshots, snapshot_id);
  if (::mkdir(directory.c_str(), 0777) != 0)
    return system_failure("create snapshot", directory, errno);

  // Payloads.
  const std::string vectors_path = join_path(directory, kVectorsFileName);
  const std::string chunks_path = join_path(directory, kChunksFileName);
  const std::string records_path = join_path(directory, kRecordsFileName);
  const std::string bm25_path = join_path(directory, kBm25FileName);
  const std::string tombstones_path = join_path(directory, kTombstonesFileName);

  TB_ASSIGN_OR_RETURN(auto vectors, write_vector_payload(vectors_path, index.vector_store()));
  // Each payload is encoded, then compressed into its file, and dropped
  // before the next is encoded.
  WrittenPayload chunks;
  {
    TB_ASSIGN_OR_RETURN(auto payload, encode_chunks(corpus.chunks()));
    TB_ASSIGN_OR_RETURN(chunks, write_payload(chunks_path, payload, true));
  }
  WrittenPayload records;
  {
    const std::string payload = encode_corpus_records(corpus);
    TB_ASSIGN_OR_RETURN(records, write_payload(records_path, as_bytes(payload), true));
  }
  const bool write_bm25 = include_bm25 && index.bm25().has_value();
  std::optional<WrittenPayload> bm25;
  if (write_bm25) {
    TB_ASSIGN_OR_RETURN(auto payload, index.bm25()->to_payload_bytes());
    TB_ASSIGN_OR_RETURN(auto written, write_payload(bm25_path, payload, true));
    bm25 = std::move(written);
  }
  TB_ASSIGN_OR_RETURN(auto tombstones,
                      write_payload(tombstones_path, encode_tombstones(corpus.chunks()), false));

  PersistedManifest manifest;
  manifest.format_version = kIndexFormatVersion;
  manifest.snapshot_id = snapshot_id;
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
  manifest.vector_bytes = vectors.uncompressed_bytes;
  // On-disk sizes.
  for (auto [path, out] : {std::pair{&chunks_path, &manifest.chunk_bytes},
                           std::pair{&records_path, &manifest.records_bytes},
                           std::pair{&tombstones_path, &manifest.tombstone_bytes}}) {
    TB_ASSIGN_OR_RETURN(auto size, file_size(*path));
    *out = size;
  }
  manifest.chunk_uncompressed_bytes = chunks.uncompressed_bytes;
  manifest.chunk_compression = FileCompression::Zstd;
  manifest.records_uncompressed_bytes = records.uncompressed_bytes;
  manifest.records_compression = FileCompression::Zstd;
  if (bm25) {
    TB_ASSIGN_OR_RETURN(auto size, file_size(bm25_path));
    manifest.bm25_bytes = size;
    manifest.bm25_uncompressed_bytes = bm25->uncompressed_bytes;
    manifest.bm25_compression = FileCompression::Zstd;
  }
  manifest.checksums = PersistedChecksums{
      vectors.sha256, chunks.sha256, records.sha256,
      bm25 ? std::optional<std::string>(bm25->sha256) : std::nullopt, tombstones.sha256};
  manifest.normalization = index.metric() == VectorMetric::Cosine ? "unit_l2" : "none";

  // Verify before publishing: every file is read back once and hashed.
  TB_TRY(manifest.validate());
  TB_TRY(validate_snapshot_file_sizes(directory, manifest));
  TB_TRY(validate_snapshot_checksums(directory, manifest));
  TB_TRY(sync_directory(directory));
  TB_TRY(sync_directory(snapshots));

  // Publish.
  if (auto published = gd::publish_manifest(root, gd::temporary_manifest_name(snapshot_id),
                                             std::string(kManifestFileName), manifest.to_json());
      !published) {
    if (published.error().step == gd::Step::Rename) {
      return system_failure("publish manifest", published.error());
    }
    return write_failure(published.error());
  }
  cleanup_after_publish(root, snapshot_id);
  return persisted_file_sizes(root);
}

}  // namespace tallowbridge