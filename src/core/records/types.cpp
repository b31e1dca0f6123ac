/*
 * Checks identifier text against two rules: a byte-length bound and an ASCII identifier pattern of
 * at most 64 bytes. On failure each rule's Status quotes the label and the value.
 */
#include "core/records/types.h"

#include <string>

namespace tallowbridge {
namespace {

constexpr std::size_t kMaxIdentifierBytes = 64;
constexpr std::string_view kIdentifierReason = "must match [A-Za-z_][A-Za-z0-9_]{0,63}";

constexpr bool is_ascii_letter(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

Status validate_byte_exact_id(std::string_view label, std::string_view value,
                              std::size_t max_bytes) {
  // Only the byte count is checked, so any bytes pass. An empty value fails, and with max_bytes
  // 512 a 513-byte value fails.
  if (!value.empty() && value.size() <= max_bytes) return {};
  return fail(errors::InvalidIdentifier{
      label, std::string(value), "must contain 1-" + std::to_string(max_bytes) + " UTF-8 bytes"});
}

bool is_identifier(std::string_view value) noexcept {
  if (value.empty() || value.size() > kMaxIdentifierBytes) return false;
  // The first byte may not be a digit, so "9a" fails and "_9" passes.
  if (!is_ascii_letter(value[0]) && value[0] != '_') return false;
  for (char c : value.substr(1)) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return false;
  }
  return true;
}

Status validate_identifier(std::string_view label, std::string_view value) {
  if (is_identifier(value)) return {};
  return fail(errors::InvalidIdentifier{label, std::string(value), std::string(kIdentifierReason)});
}

}  // namespace tallowbridge
