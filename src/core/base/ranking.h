// Ordering helpers shared by every ranking: scores compare by the IEEE 754
// total order of binary32, ties break on the smaller chunk id.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace tallowbridge {

// Maps a binary32 to an integer key that orders like the IEEE total order:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline std::int32_t total_order_key(float score) {
  const auto bits = std::bit_cast<std::int32_t>(score);
  return bits < 0 ? bits ^ std::int32_t{0x7FFFFFFF} : bits;
}

// Whether any of scores[0 .. 16) has a total-order key of at least
// `threshold`: what a scan asks before offering a group of scores, computed
// four lanes at a time without branches.
inline bool any_total_order_key_at_least(const float* scores, std::int32_t threshold) {
  using Lanes = std::int32_t __attribute__((vector_size(16)));
  Lanes best = {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min(),
                std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min()};
  for (int part = 0; part < 4; ++part) {
    Lanes bits;
    std::memcpy(&bits, scores + 4 * part, sizeof bits);
    const Lanes key = bits ^ ((bits >> 31) & 0x7FFFFFFF);
    best = best > key ? best : key;
  }
  const Lanes passing = best >= threshold;
  return (passing[0] | passing[1] | passing[2] | passing[3]) != 0;
}

// A scored chunk during a vector scan.
struct ScoredCandidate {
  std::uint64_t chunk_id;
  std::uint64_t offset;
  float score;
};

// a ranks before b: higher score, then smaller chunk id.
inline bool better_candidate(const ScoredCandidate& a, const ScoredCandidate& b) {
  const std::int32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
  return ka != kb ? ka > kb : a.chunk_id < b.chunk_id;
}

// Keeps the best `capacity` candidates offered; the heap's front is the worst.
class ScoredCandidateTopK {
 public:
  explicit ScoredCandidateTopK(std::size_t capacity) : ScoredCandidateTopK(capacity, 1 << 16) {}
  // Reserves room for at most `reserve` candidates up front (many heaps at
  // once keep this small and grow as needed).
  ScoredCandidateTopK(std::size_t capacity, std::size_t reserve) : capacity_(capacity) {
    heap_.reserve(std::min(capacity, reserve));
  }

  void push(const ScoredCandidate& c) {
    if (heap_.size() < capacity_) {
      heap_.push_back(c);
      std::push_heap(heap_.begin(), heap_.end(), better_candidate);
      return;
    }
    if (heap_.empty() || !better_candidate(c, heap_.front())) return;
    std::pop_heap(heap_.begin(), heap_.end(), better_candidate);
    heap_.back() = c;
    std::push_heap(heap_.begin(), heap_.end(), better_candidate);
  }

  // Fast reject for scans: a score that cannot enter the heap.
  bool full() const { return heap_.size() >= capacity_; }
  const ScoredCandidate& worst() const { return heap_.front(); }

  std::vector<ScoredCandidate> into_sorted_vec() && {
    std::sort(heap_.begin(), heap_.end(), better_candidate);
    return std::move(heap_);
  }

 private:
  std::size_t capacity_;
  std::vector<ScoredCandidate> heap_;
};

}  // namespace tallowbridge
