// Small hashing helpers shared by the engine's hash tables.
#pragma once

#include <cstdint>

namespace tallowbridge {

// A 64-bit finalizer (MurmurHash3's fmix64): every input bit affects every
// output bit, so low bits of the result can pick a table slot.
constexpr std::uint64_t mix64(std::uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Folds `value` into the running hash `seed` (boost's hash_combine step,
// widened to 64 bits). Cheap and order-sensitive, but it does not spread
// the bits: hashes that pick table slots by their low bits pass the result
// through mix64.
constexpr std::uint64_t hash_combine(std::uint64_t seed, std::uint64_t value) noexcept {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace tallowbridge
