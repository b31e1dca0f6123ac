/*
 * Implements the file-system steps of generation directories. Each step reports a Failure holding
 * its Step, path and errno, and callers word it themselves. write_synced chains create_file,
 * write_all for each part and sync_and_close; publish_manifest builds on write_synced, a rename
 * and a directory sync. Locks are flock calls on descriptors that FileLock owns. Clean-up walks
 * directories by descriptor with openat, fstatat and O_NOFOLLOW, so a link is unlinked rather than
 * followed, and it ignores every failure. sequenced_id draws on one process-wide atomic counter.
 */
#include "core/storage/generation_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/storage/snapshot_files.h"

namespace tallowbridge::generation_directory {
namespace {

// Returning std::unexpected lets the same helper serve every Expected<T> return type.
std::unexpected<Failure> failed(Step step, const std::string& path, int error_number) {
  return std::unexpected(Failure{step, path, error_number});
}

// An interrupted flock is retried, so a blocking LOCK_SH wait cut short by a signal resumes
// instead of failing. On failure errno holds the last attempt's error.
int retry_flock(int fd, int operation) {
  int rc = 0;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// With these flags an open fails on a symbolic link (O_NOFOLLOW) and on anything that is not a
// directory (O_DIRECTORY).
constexpr int kDirectoryNoFollow = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in the directory open as `dir`, without "." and "..". The
// descriptor is duplicated: `dir` stays open and owned by the caller.
std::vector<std::string> entries_of(int dir) {
  std::vector<std::string> names;
  // Opening "." gives a fresh descriptor because fdopendir takes over the descriptor it is given
  // and closedir closes it.
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened yields an empty list, which clean-up treats as nothing to
  // remove.
  if (fd < 0) return names;
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    ::close(fd);
    return names;
  }
  // Here an error from readdir ends the listing just as the end of the directory does.
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

}  // namespace

// ---------------------------------------------------------------- writes

Expected<FileDescriptor> create_file(const std::string& path) {
  // O_TRUNC makes a file left by an interrupted attempt start again from byte zero.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return failed(Step::CreateFile, path, errno);
  return fd;
}

Status write_all(const FileDescriptor& fd, const std::string& path,
                 std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // A short write advances `written`, and the rest is written on the next pass.
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(Step::WriteFile, path, errno);
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

Status sync_and_close(FileDescriptor& fd, const std::string& path) {
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return failed(Step::SyncFile, path, errno);
  }
  // close_now already sets the descriptor to -1, so the FileDescriptor destructor does not close
  // it a second time.
  if (const int error = fd.close_now(); error != 0) return failed(Step::WriteFile, path, error);
  return {};
}

Status write_synced(const std::string& path, std::span<const std::span<const std::uint8_t>> parts) {
  // If a step before the sync fails, fd's destructor closes the file unsynced, and whatever was
  // written so far stays on disk.
  TB_ASSIGN_OR_RETURN(FileDescriptor fd, generation_directory::create_file(path));
  for (std::span<const std::uint8_t> bytes : parts) {
    TB_TRY(generation_directory::write_all(fd, path, bytes));
  }
  return generation_directory::sync_and_close(fd, path);
}

Status write_synced(const std::string& path, std::span<const std::uint8_t> bytes) {
  // A single buffer becomes a one-element list so it takes the same loop. Empty bytes still give
  // an empty file that is synced.
  const std::span<const std::uint8_t> parts[] = {bytes};
  return write_synced(path, std::span<const std::span<const std::uint8_t>>(parts));
}

Status write_synced(const std::string& path, std::string_view bytes) {
  return write_synced(path, std::span<const std::uint8_t>(
                                reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Status sync_directory(const std::string& path) {
  // fsync on a directory descriptor flushes its entries, which makes renames and new files in it
  // durable.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return failed(Step::SyncDirectory, path, errno);
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return failed(Step::SyncDirectory, path, errno);
  }
  return {};
}

// ---------------------------------------------------------------- directories

Status make_directories(const std::string& path) {
  std::error_code error;
  // The error_code overload reports failures without throwing, and a directory that already exists
  // is not an error.
  std::filesystem::create_directories(path, error);
  if (error) return failed(Step::MakeDirectory, path, error.value());
  return {};
}

Status make_real_directory(const std::string& path) {
  // EEXIST is tolerated because the lstat check that follows decides whether what exists is
  // acceptable, whether it is a link, a file or a directory.
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    return failed(Step::MakeDirectory, path, errno);
  }
  // The error number is 0 because no system call failed.
  if (!is_real_directory(path)) return failed(Step::NotRealDirectory, path, 0);
  return {};
}

bool is_real_directory(const std::string& path) {
  struct stat info{};
  // lstat does not follow a final symbolic link, so a link to a directory reads as a link and
  // gives false.
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Expected<std::vector<std::string>> list_directory(const std::string& path) {
  DIR* stream = ::opendir(path.c_str());
  if (stream == nullptr) return failed(Step::ListDirectory, path, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns nullptr both at the end and on an error, and only errno, reset before each
    // call, tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // errno is saved before closedir, which may change it.
  const int error = errno;
  ::closedir(stream);
  if (error != 0) return failed(Step::ReadEntry, path, error);
  return names;
}

Status rename_into_place(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return failed(Step::Rename, to, errno);
  return {};
}

Status publish_manifest(const std::string& root, const std::string& temporary_name,
                        const std::string& published_name, std::string_view bytes) {
  // The temporary sits in root itself, so the rename stays inside one directory.
  const std::string temporary = join_path(root, temporary_name);
  TB_TRY(write_synced(temporary, bytes));
  // An error from unlink is ignored; the rename's failure is the one returned.
  if (auto renamed = rename_into_place(temporary, join_path(root, published_name)); !renamed) {
    ::unlink(temporary.c_str());
    return renamed;
  }
  // Syncing root makes the rename durable; until then a crash could bring back the old manifest
  // entry.
  return sync_directory(root);
}

std::string temporary_manifest_name(std::string_view id) {
  // For example, the id "12-34-0" gives "manifest.12-34-0.tmp".
  return "manifest." + std::string(id) + ".tmp";
}

bool is_temporary_manifest_name(std::string_view name) {
  // Only the prefix and suffix are checked: "manifest.12-34-0.tmp" matches, while "manifest.json"
  // does not.
  return name.size() > 8 && name.starts_with("manifest.") && name.ends_with(".tmp");
}

// ---------------------------------------------------------------- identifiers

std::int64_t clock_nanoseconds() {
  // The system clock can be set back, so values can repeat or go negative; callers check the sign.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
}

std::string sequenced_id(std::int64_t nanoseconds) {
  // The counter is shared by every thread of the process. Relaxed order is enough because only the
  // uniqueness of each fetched value matters. For example, two calls in the same nanosecond in
  // process 42 end in "-42-0" and "-42-1".
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t sequence = counter.fetch_add(1, std::memory_order_relaxed);
  return std::to_string(nanoseconds) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(sequence);
}

// ---------------------------------------------------------------- locks

Expected<FileDescriptor> open_exclusive_lock_file(const std::string& path, bool follow_links) {
  // There is no O_TRUNC: an existing lock file is kept as it is, since only the lock on it
  // matters.
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  FileDescriptor fd(::open(path.c_str(), flags, 0666));
  if (fd.get() < 0) return failed(Step::OpenLockFile, path, errno);
  return fd;
}

Expected<FileDescriptor> open_shared_lock_file(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting when a FIFO sits at the path.
  FileDescriptor existing(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (existing.get() >= 0) return existing;
  // Any error other than a missing file is a failure, a symbolic link refused by O_NOFOLLOW
  // included.
  if (errno != ENOENT) return failed(Step::OpenLockFile, path, errno);
  FileDescriptor created(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (created.get() >= 0) return created;
  // FileLock::shared skips flock for this -1 descriptor, so the resulting lock holds nothing.
  if (errno == EROFS) return FileDescriptor(-1);
  return failed(Step::OpenLockFile, path, errno);
}

Expected<FileLock> FileLock::try_exclusive(FileDescriptor fd, const std::string& path) {
  // Because fd is taken by value, it is closed when this returns a failure.
  if (retry_flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return failed(Step::Lock, path, errno);
  return FileLock(std::move(fd));
}

Expected<FileLock> FileLock::shared(FileDescriptor fd, const std::string& path) {
  // A -1 descriptor succeeds with no lock taken. Otherwise LOCK_SH waits until any exclusive
  // holder lets go.
  if (fd.get() >= 0 && retry_flock(fd.get(), LOCK_SH) != 0) return failed(Step::Lock, path, errno);
  return FileLock(std::move(fd));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock this object holds is released before it takes over the other's descriptor.
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileLock::release() noexcept {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);  // closing releases it too
  ::close(fd_);
  fd_ = -1;
}

Expected<FileLock> try_lock_exclusive(const std::string& path, bool follow_links) {
  TB_ASSIGN_OR_RETURN(FileDescriptor fd, open_exclusive_lock_file(path, follow_links));
  return FileLock::try_exclusive(std::move(fd), path);
}

Expected<FileLock> lock_shared(const std::string& path) {
  TB_ASSIGN_OR_RETURN(FileDescriptor fd, open_shared_lock_file(path));
  return FileLock::shared(std::move(fd), path);
}

Expected<GenerationLease> GenerationLease::acquire(const std::string& generation,
                                                   std::string_view lease_name) {
  // The lease file lives inside the generation directory, and the shared lock lasts as long as the
  // returned lease.
  TB_ASSIGN_OR_RETURN(FileLock lock, lock_shared(join_path(generation, lease_name)));
  return GenerationLease(std::move(lock));
}

// ---------------------------------------------------------------- clean-up

void remove_entry_at(int dir, const char* name) {
  struct stat info{};
  // AT_SYMLINK_NOFOLLOW checks a link itself, so a link is unlinked below as a non-directory. A
  // missing entry returns quietly.
  if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    ::unlinkat(dir, name, 0);
    return;
  }
  {
    // Reopening with O_NOFOLLOW means that an entry swapped for a link since fstatat fails here,
    // and nothing behind the link is touched.
    FileDescriptor inner(::openat(dir, name, kDirectoryNoFollow));
    if (inner.get() < 0) return;
    // Recursion goes as deep as the tree. The inner descriptor closes at the end of this block,
    // before the emptied directory itself is removed.
    for (const std::string& entry : entries_of(inner.get())) {
      remove_entry_at(inner.get(), entry.c_str());
    }
  }
  ::unlinkat(dir, name, AT_REMOVEDIR);
}

void remove_entry(const std::string& parent, const std::string& name) {
  FileDescriptor dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The parent path is opened following links; only entries below it are guarded against links.
  if (dir.get() >= 0) remove_entry_at(dir.get(), name.c_str());
}

void remove_entries_except(const std::string& path, std::string_view keep) {
  FileDescriptor dir(::open(path.c_str(), kDirectoryNoFollow));
  if (dir.get() < 0) return;
  for (const std::string& name : entries_of(dir.get())) {
    // Only an exact match of the name is kept.
    if (name != keep) remove_entry_at(dir.get(), name.c_str());
  }
}

void remove_unleased_generation(const std::string& parent, const std::string& name,
                                std::string_view lease_name) {
  FileDescriptor dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return;
  // kDirectoryNoFollow opens a generation that is a real directory; anything else fails here and
  // is left alone.
  FileDescriptor generation(::openat(dir.get(), name.c_str(), kDirectoryNoFollow));
  if (generation.get() < 0) return;
  const std::string lease(lease_name);
  FileDescriptor fd(
      ::openat(generation.get(), lease.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return;
  // The lock is taken without waiting: anyone holding a shared lease makes it fail, and the
  // generation stays. While it is held, a lease being acquired waits in LOCK_SH.
  if (retry_flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  // Removal also unlinks the lease file, but fd stays open, so the lock lasts on the unlinked file
  // until the unlock and the close.
  remove_entry_at(dir.get(), name.c_str());
  ::flock(fd.get(), LOCK_UN);
}

void remove_temporary_manifests(const std::string& root) {
  FileDescriptor dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return;
  for (const std::string& name : entries_of(dir.get())) {
    // Only names with the temporary form are removed, so the published manifest stays.
    if (is_temporary_manifest_name(name)) remove_entry_at(dir.get(), name.c_str());
  }
}

}  // namespace tallowbridge::generation_directory
