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

}  // namespace tallowbridge::test
