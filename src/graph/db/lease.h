// A shared lock on one generation's lease file, held by a database loaded
// from that generation for as long as it lives. Saves never remove a
// generation whose lease someone holds.
#pragma once

#include <sys/file.h>
#include <unistd.h>

#include <utility>

namespace tallowbridge::graph {

class GenerationLease {
 public:
  // Takes over `fd`, which already holds the shared lock.
  explicit GenerationLease(int fd) noexcept : fd_(fd) {}
  ~GenerationLease() { release(); }
  GenerationLease(const GenerationLease&) = delete;
  GenerationLease& operator=(const GenerationLease&) = delete;
  GenerationLease(GenerationLease&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  GenerationLease& operator=(GenerationLease&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

 private:
  void release() noexcept {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);  // closing releases it too
    ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

}  // namespace tallowbridge::graph
