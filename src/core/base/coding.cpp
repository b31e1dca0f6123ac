/*
 * Checks whether bytes are UTF-8 and, for a string that is not, describes its first ill-formed
 * sequence with a byte-by-byte walk. ByteCursor::message turns a CodingError into the text of the
 * caller's format. For InvalidUtf8 it appends that description, built from the string bytes the
 * cursor kept when its read failed.
 */
#include "core/base/coding.h"

#include <simdjson.h>

namespace tallowbridge {

// The fast yes/no check is simdjson's vectorised validator; utf8_error is only for building the
// message once a string has been rejected.
bool is_utf8(std::span<const std::uint8_t> bytes) noexcept {
  return simdjson::validate_utf8(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string utf8_error(std::span<const std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  auto invalid = [&](std::size_t n) {
    return "invalid utf-8 sequence of " + std::to_string(n) + " bytes from index " +
           std::to_string(i);
  };
  auto incomplete = [&] {
    return "incomplete utf-8 byte sequence from index " + std::to_string(i);
  };
  auto continuation = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };

  while (i < size) {
    const std::uint8_t b0 = bytes[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    // Lead bytes C0, C1 and F5..FF, and any stray continuation byte, fall to the else branch and
    // give a 1-byte invalid sequence.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      width = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      width = 4;
    } else {
      return invalid(1);
    }
    if (i + 1 >= size) return incomplete();
    const std::uint8_t b1 = bytes[i + 1];
    bool second_ok = continuation(b1);
    // The first continuation byte is narrowed for four leads, to exclude overlong forms,
    // surrogates and code points past U+10FFFF. For example, E0 80 is reported as invalid of 1
    // byte at the lead.
    if (b0 == 0xE0) second_ok = b1 >= 0xA0 && b1 <= 0xBF;
    if (b0 == 0xED) second_ok = b1 >= 0x80 && b1 <= 0x9F;
    if (b0 == 0xF0) second_ok = b1 >= 0x90 && b1 <= 0xBF;
    if (b0 == 0xF4) second_ok = b1 >= 0x80 && b1 <= 0x8F;
    if (!second_ok) return invalid(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= size) return incomplete();
      // k counts the lead and the good continuation bytes before the bad one. For example, E2 82
      // 41 gives "invalid utf-8 sequence of 2 bytes", while E2 82 at the end gives "incomplete".
      if (!continuation(bytes[i + k])) return invalid(k);
    }
    i += width;
  }
  return {};
}

std::string ByteCursor::message(CodingError error, const CodingMessages& words) const {
  switch (error) {
    case CodingError::Ended:
      return std::string(words.ended);
    case CodingError::OffsetOverflow:
      return std::string(words.offset_overflow);
    case CodingError::VarintTooLong:
      return std::string(words.varint_too_long);
    case CodingError::InvalidUtf8:
      // The index in the description is relative to the string's own bytes, not to the payload.
      return std::string(words.invalid_utf8) + utf8_error(bad_string_);
  }
  // Reached only for a value outside the four enumerators.
  return std::string(words.ended);
}

}  // namespace tallowbridge
