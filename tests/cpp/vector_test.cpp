// Vocabularies, normalisation and the element encodings (f16, bf16, i8).
#include "core/vector/vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/vector/scoring.h"

using namespace tallowbridge;

namespace {

TEST(VectorNames, PersistedNamesRoundTripAndMatchExactly) {
  for (VectorMetric metric : {VectorMetric::DotProduct, VectorMetric::Cosine}) {
    EXPECT_EQ(metric_from_persisted_name(persisted_name(metric)), metric);
  }
  for (std::uint32_t number = 0; number < 5; ++number) {
    const auto encoding = encoding_from_number(number);
    ASSERT_TRUE(encoding.has_value());
    EXPECT_EQ(static_cast<std::uint32_t>(*encoding), number);
    EXPECT_EQ(encoding_from_persisted_name(persisted_name(*encoding)), encoding);
  }
  EXPECT_EQ(persisted_name(VectorMetric::DotProduct), "DotProduct");
  EXPECT_EQ(persisted_name(VectorEncoding::I8ScalarQuantized), "I8ScalarQuantized");
  EXPECT_EQ(persisted_name(VectorEncoding::BinaryQuantized), "BinaryQuantized");
  EXPECT_EQ(encoding_from_number(5), std::nullopt);

  // Persisted names are case-sensitive and have no aliases.
  for (const char* unknown : {"dotproduct", "cosine", "Dot_Product", "DotProduct ", ""}) {
    EXPECT_EQ(metric_from_persisted_name(unknown), std::nullopt) << unknown;
  }
  for (const char* unknown : {"f32", "bf16", "I8", "i8scalarquantized", "Binary", "F64"}) {
    EXPECT_EQ(encoding_from_persisted_name(unknown), std::nullopt) << unknown;
  }
  EXPECT_EQ(normalization_name(VectorMetric::Cosine), "unit_l2");
  EXPECT_EQ(normalization_name(VectorMetric::DotProduct), "none");
}

TEST(VectorNames, PythonNamesIgnoreAsciiCase) {
  const std::pair<const char*, VectorMetric> metrics[] = {
      {"dot_product", VectorMetric::DotProduct},
      {"DOT-PRODUCT", VectorMetric::DotProduct},
      {"DotProduct", VectorMetric::DotProduct},
      {"Cosine", VectorMetric::Cosine},
  };
  for (const auto& [name, metric] : metrics)
    EXPECT_EQ(metric_from_python_name(name), metric) << name;
  for (const char* unknown : {"dot product", "dot", "cos", "l2", "", "cosine "}) {
    EXPECT_EQ(metric_from_python_name(unknown), std::nullopt) << unknown;
  }

  const std::pair<const char*, VectorEncoding> encodings[] = {
      {"F32", VectorEncoding::F32},
      {"f16", VectorEncoding::F16},
      {"Bf16", VectorEncoding::BF16},
      {"I8", VectorEncoding::I8ScalarQuantized},
      {"I8ScalarQuantized", VectorEncoding::I8ScalarQuantized},
      {"i8_SCALAR_quantized", VectorEncoding::I8ScalarQuantized},
      {"binary", VectorEncoding::BinaryQuantized},
      {"BinaryQuantized", VectorEncoding::BinaryQuantized},
      {"binary_quantized", VectorEncoding::BinaryQuantized},
  };
  for (const auto& [name, encoding] : encodings) {
    EXPECT_EQ(encoding_from_python_name(name), encoding) << name;
  }
  for (const char* unknown : {"float32", "i8-scalar-quantized", "int8", "f64", "bf 16", ""}) {
    EXPECT_EQ(encoding_from_python_name(unknown), std::nullopt) << unknown;
  }
}

std::vector<std::uint32_t> bits_of(const std::vector<float>& values) {
  std::vector<std::uint32_t> bits;
  for (float v : values) bits.push_back(std::bit_cast<std::uint32_t>(v));
  return bits;
}

TEST(VectorNormalize, ScalesToUnitLength) {
  const std::vector<float> unit = normalize_unit_length(std::vector<float>{3.0f, -4.0f});
  EXPECT_EQ(unit, (std::vector<float>{0.6f, -0.8f}));
}

TEST(VectorNormalize, ZeroVectorsAreLeftAsTheyAre) {
  const std::vector<float> zeros{0.0f, -0.0f, 0.0f};
  EXPECT_EQ(bits_of(normalize_unit_length(zeros)), bits_of(zeros));
  EXPECT_TRUE(normalize_unit_length(std::vector<float>{}).empty());
}

// Each square of 2^-12 is 2^-24, exactly half an ulp of 1.0, so adding them to
// 1.0 one at a time (element order) never moves the sum: the scale is exactly
// 1 and the vector comes back unchanged. Any other order, pairwise or wider
// accumulation gives a sum above 1 and changes every value.
TEST(VectorNormalize, SumsSquaresInElementOrderInBinary32) {
  const float tiny = std::ldexp(1.0f, -12);
  const std::vector<float> values{1.0f, tiny, tiny, tiny, tiny, tiny, tiny, tiny, tiny};
  EXPECT_EQ(bits_of(normalize_unit_length(values)), bits_of(values));
}

// The rows form against the single-row form, bit for bit: 19 rows (two
// groups of eight and a tail) mixing ordinary values with the element-order
// case above, zero, NaN, infinite and subnormal rows.
TEST(VectorNormalize, RowsFormEqualsOneRowAtATime) {
  const std::size_t d = 9;
  const float tiny = std::ldexp(1.0f, -12);
  std::vector<std::vector<float>> rows;
  for (std::size_t r = 0; r < 19; ++r) {
    std::vector<float> row(d);
    for (std::size_t k = 0; k < d; ++k) {
      row[k] = std::sin(static_cast<float>(r * 31 + k * 7)) * static_cast<float>(r + 1);
    }
    rows.push_back(row);
  }
  rows[1] = {1.0f, tiny, tiny, tiny, tiny, tiny, tiny, tiny, tiny};
  rows[3].assign(d, 0.0f);
  rows[5][4] = std::numeric_limits<float>::quiet_NaN();
  rows[9][0] = std::numeric_limits<float>::infinity();
  rows[12].assign(d, std::numeric_limits<float>::denorm_min());
  rows[17].assign(d, 1e30f);  // the sum of squares overflows
  std::vector<float> together;
  std::vector<float> expected;
  for (const auto& row : rows) {
    together.insert(together.end(), row.begin(), row.end());
    const std::vector<float> unit = normalize_unit_length(row);
    expected.insert(expected.end(), unit.begin(), unit.end());
  }
  std::vector<float> out(together.size());
  normalize_unit_length_rows(together.data(), rows.size(), d, out.data());
  EXPECT_EQ(bits_of(out), bits_of(expected));
  normalize_unit_length_rows(together.data(), rows.size(), d, together.data());  // in place
  EXPECT_EQ(bits_of(together), bits_of(expected));
}

// ---------------------------------------------------------------- f16 / bf16

// The bit rule of simsimd_f32_to_f16, restated independently: add 0x1000 to
// the bits, then pick the result by the exponent e. For e == 143 (magnitudes
// that round to 65520 and up to just below 131072) the normal-range formula
// still applies and yields the all-ones exponent: infinity or a NaN pattern.
std::uint16_t reference_f16(std::uint32_t bits) {
  const std::uint32_t b = bits + 0x1000u;
  const std::uint32_t e = (b >> 23) & 0xFFu;
  const std::uint32_t m = b & 0x7FFFFFu;
  std::uint32_t result = (b >> 16) & 0x8000u;
  if (e >= 113 && e <= 143) {
    result |= ((e - 112) << 10) | (m >> 13);
  } else if (e >= 102 && e <= 112) {
    result |= (((m + 0x7FF000u) >> (125 - e)) + 1) >> 1;
  } else if (e > 143) {
    result |= 0x7FFFu;
  }
  return static_cast<std::uint16_t>(result);
}

std::uint16_t reference_bf16(std::uint32_t bits) {
  return static_cast<std::uint16_t>((bits + 0x8000u) >> 16);
}

// Converts the given bit patterns in chunks and reports the first few
// differences from the reference.
template <class Encode, class Reference, class Patterns>
void check_bit_patterns(Encode encode, Reference reference, std::uint64_t count, Patterns pattern) {
  constexpr std::uint64_t kChunk = 1u << 16;
  std::vector<float> input(kChunk);
  std::vector<std::uint16_t> output(kChunk);
  std::uint64_t mismatches = 0;
  for (std::uint64_t base = 0; base < count; base += kChunk) {
    const std::uint64_t n = std::min(kChunk, count - base);
    for (std::uint64_t i = 0; i < n; ++i) input[i] = std::bit_cast<float>(pattern(base + i));
    encode(std::span(input.data(), n), output.data());
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint32_t bits = pattern(base + i);
      if (output[i] != reference(bits) && ++mismatches <= 5) {
        ADD_FAILURE() << std::hex << "input 0x" << bits << ": got 0x" << output[i]
                      << ", expected 0x" << reference(bits);
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// Both rules depend only on bits 12 and up: the constants they add (0x1000,
// 0x7FF000, 0x8000) have zero low 12 bits, so nothing carries out of those
// bits, and every result shifts them away. Every combination of the 20 upper
// bits -- each sign, exponent and rounding position -- with the low 12 bits at
// zero, all ones and an arbitrary value therefore covers what all 2^32 inputs
// would, at a thousandth of the cost.
constexpr std::uint32_t kLowBits[] = {0x000, 0xFFF, 0x5A3};
std::uint32_t sampled_pattern(std::uint64_t index) {
  return static_cast<std::uint32_t>((index / 3) << 12) | kLowBits[index % 3];
}
constexpr std::uint64_t kSampledPatterns = (std::uint64_t{1} << 20) * 3;

TEST(EncodingF16, EveryExponentAndRoundingPositionFollowsTheBitRule) {
  check_bit_patterns(encode_f16, reference_f16, kSampledPatterns, sampled_pattern);
}

TEST(EncodingBF16, EveryExponentAndRoundingPositionFollowsTheBitRule) {
  check_bit_patterns(encode_bf16, reference_bf16, kSampledPatterns, sampled_pattern);
}

// All 2^32 inputs; about half a minute, so run on demand with
// --gtest_also_run_disabled_tests.
TEST(EncodingF16, DISABLED_EveryBinary32Pattern) {
  check_bit_patterns(encode_f16, reference_f16, std::uint64_t{1} << 32,
                     [](std::uint64_t i) { return static_cast<std::uint32_t>(i); });
}

TEST(EncodingBF16, DISABLED_EveryBinary32Pattern) {
  check_bit_patterns(encode_bf16, reference_bf16, std::uint64_t{1} << 32,
                     [](std::uint64_t i) { return static_cast<std::uint32_t>(i); });
}

TEST(EncodingF16, NotableValues) {
  struct Case {
    float input;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},
      {65520.0f, 0x7C00},   // rounds up into the e == 143 range: the infinity pattern
      {131008.0f, 0x7FFF},  // e == 143 with a full mantissa: a NaN pattern
      {1.0e6f, 0x7FFF},     // beyond: saturates to 0x7FFF, a NaN pattern
      {-std::numeric_limits<float>::infinity(), 0xFFFF},
      {std::ldexp(1.0f, -24), 0x0001},  // smallest subnormal
      {std::ldexp(1.0f, -26), 0x0000},  // below the subnormal range: zero
      {-0.0f, 0x8000},
  };
  for (const Case& c : cases) {
    std::uint16_t out = 0;
    encode_f16(std::span(&c.input, 1), &out);
    EXPECT_EQ(out, c.expected) << c.input;
  }
}

// ---------------------------------------------------------------- i8

struct QuantizationCase {
  const char* name;
  std::vector<float> values;
  std::vector<std::int8_t> codes;
  float scale;
};

std::vector<QuantizationCase> quantization_cases() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float denorm = std::numeric_limits<float>::denorm_min();
  return {
      {"all zero", {0.0f, -0.0f, 0.0f}, {0, 0, 0}, 0.0f},
      {"all -3", {-3.0f, -3.0f, -3.0f}, {-127, -127, -127}, 3.0f / 127.0f},
      // With m = 127 the scale is 1, so x * inv is x: ties go away from zero,
      // and 0.49999997 must not be rounded by adding 0.5.
      {"ties away from zero",
       {127.0f, 0.5f, -0.5f, 1.5f, 2.5f, -2.5f, 0.49999997f, -126.5f},
       {127, 1, -1, 2, 3, -3, 0, -127},
       1.0f},
      {"NaN ignored for the maximum and coded 0", {nan, 2.0f, -1.0f}, {0, 127, -64}, 2.0f / 127.0f},
      {"only NaN", {nan, nan}, {0, 0}, 0.0f},
      // m / 127 underflows to 0, so 1/scale is infinite and the codes clamp.
      {"scale underflows", {-denorm, denorm, 0.0f}, {-128, 127, 0}, 0.0f},
      // An infinite maximum makes inv zero: finite values code 0, infinity NaN -> 0.
      {"infinite value", {inf, 1.0f}, {0, 0}, inf},
  };
}

TEST(EncodingI8, QuantizesPerVector) {
  for (const QuantizationCase& c : quantization_cases()) {
    std::vector<std::int8_t> codes(c.values.size(), 99);
    const float scale = quantize_i8(c.values, codes.data());
    EXPECT_EQ(codes, c.codes) << c.name;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(scale), std::bit_cast<std::uint32_t>(c.scale)) << c.name;

    // Store rows and queries use the same rule.
    auto query = encode_query_owned(VectorEncoding::I8ScalarQuantized, c.values);
    ASSERT_TRUE(query.has_value());
    const auto& q = std::get<EncodedQuery::I8ScalarQuantized>(query->data());
    EXPECT_EQ(q.codes, c.codes) << c.name;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(q.scale), std::bit_cast<std::uint32_t>(c.scale))
        << c.name;

    auto store = EncodedVectorStore::create(VectorEncoding::I8ScalarQuantized);
    ASSERT_TRUE(store.has_value());
    store->push(c.values);
    const auto& rows = std::get<EncodedVectorStore::I8ScalarQuantized>(store->data());
    EXPECT_EQ(std::vector<std::int8_t>(rows.codes.begin(), rows.codes.end()), c.codes) << c.name;
    ASSERT_EQ(rows.scales.size(), 1u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(rows.scales[0]), std::bit_cast<std::uint32_t>(c.scale))
        << c.name;
  }
}

TEST(EncodingQuery, FloatEncodingsUseTheElementConversions) {
  const std::vector<float> values{1.0f, -0.33333334f, 65520.0f, 1.0e-30f, 3.0e38f};
  std::vector<std::uint16_t> f16(values.size()), bf16(values.size());
  encode_f16(values, f16.data());
  encode_bf16(values, bf16.data());

  auto q32 = encode_query_owned(VectorEncoding::F32, values);
  auto q16 = encode_query_owned(VectorEncoding::F16, values);
  auto qb16 = encode_query_owned(VectorEncoding::BF16, values);
  ASSERT_TRUE(q32 && q16 && qb16);
  EXPECT_EQ(bits_of(std::get<EncodedQuery::F32>(q32->data()).values), bits_of(values));
  EXPECT_EQ(std::get<EncodedQuery::F16>(q16->data()).values, f16);
  EXPECT_EQ(std::get<EncodedQuery::BF16>(qb16->data()).values, bf16);
  EXPECT_EQ(q16->encoding(), VectorEncoding::F16);
  EXPECT_EQ(q16->size(), values.size());

  const auto binary = encode_query_owned(VectorEncoding::BinaryQuantized, values);
  ASSERT_FALSE(binary.has_value());
  EXPECT_EQ(binary.error().kind(), ErrorKind::UnsupportedEncoding);
  EXPECT_EQ(binary.error().message(), "unsupported vector encoding 'BinaryQuantized'");
}

}  // namespace
