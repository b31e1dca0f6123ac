/*
 * Computes the dot product of two equal-length int8 arrays as a 32-bit sum that wraps modulo 2^32,
 * with one portable kernel and vector kernels for x86 and AArch64 chosen by what the running CPU
 * supports. Calls go through detail::active, which starts at resolve_and_run: the first call picks
 * the first supported variant in preference order, stores its kernel and runs it, and later calls
 * go straight to the stored kernel. kernel() returns nullptr for a variant that is not compiled in
 * or not supported, and every kernel returns the same wrapped sum for the same input.
 */
#include "core/dot_i8.h"

#if defined(__x86_64__) || defined(__i386__)
#define TB_DOT_I8_X86 1
#include <immintrin.h>
#endif

#if defined(__aarch64__)
#define TB_DOT_I8_ARM 1
#include <arm_neon.h>
#if defined(__linux__)
#include <sys/auxv.h>
#ifndef HWCAP_ASIMDDP
// Defined here only when the system headers lack the hardware capability bit for the dot product
// instructions.
#define HWCAP_ASIMDDP (1UL << 20)
#endif
#endif
#endif

namespace tallowbridge::dot_i8 {
namespace {

// Scalar remainder shared by the vector variants; unsigned arithmetic keeps
// the 32-bit wrap-around well defined.
inline std::uint32_t dot_tail(const std::int8_t* a, const std::int8_t* b, std::size_t begin,
                              std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = begin; i < n; ++i) {
    // Each product fits in 32 bits (at most 128 * 128 = 16384 in magnitude); converting it to
    // unsigned and summing wraps modulo 2^32 instead of overflowing.
    sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]));
  }
  return sum;
}

#if defined(TB_DOT_I8_X86)

// Adds the two 128-bit halves, then the swapped 64-bit halves, then neighbouring 32-bit lanes, so
// lane 0 ends up holding the sum of all eight lanes.
__attribute__((target("avx2"))) inline std::uint32_t horizontal_sum(__m256i v) {
  __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(x));
}

// vpdpbusd multiplies unsigned by signed bytes. Flipping the sign bit of b maps
// it to b + 128 in 0..255, so it accumulates sum((b + 128) * a) =
// dot + 128 * sum(a); a second vpdpbusd against a vector of ones yields sum(a),
// and the correction is exact modulo 2^32 for every code including -128.

__attribute__((target("avx512f,avx512bw,avx512vnni"))) std::int32_t dot_avx512_vnni(
    const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i ones = _mm512_set1_epi8(1);
  __m512i biased0 = _mm512_setzero_si512();
  __m512i biased1 = _mm512_setzero_si512();
  __m512i sum_a0 = _mm512_setzero_si512();
  __m512i sum_a1 = _mm512_setzero_si512();
  std::size_t i = 0;
  // Each iteration covers 128 bytes with two independent accumulator pairs; n - i cannot underflow
  // because i never exceeds n.
  for (; n - i >= 128; i += 128) {
    const __m512i a0 = _mm512_loadu_si512(a + i);
    const __m512i a1 = _mm512_loadu_si512(a + i + 64);
    const __m512i b0 = _mm512_loadu_si512(b + i);
    const __m512i b1 = _mm512_loadu_si512(b + i + 64);
    biased0 = _mm512_dpbusd_epi32(biased0, _mm512_xor_si512(b0, flip), a0);
    biased1 = _mm512_dpbusd_epi32(biased1, _mm512_xor_si512(b1, flip), a1);
    sum_a0 = _mm512_dpbusd_epi32(sum_a0, ones, a0);
    sum_a1 = _mm512_dpbusd_epi32(sum_a1, ones, a1);
  }
  // At most one full block and one partial block remain. Masked-off lanes load
  // as zero, so their a is 0 and they add nothing to either accumulator.
  while (i < n) {
    const std::size_t rest = n - i;
    // A full mask for a whole 64-byte block, otherwise the low rest bits set, e.g. rest = 5 gives
    // 0b11111.
    const __mmask64 mask = rest >= 64 ? ~__mmask64{0} : ((__mmask64{1} << rest) - 1);
    const __m512i a0 = _mm512_maskz_loadu_epi8(mask, a + i);
    const __m512i b0 = _mm512_maskz_loadu_epi8(mask, b + i);
    biased0 = _mm512_dpbusd_epi32(biased0, _mm512_xor_si512(b0, flip), a0);
    sum_a0 = _mm512_dpbusd_epi32(sum_a0, ones, a0);
    i += rest >= 64 ? 64 : rest;
  }
  // The zero-masking forms avoid GCC 12's spurious -Wuninitialized on the
  // unmasked intrinsics (their "undefined" pass-through operand).
  const __m512i biased = _mm512_add_epi32(biased0, biased1);
  // Shifting sum(a) left by 7 multiplies it by 128, and mask 0xFFFF keeps all sixteen 32-bit
  // lanes.
  const __m512i correction = _mm512_maskz_slli_epi32(0xFFFF, _mm512_add_epi32(sum_a0, sum_a1), 7);
  const __m512i total = _mm512_sub_epi32(biased, correction);
  // Adds the two 256-bit halves of the total so the AVX2 horizontal sum can finish the reduction.
  const __m256i halves = _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xFF, total, 0),
                                          _mm512_maskz_extracti64x4_epi64(0xFF, total, 1));
  return static_cast<std::int32_t>(horizontal_sum(halves));
}

// Uses the same bias and correction as the AVX-512 kernel on 256-bit vectors: 64 bytes per
// iteration, then at most one 32-byte block, then fewer than 32 bytes left to the scalar tail.
__attribute__((target("avx2,avxvnni"))) std::int32_t dot_avx_vnni(const std::int8_t* a,
                                                                  const std::int8_t* b,
                                                                  std::size_t n) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i ones = _mm256_set1_epi8(1);
  __m256i biased0 = _mm256_setzero_si256();
  __m256i biased1 = _mm256_setzero_si256();
  __m256i sum_a0 = _mm256_setzero_si256();
  __m256i sum_a1 = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; n - i >= 64; i += 64) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 32));
    biased0 = _mm256_dpbusd_avx_epi32(biased0, _mm256_xor_si256(b0, flip), a0);
    biased1 = _mm256_dpbusd_avx_epi32(biased1, _mm256_xor_si256(b1, flip), a1);
    sum_a0 = _mm256_dpbusd_avx_epi32(sum_a0, ones, a0);
    sum_a1 = _mm256_dpbusd_avx_epi32(sum_a1, ones, a1);
  }
  if (n - i >= 32) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    biased0 = _mm256_dpbusd_avx_epi32(biased0, _mm256_xor_si256(b0, flip), a0);
    sum_a0 = _mm256_dpbusd_avx_epi32(sum_a0, ones, a0);
    i += 32;
  }
  const __m256i biased = _mm256_add_epi32(biased0, biased1);
  const __m256i correction = _mm256_slli_epi32(_mm256_add_epi32(sum_a0, sum_a1), 7);
  // The vector result and the scalar tail are added as unsigned values so their sum wraps rather
  // than overflows.
  const std::uint32_t sum = horizontal_sum(_mm256_sub_epi32(biased, correction)) + dot_tail(a, b, i, n);
  return static_cast<std::int32_t>(sum);
}

// Without VNNI: widen to 16 bits and use vpmaddwd, whose pairwise sums
// (at most 2 * 128 * 128) cannot saturate, unlike vpmaddubsw.
__attribute__((target("avx2"))) std::int32_t dot_avx2(const std::int8_t* a, const std::int8_t* b,
                                                      std::size_t n) {
  __m256i acc0 = _mm256_setzero_si256();
  __m256i acc1 = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; n - i >= 32; i += 32) {
    // Each 16-byte load is sign-extended to sixteen 16-bit lanes, and madd then yields eight
    // 32-bit sums of adjacent products.
    const __m256i a0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    const __m256i a1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 16)));
    const __m256i b0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    const __m256i b1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16)));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(a0, b0));
    acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(a1, b1));
  }
  // After the 32-byte blocks at most one 16-byte block remains, and the last fewer than 16 bytes
  // go to the scalar tail.
  if (n - i >= 16) {
    const __m256i a0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    const __m256i b0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(a0, b0));
    i += 16;
  }
  const std::uint32_t sum = horizontal_sum(_mm256_add_epi32(acc0, acc1)) + dot_tail(a, b, i, n);
  return static_cast<std::int32_t>(sum);
}

#endif  // TB_DOT_I8_X86

#if defined(TB_DOT_I8_ARM)

// vdotq_s32 multiplies signed by signed bytes, so no bias correction is needed; each 32-bit lane
// adds four products per instruction.
__attribute__((target("arch=armv8.2-a+dotprod"))) std::int32_t dot_arm_dotprod(
    const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  int32x4_t acc0 = vdupq_n_s32(0);
  int32x4_t acc1 = vdupq_n_s32(0);
  std::size_t i = 0;
  for (; n - i >= 32; i += 32) {
    acc0 = vdotq_s32(acc0, vld1q_s8(a + i), vld1q_s8(b + i));
    acc1 = vdotq_s32(acc1, vld1q_s8(a + i + 16), vld1q_s8(b + i + 16));
  }
  if (n - i >= 16) {
    acc0 = vdotq_s32(acc0, vld1q_s8(a + i), vld1q_s8(b + i));
    i += 16;
  }
  // Lanes are reinterpreted as unsigned so the final reduction and tail addition wrap modulo 2^32.
  const uint32x4_t lanes = vaddq_u32(vreinterpretq_u32_s32(acc0), vreinterpretq_u32_s32(acc1));
  const std::uint32_t sum = vaddvq_u32(lanes) + dot_tail(a, b, i, n);
  return static_cast<std::int32_t>(sum);
}

// True when the build already targets the dot product extension; on Linux the running CPU is
// queried through the auxiliary vector; elsewhere the kernel is not used.
bool arm_has_dotprod() {
#if defined(__ARM_FEATURE_DOTPROD)
  return true;
#elif defined(__linux__)
  return (getauxval(AT_HWCAP) & HWCAP_ASIMDDP) != 0;
#else
  return false;
#endif
}

#endif  // TB_DOT_I8_ARM

// Fastest first.
constexpr DotI8Variant kPreference[] = {DotI8Variant::Avx512Vnni, DotI8Variant::ArmDotprod,
                                        DotI8Variant::AvxVnni, DotI8Variant::Avx2,
                                        DotI8Variant::Portable};

// kernel(Portable) is never null, so the loop always returns by the time it reaches Portable.
DotI8Variant choose_variant() {
  for (DotI8Variant variant : kPreference) {
    if (kernel(variant) != nullptr) return variant;
  }
  return DotI8Variant::Portable;
}

std::int32_t resolve_and_run(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  const DotI8Kernel chosen = kernel(choose_variant());
  // A relaxed store is enough because every thread that resolves at once computes and stores the
  // same kernel, and a thread that still reads resolve_and_run only repeats the resolution.
  detail::active.store(chosen, std::memory_order_relaxed);
  return chosen(a, b, n);
}

}  // namespace

namespace detail {
std::atomic<DotI8Kernel> active{&resolve_and_run};
}  // namespace detail

std::int32_t portable(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  return static_cast<std::int32_t>(dot_tail(a, b, 0, n));
}

DotI8Kernel kernel(DotI8Variant variant) {
#if defined(TB_DOT_I8_X86)
  __builtin_cpu_init();  // may run before libgcc's own constructor
#endif
  switch (variant) {
    case DotI8Variant::Portable: return &portable;
#if defined(TB_DOT_I8_X86)
    case DotI8Variant::Avx2:
      return __builtin_cpu_supports("avx2") ? &dot_avx2 : nullptr;
    case DotI8Variant::AvxVnni:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avxvnni") ? &dot_avx_vnni
                                                                                 : nullptr;
    case DotI8Variant::Avx512Vnni:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                     __builtin_cpu_supports("avx512vnni")
                 ? &dot_avx512_vnni
                 : nullptr;
#endif
#if defined(TB_DOT_I8_ARM)
    case DotI8Variant::ArmDotprod: return arm_has_dotprod() ? &dot_arm_dotprod : nullptr;
#endif
    // Variants whose kernels are not compiled for this architecture have no kernel.
    default: return nullptr;
  }
}

DotI8Variant active_variant() {
  // The choice is computed once, on first call, and reports the same variant resolve_and_run
  // picks, without reading detail::active.
  static const DotI8Variant chosen = choose_variant();
  return chosen;
}

std::string_view variant_name(DotI8Variant variant) {
  switch (variant) {
    case DotI8Variant::Portable: return "portable";
    case DotI8Variant::Avx2: return "avx2";
    case DotI8Variant::AvxVnni: return "avx-vnni";
    case DotI8Variant::Avx512Vnni: return "avx512-vnni";
    case DotI8Variant::ArmDotprod: return "arm-dotprod";
  }
  // Reached only for a value outside the named variants.
  return "unknown";
}

}  // namespace tallowbridge::dot_i8
