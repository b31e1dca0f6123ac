// Following a JSON text as it arrives in pieces, to tell as early as possible
// that it cannot be a JSON text at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tallowbridge {

// The JSON reader (JsonDocument) takes values nested this deep at most, the
// text's own value at depth 1: 1024 empty arrays one inside the other, but
// not 1024 around a number.
inline constexpr std::size_t kJsonMaxDepth = 1024;

// Finds the first byte that no JSON text can have at its place: a byte
// outside the grammar, a control character or ill-formed UTF-8 in a string,
// an unknown escape, nesting deeper than kJsonMaxDepth, anything but
// whitespace after the value. Where telling needs more than the next byte it
// is lenient (the spelling of a number, the pairing of \u surrogates): a text
// it passes may still fail to parse, but a text it stops never parses, and
// neither does any text that begins with the bytes up to the stop.
class JsonPrefixScanner {
 public:
  static constexpr std::size_t kPasses = static_cast<std::size_t>(-1);

  // The offset in `bytes`, which continue the bytes of the earlier calls, of
  // the first byte that cannot continue the text; kPasses when there is none.
  // After a stop the scanner stays stopped.
  std::size_t scan(std::span<const std::uint8_t> bytes);

 private:
  enum class State : std::uint8_t {
    Value,         // a value must come
    ValueOrClose,  // after '[': a value or ']'
    KeyOrClose,    // after '{': a key or '}'
    Key,           // after ',' in an object
    Colon,         // after a key
    AfterValue,    // ',' or the closing bracket, or only whitespace at the top
    String,
    Escape,   // after '\' in a string
    Unicode,  // the hex digits of \u
    Number,   // lenient: any of the characters of numbers
    Literal,  // true, false, null
    Stopped,
  };

  // Takes one byte outside strings; false when it cannot come here.
  bool structural(std::uint8_t byte);
  // A value starting with `byte`; false when none can.
  bool begin_value(std::uint8_t byte);
  bool open(char bracket);
  void close_value();

  State state_ = State::Value;
  std::string open_;          // the open brackets, innermost last
  bool key_ = false;          // the string being read is a key
  std::uint8_t pending_ = 0;  // UTF-8 continuation bytes still due, or \u hex digits
  std::uint8_t low_ = 0x80;   // the range of the next continuation byte
  std::uint8_t high_ = 0xBF;
  const char* literal_ = "";  // the rest of the literal being read
};

}  // namespace tallowbridge
