#include "core/base/json_prefix.h"

namespace tallowbridge {

namespace {

// JSON whitespace is exactly these four bytes.
bool is_space(std::uint8_t byte) {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

bool is_hex(std::uint8_t byte) {
  return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f') ||
         (byte >= 'A' && byte <= 'F');
}

bool is_number_byte(std::uint8_t byte) {
  return (byte >= '0' && byte <= '9') || byte == '.' || byte == 'e' || byte == 'E' || byte == '+' ||
         byte == '-';
}

}  // namespace

// Returns true so begin_value can return it directly; '{' expects a key or '}', and '[' expects a
// value or ']'.
bool JsonPrefixScanner::open(char bracket) {
  open_.push_back(bracket);
  state_ = bracket == '{' ? State::KeyOrClose : State::ValueOrClose;
  return true;
}

// The closed container is a complete value of its parent. If the stack is now empty, only
// whitespace may follow.
void JsonPrefixScanner::close_value() {
  open_.pop_back();
  state_ = State::AfterValue;
}

bool JsonPrefixScanner::begin_value(std::uint8_t byte) {
  // The reader takes values nested up to kJsonMaxDepth deep (the text's
  // value at depth 1): no value at all inside a container that deep.
  if (open_.size() >= kJsonMaxDepth) return false;
  switch (byte) {
    case '{':
    case '[':
      return open(static_cast<char>(byte));
    case '"':
      // key_ decides where the closing quote leads: Colon for a key, AfterValue for a value.
      key_ = false;
      state_ = State::String;
      return true;
    case 't':
      // literal_ points at the letters still due after the first; the Literal state ends at the
      // terminating NUL.
      literal_ = "rue";
      state_ = State::Literal;
      return true;
    case 'f':
      literal_ = "alse";
      state_ = State::Literal;
      return true;
    case 'n':
      literal_ = "ull";
      state_ = State::Literal;
      return true;
    default:
      // Only '-' or a digit can begin a number. After that, any run of digits, '.', 'e', 'E', '+'
      // and '-' is accepted without checking their order.
      if (byte == '-' || (byte >= '0' && byte <= '9')) {
        state_ = State::Number;
        return true;
      }
      return false;
  }
}

bool JsonPrefixScanner::structural(std::uint8_t byte) {
  // Whitespace passes in every state handled here, including before the text and after its value.
  if (is_space(byte)) return true;
  switch (state_) {
    case State::Value:
      return begin_value(byte);
    case State::ValueOrClose:
      if (byte == ']') {
        close_value();
        return true;
      }
      return begin_value(byte);
    case State::KeyOrClose:
      if (byte == '}') {
        close_value();
        return true;
      }
      // Apart from '}', KeyOrClose needs a key's opening quote, as Key does after a comma. There
      // '}' is refused, so {"a":1,} stops at '}'.
      [[fallthrough]];
    case State::Key:
      if (byte != '"') return false;
      key_ = true;
      state_ = State::String;
      return true;
    case State::Colon:
      if (byte != ':') return false;
      state_ = State::Value;
      return true;
    case State::AfterValue: {
      if (open_.empty()) return false;  // only whitespace after the text's value
      const bool object = open_.back() == '{';
      if (byte == ',') {
        // After a comma in an array the state is Value, not ValueOrClose, so [1,] stops at ']'.
        state_ = object ? State::Key : State::Value;
        return true;
      }
      if (byte != (object ? '}' : ']')) return false;
      close_value();
      return true;
    }
    default:
      return false;
  }
}

std::size_t JsonPrefixScanner::scan(std::span<const std::uint8_t> bytes) {
  // Once stopped, every later call returns 0 without looking at the bytes.
  if (state_ == State::Stopped) return 0;
  const std::size_t n = bytes.size();
  auto stop = [&](std::size_t at) {
    state_ = State::Stopped;
    return at;
  };
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t byte = bytes[i];
    switch (state_) {
      case State::String:
        // pending_ counts the continuation bytes still due, and low_/high_ bound the next one.
        // Each accepted continuation byte resets the bounds to 80..BF, so only the byte after the
        // lead is narrowed. For example, E0 A0 80: A0 passes low_ A0, then 80 passes the reset
        // bounds.
        if (pending_ != 0) {  // inside a multi-byte character
          if (byte < low_ || byte > high_) return stop(i);
          low_ = 0x80;
          high_ = 0xBF;
          --pending_;
          break;
        }
        // Consumes a run of printable ASCII in one go. If the chunk ends inside the run, it
        // returns kPasses with state_ still String, and the next call continues the string.
        while (byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\') {
          if (++i == n) return kPasses;
          byte = bytes[i];
        }
        if (byte == '"') {
          state_ = key_ ? State::Colon : State::AfterValue;
        } else if (byte == '\\') {
          state_ = State::Escape;
        } else if (byte < 0x20) {
          return stop(i);
        } else if (byte >= 0xC2 && byte <= 0xDF) {  // well-formed UTF-8 lead bytes
          pending_ = 1;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
          pending_ = 2;
          if (byte == 0xE0) low_ = 0xA0;   // no overlong forms
          if (byte == 0xED) high_ = 0x9F;  // no surrogates
        } else if (byte >= 0xF0 && byte <= 0xF4) {
          pending_ = 3;
          if (byte == 0xF0) low_ = 0x90;   // no overlong forms
          if (byte == 0xF4) high_ = 0x8F;  // nothing past U+10FFFF
        } else {
          // C0, C1, F5..FF and continuation bytes without a lead stop the scan here.
          return stop(i);
        }
        break;
      case State::Escape:
        switch (byte) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            state_ = State::String;
            break;
          case 'u':
            state_ = State::Unicode;
            // pending_ is reused to count the four hex digits; it is zero here because an escape
            // starts only outside a multi-byte character.
            pending_ = 4;
            break;
          default:
            return stop(i);
        }
        break;
      case State::Unicode:
        if (!is_hex(byte)) return stop(i);
        if (--pending_ == 0) state_ = State::String;
        break;
      case State::Literal:
        if (byte != static_cast<std::uint8_t>(*literal_)) return stop(i);
        if (*++literal_ == '\0') state_ = State::AfterValue;
        break;
      case State::Number:
        if (is_number_byte(byte)) break;
        // A number ends at its first other byte, which is then judged as the byte after a value,
        // as in 1, or 1]. A number that reaches the chunk's end stays in Number for the next call.
        state_ = State::AfterValue;
        if (!structural(byte)) return stop(i);
        break;
      default:
        // The structural states, from Value through AfterValue, are judged by structural().
        if (!structural(byte)) return stop(i);
        break;
    }
  }
  return kPasses;
}

}  // namespace tallowbridge
