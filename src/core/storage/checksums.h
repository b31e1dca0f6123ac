// The two checksums of saved files, beside each other: SHA-256 for index
// directories (through OpenSSL's EVP interface) and BLAKE3 for graph
// directories and schema hashes (through the BLAKE3 C library).
#pragma once

#include <blake3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tallowbridge {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);

using Blake3Digest = std::array<std::uint8_t, 32>;

class Blake3 {
 public:
  Blake3() { blake3_hasher_init(&hasher_); }
  void update(std::span<const std::uint8_t> bytes) {
    blake3_hasher_update(&hasher_, bytes.data(), bytes.size());
  }
  Blake3Digest finish() const;

 private:
  blake3_hasher hasher_;
};

Blake3Digest blake3(std::span<const std::uint8_t> bytes);

// A digest as lowercase hexadecimal characters, two per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
// The BLAKE3 digest as 64 lowercase hexadecimal characters.
std::string blake3_hex(std::span<const std::uint8_t> bytes);

}  // namespace tallowbridge
