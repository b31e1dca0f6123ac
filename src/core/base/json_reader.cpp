/*
 * Turns text into a simdjson DOM owned by JsonDocument and converts its elements into typed
 * results, each failure being a JsonReadError with a short message. Every accessor checks `type()`
 * before calling `value_unsafe()`, so the unchecked getter only ever runs on an element of the
 * matching kind. Messages are built from `describe` (through `invalid_type`), `missing_field`, the
 * duplicate helpers and `unknown_variant`, and number text in them comes from the writer's
 * `append_json_*` functions.
 */
#include "core/base/json_reader.h"

#include <limits>

#include "core/base/error.h"
#include "core/base/json_writer.h"

namespace tallowbridge {

JsonResult<JsonDocument> JsonDocument::parse(std::string_view text) {
  JsonDocument doc;
  doc.parser_ = std::make_unique<simdjson::dom::parser>();
  // An empty view may carry a null pointer, which simdjson must not see.
  static constexpr char kEmpty[1] = {0};
  const char* data = text.empty() ? kEmpty : text.data();
  // `get` stores the root into `root_` and returns the error code, which is turned into a message
  // after the "invalid JSON: " prefix.
  const auto code = doc.parser_->parse(data, text.size()).get(doc.root_);
  if (code != simdjson::SUCCESS) {
    return json::error(std::string("invalid JSON: ") + simdjson::error_message(code));
  }
  // Moving the document moves only the `unique_ptr`, so `root_` still points into the same parser
  // object.
  return doc;
}

namespace json {

using simdjson::dom::element_type;

std::unexpected<JsonReadError> error(std::string message) {
  return std::unexpected(JsonReadError{std::move(message)});
}

// Numbers carry their text and everything else is named by kind only, so a message never quotes
// string or container contents; a double 1 reads "floating point `1.0`", because `append_json_f64`
// adds ".0".
std::string describe(element value) {
  switch (value.type()) {
    case element_type::NULL_VALUE:
      return "null";
    case element_type::BOOL:
      return value.get_bool().value_unsafe() ? "boolean `true`" : "boolean `false`";
    case element_type::INT64: {
      std::string out = "integer `";
      append_json_i64(out, value.get_int64().value_unsafe());
      return out + "`";
    }
    case element_type::UINT64: {
      std::string out = "integer `";
      append_json_u64(out, value.get_uint64().value_unsafe());
      return out + "`";
    }
    case element_type::DOUBLE: {
      std::string out = "floating point `";
      append_json_f64(out, value.get_double().value_unsafe());
      return out + "`";
    }
    case element_type::STRING:
      return "string";
    case element_type::ARRAY:
      return "array";
    case element_type::OBJECT:
      return "object";
  }
  // Reached only if `type()` returns a value outside the cases above.
  return "value";
}

std::unexpected<JsonReadError> invalid_type(element found, std::string_view expected) {
  return error("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

std::unexpected<JsonReadError> missing_field(std::string_view name) {
  return error("missing field `" + std::string(name) + "`");
}

std::unexpected<JsonReadError> duplicate_field(std::string_view name) {
  return error("duplicate field `" + std::string(name) + "`");
}

std::unexpected<JsonReadError> duplicate_key(std::string_view key) {
  return error("duplicate key `" + std::string(key) + "`");
}

JsonResult<std::string_view> as_string(element value) {
  if (value.type() != element_type::STRING) return invalid_type(value, "a string");
  return value.get_string().value_unsafe();
}

JsonResult<bool> as_bool(element value) {
  if (value.type() != element_type::BOOL) return invalid_type(value, "a boolean");
  return value.get_bool().value_unsafe();
}

// An integer too large for int64, such as 9223372036854775808, gives "invalid value: integer
// `9223372036854775808`, expected i64" rather than a type error, so the message says the kind was
// right but the value was not.
JsonResult<std::int64_t> as_i64(element value) {
  switch (value.type()) {
    case element_type::INT64:
      return value.get_int64().value_unsafe();
    case element_type::UINT64:  // only values above the int64 range land here
      return error("invalid value: " + describe(value) + ", expected i64");
    default:
      return invalid_type(value, "i64");
  }
}

// A negative integer is an invalid value, not an invalid type: -1 gives "invalid value: integer
// `-1`, expected u64".
JsonResult<std::uint64_t> as_u64(element value) {
  switch (value.type()) {
    case element_type::UINT64:
      return value.get_uint64().value_unsafe();
    case element_type::INT64: {
      const std::int64_t v = value.get_int64().value_unsafe();
      if (v < 0) return error("invalid value: " + describe(value) + ", expected u64");
      return static_cast<std::uint64_t>(v);
    }
    default:
      return invalid_type(value, "u64");
  }
}

// Integers beyond 2^53 may round when converted to double.
JsonResult<double> as_f64(element value) {
  switch (value.type()) {
    case element_type::DOUBLE:
      return value.get_double().value_unsafe();
    case element_type::INT64:
      return static_cast<double>(value.get_int64().value_unsafe());
    case element_type::UINT64:
      return static_cast<double>(value.get_uint64().value_unsafe());
    default:
      return invalid_type(value, "f64");
  }
}

// `expected` is used verbatim after "expected " in the message, so callers pass a phrase such as a
// struct name.
JsonResult<object> as_object(element value, std::string_view expected) {
  if (value.type() != element_type::OBJECT) return invalid_type(value, expected);
  return value.get_object().value_unsafe();
}

JsonResult<array> as_array(element value, std::string_view expected) {
  if (value.type() != element_type::ARRAY) return invalid_type(value, expected);
  return value.get_array().value_unsafe();
}

// The loop returns on the second member, so an object like {"A":1,"B":2} fails without reading
// further; a bare string yields a variant with no payload.
JsonResult<Tagged> tagged(element value, std::string_view enum_name) {
  // Built only for a message: this runs once per value of a document.
  auto expected = [&] { return "enum " + std::string(enum_name); };
  if (value.type() == element_type::STRING) {
    return Tagged{value.get_string().value_unsafe(), std::nullopt};
  }
  if (value.type() != element_type::OBJECT) return invalid_type(value, expected());
  const object obj = value.get_object().value_unsafe();
  std::optional<Tagged> only;
  for (auto member : obj) {
    if (only) {
      return error("invalid length: an object with more than one member, expected " +
                   expected());
    }
    only = Tagged{member.key, member.value};
  }
  if (!only) return error("invalid length: an empty object, expected " + expected());
  return *only;
}

// Builds a comma-separated list of backquoted names; with `expected` = {A, B} and name C the
// result is "unknown variant `C`, expected one of `A`, `B`".
std::unexpected<JsonReadError> unknown_variant(std::string_view name,
                                               std::span<const std::string_view> expected) {
  std::string message = "unknown variant `" + std::string(name) + "`, expected one of ";
  bool first = true;
  for (auto variant : expected) {
    if (!first) message += ", ";
    first = false;
    message += '`';
    message += variant;
    message += '`';
  }
  return error(std::move(message));
}

}  // namespace json
}  // namespace tallowbridge
