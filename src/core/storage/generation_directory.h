// The file-system steps of crash-safe directories that publish generations:
// lock files, synced writes, directory syncs, publishing by rename, snapshot
// identifiers, generation leases and link-safe clean-up. Each kind of
// directory (index, graph database, sharded index) composes its own save and
// load protocol from these and words their failures in its own errors: a
// step reports only what failed, on which path, with which system error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/storage/file_io.h"

namespace tallowbridge::generation_directory {

enum class Step {
  CreateFile,        // opening a file for writing (created or truncated)
  WriteFile,         // writing its bytes, or closing it
  SyncFile,          // flushing it to stable storage
  SyncDirectory,     // opening or flushing a directory
  MakeDirectory,     // creating a directory
  NotRealDirectory,  // a symbolic link or a non-directory where a directory belongs
  ListDirectory,     // opening a directory to list it
  ReadEntry,         // reading a directory's next entry
  Rename,            // renaming into place
  OpenLockFile,      // opening or creating a lock or lease file
  Lock,              // taking a lock on one
};

// What failed: the step, the path it was about (for Rename the destination)
// and the system's error number (0 for NotRealDirectory).
struct Failure {
  Step step;
  std::string path;
  int error_number = 0;
};

template <class T>
using Expected = std::expected<T, Failure>;
using Status = Expected<void>;

// ---------------------------------------------------------------- writes

// Creates or truncates `path` (mode 0666 before the umask).
Expected<FileDescriptor> create_file(const std::string& path);
// Writes every byte, retrying interrupted writes.
Status write_all(const FileDescriptor& fd, const std::string& path,
                 std::span<const std::uint8_t> bytes);
// Flushes the file to stable storage, then closes it (a failing close is a
// WriteFile failure: the bytes may not have been written).
Status sync_and_close(FileDescriptor& fd, const std::string& path);
// The three in a row: the file holds exactly `parts`, one after another,
// flushed to stable storage.
Status write_synced(const std::string& path, std::span<const std::span<const std::uint8_t>> parts);
Status write_synced(const std::string& path, std::span<const std::uint8_t> bytes);
Status write_synced(const std::string& path, std::string_view bytes);

// Flushes the directory's entries to stable storage.
Status sync_directory(const std::string& path);

// ---------------------------------------------------------------- directories

// Makes the directory `path` and its missing parents (MakeDirectory).
Status make_directories(const std::string& path);
// Makes the directory `path` (its parent must exist) unless something is
// there already, then refuses it unless it is a directory itself: a
// symbolic link, even to a directory, is NotRealDirectory. Clean-up removes
// entries inside such a directory, so it must be the tree's own.
Status make_real_directory(const std::string& path);
// True when `path` is a directory and not a symbolic link.
bool is_real_directory(const std::string& path);

// The entry names of a directory, without "." and ".."; a symbolic link is
// followed.
Expected<std::vector<std::string>> list_directory(const std::string& path);

// Renames `from` to `to`, replacing what `to` names.
Status rename_into_place(const std::string& from, const std::string& to);

// Publishes a manifest: writes `bytes` to root/`temporary_name`, flushes it,
// renames it over root/`published_name` (removing the temporary when that
// fails; the failure names the published path) and flushes `root`. A crash
// at any point leaves either the old or the new manifest in place.
Status publish_manifest(const std::string& root, const std::string& temporary_name,
                        const std::string& published_name, std::string_view bytes);

// "manifest.{id}.tmp": a manifest being published.
std::string temporary_manifest_name(std::string_view id);
bool is_temporary_manifest_name(std::string_view name);

// ---------------------------------------------------------------- identifiers

// The system clock in nanoseconds since the Unix epoch (negative before it;
// every kind of directory refuses that in its own words).
std::int64_t clock_nanoseconds();
// "{nanoseconds}-{process id}-{process-wide counter}": unique among the
// identifiers this process makes and, with the clock, across processes.
std::string sequenced_id(std::int64_t nanoseconds);

// ---------------------------------------------------------------- locks

// A lock file for an exclusive lock, opened read-write and created when
// missing. `follow_links` false refuses a symbolic link (even a dangling one,
// which would otherwise create its target outside the tree) with the open
// error.
Expected<FileDescriptor> open_exclusive_lock_file(const std::string& path, bool follow_links);
// A lock or lease file for a shared lock, never through a symbolic link. An
// existing one is opened read-only, since a shared lock needs no write
// access, so that directories on read-only storage open; a missing one is
// created. A missing one that cannot be created because the file system is
// read-only gives no descriptor (-1): nobody can save there either.
Expected<FileDescriptor> open_shared_lock_file(const std::string& path);

// An advisory lock on an open lock file, released (and the file closed)
// when dropped. A lock over no descriptor (-1) holds nothing.
class FileLock {
 public:
  // Exclusive, without waiting: someone else holding the lock is a Lock
  // failure with EWOULDBLOCK.
  static Expected<FileLock> try_exclusive(FileDescriptor fd, const std::string& path);
  // Shared, waiting for an exclusive holder to finish.
  static Expected<FileLock> shared(FileDescriptor fd, const std::string& path);

  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock() { release(); }

 private:
  explicit FileLock(FileDescriptor fd) : fd_(fd.release()) {}
  void release() noexcept;
  int fd_ = -1;
};

// The lock file `path` (as open_exclusive_lock_file) locked exclusively
// without waiting.
Expected<FileLock> try_lock_exclusive(const std::string& path, bool follow_links);
// The lock file `path` (as open_shared_lock_file) locked shared, waiting.
Expected<FileLock> lock_shared(const std::string& path);

// A shared lock on one generation's lease file, held by whatever was loaded
// from that generation for as long as it lives. Clean-up never removes a
// generation whose lease someone holds.
class GenerationLease {
 public:
  // Takes the lease file `lease_name` in `generation` (created when missing).
  static Expected<GenerationLease> acquire(const std::string& generation,
                                           std::string_view lease_name);

 private:
  explicit GenerationLease(FileLock lock) : lock_(std::move(lock)) {}
  FileLock lock_;
};

// ---------------------------------------------------------------- clean-up
//
// Clean-up never reaches anything through a symbolic link, even one swapped
// in meanwhile: a link is removed as a link. Its failures are ignored; the
// next save tries again.

// Removes the entry `name` of the directory open as `dir`: a file or link is
// unlinked, a directory is emptied the same way and removed.
void remove_entry_at(int dir, const char* name);
// The same for `name` in the directory `parent`.
void remove_entry(const std::string& parent, const std::string& name);
// Removes every entry of the directory `path` but `keep`; nothing when
// `path` is a symbolic link or not a directory.
void remove_entries_except(const std::string& path, std::string_view keep);
// Removes the generation `name` of the directory `parent` unless someone
// holds its lease `lease_name` (created to be locked when missing). Only a
// real directory is considered: anything else is left alone.
void remove_unleased_generation(const std::string& parent, const std::string& name,
                                std::string_view lease_name);
// Removes the manifests of interrupted saves ("manifest.*.tmp") from `root`.
void remove_temporary_manifests(const std::string& root);

}  // namespace tallowbridge::generation_directory

namespace tallowbridge {
using generation_directory::GenerationLease;
}  // namespace tallowbridge
