/*
 * Tests every int8 dot-product kernel variant, its rows form and its query-block form against a
 * plain reference that sums in 64 bits and wraps to 32 bits at the end. A parameterized fixture
 * looks up each variant's kernel in SetUp and skips the variant when it is not usable here, so
 * every TEST_P body may call kernel_ directly. Inputs come from a table of fills that stress the
 * sign extremes and are read from varying offsets into padded buffers. Outputs carry a guard
 * element so that writes past the end are caught. Separate tests cover the AMX tile path and which
 * variant the plain entry points dispatch to.
 */
#include "core/vector/dot_i8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace tallowbridge;

namespace {

// Independent of every kernel: 64-bit sum, reduced modulo 2^32 at the end.
std::int32_t reference_dot(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  // Each product is at most 16384 in size, so even very long inputs cannot overflow 64 bits, and
  // the sum is exact before the reduction.
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += std::int64_t{a[i]} * std::int64_t{b[i]};
  // Going through uint64 and then uint32 keeps the low 32 bits of the two's-complement sum, which
  // are then read back as a signed value, the same result a 32-bit accumulator gives.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(sum)));
}

std::vector<std::size_t> lengths_to_check() {
  std::vector<std::size_t> lengths;
  // Every length from 0 to 300 tests each small tail length. The larger lengths sit at, just below
  // and just above sizes such as 384 and 512, and 4099 is the largest length the buffers below
  // allow for.
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (std::size_t n : {383u, 384u, 385u, 511u, 512u, 768u, 1024u, 1536u, 4099u})
    lengths.push_back(n);
  return lengths;
}

// Inclusive ranges for the a and b elements; equal min and max fix every element to one value.
struct Fill {
  const char* name;
  int a_min, a_max, b_min, b_max;
};

// Random data plus the extremes where sign handling goes wrong: -128 has no
// positive counterpart, and (-128) * (-128) is the largest product.
constexpr Fill kFills[] = {
    {"random", -128, 127, -128, 127},      {"all -128", -128, -128, -128, -128},
    {"all 127", 127, 127, 127, 127},       {"-128 by 127", -128, -128, 127, 127},
    {"127 by -128", 127, 127, -128, -128}, {"extremes only", -128, 127, -128, 127},
};

class DotI8Variants : public ::testing::TestWithParam<DotI8Variant> {
 protected:
  // SetUp skips the test when this stays null, and a skip in SetUp stops the test body from
  // running, so the bodies never call a null kernel.
  DotI8Kernel kernel_ = nullptr;
  void SetUp() override {
    // Returns null for a variant that cannot run on this processor or architecture, which triggers
    // the skip below.
    kernel_ = dot_i8::kernel(GetParam());
    if (kernel_ == nullptr) {
      GTEST_SKIP() << std::string(dot_i8::variant_name(GetParam()))
                   << " is not available on this processor or architecture";
    }
  }
};

TEST_P(DotI8Variants, MatchesReferenceOverLengthsFillsAndAlignments) {
  std::mt19937 rng(1234);
  const std::size_t max_len = 4099;
  // Room for misaligned starts up to 63 bytes.
  std::vector<std::int8_t> a_buf(max_len + 64), b_buf(max_len + 64);
  for (const Fill& fill : kFills) {
    // This fill shares the random range, so only its name switches each element to a coin toss
    // between 127 and -128.
    const bool extremes_only = std::string(fill.name) == "extremes only";
    std::uniform_int_distribution<int> da(fill.a_min, fill.a_max), db(fill.b_min, fill.b_max);
    for (std::size_t i = 0; i < a_buf.size(); ++i) {
      a_buf[i] = static_cast<std::int8_t>(extremes_only ? (rng() & 1 ? 127 : -128) : da(rng));
      b_buf[i] = static_cast<std::int8_t>(extremes_only ? (rng() & 1 ? 127 : -128) : db(rng));
    }
    for (std::size_t n : lengths_to_check()) {
      // Offsets change with n so that starts land at many alignments. offset_a is at most 63 and
      // offset_b at most 60, so with n at most 4099 both reads stay inside the 4163-element
      // buffers.
      const std::size_t offset_a = n % 64, offset_b = (n * 7) % 61;
      const std::int8_t* a = a_buf.data() + offset_a;
      const std::int8_t* b = b_buf.data() + offset_b;
      const std::int32_t expected = reference_dot(a, b, n);
      ASSERT_EQ(kernel_(a, b, n), expected) << fill.name << ", n = " << n;
      // The portable kernel is held to the same reference on the same inputs, so it and the
      // variant must also agree with each other.
      ASSERT_EQ(dot_i8::portable(a, b, n), expected) << fill.name << ", n = " << n;
    }
  }
}

// The sum wraps in 32 bits exactly as a 32-bit lane accumulator would.
TEST_P(DotI8Variants, WrapsModulo32Bits) {
  const std::size_t n = 140'000;  // 140000 * 16384 > INT32_MAX
  std::vector<std::int8_t> a(n, -128), b(n, -128);
  // Every product is 16384, and the total of 2,293,760,000 must wrap to -2,001,207,296, as the
  // reference gives.
  EXPECT_EQ(kernel_(a.data(), b.data(), n), reference_dot(a.data(), b.data(), n));
  // With b all 127 the sum is -2,275,840,000, below INT32_MIN, and it must wrap upward to
  // 2,019,127,296.
  b.assign(n, 127);
  EXPECT_EQ(kernel_(a.data(), b.data(), n), reference_dot(a.data(), b.data(), n));
}

// The batch form of each variant against the reference, row by row: row
// groups and leftovers, every query block layout, unaligned starts.
TEST_P(DotI8Variants, RowsMatchReferenceRowByRow) {
  // Rows form: count rows of d elements stored back to back, with one dot product against the
  // query written per row into out.
  const DotI8RowsKernel rows_kernel = dot_i8::rows_kernel(GetParam());
  ASSERT_NE(rows_kernel, nullptr);
  std::mt19937 rng(77);
  const std::size_t dims[] = {0,   1,   15,  16,  31,  32,  33,  63,   64,  65,
                              129, 383, 384, 385, 511, 512, 513, 1536, 1537};
  const std::size_t counts[] = {0, 1, 3, 4, 5, 9};
  for (const Fill& fill : kFills) {
    const bool extremes_only = std::string(fill.name) == "extremes only";
    std::uniform_int_distribution<int> dq(fill.a_min, fill.a_max), dr(fill.b_min, fill.b_max);
    for (std::size_t d : dims) {
      for (std::size_t count : counts) {
        // The offsets, at most 63 and 62, fit in the 64 spare elements of each buffer and vary
        // with d and count to give different alignments.
        const std::size_t offset_q = (d + count) % 64, offset_r = (d * 5 + count) % 63;
        std::vector<std::int8_t> query_buf(d + 64), rows_buf(count * d + 64);
        for (auto& v : query_buf)
          v = static_cast<std::int8_t>(extremes_only ? (rng() & 1 ? 127 : -128) : dq(rng));
        for (auto& v : rows_buf)
          v = static_cast<std::int8_t>(extremes_only ? (rng() & 1 ? 127 : -128) : dr(rng));
        const std::int8_t* query = query_buf.data() + offset_q;
        const std::int8_t* rows = rows_buf.data() + offset_r;
        // One guard element past the output catches writes beyond count.
        std::vector<std::int32_t> out(count + 1, 0x5A5A5A5A), portable_out(count + 1, 0x5A5A5A5A);
        rows_kernel(query, rows, count, d, out.data());
        // The portable rows kernel runs on the same inputs and is held to the same reference.
        dot_i8::portable_rows(query, rows, count, d, portable_out.data());
        for (std::size_t r = 0; r < count; ++r) {
          const std::int32_t expected = reference_dot(query, rows + r * d, d);
          ASSERT_EQ(out[r], expected)
              << fill.name << ", d = " << d << ", count = " << count << ", row " << r;
          ASSERT_EQ(portable_out[r], expected) << fill.name << ", d = " << d << ", row " << r;
        }
        ASSERT_EQ(out[count], 0x5A5A5A5A) << "wrote past count: d = " << d << ", count = " << count;
      }
    }
  }
}

// The query-block form of each variant against the reference, pair by pair:
// every remainder of row groups and query groups, tails of every length,
// unaligned starts, and the extremes.
TEST_P(DotI8Variants, BlockMatchesReferencePairByPair) {
  // Block form: query_count queries against count rows, each d elements long, giving every
  // query-row pair.
  const DotI8BlockKernel block_kernel = dot_i8::block_kernel(GetParam());
  ASSERT_NE(block_kernel, nullptr);
  std::mt19937 rng(91);
  const std::size_t dims[] = {0, 1, 17, 63, 64, 65, 128, 383, 384, 385, 600};
  const std::size_t counts[] = {0, 1, 3, 4, 5, 9};
  // 70 queries leave a remainder after groups of any of the usual sizes. A zero in any count gives
  // an empty block, which must leave even out[0], the guard, untouched.
  const std::size_t query_counts[] = {0, 1, 3, 4, 5, 8, 70};
  for (const Fill& fill : kFills) {
    const bool extremes_only = std::string(fill.name) == "extremes only";
    std::uniform_int_distribution<int> dq(fill.a_min, fill.a_max), dr(fill.b_min, fill.b_max);
    for (std::size_t d : dims) {
      for (std::size_t count : counts) {
        for (std::size_t query_count : query_counts) {
          const std::size_t offset_q = (d + query_count) % 64, offset_r = (d * 3 + count) % 63;
          std::vector<std::int8_t> queries_buf(query_count * d + 64), rows_buf(count * d + 64);
          for (auto& v : queries_buf)
            v = static_cast<std::int8_t>(extremes_only ? (rng() & 1 ? 127 : -128) : dq(rng));
          for (auto& v : rows_buf)
            v = static_cast<std::int8_t>(extremes_only ? (rng() & 1 ? 127 : -128) : dr(rng));
          const std::int8_t* queries = queries_buf.data() + offset_q;
          const std::int8_t* rows = rows_buf.data() + offset_r;
          // Output is query-major: the dot product of query q with row r goes to q * count + r, so
          // out[cells] is the guard.
          const std::size_t cells = query_count * count;
          std::vector<std::int32_t> out(cells + 1, 0x5A5A5A5A);
          block_kernel(queries, query_count, rows, count, d, out.data());
          for (std::size_t q = 0; q < query_count; ++q) {
            for (std::size_t r = 0; r < count; ++r) {
              ASSERT_EQ(out[q * count + r], reference_dot(queries + q * d, rows + r * d, d))
                  << fill.name << ", d = " << d << ", " << query_count << " x " << count
                  << ", query " << q << ", row " << r;
            }
          }
          ASSERT_EQ(out[cells], 0x5A5A5A5A) << "wrote past the block: d = " << d;
        }
      }
    }
  }
}

// Shapes the AVX-512 block kernel hands to AMX tiles (a dimension that is a
// multiple of 64, 16 rows or more): full and partial blocks of 16 rows and of
// 16 queries, extreme and random codes.
TEST(DotI8Amx, BlockMatchesReferencePairByPair) {
  const DotI8BlockKernel block = dot_i8::block_kernel(DotI8Variant::Avx512Vnni);
  // The test runs only when both the AVX-512 VNNI block kernel and AMX-INT8 are present, since the
  // tile path is reached through that kernel.
  if (block == nullptr || !dot_i8::amx_available()) GTEST_SKIP() << "no AMX-INT8 here";
  std::mt19937 rng(5);
  for (const bool extremes : {false, true}) {
    // Row counts 17, 33 and 100 and query counts 17 and 40 leave partial groups of 16; for
    // example, 40 queries split as 16, 16 and 8. The buffers are used here without added offsets.
    for (std::size_t d : {64u, 384u, 640u}) {
      for (std::size_t count : {16u, 17u, 33u, 48u, 100u}) {
        for (std::size_t query_count : {1u, 16u, 17u, 40u}) {
          std::vector<std::int8_t> queries(query_count * d), rows(count * d);
          for (auto* v : {&queries, &rows}) {
            for (auto& x : *v) {
              // rng() % 256 - 128 spans the whole int8 range from -128 to 127.
              x = static_cast<std::int8_t>(extremes ? (rng() & 1 ? 127 : -128)
                                                    : static_cast<int>(rng() % 256) - 128);
            }
          }
          std::vector<std::int32_t> out(query_count * count + 1, 0x5A5A5A5A);
          block(queries.data(), query_count, rows.data(), count, d, out.data());
          for (std::size_t q = 0; q < query_count; ++q) {
            for (std::size_t r = 0; r < count; ++r) {
              ASSERT_EQ(out[q * count + r],
                        reference_dot(queries.data() + q * d, rows.data() + r * d, d))
                  << "d = " << d << ", " << query_count << " x " << count << ", query " << q
                  << ", row " << r;
            }
          }
          ASSERT_EQ(out.back(), 0x5A5A5A5A);
        }
      }
    }
  }
}

TEST_P(DotI8Variants, RowsWrapModulo32Bits) {
  const DotI8RowsKernel rows_kernel = dot_i8::rows_kernel(GetParam());
  ASSERT_NE(rows_kernel, nullptr);
  // With d at 140,001, every row's sum overflows 32 bits. Rows 0, 1 and 4 stay all -128 and pass
  // INT32_MAX at 2,293,776,384, while rows 2 and 3 are set to 127 and fall below INT32_MIN at
  // -2,275,856,256.
  const std::size_t d = 140'001;
  std::vector<std::int8_t> query(d, -128), rows(5 * d, -128);
  // Indices from 2d up to 4d cover exactly rows 2 and 3.
  for (std::size_t i = 2 * d; i < 4 * d; ++i) rows[i] = 127;
  std::vector<std::int32_t> out(5);
  rows_kernel(query.data(), rows.data(), 5, d, out.data());
  for (std::size_t r = 0; r < 5; ++r) {
    EXPECT_EQ(out[r], reference_dot(query.data(), rows.data() + r * d, d)) << "row " << r;
  }
}

INSTANTIATE_TEST_SUITE_P(AllVariants, DotI8Variants, ::testing::ValuesIn(dot_i8::kAllVariants),
                         [](const auto& variant) {
                           // gtest parameter names may hold only letters, digits and underscores,
                           // so the hyphens in variant names become underscores.
                           std::string name(dot_i8::variant_name(variant.param));
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

TEST(DotI8Dispatch, EntryPointUsesTheActiveAvailableVariant) {
  const DotI8Variant active = dot_i8::active_variant();
  // The active variant must have a kernel on this machine, so dispatch cannot have picked a
  // variant that is unavailable.
  ASSERT_NE(dot_i8::kernel(active), nullptr);
  RecordProperty("active_variant", std::string(dot_i8::variant_name(active)));
  // No available variant ranks above the active one.
#if defined(__x86_64__)
  if (dot_i8::kernel(DotI8Variant::Avx512Vnni) != nullptr) {
    // AVX-512 VNNI is treated here as the top x86-64 variant, so whenever it is available it must
    // be the one active.
    EXPECT_EQ(active, DotI8Variant::Avx512Vnni);
  }
#endif
  std::vector<std::int8_t> a(1000), b(1000);
  for (int i = 0; i < 1000; ++i) {
    // Multiplying by 37 and by 91 and keeping the low byte gives varied signed values without a
    // random generator.
    a[i] = static_cast<std::int8_t>(i * 37);
    b[i] = static_cast<std::int8_t>(i * 91 + 5);
  }
  for (std::size_t n : {0u, 1u, 17u, 384u, 1000u}) {
    // tallowbridge_dot_i8_aarch64_dotprod must match the reference for lengths from empty up to
    // the full 1000 elements.
    EXPECT_EQ(tallowbridge_dot_i8_aarch64_dotprod(a.data(), b.data(), n),
              reference_dot(a.data(), b.data(), n));
  }
  std::int32_t out[5] = {};
  // The first 200 elements of a serve as the query, and all 1000 elements of b serve as five rows
  // of 200.
  dot_i8_rows(a.data(), b.data(), 5, 200, out);
  for (std::size_t r = 0; r < 5; ++r) {
    EXPECT_EQ(out[r], reference_dot(a.data(), b.data() + r * 200, 200)) << "row " << r;
  }
}

}  // namespace
