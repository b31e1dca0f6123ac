// The AVX-512 quantiser against the portable one: the same scale and the same
// codes, byte for byte, for every length around the 16-lane steps and for
// inputs that exercise each rule (ties rounded away from zero, clamping, NaN,
// infinities, zero vectors, subnormals, magnitudes from tiny to huge).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/vector/quantize_i8.h"

using namespace tallowbridge;

namespace {

TEST(QuantizeI8, Avx512EqualsPortable) {
  const quantize::Kernel avx512 = quantize::avx512();
  if (avx512 == nullptr) GTEST_SKIP() << "no AVX-512F";
  const float inf = std::numeric_limits<float>::infinity();
  const float extremes[] = {std::nanf(""), inf, -inf, 0.0f, -0.0f, 1e-45f, -1e-39f, 3e38f};
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  enum Fill { kNormal, kHalves, kExtremes, kZeros, kWide };
  for (Fill fill : {kNormal, kHalves, kExtremes, kZeros, kWide}) {
    for (std::size_t n = 0; n < 200; ++n) {
      for (int repeat = 0; repeat < 8; ++repeat) {
        std::vector<float> values(n);
        for (float& x : values) {
          switch (fill) {
            case kNormal:
              x = normal(rng);
              break;
            case kHalves:  // with 127 first the scale is 1: every x.5 is a tie
              x = std::round(normal(rng) * 60.0f) / 2.0f;
              break;
            case kExtremes:
              x = rng() % 6 == 0 ? extremes[rng() % std::size(extremes)] : normal(rng);
              break;
            case kZeros:
              x = rng() % 2 ? 0.0f : -0.0f;
              break;
            case kWide:
              x = std::ldexp(normal(rng), static_cast<int>(rng() % 250) - 125);
              break;
          }
        }
        if (fill == kHalves && n != 0) values[0] = repeat % 2 ? 127.0f : -127.0f;
        // One byte past the end shows a write beyond the codes.
        std::vector<std::int8_t> want(n + 1, 55);
        std::vector<std::int8_t> got(n + 1, 55);
        const float want_scale = quantize::portable(values.data(), n, want.data());
        const float got_scale = avx512(values.data(), n, got.data());
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got_scale), std::bit_cast<std::uint32_t>(want_scale))
            << "fill " << fill << " n " << n;
        ASSERT_EQ(got, want) << "fill " << fill << " n " << n;
      }
    }
  }
}

}  // namespace
