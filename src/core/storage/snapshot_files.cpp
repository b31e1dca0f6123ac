/*
 * Finds, sizes, hashes, reads and writes the payload files of one snapshot.
 * validate_snapshot_checksums hashes each file on its own. read_and_verify_snapshot_files hashes
 * each file while keeping its bytes, so SnapshotFiles::take can give them to decoders without a
 * second read. Both walk vectors, chunks, records, tombstones and bm25 in that order and stop at
 * the first failure. On the write side, write_payload and write_vector_payload return the size
 * before compression and the hex SHA-256 of the bytes that went to disk.
 */
#include "core/storage/snapshot_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "core/storage/compression.h"
#include "core/storage/file_io.h"
#include "core/storage/generation_directory.h"
#include "core/storage/payload_files.h"
#include "core/storage/checksums.h"

namespace tallowbridge {
namespace {

// Disagreements between the manifest and the files become InvalidIndexFormat, while digest
// mismatches become CorruptIndexFile through checksum_mismatch.
std::unexpected<TallowbridgeError> format_error(std::string message) {
  return fail(errors::InvalidIndexFormat{std::move(message)});
}

}  // namespace

// Uses std::filesystem's operator/, so join_path("idx", "vectors.vec") gives "idx/vectors.vec" on
// POSIX, and an absolute `name` replaces `directory` entirely.
std::string join_path(std::string_view directory, std::string_view name) {
  return (std::filesystem::path(directory) / std::filesystem::path(name)).string();
}

std::unexpected<TallowbridgeError> checksum_mismatch(const std::string& path,
                                                     const std::string& expected,
                                                     const std::string& found) {
  return fail(errors::CorruptIndexFile{
      path, "SHA-256 checksum mismatch: expected " + expected + ", found " + found});
}

// stat follows symbolic links. Any failure, including a missing file, is returned as a "stat"
// system failure.
Result<std::uint64_t> file_size(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return system_failure("stat", path, errno);
  return static_cast<std::uint64_t>(info.st_size);
}

// An absent file and an empty file both give 0. Errors other than ENOENT still fail.
Result<std::uint64_t> file_size_if_exists(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return 0;
    return system_failure("stat", path, errno);
  }
  return static_cast<std::uint64_t>(info.st_size);
}

Status sync_directory(const std::string& path) {
  if (auto synced = generation_directory::sync_directory(path); !synced) {
    return system_failure("sync directory", synced.error());
  }
  return {};
}

// Reads at most the size open_regular_file reported, in 64 KiB pieces, and retries on EINTR. Bytes
// appended after opening are not hashed. A file that shrank hashes only what was read, so its
// digest will not match.
Result<std::string> sha256_file(const std::string& path) {
  TB_ASSIGN_OR_RETURN(auto file, open_regular_file(path, "open for checksum", "read for checksum"));
  Sha256 hash;
  std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
  std::uint64_t remaining = file.size;
  while (remaining > 0) {
    const ssize_t n =
        ::read(file.fd.get(), buffer.data(),
               static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure("read for checksum", path, errno);
    }
    if (n == 0) break;
    hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    remaining -= static_cast<std::uint64_t>(n);
  }
  const Sha256Digest digest = hash.finish();
  return to_hex(digest);
}

// The id is checked before joining because an id that is an absolute path would replace the root
// in join_path. Without an id, the payloads live directly in `root`.
Result<std::string> data_directory(const std::string& root, const PersistedManifest& manifest) {
  if (!manifest.snapshot_id) return root;
  if (!is_safe_snapshot_id(*manifest.snapshot_id)) {
    return format_error("snapshot_id contains unsafe path characters");
  }
  return join_path(join_path(root, kSnapshotsDirectoryName), *manifest.snapshot_id);
}

// Compares stat sizes only. vectors comes first with its own message. records and bm25 are checked
// only when the manifest's has_records and has_bm25 flags are set. The first mismatch or stat
// error is returned.
Status validate_snapshot_file_sizes(const std::string& directory,
                                    const PersistedManifest& manifest) {
  const std::string vectors = join_path(directory, kVectorsFileName);
  TB_ASSIGN_OR_RETURN(auto size, file_size(vectors));
  if (size != manifest.vector_bytes) {
    return format_error("manifest vector bytes " + std::to_string(manifest.vector_bytes) +
                        " do not match '" + vectors + "' size " + std::to_string(size));
  }
  auto check = [&](std::string_view name, std::uint64_t expected) -> Status {
    const std::string path = join_path(directory, name);
    TB_ASSIGN_OR_RETURN(auto actual, file_size(path));
    if (actual != expected) {
      return format_error("manifest file size " + std::to_string(expected) + " does not match '" +
                          path + "' size " + std::to_string(actual));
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

// A manifest without checksums passes unchecked. The records and bm25 digests are checked when
// present in the checksums, whatever the has_records and has_bm25 flags say.
Status validate_snapshot_checksums(const std::string& directory,
                                   const PersistedManifest& manifest) {
  if (!manifest.checksums) return {};
  const PersistedChecksums& sums = *manifest.checksums;
  auto check = [&](std::string_view name, const std::string& expected) -> Status {
    const std::string path = join_path(directory, name);
    TB_ASSIGN_OR_RETURN(auto found, sha256_file(path));
    if (found != expected) {
      return checksum_mismatch(path, expected, found);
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

// Moves the kept bytes out. An empty slot falls back to reading the file now.
Result<std::vector<std::uint8_t>> SnapshotFiles::take(Bytes& slot, const std::string& path) {
  if (!slot) return read_file(path);
  std::vector<std::uint8_t> bytes = std::move(*slot);
  // Empties the slot so that a second take on it reads the file again instead of returning a
  // moved-from vector.
  slot.reset();
  return bytes;
}

namespace {

// Pieces small enough to be hashed while the read has left them in cache.
constexpr std::size_t kHashedReadBytes = std::size_t{1} << 19;

// Reads into `out` until it is full or the file ends, hashing each piece as
// it arrives; the number of bytes read.
Result<std::size_t> read_hashing(int fd, const std::string& path, std::span<std::uint8_t> out,
                                 Sha256& hash) {
  // A return below out.size() means the file ended early. Each caller decides what that means for
  // it.
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::read(fd, out.data() + filled,
                             std::min<std::size_t>(out.size() - filled, kHashedReadBytes));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure("read for checksum", path, errno);
    }
    if (n == 0) break;
    hash.update(out.subspan(filled, static_cast<std::size_t>(n)));
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

// Reads vectors.vec straight into the arrays of a store laid out for it and
// hashes it on the way, when the manifest's sizes describe such a store and
// the file has that size. Leaves `files.store` empty otherwise (and after a
// short read), so that the plain path reads the file and reports any problem.
Status verify_vectors_into_store(const std::string& directory, const PersistedManifest& manifest,
                                 SnapshotFiles& files) {
  // Counts that do not fit in size_t would be truncated by the casts below. Returning success with
  // no store sends the file down the plain path instead.
  if (manifest.vector_count > SIZE_MAX || manifest.dimension > SIZE_MAX) return {};
  const std::string path = join_path(directory, kVectorsFileName);
  TB_ASSIGN_OR_RETURN(auto file, open_regular_file(path, "open for checksum", "read for checksum"));
  // Only a file of the manifest's size is worth a store of that size.
  if (file.size != manifest.vector_bytes) return {};
  // for_payload gives nothing when the encoding, count and dimension do not describe a store of
  // vector_bytes bytes. The plain path then reads the file.
  auto store = EncodedVectorStore::for_payload(
      manifest.vector_encoding, static_cast<std::size_t>(manifest.vector_count),
      static_cast<std::size_t>(manifest.dimension), manifest.vector_bytes);
  if (!store) return {};
  const int fd = file.fd.get();
  Sha256 hash;
  // The spans are filled in order, so the hash over them equals the hash of the whole file.
  for (std::span<std::uint8_t> part : store->payload_spans()) {
    TB_ASSIGN_OR_RETURN(const std::size_t filled, read_hashing(fd, path, part, hash));
    if (filled < part.size()) return {};  // shrank meanwhile: the plain path reports it
  }
  std::uint8_t extra = 0;
  // Any result other than end of file also falls back, including -1 from a read error.
  if (::read(fd, &extra, 1) != 0) return {};  // grew meanwhile
  const std::string found = to_hex(hash.finish());
  // checksums is dereferenced here without a check; read_and_verify_snapshot_files returns before
  // calling this when it is empty. A mismatch here is a real error, not a fallback.
  if (found != manifest.checksums->vectors) {
    return checksum_mismatch(path, manifest.checksums->vectors, found);
  }
  // The store is kept only after its digest matched.
  files.store = std::move(store);
  return {};
}

}  // namespace

Result<SnapshotFiles> read_and_verify_snapshot_files(const std::string& directory,
                                                     const PersistedManifest& manifest) {
  SnapshotFiles files;
  // Without checksums nothing is read. Every slot stays empty, and take reads each file when it is
  // needed.
  if (!manifest.checksums) return files;
  const PersistedChecksums& sums = *manifest.checksums;
  auto verify = [&](std::string_view name, const std::string& expected,
                    SnapshotFiles::Bytes& out) -> Status {
    const std::string path = join_path(directory, name);
    TB_ASSIGN_OR_RETURN(auto file,
                        open_regular_file(path, "open for checksum", "read for checksum"));
    // Exactly the size the file had when opened, as read_file reads it.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.size));
    Sha256 hash;
    TB_ASSIGN_OR_RETURN(const std::size_t filled, read_hashing(file.fd.get(), path, bytes, hash));
    // Shrinks to the bytes actually read when the file got shorter, so the digest covers exactly
    // the bytes kept.
    bytes.resize(filled);
    const std::string found = to_hex(hash.finish());
    if (found != expected) {
      return checksum_mismatch(path, expected, found);
    }
    // The bytes are kept only when the digest matched, so every filled slot holds verified bytes.
    out = std::move(bytes);
    return {};
  };
  // Open, read and digest errors from the direct path propagate. When it declined, the plain
  // verify reads vectors.vec into files.vectors and reports any size or read problem.
  TB_TRY(verify_vectors_into_store(directory, manifest, files));
  if (!files.store) {
    TB_TRY(verify(kVectorsFileName, sums.vectors, files.vectors));
  }
  TB_TRY(verify(kChunksFileName, sums.chunks, files.chunks));
  if (sums.records) {
    TB_TRY(verify(kRecordsFileName, *sums.records, files.records));
  }
  TB_TRY(verify(kTombstonesFileName, sums.tombstones, files.tombstones));
  if (sums.bm25) {
    TB_TRY(verify(kBm25FileName, *sums.bm25, files.bm25));
  }
  return files;
}

// The digest is taken from the bytes handed to the file system; the save
// reads every file back once to compare before publishing. A compressed
// payload goes into the file a piece of the frame at a time, each piece
// hashed and written as it is made.
Result<WrittenPayload> write_payload(const std::string& path,
                                     std::span<const std::uint8_t> payload, bool compress) {
  // uncompressed_bytes is payload.size() in both branches.
  WrittenPayload written{payload.size(), {}};
  if (!compress) {
    written.sha256 = to_hex(sha256(payload));
    TB_TRY(write_file(path, payload));
    return written;
  }
  // Compressed path: each piece of the frame is hashed and written as it is produced, so the whole
  // compressed output is never held at once.
  TB_ASSIGN_OR_RETURN(FileDescriptor fd, create_file(path));
  Sha256 hash;
  // Starts as success, so a compression that produces no pieces leaves no write error.
  Status wrote;
  auto compressed = zstd_compress_to(payload, kPayloadCompressionLevel,
                                     [&](std::span<const std::uint8_t> piece) {
                                       hash.update(piece);
                                       wrote = write_all(fd, path, piece);
                                       return wrote.has_value();
                                     });
  // Checked before `compressed`, so a failed write reports its own system error rather than the
  // compression message.
  if (!wrote) return std::unexpected(wrote.error());
  if (!compressed) {
    return format_error("could not zstd-compress '" + path + "': " + compressed.error());
  }
  // The file is synced and closed before the digest is produced, so the returned checksum refers
  // to flushed bytes.
  TB_TRY(sync_and_close(fd, path));
  // The digest covers the compressed bytes on disk, while uncompressed_bytes still gives the
  // payload's original size.
  written.sha256 = to_hex(hash.finish());
  return written;
}

Result<WrittenPayload> write_vector_payload(const std::string& path,
                                            const EncodedVectorStore& store) {
  auto views = store.payload_views();
  // When the store's arrays are not the payload, it is copied by to_payload_bytes and written
  // uncompressed.
  if (!views) return write_payload(path, store.to_payload_bytes(), false);
  WrittenPayload written;
  Sha256 hash;
  // Hashes the views in write order and sums their sizes. For example, views of 4000 and 64 bytes
  // give uncompressed_bytes 4064.
  for (std::span<const std::uint8_t> part : *views) {
    hash.update(part);
    written.uncompressed_bytes += part.size();
  }
  written.sha256 = to_hex(hash.finish());
  // The same views are written, so the digest matches the file without copying the arrays.
  TB_TRY(write_file(path, *views));
  return written;
}

}  // namespace tallowbridge
