// Helpers shared by the fuzz targets: a hard check that aborts (so that
// libFuzzer records the input as a crash), and a small cursor that takes
// bounded numbers off the front of an input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/records/metadata.h"

namespace tallowbridge::fuzz {

[[noreturn]] inline void fail_check(const char* file, int line, const char* what,
                                    const std::string& detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(cond)                                                          \
  do {                                                                            \
    if (!(cond)) ::tallowbridge::fuzz::fail_check(__FILE__, __LINE__, #cond, {}); \
  } while (0)

#define FUZZ_CHECK_MSG(cond, detail)                                                    \
  do {                                                                                  \
    if (!(cond)) ::tallowbridge::fuzz::fail_check(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)

inline std::string describe(const TallowbridgeError& e) {
  return "kind " + std::to_string(static_cast<int>(e.kind())) + ": " + e.message();
}

// Checks that two results of decoders that promise the same errors agree on
// success and, on failure, on the error (kind and message).
#define FUZZ_CHECK_SAME_OUTCOME(a, b)                                                             \
  do {                                                                                            \
    FUZZ_CHECK_MSG(a.has_value() == b.has_value(),                                                \
                   a.has_value()                                                                  \
                       ? "first accepted, second: " + ::tallowbridge::fuzz::describe(b.error())   \
                       : "second accepted, first: " + ::tallowbridge::fuzz::describe(a.error())); \
    if (!a.has_value()) {                                                                         \
      FUZZ_CHECK_MSG(a.error() == b.error(), ::tallowbridge::fuzz::describe(a.error()) + " vs " + \
                                                 ::tallowbridge::fuzz::describe(b.error()));      \
    }                                                                                             \
  } while (0)

// Bit-exact metadata equality: NaN payloads and the sign of zero count.
inline bool same_value_bits(const MetadataValue& a, const MetadataValue& b) {
  if (a.kind() != b.kind()) return false;
  if (const double* x = a.get_if<double>()) {
    const double* y = b.get_if<double>();
    return std::memcmp(x, y, sizeof(double)) == 0;
  }
  return a == b;
}

inline bool same_metadata_bits(const MetadataMap& a, const MetadataMap& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !same_value_bits(i->second, j->second)) return false;
  }
  return true;
}

// Takes little-endian numbers and bytes off the front of an input; once the
// input runs out every read yields zero.
class InputCursor {
 public:
  InputCursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  std::uint32_t u32() { return u16() | (std::uint32_t{u16()} << 16); }
  std::uint64_t u64() { return u32() | (std::uint64_t{u32()} << 32); }
  // A number in [0, bound) for bound > 0.
  std::uint32_t below(std::uint32_t bound) { return bound <= 256 ? u8() % bound : u16() % bound; }
  bool flag() { return (u8() & 1) != 0; }

  std::span<const std::uint8_t> rest() const { return {data_ + pos_, size_ - pos_}; }
  std::size_t remaining() const { return size_ - pos_; }
  bool empty() const { return pos_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The first error of a payload's screen fed `bytes` as a decompression hands
// them over: all the bytes so far, one more at a time, never all of them.
template <class Screen>
std::optional<TallowbridgeError> first_screen_error(Screen screen,
                                                    std::span<const std::uint8_t> bytes) {
  for (std::size_t n = 1; n < bytes.size(); ++n) {
    auto screened = screen(bytes.first(n), bytes.size());
    if (!screened) return std::move(screened).error();
  }
  return std::nullopt;
}

}  // namespace tallowbridge::fuzz
