#include "core/vector/float_dot_block.h"

#include <algorithm>

#if defined(__x86_64__)
#define TB_FLOAT_DOT_BLOCK_X86 1
#include <immintrin.h>
#endif

#if defined(__FAST_MATH__)
#error "the block kernels must keep SimSIMD's exact order of binary32 operations"
#endif

namespace tallowbridge::float_dot_block {
namespace {

#if defined(TB_FLOAT_DOT_BLOCK_X86)

// The kernels' instruction sets, region by region: GCC takes them as a
// target pragma, clang as a target attribute pushed onto every function.
#define TB_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define TB_TARGET_BEGIN(features) \
  TB_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define TB_TARGET_END() TB_PRAGMA(clang attribute pop)
#else
#define TB_TARGET_BEGIN(features) TB_PRAGMA(GCC push_options) TB_PRAGMA(GCC target(features))
#define TB_TARGET_END() TB_PRAGMA(GCC pop_options)
#endif

// Rows and queries of one register tile. Every pair (row k, query q) owns the
// accumulator 4 * k + q.
constexpr int kTileRows = 4;
constexpr int kTileQueries = 4;

// simsimd_dot_f32_skylake: one FMA per 16 binary32 elements.
TB_TARGET_BEGIN("avx512f")
namespace f32_skylake {
using Element = float;
constexpr std::size_t kStep = 16;
using Vector = __m512;
using Mask = __mmask16;
using Accumulator = __m512;
inline Accumulator zero() { return _mm512_setzero_ps(); }
inline Mask tail_mask(std::size_t n) { return static_cast<Mask>((1u << n) - 1u); }
inline Vector load(const Element* p) { return _mm512_loadu_ps(p); }
inline Vector load_masked(Mask mask, const Element* p) { return _mm512_maskz_loadu_ps(mask, p); }
inline Accumulator step(Accumulator acc, Vector a, Vector b) { return _mm512_fmadd_ps(a, b, acc); }
#include "core/vector/float_dot_block_reduce.inc"
inline void reduce_tile(const Accumulator (&acc)[16], float (&sums)[16]) {
  _mm512_storeu_ps(sums, reduce16(acc));
}
#include "core/vector/float_dot_block_tile.inc"
}  // namespace f32_skylake
TB_TARGET_END()

// simsimd_dot_bf16_genoa: one vdpbf16ps per 32 bfloat16 elements (each lane
// adds its two products to its binary32 accumulator with the instruction's
// own rounding), then the binary32 sum of the f32 kernel.
TB_TARGET_BEGIN("avx512f,avx512bw,avx512bf16")
namespace bf16_genoa {
using Element = std::uint16_t;
constexpr std::size_t kStep = 32;
using Vector = __m512i;
using Mask = __mmask32;
using Accumulator = __m512;
inline Accumulator zero() { return _mm512_setzero_ps(); }
inline Mask tail_mask(std::size_t n) { return static_cast<Mask>((1u << n) - 1u); }
inline Vector load(const Element* p) { return _mm512_loadu_si512(p); }
inline Vector load_masked(Mask mask, const Element* p) {
  return _mm512_maskz_loadu_epi16(mask, p);
}
inline Accumulator step(Accumulator acc, Vector a, Vector b) {
  return _mm512_dpbf16_ps(acc, __builtin_bit_cast(__m512bh, a), __builtin_bit_cast(__m512bh, b));
}
#include "core/vector/float_dot_block_reduce.inc"
inline void reduce_tile(const Accumulator (&acc)[16], float (&sums)[16]) {
  _mm512_storeu_ps(sums, reduce16(acc));
}
#include "core/vector/float_dot_block_tile.inc"
}  // namespace bf16_genoa
TB_TARGET_END()

// simsimd_dot_f16_sapphire: one binary16 FMA per 32 elements into a binary16
// accumulator, then the binary16 sum GCC's _mm512_reduce_add_ph computes
// there, once per pair.
TB_TARGET_BEGIN("avx512f,avx512bw,avx512fp16")
namespace f16_sapphire {
using Element = std::uint16_t;
constexpr std::size_t kStep = 32;
using Vector = __m512i;
using Mask = __mmask32;
using Accumulator = __m512h;
inline Accumulator zero() { return _mm512_setzero_ph(); }
inline Mask tail_mask(std::size_t n) { return static_cast<Mask>((1u << n) - 1u); }
inline Vector load(const Element* p) { return _mm512_loadu_si512(p); }
inline Vector load_masked(Mask mask, const Element* p) {
  return _mm512_maskz_loadu_epi16(mask, p);
}
inline Accumulator step(Accumulator acc, Vector a, Vector b) {
  return _mm512_fmadd_ph(_mm512_castsi512_ph(a), _mm512_castsi512_ph(b), acc);
}
// _mm512_reduce_add_ph's pairing of the 32 lanes of a:
//   t[i] = a[i] + a[i + 16] (i < 16), u[i] = t[i] + t[i + 8] (i < 8),
//   v[i] = u[i] + u[i + 4] (i < 4),   w[i] = v[i] + v[i + 2] (i < 2),
//   sum  = w[0] + w[1]
// (lanes beyond those ranges carry values that are never read). The
// zero-masking forms keep GCC 12 from warning about undefined operands.
inline __m512h as_ph(__m512i x) { return _mm512_castsi512_ph(x); }
inline __m512i as_si(__m512h x) { return _mm512_castph_si512(x); }
inline float reduce_f16(__m512h a) {
  const __mmask16 all = 0xFFFF;
  const __m512h t =
      _mm512_add_ph(a, as_ph(_mm512_maskz_shuffle_i32x4(all, as_si(a), as_si(a),
                                                        _MM_SHUFFLE(3, 2, 3, 2))));
  const __m512h u =
      _mm512_add_ph(t, as_ph(_mm512_maskz_shuffle_i32x4(all, as_si(t), as_si(t),
                                                        _MM_SHUFFLE(1, 1, 1, 1))));
  const __m512h v = _mm512_add_ph(
      u, as_ph(_mm512_maskz_shuffle_epi32(all, as_si(u), _MM_PERM_ENUM(_MM_SHUFFLE(1, 0, 3, 2)))));
  const __m512h w = _mm512_add_ph(
      v, as_ph(_mm512_maskz_shuffle_epi32(all, as_si(v), _MM_PERM_ENUM(_MM_SHUFFLE(2, 3, 0, 1)))));
  const __m512h sum = _mm512_add_ph(w, as_ph(_mm512_maskz_srli_epi32(all, as_si(w), 16)));
  return static_cast<float>(_mm512_cvtsh_h(sum));
}
inline void reduce_tile(const Accumulator (&acc)[16], float (&sums)[16]) {
#pragma GCC unroll 16
  for (int k = 0; k < kTileRows; ++k) {
#pragma GCC unroll 16
    for (int q = 0; q < kTileQueries; ++q)
      sums[kTileQueries * q + k] = reduce_f16(acc[kTileQueries * k + q]);
  }
}
#include "core/vector/float_dot_block_tile.inc"
}  // namespace f16_sapphire
TB_TARGET_END()

#endif  // TB_FLOAT_DOT_BLOCK_X86

}  // namespace

BlockKernel skylake_f32() {
#if defined(TB_FLOAT_DOT_BLOCK_X86)
  return __builtin_cpu_supports("avx512f") ? &f32_skylake::block : nullptr;
#else
  return nullptr;
#endif
}

BlockKernel genoa_bf16() {
#if defined(TB_FLOAT_DOT_BLOCK_X86)
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                 __builtin_cpu_supports("avx512bf16")
             ? &bf16_genoa::block
             : nullptr;
#else
  return nullptr;
#endif
}

BlockKernel sapphire_f16() {
  // SimSIMD's kernel ends with the compiler's own _mm512_reduce_add_ph; the
  // pairing mirrored here is GCC's, so other compilers keep the per-pair path.
#if defined(TB_FLOAT_DOT_BLOCK_X86) && !defined(__clang__)
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                 __builtin_cpu_supports("avx512fp16")
             ? &f16_sapphire::block
             : nullptr;
#else
  return nullptr;
#endif
}

}  // namespace tallowbridge::float_dot_block
