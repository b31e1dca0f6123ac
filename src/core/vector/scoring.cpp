/*
 * Stores vectors in one of four encodings and scores encoded queries against them, bit for bit as
 * SimSIMD's dispatched kernels would. The store keeps a variant whose index follows the
 * VectorEncoding order (0 F32, 1 F16, 2 BF16, 3 I8ScalarQuantized), and a query or query batch
 * must hold the same alternative. Float kernels are looked up once and written into the
 * detail::float_dot_kernels slots, which start out pointing at resolving trampolines. score_rows
 * scores a contiguous range, score_listed scores arbitrary rows for one query, and score_block
 * scores many batched queries, using a block kernel where SimSIMD picked the kernel it mirrors.
 * Payloads are little-endian, with codes before scales for I8.
 */
#include "core/vector/scoring.h"

#include <simsimd/simsimd.h>

#include "core/vector/float_dot_block.h"
#include "core/vector/quantize_i8.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__FAST_MATH__)
#error "scores depend on the exact order of binary32 operations; build without -ffast-math"
#endif

namespace tallowbridge {
namespace {

// Returns SIZE_MAX instead of a wrapped product, so reserve_rows hands reserve_more a count too
// large to reserve, and reserve_more then skips the reservation.
std::size_t saturating_mul(std::size_t a, std::size_t b) {
  std::size_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::size_t>::max() : product;
}

// Saturates at the 64-bit maximum, so estimated_payload_bytes reports "huge" rather than a small
// wrapped total.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t saturating_mul64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max()
                                                : product;
}

// ------------------------------------------------------------ SimSIMD kernels

struct ResolvedKernel {
  // SimSIMD's looked-up dot kernel, or the public dispatching entry point when the lookup returned
  // nothing.
  detail::FloatDotKernel kernel;
  // Capability the lookup reported. It is serial for the fallback, which find_block_kernel never
  // matches, so no block kernel is chosen in that case.
  simsimd_capability_t capability;
};

// SimSIMD's public entry points, used only if its lookup ever comes back empty.
void public_dot_f32(const void* a, const void* b, std::size_t n, double* result) {
  simsimd_dot_f32(static_cast<const simsimd_f32_t*>(a), static_cast<const simsimd_f32_t*>(b), n,
                  result);
}
// Adapter giving SimSIMD's typed binary16 entry point the untyped signature shared by all slots.
void public_dot_f16(const void* a, const void* b, std::size_t n, double* result) {
  simsimd_dot_f16(static_cast<const simsimd_f16_t*>(a), static_cast<const simsimd_f16_t*>(b), n,
                  result);
}
void public_dot_bf16(const void* a, const void* b, std::size_t n, double* result) {
  simsimd_dot_bf16(static_cast<const simsimd_bf16_t*>(a), static_cast<const simsimd_bf16_t*>(b), n,
                   result);
}

// The same lookup SimSIMD's dispatching entry points perform on their first
// call: the best kernel for the capabilities it probed.
ResolvedKernel find_dot_kernel(simsimd_datatype_t type, detail::FloatDotKernel fallback) {
  // Starts at null so an empty lookup is detected below; `used` is overwritten only when the
  // lookup fills it.
  simsimd_kernel_punned_t kernel = nullptr;
  simsimd_capability_t used = simsimd_cap_serial_k;
  // Searches among the capabilities the processor reports, with any capability allowed, as the
  // dispatching entry points do.
  simsimd_find_kernel_punned(simsimd_metric_dot_k, type, simsimd_capabilities(), simsimd_cap_any_k,
                             &kernel, &used);
  // The fallback is reported as serial so find_block_kernel returns nullptr and scoring stays on
  // the per-pair path.
  if (kernel == nullptr) return {fallback, simsimd_cap_serial_k};
  // SimSIMD hands out type-punned pointers; dense kernels have this signature.
  return {reinterpret_cast<detail::FloatDotKernel>(reinterpret_cast<void (*)()>(kernel)), used};
}

// The three function-local statics are initialised once (thread-safe by the language rules) on the
// first call. Every encoding's lookup runs then, whichever encoding is asked for.
const ResolvedKernel& resolved(VectorEncoding encoding) {
  static const ResolvedKernel f32 = find_dot_kernel(simsimd_datatype_f32_k, &public_dot_f32);
  static const ResolvedKernel f16 = find_dot_kernel(simsimd_datatype_f16_k, &public_dot_f16);
  static const ResolvedKernel bf16 = find_dot_kernel(simsimd_datatype_bf16_k, &public_dot_bf16);
  switch (encoding) {
    case VectorEncoding::F16:
      return f16;
    case VectorEncoding::BF16:
      return bf16;
    // I8ScalarQuantized, BinaryQuantized and any other value share the f32 entry, so
    // float_dot_kernel_name for them reports the f32 capability.
    default:
      return f32;
  }
}

// Every call stores the same three resolved pointers, so concurrent first calls only write
// identical values. Relaxed order suffices because callers use the loaded pointer only to call it.
void install_float_kernels() {
  detail::float_dot_kernels.f32.store(resolved(VectorEncoding::F32).kernel,
                                      std::memory_order_relaxed);
  detail::float_dot_kernels.f16.store(resolved(VectorEncoding::F16).kernel,
                                      std::memory_order_relaxed);
  detail::float_dot_kernels.bf16.store(resolved(VectorEncoding::BF16).kernel,
                                       std::memory_order_relaxed);
}

// Initial contents of the f32 slot (see float_dot_kernels below). The first call through any slot
// installs all three real kernels and forwards this call, and later calls go straight to SimSIMD's
// kernel.
void resolving_dot_f32(const void* a, const void* b, std::size_t n, double* result) {
  install_float_kernels();
  detail::float_dot_kernels.f32.load(std::memory_order_relaxed)(a, b, n, result);
}
void resolving_dot_f16(const void* a, const void* b, std::size_t n, double* result) {
  install_float_kernels();
  detail::float_dot_kernels.f16.load(std::memory_order_relaxed)(a, b, n, result);
}
void resolving_dot_bf16(const void* a, const void* b, std::size_t n, double* result) {
  install_float_kernels();
  detail::float_dot_kernels.bf16.load(std::memory_order_relaxed)(a, b, n, result);
}

// The block kernel that reproduces SimSIMD's chosen kernel for `encoding`
// pair for pair, when there is one for that kernel and the processor runs
// it.
float_dot_block::BlockKernel find_block_kernel(VectorEncoding encoding) {
  // A block kernel is used only when SimSIMD's own choice is the exact kernel it mirrors. For
  // example, if f32 resolved to haswell this returns nullptr, even on a processor that could run
  // the skylake block kernel.
  const simsimd_capability_t capability = resolved(encoding).capability;
  switch (encoding) {
    case VectorEncoding::F32:
      return capability == simsimd_cap_skylake_k ? float_dot_block::skylake_f32() : nullptr;
    case VectorEncoding::F16:
      return capability == simsimd_cap_sapphire_k ? float_dot_block::sapphire_f16() : nullptr;
    case VectorEncoding::BF16:
      return capability == simsimd_cap_genoa_k ? float_dot_block::genoa_bf16() : nullptr;
    default:
      return nullptr;
  }
}

// Cached once per encoding; every encoding other than the three float ones gets nullptr and so
// takes the per-pair or integer path.
float_dot_block::BlockKernel block_kernel(VectorEncoding encoding) {
  static const float_dot_block::BlockKernel f32 = find_block_kernel(VectorEncoding::F32);
  static const float_dot_block::BlockKernel f16 = find_block_kernel(VectorEncoding::F16);
  static const float_dot_block::BlockKernel bf16 = find_block_kernel(VectorEncoding::BF16);
  switch (encoding) {
    case VectorEncoding::F32:
      return f32;
    case VectorEncoding::F16:
      return f16;
    case VectorEncoding::BF16:
      return bf16;
    default:
      return nullptr;
  }
}

// Short names for reporting; a capability not listed here, including combinations, reads "other".
std::string_view capability_name(simsimd_capability_t capability) {
  switch (capability) {
    case simsimd_cap_serial_k:
      return "serial";
    case simsimd_cap_haswell_k:
      return "haswell";
    case simsimd_cap_skylake_k:
      return "skylake";
    case simsimd_cap_ice_k:
      return "ice";
    case simsimd_cap_genoa_k:
      return "genoa";
    case simsimd_cap_sapphire_k:
      return "sapphire";
    case simsimd_cap_turin_k:
      return "turin";
    case simsimd_cap_sierra_k:
      return "sierra";
    case simsimd_cap_neon_k:
      return "neon";
    case simsimd_cap_neon_f16_k:
      return "neon_f16";
    case simsimd_cap_neon_bf16_k:
      return "neon_bf16";
    case simsimd_cap_neon_i8_k:
      return "neon_i8";
    case simsimd_cap_sve_k:
      return "sve";
    case simsimd_cap_sve_f16_k:
      return "sve_f16";
    case simsimd_cap_sve_bf16_k:
      return "sve_bf16";
    case simsimd_cap_sve_i8_k:
      return "sve_i8";
    default:
      return "other";
  }
}

// ------------------------------------------------------------ payload bytes

template <class T>
void append_le(std::vector<std::uint8_t>& out, std::span<const T> values) {
  // Grows `out` by the span's byte size and writes each element least significant byte first. The
  // memcpy is skipped for an empty span, whose data() may be null.
  const std::size_t offset = out.size();
  out.resize(offset + values.size_bytes());
  // On little-endian hosts the in-memory bytes already are the payload order. On big-endian hosts
  // each element's bytes are reversed, e.g. 1.0f becomes 00 00 80 3F.
  if constexpr (std::endian::native == std::endian::little) {
    if (!values.empty()) std::memcpy(out.data() + offset, values.data(), values.size_bytes());
  } else {
    std::uint8_t* p = out.data() + offset;
    for (const T& value : values) {
      std::uint8_t raw[sizeof(T)];
      std::memcpy(raw, &value, sizeof(T));
      std::reverse(raw, raw + sizeof(T));
      std::memcpy(p, raw, sizeof(T));
      p += sizeof(T);
    }
  }
}

template <class T, class Vector>
void read_le(std::span<const std::uint8_t> bytes, Vector& out) {
  // Floor division: trailing bytes that do not make a whole element are ignored, so callers check
  // the exact size first.
  const std::size_t count = bytes.size() / sizeof(T);
  out.resize(count);
  if constexpr (std::endian::native == std::endian::little) {
    if (count != 0) std::memcpy(out.data(), bytes.data(), count * sizeof(T));
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t raw[sizeof(T)];
      std::memcpy(raw, bytes.data() + i * sizeof(T), sizeof(T));
      std::reverse(raw, raw + sizeof(T));
      std::memcpy(&out[i], raw, sizeof(T));
    }
  }
}

errors::InvalidIndexFormat index_format(std::string message) {
  return errors::InvalidIndexFormat{std::move(message)};
}

// BinaryQuantized is the one encoding with no store or query form; the error carries its persisted
// name.
errors::UnsupportedEncoding unsupported_binary() {
  return errors::UnsupportedEncoding{std::string(persisted_name(VectorEncoding::BinaryQuantized))};
}

template <class Vector>
void reserve_more(Vector& vector, std::size_t more) {
  // Returns without reserving when size + more overflows or exceeds max_size, and when the current
  // capacity already suffices.
  std::size_t target = 0;
  if (__builtin_add_overflow(vector.size(), more, &target) || target > vector.max_size()) return;
  // Example: capacity 1000, size 990, more 20 gives target 1010, which the geometric floor raises
  // to 1500.
  if (target <= vector.capacity()) return;
  // Grow at least geometrically: callers reserve before every small append,
  // and an exact reservation each time would copy the whole store per call.
  target = std::max(target, std::min(vector.max_size(), vector.capacity() + vector.capacity() / 2));
#if defined(__cpp_exceptions)
  try {
    vector.reserve(target);
  } catch (...) {
    // A reservation is only a hint; pushes still grow the array as needed.
  }
#else
  vector.reserve(target);
#endif
}

}  // namespace

// ------------------------------------------------------------ detail

namespace detail {

namespace {
// 2 MiB, the alignment given to large arrays so the huge-page advice starts on a huge-page
// boundary.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
// Arrays of at least 4 MiB get huge-page alignment and advice; smaller ones only 64-byte
// alignment.
constexpr std::size_t kHugePageThreshold = std::size_t{4} << 20;

// Computed from the byte count alone, so deallocation can recompute the same alignment given the
// same size.
std::align_val_t store_array_alignment(std::size_t bytes) {
  return bytes >= kHugePageThreshold ? std::align_val_t{kHugePageBytes} : std::align_val_t{64};
}
}  // namespace

void* allocate_store_array(std::size_t bytes) {
  // The madvise below covers the length rounded down to a multiple of 4096, e.g. 5,000,000 bytes
  // gives 4,997,120.
  void* p = ::operator new(bytes, store_array_alignment(bytes));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Only advice: where transparent huge pages are off this fails harmlessly.
  if (bytes >= kHugePageThreshold) madvise(p, bytes & ~std::size_t{4095}, MADV_HUGEPAGE);
#endif
  return p;
}

// The aligned delete must see the alignment used by new, so `bytes` must equal the size passed to
// allocate_store_array.
void deallocate_store_array(void* p, std::size_t bytes) {
  ::operator delete(p, store_array_alignment(bytes));
}

// Each slot starts at its resolving trampoline, so the first score in any encoding performs the
// kernel lookup.
FloatDotKernels float_dot_kernels{
    {&resolving_dot_f32}, {&resolving_dot_f16}, {&resolving_dot_bf16}};

// Left-to-right binary32 sum of binary32 products, used to recompute scores the block kernel
// returned as non-finite.
float dot_f32_sequential(const float* a, const float* b, std::size_t n) {
  // -0.0f is the binary32 additive identity: n = 0 yields -0.0, and otherwise the first product
  // passes through unchanged (including +0.0).
  float sum = -0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float product = a[i] * b[i];
    sum += product;
  }
  return sum;
}

}  // namespace detail

// Reports which SimSIMD capability serves scoring for this encoding; this triggers the lookup if
// it has not run yet.
std::string_view float_dot_kernel_name(VectorEncoding encoding) {
  return capability_name(resolved(encoding).capability);
}

// True only when score_block will use a block kernel for this encoding.
bool float_block_kernel_active(VectorEncoding encoding) {
  return block_kernel(encoding) != nullptr;
}

// ------------------------------------------------------------ element encoding

// Through SimSIMD's exported functions rather than the inline bodies in its
// header: the f16 body shifts by an out-of-range count on inputs whose result
// it then discards, which is undefined behaviour we keep out of our own
// translation units.
void encode_f16(std::span<const float> values, std::uint16_t* out) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    simsimd_f16_t bits;
    simsimd_f32_to_f16(values[i], &bits);
    out[i] = static_cast<std::uint16_t>(bits);
  }
}

// Converts each float with SimSIMD's exported bf16 conversion and stores the raw 16-bit pattern.
void encode_bf16(std::span<const float> values, std::uint16_t* out) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    simsimd_bf16_t bits;
    simsimd_f32_to_bf16(values[i], &bits);
    out[i] = static_cast<std::uint16_t>(bits);
  }
}

// The kernel is chosen once: AVX-512 where the processor has it, otherwise portable. Both give
// identical codes and scales, so stores and queries quantised on different paths agree.
float quantize_i8(std::span<const float> values, std::int8_t* codes) {
  static const quantize::Kernel kernel = [] {
    const quantize::Kernel avx512 = quantize::avx512();
    return avx512 != nullptr ? avx512 : &quantize::portable;
  }();
  return kernel(values.data(), values.size(), codes);
}

// ------------------------------------------------------------ queries

std::size_t EncodedQuery::size() const {
  // Returns the element count (the dimension), not bytes. Indices 0-2 hold `values`, and the
  // remaining index (3) holds I8 `codes`.
  switch (data_.index()) {
    case 0:
      return std::get_if<0>(&data_)->values.size();
    case 1:
      return std::get_if<1>(&data_)->values.size();
    case 2:
      return std::get_if<2>(&data_)->values.size();
    default:
      return std::get_if<3>(&data_)->codes.size();
  }
}

// Takes the floats by value so F32 moves them without copying. Half encodings convert into fresh
// bit arrays, and I8 quantises with the same function stores use, giving the query its own scale.
Result<EncodedQuery> encode_query_owned(VectorEncoding encoding, std::vector<float> values) {
  switch (encoding) {
    case VectorEncoding::F32:
      return EncodedQuery(EncodedQuery::F32{std::move(values)});
    case VectorEncoding::F16: {
      std::vector<std::uint16_t> bits(values.size());
      encode_f16(values, bits.data());
      return EncodedQuery(EncodedQuery::F16{std::move(bits)});
    }
    case VectorEncoding::BF16: {
      std::vector<std::uint16_t> bits(values.size());
      encode_bf16(values, bits.data());
      return EncodedQuery(EncodedQuery::BF16{std::move(bits)});
    }
    case VectorEncoding::I8ScalarQuantized: {
      std::vector<std::int8_t> codes(values.size());
      const float scale = quantize_i8(values, codes.data());
      return EncodedQuery(EncodedQuery::I8ScalarQuantized{std::move(codes), scale});
    }
    // Falls out of the switch to the failure below, as does any value outside the listed
    // enumerators.
    case VectorEncoding::BinaryQuantized:
      break;
  }
  return fail(unsupported_binary());
}

// ------------------------------------------------------------ store

Result<EncodedVectorStore> EncodedVectorStore::create(VectorEncoding encoding) {
  // Same encoding rules as encode_query_owned: BinaryQuantized, and any unlisted value, fail with
  // UnsupportedEncoding.
  switch (encoding) {
    case VectorEncoding::F32:
      return EncodedVectorStore(F32{});
    case VectorEncoding::F16:
      return EncodedVectorStore(F16{});
    case VectorEncoding::BF16:
      return EncodedVectorStore(BF16{});
    case VectorEncoding::I8ScalarQuantized:
      return EncodedVectorStore(I8ScalarQuantized{});
    case VectorEncoding::BinaryQuantized:
      break;
  }
  return fail(unsupported_binary());
}

// Float encodings divide the element count by d, flooring (10 values at d = 3 give 3), and d = 0
// gives 0 rather than dividing by zero. I8 counts scales, one per row whatever d is.
std::size_t EncodedVectorStore::row_count(std::size_t d) const {
  switch (data_.index()) {
    case 0:
      return d == 0 ? 0 : std::get_if<0>(&data_)->values.size() / d;
    case 1:
      return d == 0 ? 0 : std::get_if<1>(&data_)->values.size() / d;
    case 2:
      return d == 0 ? 0 : std::get_if<2>(&data_)->values.size() / d;
    default:
      return std::get_if<3>(&data_)->scales.size();
  }
}

// A single row whose length is taken as the dimension.
void EncodedVectorStore::push(std::span<const float> row) {
  push_rows(row.data(), 1, row.size());
}

// `rows` holds count rows of d floats each, row-major; count = 0 returns before touching any
// alternative.
void EncodedVectorStore::push_rows(const float* rows, std::size_t count, std::size_t d) {
  if (count == 0) return;
  const std::size_t elements = count * d;
  // Half-precision rows, each encoded by `encode` into its place.
  auto push_encoded = [&](auto& values, auto encode) {
    const std::size_t offset = values.size();
    values.resize(offset + elements);
    for (std::size_t r = 0; r < count; ++r) encode({rows + r * d, d}, values.data() + offset + r * d);
  };
  switch (data_.index()) {
    case 0: {
      auto& values = std::get_if<0>(&data_)->values;
      values.insert(values.end(), rows, rows + elements);
      break;
    }
    case 1:
      push_encoded(std::get_if<1>(&data_)->values, encode_f16);
      break;
    case 2:
      push_encoded(std::get_if<2>(&data_)->values, encode_bf16);
      break;
    default: {
      // Each row is quantised on its own, so it gets its own scale, and scales grows by exactly
      // count entries in step with the codes.
      auto& store = *std::get_if<3>(&data_);
      const std::size_t offset = store.codes.size();
      store.codes.resize(offset + elements);
      for (std::size_t r = 0; r < count; ++r) {
        store.scales.push_back(quantize_i8({rows + r * d, d}, store.codes.data() + offset + r * d));
      }
      break;
    }
  }
}

// Only shrinks: a target at or above the current row count leaves the store unchanged. For I8,
// codes and scales are cut together so they keep describing the same rows.
void EncodedVectorStore::truncate_rows(std::size_t rows, std::size_t d) {
  if (rows >= row_count(d)) return;
  std::visit(
      [&](auto& store) {
        if constexpr (requires { store.scales; }) {
          store.codes.resize(rows * d);
          store.scales.resize(rows);
        } else {
          store.values.resize(rows * d);
        }
      },
      data_);
}

// n * d saturates, so an impossible request becomes a no-op reservation rather than a wrapped
// small one.
void EncodedVectorStore::reserve_rows(std::size_t n, std::size_t d) {
  const std::size_t elements = saturating_mul(n, d);
  std::visit(
      [&](auto& store) {
        if constexpr (requires { store.scales; }) {
          reserve_more(store.codes, elements);
          reserve_more(store.scales, n);
        } else {
          reserve_more(store.values, elements);
        }
      },
      data_);
}

// Writes count scores to out, out[i] for row first_row + i. Returns false, with out unspecified,
// on a mismatched query encoding, a query whose size is not d, or a range past the stored rows.
bool EncodedVectorStore::score_rows(const EncodedQuery& query, std::size_t first_row,
                                    std::size_t count, std::size_t d, float* out) const {
  std::size_t begin = 0;
  std::size_t end = 0;
  // An empty range succeeds before any check, even for a query of another encoding.
  if (count == 0) return true;
  // The end of the range is the end of its last row, so this covers every
  // row's own overflow check.
  if (!detail::row_span(first_row, count, d, begin, end)) return false;
  // A query must hold the store's own alternative; one encoded differently is rejected rather than
  // converted.
  if (query.data_.index() != data_.index()) return false;
  switch (data_.index()) {
    case 0: {
      const auto& values = std::get_if<0>(&data_)->values;
      const auto& q = std::get_if<0>(&query.data_)->values;
      if (end > values.size() || q.size() != d) return false;
      const float* row = values.data() + begin;
      for (std::size_t i = 0; i < count; ++i, row += d) {
        detail::prefetch_ahead(row, d);
        out[i] = detail::score_f32(q.data(), row, d);
      }
      return true;
    }
    case 1:
    case 2: {
      // F16 (index 1) and BF16 (index 2) share this path; both hold 16-bit patterns and differ
      // only in the kernel slot.
      const bool f16 = data_.index() == 1;
      const auto& values = f16 ? std::get_if<1>(&data_)->values : std::get_if<2>(&data_)->values;
      const auto& q =
          f16 ? std::get_if<1>(&query.data_)->values : std::get_if<2>(&query.data_)->values;
      if (end > values.size() || q.size() != d) return false;
      const auto& kernel = f16 ? detail::float_dot_kernels.f16 : detail::float_dot_kernels.bf16;
      const std::uint16_t* row = values.data() + begin;
      for (std::size_t i = 0; i < count; ++i, row += d) {
        detail::prefetch_ahead(row, d);
        out[i] = detail::score_half(kernel, q.data(), row, d);
      }
      return true;
    }
    default: {
      const auto& store = *std::get_if<3>(&data_);
      const auto& q = *std::get_if<3>(&query.data_);
      // Scales are checked separately from codes, and the form first_row > size || count > size -
      // first_row avoids overflowing first_row + count.
      if (end > store.codes.size() || first_row > store.scales.size() ||
          count > store.scales.size() - first_row || q.codes.size() != d) {
        return false;
      }
      const std::int8_t* rows = store.codes.data() + begin;
      const float* scales = store.scales.data() + first_row;
      // Exact integer dot products a block at a time, then the same binary32
      // operations, in the same order, as score_i8.
      constexpr std::size_t kBlock = 256;
      // 256 int32 dots on the stack; the range is processed in chunks of 256, e.g. 600 rows as
      // 256, 256 and 88.
      std::int32_t dots[kBlock];
      for (std::size_t first = 0; first < count; first += kBlock) {
        const std::size_t n = std::min(kBlock, count - first);
        dot_i8_rows(q.codes.data(), rows + first * d, n, d, dots);
        for (std::size_t i = 0; i < n; ++i) {
          // The integer dot is converted, multiplied by the query scale, and only then by the row
          // scale. Rounded multiplication is not associative, so changing this grouping would
          // change scores.
          out[first + i] = scales[first + i] * (static_cast<float>(dots[i]) * q.scale);
        }
      }
      return true;
    }
  }
}

// ------------------------------------------------------------ query blocks

bool EncodedQueryBatch::append(const EncodedQuery& query) {
  // Rejects a query of another encoding or dimension without changing the batch. Query k's
  // elements then occupy offsets k * d in its flat array, which score_block relies on.
  if (query.encoding() != encoding_ || query.size() != d_) return false;
  std::visit(
      [&](const auto& q) {
        using T = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<T, EncodedQuery::F32>) {
          // Each encoding appends to its own flat array: F32 to f32_, I8 to codes_ plus one entry
          // in scales_, and F16/BF16 both to half_.
          f32_.insert(f32_.end(), q.values.begin(), q.values.end());
        } else if constexpr (std::is_same_v<T, EncodedQuery::I8ScalarQuantized>) {
          codes_.insert(codes_.end(), q.codes.begin(), q.codes.end());
          scales_.push_back(q.scale);
        } else {
          half_.insert(half_.end(), q.values.begin(), q.values.end());
        }
      },
      query.data());
  ++count_;
  return true;
}

bool EncodedVectorStore::score_listed(const EncodedQuery& query,
                                      std::span<const std::uint64_t> rows, std::size_t d,
                                      float* out, ScoreBlockScratch& scratch) const {
  // out[i] is the score of rows[i]. Rows may repeat and come in any order; an empty list succeeds
  // before any check.
  const std::size_t n = rows.size();
  if (n == 0) return true;
  if (query.data_.index() != data_.index()) return false;
  // The largest row decides whether every row lies within the stored data.
  const std::uint64_t last = *std::max_element(rows.begin(), rows.end());
  std::size_t begin = 0;
  std::size_t end = 0;
  // Treating the largest row as a one-row span gives the end offset every listed row must fit
  // under, with the overflow check included.
  if (!detail::row_span(last, 1, d, begin, end)) return false;
  // Rows are requested 8 ahead of the one being scored.
  constexpr std::size_t kAhead = 8;
  // Issues one prefetch per 64-byte line of row i, and does nothing past the end of the list.
  auto prefetch = [&](const auto* values, std::size_t i) {
    if (i >= n) return;
    const char* row = reinterpret_cast<const char*>(values + rows[i] * d);
    for (std::size_t at = 0; at < d * sizeof(*values); at += 64) __builtin_prefetch(row + at);
  };
  // Primes the first 8 rows, then before scoring row i requests row i + 8, so the loads overlap
  // the scoring.
  auto each_row = [&](const auto* values, auto&& score) {
    for (std::size_t i = 0; i < kAhead; ++i) prefetch(values, i);
    for (std::size_t i = 0; i < n; ++i) {
      prefetch(values, i + kAhead);
      out[i] = score(values + rows[i] * d);
    }
  };
  switch (data_.index()) {
    case 0: {
      const auto& values = std::get_if<0>(&data_)->values;
      const auto& q = std::get_if<0>(&query.data_)->values;
      if (end > values.size() || q.size() != d) return false;
      each_row(values.data(), [&](const float* row) { return detail::score_f32(q.data(), row, d); });
      return true;
    }
    case 1:
    case 2: {
      const bool f16 = data_.index() == 1;
      const auto& values = f16 ? std::get_if<1>(&data_)->values : std::get_if<2>(&data_)->values;
      const auto& q = f16 ? std::get_if<1>(&query.data_)->values : std::get_if<2>(&query.data_)->values;
      if (end > values.size() || q.size() != d) return false;
      const auto& kernel = f16 ? detail::float_dot_kernels.f16 : detail::float_dot_kernels.bf16;
      each_row(values.data(), [&](const std::uint16_t* row) {
        return detail::score_half(kernel, q.data(), row, d);
      });
      return true;
    }
    default: {
      const auto& store = *std::get_if<3>(&data_);
      const auto& q = *std::get_if<3>(&query.data_);
      // For I8, the largest row must also have a scale, since codes and scales are checked
      // separately.
      if (end > store.codes.size() || last >= store.scales.size() || q.codes.size() != d) {
        return false;
      }
      // Rows are copied side by side a group at a time (each requested a few
      // ahead), then scored by the row-batch kernel: exact integer dot
      // products, then the same binary32 operations, in the same order, as
      // score_i8.
      constexpr std::size_t kGroup = 64;
      const std::int8_t* codes = store.codes.data();
      std::vector<std::int8_t>& gathered = scratch.codes;
      // Holds at most 64 gathered rows; the scratch buffer is reused across calls, so its capacity
      // persists.
      gathered.resize(std::min(n, kGroup) * d);
      std::int32_t dots[kGroup];
      for (std::size_t i = 0; i < kAhead; ++i) prefetch(codes, i);
      for (std::size_t first = 0; first < n; first += kGroup) {
        const std::size_t m = std::min(kGroup, n - first);
        for (std::size_t i = 0; i < m; ++i) {
          prefetch(codes, first + i + kAhead);
          // With d = 0 the gathered buffer is empty and its data() may be null, so the copy is
          // skipped.
          if (d != 0) std::memcpy(gathered.data() + i * d, codes + rows[first + i] * d, d);
        }
        dot_i8_rows(q.codes.data(), gathered.data(), m, d, dots);
        for (std::size_t i = 0; i < m; ++i) {
          // The scale is looked up by row number, since gathered rows lose their positions in the
          // store.
          out[first + i] = store.scales[rows[first + i]] * (static_cast<float>(dots[i]) * q.scale);
        }
      }
      return true;
    }
  }
}

// Writes query-major scores, out[q * n + i] for batch query first_query + q against rows[i]. Empty
// inputs succeed, and a mismatched encoding, dimension or query range returns false.
bool EncodedVectorStore::score_block(const EncodedQueryBatch& queries, std::size_t first_query,
                                     std::size_t query_count, std::span<const std::uint64_t> rows,
                                     std::size_t d, float* out, ScoreBlockScratch& scratch) const {
  const std::size_t n = rows.size();
  if (n == 0 || query_count == 0) return true;
  if (static_cast<std::size_t>(queries.encoding_) != data_.index() || queries.d_ != d ||
      first_query > queries.count_ || query_count > queries.count_ - first_query) {
    return false;
  }
  // The largest row decides whether every row lies within the stored data.
  bool contiguous = true;
  std::uint64_t last = rows[0];
  for (std::size_t i = 1; i < n; ++i) {
    // Contiguous means rows[i] == rows[0] + i for every i: {5, 6, 7} is contiguous, {5, 7, 6} is
    // not.
    contiguous = contiguous && rows[i] == rows[0] + i;
    last = std::max(last, rows[i]);
  }
  std::size_t begin = 0;
  std::size_t end = 0;
  if (!detail::row_span(last, 1, d, begin, end)) return false;
  // The element offset of the first requested query in the batch's flat arrays, as laid out by
  // append.
  const std::size_t first_element = first_query * d;

  // One row at a time against every query: the row stays in L1 while the
  // queries (sized by the caller to fit there too) pass over it. Scattered
  // rows are requested a few rows ahead.
  constexpr std::size_t kAhead = 4;
  // Per-pair fallback: the row loop is outer and the query loop inner. Scattered rows are
  // prefetched 4 ahead line by line, and contiguous ones go through prefetch_ahead.
  auto float_rows = [&](const auto* values, const auto* query_values, std::size_t element_bytes,
                        auto&& score) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!contiguous && i + kAhead < n) {
        const char* ahead = reinterpret_cast<const char*>(values + rows[i + kAhead] * d);
        for (std::size_t at = 0; at < d * element_bytes; at += 64) __builtin_prefetch(ahead + at);
      }
      const auto* row = values + rows[i] * d;
      if (contiguous) detail::prefetch_ahead(row, d);
      for (std::size_t q = 0; q < query_count; ++q)
        out[q * n + i] = score(query_values + q * d, row);
    }
  };
  switch (data_.index()) {
    case 0: {
      const auto& values = std::get_if<0>(&data_)->values;
      if (end > values.size()) return false;
      // Taken only when SimSIMD's f32 choice is the skylake kernel this block kernel mirrors; its
      // output fills the whole query_count by n block.
      if (const auto block = block_kernel(VectorEncoding::F32)) {
        const float* query_values = queries.f32_.data() + first_element;
        block(query_values, query_count, values.data(), rows.data(), n, d, out);
        // As score_f32: a score that is not finite is recomputed in order.
        for (std::size_t q = 0; q < query_count; ++q) {
          float* query_out = out + q * n;
          for (std::size_t i = 0; i < n; ++i) {
            if (!std::isfinite(query_out[i])) [[unlikely]] {
              query_out[i] =
                  detail::dot_f32_sequential(query_values + q * d, values.data() + rows[i] * d, d);
            }
          }
        }
        return true;
      }
      float_rows(values.data(), queries.f32_.data() + first_element, sizeof(float),
                 [d](const float* q, const float* row) { return detail::score_f32(q, row, d); });
      return true;
    }
    case 1:
    case 2: {
      const bool f16 = data_.index() == 1;
      const auto& values = f16 ? std::get_if<1>(&data_)->values : std::get_if<2>(&data_)->values;
      if (end > values.size()) return false;
      if (const auto block = block_kernel(encoding())) {
        block(queries.half_.data() + first_element, query_count, values.data(), rows.data(), n, d,
              out);
        // As score_half: a score that is not finite is 0.
        for (std::size_t i = 0; i < query_count * n; ++i) {
          if (!std::isfinite(out[i])) [[unlikely]]
            out[i] = 0.0f;
        }
        return true;
      }
      const auto& kernel = f16 ? detail::float_dot_kernels.f16 : detail::float_dot_kernels.bf16;
      float_rows(values.data(), queries.half_.data() + first_element, sizeof(std::uint16_t),
                 [d, &kernel](const std::uint16_t* q, const std::uint16_t* row) {
                   return detail::score_half(kernel, q, row, d);
                 });
      return true;
    }
    default: {
      const auto& store = *std::get_if<3>(&data_);
      if (end > store.codes.size() || last >= store.scales.size()) return false;
      // These point at rows[0] and are correct as they stand only for contiguous rows; scattered
      // rows replace them with the gathered copies.
      const std::int8_t* codes = store.codes.data() + rows[0] * d;
      const float* scales = store.scales.data() + rows[0];
      if (!contiguous) {
        // Scattered rows are gathered once, so the block kernel reads them
        // contiguously for every query.
        scratch.codes.resize(n * d);
        scratch.scales.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
          if (d != 0)
            std::memcpy(scratch.codes.data() + i * d, store.codes.data() + rows[i] * d, d);
          scratch.scales[i] = store.scales[rows[i]];
        }
        codes = scratch.codes.data();
        scales = scratch.scales.data();
      }
      // One int32 dot per (query, row) pair; they are read below as query_count runs of n.
      scratch.dots.resize(query_count * n);
      std::int32_t* dots = scratch.dots.data();
      dot_i8_block(queries.codes_.data() + first_element, query_count, codes, n, d, dots);
      // The same binary32 operations, in the same order, as score_i8.
      for (std::size_t q = 0; q < query_count; ++q) {
        // Scales are indexed by absolute query number, while codes are addressed by element
        // offset.
        const float query_scale = queries.scales_[first_query + q];
        const std::int32_t* query_dots = dots + q * n;
        float* query_out = out + q * n;
        for (std::size_t i = 0; i < n; ++i) {
          query_out[i] = scales[i] * (static_cast<float>(query_dots[i]) * query_scale);
        }
      }
      return true;
    }
  }
}

// Builds a store of the same encoding holding the listed rows in the given order; repeated rows
// are copied repeatedly. The first unavailable row fails the whole call with an index-format error
// naming it.
Result<EncodedVectorStore> EncodedVectorStore::select_rows(std::span<const std::size_t> rows,
                                                           std::size_t d) const {
  // Any encoding other than the three float ones maps to I8, since create never makes a
  // BinaryQuantized store.
  EncodedVectorStore selected(encoding() == VectorEncoding::F32    ? Data(F32{})
                              : encoding() == VectorEncoding::F16  ? Data(F16{})
                              : encoding() == VectorEncoding::BF16 ? Data(BF16{})
                                                                   : Data(I8ScalarQuantized{}));
  selected.reserve_rows(rows.size(), d);
  const auto unavailable = [d](std::size_t row) {
    return fail(index_format("vector row " + std::to_string(row) +
                             " is unavailable for compaction at dimension " + std::to_string(d) +
                             "; reload the index from its last saved snapshot before retrying "
                             "compaction"));
  };
  for (std::size_t row : rows) {
    std::size_t begin = 0;
    std::size_t end = 0;
    if (!detail::row_span(row, 1, d, begin, end)) return unavailable(row);
    const bool ok = std::visit(
        [&](const auto& source) {
          using Store = std::decay_t<decltype(source)>;
          // The target holds the same alternative as the source, because `selected` was built with
          // this store's encoding.
          auto& target = *std::get_if<Store>(&selected.data_);
          if constexpr (requires { source.scales; }) {
            // An I8 row needs both its codes and its scale present.
            if (end > source.codes.size() || row >= source.scales.size()) return false;
            target.codes.insert(target.codes.end(), source.codes.begin() + begin,
                                source.codes.begin() + end);
            target.scales.push_back(source.scales[row]);
          } else {
            if (end > source.values.size()) return false;
            target.values.insert(target.values.end(), source.values.begin() + begin,
                                 source.values.begin() + end);
          }
          return true;
        },
        data_);
    if (!ok) return unavailable(row);
  }
  return selected;
}

// Float encodings write their values in order. I8 writes all codes, then all scales: 2 rows at d =
// 3 give 6 code bytes then 8 scale bytes, 14 in all.
std::vector<std::uint8_t> EncodedVectorStore::to_payload_bytes() const {
  std::vector<std::uint8_t> out;
  std::visit(
      [&](const auto& store) {
        if constexpr (requires { store.scales; }) {
          // Reserves the exact total so the two appends do not reallocate.
          out.reserve(store.codes.size() + store.scales.size() * sizeof(float));
          append_le(out, std::span<const std::int8_t>(store.codes));
          append_le(out, std::span<const float>(store.scales));
        } else {
          append_le(out, std::span(store.values.data(), store.values.size()));
        }
      },
      data_);
  return out;
}

namespace {

// Bytes of the payload of n rows holding `elements` values in all, for an
// encoding with a payload layout; none on overflow.
std::optional<std::size_t> payload_size(VectorEncoding encoding, std::size_t n,
                                        std::size_t elements) {
  // 4 bytes per F32 value and 2 per F16/BF16 value; I8 needs one byte per code plus 4 per row. For
  // example, n = 2 and d = 3 give 14 bytes.
  std::size_t bytes = 0;
  switch (encoding) {
    case VectorEncoding::F32:
      if (__builtin_mul_overflow(elements, 4, &bytes)) return std::nullopt;
      return bytes;
    case VectorEncoding::F16:
    case VectorEncoding::BF16:
      if (__builtin_mul_overflow(elements, 2, &bytes)) return std::nullopt;
      return bytes;
    default: {  // codes, then one binary32 scale per row
      std::size_t scale_bytes = 0;
      if (__builtin_mul_overflow(n, 4, &scale_bytes) ||
          __builtin_add_overflow(elements, scale_bytes, &bytes)) {
        return std::nullopt;
      }
      return bytes;
    }
  }
}

}  // namespace

// Returns a zero-filled store sized for a payload of exactly payload_bytes, to be filled in place
// through payload_spans. Gives nullopt on big-endian hosts, on overflow, for BinaryQuantized or
// for a size mismatch.
std::optional<EncodedVectorStore> EncodedVectorStore::for_payload(VectorEncoding encoding,
                                                                  std::size_t n, std::size_t d,
                                                                  std::uint64_t payload_bytes) {
  // The store's raw bytes equal the payload only on little-endian hosts; the remaining code is
  // still compiled there but never reached.
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  std::size_t elements = 0;
  if (__builtin_mul_overflow(n, d, &elements)) return std::nullopt;
  if (encoding == VectorEncoding::BinaryQuantized) return std::nullopt;
  const auto expected = payload_size(encoding, n, elements);
  if (!expected || *expected != payload_bytes) return std::nullopt;
  switch (encoding) {
    case VectorEncoding::F32: {
      F32 store;
      // resize value-initialises, so the store holds zeros until the payload is copied in.
      store.values.resize(elements);
      return EncodedVectorStore(std::move(store));
    }
    case VectorEncoding::F16: {
      F16 store;
      store.values.resize(elements);
      return EncodedVectorStore(std::move(store));
    }
    case VectorEncoding::BF16: {
      BF16 store;
      store.values.resize(elements);
      return EncodedVectorStore(std::move(store));
    }
    default: {
      I8ScalarQuantized store;
      store.codes.resize(elements);
      store.scales.resize(n);
      return EncodedVectorStore(std::move(store));
    }
  }
}

namespace {

// The element arrays of a store's data as bytes, in payload order; `Byte`
// is const for a const store.
template <class Byte, class Data>
std::vector<std::span<Byte>> array_bytes(Data& data) {
  // Views an array's storage as size() * sizeof(element) bytes.
  auto bytes_of = [](auto& array) {
    return std::span<Byte>(reinterpret_cast<Byte*>(array.data()), array.size() * sizeof(array[0]));
  };
  return std::visit(
      [&](auto& store) -> std::vector<std::span<Byte>> {
        using T = std::decay_t<decltype(store)>;
        // Two spans in payload order, codes then scales, matching to_payload_bytes.
        if constexpr (std::is_same_v<T, EncodedVectorStore::I8ScalarQuantized>) {
          return {bytes_of(store.codes), bytes_of(store.scales)};
        } else {
          return {bytes_of(store.values)};
        }
      },
      data);
}

}  // namespace

// Writable host-order views of the store's arrays. A store from for_payload exists only on
// little-endian hosts, where host order is payload order.
std::vector<std::span<std::uint8_t>> EncodedVectorStore::payload_spans() {
  return array_bytes<std::uint8_t>(data_);
}

// Read-only views in payload order, or nullopt on big-endian hosts, where raw bytes are not the
// payload.
std::optional<std::vector<std::span<const std::uint8_t>>> EncodedVectorStore::payload_views()
    const {
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  return array_bytes<const std::uint8_t>(data_);
}

// Checks that the byte count matches n rows at dimension d exactly, then decodes. Overflow,
// BinaryQuantized and a size mismatch each fail with their own error.
Result<EncodedVectorStore> EncodedVectorStore::from_payload_bytes(
    VectorEncoding encoding, std::size_t n, std::size_t d, std::span<const std::uint8_t> bytes) {
  std::size_t elements = 0;
  if (__builtin_mul_overflow(n, d, &elements))
    return fail(index_format("vector count and dimension overflow"));
  // BinaryQuantized has no payload layout, so there is no size to compare.
  if (encoding == VectorEncoding::BinaryQuantized) return fail(unsupported_binary());

  const auto expected = payload_size(encoding, n, elements);
  if (!expected) return fail(index_format("vector count and dimension overflow"));
  if (bytes.size() != *expected) {
    return fail(index_format("vector payload size mismatch: expected " + std::to_string(*expected) +
                             " bytes, got " + std::to_string(bytes.size())));
  }

  switch (encoding) {
    case VectorEncoding::F32: {
      F32 store;
      read_le<float>(bytes, store.values);
      return EncodedVectorStore(std::move(store));
    }
    case VectorEncoding::F16: {
      F16 store;
      read_le<std::uint16_t>(bytes, store.values);
      return EncodedVectorStore(std::move(store));
    }
    case VectorEncoding::BF16: {
      BF16 store;
      read_le<std::uint16_t>(bytes, store.values);
      return EncodedVectorStore(std::move(store));
    }
    default: {
      I8ScalarQuantized store;
      // The first `elements` bytes are the codes and the remaining 4n bytes the scales, which the
      // size check above guarantees.
      read_le<std::int8_t>(bytes.first(elements), store.codes);
      read_le<float>(bytes.subspan(elements), store.scales);
      return EncodedVectorStore(std::move(store));
    }
  }
}

// Bytes that to_payload_bytes would produce, saturating instead of wrapping: for example 1000 F16
// values give 2000, and an I8 store gives its codes plus 4 per scale.
std::uint64_t EncodedVectorStore::estimated_payload_bytes() const {
  return std::visit(
      [](const auto& store) -> std::uint64_t {
        if constexpr (requires { store.scales; }) {
          return saturating_add(store.codes.size(), saturating_mul64(store.scales.size(), 4));
        } else {
          return saturating_mul64(store.values.size(), sizeof(store.values[0]));
        }
      },
      data_);
}

}  // namespace tallowbridge
