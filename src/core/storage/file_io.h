// Whole-file reads and durable writes for index payloads. File-system
// failures become Persistence errors naming the operation and the path.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace tallowbridge {

// Closes the descriptor on every path out of a function.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  int get() const { return fd_; }
  // Gives up ownership: the caller closes the descriptor.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the result (0 or an errno value).
  int close_now() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// The Persistence error of a failed system call: the operation word, the
// path and the system's text for `error_number`.
std::unexpected<TallowbridgeError> system_failure(const char* operation, const std::string& path,
                                                  int error_number);

namespace generation_directory {
struct Failure;
}
// The same for a failed step of a generation directory, on its path.
std::unexpected<TallowbridgeError> system_failure(const char* operation,
                                                  const generation_directory::Failure& failure);
// A failed write step in the operation words of write_file below (a failed
// directory sync is "sync directory").
std::unexpected<TallowbridgeError> write_failure(const generation_directory::Failure& failure);

// Creates or truncates `path` (mode 0666 before the umask), writes every byte
// and flushes it to stable storage before closing. Operations in errors:
// "open for writing", "write", "sync".
Status write_file(const std::string& path, std::span<const std::uint8_t> bytes);
// The same with the file's bytes given as consecutive parts.
Status write_file(const std::string& path, std::span<const std::span<const std::uint8_t>> parts);

// write_file in steps, with the same operations in errors: create_file
// creates or truncates, write_all writes every byte, sync_and_close flushes
// to stable storage and closes.
Result<FileDescriptor> create_file(const std::string& path);
Status write_all(const FileDescriptor& fd, const std::string& path,
                 std::span<const std::uint8_t> bytes);
Status sync_and_close(FileDescriptor& fd, const std::string& path);

// A regular file opened for reading, with the size it had when opened.
struct OpenedFile {
  FileDescriptor fd;
  std::uint64_t size;
};
// Opens `path` for reading (following symbolic links) and refuses anything
// that is not a regular file: a device, FIFO, socket or directory could block
// or never end. Opening never blocks. `open_operation` names a failure to
// open, `read_operation` a failure to inspect or a file of the wrong kind.
Result<OpenedFile> open_regular_file(const std::string& path, const char* open_operation,
                                     const char* read_operation);

// The whole file, as many bytes as it had when it was opened; operation
// "read" in errors.
Result<std::vector<std::uint8_t>> read_file(const std::string& path);
// The same with other operation words for failing to open and to read.
Result<std::vector<std::uint8_t>> read_file(const std::string& path, const char* open_operation,
                                            const char* read_operation);

// The whole file, decompressed when `compressed`, checked against the
// expected uncompressed size when that is not 0.
Result<std::vector<std::uint8_t>> read_payload_file(const std::string& path, bool compressed,
                                                    std::uint64_t expected_uncompressed_bytes);

}  // namespace tallowbridge
