/*
 * Tests the byte coding helpers. ByteWriter appends little-endian fixed-width values, 7-bit
 * varints, zigzag signed varints and u32-length-prefixed UTF-8 strings. ByteCursor reads them back
 * in the same order and returns CodingError values such as Ended, OffsetOverflow and VarintTooLong
 * as unexpected results. Raw-buffer encode_varint64 and decode_varint64 are checked against the
 * same bytes. Most tests encode a value, compare the exact bytes, then decode and require the
 * cursor to be at_end.
 */
#include "core/base/coding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tallowbridge {
namespace {

using ByteVec = std::vector<std::uint8_t>;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

ByteVec written(const ByteWriter& writer) {
  // Copies the writer's bytes into a vector so that whole outputs can be compared with EXPECT_EQ.
  return ByteVec(writer.bytes().begin(), writer.bytes().end());
}

// Nine continuation bytes of `low`, then `tenth`.
ByteVec ten_bytes(std::uint8_t low, std::uint8_t tenth) {
  ByteVec bytes(9, low);
  bytes.push_back(tenth);
  return bytes;
}

TEST(Coding, FixedWidthIsLittleEndian) {
  ByteWriter w;
  w.put_u8(0xAB);
  w.put_u16(0x0102);
  w.put_u32(0x01020304);
  w.put_u64(0x0102030405060708);
  w.put_i64(-2);
  w.put_f32(1.0f);
  w.put_f64(-2.0);
  // The expected bytes show each value lowest byte first. The i64 value -2 is FE followed by seven
  // FF. The f32 value 1.0f, bits 0x3F800000, is 00 00 80 3F. The f64 value -2.0, bits
  // 0xC000000000000000, is seven 00 then C0.
  EXPECT_EQ(written(w),
            (ByteVec{0xAB, 0x02, 0x01, 0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x04,
                     0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,
                     0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0}));

  const ByteVec bytes = written(w);
  ByteCursor in(bytes);
  EXPECT_EQ(in.read_u8(), 0xAB);
  EXPECT_EQ(in.read_u16(), 0x0102);
  EXPECT_EQ(in.read_u32(), 0x01020304u);
  EXPECT_EQ(in.read_u64(), 0x0102030405060708u);
  EXPECT_EQ(in.read_i64(), -2);
  EXPECT_EQ(in.read_f32(), 1.0f);
  EXPECT_EQ(in.read_f64(), -2.0);
  EXPECT_TRUE(in.at_end());
}

TEST(Coding, VarintBoundaries) {
  struct Case {
    std::uint64_t value;
    ByteVec bytes;
  };
  // Each byte carries 7 bits, lowest first, and its high bit means that more bytes follow. 128
  // becomes 0x80 0x01. 16383 (0x3FFF) becomes FF 7F. Any value needing all 64 bits takes ten
  // bytes, the tenth holding only bit 63.
  const std::vector<Case> cases = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {std::uint64_t{1} << 63, ten_bytes(0x80, 0x01)},
      {kU64Max, ten_bytes(0xFF, 0x01)},
  };
  for (const Case& c : cases) {
    ByteWriter w;
    w.put_varint64(c.value);
    EXPECT_EQ(written(w), c.bytes) << c.value;

    ByteCursor in(c.bytes);
    EXPECT_EQ(in.read_varint64(), c.value) << c.value;
    EXPECT_TRUE(in.at_end()) << c.value;

    // A buffer of kMaxVarint64Bytes holds any encoding. encode_varint64 returns the byte count,
    // and decode_varint64 advances the pointer just past the bytes it read.
    std::uint8_t raw[kMaxVarint64Bytes];
    EXPECT_EQ(encode_varint64(raw, c.value), c.bytes.size()) << c.value;
    const std::uint8_t* p = c.bytes.data();
    EXPECT_EQ(decode_varint64(p), c.value) << c.value;
    EXPECT_EQ(p, c.bytes.data() + c.bytes.size()) << c.value;
  }
}

TEST(Coding, VarintTenthByte) {
  // Only the lowest bit of the tenth byte counts; its high bit ends the read.
  struct Case {
    const char* name;
    ByteVec bytes;
    Decoded<std::uint64_t> expected;
  };
  // Nine bytes supply 63 bits, so only bit 0 of the tenth byte can land in the result. A tenth
  // byte of 0x02 therefore decodes to 0. A set high bit on the tenth byte is VarintTooLong whether
  // or not an eleventh byte follows. Running out of bytes, including on empty input, is Ended.
  const std::vector<Case> cases = {
      {"extra bits ignored", ten_bytes(0xFF, 0x7F), kU64Max},
      {"only extra bits", ten_bytes(0x80, 0x02), 0},
      {"high bit", ten_bytes(0xFF, 0x80), std::unexpected(CodingError::VarintTooLong)},
      {"eleven bytes",
       [] {
         ByteVec b = ten_bytes(0xFF, 0x81);
         b.push_back(0x00);
         return b;
       }(),
       std::unexpected(CodingError::VarintTooLong)},
      {"unfinished", {0x80, 0x80}, std::unexpected(CodingError::Ended)},
      {"empty", {}, std::unexpected(CodingError::Ended)},
  };
  for (const Case& c : cases) {
    ByteCursor in(c.bytes);
    EXPECT_EQ(in.read_varint64(), c.expected) << c.name;
  }
}

// The integers of the chunk file's metadata.
TEST(Coding, Zigzag) {
  struct Case {
    std::int64_t value;
    std::uint64_t zigzag;
    ByteVec bytes;
  };
  // Zigzag maps n >= 0 to 2n and a negative n to -2n-1. For example, -64 becomes 127 and still
  // fits one varint byte, while 64 becomes 128 and needs two. The extremes reach kU64Max and
  // kU64Max - 1.
  const std::vector<Case> cases = {
      {0, 0, {0x00}},
      {-1, 1, {0x01}},
      {1, 2, {0x02}},
      {-64, 127, {0x7F}},
      {64, 128, {0x80, 0x01}},
      {kI64Min, kU64Max, ten_bytes(0xFF, 0x01)},
      {kI64Max, kU64Max - 1, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zigzag_encode(c.value), c.zigzag) << c.value;
    EXPECT_EQ(zigzag_decode(c.zigzag), c.value) << c.value;
    ByteWriter w;
    w.put_var_i64(c.value);
    EXPECT_EQ(written(w), c.bytes) << c.value;
    ByteCursor in(c.bytes);
    EXPECT_EQ(in.read_var_i64(), c.value) << c.value;
    EXPECT_TRUE(in.at_end()) << c.value;
  }
}

TEST(Coding, TruncatedReadsEnd) {
  const ByteVec seven(7, 0x11);
  const auto ended = std::unexpected(CodingError::Ended);
  // For every length n below the needed width, each read fails with Ended: u64 for n up to 6, u32
  // for n up to 3, and read_exact of n + 1 bytes.
  for (std::size_t n = 0; n < seven.size(); ++n) {
    const std::span<const std::uint8_t> bytes(seven.data(), n);
    EXPECT_EQ(ByteCursor(bytes).read_u64(), ended) << n;
    EXPECT_EQ(ByteCursor(bytes).read_exact(n + 1), ended) << n;
    if (n < 4) {
      EXPECT_EQ(ByteCursor(bytes).read_u32(), ended) << n;
    }
  }
  EXPECT_EQ(ByteCursor(std::span<const std::uint8_t>()).read_u8(), ended);
  ByteCursor in(seven);
  // After one byte is read, asking for SIZE_MAX more bytes gives OffsetOverflow rather than Ended,
  // because the end position would wrap around.
  ASSERT_TRUE(in.read_u8());
  EXPECT_EQ(in.read_exact(std::numeric_limits<std::size_t>::max()),
            std::unexpected(CodingError::OffsetOverflow));
}

TEST(Coding, Strings) {
  ByteWriter w;
  ASSERT_TRUE(w.put_string("h\xC3\xA9"));
  ASSERT_TRUE(w.put_string(""));
  // Each string is a little-endian u32 byte length followed by its bytes. "h\xC3\xA9" has 3 bytes,
  // and the empty string is four zero bytes.
  EXPECT_EQ(written(w), (ByteVec{3, 0, 0, 0, 'h', 0xC3, 0xA9, 0, 0, 0, 0}));
  const ByteVec bytes = written(w);
  ByteCursor in(bytes);
  EXPECT_EQ(in.read_string(), "h\xC3\xA9");
  EXPECT_EQ(in.read_string(), "");
  EXPECT_TRUE(in.at_end());

  // These texts are what message() uses for the errors in the table below: "x ended" for a short
  // read, and "x utf-8: " as the prefix before the UTF-8 detail. The detail gives the byte index
  // where the bad sequence begins.
  const CodingMessages words{"x ended", "x overflow", "x varint", "x utf-8: "};
  struct Case {
    const char* name;
    ByteVec bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"length past end", {5, 0, 0, 0, 'a', 'b', 'c'}, "x ended"},
      {"no length", {5, 0}, "x ended"},
      {"invalid byte",
       {2, 0, 0, 0, 'a', 0xFF},
       "x utf-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"cut character",
       {2, 0, 0, 0, 0xE2, 0x82},
       "x utf-8: incomplete utf-8 byte sequence from index 0"},
      {"surrogate",
       {3, 0, 0, 0, 0xED, 0xA0, 0x80},
       "x utf-8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    ByteCursor bad(c.bytes);
    const auto read = bad.read_string();
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(bad.message(read.error(), words), c.message) << c.name;
  }
}

TEST(Coding, WriterGrowsAndTakes) {
  // 1000 u32 writes must give 4000 bytes, whatever the constructor argument. take() on an rvalue
  // hands back the bytes. The check loop stops at the first mismatch through `&& all`.
  ByteWriter w(3);
  for (std::uint32_t i = 0; i < 1000; ++i) w.put_u32(i);
  EXPECT_EQ(w.size(), 4000u);
  const ByteVec bytes = std::move(w).take();
  ASSERT_EQ(bytes.size(), 4000u);
  ByteCursor in(bytes);
  bool all = true;
  for (std::uint32_t i = 0; i < 1000 && all; ++i) all = in.read_u32() == i;
  EXPECT_TRUE(all);
}

}  // namespace
}  // namespace tallowbridge
