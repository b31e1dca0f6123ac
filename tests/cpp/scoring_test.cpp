// The encoded vector store: scoring, payload bytes and row selection.
#include "core/vector/scoring.h"

#include <gtest/gtest.h>
#include <simsimd/simsimd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/vector/vector.h"

using namespace tallowbridge;

namespace {

// The encodings that EncodedVectorStore::create accepts; BinaryQuantized is left out because
// creating a store for it fails.
constexpr VectorEncoding kStoreEncodings[] = {VectorEncoding::F32, VectorEncoding::F16,
                                              VectorEncoding::BF16,
                                              VectorEncoding::I8ScalarQuantized};
// Used to push row offsets, counts and byte sizes past the range of size_t.
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

std::string name_of(VectorEncoding encoding) { return std::string(persisted_name(encoding)); }

// Compares floats by bit pattern, so that -0.0 and 0.0 are told apart and a NaN can equal itself.
std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// A seeded mt19937 makes the rows repeatable. Each row of normal samples is normalised in place,
// so dot products approximate cosines.
std::vector<std::vector<float>> random_unit_rows(std::size_t rows, std::size_t d, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> out(rows, std::vector<float>(d));
  for (auto& row : out) {
    for (float& v : row) v = normal(rng);
    normalize_unit_length_in_place(row);
  }
  return out;
}

// Uses a non-fatal EXPECT because ASSERT_* can only be used in a function returning void.
EncodedVectorStore make_store(VectorEncoding encoding,
                              const std::vector<std::vector<float>>& rows) {
  auto store = EncodedVectorStore::create(encoding);
  EXPECT_TRUE(store.has_value());
  for (const auto& row : rows) store->push(row);
  return std::move(*store);
}

// Encodes the query with the same encoding as the store it will be scored against.
EncodedQuery make_query(VectorEncoding encoding, std::vector<float> values) {
  auto query = encode_query_owned(encoding, std::move(values));
  EXPECT_TRUE(query.has_value());
  return std::move(*query);
}

// What SimSIMD's public, self-dispatching entry points give for one row,
// with the store's rules for non-finite results applied.
float expected_float_score(const EncodedQuery& query, const EncodedVectorStore& store,
                           std::size_t row, std::size_t d) {
  // The SimSIMD entry points write their result as a double.
  double raw = 0.0;
  switch (query.encoding()) {
    case VectorEncoding::F32: {
      const float* q = std::get<EncodedQuery::F32>(query.data()).values.data();
      const float* r = std::get<EncodedVectorStore::F32>(store.data()).values.data() + row * d;
      simsimd_dot_f32(q, r, d, &raw);
      // For F32, a result that is finite after narrowing to float is taken as is.
      if (std::isfinite(static_cast<float>(raw))) return static_cast<float>(raw);
      // Otherwise the sum is redone in plain binary32, so overflow keeps its sign or becomes NaN
      // instead of turning into 0.
      return detail::dot_f32_sequential(q, r, d);
    }
    case VectorEncoding::F16: {
      const auto* q = std::get<EncodedQuery::F16>(query.data()).values.data();
      const auto* r = std::get<EncodedVectorStore::F16>(store.data()).values.data() + row * d;
      simsimd_dot_f16(q, r, d, &raw);
      break;
    }
    // Only BF16 reaches this branch; the i8 encoding goes through expected_i8_score.
    default: {
      const auto* q = std::get<EncodedQuery::BF16>(query.data()).values.data();
      const auto* r = std::get<EncodedVectorStore::BF16>(store.data()).values.data() + row * d;
      simsimd_dot_bf16(q, r, d, &raw);
      break;
    }
  }
  // For F16 and BF16, any result that is not finite after narrowing scores 0.
  const float narrowed = static_cast<float>(raw);
  return std::isfinite(narrowed) ? narrowed : 0.0f;
}

// Integer dot product of the codes, scaled by the query scale and then by the row scale. This
// multiplication order must match the store's for a bit-exact comparison.
float expected_i8_score(const EncodedQuery& query, const EncodedVectorStore& store, std::size_t row,
                        std::size_t d) {
  const auto& q = std::get<EncodedQuery::I8ScalarQuantized>(query.data());
  const auto& s = std::get<EncodedVectorStore::I8ScalarQuantized>(store.data());
  std::int64_t dot = 0;
  // Each product is at most 128·128 = 16384 in size, so an int64 sum cannot overflow at these
  // dimensions.
  for (std::size_t i = 0; i < d; ++i) dot += std::int64_t{q.codes[i]} * s.codes[row * d + i];
  return s.scales[row] * (static_cast<float>(dot) * q.scale);
}

// The Python name "binary" maps to BinaryQuantized, which has no store.
TEST(StoreCreate, BinaryQuantizedHasNoStore) {
  const auto binary = encoding_from_python_name("binary");
  ASSERT_EQ(binary, VectorEncoding::BinaryQuantized);
  const auto store = EncodedVectorStore::create(*binary);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind(), ErrorKind::UnsupportedEncoding);
  EXPECT_EQ(store.error().message(), "unsupported vector encoding 'BinaryQuantized'");

  // A fresh store reports 0 rows at any dimension and an empty payload.
  for (VectorEncoding encoding : kStoreEncodings) {
    const auto empty = EncodedVectorStore::create(encoding);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->encoding(), encoding);
    EXPECT_EQ(empty->row_count(3), 0u);
    EXPECT_EQ(empty->estimated_payload_bytes(), 0u);
    EXPECT_TRUE(empty->to_payload_bytes().empty());
  }
}

// Scores come from SimSIMD's own dispatch (float encodings) or the exact
// integer formula (i8), bit for bit, and the batch form agrees with score_at.
TEST(StoreScoring, MatchesKernelsAndBatchForm) {
  // The dimensions cover a single element, odd lengths and larger ones; the seed equals d, so each
  // size gets its own rows.
  for (std::size_t d : {1u, 7u, 33u, 384u, 1000u}) {
    const auto rows = random_unit_rows(6, d, static_cast<unsigned>(d));
    const auto query_values = random_unit_rows(1, d, 99)[0];
    for (VectorEncoding encoding : kStoreEncodings) {
      const EncodedVectorStore store = make_store(encoding, rows);
      const EncodedQuery query = make_query(encoding, query_values);
      ASSERT_EQ(store.row_count(d), rows.size());
      std::vector<float> batch(rows.size(), -1.0f);
      // Fills all six rows in one call; every slot is then checked against score_at.
      ASSERT_TRUE(store.score_rows(query, 0, rows.size(), d, batch.data()));
      for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto score = store.score_at(query, r, d);
        ASSERT_TRUE(score.has_value());
        const float expected = encoding == VectorEncoding::I8ScalarQuantized
                                   ? expected_i8_score(query, store, r, d)
                                   : expected_float_score(query, store, r, d);
        EXPECT_EQ(bits(*score), bits(expected)) << name_of(encoding) << " d=" << d << " row " << r;
        EXPECT_EQ(bits(batch[r]), bits(*score)) << name_of(encoding) << " d=" << d << " row " << r;
        // Unit vectors: every encoding approximates the true cosine.
        double cosine = 0.0;
        for (std::size_t i = 0; i < d; ++i) cosine += double{query_values[i]} * rows[r][i];
        // 0.02 is the accepted gap from the double-precision cosine for every encoding.
        EXPECT_NEAR(*score, cosine, 0.02) << name_of(encoding) << " d=" << d;
      }
    }
  }
}

// Listed rows in any order (repeats, descending, more than a group) score
// exactly as score_at; a row past the data makes the call fail untouched.
TEST(StoreScoring, ListedRowsMatchScoreAt) {
  for (std::size_t d : {1u, 33u, 384u}) {
    const auto rows = random_unit_rows(150, d, static_cast<unsigned>(d) + 7);
    const auto query_values = random_unit_rows(1, d, 5)[0];
    std::vector<std::uint64_t> listed;
    // The first 50 entries run down from 149 to 2 in steps of 3.
    for (std::uint64_t r = 0; r < 150; r += 3) listed.push_back(149 - r);
    // Then 75 ascending even rows from 0 to 148, and finally a repeat of 149, making 126 entries.
    for (std::uint64_t r = 0; r < 150; r += 2) listed.push_back(r);
    listed.push_back(listed.front());
    for (VectorEncoding encoding : kStoreEncodings) {
      const EncodedVectorStore store = make_store(encoding, rows);
      const EncodedQuery query = make_query(encoding, query_values);
      ScoreBlockScratch scratch;
      // One extra slot holds a -7 sentinel to catch writes past the list.
      std::vector<float> out(listed.size() + 1, -7.0f);
      ASSERT_TRUE(store.score_listed(query, listed, d, out.data(), scratch));
      EXPECT_EQ(out.back(), -7.0f) << "wrote past the list";
      for (std::size_t i = 0; i < listed.size(); ++i) {
        ASSERT_EQ(bits(out[i]), bits(*store.score_at(query, listed[i], d)))
            << name_of(encoding) << " d=" << d << " row " << listed[i];
      }
      // Row 3 exists, but 150 is one past the last of the 150 rows.
      std::vector<std::uint64_t> past = {3, 150};
      std::vector<float> untouched(2, -7.0f);
      EXPECT_FALSE(store.score_listed(query, past, d, untouched.data(), scratch))
          << name_of(encoding);
      // The whole list is checked before anything is written, so even the valid first slot keeps
      // its sentinel.
      EXPECT_EQ(untouched[0], -7.0f);
      // An empty list succeeds and writes nothing.
      EXPECT_TRUE(store.score_listed(query, {}, d, untouched.data(), scratch));
    }
  }
}

// Raw quantised rows (extreme codes included) scored through the batch form
// agree bit for bit with score_at, across block boundaries and offsets.
TEST(StoreScoring, QuantisedBatchMatchesScoreAtOnRawCodes) {
  std::mt19937 rng(4321);
  std::uniform_int_distribution<int> code(-128, 127);
  std::uniform_real_distribution<float> scale(1e-4f, 0.05f);
  // The dimensions include 0 and values on each side of 384.
  for (std::size_t d : {0u, 1u, 15u, 383u, 384u, 385u, 1536u}) {
    // Fewer rows at the largest dimension keep the payload small.
    const std::size_t n = d > 512 ? 70 : 600;
    // Payload layout: n·d code bytes for all rows first, then one float scale per row.
    std::vector<std::uint8_t> payload(n * d + n * sizeof(float));
    for (std::size_t i = 0; i < n * d; ++i) {
      // Every fourth row of extremes only.
      const int v = (i / (d == 0 ? 1 : d)) % 4 == 3 ? (rng() & 1 ? 127 : -128) : code(rng);
      payload[i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(v));
    }
    for (std::size_t r = 0; r < n; ++r) {
      const float s = scale(rng);
      // memcpy writes the float scale into the byte buffer at any alignment.
      std::memcpy(payload.data() + n * d + r * sizeof(float), &s, sizeof(float));
    }
    const auto store =
        EncodedVectorStore::from_payload_bytes(VectorEncoding::I8ScalarQuantized, n, d, payload);
    ASSERT_TRUE(store.has_value());
    for (int q_kind = 0; q_kind < 2; ++q_kind) {
      std::vector<std::int8_t> codes(d);
      // The second query kind uses all -128 codes, the largest magnitude a code can have.
      for (auto& c : codes) c = static_cast<std::int8_t>(q_kind == 0 ? code(rng) : -128);
      // Built straight from codes and a scale, without going through encode_query_owned.
      const EncodedQuery query(EncodedQuery::I8ScalarQuantized{codes, 0.0123f});
      for (auto [first, count] :
           {std::pair<std::size_t, std::size_t>{0, n}, {3, n - 5}, {n - 1, 1}}) {
        std::vector<float> batch(count + 1, -7.0f);
        ASSERT_TRUE(store->score_rows(query, first, count, d, batch.data()));
        EXPECT_EQ(batch[count], -7.0f) << "wrote past count";
        for (std::size_t i = 0; i < count; ++i) {
          const auto score = store->score_at(query, first + i, d);
          ASSERT_TRUE(score.has_value());
          ASSERT_EQ(bits(batch[i]), bits(*score)) << "d=" << d << " row " << first + i;
          ASSERT_EQ(bits(*score), bits(expected_i8_score(query, *store, first + i, d)))
              << "d=" << d;
        }
      }
    }
  }
}

TEST(StoreScoring, NonFiniteResults) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> big(4, 1.0e30f);
  std::vector<float> negative_big(4, -1.0e30f);

  // F32: an overflowing SimSIMD result is recomputed in binary32 and keeps its sign.
  const auto f32 = make_store(VectorEncoding::F32, {big, negative_big});
  const auto q32 = make_query(VectorEncoding::F32, big);
  // Four products of 1e30·1e30 = 1e60 exceed binary32, so the fallback sum is +inf, and -inf for
  // the negated row.
  EXPECT_EQ(f32.score_at(q32, 0, 4), inf);
  EXPECT_EQ(f32.score_at(q32, 1, 4), -inf);
  // ... and whatever that sum is, NaN included.
  const auto f32_nan = make_store(VectorEncoding::F32, {{inf, inf}});
  const auto q32_mixed = make_query(VectorEncoding::F32, {1.0f, -1.0f});
  const auto nan_score = f32_nan.score_at(q32_mixed, 0, 2);
  ASSERT_TRUE(nan_score.has_value());
  EXPECT_TRUE(std::isnan(*nan_score));

  // BF16 products of 1e30 overflow binary32 in every kernel: score 0.
  const auto bf16 = make_store(VectorEncoding::BF16, {big, negative_big});
  const auto qb16 = make_query(VectorEncoding::BF16, big);
  // Unlike F32, BF16 has no fallback, so the overflowed result scores 0.
  EXPECT_EQ(bf16.score_at(qb16, 0, 4), 0.0f);
  EXPECT_EQ(bf16.score_at(qb16, 1, 4), 0.0f);

  // F16: 60000^2 overflows where the kernel accumulates in binary16; whatever
  // the kernel, a non-finite result scores 0 and a NaN element too.
  const std::vector<float> large(4, 60000.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto f16 = make_store(VectorEncoding::F16, {large, {nan, 1.0f, 1.0f, 1.0f}});
  const auto q16 = make_query(VectorEncoding::F16, large);
  for (std::size_t row : {0u, 1u}) {
    const auto score = f16.score_at(q16, row, 4);
    ASSERT_TRUE(score.has_value());
    EXPECT_TRUE(std::isfinite(*score));
    EXPECT_EQ(bits(*score), bits(expected_float_score(q16, f16, row, 4)));
  }
  // Row 1 holds a NaN element, so its score is forced to 0.
  EXPECT_EQ(f16.score_at(q16, 1, 4), 0.0f);
}

TEST(StoreScoring, ZeroVectorsScoreZero) {
  const auto rows = random_unit_rows(3, 8, 5);
  // Signed zeros in the query must not produce a -0.0 score.
  const std::vector<float> zero_query{-0.0f, 0.0f, -0.0f, 0.0f, 0.0f, -0.0f, 0.0f, 0.0f};
  for (VectorEncoding encoding : kStoreEncodings) {
    auto store = make_store(encoding, rows);
    // Row 3 is an all-zero stored vector.
    store.push(std::vector<float>(8, 0.0f));
    const auto query = make_query(encoding, normalize_unit_length(zero_query));
    const auto nonzero_query = make_query(encoding, random_unit_rows(1, 8, 6)[0]);
    for (std::size_t r = 0; r < 4; ++r) {
      // EXPECT_EQ treats -0.0 and 0.0 as equal here, so it checks the value, not the sign.
      EXPECT_EQ(store.score_at(query, r, 8), 0.0f) << name_of(encoding) << " row " << r;
    }
    EXPECT_EQ(store.score_at(nonzero_query, 3, 8), 0.0f) << name_of(encoding);
  }
  const auto i8 = make_store(VectorEncoding::I8ScalarQuantized, {std::vector<float>(8, 0.0f)});
  // An all-zero row is stored with scale 0.
  EXPECT_EQ(std::get<EncodedVectorStore::I8ScalarQuantized>(i8.data()).scales[0], 0.0f);
}

TEST(StoreScoring, UnscorableRowsGiveNone) {
  const std::size_t d = 4;
  const auto rows = random_unit_rows(3, d, 7);
  for (VectorEncoding encoding : kStoreEncodings) {
    const auto store = make_store(encoding, rows);
    const auto query = make_query(encoding, rows[0]);
    const auto short_query = make_query(encoding, {1.0f, 0.0f, 0.0f});
    const VectorEncoding other =
        encoding == VectorEncoding::F32 ? VectorEncoding::F16 : VectorEncoding::F32;
    const auto other_query = make_query(other, rows[0]);
    struct Case {
      const char* what;
      const EncodedQuery* query;
      std::size_t row;
      std::size_t d;
    };
    // With d = 4, kMax/2·4 overflows. kMax/4 = 2^62-1 times 4 gives 2^64-4, which fits, but adding
    // d reaches 2^64 and overflows.
    const Case cases[] = {
        {"row beyond the end", &query, 3, d},
        {"row far beyond the end", &query, 1000, d},
        {"r*d overflows", &query, kMax / 2, d},
        {"r*d+d overflows", &query, kMax / 4, d},
        {"query of another encoding", &other_query, 0, d},
        {"query of another length", &short_query, 0, d},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(store.score_at(*c.query, c.row, c.d), std::nullopt)
          << name_of(encoding) << ": " << c.what;
      float out = 0.0f;
      EXPECT_FALSE(store.score_rows(*c.query, c.row, 1, c.d, &out))
          << name_of(encoding) << ": " << c.what;
    }
    std::vector<float> out(3);
    EXPECT_TRUE(store.score_rows(query, 0, 3, d, out.data()));
    // Rows 1 to 3 fail because row 3 is past the end.
    EXPECT_FALSE(store.score_rows(query, 1, 3, d, out.data())) << name_of(encoding);
    // first + count overflows.
    EXPECT_FALSE(store.score_rows(query, 1, kMax, d, out.data())) << name_of(encoding);
    // An empty range that starts at the row count succeeds.
    EXPECT_TRUE(store.score_rows(query, 3, 0, d, out.data())) << name_of(encoding);
  }
}

// A quantised row needs its scale as well as its codes.
TEST(StoreScoring, QuantisedRowWithoutScaleIsUnscorable) {
  // One row at d = 2 stores two codes and one scale.
  const auto store = make_store(VectorEncoding::I8ScalarQuantized, {{1.0f, 2.0f}});
  const auto query = make_query(VectorEncoding::I8ScalarQuantized, {1.0f, 2.0f});
  EXPECT_TRUE(store.score_at(query, 0, 2).has_value());
  // At dimension 1, row 1 lies inside the two codes, but there is only one scale.
  const auto narrow = make_query(VectorEncoding::I8ScalarQuantized, {1.0f});
  EXPECT_TRUE(store.score_at(narrow, 0, 1).has_value());
  // At d = 1 the code for row 1 exists, but scales[1] does not.
  EXPECT_EQ(store.score_at(narrow, 1, 1), std::nullopt);
}

// The binary32 fallback adds products one by one from -0.0, without fusing.
TEST(StoreScoring, SequentialFallbackIsPlainBinary32) {
  // tiny² = 2^-24. Added to 1 one at a time, each rounds back to 1 (ties to even). Adding the four
  // products together first would give 2^-22, which does not round away.
  const float tiny = std::ldexp(1.0f, -12);
  const std::vector<float> ones{1.0f, tiny, tiny, tiny, tiny};
  EXPECT_EQ(detail::dot_f32_sequential(ones.data(), ones.data(), ones.size()), 1.0f);

  // (1 + 2^-12)^2 rounds to 1 + 2^-11, cancelling the first product exactly;
  // a fused multiply-add would leave 2^-24.
  const float a[] = {1.0f, 1.0f + tiny};
  const float b[] = {-(1.0f + 2 * tiny), 1.0f + tiny};
  // The sum starts at -0.0, then adds -(1 + 2^-11) and +(1 + 2^-11); exact cancellation gives +0.0
  // under round-to-nearest.
  EXPECT_EQ(bits(detail::dot_f32_sequential(a, b, 2)), bits(0.0f));

  const float negative_zero = -0.0f, one = 1.0f;
  // -0.0·1 added to the -0.0 start stays -0.0, and an empty sum returns the start itself.
  EXPECT_TRUE(std::signbit(detail::dot_f32_sequential(&negative_zero, &one, 1)));
  EXPECT_TRUE(std::signbit(detail::dot_f32_sequential(nullptr, nullptr, 0)));
}

// ---------------------------------------------------------------- payload

TEST(StorePayload, SizesAndLittleEndianLayout) {
  const std::vector<std::vector<float>> rows{{1.0f, -2.0f, 0.5f}, {0.0f, 3.0f, -1.0f}};
  // Two rows of three values: 4, 2 and 2 bytes per value, and for i8 six code bytes plus two
  // 4-byte scales make 14.
  const std::pair<VectorEncoding, std::size_t> sizes[] = {{VectorEncoding::F32, 24},
                                                          {VectorEncoding::F16, 12},
                                                          {VectorEncoding::BF16, 12},
                                                          {VectorEncoding::I8ScalarQuantized, 14}};
  for (const auto& [encoding, size] : sizes) {
    const auto store = make_store(encoding, rows);
    EXPECT_EQ(store.to_payload_bytes().size(), size) << name_of(encoding);
    EXPECT_EQ(store.estimated_payload_bytes(), size) << name_of(encoding);
  }

  using Bytes = std::vector<std::uint8_t>;
  // IEEE binary32 1.0 is 0x3F800000 and -2.0 is 0xC0000000, written little-endian.
  EXPECT_EQ(make_store(VectorEncoding::F32, {{1.0f, -2.0f}}).to_payload_bytes(),
            (Bytes{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}));
  // binary16 1.0 is 0x3C00 and -2.0 is 0xC000.
  EXPECT_EQ(make_store(VectorEncoding::F16, {{1.0f, -2.0f}}).to_payload_bytes(),
            (Bytes{0x00, 0x3C, 0x00, 0xC0}));
  // bfloat16 keeps the upper half of binary32: 0x3F80 and 0xC000.
  EXPECT_EQ(make_store(VectorEncoding::BF16, {{1.0f, -2.0f}}).to_payload_bytes(),
            (Bytes{0x80, 0x3F, 0x00, 0xC0}));
  // Codes of both rows first, then the scales (127/127 = 1.0 and 254/127 = 2.0).
  EXPECT_EQ(make_store(VectorEncoding::I8ScalarQuantized, {{127.0f, -1.0f}, {254.0f, 2.0f}})
                .to_payload_bytes(),
            (Bytes{0x7F, 0xFF, 0x7F, 0x01, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40}));
}

TEST(StorePayload, RoundTripKeepsBytesAndScores) {
  const std::size_t d = 5;
  const auto rows = random_unit_rows(4, d, 11);
  for (VectorEncoding encoding : kStoreEncodings) {
    const auto store = make_store(encoding, rows);
    const auto bytes = store.to_payload_bytes();
    const auto loaded = EncodedVectorStore::from_payload_bytes(encoding, rows.size(), d, bytes);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->encoding(), encoding);
    EXPECT_EQ(loaded->row_count(d), rows.size());
    // Reloading and writing out again reproduces the same bytes.
    EXPECT_EQ(loaded->to_payload_bytes(), bytes) << name_of(encoding);
    const auto query = make_query(encoding, rows[1]);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      EXPECT_EQ(bits(*loaded->score_at(query, r, d)), bits(*store.score_at(query, r, d)));
    }
  }
  // Zero rows with an empty span is a valid payload at any dimension.
  const auto empty =
      EncodedVectorStore::from_payload_bytes(VectorEncoding::I8ScalarQuantized, 0, 384, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->row_count(384), 0u);
}

TEST(StorePayload, ReadingRejectsBadSizesInOrder) {
  // A 13-byte buffer; each case reads only its first size bytes.
  const std::vector<std::uint8_t> bytes(13);
  struct Case {
    VectorEncoding encoding;
    std::size_t n, d, size;
    ErrorKind kind;
    const char* message;
  };
  // Expected sizes: 2·3 codes + 2·4 scale bytes = 14; 2·3·4 = 24 for F32; 1·3·2 = 6 for BF16.
  const Case cases[] = {
      {VectorEncoding::I8ScalarQuantized, 2, 3, 13, ErrorKind::InvalidIndexFormat,
       "invalid index format: vector payload size mismatch: expected 14 bytes, got 13"},
      {VectorEncoding::F32, 2, 3, 13, ErrorKind::InvalidIndexFormat,
       "invalid index format: vector payload size mismatch: expected 24 bytes, got 13"},
      {VectorEncoding::BF16, 1, 3, 0, ErrorKind::InvalidIndexFormat,
       "invalid index format: vector payload size mismatch: expected 6 bytes, got 0"},
      {VectorEncoding::F16, kMax, 2, 0, ErrorKind::InvalidIndexFormat,
       "invalid index format: vector count and dimension overflow"},
      // n*d fits but the byte size does not.
      {VectorEncoding::F32, kMax / 2, 1, 0, ErrorKind::InvalidIndexFormat,
       "invalid index format: vector count and dimension overflow"},
      {VectorEncoding::I8ScalarQuantized, kMax / 4, 1, 0, ErrorKind::InvalidIndexFormat,
       "invalid index format: vector count and dimension overflow"},
      // The overflow check comes first, for every encoding.
      {VectorEncoding::BinaryQuantized, kMax, 2, 0, ErrorKind::InvalidIndexFormat,
       "invalid index format: vector count and dimension overflow"},
      {VectorEncoding::BinaryQuantized, 2, 3, 13, ErrorKind::UnsupportedEncoding,
       "unsupported vector encoding 'BinaryQuantized'"},
  };
  for (const Case& c : cases) {
    const auto store = EncodedVectorStore::from_payload_bytes(c.encoding, c.n, c.d,
                                                              std::span(bytes.data(), c.size));
    ASSERT_FALSE(store.has_value()) << c.message;
    EXPECT_EQ(store.error().kind(), c.kind);
    EXPECT_EQ(store.error().message(), c.message);
  }
}

// ---------------------------------------------------------------- selection

TEST(StoreSelectRows, CopiesListedRowsInListOrder) {
  const std::size_t d = 3;
  const auto rows = random_unit_rows(4, d, 21);
  for (VectorEncoding encoding : kStoreEncodings) {
    const auto store = make_store(encoding, rows);
    // Repeats are allowed, and the order of the picks is kept.
    const std::size_t picks[] = {2, 0, 2};
    const auto selected = store.select_rows(picks, d);
    ASSERT_TRUE(selected.has_value());
    // The expected result is a store freshly built from the picked rows in pick order.
    const auto expected = make_store(encoding, {rows[2], rows[0], rows[2]});
    EXPECT_EQ(selected->to_payload_bytes(), expected.to_payload_bytes()) << name_of(encoding);
    EXPECT_EQ(selected->row_count(d), 3u);

    // An empty selection still gives a store of the same encoding.
    const auto none = store.select_rows({}, d);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->encoding(), encoding);
    EXPECT_EQ(none->row_count(d), 0u);
    EXPECT_TRUE(none->to_payload_bytes().empty());
  }
}

TEST(StoreSelectRows, MissingRowFailsAndLeavesSourceUntouched) {
  const std::size_t d = 3;
  const auto rows = random_unit_rows(2, d, 22);
  for (VectorEncoding encoding : kStoreEncodings) {
    const auto store = make_store(encoding, rows);
    const auto before = store.to_payload_bytes();
    struct Case {
      std::size_t row;
      std::string message;
    };
    const Case cases[] = {
        {2,
         "invalid index format: vector row 2 is unavailable for compaction at dimension 3; "
         "reload the index from its last saved snapshot before retrying compaction"},
        {kMax,
         "invalid index format: vector row 18446744073709551615 is unavailable for "
         "compaction at dimension 3; reload the index from its last saved snapshot before "
         "retrying compaction"},
    };
    for (const Case& c : cases) {
      // The bad pick sits between two valid ones; the message names it and the dimension.
      const std::size_t picks[] = {1, c.row, 0};
      const auto selected = store.select_rows(picks, d);
      ASSERT_FALSE(selected.has_value());
      EXPECT_EQ(selected.error().kind(), ErrorKind::InvalidIndexFormat);
      EXPECT_EQ(selected.error().message(), c.message) << name_of(encoding);
    }
    // A failed selection leaves the source's payload unchanged.
    EXPECT_EQ(store.to_payload_bytes(), before) << name_of(encoding);
  }
}

TEST(StoreReserve, SaturatesAndNeverFails) {
  for (VectorEncoding encoding : kStoreEncodings) {
    auto store = make_store(encoding, {});
    // Counts whose size in values overflows are accepted without error.
    store.reserve_rows(kMax, 384);
    store.reserve_rows(kMax / 2, 2);
    store.reserve_rows(1000, 384);
    // After these reservations the store still accepts and counts a row.
    store.push(std::vector<float>(384, 0.5f));
    EXPECT_EQ(store.row_count(384), 1u) << name_of(encoding);
  }
}

}  // namespace
