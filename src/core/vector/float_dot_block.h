// Blocked float dot products that reproduce SimSIMD's per-pair kernels bit
// for bit.
//
// SimSIMD's AVX-512 dot kernels keep one accumulator register, so a pair
// costs one dependent FMA (or vdpbf16ps) per vector of elements: they
// run at the instruction's latency, not its throughput. The block kernels
// here score several rows against several queries at once, one accumulator
// per pair held in registers, and perform for every pair exactly the mirrored
// kernel's instruction sequence: the same vector steps, the same zero-masked
// tail, the same pairing of lanes in the final horizontal sum. Only the
// interleaving of independent pairs differs, so each score is the value
// SimSIMD returns.
//
// A block kernel stands in for SimSIMD only where SimSIMD itself dispatches
// the kernel it mirrors (the caller checks SimSIMD's own kernel lookup);
// anywhere else the per-pair path remains.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tallowbridge::float_dot_block {

// out[q * count + i] = the dot product of queries[q*d .. q*d + d - 1] and
// base[rows[i]*d .. rows[i]*d + d - 1], for q < query_count and i < count,
// as the binary32 value the mirrored SimSIMD kernel returns for
// (query, row) (its double result is a widened binary32 value). Elements
// are of the kernel's type.
using BlockKernel = void (*)(const void* queries, std::size_t query_count, const void* base,
                             const std::uint64_t* rows, std::size_t count, std::size_t d,
                             float* out);

// The block form of simsimd_dot_f32_skylake, or nullptr when it is not built
// for this architecture or the processor lacks AVX-512F.
BlockKernel skylake_f32();

// The block form of simsimd_dot_bf16_genoa (bfloat16 bit patterns), or
// nullptr when it is not built for this architecture or the processor lacks
// AVX-512 BF16.
BlockKernel genoa_bf16();

// The block form of simsimd_dot_f16_sapphire (binary16 bit patterns) as GCC
// compiles it, or nullptr when it is not built for this architecture (or by
// GCC) or the processor lacks AVX-512 FP16.
BlockKernel sapphire_f16();

}  // namespace tallowbridge::float_dot_block
