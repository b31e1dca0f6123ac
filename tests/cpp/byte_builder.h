// Payload bytes built field by field for the tests, through the engine's own
// writer. A test adds shortcuts for its format by deriving:
//   struct Bytes : test::ByteBuilder<Bytes> { Bytes& posting(...); };
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base/coding.h"

namespace tallowbridge::test {

template <class Self>
class ByteBuilder {
 public:
  Self& u8(std::uint8_t x) {
    writer_.put_u8(x);
    return self();
  }
  Self& u32(std::uint32_t x) {
    writer_.put_u32(x);
    return self();
  }
  Self& u64(std::uint64_t x) {
    writer_.put_u64(x);
    return self();
  }
  // A zigzag varint.
  Self& var(std::int64_t x) {
    writer_.put_var_i64(x);
    return self();
  }
  Self& raw(std::string_view s) {
    writer_.put_bytes(s);
    return self();
  }
  // A u32 length and the bytes.
  Self& str(std::string_view s) {
    (void)writer_.put_string(s);
    return self();
  }

  std::vector<std::uint8_t> bytes() const {
    const auto written = writer_.bytes();
    return std::vector<std::uint8_t>(written.begin(), written.end());
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }

  ByteWriter writer_;
};

struct Bytes : ByteBuilder<Bytes> {};

// A zstd frame that announces `content_size` and holds `head` (in a raw
// block) and then `fill_bytes` copies of `fill` (in RLE blocks of 128 KiB at
// most, 4 bytes each on disk): a decompression bomb when the fill is large.
// The announcement need not be true.
inline std::vector<std::uint8_t> rle_frame(std::uint64_t content_size, std::string_view head,
                                           std::uint64_t fill_bytes, std::uint8_t fill = 0) {
  Bytes frame;
  frame.raw("\x28\xB5\x2F\xFD").u8(0xC0).u8(11 << 3).u64(content_size);  // 2 MiB window
  auto block = [&](std::uint32_t type, std::uint64_t size, bool last) {
    const auto header = static_cast<std::uint32_t>((last ? 1u : 0u) | type << 1 | size << 3);
    frame.u8(header & 0xFF).u8((header >> 8) & 0xFF).u8(static_cast<std::uint8_t>(header >> 16));
  };
  if (!head.empty() || fill_bytes == 0) {
    block(0, head.size(), fill_bytes == 0);
    frame.raw(head);
  }
  while (fill_bytes > 0) {
    const std::uint64_t size = fill_bytes < (128u << 10) ? fill_bytes : (128u << 10);
    fill_bytes -= size;
    block(1, size, fill_bytes == 0);
    frame.u8(fill);
  }
  return frame.bytes();
}

}  // namespace tallowbridge::test
