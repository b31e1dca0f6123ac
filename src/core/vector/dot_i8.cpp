/*
 * Computes dot products of signed 8-bit vectors in three shapes: one pair, one query against
 * `count` consecutive rows of `d` codes, and a block of queries against rows, with the output laid
 * out query-major as out[q * count + r]. Every result is the exact dot product taken modulo 2^32.
 * kernel() tests the processor for each variant and returns null where it is missing, and
 * rows_kernel() and block_kernel() follow its answer. The three atomic pointers in detail start at
 * resolvers that take the first available variant of kPreference, store the chosen kernel back and
 * run it, so later calls skip the selection. The VNNI kernels bias the row or second operand to
 * unsigned and subtract 128 times the sum of the signed operand.
 */
#include "core/vector/dot_i8.h"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
// Gates every x86 kernel below. Each kernel carries its own target attribute, so the file builds
// without global ISA flags, and a kernel is only reached after a runtime feature test.
#define TB_DOT_I8_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif
#if defined(__linux__) && defined(__x86_64__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#if defined(__aarch64__)
// Gates the ARM dot-product kernels, which are reached only when arm_has_dotprod() reports the
// feature.
#define TB_DOT_I8_ARM 1
#include <arm_neon.h>
#if defined(__linux__)
#include <sys/auxv.h>
#ifndef HWCAP_ASIMDDP
// Fallback definition of the hwcap bit that arm_has_dotprod tests, for system headers that lack
// it.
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
  // Each product fits in int32 (at most 128 * 128 = 16384). Converting it to uint32 before the add
  // makes the running sum wrap modulo 2^32 instead of overflowing a signed type. When begin >= n
  // the loop does not run and the result is 0.
  std::uint32_t sum = 0;
  for (std::size_t i = begin; i < n; ++i) {
    sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(a[i]) *
                                      static_cast<std::int32_t>(b[i]));
  }
  return sum;
}

// The row-batch kernels request memory this many bytes past the group of rows
// they are about to score, so loads keep flowing during the arithmetic.
constexpr std::uintptr_t kRowsPrefetchBytes = 2048;

// Prefetches the cache lines of [p + kRowsPrefetchBytes, p + kRowsPrefetchBytes + bytes).
// Integer arithmetic: the addresses may lie past the array, where a prefetch
// is harmless but pointer arithmetic would not be.
inline void prefetch_rows_ahead(const std::int8_t* p, std::size_t bytes) {
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p) + kRowsPrefetchBytes;
  const std::uintptr_t end = start + bytes;
  for (std::uintptr_t line = start & ~std::uintptr_t{63}; line < end; line += 64) {
    // Arguments 0 and 3 request a read prefetch with the highest temporal locality.
    __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 3);
  }
}

// The line kRowsPrefetchBytes past p. The AVX-512 kernels issue one per line
// they load, interleaved with the loads, which sustains a scan better than a
// burst of requests per group of rows.
inline void prefetch_line_ahead(const std::int8_t* p) {
  __builtin_prefetch(
      reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + kRowsPrefetchBytes), 0,
      3);
}

// Sum of query[0 .. n) modulo 2^32, times 128: what the biased unsigned
// products of the VNNI kernels add on top of the signed dot product.
inline std::uint32_t bias_correction(const std::int8_t* query, std::size_t n) {
  // Works in uint32 so that long queries wrap instead of overflowing. Example: query {1, -2, 3}
  // sums to 2, and the shift by 7 gives 256.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::uint32_t>(std::int32_t{query[i]});
  return sum << 7;
}

// Whether the processor has AMX-INT8 and the OS lets this process use the
// tile registers (Linux grants them on request, once per process).
bool amx_usable() {
  // The static is initialised once per process and the initialisation is thread-safe, so the CPUID
  // probe and the permission request run only on the first call.
  static const bool usable = [] {
#if defined(__linux__) && defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 7 must exist before it is queried. Older processors report a lower maximum leaf, and
    // the answer is then false.
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    // These are bits 24 and 25 of EDX from leaf 7, subleaf 0, which the code names tile and int8.
    // Both must be set.
    const bool tile = (edx >> 24) & 1u, int8 = (edx >> 25) & 1u;
    if (!tile || !int8) return false;
    constexpr long kRequestPermission = 0x1023;  // ARCH_REQ_XCOMP_PERM
    constexpr long kTileData = 18;               // XFEATURE_XTILEDATA
    // Returns true only when the kernel grants the request. A kernel that refuses or does not know
    // the request returns nonzero, and AMX then stays unused.
    return syscall(SYS_arch_prctl, kRequestPermission, kTileData) == 0;
#else
    return false;
#endif
  }();
  return usable;
}

#if defined(TB_DOT_I8_X86)

// Adds the two 128-bit halves, then the swapped 64-bit halves, then the swapped adjacent 32-bit
// lanes, which leaves the total of all eight lanes in lane 0, wrapped modulo 2^32.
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
  // Worked example of the bias: a = 3 and b = -2. Flipping b gives 126, and 126 * 3 = 378. The
  // ones pass gives sum(a) = 3, so the correction is 3 << 7 = 384, and 378 - 384 = -6. Two
  // accumulator pairs keep independent dependency chains, so consecutive vpdpbusd instructions do
  // not wait on one another.
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i ones = _mm512_set1_epi8(1);
  __m512i biased0 = _mm512_setzero_si512();
  __m512i biased1 = _mm512_setzero_si512();
  __m512i sum_a0 = _mm512_setzero_si512();
  __m512i sum_a1 = _mm512_setzero_si512();
  std::size_t i = 0;
  // Since i <= n always holds, n - i cannot underflow, and unlike i + 128 <= n it cannot overflow
  // when n is near the top of size_t.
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
    // A shift by 64 would be undefined, so a full block takes the all-ones mask directly. With
    // rest = 10 the mask keeps the low 10 bytes.
    const __mmask64 mask = rest >= 64 ? ~__mmask64{0} : ((__mmask64{1} << rest) - 1);
    const __m512i a0 = _mm512_maskz_loadu_epi8(mask, a + i);
    const __m512i b0 = _mm512_maskz_loadu_epi8(mask, b + i);
    biased0 = _mm512_dpbusd_epi32(biased0, _mm512_xor_si512(b0, flip), a0);
    sum_a0 = _mm512_dpbusd_epi32(sum_a0, ones, a0);
    // Advances by 64 for the full block that may remain and by rest for the final partial one, so
    // the loop ends with i == n.
    i += rest >= 64 ? 64 : rest;
  }
  // The zero-masking forms avoid GCC 12's spurious -Wuninitialized on the
  // unmasked intrinsics (their "undefined" pass-through operand).
  const __m512i biased = _mm512_add_epi32(biased0, biased1);
  // The mask 0xFFFF selects all 16 lanes, so this is a plain shift left by 7, that is a
  // multiplication by 128. The correction can be subtracted lane by lane because each lane's
  // excess is 128 times the sum of the a bytes that the same lane accumulated.
  const __m512i correction = _mm512_maskz_slli_epi32(0xFFFF, _mm512_add_epi32(sum_a0, sum_a1), 7);
  const __m512i total = _mm512_sub_epi32(biased, correction);
  // The 0xFF masks keep all eight 64-bit elements, so this adds the two 256-bit halves before the
  // final reduction.
  const __m256i halves = _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xFF, total, 0),
                                          _mm512_maskz_extracti64x4_epi64(0xFF, total, 1));
  return static_cast<std::int32_t>(horizontal_sum(halves));
}

// The same scheme as the 512-bit kernel on 32-byte registers. Up to 31 trailing codes go to
// dot_tail, which needs no correction because it works on the unbiased values.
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
  // At most 63 codes remain after the loop. One further 32-byte step leaves fewer than 32 for the
  // scalar tail.
  if (n - i >= 32) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    biased0 = _mm256_dpbusd_avx_epi32(biased0, _mm256_xor_si256(b0, flip), a0);
    sum_a0 = _mm256_dpbusd_avx_epi32(sum_a0, ones, a0);
    i += 32;
  }
  const __m256i biased = _mm256_add_epi32(biased0, biased1);
  // sum_a covers only the bytes the vector steps consumed, so the correction matches exactly the
  // bias those steps added.
  const __m256i correction = _mm256_slli_epi32(_mm256_add_epi32(sum_a0, sum_a1), 7);
  const std::uint32_t sum =
      horizontal_sum(_mm256_sub_epi32(biased, correction)) + dot_tail(a, b, i, n);
  return static_cast<std::int32_t>(sum);
}

// Without VNNI: widen to 16 bits and use vpmaddwd, whose pairwise sums
// (at most 2 * 128 * 128) cannot saturate, unlike vpmaddubsw.
__attribute__((target("avx2"))) std::int32_t dot_avx2(const std::int8_t* a, const std::int8_t* b,
                                                      std::size_t n) {
  // madd_epi16 multiplies corresponding 16-bit lanes and adds adjacent pairs into 32-bit lanes, at
  // most 2 * 16384 in magnitude per step. The 32-bit adds wrap modulo 2^32 like the other kernels.
  __m256i acc0 = _mm256_setzero_si256();
  __m256i acc1 = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; n - i >= 32; i += 32) {
    const __m256i a0 =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    const __m256i a1 =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 16)));
    const __m256i b0 =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    const __m256i b1 =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16)));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(a0, b0));
    acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(a1, b1));
  }
  // At most 31 codes remain after the loop. One 16-byte step leaves fewer than 16 for dot_tail.
  if (n - i >= 16) {
    const __m256i a0 =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    const __m256i b0 =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(a0, b0));
    i += 16;
  }
  const std::uint32_t sum = horizontal_sum(_mm256_add_epi32(acc0, acc1)) + dot_tail(a, b, i, n);
  return static_cast<std::int32_t>(sum);
}

// ------------------------------------------------------------ row batches
//
// Each group of four rows shares every query load (or, for short AVX-512
// queries, keeps the whole query in registers across all rows) and runs four
// independent accumulator chains; leftover rows go one at a time. Sums are
// reduced four rows at once into one 128-bit vector.

// Lanes [sum(a), sum(b), sum(c), sum(d)], wrapping in 32 bits.
__attribute__((target("avx2"))) inline __m128i horizontal_sum4(__m256i a, __m256i b, __m256i c,
                                                               __m256i d) {
  // Within each 128-bit half, the inner hadds give [a0+a1, a2+a3, b0+b1, b2+b3] and the same for c
  // and d. The outer hadd then leaves one partial total per input in each half, and adding the
  // halves completes the four sums.
  const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(a, b), _mm256_hadd_epi32(c, d));
  return _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

#define TB_AVX512_VNNI_TARGET __attribute__((target("avx512f,avx512bw,avx512vnni")))

// The 0xFF masks keep every element, so this adds the two 256-bit halves of v.
TB_AVX512_VNNI_TARGET inline __m256i fold_512(__m512i v) {
  return _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xFF, v, 0),
                          _mm512_maskz_extracti64x4_epi64(0xFF, v, 1));
}

// Stores R finished dot products. Each row of the call was scored against the same query, so the
// same correction is subtracted from every row's sum.
template <int R>
TB_AVX512_VNNI_TARGET __attribute__((always_inline)) inline void avx512_store(
    const __m512i (&acc)[R], std::uint32_t correction, std::int32_t* out) {
  if constexpr (R == 4) {
    const __m128i sums =
        horizontal_sum4(fold_512(acc[0]), fold_512(acc[1]), fold_512(acc[2]), fold_512(acc[3]));
    const __m128i dots = _mm_sub_epi32(sums, _mm_set1_epi32(static_cast<int>(correction)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), dots);
  } else {
    for (int r = 0; r < R; ++r) {
      out[r] = static_cast<std::int32_t>(horizontal_sum(fold_512(acc[r])) - correction);
    }
  }
}

// R rows against a query of C 64-byte blocks held in q; the last block is
// read through `last` (masked-off codes load as zero and meet zero in q).
template <int C, int R>
TB_AVX512_VNNI_TARGET __attribute__((always_inline)) inline void avx512_rows_in_registers(
    const __m512i (&q)[C], const std::int8_t* row, std::size_t d, __mmask64 last,
    std::uint32_t correction, std::int32_t* out) {
  // The flipped operand here is the row, so acc[r] gathers dot + 128 * sum(query), and the
  // caller's correction is the query's bias. The loop runs block by block over the rows, so the R
  // independent chains interleave.
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  __m512i acc[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_si512();
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) {
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const std::int8_t* p =
          row + static_cast<std::size_t>(r) * d + static_cast<std::size_t>(c) * 64;
      prefetch_line_ahead(p);
      // Masked-off row codes load as zero but become 128 after the flip. The zero query bytes in
      // those lanes cancel them. The mask also keeps the last row of the array from being read
      // past its end.
      const __m512i codes = c == C - 1 ? _mm512_maskz_loadu_epi8(last, p) : _mm512_loadu_si512(p);
      acc[r] = _mm512_dpbusd_epi32(acc[r], _mm512_xor_si512(codes, flip), q[c]);
    }
  }
  avx512_store<R>(acc, correction, out);
}

// C is the number of 64-byte blocks in d, from 1 to 8. For these sizes the whole query fits in
// registers and is reused for every row.
template <int C>
TB_AVX512_VNNI_TARGET void avx512_rows_short(const std::int8_t* query, const std::int8_t* rows,
                                             std::size_t count, std::size_t d,
                                             std::uint32_t correction, std::int32_t* out) {
  // d lies in ((C - 1) * 64, C * 64]. Example: d = 100 with C = 2 gives rest = 36 and a mask of
  // the low 36 bits.
  const std::size_t rest = d - static_cast<std::size_t>(C - 1) * 64;  // 1 .. 64
  const __mmask64 last = rest == 64 ? ~__mmask64{0} : ((__mmask64{1} << rest) - 1);
  __m512i q[C];
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) {
    q[c] = c == C - 1 ? _mm512_maskz_loadu_epi8(last, query + c * 64)
                      : _mm512_loadu_si512(query + c * 64);
  }
  std::size_t i = 0;
  // Groups of four rows share the register-resident query. The one to three leftover rows then go
  // one at a time.
  for (; count - i >= 4; i += 4) {
    const std::int8_t* row = rows + i * d;
    avx512_rows_in_registers<C, 4>(q, row, d, last, correction, out + i);
  }
  for (; i < count; ++i) {
    const std::int8_t* row = rows + i * d;
    avx512_rows_in_registers<C, 1>(q, row, d, last, correction, out + i);
  }
}

// Any d: the query streams from L1 once per group of rows.
template <int R>
TB_AVX512_VNNI_TARGET __attribute__((always_inline)) inline void avx512_rows_streamed(
    const std::int8_t* query, const std::int8_t* row, std::size_t d, __mmask64 tail, __m512i q_tail,
    std::uint32_t correction, std::int32_t* out) {
  // Each 64-byte query block is loaded once per call and shared by all R rows. The partial last
  // block comes in already loaded as q_tail.
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  __m512i acc[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; d - i >= 64; i += 64) {
    const __m512i q = _mm512_loadu_si512(query + i);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const std::int8_t* p = row + static_cast<std::size_t>(r) * d + i;
      prefetch_line_ahead(p);
      const __m512i codes = _mm512_loadu_si512(p);
      acc[r] = _mm512_dpbusd_epi32(acc[r], _mm512_xor_si512(codes, flip), q);
    }
  }
  // tail is nonzero only when d is not a multiple of 64. The masked load then zeroes the row lanes
  // past d, and q_tail is zero there too.
  if (tail != 0) {
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const __m512i codes =
          _mm512_maskz_loadu_epi8(tail, row + static_cast<std::size_t>(r) * d + i);
      acc[r] = _mm512_dpbusd_epi32(acc[r], _mm512_xor_si512(codes, flip), q_tail);
    }
  }
  avx512_store<R>(acc, correction, out);
}

TB_AVX512_VNNI_TARGET void avx512_rows_long(const std::int8_t* query, const std::int8_t* rows,
                                            std::size_t count, std::size_t d,
                                            std::uint32_t correction, std::int32_t* out) {
  // rest lies in 0..63, so the shift stays below 64. For d = 200, rest is 8 and the partial block
  // starts at byte 192.
  const std::size_t rest = d % 64;
  const __mmask64 tail = (__mmask64{1} << rest) - 1;  // 0 when d is a multiple of 64
  // Loaded once per call and shared by every group of rows. When rest is 0 the mask is empty and
  // nothing is read.
  const __m512i q_tail = _mm512_maskz_loadu_epi8(tail, query + (d - rest));
  std::size_t i = 0;
  for (; count - i >= 4; i += 4) {
    const std::int8_t* row = rows + i * d;
    avx512_rows_streamed<4>(query, row, d, tail, q_tail, correction, out + i);
  }
  for (; i < count; ++i) {
    const std::int8_t* row = rows + i * d;
    avx512_rows_streamed<1>(query, row, d, tail, q_tail, correction, out + i);
  }
}

// Dispatches on the number of 64-byte blocks. Example: d = 300 gives (363) / 64 = 5, so it takes
// avx512_rows_short<5>, while d = 600 takes the streamed path. When d = 0 the block count is 0, so
// the long path runs with no blocks, a zero mask and a zero correction, and every output is 0.
TB_AVX512_VNNI_TARGET void dot_rows_avx512_vnni(const std::int8_t* query, const std::int8_t* rows,
                                                std::size_t count, std::size_t d,
                                                std::int32_t* out) {
  const std::uint32_t correction = bias_correction(query, d);
  switch ((d + 63) / 64) {
    case 1:
      return avx512_rows_short<1>(query, rows, count, d, correction, out);
    case 2:
      return avx512_rows_short<2>(query, rows, count, d, correction, out);
    case 3:
      return avx512_rows_short<3>(query, rows, count, d, correction, out);
    case 4:
      return avx512_rows_short<4>(query, rows, count, d, correction, out);
    case 5:
      return avx512_rows_short<5>(query, rows, count, d, correction, out);
    case 6:
      return avx512_rows_short<6>(query, rows, count, d, correction, out);
    case 7:
      return avx512_rows_short<7>(query, rows, count, d, correction, out);
    case 8:
      return avx512_rows_short<8>(query, rows, count, d, correction, out);
    default:
      return avx512_rows_long(query, rows, count, d, correction, out);
  }
}

// ------------------------------------------------------------ query blocks
//
// Rows are taken 32 at a time and transposed into columns of 4 bytes: lane r
// of column k holds bytes 4k .. 4k + 3 of row r, flipped to unsigned (codes
// past d and rows past the end are zero codes). One vpdpbusd against a
// query's bytes 4k .. 4k + 3 broadcast to every lane then advances 16 rows'
// dot products at once, so no horizontal sum is needed, and 8 queries share
// each column load. The sums are the integers of the single-pair kernel.

constexpr std::size_t kGroupRows = 32;

// Copies up to four bytes into a zeroed word, so the bytes past `available` stay zero. With
// available = 2, only the first two bytes in memory order are filled.
inline std::uint32_t load_word(const std::int8_t* p, std::size_t available) {
  std::uint32_t word = 0;
  std::memcpy(&word, p, std::min<std::size_t>(available, 4));
  return word;
}

// columns[k * 32 + r] = flipped word k of row r, for r < 32.
void transpose_group(const std::int8_t* rows, std::size_t count, std::size_t d, std::size_t columns,
                     std::uint32_t* out) {
  // XOR with 0x80 in every byte maps signed codes to unsigned for vpdpbusd. Rows past count get
  // flipped zero codes. Their sums are computed but never stored, because the low and high store
  // masks exclude them.
  constexpr std::uint32_t kFlip = 0x80808080u;
  for (std::size_t r = 0; r < kGroupRows; ++r) {
    if (r >= count) {
      for (std::size_t k = 0; k < columns; ++k) out[k * kGroupRows + r] = kFlip;
      continue;
    }
    const std::int8_t* row = rows + r * d;
    // Example: d = 10 gives columns = 3 and full = 2. Word 2 takes bytes 8 and 9 of the row plus
    // two zero bytes, and those become 0x80 after the flip. The matching query bytes are zero, so
    // the padding adds nothing.
    const std::size_t full = d / 4;
    for (std::size_t k = 0; k < full; ++k) {
      std::uint32_t word;
      std::memcpy(&word, row + 4 * k, 4);
      out[k * kGroupRows + r] = word ^ kFlip;
    }
    if (full < columns)
      out[full * kGroupRows + r] = load_word(row + 4 * full, d - 4 * full) ^ kFlip;
  }
}

template <int Q>
TB_AVX512_VNNI_TARGET __attribute__((always_inline)) inline void avx512_group_queries(
    const std::uint32_t* columns_data, std::size_t columns, const std::uint32_t* queries,
    std::size_t query_stride, const std::uint32_t* corrections, std::int32_t* out,
    std::size_t out_stride, __mmask16 low, __mmask16 high) {
  // Lane r of acc_low[q] holds query q against row r, and lane r of acc_high[q] holds query q
  // against row 16 + r. The aligned loads rely on columns_data being 64-byte aligned and on each
  // column being 128 bytes, with its upper half starting 64 bytes in.
  __m512i acc_low[Q], acc_high[Q];
#pragma GCC unroll 8
  for (int q = 0; q < Q; ++q) acc_low[q] = acc_high[q] = _mm512_setzero_si512();
  for (std::size_t k = 0; k < columns; ++k) {
    const __m512i rows_low = _mm512_load_si512(columns_data + k * kGroupRows);
    const __m512i rows_high = _mm512_load_si512(columns_data + k * kGroupRows + 16);
#pragma GCC unroll 8
    for (int q = 0; q < Q; ++q) {
      // Broadcasts query q's bytes 4k..4k+3 to all 16 lanes. Each lane multiplies them by its own
      // row's four flipped bytes of column k and adds the result.
      const __m512i query = _mm512_set1_epi32(
          static_cast<int>(queries[static_cast<std::size_t>(q) * query_stride + k]));
      acc_low[q] = _mm512_dpbusd_epi32(acc_low[q], rows_low, query);
      acc_high[q] = _mm512_dpbusd_epi32(acc_high[q], rows_high, query);
    }
  }
#pragma GCC unroll 8
  for (int q = 0; q < Q; ++q) {
    const __m512i correction = _mm512_set1_epi32(static_cast<int>(corrections[q]));
    std::int32_t* target = out + static_cast<std::size_t>(q) * out_stride;
    // The masks write only the rows that exist in this group. out_stride = count places query q's
    // results q rows of out further on.
    _mm512_mask_storeu_epi32(target, low, _mm512_sub_epi32(acc_low[q], correction));
    _mm512_mask_storeu_epi32(target + 16, high, _mm512_sub_epi32(acc_high[q], correction));
  }
}

TB_AVX512_VNNI_TARGET void dot_block_avx512_vnni(const std::int8_t* queries,
                                                 std::size_t query_count, const std::int8_t* rows,
                                                 std::size_t count, std::size_t d,
                                                 std::int32_t* out) {
  // Empty input writes nothing and allocates nothing.
  if (count == 0 || query_count == 0) return;
  const std::size_t columns = (d + 3) / 4;
  // Queries as whole words (zero past d), and what their flipped rows add.
  std::vector<std::uint32_t> words(query_count * columns);  // zero-filled
  std::vector<std::uint32_t> corrections(query_count);
  for (std::size_t q = 0; q < query_count; ++q) {
    const std::int8_t* query = queries + q * d;
    if (d != 0) std::memcpy(words.data() + q * columns, query, d);
    corrections[q] = bias_correction(query, d);
  }
  struct alignas(64) Line {
    std::uint32_t words[16];
  };
  // Two 64-byte lines per column hold the 32 row words. At least two lines are allocated, so
  // data() points to real storage even when d is 0.
  std::vector<Line> group(std::max<std::size_t>(columns, 1) * 2);
  std::uint32_t* columns_data = group.data()->words;
  for (std::size_t first = 0; first < count; first += kGroupRows) {
    const std::size_t n = std::min(kGroupRows, count - first);
    transpose_group(rows + first * d, n, d, columns, columns_data);
    // Example: n = 20 gives low = 0xFFFF and a high mask of the low 4 bits. n = 10 gives low =
    // 0x3FF and high = 0.
    const __mmask16 low = n >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << n) - 1);
    const __mmask16 high = n >= 32  ? __mmask16(0xFFFF)
                           : n > 16 ? __mmask16((1u << (n - 16)) - 1)
                                    : __mmask16(0);
    std::int32_t* group_out = out + first;
    std::size_t q = 0;
    // Eight queries share every pair of column loads. The transposed group is reused across all
    // queries before the next 32 rows are transposed.
    for (; query_count - q >= 8; q += 8) {
      avx512_group_queries<8>(columns_data, columns, words.data() + q * columns, columns,
                              corrections.data() + q, group_out + q * count, count, low, high);
    }
    for (; q < query_count; ++q) {
      avx512_group_queries<1>(columns_data, columns, words.data() + q * columns, columns,
                              corrections.data() + q, group_out + q * count, count, low, high);
    }
  }
}

// ---- AMX: 16 x 16 tiles of exact int32 dot products

#if defined(__linux__) && defined(__x86_64__)
#define TB_AMX_TARGET __attribute__((target("amx-tile,amx-int8,avx512f,avx512bw,avx512vnni")))

// The 64-byte block that _tile_loadconfig reads: palette 1, a start row, per-tile row widths in
// bytes and per-tile row counts. Tiles that are not set up stay at zero.
struct alignas(64) TileConfig {
  std::uint8_t palette = 1;
  std::uint8_t start_row = 0;
  std::uint8_t reserved[14] = {};
  std::uint16_t column_bytes[16] = {};
  std::uint8_t rows[16] = {};
};

// Tiles 0-3 accumulate, 4-5 hold 16 rows of 64 codes each, 6-7 hold 16
// queries' 64 codes in the pairing layout of TDPBSSD (4 codes of a query side
// by side, the 16 queries across a tile row).
// out[q * count + r] for the rows [r0, r0 + 16) and queries [q0, q0 + 16)
// from tile `tile`, skipping queries past query_count.
#define TB_AMX_EMIT(tile, r0, q0)                                                     \
  do {                                                                                \
    _tile_stored(tile, scratch, 64);                                                  \
    for (std::size_t q = 0; q < 16 && (q0) + q < query_count; ++q) {                   \
      const __m512i column = _mm512_mask_i32gather_epi32(                             \
          _mm512_setzero_si512(), __mmask16(0xFFFF),                                  \
          _mm512_add_epi32(row_starts, _mm512_set1_epi32(static_cast<int>(q))), scratch, 4); \
      _mm512_storeu_si512(out + ((q0) + q) * count + (r0), column);                   \
    }                                                                                 \
  } while (0)

// The block kernel for d a multiple of 64 and at least 16 rows: rows in
// blocks of 16 straight from memory, queries packed once per call; the rows
// past the last full block of 16 go through the row-batch kernel.
TB_AMX_TARGET void dot_block_amx(const std::int8_t* queries, std::size_t query_count,
                                 const std::int8_t* rows, std::size_t count, std::size_t d,
                                 std::int32_t* out) {
  // packed holds, for each block of 16 queries and each 64-byte chunk, a 1024-byte tile image.
  // Tile row k holds bytes 4k..4k+3 of query `lane` at offset lane * 4. Example: query 18 is block
  // 1, lane 2, so its chunk bytes 4k..4k+3 land at bytes 8..11 of row k. Lanes past query_count
  // stay zero.
  const std::size_t chunks = d / 64;
  const std::size_t query_blocks = (query_count + 15) / 16;
  std::vector<std::int8_t> packed(query_blocks * chunks * 1024, 0);
  for (std::size_t q = 0; q < query_count; ++q) {
    const std::size_t block = q / 16, lane = q % 16;
    for (std::size_t c = 0; c < chunks; ++c) {
      std::int8_t* tile = packed.data() + (block * chunks + c) * 1024;
      const std::int8_t* codes = queries + q * d + c * 64;
      for (std::size_t k = 0; k < 16; ++k) std::memcpy(tile + k * 64 + lane * 4, codes + k * 4, 4);
    }
  }
  TileConfig config;
  // All eight tiles are 16 rows of 64 bytes. For the accumulators, this is 16 int32 values per
  // row.
  for (int t = 0; t < 8; ++t) {
    config.rows[t] = 16;
    config.column_bytes[t] = 64;
  }
  // The configuration must be loaded before any tile instruction. _tile_release below clears it
  // before the row-batch fallback runs.
  _tile_loadconfig(&config);
  alignas(64) std::int32_t scratch[16 * 16];
  // Where each of the 16 rows of a stored tile starts, in elements.
  const __m512i row_starts = _mm512_setr_epi32(0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160,
                                               176, 192, 208, 224, 240);
  // Rows in full blocks of 16. Example: count = 50 gives tiled = 48, and the last 2 rows go
  // through the row-batch kernel.
  const std::size_t tiled = count / 16 * 16;
  // Consecutive rows are d bytes apart, so one tile load gathers chunk c of 16 consecutive rows.
  const std::size_t stride = d;
  // Steps 32 rows at a time, and two_rows is false for a final lone block of 16. With tiled = 48,
  // the first step covers rows 0 to 31 and the second covers rows 32 to 47.
  for (std::size_t r0 = 0; r0 < tiled; r0 += 32) {
    const bool two_rows = r0 + 32 <= tiled;
    for (std::size_t b = 0; b < query_blocks; b += 2) {
      // Pairs blocks of query lanes. When the number of blocks is odd, the last block runs alone
      // on tiles 0 and 2.
      const bool two_queries = b + 1 < query_blocks;
      _tile_zero(0);
      _tile_zero(1);
      _tile_zero(2);
      _tile_zero(3);
      for (std::size_t c = 0; c < chunks; ++c) {
        const std::int8_t* first = packed.data() + (b * chunks + c) * 1024;
        // TDPBSSD multiplies signed bytes on both sides, so element [m][n] of the accumulator
        // gathers the exact dot of row r0 + m with query lane n over this chunk, and no bias
        // correction is needed.
        _tile_loadd(4, rows + r0 * d + c * 64, stride);
        _tile_loadd(6, first, 64);
        _tile_dpbssd(0, 4, 6);
        if (two_queries) {
          _tile_loadd(7, first + chunks * 1024, 64);
          _tile_dpbssd(1, 4, 7);
        }
        if (two_rows) {
          _tile_loadd(5, rows + (r0 + 16) * d + c * 64, stride);
          _tile_dpbssd(2, 5, 6);
          if (two_queries) _tile_dpbssd(3, 5, 7);
        }
      }
      // The emit step stores the tile as 16 rows of 16 int32 values. Gathering with row_starts + q
      // reads column q, which is query q's results for the 16 rows, and stores them contiguously
      // at out[(q0 + q) * count + r0].
      TB_AMX_EMIT(0, r0, b * 16);
      if (two_queries) TB_AMX_EMIT(1, r0, (b + 1) * 16);
      if (two_rows) {
        TB_AMX_EMIT(2, r0 + 16, b * 16);
        if (two_queries) TB_AMX_EMIT(3, r0 + 16, (b + 1) * 16);
      }
    }
  }
  // Tile state is dropped before the leftover rows call the AVX-512 kernel, which uses no tiles.
  _tile_release();
  if (tiled < count) {
    for (std::size_t q = 0; q < query_count; ++q) {
      // Fewer than 16 rows remain. They are scored for each query with the single-query AVX-512
      // kernel into the same output layout.
      dot_rows_avx512_vnni(queries + q * d, rows + tiled * d, count - tiled, d,
                           out + q * count + tiled);
    }
  }
}

#undef TB_AMX_EMIT
#undef TB_AMX_TARGET
#endif

// The AVX-512 block kernel: AMX tiles where the processor has them and the
// shape suits them, the VNNI kernel otherwise.
void dot_block_avx512(const std::int8_t* queries, std::size_t query_count,
                      const std::int8_t* rows, std::size_t count, std::size_t d,
                      std::int32_t* out) {
#if defined(__linux__) && defined(__x86_64__)
  // The tile path needs d to be a nonzero multiple of 64, because it loads 64-byte chunks without
  // masking. It also needs at least 16 rows to fill one tile of rows.
  if (d != 0 && d % 64 == 0 && count >= 16 && query_count != 0 && amx_usable()) {
    dot_block_amx(queries, query_count, rows, count, d, out);
    return;
  }
#endif
  dot_block_avx512_vnni(queries, query_count, rows, count, d, out);
}

#undef TB_AVX512_VNNI_TARGET

// 256-bit kernels: the query streams from L1, 32 codes per step (16 for
// AVX2), and the codes past the last full step are summed in scalar code.

template <int R>
__attribute__((target("avx2,avxvnni"), always_inline)) inline void avx_vnni_rows_group(
    const std::int8_t* query, const std::int8_t* row, std::size_t d, std::size_t vector_end,
    std::uint32_t correction, std::int32_t* out) {
  // vector_end is a multiple of 32. The correction covers only the query bytes below it, because
  // only those pass through vpdpbusd. The codes from vector_end to d are added afterwards with
  // dot_tail.
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  __m256i acc[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_si256();
  for (std::size_t i = 0; i < vector_end; i += 32) {
    const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + i));
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const __m256i codes = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(row + static_cast<std::size_t>(r) * d + i));
      acc[r] = _mm256_dpbusd_avx_epi32(acc[r], _mm256_xor_si256(codes, flip), q);
    }
  }
  if constexpr (R == 4) {
    const __m128i sums = horizontal_sum4(acc[0], acc[1], acc[2], acc[3]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_sub_epi32(sums, _mm_set1_epi32(static_cast<int>(correction))));
  } else {
    for (int r = 0; r < R; ++r)
      out[r] = static_cast<std::int32_t>(horizontal_sum(acc[r]) - correction);
  }
  if (vector_end != d) {
    for (int r = 0; r < R; ++r) {
      const std::uint32_t tail =
          dot_tail(query, row + static_cast<std::size_t>(r) * d, vector_end, d);
      // The add is done in uint32, so the scalar tail wraps modulo 2^32 like the vector sum.
      out[r] = static_cast<std::int32_t>(static_cast<std::uint32_t>(out[r]) + tail);
    }
  }
}

__attribute__((target("avx2,avxvnni"))) void dot_rows_avx_vnni(const std::int8_t* query,
                                                               const std::int8_t* rows,
                                                               std::size_t count, std::size_t d,
                                                               std::int32_t* out) {
  // Example: d = 100 gives vector_end = 96. The correction sums the first 96 query bytes, and the
  // last 4 codes of each row go through dot_tail.
  const std::size_t vector_end = d - d % 32;
  const std::uint32_t correction = bias_correction(query, vector_end);
  std::size_t i = 0;
  for (; count - i >= 4; i += 4) {
    const std::int8_t* row = rows + i * d;
    prefetch_rows_ahead(row, 4 * d);
    avx_vnni_rows_group<4>(query, row, d, vector_end, correction, out + i);
  }
  for (; i < count; ++i) {
    const std::int8_t* row = rows + i * d;
    prefetch_rows_ahead(row, d);
    avx_vnni_rows_group<1>(query, row, d, vector_end, correction, out + i);
  }
}

template <int R>
__attribute__((target("avx2"), always_inline)) inline void avx2_rows_group(const std::int8_t* query,
                                                                           const std::int8_t* row,
                                                                           std::size_t d,
                                                                           std::size_t vector_end,
                                                                           std::int32_t* out) {
  // Both operands are sign-extended to 16 bits, so no bias and no correction are involved.
  __m256i acc[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_si256();
  for (std::size_t i = 0; i < vector_end; i += 16) {
    const __m256i q =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(query + i)));
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const __m256i codes = _mm256_cvtepi8_epi16(_mm_loadu_si128(
          reinterpret_cast<const __m128i*>(row + static_cast<std::size_t>(r) * d + i)));
      acc[r] = _mm256_add_epi32(acc[r], _mm256_madd_epi16(codes, q));
    }
  }
  if constexpr (R == 4) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     horizontal_sum4(acc[0], acc[1], acc[2], acc[3]));
  } else {
    for (int r = 0; r < R; ++r) out[r] = static_cast<std::int32_t>(horizontal_sum(acc[r]));
  }
  if (vector_end != d) {
    for (int r = 0; r < R; ++r) {
      const std::uint32_t tail =
          dot_tail(query, row + static_cast<std::size_t>(r) * d, vector_end, d);
      out[r] = static_cast<std::int32_t>(static_cast<std::uint32_t>(out[r]) + tail);
    }
  }
}

__attribute__((target("avx2"))) void dot_rows_avx2(const std::int8_t* query,
                                                   const std::int8_t* rows, std::size_t count,
                                                   std::size_t d, std::int32_t* out) {
  // Example: d = 100 gives vector_end = 96, six 16-byte steps, with the last 4 codes handled in
  // scalar code.
  const std::size_t vector_end = d - d % 16;
  std::size_t i = 0;
  for (; count - i >= 4; i += 4) {
    const std::int8_t* row = rows + i * d;
    prefetch_rows_ahead(row, 4 * d);
    avx2_rows_group<4>(query, row, d, vector_end, out + i);
  }
  for (; i < count; ++i) {
    const std::int8_t* row = rows + i * d;
    prefetch_rows_ahead(row, d);
    avx2_rows_group<1>(query, row, d, vector_end, out + i);
  }
}

#endif  // TB_DOT_I8_X86

// Block form of a row-batch kernel: the rows once per query. The caller keeps
// the rows small enough to stay in cache across the queries.
template <DotI8RowsKernel Rows>
void block_by_rows(const std::int8_t* queries, std::size_t query_count, const std::int8_t* rows,
                   std::size_t count, std::size_t d, std::int32_t* out) {
  // Runs the single-query kernel once per query and writes query q's results starting at out + q *
  // count, which matches the block layout of the dedicated block kernels.
  for (std::size_t q = 0; q < query_count; ++q)
    Rows(queries + q * d, rows, count, d, out + q * count);
}

#if defined(TB_DOT_I8_ARM)

__attribute__((target("arch=armv8.2-a+dotprod"))) std::int32_t dot_arm_dotprod(const std::int8_t* a,
                                                                               const std::int8_t* b,
                                                                               std::size_t n) {
  // vdotq_s32 adds four signed byte products into each 32-bit lane. Two accumulators cover 32
  // bytes per step, one extra 16-byte step follows, and fewer than 16 codes are left to dot_tail.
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
  // The lanes are reinterpreted as unsigned, so the final sum wraps modulo 2^32 in the same way as
  // dot_tail.
  const uint32x4_t lanes = vaddq_u32(vreinterpretq_u32_s32(acc0), vreinterpretq_u32_s32(acc1));
  const std::uint32_t sum = vaddvq_u32(lanes) + dot_tail(a, b, i, n);
  return static_cast<std::int32_t>(sum);
}

void dot_rows_arm_dotprod(const std::int8_t* query, const std::int8_t* rows, std::size_t count,
                          std::size_t d, std::int32_t* out) {
  // Scores one row at a time with the pair kernel, prefetching ahead of each row.
  for (std::size_t i = 0; i < count; ++i) {
    prefetch_rows_ahead(rows + i * d, d);
    out[i] = dot_arm_dotprod(query, rows + i * d, d);
  }
}

// If the build already targets the dot-product extension, it is always present. Otherwise, on
// Linux, the answer comes from the kernel's hardware capability word.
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

// Portable always has a kernel and is last in kPreference, so the loop returns at Portable at the
// latest.
DotI8Variant choose_variant() {
  for (DotI8Variant variant : kPreference) {
    if (kernel(variant) != nullptr) return variant;
  }
  return DotI8Variant::Portable;
}

// The first call through detail::active lands here. It stores the chosen kernel so that later
// calls go straight to it. Concurrent first calls all choose and store the same pointer, so
// relaxed ordering loses nothing.
std::int32_t resolve_and_run(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  const DotI8Kernel chosen = kernel(choose_variant());
  detail::active.store(chosen, std::memory_order_relaxed);
  return chosen(a, b, n);
}

void resolve_and_run_block(const std::int8_t* queries, std::size_t query_count,
                           const std::int8_t* rows, std::size_t count, std::size_t d,
                           std::int32_t* out) {
  // The same first-call resolution for the block pointer, chosen by the same variant as the pair
  // kernel.
  const DotI8BlockKernel chosen = block_kernel(choose_variant());
  detail::active_block.store(chosen, std::memory_order_relaxed);
  chosen(queries, query_count, rows, count, d, out);
}

void resolve_and_run_rows(const std::int8_t* query, const std::int8_t* rows, std::size_t count,
                          std::size_t d, std::int32_t* out) {
  // The same first-call resolution for the rows pointer.
  const DotI8RowsKernel chosen = rows_kernel(choose_variant());
  detail::active_rows.store(chosen, std::memory_order_relaxed);
  chosen(query, rows, count, d, out);
}

}  // namespace

namespace detail {
// Each pointer starts at its resolver and is overwritten with a concrete kernel on first use.
std::atomic<DotI8Kernel> active{&resolve_and_run};
std::atomic<DotI8RowsKernel> active_rows{&resolve_and_run_rows};
std::atomic<DotI8BlockKernel> active_block{&resolve_and_run_block};
}  // namespace detail

// The scalar reference, which gives the same wrapped results as every vector kernel.
std::int32_t portable(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  return static_cast<std::int32_t>(dot_tail(a, b, 0, n));
}

void portable_rows(const std::int8_t* query, const std::int8_t* rows, std::size_t count,
                   std::size_t d, std::int32_t* out) {
  // Rows are contiguous with stride d. out[i] receives the dot of the query with row i.
  for (std::size_t i = 0; i < count; ++i) out[i] = portable(query, rows + i * d, d);
}

void portable_block(const std::int8_t* queries, std::size_t query_count, const std::int8_t* rows,
                    std::size_t count, std::size_t d, std::int32_t* out) {
  block_by_rows<&portable_rows>(queries, query_count, rows, count, d, out);
}

// Exposes the cached AMX probe. The first call may perform the permission request.
bool amx_available() { return amx_usable(); }

// Reports whether the block form should be used for this many queries. The threshold is above 4
// queries when AMX tiles will handle the shape, and above 16 otherwise. Example: 8 queries with d
// = 128 qualify only when AMX is usable.
bool block_pays(std::size_t query_count, std::size_t d) {
  const bool tiles = active_variant() == DotI8Variant::Avx512Vnni && d != 0 && d % 64 == 0 &&
                     amx_usable();
  return query_count > (tiles ? 4u : 16u);
}

// Returns null whenever the pair kernel is unavailable, so the three kernel tables agree. A
// variant not compiled for this architecture reaches default and returns null.
DotI8BlockKernel block_kernel(DotI8Variant variant) {
  if (kernel(variant) == nullptr) return nullptr;
  switch (variant) {
    case DotI8Variant::Portable:
      return &portable_block;
#if defined(TB_DOT_I8_X86)
    case DotI8Variant::Avx2:
      return &block_by_rows<&dot_rows_avx2>;
    case DotI8Variant::AvxVnni:
      return &block_by_rows<&dot_rows_avx_vnni>;
    case DotI8Variant::Avx512Vnni:
      return &dot_block_avx512;
#endif
#if defined(TB_DOT_I8_ARM)
    case DotI8Variant::ArmDotprod:
      return &block_by_rows<&dot_rows_arm_dotprod>;
#endif
    default:
      return nullptr;
  }
}

// Mirrors block_kernel: null when kernel(variant) is null, or when the variant is not built for
// this architecture.
DotI8RowsKernel rows_kernel(DotI8Variant variant) {
  if (kernel(variant) == nullptr) return nullptr;
  switch (variant) {
    case DotI8Variant::Portable:
      return &portable_rows;
#if defined(TB_DOT_I8_X86)
    case DotI8Variant::Avx2:
      return &dot_rows_avx2;
    case DotI8Variant::AvxVnni:
      return &dot_rows_avx_vnni;
    case DotI8Variant::Avx512Vnni:
      return &dot_rows_avx512_vnni;
#endif
#if defined(TB_DOT_I8_ARM)
    case DotI8Variant::ArmDotprod:
      return &dot_rows_arm_dotprod;
#endif
    default:
      return nullptr;
  }
}

// Re-tests the processor features on every call. active_variant and the atomic pointers cache the
// outcome.
DotI8Kernel kernel(DotI8Variant variant) {
#if defined(TB_DOT_I8_X86)
  __builtin_cpu_init();  // may run before libgcc's own constructor
#endif
  switch (variant) {
    case DotI8Variant::Portable:
      return &portable;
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
    case DotI8Variant::ArmDotprod:
      return arm_has_dotprod() ? &dot_arm_dotprod : nullptr;
#endif
    default:
      return nullptr;
  }
}

// Chosen once per process and thread-safe through static initialisation. It matches the variant
// the resolvers pick, since both call choose_variant.
DotI8Variant active_variant() {
  static const DotI8Variant chosen = choose_variant();
  return chosen;
}

// The stable short name of each variant. Any value outside the enumerators falls through to
// "unknown".
std::string_view variant_name(DotI8Variant variant) {
  switch (variant) {
    case DotI8Variant::Portable:
      return "portable";
    case DotI8Variant::Avx2:
      return "avx2";
    case DotI8Variant::AvxVnni:
      return "avx-vnni";
    case DotI8Variant::Avx512Vnni:
      return "avx512-vnni";
    case DotI8Variant::ArmDotprod:
      return "arm-dotprod";
  }
  return "unknown";
}

}  // namespace tallowbridge::dot_i8
