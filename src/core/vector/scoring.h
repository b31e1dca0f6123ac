// The encoded vector store: every embedding of an index in one contiguous,
// row-major array in the index's encoding, and the scoring of a query against
// its rows.
//
// The store records neither its dimension nor its row count: the owner passes
// the dimension d to every operation, and row r occupies elements r*d to
// r*d + d - 1 (for the quantised encoding also scale r). Scoring is the dot
// product of query and row in the store's encoding; under the cosine metric
// both sides were normalised beforehand, so the metric never enters here.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/vector/dot_i8.h"
#include "core/vector/vector.h"

namespace tallowbridge {

namespace detail {

// Allocates on cache-line boundaries so that every row of a 64-byte-multiple
// dimension starts a cache line and vector loads never straddle two. Large
// arrays (a scan's working set) are placed on 2 MiB boundaries and offered to
// the kernel for transparent huge pages: a full scan then takes a TLB miss
// per 2 MiB instead of per 4 KiB, which otherwise stalls the dependent dot
// products far more than a plain streaming read.
void* allocate_store_array(std::size_t bytes);
void deallocate_store_array(void* p, std::size_t bytes);

template <class T>
struct StoreArrayAllocator {
  using value_type = T;

  StoreArrayAllocator() = default;
  template <class U>
  StoreArrayAllocator(const StoreArrayAllocator<U>&) {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
    std::size_t bytes = 0;
    // An impossible size saturates, and the allocation then fails as usual.
    if (__builtin_mul_overflow(n, sizeof(T), &bytes)) bytes = std::size_t(-1);
    return static_cast<T*>(allocate_store_array(bytes));
  }
  void deallocate(T* p, std::size_t n) { deallocate_store_array(p, n * sizeof(T)); }

  // resize() default-initialises: every caller overwrites the new elements
  // at once, so zero-filling hundreds of megabytes first would be wasted.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const StoreArrayAllocator<U>&) const {
    return true;
  }
};

template <class T>
using StoreArray = std::vector<T, StoreArrayAllocator<T>>;

// SimSIMD dense kernel signature (a, b, n, result as double).
using FloatDotKernel = void (*)(const void* a, const void* b, std::size_t n, double* result);

// SimSIMD's own choice of dot kernel for each float element type, looked up
// once (on first use) from its capability probe and then called directly.
struct FloatDotKernels {
  std::atomic<FloatDotKernel> f32;
  std::atomic<FloatDotKernel> f16;
  std::atomic<FloatDotKernel> bf16;
};
extern FloatDotKernels float_dot_kernels;

// Sum of a[i] * b[i] in binary32, in element order, starting from -0.0.
float dot_f32_sequential(const float* a, const float* b, std::size_t n);

}  // namespace detail

// Element conversions used by push and query encoding: SimSIMD's bit-pattern
// conversions simsimd_f32_to_f16 and simsimd_f32_to_bf16, element by element.
void encode_f16(std::span<const float> values, std::uint16_t* out);
void encode_bf16(std::span<const float> values, std::uint16_t* out);

// Per-vector scalar quantisation: writes values.size() codes and returns the
// scale (m / 127 for the largest magnitude m, NaN ignored; 0 for a zero
// vector). Codes round half away from zero, clamp to -128..127, NaN -> 0.
float quantize_i8(std::span<const float> values, std::int8_t* codes);

// The SimSIMD capability whose dot kernel scores a float encoding
// ("skylake", "sapphire", "genoa", "haswell", "serial", ...).
std::string_view float_dot_kernel_name(VectorEncoding encoding);

// Whether EncodedVectorStore::score_block scores `encoding` with a block
// kernel that reproduces SimSIMD's dispatched per-pair kernel bit for bit
// (rather than calling that kernel pair by pair).
bool float_block_kernel_active(VectorEncoding encoding);

class EncodedQuery {
 public:
  struct F32 {
    std::vector<float> values;
  };
  struct F16 {
    std::vector<std::uint16_t> values;  // binary16 bit patterns
  };
  struct BF16 {
    std::vector<std::uint16_t> values;  // bfloat16 bit patterns
  };
  struct I8ScalarQuantized {
    std::vector<std::int8_t> codes;
    float scale = 0.0f;
  };
  // Alternatives in VectorEncoding order.
  using Data = std::variant<F32, F16, BF16, I8ScalarQuantized>;

  explicit EncodedQuery(Data data) : data_(std::move(data)) {}

  VectorEncoding encoding() const { return static_cast<VectorEncoding>(data_.index()); }
  const Data& data() const { return data_; }
  // Number of encoded values.
  std::size_t size() const;

 private:
  friend class EncodedVectorStore;
  Data data_;
};

// Encodes a query (already normalised under Cosine) with the same rules as
// EncodedVectorStore::push. UnsupportedEncoding for BinaryQuantized.
Result<EncodedQuery> encode_query_owned(VectorEncoding encoding, std::vector<float> values);

// The queries of one batch, each encoded as EncodedQuery, laid out one after
// another so that a block of them can be scored against a block of rows.
class EncodedQueryBatch {
 public:
  EncodedQueryBatch(VectorEncoding encoding, std::size_t d) : encoding_(encoding), d_(d) {}

  // Appends a query of length d in the batch's encoding; false (nothing
  // appended) otherwise.
  bool append(const EncodedQuery& query);

  VectorEncoding encoding() const { return encoding_; }
  std::size_t size() const { return count_; }

 private:
  friend class EncodedVectorStore;
  VectorEncoding encoding_;
  std::size_t d_;
  std::size_t count_ = 0;
  std::vector<float> f32_;
  std::vector<std::uint16_t> half_;  // binary16 or bfloat16 bit patterns
  std::vector<std::int8_t> codes_;
  std::vector<float> scales_;
};

// Working memory of EncodedVectorStore::score_block, reused across calls.
struct ScoreBlockScratch {
  std::vector<std::int8_t> codes;
  std::vector<float> scales;
  std::vector<std::int32_t> dots;
};

class EncodedVectorStore {
 public:
  struct F32 {
    detail::StoreArray<float> values;
  };
  struct F16 {
    detail::StoreArray<std::uint16_t> values;  // binary16 bit patterns
  };
  struct BF16 {
    detail::StoreArray<std::uint16_t> values;  // bfloat16 bit patterns
  };
  struct I8ScalarQuantized {
    detail::StoreArray<std::int8_t> codes;
    detail::StoreArray<float> scales;  // one per row
  };
  // Alternatives in VectorEncoding order.
  using Data = std::variant<F32, F16, BF16, I8ScalarQuantized>;

  // An empty store; UnsupportedEncoding for BinaryQuantized.
  static Result<EncodedVectorStore> create(VectorEncoding encoding);

  VectorEncoding encoding() const { return static_cast<VectorEncoding>(data_.index()); }
  const Data& data() const { return data_; }

  // Rows of dimension d held (for the quantised store: its number of scales;
  // 0 for a float store when d is 0).
  std::size_t row_count(std::size_t d) const;

  // Appends one encoded row. The row's length is the dimension.
  void push(std::span<const float> row);
  // Appends `count` rows of `d` values stored one after another, each
  // encoded exactly as push encodes it.
  void push_rows(const float* rows, std::size_t count, std::size_t d);
  // Drops every row from `rows` on (nothing when there are fewer).
  void truncate_rows(std::size_t rows, std::size_t d);

  // Reserves room for n more rows of dimension d (n*d saturates). Only a hint:
  // a reservation that cannot be honoured is skipped.
  void reserve_rows(std::size_t n, std::size_t d);

  // Dot product of `query` with row `row`, or none when the row cannot be
  // scored: position overflow, row beyond the stored data, another encoding,
  // or a query whose length is not d. Allocates nothing; it also prefetches
  // the memory a little past the row, which a scan in row order will read
  // next.
  std::optional<float> score_at(const EncodedQuery& query, std::size_t row, std::size_t d) const;

  // Scores rows first_row .. first_row + count - 1 into out[0 .. count - 1],
  // each exactly as score_at would. Returns false, writing nothing, when
  // score_at would return none for any row of the range.
  bool score_rows(const EncodedQuery& query, std::size_t first_row, std::size_t count,
                  std::size_t d, float* out) const;

  // Scores the listed rows, in any order, into out[0 .. rows.size() - 1],
  // each exactly as score_at would. Returns false, writing nothing, when
  // score_at would return none for any of them. Rows are requested a few
  // ahead of scoring (and nothing past them); quantised rows are gathered a
  // group at a time into `scratch` and scored by the row-batch kernel.
  bool score_listed(const EncodedQuery& query, std::span<const std::uint64_t> rows,
                    std::size_t d, float* out, ScoreBlockScratch& scratch) const;

  // Scores queries first_query .. first_query + query_count - 1 of `queries`
  // against the listed rows: out[q * rows.size() + i] is exactly what
  // score_at(query first_query + q, rows[i], d) returns. Returns false,
  // writing nothing, when score_at would return none for any pair. Each row
  // is read once for all the queries, so a block of rows and queries small
  // enough for the cache is scored at the speed of arithmetic.
  bool score_block(const EncodedQueryBatch& queries, std::size_t first_query,
                   std::size_t query_count, std::span<const std::uint64_t> rows, std::size_t d,
                   float* out, ScoreBlockScratch& scratch) const;

  // A new store of the same encoding with the listed rows, in list order.
  Result<EncodedVectorStore> select_rows(std::span<const std::size_t> rows, std::size_t d) const;

  // Little-endian payload: the elements row after row; for the quantised
  // store the codes, then one binary32 scale per row.
  std::vector<std::uint8_t> to_payload_bytes() const;
  // A store laid out for a payload of exactly `payload_bytes` holding n rows
  // of dimension d, its elements not yet written; none when no such payload
  // exists (the payload reader then reports why) or on big-endian hosts.
  // Filling payload_spans() in order with the payload bytes gives the store
  // from_payload_bytes would build, without an intermediate copy.
  static std::optional<EncodedVectorStore> for_payload(VectorEncoding encoding, std::size_t n,
                                                       std::size_t d, std::uint64_t payload_bytes);
  // The store's element arrays as writable bytes, in payload order.
  std::vector<std::span<std::uint8_t>> payload_spans();
  // The payload as views of the store's own arrays, in order, on
  // little-endian hosts (where their bytes are the payload); none elsewhere.
  std::optional<std::vector<std::span<const std::uint8_t>>> payload_views() const;

  static Result<EncodedVectorStore> from_payload_bytes(VectorEncoding encoding, std::size_t n,
                                                       std::size_t d,
                                                       std::span<const std::uint8_t> bytes);

  // Size of the payload in bytes (saturating).
  std::uint64_t estimated_payload_bytes() const;

 private:
  explicit EncodedVectorStore(Data data) : data_(std::move(data)) {}

  Data data_;
};

// ---------------------------------------------------------------- hot path

namespace detail {

inline float score_f32(const float* query, const float* row, std::size_t d) {
  double result = 0.0;
  float_dot_kernels.f32.load(std::memory_order_relaxed)(query, row, d, &result);
  const float score = static_cast<float>(result);
  if (std::isfinite(score)) [[likely]]
    return score;
  return dot_f32_sequential(query, row, d);
}

inline float score_half(const std::atomic<FloatDotKernel>& kernel, const std::uint16_t* query,
                        const std::uint16_t* row, std::size_t d) {
  double result = 0.0;
  kernel.load(std::memory_order_relaxed)(query, row, d, &result);
  const float score = static_cast<float>(result);
  return std::isfinite(score) ? score : 0.0f;
}

inline float score_i8(const std::int8_t* query, float query_scale, const std::int8_t* row,
                      float row_scale, std::size_t d) {
  const std::int32_t dot = tallowbridge_dot_i8_aarch64_dotprod(query, row, d);
  return row_scale * (static_cast<float>(dot) * query_scale);
}

// A scan asks for the row this many bytes ahead while it scores the current
// one, so memory requests keep flowing while the dot product's dependency
// chain occupies the core. Measured on 384-dimensional rows of every
// encoding; a longer distance starts to evict what it fetched.
inline constexpr std::uintptr_t kScanPrefetchBytes = 1536;

template <class T>
inline void prefetch_ahead(const T* row, std::size_t d) {
  // Integer arithmetic: the address may lie past the array, where a prefetch
  // is harmless but pointer arithmetic would not be.
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(row) + kScanPrefetchBytes;
  const std::uintptr_t end = start + d * sizeof(T);
  for (std::uintptr_t p = start & ~std::uintptr_t{63}; p < end; p += 64) {
    __builtin_prefetch(reinterpret_cast<const void*>(p), 0, 3);
  }
}

// Elements [begin, end) of `rows` consecutive rows starting at `first`, or
// false on overflow.
inline bool row_span(std::size_t first, std::size_t rows, std::size_t d, std::size_t& begin,
                     std::size_t& end) {
  std::size_t count = 0;
  return !__builtin_mul_overflow(first, d, &begin) && !__builtin_mul_overflow(rows, d, &count) &&
         !__builtin_add_overflow(begin, count, &end);
}

}  // namespace detail

inline std::optional<float> EncodedVectorStore::score_at(const EncodedQuery& query, std::size_t row,
                                                         std::size_t d) const {
  std::size_t begin = 0;
  std::size_t end = 0;
  if (!detail::row_span(row, 1, d, begin, end)) return std::nullopt;
  if (query.data_.index() != data_.index()) return std::nullopt;
  switch (data_.index()) {
    case 0: {
      const auto& values = std::get_if<0>(&data_)->values;
      const auto& q = std::get_if<0>(&query.data_)->values;
      if (end > values.size() || q.size() != d) return std::nullopt;
      detail::prefetch_ahead(values.data() + begin, d);
      return detail::score_f32(q.data(), values.data() + begin, d);
    }
    case 1: {
      const auto& values = std::get_if<1>(&data_)->values;
      const auto& q = std::get_if<1>(&query.data_)->values;
      if (end > values.size() || q.size() != d) return std::nullopt;
      detail::prefetch_ahead(values.data() + begin, d);
      return detail::score_half(detail::float_dot_kernels.f16, q.data(), values.data() + begin, d);
    }
    case 2: {
      const auto& values = std::get_if<2>(&data_)->values;
      const auto& q = std::get_if<2>(&query.data_)->values;
      if (end > values.size() || q.size() != d) return std::nullopt;
      detail::prefetch_ahead(values.data() + begin, d);
      return detail::score_half(detail::float_dot_kernels.bf16, q.data(), values.data() + begin, d);
    }
    default: {
      const auto& store = *std::get_if<3>(&data_);
      const auto& q = *std::get_if<3>(&query.data_);
      if (end > store.codes.size() || row >= store.scales.size() || q.codes.size() != d) {
        return std::nullopt;
      }
      detail::prefetch_ahead(store.codes.data() + begin, d);
      return detail::score_i8(q.codes.data(), q.scale, store.codes.data() + begin,
                              store.scales[row], d);
    }
  }
}

}  // namespace tallowbridge
