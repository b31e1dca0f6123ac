// BLAKE3 digests: graph checksums and schema hashes. Index files use
// SHA-256 (sha256.h).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace tallowbridge {

using Blake3Digest = std::array<std::uint8_t, 32>;

class Blake3 {
 public:
  Blake3();
  void update(std::span<const std::uint8_t> bytes);
  Blake3Digest finish() const;

 private:
  alignas(8) std::uint8_t state_[1920];  // holds a blake3_hasher
};

Blake3Digest blake3(std::span<const std::uint8_t> bytes);
// The digest as 64 lowercase hexadecimal characters.
std::string blake3_hex(std::span<const std::uint8_t> bytes);

}  // namespace tallowbridge
