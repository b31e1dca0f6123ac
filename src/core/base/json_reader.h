// Strict JSON reading on top of simdjson's DOM.
//
// Read failures are values of JsonReadError, whose message is short and
// readable ("missing field `content`", "invalid type: string, expected u64")
// so that callers can embed it after their own prefix.
#pragma once

#include <simdjson.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace tallowbridge {

struct JsonReadError {
  std::string message;

  friend bool operator==(const JsonReadError&, const JsonReadError&) = default;
};

template <class T>
using JsonResult = std::expected<T, JsonReadError>;

// A parsed document. The whole text must be one JSON value; anything but
// whitespace after it is an error, as is invalid UTF-8.
class JsonDocument {
 public:
  static JsonResult<JsonDocument> parse(std::string_view text);

  simdjson::dom::element root() const noexcept { return root_; }

 private:
  JsonDocument() = default;
  // Elements point into the parser, so it must not move.
  std::unique_ptr<simdjson::dom::parser> parser_;
  simdjson::dom::element root_;
};

namespace json {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

std::unexpected<JsonReadError> error(std::string message);
// "invalid type: {what element is}, expected {expected}"
std::unexpected<JsonReadError> invalid_type(element found, std::string_view expected);
std::unexpected<JsonReadError> missing_field(std::string_view name);
std::unexpected<JsonReadError> duplicate_field(std::string_view name);
std::unexpected<JsonReadError> duplicate_key(std::string_view key);

// Describes a value for messages: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string", "array", "object".
std::string describe(element value);

JsonResult<std::string_view> as_string(element value);
JsonResult<bool> as_bool(element value);
JsonResult<std::int64_t> as_i64(element value);
JsonResult<std::uint64_t> as_u64(element value);
// Any JSON number; integers are converted.
JsonResult<double> as_f64(element value);
JsonResult<object> as_object(element value, std::string_view expected);
JsonResult<array> as_array(element value, std::string_view expected);

// The known members of a struct-like object, by position in `names`.
// Unknown members are ignored; a repeated known member is an error.
template <std::size_t N>
using Members = std::array<std::optional<element>, N>;

template <std::size_t N>
JsonResult<Members<N>> struct_members(element value, std::string_view struct_name,
                                      const std::array<std::string_view, N>& names) {
  TB_ASSIGN_OR_RETURN(const object obj, as_object(value, struct_name));
  Members<N> found;
  for (auto member : obj) {
    for (std::size_t i = 0; i < N; ++i) {
      if (member.key != names[i]) continue;
      if (found[i]) return duplicate_field(names[i]);
      found[i] = member.value;
      break;
    }
  }
  return found;
}

// The member's value, or "missing field `name`".
inline JsonResult<element> required(const std::optional<element>& member, std::string_view name) {
  if (!member) return missing_field(name);
  return *member;
}

// An externally tagged enum value: either a bare string naming a unit
// variant (payload absent) or an object with exactly one member whose name is
// the variant and whose value is the payload.
struct Tagged {
  std::string_view variant;
  std::optional<element> payload;
};
JsonResult<Tagged> tagged(element value, std::string_view enum_name);
// "unknown variant `{name}`, expected one of `A`, `B`, ..."
std::unexpected<JsonReadError> unknown_variant(std::string_view name,
                                               std::span<const std::string_view> expected);

}  // namespace json
}  // namespace tallowbridge
