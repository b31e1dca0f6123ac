// Exact signed 8-bit dot product, the kernel of the quantised vector store.
//
// Several implementations exist (AVX-512 VNNI, AVX-VNNI, AVX2, Arm dotprod,
// portable). The first call picks the best one the processor supports; every
// later call goes straight through one relaxed atomic load and an indirect
// call. All variants return the same value: the sum of a[i] * b[i] in 32-bit
// two's-complement arithmetic (wrapping, which only happens beyond 131072
// elements of extreme codes).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tallowbridge {

using DotI8Kernel = std::int32_t (*)(const std::int8_t* a, const std::int8_t* b, std::size_t n);

// out[r] = dot of query with rows[r*d .. r*d + d - 1] for r < count, each
// exactly the single-row value.
using DotI8RowsKernel = void (*)(const std::int8_t* query, const std::int8_t* rows,
                                 std::size_t count, std::size_t d, std::int32_t* out);

// out[q * count + r] = dot of queries[q*d .. q*d + d - 1] with
// rows[r*d .. r*d + d - 1] for q < query_count and r < count, each exactly the
// single-pair value. Each row is read from memory once for all the queries.
using DotI8BlockKernel = void (*)(const std::int8_t* queries, std::size_t query_count,
                                  const std::int8_t* rows, std::size_t count, std::size_t d,
                                  std::int32_t* out);

enum class DotI8Variant : std::uint8_t {
  Portable = 0,
  Avx2 = 1,
  AvxVnni = 2,
  Avx512Vnni = 3,
  ArmDotprod = 4,
};

namespace dot_i8 {

inline constexpr DotI8Variant kAllVariants[] = {DotI8Variant::Portable, DotI8Variant::Avx2,
                                                DotI8Variant::AvxVnni, DotI8Variant::Avx512Vnni,
                                                DotI8Variant::ArmDotprod};

// Plain C++; available everywhere.
std::int32_t portable(const std::int8_t* a, const std::int8_t* b, std::size_t n);

// Plain C++ row-batch form: the portable kernel row after row.
void portable_rows(const std::int8_t* query, const std::int8_t* rows, std::size_t count,
                   std::size_t d, std::int32_t* out);

// Plain C++ block form: portable_rows query after query.
void portable_block(const std::int8_t* queries, std::size_t query_count, const std::int8_t* rows,
                    std::size_t count, std::size_t d, std::int32_t* out);

// The implementation of `variant`, or nullptr when it is not built for this
// architecture or the running processor (and OS) cannot execute it.
DotI8Kernel kernel(DotI8Variant variant);

// The row-batch implementation of `variant`, available exactly when
// kernel(variant) is.
DotI8RowsKernel rows_kernel(DotI8Variant variant);

// The block implementation of `variant`, available exactly when
// kernel(variant) is.
DotI8BlockKernel block_kernel(DotI8Variant variant);

// Whether the AVX-512 block kernel can use AMX tiles here (the processor has
// AMX-INT8 and the OS grants this process the tile registers); it then does
// for a dimension that is a multiple of 64 and blocks of at least 16 rows.
bool amx_available();

// Whether the active block kernel, for `query_count` queries of dimension d,
// beats the row-batch kernel run query after query over rows kept in cache:
// on AMX tiles from about 5 queries; with VNNI, which transposes each group
// of rows once per call, from about 20.
bool block_pays(std::size_t query_count, std::size_t d);

// The implementation behind tallowbridge_dot_i8_aarch64_dotprod.
DotI8Variant active_variant();

std::string_view variant_name(DotI8Variant variant);

namespace detail {
// Starts out as a resolver that installs the chosen kernel on first use.
extern std::atomic<DotI8Kernel> active;
extern std::atomic<DotI8RowsKernel> active_rows;
extern std::atomic<DotI8BlockKernel> active_block;
}  // namespace detail

}  // namespace dot_i8

// Sum of a[i] * b[i] for i < n, exact in 32-bit wrapping arithmetic.
inline std::int32_t tallowbridge_dot_i8_aarch64_dotprod(const std::int8_t* a, const std::int8_t* b,
                                                        std::size_t n) {
  return dot_i8::detail::active.load(std::memory_order_relaxed)(a, b, n);
}

// Dot products of one query with `count` consecutive rows of d codes:
// out[r] = tallowbridge_dot_i8_aarch64_dotprod(query, rows + r * d, d).
inline void dot_i8_rows(const std::int8_t* query, const std::int8_t* rows, std::size_t count,
                        std::size_t d, std::int32_t* out) {
  dot_i8::detail::active_rows.load(std::memory_order_relaxed)(query, rows, count, d, out);
}

// Dot products of query_count queries with `count` consecutive rows of d
// codes: out[q * count + r] = tallowbridge_dot_i8_aarch64_dotprod(
// queries + q * d, rows + r * d, d).
inline void dot_i8_block(const std::int8_t* queries, std::size_t query_count,
                         const std::int8_t* rows, std::size_t count, std::size_t d,
                         std::int32_t* out) {
  dot_i8::detail::active_block.load(std::memory_order_relaxed)(queries, query_count, rows, count, d,
                                                               out);
}

}  // namespace tallowbridge
