#include "core/vector/quantize_i8.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
#define TB_QUANTIZE_X86 1
// GCC 12 reports the deliberately undefined pass-through operands inside the
// AVX-512 intrinsics as uninitialised once they are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace tallowbridge::quantize {

float portable(const float* values, std::size_t n, std::int8_t* codes) {
  float largest = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float magnitude = std::fabs(values[i]);
    if (magnitude > largest) largest = magnitude;  // false for NaN
  }
  if (largest == 0.0f) {
    std::fill_n(codes, n, std::int8_t{0});
    return 0.0f;
  }
  const float scale = largest / 127.0f;
  const float inverse = 1.0f / scale;
  // Branch-free: the rounding direction of random data is unpredictable.
  for (std::size_t i = 0; i < n; ++i) {
    const float product = values[i] * inverse;
    // Clamping before rounding is equivalent (the bounds are integers) and
    // keeps the conversion in range; NaN becomes 0.
    const float x = std::isnan(product) ? 0.0f : std::clamp(product, -128.0f, 127.0f);
    const int toward_zero = static_cast<int>(x);  // exact
    const float fraction = x - static_cast<float>(toward_zero);
    const int code =
        toward_zero + static_cast<int>(fraction >= 0.5f) - static_cast<int>(fraction <= -0.5f);
    codes[i] = static_cast<std::int8_t>(code);
  }
  return scale;
}

namespace {

#if defined(TB_QUANTIZE_X86)

// The codes of 16 values, as 32-bit lanes.
__attribute__((target("avx512f"))) inline __m512i quantize16(__m512 v, __m512 inverse) {
  __m512 x = _mm512_mul_ps(v, inverse);
  x = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(x, x, _CMP_ORD_Q), x);  // NaN -> +0
  x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-128.0f)), _mm512_set1_ps(127.0f));
  const __m512i toward_zero = _mm512_cvttps_epi32(x);
  const __m512 fraction = _mm512_sub_ps(x, _mm512_cvtepi32_ps(toward_zero));
  const __m512i one = _mm512_set1_epi32(1);
  __m512i code = _mm512_mask_add_epi32(
      toward_zero, _mm512_cmp_ps_mask(fraction, _mm512_set1_ps(0.5f), _CMP_GE_OQ), toward_zero,
      one);
  code = _mm512_mask_sub_epi32(
      code, _mm512_cmp_ps_mask(fraction, _mm512_set1_ps(-0.5f), _CMP_LE_OQ), code, one);
  return code;
}

// The portable steps on 16 lanes at once. vmaxps and vminps return their
// second operand when either is NaN, which gives the NaN rules above: a NaN
// magnitude leaves the running maximum, and a NaN product is replaced by 0
// before the clamp (whose min and max then see numbers only, and keep -0.0
// as std::clamp does).
__attribute__((target("avx512f"))) float quantize_avx512(const float* values, std::size_t n,
                                                         std::int8_t* codes) {
  __m512 largest_lanes = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 magnitude = _mm512_abs_ps(_mm512_loadu_ps(values + i));
    largest_lanes = _mm512_max_ps(magnitude, largest_lanes);
  }
  if (i < n) {
    const auto mask = static_cast<__mmask16>((1u << (n - i)) - 1u);
    const __m512 magnitude = _mm512_abs_ps(_mm512_maskz_loadu_ps(mask, values + i));
    largest_lanes = _mm512_max_ps(magnitude, largest_lanes);
  }
  // Magnitudes are never -0.0, so the maximum of the lanes is the maximum.
  const float largest = _mm512_reduce_max_ps(largest_lanes);
  if (largest == 0.0f) {
    std::fill_n(codes, n, std::int8_t{0});
    return 0.0f;
  }
  const float scale = largest / 127.0f;
  const __m512 inverse = _mm512_set1_ps(1.0f / scale);
  i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + i),
                     _mm512_cvtepi32_epi8(quantize16(_mm512_loadu_ps(values + i), inverse)));
  }
  if (i < n) {
    const auto mask = static_cast<__mmask16>((1u << (n - i)) - 1u);
    _mm512_mask_cvtepi32_storeu_epi8(codes + i, mask,
                                     quantize16(_mm512_maskz_loadu_ps(mask, values + i), inverse));
  }
  return scale;
}

#endif  // TB_QUANTIZE_X86

}  // namespace

Kernel avx512() {
#if defined(TB_QUANTIZE_X86)
  return __builtin_cpu_supports("avx512f") ? &quantize_avx512 : nullptr;
#else
  return nullptr;
#endif
}

}  // namespace tallowbridge::quantize
