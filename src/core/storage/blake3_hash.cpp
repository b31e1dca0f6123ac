/*
 * Keeps the BLAKE3 C library's hasher inside a fixed byte array of the class and casts it back on
 * each call. blake3 and blake3_hex hash a whole span in one step.
 */
#include "core/storage/blake3_hash.h"

#include <blake3.h>

#include "core/storage/sha256.h"

namespace tallowbridge {

// Compilation fails if the library's hasher grows past the array.
static_assert(sizeof(blake3_hasher) <= 1920, "Blake3::state_ too small for blake3_hasher");

Blake3::Blake3() { blake3_hasher_init(reinterpret_cast<blake3_hasher*>(state_)); }

void Blake3::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(reinterpret_cast<blake3_hasher*>(state_), bytes.data(), bytes.size());
}

// Finalizing only reads the state, so finish can run again, or after more update calls.
Blake3Digest Blake3::finish() const {
  Blake3Digest out{};
  blake3_hasher_finalize(reinterpret_cast<const blake3_hasher*>(state_), out.data(), out.size());
  return out;
}

Blake3Digest blake3(std::span<const std::uint8_t> bytes) {
  Blake3 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string blake3_hex(std::span<const std::uint8_t> bytes) { return to_hex(blake3(bytes)); }

}  // namespace tallowbridge
