/*
 * Grows and frees raw byte buffers. On Linux, buffers of at least `kMappedBytes` are anonymous
 * private mappings rounded up to 4096-byte pages, and smaller ones use malloc. A buffer's byte
 * count decides which release call applies, so callers must pass the same size the buffer was last
 * grown to.
 */
#include "core/base/pod_vector.h"

#include <algorithm>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tallowbridge::detail {
namespace {

#if defined(__linux__)
constexpr std::size_t kPage = 4096;

// Rounds up to whole pages: 5000 bytes map 8192.
std::size_t mapped_size(std::size_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

void* map_pages(std::size_t bytes) {
  void* p = ::mmap(nullptr, mapped_size(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}
#endif

}  // namespace

void* grow_buffer(void* old, std::size_t old_bytes, std::size_t used_bytes, std::size_t new_bytes) {
#if defined(__linux__)
  if (new_bytes >= kMappedBytes) {
    // Between two mapped sizes, `mremap` resizes in place or moves the pages, so nothing is copied
    // by hand.
    if (old != nullptr && old_bytes >= kMappedBytes) {
      void* p = ::mremap(old, mapped_size(old_bytes), mapped_size(new_bytes), MREMAP_MAYMOVE);
      if (p == MAP_FAILED) throw std::bad_alloc();
      return p;
    }
    void* p = map_pages(new_bytes);
    // Moving from malloc to a mapping copies only the `used_bytes` in use.
    if (used_bytes != 0) std::memcpy(p, old, used_bytes);
    std::free(old);
    return p;
  }
  if (old != nullptr && old_bytes >= kMappedBytes) {
    // Shrinking from a mapping to a small buffer.
    void* p = std::malloc(new_bytes);
    if (p == nullptr) throw std::bad_alloc();
    std::memcpy(p, old, std::min(used_bytes, new_bytes));
    ::munmap(old, mapped_size(old_bytes));
    return p;
  }
#else
  (void)old_bytes;
  (void)used_bytes;
#endif
  // A zero-byte request asks for 1 byte, so a null result always means failure.
  void* p = std::realloc(old, new_bytes == 0 ? 1 : new_bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void free_buffer(void* buffer, std::size_t bytes) noexcept {
  if (buffer == nullptr) return;
#if defined(__linux__)
  if (bytes >= kMappedBytes) {
    ::munmap(buffer, mapped_size(bytes));
    return;
  }
#else
  (void)bytes;
#endif
  std::free(buffer);
}

}  // namespace tallowbridge::detail
