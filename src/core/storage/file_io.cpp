#include "core/storage/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/storage/payload_files.h"

namespace tallowbridge {
std::unexpected<TallowbridgeError> system_failure(const char* operation, const std::string& path,
                                                  int error_number) {
  return fail(errors::Persistence{operation, path, std::strerror(error_number)});
}

Status write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  const std::span<const std::uint8_t> parts[] = {bytes};
  return write_file(path, std::span<const std::span<const std::uint8_t>>(parts));
}

Status write_file(const std::string& path, std::span<const std::span<const std::uint8_t>> parts) {
  TB_ASSIGN_OR_RETURN(FileDescriptor fd, create_file(path));
  for (std::span<const std::uint8_t> bytes : parts) TB_TRY(write_all(fd, path, bytes));
  return sync_and_close(fd, path);
}

Result<FileDescriptor> create_file(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return system_failure("open for writing", path, errno);
  return fd;
}

Status write_all(const FileDescriptor& fd, const std::string& path,
                 std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure("write", path, errno);
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

Status sync_and_close(FileDescriptor& fd, const std::string& path) {
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return system_failure("sync", path, errno);
  }
  if (const int error = fd.close_now(); error != 0) return system_failure("write", path, error);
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
  if (S_ISDIR(info.st_mode)) return system_failure(read_operation, path, EISDIR);
  if (!S_ISREG(info.st_mode)) {
    return fail(errors::Persistence{read_operation, path, "not a regular file"});
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return system_failure(read_operation, path, errno);
  }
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
    const ssize_t n = ::read(file.fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure(read_operation, path, errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

Result<std::vector<std::uint8_t>> read_payload_file(const std::string& path, bool compressed,
                                                    std::uint64_t expected_uncompressed_bytes) {
  TB_ASSIGN_OR_RETURN(auto bytes, read_file(path));
  return payload_from_file_bytes(path, std::move(bytes), compressed, expected_uncompressed_bytes);
}

}  // namespace tallowbridge
