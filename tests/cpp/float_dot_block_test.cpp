// The block kernels against the SimSIMD kernels they reproduce: every pair's
// score must carry the very bits SimSIMD's own compiled kernel returns, for
// every length (full vector steps, masked remainders, empty vectors), every
// tile shape, scattered rows and extreme values; and the store's block
// scoring must equal its single-pair scoring whichever kernel it uses.
#include <gtest/gtest.h>
#include <simsimd/simsimd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/vector/float_dot_block.h"
#include "core/vector/scoring.h"

using namespace tallowbridge;

namespace {

using PairKernel = void (*)(const void*, const void*, std::size_t, double*);

// SimSIMD's compiled kernel for `capability`, found by the lookup its
// dispatch uses (on processors where that kernel is the best one).
PairKernel simsimd_kernel(simsimd_datatype_t type, simsimd_capability_t capability) {
  simsimd_kernel_punned_t kernel = nullptr;
  simsimd_capability_t used = simsimd_cap_serial_k;
  simsimd_find_kernel_punned(simsimd_metric_dot_k, type, capability, simsimd_cap_any_k, &kernel,
                             &used);
  if (kernel == nullptr || used != capability) return nullptr;
  return reinterpret_cast<PairKernel>(reinterpret_cast<void (*)()>(kernel));
}

// Equal bits, except that any NaN equals any NaN: which operand's payload an
// instruction passes on depends on the form the compiler picked, and the
// store replaces a NaN score in any case.
bool same_result(double want, float got) {
  if (std::isnan(want)) return std::isnan(got);
  return std::bit_cast<std::uint64_t>(want) ==
         std::bit_cast<std::uint64_t>(static_cast<double>(got));
}

enum class Fill { Normal, Wide, Extremes };

float random_float(Fill fill, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const float extremes[] = {0.0f,
                            -0.0f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::denorm_min(),
                            -1e-40f,
                            std::numeric_limits<float>::max(),
                            1e20f,
                            -1e20f};
  switch (fill) {
    case Fill::Normal:
      return normal(rng);
    case Fill::Wide:  // subnormal to near overflow, so sums cancel, round and overflow
      return std::ldexp(normal(rng), static_cast<int>(rng() % 261) - 140);
    case Fill::Extremes:
      break;
  }
  return rng() % 8 == 0 ? extremes[rng() % std::size(extremes)] : normal(rng);
}

template <class Element>
Element element_of(float x) {
  if constexpr (std::is_same_v<Element, float>) {
    return x;
  } else {
    // The upper half of the binary32 pattern: the bfloat16 rounded toward
    // zero, or a binary16 with a like spread of magnitudes (Wide and Extremes
    // reach infinities, NaNs and subnormals of both).
    return static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(x) >> 16);
  }
}

template <class Element>
void expect_reproduces(float_dot_block::BlockKernel block, PairKernel reference) {
  std::vector<std::size_t> lengths(72);
  std::iota(lengths.begin(), lengths.end(), 0);
  for (std::size_t n : {127, 128, 129, 255, 383, 384, 385, 767, 1000, 1536}) lengths.push_back(n);

  std::mt19937 rng(7);
  for (Fill fill : {Fill::Normal, Fill::Wide, Fill::Extremes}) {
    for (std::size_t d : lengths) {
      // 1 to 4 queries per register tile and more; rows past a multiple of 4.
      for (std::size_t query_count : {1, 2, 3, 4, 5, 11}) {
        const std::size_t row_count = 9 + query_count % 3;
        const std::size_t stored = 13;
        std::vector<Element> queries(query_count * d);
        std::vector<Element> base(stored * d);
        for (auto& x : queries) x = element_of<Element>(random_float(fill, rng));
        for (auto& x : base) x = element_of<Element>(random_float(fill, rng));
        // Scattered, out of order and repeated rows.
        std::vector<std::uint64_t> rows(row_count);
        for (auto& r : rows) r = rng() % stored;
        std::vector<float> out(query_count * row_count);
        block(queries.data(), query_count, base.data(), rows.data(), row_count, d, out.data());
        for (std::size_t q = 0; q < query_count; ++q) {
          for (std::size_t i = 0; i < row_count; ++i) {
            double want = 0.0;
            reference(queries.data() + q * d, base.data() + rows[i] * d, d, &want);
            const float got = out[q * row_count + i];
            ASSERT_TRUE(same_result(want, got))
                << "d " << d << " query " << q << " of " << query_count << " row " << i
                << ": SimSIMD " << want << ", block " << got;
          }
        }
      }
    }
  }
}

TEST(FloatDotBlock, ReproducesSimsimdKernelsBitForBit) {
  struct Case {
    const char* name;
    float_dot_block::BlockKernel block;
    PairKernel reference;
    bool half;  // 16-bit elements
  };
  const Case cases[] = {
      {"f32 skylake", float_dot_block::skylake_f32(),
       simsimd_kernel(simsimd_datatype_f32_k, simsimd_cap_skylake_k), false},
      {"f16 sapphire", float_dot_block::sapphire_f16(),
       simsimd_kernel(simsimd_datatype_f16_k, simsimd_cap_sapphire_k), true},
      {"bf16 genoa", float_dot_block::genoa_bf16(),
       simsimd_kernel(simsimd_datatype_bf16_k, simsimd_cap_genoa_k), true},
  };
  int ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.block == nullptr || c.reference == nullptr) continue;  // not this processor
    ++ran;
    if (c.half) {
      expect_reproduces<std::uint16_t>(c.block, c.reference);
    } else {
      expect_reproduces<float>(c.block, c.reference);
    }
  }
  if (ran == 0) GTEST_SKIP() << "no block kernel runs on this processor";
}

TEST(FloatDotBlock, UsedExactlyWhereSimsimdDispatchesTheKernelItMirrors) {
  EXPECT_EQ(float_block_kernel_active(VectorEncoding::F32),
            float_dot_kernel_name(VectorEncoding::F32) == "skylake" &&
                float_dot_block::skylake_f32() != nullptr);
  EXPECT_EQ(float_block_kernel_active(VectorEncoding::BF16),
            float_dot_kernel_name(VectorEncoding::BF16) == "genoa" &&
                float_dot_block::genoa_bf16() != nullptr);
  EXPECT_EQ(float_block_kernel_active(VectorEncoding::F16),
            float_dot_kernel_name(VectorEncoding::F16) == "sapphire" &&
                float_dot_block::sapphire_f16() != nullptr);
  EXPECT_FALSE(float_block_kernel_active(VectorEncoding::I8ScalarQuantized));
}

// score_block against score_at, pair by pair, for every float encoding (the
// block kernels where they are active, the per-pair path elsewhere), with
// rows whose sums overflow (recomputed in order for f32, 0 for bf16 and f16)
// or are NaN, and contiguous and scattered rows.
TEST(FloatDotBlock, StoreBlockScoresEqualSinglePairScores) {
  std::mt19937 rng(11);
  for (VectorEncoding encoding : {VectorEncoding::F32, VectorEncoding::BF16, VectorEncoding::F16}) {
    for (std::size_t d : {0, 1, 15, 16, 17, 31, 33, 100, 384}) {
      SCOPED_TRACE(std::string(persisted_name(encoding)) + " d " + std::to_string(d));
      auto store = std::move(*EncodedVectorStore::create(encoding));
      const std::size_t stored = 23;
      for (std::size_t r = 0; r < stored; ++r) {
        std::vector<float> row(d);
        for (float& x : row) x = random_float(Fill::Normal, rng);
        // Query 2 has no value below 1, so these rows overflow against it.
        if (r % 7 == 3 && d > 1) row[0] = row[1] = 3e38f;
        if (r == 10 && d > 1) {
          row[0] = std::numeric_limits<float>::infinity();
          row[1] = -std::numeric_limits<float>::infinity();
        }
        store.push(row);
      }
      const std::size_t query_count = 6;
      EncodedQueryBatch batch(encoding, d);
      std::vector<EncodedQuery> queries;
      for (std::size_t q = 0; q < query_count; ++q) {
        std::vector<float> values(d);
        for (float& x : values) x = random_float(Fill::Normal, rng);
        if (q == 2) {
          for (float& x : values) x = std::abs(x) + 1.0f;
        }
        queries.push_back(std::move(*encode_query_owned(encoding, std::move(values))));
        ASSERT_TRUE(batch.append(queries.back()));
      }
      std::vector<std::uint64_t> contiguous(stored);
      std::iota(contiguous.begin(), contiguous.end(), 0);
      const std::vector<std::uint64_t> scattered = {5, 3, 22, 3, 10, 0, 17};
      for (const auto& rows : {contiguous, scattered}) {
        for (std::size_t first : {0, 1}) {
          const std::size_t count = query_count - first;
          std::vector<float> out(count * rows.size());
          ScoreBlockScratch scratch;
          ASSERT_TRUE(store.score_block(batch, first, count, rows, d, out.data(), scratch));
          for (std::size_t q = 0; q < count; ++q) {
            for (std::size_t i = 0; i < rows.size(); ++i) {
              const auto want = store.score_at(queries[first + q], rows[i], d);
              ASSERT_TRUE(want.has_value());
              EXPECT_EQ(std::bit_cast<std::uint32_t>(out[q * rows.size() + i]),
                        std::bit_cast<std::uint32_t>(*want))
                  << "query " << first + q << " row " << rows[i];
            }
          }
        }
      }
    }
  }
}

}  // namespace
