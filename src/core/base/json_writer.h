// A small streaming JSON writer with byte-deterministic output.
//
// Strings: '"' and '\' are escaped, as are \b \f \n \r \t; other bytes below
// 0x20 become \u00xx (lower-case hex); every other byte, non-ASCII included,
// is written raw. Doubles use the shortest text that reads back to the same
// value and always carry a '.' or an exponent ("1.0", "-0.0", "1e+300");
// non-finite doubles are written as null.
//
// Compact style writes no whitespace. Pretty style puts every member and
// element on its own line, indented by two spaces per level, with ": "
// after keys; empty containers stay "{}" and "[]".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallowbridge {

void append_json_string(std::string& out, std::string_view text);
void append_json_f64(std::string& out, double value);
void append_json_i64(std::string& out, std::int64_t value);
void append_json_u64(std::string& out, std::uint64_t value);

class JsonWriter {
 public:
  enum class Style { Compact, Pretty };

  explicit JsonWriter(Style style = Style::Compact) : style_(style) {}

  void begin_object();
  void end_object();
  // Writes a member name; the next value written is that member's value.
  void key(std::string_view name);
  void begin_array();
  void end_array();

  void null();
  void boolean(bool value);
  void i64(std::int64_t value);
  void u64(std::uint64_t value);
  void f64(double value);
  void string(std::string_view value);

  const std::string& text() const noexcept { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_and_indent();

  Style style_;
  std::string out_;
  // One entry per open container: whether it already has a member/element.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

}  // namespace tallowbridge
