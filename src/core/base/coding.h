// Binary coding shared by every payload the engine writes and reads.
//
//   - Fixed-width numbers are little-endian: u8, u16, u32, u64, i64 (two's
//     complement), f32 and f64 (their IEEE 754 bits).
//   - A varint is unsigned LEB128: 7 bits a byte, lowest first, the high bit
//     set on every byte but the last. A u64 takes 1 to 10 bytes; read from
//     untrusted bytes, the tenth byte must have its high bit clear and
//     contributes only its lowest bit.
//   - A signed integer is stored as the varint of its zigzag form
//     ((v << 1) ^ (v >> 63)), so that small magnitudes of either sign are
//     short.
//   - A string is its byte length as a u32, then its bytes, which must be
//     UTF-8.
//
// ByteWriter appends these to a byte vector. ByteCursor reads them from a
// byte span and never reads past its end: every read returns its value or a
// CodingError, which the caller turns into the message of its own format.
// The raw-buffer functions they are built on check nothing; used directly,
// they are for buffers the engine built and sized itself.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tallowbridge {

// ---------------------------------------------------------------- raw buffers

inline constexpr std::size_t kMaxVarint64Bytes = 10;

template <class T>
inline void encode_fixed(std::uint8_t* dst, T value) noexcept {
  static_assert(std::is_unsigned_v<T>);
  if constexpr (std::endian::native != std::endian::little) value = std::byteswap(value);
  std::memcpy(dst, &value, sizeof value);
}

template <class T>
inline T decode_fixed(const std::uint8_t* src) noexcept {
  static_assert(std::is_unsigned_v<T>);
  T value;
  std::memcpy(&value, src, sizeof value);
  if constexpr (std::endian::native != std::endian::little) value = std::byteswap(value);
  return value;
}

// Writes the varint of `value` at `dst`, which has room for
// kMaxVarint64Bytes; returns the number of bytes written.
inline std::size_t encode_varint64(std::uint8_t* dst, std::uint64_t value) noexcept {
  std::size_t n = 0;
  while (value >= 0x80) {
    dst[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  dst[n++] = static_cast<std::uint8_t>(value);
  return n;
}

// Reads a varint at `p` and moves `p` past it. The bytes must hold a varint
// this engine wrote.
inline std::uint64_t decode_varint64(const std::uint8_t*& p) noexcept {
  std::uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    const std::uint8_t byte = *p++;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

constexpr std::uint64_t zigzag_encode(std::int64_t value) noexcept {
  const auto v = static_cast<std::uint64_t>(value);
  // The sign copied into every bit, computed on the unsigned form.
  const std::uint64_t sign = (v >> 63) != 0 ? ~std::uint64_t{0} : 0;
  return (v << 1) ^ sign;
}

constexpr std::int64_t zigzag_decode(std::uint64_t value) noexcept {
  return static_cast<std::int64_t>((value >> 1) ^ (std::uint64_t{0} - (value & 1)));
}

// Whether `bytes` are well-formed UTF-8 (vectorised).
bool is_utf8(std::span<const std::uint8_t> bytes) noexcept;

// Describes the first ill-formed sequence of `bytes` the way a standard
// UTF-8 decoder does: "invalid utf-8 sequence of {n} bytes from index {i}",
// where n is the length of the maximal ill-formed prefix, or "incomplete
// utf-8 byte sequence from index {i}" when the bytes end inside a
// character. Empty for well-formed bytes.
std::string utf8_error(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------- writer

// Appends coded values to a byte vector that it owns.
class ByteWriter {
 public:
  ByteWriter() = default;
  // Starts with room for `capacity` bytes.
  explicit ByteWriter(std::size_t capacity) { reserve(capacity); }

  // Makes room for `capacity` bytes in all, so that writing up to that many
  // allocates nothing more.
  void reserve(std::size_t capacity) {
    if (capacity > buffer_.size()) buffer_.resize(capacity);
  }

  void put_u8(std::uint8_t value) { *room(1) = value; }
  void put_u16(std::uint16_t value) { encode_fixed(room(2), value); }
  void put_u32(std::uint32_t value) { encode_fixed(room(4), value); }
  void put_u64(std::uint64_t value) { encode_fixed(room(8), value); }
  void put_i64(std::int64_t value) { put_u64(static_cast<std::uint64_t>(value)); }
  void put_f32(float value) { put_u32(std::bit_cast<std::uint32_t>(value)); }
  void put_f64(double value) { put_u64(std::bit_cast<std::uint64_t>(value)); }
  void put_varint64(std::uint64_t value) {
    std::uint8_t* p = room(kMaxVarint64Bytes);
    size_ -= kMaxVarint64Bytes - encode_varint64(p, value);
  }
  void put_var_i64(std::int64_t value) { put_varint64(zigzag_encode(value)); }
  void put_bytes(const void* data, std::size_t n) {
    if (n != 0) std::memcpy(room(n), data, n);
  }
  void put_bytes(std::string_view text) { put_bytes(text.data(), text.size()); }
  // The string's length as a u32, then its bytes. Writes nothing and
  // returns false when the length does not fit in a u32.
  [[nodiscard]] bool put_string(std::string_view text) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    put_u32(static_cast<std::uint32_t>(text.size()));
    put_bytes(text);
    return true;
  }

  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {buffer_.data(), size_}; }
  // The bytes written; the writer is left empty.
  std::vector<std::uint8_t> take() && {
    buffer_.resize(size_);
    size_ = 0;
    return std::move(buffer_);
  }

 private:
  // The next `n` bytes, counted as written.
  std::uint8_t* room(std::size_t n) {
    if (buffer_.size() - size_ < n) grow(n);
    std::uint8_t* p = buffer_.data() + size_;
    size_ += n;
    return p;
  }
  void grow(std::size_t n) {
    buffer_.resize(std::max({size_ + n, 2 * buffer_.size(), std::size_t{64}}));
  }

  std::vector<std::uint8_t> buffer_;  // its size is the room in use
  std::size_t size_ = 0;              // bytes written
};

// ---------------------------------------------------------------- cursor

enum class CodingError : std::uint8_t {
  Ended,           // fewer bytes left than the read needs
  OffsetOverflow,  // the read would end past the largest offset
  VarintTooLong,   // a varint's tenth byte has its high bit set
  InvalidUtf8,     // a string is not UTF-8
};

template <class T>
using Decoded = std::expected<T, CodingError>;

// The reads of a screen that looks at a payload while its bytes arrive:
// `take` stores a decoded value, or keeps the read's error and returns false.
// A read that ran past the bytes so far (`ran_out`) means "wait for more";
// any other failure is the payload's own.
class PrefixReads {
 public:
  template <class T, class Out>
  bool take(Decoded<T> decoded, Out& out) {
    if (!decoded) {
      error_ = decoded.error();
      return false;
    }
    out = *decoded;
    return true;
  }
  bool ran_out() const noexcept { return error_ == CodingError::Ended; }
  CodingError error() const noexcept { return error_; }

 private:
  CodingError error_ = CodingError::Ended;
};

// What a format calls the failures of its reads, e.g. "chunk file ended
// unexpectedly". The invalid_utf8 text is followed by the description of the
// string's first ill-formed sequence.
struct CodingMessages {
  std::string_view ended;
  std::string_view offset_overflow;
  std::string_view varint_too_long;
  std::string_view invalid_utf8;
};

// Reads coded values from the front of a byte span. A read that succeeds
// moves past what it returned; after a failure the position means nothing.
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  Decoded<std::span<const std::uint8_t>> read_exact(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() - position_) {
      return std::unexpected(CodingError::OffsetOverflow);
    }
    if (n > remaining()) return std::unexpected(CodingError::Ended);
    const auto out = bytes_.subspan(position_, n);
    position_ += n;
    return out;
  }
  Decoded<std::uint8_t> read_u8() { return read_fixed<std::uint8_t>(); }
  Decoded<std::uint16_t> read_u16() { return read_fixed<std::uint16_t>(); }
  Decoded<std::uint32_t> read_u32() { return read_fixed<std::uint32_t>(); }
  Decoded<std::uint64_t> read_u64() { return read_fixed<std::uint64_t>(); }
  Decoded<std::int64_t> read_i64() {
    return as<std::int64_t>(read_u64(),
                            [](std::uint64_t v) { return static_cast<std::int64_t>(v); });
  }
  Decoded<float> read_f32() {
    return as<float>(read_u32(), [](std::uint32_t v) { return std::bit_cast<float>(v); });
  }
  Decoded<double> read_f64() {
    return as<double>(read_u64(), [](std::uint64_t v) { return std::bit_cast<double>(v); });
  }
  // 1 to 10 bytes; the tenth must have its high bit clear and contributes
  // only its lowest bit.
  Decoded<std::uint64_t> read_varint64() {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < kMaxVarint64Bytes; ++i) {
      if (position_ == bytes_.size()) return std::unexpected(CodingError::Ended);
      const std::uint8_t byte = bytes_[position_++];
      if (i == kMaxVarint64Bytes - 1) {
        if ((byte & 0x80) != 0) return std::unexpected(CodingError::VarintTooLong);
        return value | static_cast<std::uint64_t>(byte & 0x01) << 63;
      }
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) break;
    }
    return value;
  }
  Decoded<std::int64_t> read_var_i64() { return as<std::int64_t>(read_varint64(), zigzag_decode); }
  // A u32 byte length, then that many bytes.
  Decoded<std::span<const std::uint8_t>> read_length_prefixed() {
    const Decoded<std::uint32_t> length = read_u32();
    if (!length) return std::unexpected(length.error());
    return read_exact(*length);
  }
  // The same, as text that must be UTF-8; a view into the bytes.
  Decoded<std::string_view> read_string() {
    const auto bytes = read_length_prefixed();
    if (!bytes) return std::unexpected(bytes.error());
    if (!is_utf8(*bytes)) {
      bad_string_ = *bytes;
      return std::unexpected(CodingError::InvalidUtf8);
    }
    return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }

  // The message of `error`, which a read of this cursor returned, in the
  // words of the cursor's format.
  std::string message(CodingError error, const CodingMessages& words) const;

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return bytes_.size() - position_; }
  bool at_end() const { return position_ == bytes_.size(); }

 private:
  // `convert` applied to a decoded value.
  template <class To, class From, class Convert>
  static Decoded<To> as(Decoded<From> value, Convert convert) {
    if (!value) return std::unexpected(value.error());
    return convert(*value);
  }
  template <class T>
  Decoded<T> read_fixed() {
    if (remaining() < sizeof(T)) return std::unexpected(CodingError::Ended);
    const T value = decode_fixed<T>(bytes_.data() + position_);
    position_ += sizeof(T);
    return value;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  std::span<const std::uint8_t> bad_string_;
};

}  // namespace tallowbridge
