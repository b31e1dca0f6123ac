// SHA-256 digests of index files, through OpenSSL's EVP interface.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tallowbridge {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental hasher: pass any number of spans to update, then call finish to get the 32-byte
// digest. Copying is deleted because the hashing context is owned through a unique_ptr.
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
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace tallowbridge
