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
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <ranges>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/coding.h"
#include "core/base/error.h"

namespace tallowbridge {

inline constexpr std::uint8_t kBm25Magic[4] = {'V', 'K', 'B', 'M'};
inline constexpr std::uint32_t kBm25PayloadVersion = 1;

class Bm25Payload;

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
  // The same from a payload already read.
  static Result<PersistedBm25Index> from_payload(const Bm25Payload& payload);
};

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

// ---------------------------------------------------------------- the codec

// Shared by the binary payload codecs: this one and the chunk file's.
namespace payload_format {
TallowbridgeError format_error(std::string message);
// "{label} does not fit in u32".
TallowbridgeError too_large_for_u32(std::string_view label);

// Nothing when `value` fits in a u32, else too_large_for_u32.
inline Status check_u32(std::uint64_t value, std::string_view label) {
  if (value > std::numeric_limits<std::uint32_t>::max()) [[unlikely]] {
    return std::unexpected(too_large_for_u32(label));
  }
  return {};
}
// Writes `value` as a u32 when it fits (see check_u32).
inline Status put_u32(ByteWriter& out, std::uint64_t value, std::string_view label) {
  TB_TRY(check_u32(value, label));
  out.put_u32(static_cast<std::uint32_t>(value));
  return {};
}
// Writes `text` as a string when its length fits a u32 (see check_u32).
inline Status put_string(ByteWriter& out, std::string_view text, std::string_view label) {
  if (!out.put_string(text)) [[unlikely]]
    return std::unexpected(too_large_for_u32(label));
  return {};
}
}  // namespace payload_format

// The bytes of a payload laid out above.
inline std::size_t bm25_payload_size(std::size_t terms, std::size_t term_bytes,
                                     std::size_t postings, std::size_t lengths,
                                     std::size_t active) {
  return 4 + 4 + 4 + 8 * terms + term_bytes + 12 * postings + 4 + 12 * lengths + 4 + 8 * active;
}

// Encodes a keyword index given in payload order: `terms` yields (text,
// postings) by ascending text, each postings a sized range of (chunk id,
// term frequency) by ascending id; `lengths` yields (chunk id, length) by
// ascending id; `active` yields the active chunk ids ascending. `size` is
// the payload's size (bm25_payload_size), reserved up front. Fails when a
// count, length or value does not fit in 32 bits, checking in write order.
template <class Terms, class Lengths, class Active>
Result<std::vector<std::uint8_t>> encode_bm25_payload(Terms&& terms, Lengths&& lengths,
                                                      Active&& active, std::size_t size) {
  using payload_format::put_u32;
  auto count = [](auto&& range) {
    return static_cast<std::uint64_t>(std::ranges::distance(range));
  };
  ByteWriter out(size);
  out.put_bytes(kBm25Magic, 4);
  out.put_u32(kBm25PayloadVersion);
  TB_TRY(put_u32(out, count(terms), "bm25 term count"));
  for (auto&& [text, postings] : terms) {
    TB_TRY(payload_format::put_string(out, text, "bm25 string length"));
    TB_TRY(put_u32(out, count(postings), "bm25 posting count"));
    for (const auto& [id, tf] : postings) {
      out.put_u64(id);
      TB_TRY(put_u32(out, tf, "bm25 term frequency"));
    }
  }
  TB_TRY(put_u32(out, count(lengths), "bm25 chunk length count"));
  for (const auto& [id, length] : lengths) {
    out.put_u64(id);
    TB_TRY(put_u32(out, length, "bm25 chunk length"));
  }
  TB_TRY(put_u32(out, count(active), "bm25 active chunk count"));
  for (std::uint64_t id : active) out.put_u64(id);
  return std::move(out).take();
}

// A payload whose structure has been read through once: the header, every
// count against the bytes left, every term's UTF-8, and no trailing bytes.
// Its sections can then be walked any number of times. The checks of the
// content (validate()'s) are the walker's.
class Bm25Payload {
 public:
  // Fails with the first structural error, in byte order.
  static Result<Bm25Payload> read(std::span<const std::uint8_t> bytes);

  std::uint32_t length_count() const { return length_count_; }
  // Terms strictly ascending, and chunk ids strictly ascending in every
  // posting list and section: the form encode_bm25_payload writes.
  bool canonical() const { return canonical_; }

  // Calls on_term(text, posting count) for each term in payload order, then
  // on_posting(chunk id, tf) for each of its postings; both return Status,
  // and the first failure ends the walk and is returned.
  template <class OnTerm, class OnPosting>
  Status for_each_term(OnTerm&& on_term, OnPosting&& on_posting) const {
    ByteCursor in(bytes_.subspan(terms_begin_));
    for (std::uint32_t t = 0; t < term_count_; ++t) {
      const auto text = *in.read_length_prefixed();
      const std::uint32_t posting_count = *in.read_u32();
      TB_TRY(on_term(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                     posting_count));
      for (std::uint32_t i = 0; i < posting_count; ++i) {
        const std::uint64_t id = *in.read_u64();
        TB_TRY(on_posting(id, *in.read_u32()));
      }
    }
    return {};
  }
  // Calls f(chunk id, length) for each stored length in payload order.
  template <class F>
  void for_each_length(F&& f) const {
    ByteCursor in(bytes_.subspan(lengths_begin_));
    for (std::uint32_t i = 0; i < length_count_; ++i) {
      const std::uint64_t id = *in.read_u64();
      f(id, *in.read_u32());
    }
  }
  // Calls f(chunk id) for each active chunk in payload order.
  template <class F>
  void for_each_active(F&& f) const {
    ByteCursor in(bytes_.subspan(active_begin_));
    for (std::uint32_t i = 0; i < active_count_; ++i) f(*in.read_u64());
  }

 private:
  explicit Bm25Payload(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::span<const std::uint8_t> bytes_;
  std::size_t terms_begin_ = 0;    // the first term
  std::size_t lengths_begin_ = 0;  // the first chunk length
  std::size_t active_begin_ = 0;   // the first active id
  std::uint32_t term_count_ = 0;
  std::uint32_t length_count_ = 0;
  std::uint32_t active_count_ = 0;
  bool canonical_ = true;
};

// Checks a payload while its bytes arrive, a piece at a time (the screen of
// a decompressed payload, called with all the bytes so far and the
// payload's full size): the structure Bm25Payload::read reads, in its order
// and with its messages, each count checked against the bytes the full
// payload has left. Besides, an empty term fails at once with the content
// check's message, which the decoder reports for it once the structure is
// read. Bytes checked are not looked at again.
class Bm25PayloadScreen {
 public:
  Status operator()(std::span<const std::uint8_t> prefix, std::uint64_t size);

 private:
  enum class Stage : std::uint8_t { Header, Terms, Lengths, Active, Entries, End };
  // Reads the unit at position_ if the prefix holds it whole.
  Status read_unit(std::span<const std::uint8_t> prefix, std::uint64_t size, bool& waiting);

  Stage stage_ = Stage::Header;
  Stage after_entries_ = Stage::End;  // where the fixed-size entries lead
  std::size_t position_ = 0;          // the bytes before it are checked
  std::uint32_t terms_left_ = 0;
  std::uint64_t entries_left_ = 0;  // fixed-size entries still due
  std::size_t entry_bytes_ = 0;
};

// The content checks of a keyword index, shared by PersistedBm25Index::validate
// and the index's own decoder, which must fail alike.
namespace bm25_checks {
TallowbridgeError active_without_length(std::uint64_t chunk_id);
TallowbridgeError empty_term();
// A zero frequency when `tf` is 0, else a chunk without a stored length.
TallowbridgeError bad_posting(std::string_view term, std::uint64_t chunk_id, std::uint64_t tf);

inline Status term(std::string_view text) {
  if (text.empty()) [[unlikely]]
    return std::unexpected(empty_term());
  return {};
}
inline Status posting(std::string_view term, std::uint64_t chunk_id, std::uint64_t tf,
                      bool has_length) {
  if (tf == 0 || !has_length) [[unlikely]]
    return std::unexpected(bad_posting(term, chunk_id, tf));
  return {};
}
}  // namespace bm25_checks

}  // namespace tallowbridge
