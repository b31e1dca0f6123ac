// The storable form of a keyword index and its binary payload (`bm25.bin`
// before compression).
//
// Payload layout, little-endian:
//   magic "VKBM", version u32 = 1,
//   term count u32, then per term in byte-wise ascending order:
//     term length u32, term UTF-8 bytes, posting count u32,
//     posting count x (chunk id u64, term frequency u32) by ascending chunk id,
//   chunk length count u32, count x (chunk id u64, length u32) by ascending id,
//   active chunk count u32, count x chunk id u64 ascending.
//
// Decoding treats the payload as hostile: every read is bounded, counts are
// never used to reserve memory, and a count larger than the bytes left ends
// the read at once. Every failure is an InvalidIndexFormat error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace tallowbridge {

inline constexpr std::uint8_t kBm25Magic[4] = {'V', 'K', 'B', 'M'};
inline constexpr std::uint32_t kBm25PayloadVersion = 1;

struct PersistedBm25Index {
  // term -> (chunk id -> term frequency)
  std::map<std::string, std::map<std::uint64_t, std::uint64_t>> terms;
  // chunk id -> token count, tombstoned chunks included
  std::map<std::uint64_t, std::uint64_t> chunk_lengths;
  std::set<std::uint64_t> active_chunks;

  friend bool operator==(const PersistedBm25Index&, const PersistedBm25Index&) = default;

  // Every active chunk has a length; no term is empty; every frequency is at
  // least 1 and names a chunk with a length. Stops at the first failure, in
  // the order: active chunks ascending, then terms and their postings.
  Status validate() const;

  // Validates, then encodes. Fails when a count, length or value does not
  // fit in 32 bits.
  Result<std::vector<std::uint8_t>> to_payload_bytes() const;

  // Strict decoding followed by validate(). Within a term a repeated chunk id
  // keeps the later frequency, a repeated term keeps the later postings, a
  // repeated chunk length keeps the later value, repeated active ids collapse.
  static Result<PersistedBm25Index> from_payload_bytes(std::span<const std::uint8_t> bytes);
};

// Cursor over a payload with bounded reads and the payload's messages.
class Bm25ByteReader {
 public:
  explicit Bm25ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  Result<std::uint32_t> read_u32();
  Result<std::uint64_t> read_u64();
  Result<std::span<const std::uint8_t>> read_exact(std::size_t n);
  // Fails when `count` records cannot all start in the bytes left: a count
  // larger than the number of unread bytes.
  Status check_count(std::uint64_t count) const;
  // Fails when bytes are left unread.
  Status finish() const;

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return bytes_.size() - position_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// Reads the magic and the version, leaving the reader at the term count.
Status read_bm25_header(Bm25ByteReader& reader);

// Reads a term: its byte length, its bytes, and checks they are UTF-8. The
// view points into the reader's bytes.
Result<std::string_view> read_bm25_term(Bm25ByteReader& reader);

// Where a chunk id stands in the chunk records of the same snapshot.
enum class Bm25ChunkRecordState : std::uint8_t { Missing, Live, Tombstoned };
using Bm25ChunkRecordLookup = std::function<Bm25ChunkRecordState(std::uint64_t chunk_id)>;

// Every active chunk, ascending, must have a live chunk record; then every
// chunk with a length must have a chunk record.
Status validate_bm25_state_matches_chunks(const PersistedBm25Index& persisted,
                                          const Bm25ChunkRecordLookup& lookup);
// The same check over plain id lists (each ascending).
Status validate_bm25_ids_match_chunks(std::span<const std::uint64_t> active_ids,
                                      std::span<const std::uint64_t> length_ids,
                                      const Bm25ChunkRecordLookup& lookup);

// Shared by the keyword index's direct encoder and decoder.
namespace bm25_payload_detail {
TallowbridgeError format_error(std::string message);
TallowbridgeError ended_unexpectedly();
// "{label} does not fit in u32", or nothing when `value` fits.
Status check_u32(std::uint64_t value, std::string_view label);
// Writes a payload of a size known in advance.
class PayloadWriter {
 public:
  explicit PayloadWriter(std::size_t size) : out_(size), p_(out_.data()) {}
  void put_u32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) *p_++ = static_cast<std::uint8_t>(value >> (8 * i));
  }
  void put_u64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) *p_++ = static_cast<std::uint8_t>(value >> (8 * i));
  }
  void put_bytes(const void* data, std::size_t n) {
    if (n != 0) std::memcpy(p_, data, n);
    p_ += n;
  }
  // The payload; every byte of the announced size must have been written.
  std::vector<std::uint8_t> take() && { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
  std::uint8_t* p_;
};
// The decoder's description of the first UTF-8 error, or an empty string.
std::string utf8_error(std::span<const std::uint8_t> bytes);
}  // namespace bm25_payload_detail

}  // namespace tallowbridge
