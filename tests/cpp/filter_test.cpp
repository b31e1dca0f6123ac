/*
 * Checks that the metadata filter's two paths agree: Filter::matches judges one row's MetadataMap,
 * while a MetadataFilterIndex filled by insert or assign returns candidate offsets that must
 * contain every match. The fixture puts integer, float, timestamp, string and boolean values under
 * shared field names, so kind distinctions and numeric ranges are both exercised. Later tests
 * cover removal and the payload estimate, assign against repeated insert, OffsetSet against
 * std::set, and CandidateScope's choice between a bitset and an array.
 */
#include "core/filter/filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "core/corpus/candidate_scope.h"
#include "core/filter/metadata_index.h"
#include "core/filter/offset_set.h"

using namespace tallowbridge;

namespace {

// One-letter builders keep the case tables short; each wraps one MetadataValue factory, so S("1"),
// I(1) and F(1.0) are three distinct values throughout these tests.
MetadataValue S(std::string v) { return MetadataValue::string(std::move(v)); }
MetadataValue I(std::int64_t v) { return MetadataValue::integer(v); }
MetadataValue F(double v) { return MetadataValue::floating(v); }
MetadataValue B(bool v) { return MetadataValue::boolean(v); }
MetadataValue T(std::int64_t v) { return MetadataValue::timestamp_millis(v); }

// Offsets 0..7 with varied metadata.
std::vector<MetadataMap> fixture() {
  // A row's position is its offset both in matching and in the index. Under year, row 2 holds the
  // timestamp 2022 and row 3 the string "2021"; the expected sets show range filters counting the
  // timestamp as numeric and skipping the string. Row 7 has no fields at all.
  return {
      {{"year", I(2021)}, {"lang", S("en")}},
      {{"year", F(2021.5)}, {"lang", S("de")}},
      {{"year", T(2022)}},
      {{"year", S("2021")}, {"lang", S("en")}},
      {{"year", I(2019)}, {"draft", B(true)}},
      {{"score", F(1.0)}},
      {{"score", I(1)}},
      {},
  };
}

// Returns the offsets of the rows the filter accepts, in row order. An error result fails the test
// through EXPECT_TRUE, and that row is then left out rather than counted.
std::vector<std::uint64_t> matching(const Filter& filter, const std::vector<MetadataMap>& rows) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto r = filter.matches(rows[i]);
    EXPECT_TRUE(r.has_value());
    if (r && *r) out.push_back(i);
  }
  return out;
}

}  // namespace

TEST(Filter, MatchesAndCandidateSetsAgree) {
  const auto rows = fixture();
  MetadataFilterIndex index;
  for (std::size_t i = 0; i < rows.size(); ++i) index.insert(i, rows[i]);

  struct Case {
    const char* name;
    Filter filter;
    std::vector<std::uint64_t> expected;
  };
  // Expected offsets follow from the fixture. Rows without lang (2, 4, 5, 6, 7) count as not equal
  // to "en". Range bounds are inclusive at both ends, so I(2020) to I(2022) takes the timestamp
  // 2022 in row 2. No row holds a zero score, so the -0.0 case is empty. An And with no operands
  // accepts every row; an Or with none accepts no row.
  const std::vector<Case> cases = {
      {"eq string", Filter::Eq{"lang", S("en")}, {0, 3}},
      {"ne includes absent", Filter::Ne{"lang", S("en")}, {1, 2, 4, 5, 6, 7}},
      {"integer is not float", Filter::Eq{"score", I(1)}, {6}},
      {"float is not integer", Filter::Eq{"score", F(1.0)}, {5}},
      {"negative zero equals zero", Filter::Eq{"score", F(-0.0)}, {}},
      {"in", Filter::In{"lang", {S("de"), S("en"), S("fr")}}, {0, 1, 3}},
      {"in empty", Filter::In{"lang", {}}, {}},
      {"exists", Filter::Exists{"draft"}, {4}},
      {"range over numeric kinds", Filter::Range{"year", I(2020), I(2022)}, {0, 1, 2}},
      {"range open above", Filter::Range{"year", I(2021), std::nullopt}, {0, 1, 2}},
      {"range open below", Filter::Range{"year", std::nullopt, F(2020.0)}, {4}},
      {"empty range", Filter::Range{"year", I(2023), I(2020)}, {}},
      {"and",
       Filter::And{{Filter::Exists{"lang"}, Filter::Range{"year", I(2000), I(2030)}}},
       {0, 1}},
      {"or", Filter::Or{{Filter::Eq{"lang", S("de")}, Filter::Exists{"draft"}}}, {1, 4}},
      {"empty and matches all", Filter::And{{}}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"empty or matches none", Filter::Or{{}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matching(c.filter, rows), c.expected);
    // The outer result is an error or a success; inside it, an empty optional means the index
    // cannot narrow the filter and every row must be evaluated. Containment is checked only when a
    // set is present.
    auto candidates = index.candidate_set(c.filter);
    ASSERT_TRUE(candidates.has_value());
    if (*candidates) {
      // The candidate set is a superset of the matches.
      for (std::uint64_t offset : c.expected) EXPECT_TRUE((*candidates)->contains(offset));
    }
  }
  // Narrow filters give exact candidate sets.
  auto eq = index.candidate_offsets(Filter::Eq{"lang", S("en")});
  // candidate_offsets returns the set as a sorted vector; for one equality it is exact, offsets 0
  // and 3, not merely a superset.
  ASSERT_TRUE(eq && *eq);
  EXPECT_EQ(**eq, (std::vector<std::uint64_t>{0, 3}));
  // A lower bound of 2023 above an upper bound of 2020 yields a present but empty set, not "cannot
  // narrow".
  auto empty_range = index.candidate_set(Filter::Range{"year", I(2023), I(2020)});
  ASSERT_TRUE(empty_range && *empty_range);
  EXPECT_TRUE((*empty_range)->empty());
  // The empty And accepts every row, so the outer result succeeds but carries no set.
  auto and_none = index.candidate_set(Filter::And{{}});
  ASSERT_TRUE(and_none);
  EXPECT_FALSE(and_none->has_value());
}

// A range bound must be numeric. The string "2020" makes candidate_set fail with the field named
// in its message, and makes matches fail for any row that has the field.
TEST(Filter, NonNumericRangeBoundIsAnError) {
  const Filter bad = Filter::Range{"year", S("2020"), std::nullopt};
  MetadataFilterIndex empty;
  auto candidates = empty.candidate_set(bad);
  ASSERT_FALSE(candidates);
  EXPECT_EQ(candidates.error().message(), "invalid range filter for metadata field 'year'");
  EXPECT_FALSE(bad.matches({{"year", I(2021)}}));
  auto absent = bad.matches({});  // absent field: no bound is evaluated
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // Inside And/Or the error ends the computation.
  EXPECT_FALSE(empty.candidate_set(Filter::Or{{Filter::Exists{"x"}, bad}}));
  // A boolean upper bound is refused in the same way, even with a numeric lower bound beside it.
  EXPECT_FALSE(Filter(Filter::Range{"year", I(1), B(true)}).matches({{"year", I(2)}}));
}

// An equality on an infinite value gets an empty candidate set although offset 0 holds that value;
// a range bounded by minus infinity is left to per-row evaluation; a stored infinity is never a
// range candidate.
TEST(Filter, NonFiniteValues) {
  const double inf = std::numeric_limits<double>::infinity();
  MetadataFilterIndex index;
  index.insert(0, {{"x", F(inf)}});
  index.insert(1, {{"x", F(5.0)}});
  // A non-finite equality value has an empty candidate set.
  auto eq = index.candidate_set(Filter::Eq{"x", F(inf)});
  ASSERT_TRUE(eq && *eq);
  EXPECT_TRUE((*eq)->empty());
  // A non-finite range bound cannot be narrowed by the index.
  auto range = index.candidate_set(Filter::Range{"x", F(-inf), std::nullopt});
  ASSERT_TRUE(range);
  EXPECT_FALSE(range->has_value());
  // Infinite values are not range candidates.
  auto finite = index.candidate_offsets(Filter::Range{"x", I(0), std::nullopt});
  ASSERT_TRUE(finite && *finite);
  EXPECT_EQ(**finite, (std::vector<std::uint64_t>{1}));
}

// Two rows share lang "en"; only row 0 has n and only row 1 has ok, so removing row 0 must drop
// n's entries and keep lang's.
TEST(MetadataFilterIndex, RemoveRestoresAndEstimates) {
  MetadataFilterIndex index;
  const MetadataMap a = {{"lang", S("en")}, {"n", I(3)}};
  const MetadataMap b = {{"lang", S("en")}, {"ok", B(true)}};
  index.insert(0, a);
  index.insert(1, b);
  // offsets 2*8; "lang" 4 + present 16 + value "en" (16 + 2); "n" 1 + 8 + (8 + 8) + number (8 + 8);
  // "ok" 2 + 8 + (8 + 1)
  EXPECT_EQ(index.estimated_payload_bytes(), 16u + (4 + 16 + 18) + (1 + 8 + 16 + 16) + (2 + 8 + 9));
  // remove is given the same map the offset was inserted with. Afterwards n is still listed in
  // field_indexes, with empty present, values and numbers sets.
  index.remove(0, a);
  EXPECT_EQ(index.offsets().to_vector(), (std::vector<std::uint64_t>{1}));
  const auto& n = index.field_indexes().at("n");
  EXPECT_TRUE(n.present.empty());
  EXPECT_TRUE(n.values.empty());
  EXPECT_TRUE(n.numbers.empty());
  // Row 1 still holds "en", so the shared value set shrinks to {1} instead of vanishing.
  EXPECT_EQ(index.equals_set("lang", S("en")).to_vector(), (std::vector<std::uint64_t>{1}));
}

// Building from all chunks at once gives the index that inserting them one
// by one gives: values that only look alike stay apart (1 and 1.0, "1"),
// -0.0 and 0.0 share a value, NaN and infinities are values but no numbers;
// fields come and go between chunks, and sets span array and bitmap blocks.
TEST(MetadataFilterIndex, AssignEqualsInsertingEachChunk) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<MetadataValue> values = {
      S("en"), S("de"), S("1"), I(1),    F(1.0),   F(-0.0), F(0.0), F(nan),
      F(inf),  B(true), B(false), T(1), I(-5), F(-2.5), T(-7)};
  // The fixed seed makes the generated data, and so any failure, repeatable.
  std::mt19937_64 rng(5);
  std::vector<std::uint64_t> offsets;
  // Offsets 0 to 8999 are consecutive; the rest start at 70000 with gaps of 1 to 97 up to 400000.
  for (std::uint64_t o = 0; o < 9000; ++o) offsets.push_back(o);        // dense block
  for (std::uint64_t o = 70000; o < 400000; o += 1 + rng() % 97) offsets.push_back(o);
  std::vector<MetadataMap> maps;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    MetadataMap m;
    // lang draws from the three strings, n from index 3 onward (no strings), a from any value;
    // dense holds 0 or 1 in the first 9000 rows only; sparse sits on every thousandth row, with a
    // value that falls as i grows.
    if (i % 5 != 0) m.emplace("lang", values[rng() % 3]);
    if (rng() % 3 != 0) m.emplace("n", values[3 + rng() % (values.size() - 3)]);
    if (i % 7 == 0) m.emplace("a", values[rng() % values.size()]);
    if (i < 9000) m.emplace("dense", I(static_cast<std::int64_t>(i % 2)));
    if (i % 1000 == 0) m.emplace("sparse", F(static_cast<double>(offsets.size() - i)));
    maps.push_back(std::move(m));
  }
  MetadataFilterIndex one_by_one;
  std::vector<std::pair<std::uint64_t, const MetadataMap*>> chunks;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    one_by_one.insert(offsets[i], maps[i]);
    chunks.emplace_back(offsets[i], &maps[i]);
  }
  MetadataFilterIndex assigned;
  // The field stale at offset 3 must be gone after assign, since the comparison below requires
  // both indexes to list the same fields.
  assigned.insert(3, {{"stale", I(1)}});  // replaced
  // assign takes (offset, pointer) pairs that point into maps, which stays alive and unchanged
  // across the call.
  assigned.assign(chunks);

  EXPECT_EQ(assigned.offsets(), one_by_one.offsets());
  const auto& got = assigned.field_indexes();
  const auto& want = one_by_one.field_indexes();
  ASSERT_EQ(got.size(), want.size());
  // The two field maps are walked in step, so both must iterate in the same order; the size check
  // above keeps g in range.
  for (auto g = got.begin(), w = want.begin(); w != want.end(); ++g, ++w) {
    SCOPED_TRACE(w->first);
    EXPECT_EQ(g->first, w->first);
    EXPECT_EQ(g->second.present, w->second.present);
    ASSERT_EQ(g->second.values.size(), w->second.values.size());
    for (auto gv = g->second.values.begin(), wv = w->second.values.begin();
         wv != w->second.values.end(); ++gv, ++wv) {
      EXPECT_TRUE(gv->first == wv->first);
      EXPECT_EQ(gv->second, wv->second);
    }
    ASSERT_EQ(g->second.numbers.size(), w->second.numbers.size());
    for (auto gn = g->second.numbers.begin(), wn = w->second.numbers.begin();
         wn != w->second.numbers.end(); ++gn, ++wn) {
      EXPECT_EQ(gn->first.key(), wn->first.key());
      EXPECT_EQ(gn->second, wn->second);
    }
  }
  EXPECT_EQ(assigned.estimated_payload_bytes(), one_by_one.estimated_payload_bytes());
  // An empty list empties the index.
  assigned.assign({});
  EXPECT_TRUE(assigned.offsets().empty());
  EXPECT_TRUE(assigned.field_indexes().empty());
}

// Each round checks two random sets against std::set after every insert and erase, then through
// union, intersection and difference.
TEST(OffsetSet, BehavesLikeStdSet) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 4; ++round) {
    OffsetSet a, b;
    std::set<std::uint64_t> ra, rb;
    // Dense and sparse regions force both block forms and conversions.
    const std::uint64_t span = round % 2 == 0 ? 70000 : 1u << 22;
    for (int i = 0; i < 20000; ++i) {
      const std::uint64_t x = rng() % span, y = rng() % span;
      // insert and erase return whether the set changed, like std::set's insert().second and an
      // erase count of one.
      EXPECT_EQ(a.insert(x), ra.insert(x).second);
      EXPECT_EQ(b.insert(y), rb.insert(y).second);
      if (i % 3 == 0) {
        const std::uint64_t z = rng() % span;
        EXPECT_EQ(a.erase(z), ra.erase(z) == 1);
      }
    }
    auto as_vector = [](const std::set<std::uint64_t>& s) {
      return std::vector<std::uint64_t>(s.begin(), s.end());
    };
    EXPECT_EQ(a.to_vector(), as_vector(ra));
    EXPECT_EQ(a.size(), ra.size());
    std::set<std::uint64_t> u, in, d;
    std::set_union(ra.begin(), ra.end(), rb.begin(), rb.end(), std::inserter(u, u.end()));
    std::set_intersection(ra.begin(), ra.end(), rb.begin(), rb.end(), std::inserter(in, in.end()));
    std::set_difference(ra.begin(), ra.end(), rb.begin(), rb.end(), std::inserter(d, d.end()));
    EXPECT_EQ(OffsetSet::union_of(a, b).to_vector(), as_vector(u));
    EXPECT_EQ(OffsetSet::intersection_of(a, b).to_vector(), as_vector(in));
    EXPECT_EQ(OffsetSet::difference_of(a, b).to_vector(), as_vector(d));
    EXPECT_EQ(OffsetSet::union_of(a, b).size(), u.size());
    // Erasing everything empties the set.
    for (std::uint64_t x : ra) EXPECT_TRUE(a.erase(x));
    EXPECT_TRUE(a.empty());
  }
  // The largest uint64_t offset must still be stored and found.
  OffsetSet high;
  high.insert(std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(high.contains(std::numeric_limits<std::uint64_t>::max()));
}

TEST(CandidateScope, PicksTheSmallerRepresentation) {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t i = 0; i < 16; ++i) ids.push_back(i * 60);
  // 1,000 ids issued: 16 words.
  auto bitset = CandidateScope::from_sorted_ids("c", 3, ids, 1000);
  EXPECT_TRUE(bitset.uses_bitset());
  EXPECT_EQ(bitset.words().size(), 16u);
  EXPECT_EQ(bitset.size(), 16u);
  // Dropping one id leaves 15, fewer than the 16 words, and the array form is chosen; at 16 ids,
  // equal to the word count, the bitset was used.
  ids.pop_back();
  auto array = CandidateScope::from_sorted_ids("c", 3, ids, 1000);
  EXPECT_FALSE(array.uses_bitset());
  // With no ids and none issued, the array form is kept.
  EXPECT_FALSE(CandidateScope::from_sorted_ids("c", 3, {}, 0).uses_bitset());
  for (const auto* scope : {&bitset, &array}) {
    EXPECT_TRUE(scope->contains(60));
    EXPECT_FALSE(scope->contains(61));
    // 1u << 20 is 1048576, far past the 1000 ids the bitset covers, and contains must answer false
    // for it.
    EXPECT_FALSE(scope->contains(1u << 20));  // beyond the last word
    std::vector<std::uint64_t> seen;
    // In either form, for_each must visit each id once in ascending order.
    scope->for_each([&](std::uint64_t id) { seen.push_back(id); });
    EXPECT_EQ(seen.size(), scope->size());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  }
}
