// A growable array of trivially copyable values whose large buffers are
// mapped pages of their own.
//
// std::vector grows by allocating a new buffer, copying and freeing the old
// one. For the big flat tables of an index that leaves freed buffers inside
// the allocator's heap, where they stay resident. Here a buffer of at least
// kMappedBytes is an anonymous mapping that grows in place or moves with
// mremap, without copying and without leaving anything behind; smaller
// buffers come from malloc. Capacity that is never written is never
// resident. Allocation failure throws std::bad_alloc, as std::vector does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace tallowbridge {
namespace detail {

// Raw buffers: malloc below kMappedBytes, page mappings from there on.
inline constexpr std::size_t kMappedBytes = std::size_t{1} << 20;
void* grow_buffer(void* old, std::size_t old_bytes, std::size_t used_bytes, std::size_t new_bytes);
void free_buffer(void* buffer, std::size_t bytes) noexcept;

// An allocator with the same buffers, for containers of types that are not
// trivially copyable: a large buffer given back returns its pages at once
// instead of staying behind in the heap.
template <class T>
struct MappedAllocator {
  using value_type = T;

  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(n, sizeof(T), &bytes)) throw std::bad_alloc();
    return static_cast<T*>(grow_buffer(nullptr, 0, 0, bytes));
  }
  void deallocate(T* p, std::size_t n) { free_buffer(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const MappedAllocator<U>&) const {
    return true;
  }
};

}  // namespace detail

template <class T>
class PodVector {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  PodVector() = default;
  PodVector(std::size_t n, const T& value) { assign(n, value); }
  PodVector(const PodVector& other) {
    if (other.size_ == 0) return;
    reallocate(other.size_);
    std::memcpy(static_cast<void*>(data_), other.data_, other.size_ * sizeof(T));
    size_ = other.size_;
  }
  PodVector(PodVector&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  PodVector& operator=(const PodVector& other) {
    if (this != &other) *this = PodVector(other);
    return *this;
  }
  PodVector& operator=(PodVector&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~PodVector() { release(); }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  void reserve(std::size_t n) {
    if (n > capacity_) reallocate(n);
  }
  void push_back(const T& value) {
    if (size_ == capacity_) reallocate(capacity_ < 8 ? 8 : capacity_ * 2);
    data_[size_++] = value;
  }
  void pop_back() { --size_; }
  // Appends `n` values from `values`.
  void append(const T* values, std::size_t n) {
    if (n == 0) return;
    if (size_ + n > capacity_) reallocate(std::max(size_ + n, capacity_ * 2));
    std::memcpy(static_cast<void*>(data_ + size_), values, n * sizeof(T));
    size_ += n;
  }
  void resize(std::size_t n, const T& value = T{}) {
    if (n > capacity_) reallocate(std::max(n, capacity_ * 2));
    for (std::size_t i = size_; i < n; ++i) data_[i] = value;
    size_ = n;
  }
  void assign(std::size_t n, const T& value) {
    size_ = 0;
    resize(n, value);
  }
  void clear() { size_ = 0; }

  friend bool operator==(const PodVector& a, const PodVector& b) {
    return a.size_ == b.size_ &&
           (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_ * sizeof(T)) == 0);
  }

 private:
  void reallocate(std::size_t n) {
    data_ = static_cast<T*>(
        detail::grow_buffer(data_, capacity_ * sizeof(T), size_ * sizeof(T), n * sizeof(T)));
    capacity_ = n;
  }
  void release() noexcept {
    detail::free_buffer(data_, capacity_ * sizeof(T));
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A column of u64 values stored in 32 bits each. Values below 2^32 - 2 and
// the "none" value (all ones) fit a cell; any other value marks its cell and
// lives in a side map, so only such values pay for the wider form.
class NarrowColumn {
 public:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};

  std::size_t size() const { return cells_.size(); }
  bool empty() const { return cells_.empty(); }
  std::uint64_t get(std::size_t i) const {
    const std::uint32_t cell = cells_[i];
    if (cell < kWideCell) return cell;
    if (cell == kNoneCell) return kNone;
    return wide_.at(i);
  }
  void set(std::size_t i, std::uint64_t value) {
    if (cells_[i] == kWideCell) wide_.erase(i);
    store(i, value);
  }
  void push_back(std::uint64_t value) {
    cells_.push_back(0);
    store(cells_.size() - 1, value);
  }
  void reserve(std::size_t n) { cells_.reserve(n); }
  std::size_t capacity() const { return cells_.capacity(); }
  // Grows or shrinks to `n` cells; new cells hold `value`.
  void resize(std::size_t n, std::uint64_t value) {
    while (cells_.size() > n) {
      if (cells_.back() == kWideCell) wide_.erase(cells_.size() - 1);
      cells_.pop_back();
    }
    const std::size_t old = cells_.size();
    cells_.resize(n, 0);
    for (std::size_t i = old; i < n; ++i) store(i, value);
  }
  void assign(std::size_t n, std::uint64_t value) {
    clear();
    resize(n, value);
  }
  void clear() {
    cells_.clear();
    wide_.clear();
  }

 private:
  static constexpr std::uint32_t kNoneCell = 0xFFFFFFFFu;
  static constexpr std::uint32_t kWideCell = 0xFFFFFFFEu;

  void store(std::size_t i, std::uint64_t value) {
    if (value == kNone) {
      cells_[i] = kNoneCell;
    } else if (value < kWideCell) {
      cells_[i] = static_cast<std::uint32_t>(value);
    } else {
      cells_[i] = kWideCell;
      wide_[i] = value;
    }
  }

  PodVector<std::uint32_t> cells_;
  std::unordered_map<std::size_t, std::uint64_t> wide_;
};

}  // namespace tallowbridge
