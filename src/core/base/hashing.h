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

}  // namespace tallowbridge
