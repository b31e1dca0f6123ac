/*
 * Computes SHA-256 through an OpenSSL EVP context kept behind a pointer to an inner struct; the
 * constructor creates and initialises it, and the destructor frees it. BLAKE3 helpers hash whole
 * spans, and to_hex renders any digest as text.
 */
#include "core/storage/checksums.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace tallowbridge {

struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  // Allocation failure of a digest context leaves nothing sensible to return.
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) {
    // Aborting means a constructed Sha256 always holds an initialised context.
    std::abort();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_->ctx); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // Empty spans are skipped and change nothing in the digest.
  if (!bytes.empty()) EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->ctx, digest.data(), &length);
  // Reinitialising lets the same object start a fresh digest after finish.
  EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr);
  return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

Blake3Digest Blake3::finish() const {
  Blake3Digest out{};
  blake3_hasher_finalize(&hasher_, out.data(), out.size());
  return out;
}

Blake3Digest blake3(std::span<const std::uint8_t> bytes) {
  Blake3 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // Each byte gives two digits, high nibble first: 0xa7 gives 10 then 7, so "a7".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string blake3_hex(std::span<const std::uint8_t> bytes) { return to_hex(blake3(bytes)); }

}  // namespace tallowbridge
