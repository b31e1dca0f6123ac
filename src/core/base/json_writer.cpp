/*
 * Writes JSON into one growing string: the free `append_json_*` functions format scalars, and
 * JsonWriter places commas, colons and pretty-style line breaks around them. Every value call and
 * `key` first go through `before_value`, which reads `after_key_` and the innermost entry of
 * `has_items_`. Callers must pair each begin with its end and follow each key with exactly one
 * value, since `close` reads `has_items_.back()` without checking it.
 */
#include "core/base/json_writer.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tallowbridge {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Bytes that need no escape are copied in runs from `run_start`, not one at a time.
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text, run_start, i - run_start);
    run_start = i + 1;
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
  }
  out.append(text, run_start, text.size() - run_start);
  out += '"';
}

void append_json_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  // Without a format argument, `to_chars` gives the shortest text that reads back to the same
  // double, so 1.0 yields "1" and 1e300 yields "1e+300".
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  const std::string_view digits(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
  out += digits;
  // Keep the text a floating-point literal, so it reads back as a double.
  if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_json_i64(std::string& out, std::int64_t value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

void append_json_u64(std::string& out, std::uint64_t value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

void JsonWriter::newline_and_indent() {
  out_ += '\n';
  out_.append(2 * has_items_.size(), ' ');
}

// A value right after a key takes no separator, because `key` already wrote it. In Pretty style,
// an array holding 1 and 2 comes out as "[\n  1,\n  2\n]": the first element sets `has_items_`
// without a comma, and the second adds one.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;  // top-level value
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (style_ == Style::Pretty) newline_and_indent();
}

void JsonWriter::open(char bracket) {
  before_value();
  out_ += bracket;
  has_items_.push_back(false);
}

// The entry is popped before indenting, so the closing bracket lines up with its parent's depth; a
// container that got no items stays "{}" or "[]".
void JsonWriter::close(char bracket) {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if (style_ == Style::Pretty && had_items) newline_and_indent();
  out_ += bracket;
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

// A key passes through `before_value` like a value, so the comma and newline come before the name;
// `after_key_` then makes the following value skip them.
void JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::i64(std::int64_t value) {
  before_value();
  append_json_i64(out_, value);
}

void JsonWriter::u64(std::uint64_t value) {
  before_value();
  append_json_u64(out_, value);
}

void JsonWriter::f64(double value) {
  before_value();
  append_json_f64(out_, value);
}

void JsonWriter::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
}

}  // namespace tallowbridge
