/*
 * Turns the generation_directory write steps and plain POSIX reads into the index's Result and
 * Status errors. Each write helper forwards to its generation_directory counterpart and turns a
 * Failure into a Persistence error whose operation word comes from the failed step. Reads go
 * through open_regular_file, which opens without blocking, checks the file's kind with fstat and
 * then clears O_NONBLOCK. read_file then fills a buffer sized from that same fstat.
 * read_payload_file passes those bytes to payload_from_file_bytes for decompression and the size
 * check.
 */
#include "core/storage/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/storage/generation_directory.h"
#include "core/storage/payload_files.h"

namespace tallowbridge {
std::unexpected<TallowbridgeError> system_failure(const char* operation, const std::string& path,
                                                  int error_number) {
  // The error number becomes the system's message here, so the Persistence error carries text
  // rather than a number.
  return fail(errors::Persistence{operation, path, std::strerror(error_number)});
}

namespace {

namespace gd = generation_directory;

// The operation words of index persistence for a failed write step.
const char* write_operation(gd::Step step) {
  // A WriteFile failure falls to the default "write", as does a failing close in sync_and_close.
  // Any step not listed, such as Rename, is worded "write" as well.
  switch (step) {
    case gd::Step::CreateFile:
      return "open for writing";
    case gd::Step::SyncFile:
      return "sync";
    case gd::Step::SyncDirectory:
      return "sync directory";
    default:
      return "write";
  }
}

}  // namespace

std::unexpected<TallowbridgeError> system_failure(const char* operation,
                                                  const generation_directory::Failure& failure) {
  return system_failure(operation, failure.path, failure.error_number);
}

std::unexpected<TallowbridgeError> write_failure(const generation_directory::Failure& failure) {
  return system_failure(write_operation(failure.step), failure);
}

Status write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  if (auto written = gd::write_synced(path, bytes); !written) return write_failure(written.error());
  return {};
}

Status write_file(const std::string& path, std::span<const std::span<const std::uint8_t>> parts) {
  if (auto written = gd::write_synced(path, parts); !written) return write_failure(written.error());
  return {};
}

Result<FileDescriptor> create_file(const std::string& path) {
  auto fd = gd::create_file(path);
  if (!fd) return write_failure(fd.error());
  // The descriptor is moved out because FileDescriptor cannot be copied.
  return std::move(*fd);
}

Status write_all(const FileDescriptor& fd, const std::string& path,
                 std::span<const std::uint8_t> bytes) {
  if (auto written = gd::write_all(fd, path, bytes); !written) return write_failure(written.error());
  return {};
}

Status sync_and_close(FileDescriptor& fd, const std::string& path) {
  if (auto synced = gd::sync_and_close(fd, path); !synced) return write_failure(synced.error());
  return {};
}

Result<std::vector<std::uint8_t>> read_file(const std::string& path) {
  return read_file(path, "read", "read");
}

Result<OpenedFile> open_regular_file(const std::string& path, const char* open_operation,
                                     const char* read_operation) {
  // O_NONBLOCK keeps opening a FIFO from waiting for a writer; it changes
  // nothing for a regular file.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return system_failure(open_operation, path, errno);
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return system_failure(read_operation, path, errno);
  // A directory gets the system's EISDIR text; the other kinds have no fitting errno, so a fixed
  // text names them.
  if (S_ISDIR(info.st_mode)) return system_failure(read_operation, path, EISDIR);
  if (!S_ISREG(info.st_mode)) {
    return fail(errors::Persistence{read_operation, path, "not a regular file"});
  }
  // O_NONBLOCK is cleared only after the kind check, so the reads that follow are ordinary
  // blocking reads. A failing F_GETFL or F_SETFL reports its errno under the read operation.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return system_failure(read_operation, path, errno);
  }
  // The size comes from the same fstat that checked the kind, so it describes the file as it was
  // when opened.
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

Result<std::vector<std::uint8_t>> read_file(const std::string& path, const char* open_operation,
                                            const char* read_operation) {
  TB_ASSIGN_OR_RETURN(auto file, open_regular_file(path, open_operation, read_operation));
  // Exactly the size the file had when opened: a file that grows meanwhile
  // is not followed, one that shrinks is returned as it is.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // A read may return fewer bytes than asked for; the loop resumes at `filled`, and a read
    // interrupted by a signal is retried.
    const ssize_t n = ::read(file.fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure(read_operation, path, errno);
    }
    // End of file before the expected size means the file shrank. For example, a file opened at
    // 100 bytes that shrinks to 60 reads 60 bytes, then 0, and resize trims the vector to 60.
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

Result<std::vector<std::uint8_t>> read_payload_file(const std::string& path, bool compressed,
                                                    std::uint64_t expected_uncompressed_bytes) {
  TB_ASSIGN_OR_RETURN(auto bytes, read_file(path));
  // The file bytes are moved in, so decompression can reuse or drop them without a copy.
  return payload_from_file_bytes(path, std::move(bytes), compressed, expected_uncompressed_bytes);
}

}  // namespace tallowbridge
