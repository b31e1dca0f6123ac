// Known-answer checks for the hashing and compression libraries we build on.
#include <gtest/gtest.h>

#include <random>
#include <string_view>

#include "core/storage/compression.h"
#include "core/storage/checksums.h"

using namespace tallowbridge;

namespace {
// Views the string's bytes without copying, so the span is valid only while the viewed string is;
// every caller here passes a literal, which lives for the whole program.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

// Checks three one-shot digests, the empty input among them, against fixed expected hex strings,
// then a streamed digest of one million 'a' bytes.
TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(to_hex(sha256(bytes_of(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256(bytes_of("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256(bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Streaming in pieces gives the same digest as one call.
  std::vector<std::uint8_t> million(1000000, 'a');
  Sha256 hasher;
  // Pieces of 4099 bytes are not a multiple of SHA-256's 64-byte block, so most updates end
  // mid-block and the hasher must carry partial blocks across calls: 243 full pieces cover 996,057
  // bytes, and a last piece of 3,943 bytes ends at exactly one million.
  for (std::size_t i = 0; i < million.size(); i += 4099) {
    hasher.update(std::span(million).subspan(i, std::min<std::size_t>(4099, million.size() - i)));
  }
  EXPECT_EQ(to_hex(hasher.finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The lengths sit at and around BLAKE3's 1024-byte chunk, so the cases cover part of one chunk,
// exactly one chunk, one chunk plus a byte, and inputs spread over many chunks.
TEST(Blake3, KnownAnswers) {
  // Inputs are the bytes i % 251, as in the published BLAKE3 test vectors.
  struct Case {
    std::size_t length;
    const char* hash;
  };
  const Case cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
      {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> input(c.length);
    for (std::size_t i = 0; i < c.length; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
    // The length goes into the failure message so that a mismatch names its case.
    EXPECT_EQ(to_hex(tallowbridge::blake3(input)), c.hash) << "length " << c.length;
  }
}

TEST(Zstd, RoundTripAtLevelThree) {
  // A fixed seed gives the same input on every run, so any failure can be reproduced.
  std::mt19937 rng(7);
  std::vector<std::uint8_t> input(200000);
  for (auto& b : input) b = static_cast<std::uint8_t>(rng() % 16);  // compressible
  auto packed = zstd_compress(input);
  ASSERT_TRUE(packed);
  // The frame must be strictly smaller than the 200,000-byte input, which the 16-value data makes
  // possible.
  EXPECT_LT(packed->size(), input.size());
  // The second argument is the most bytes decompression may produce; the exact size is allowed
  // here, while one byte fewer is rejected in RejectsBadFrames.
  auto unpacked = zstd_decompress(*packed, input.size());
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(*unpacked, input);

  // Empty input must still produce a frame that decompresses, under a limit of zero, to no bytes.
  auto empty = zstd_compress({});
  ASSERT_TRUE(empty);
  auto empty_back = zstd_decompress(*empty, 0);
  ASSERT_TRUE(empty_back);
  EXPECT_TRUE(empty_back->empty());
}

TEST(Zstd, RejectsBadFrames) {
  std::vector<std::uint8_t> input(1000, 42);
  auto packed = *zstd_compress(input);

  EXPECT_FALSE(zstd_decompress(packed, input.size() - 1));  // over the size limit
  auto trailing = packed;
  trailing.push_back(0);
  // A single zero byte after a valid frame must fail rather than be ignored.
  EXPECT_FALSE(zstd_decompress(trailing, input.size()));
  auto truncated = packed;
  truncated.pop_back();
  // Dropping the last byte leaves an incomplete frame, which must fail.
  EXPECT_FALSE(zstd_decompress(truncated, input.size()));
  EXPECT_FALSE(zstd_decompress(bytes_of("not zstd at all"), 1 << 20));
  for (std::size_t i = 0; i < packed.size(); ++i) {  // no crash on any flipped byte
    auto flipped = packed;
    // XOR with 0x5A flips four bits of byte i. The result is discarded, because only returning
    // without a crash is required.
    flipped[i] ^= 0x5A;
    (void)zstd_decompress(flipped, 1 << 20);
  }
}

// Saves write payloads through the streaming compressor and must keep
// writing the frames the one-shot compressor makes: sizes around zstd's
// block and buffer sizes and beyond its window, text-like and random bytes.
TEST(Zstd, StreamedFramesEqualOneShotFrames) {
  static constexpr std::string_view kWords[] = {"doc-",    "alpha ", "river ", "17 ",
                                                "bridge, ", "stone ", "\xc3\xa9 ", "text "};
  std::mt19937 rng(3);
  // 131073 is one byte past zstd's 128 KiB maximum block size, and 5,000,001 runs well beyond it.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{131073},
                                 std::size_t{1} << 20, std::size_t{5000001}}) {
    for (const bool random : {false, true}) {
      std::vector<std::uint8_t> input;
      // The extra 8 bytes cover the last word, which can overshoot size by up to 7 bytes before
      // the resize below trims it.
      input.reserve(size + 8);
      while (input.size() < size) {
        if (random) {
          input.push_back(static_cast<std::uint8_t>(rng()));
        } else {
          const std::string_view word = kWords[rng() % 8];
          input.insert(input.end(), word.begin(), word.end());
        }
      }
      input.resize(size);
      std::vector<std::uint8_t> streamed;
      int pieces = 0;
      // Appends every piece the compressor hands over, in order, and counts the pieces; the
      // callback returns true for each piece.
      auto done = zstd_compress_to(input, kPayloadCompressionLevel,
                                   [&](std::span<const std::uint8_t> piece) {
                                     streamed.insert(streamed.end(), piece.begin(), piece.end());
                                     ++pieces;
                                     return true;
                                   });
      ASSERT_TRUE(done) << done.error();
      // The joined pieces must equal the one-shot frame byte for byte, not merely decompress to
      // the same input.
      EXPECT_EQ(streamed, zstd_compress(input).value()) << size << " " << random;
      // Only the 5,000,001-byte random case meets this, since 1 << 20 is not greater than itself.
      // Incompressible data that large must arrive in more than one piece.
      if (random && size > (1 << 20)) {
        EXPECT_GT(pieces, 1);
      }
    }
  }
}
