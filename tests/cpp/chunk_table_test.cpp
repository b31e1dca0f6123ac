#include "core/corpus/chunk_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/base/pod_vector.h"
#include "core/corpus/corpus_index.h"

using namespace tallowbridge;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(PodVector, GrowsAcrossTheMappedSizeAndCopies) {
  // Past 1 MiB the buffer moves from malloc to a mapping and then remaps.
  PodVector<std::uint64_t> v;
  const std::size_t n = 3 * (detail::kMappedBytes / sizeof(std::uint64_t));
  for (std::size_t i = 0; i < n; ++i) v.push_back(i * 7);
  ASSERT_EQ(v.size(), n);
  PodVector<std::uint64_t> copy = v;
  v.resize(10);
  bool intact = copy.size() == n;
  for (std::size_t i = 0; i < n && intact; ++i) intact = copy[i] == i * 7;
  EXPECT_TRUE(intact);
  EXPECT_EQ(v.size(), 10u);
  EXPECT_EQ(v[9], 63u);
  v.assign(3, 5);
  EXPECT_EQ(v, (PodVector<std::uint64_t>(3, 5)));
}

TEST(NarrowColumn, KeepsEveryValueIncludingWideOnes) {
  // Values around the 32-bit cell limits, the "none" value and u64 extremes.
  const std::vector<std::uint64_t> values = {
      0, 1, 0xFFFFFFFDull, 0xFFFFFFFEull, 0xFFFFFFFFull, 0x100000000ull, kMax - 1, kMax};
  NarrowColumn column;
  for (std::uint64_t v : values) column.push_back(v);
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(column.get(i), values[i]) << i;
  // Overwriting a wide cell with a narrow value (and back) forgets the old one.
  column.set(4, 3);
  column.set(0, 0x123456789ull);
  EXPECT_EQ(column.get(4), 3u);
  EXPECT_EQ(column.get(0), 0x123456789ull);
  column.resize(2, 0);
  column.resize(4, 0xFFFFFFFFull);
  EXPECT_EQ(column.get(1), 1u);
  EXPECT_EQ(column.get(3), 0xFFFFFFFFull);
}

TEST(ChunkOffsetTable, MapsIdsToNarrowAndWideOffsets) {
  detail::ChunkOffsetTable table;
  const std::map<std::uint64_t, std::uint64_t> cases = {
      {0, 0}, {5, 0xFFFFFFFEull}, {6, 1ull << 40}, {7, 9}, {1ull << 50, 4}};
  for (const auto& [id, offset] : cases) table.set(id, offset);
  for (const auto& [id, offset] : cases) EXPECT_EQ(table.get(id), offset) << id;
  EXPECT_EQ(table.get(1), detail::ChunkOffsetTable::kNone);
  table.set(6, 2);
  EXPECT_EQ(table.get(6), 2u);
}

TEST(StringColumn, ViewsStringsAcrossBlocks) {
  detail::StringColumn column;
  const std::size_t n = 2 * detail::StringColumn::kBlock + 3;
  for (std::size_t i = 0; i < n; ++i) column.push_back(i % 5 == 0 ? "" : std::to_string(i));
  bool all = column.size() == n;
  for (std::size_t i = 0; i < n && all; ++i) {
    all = column.view(i) == (i % 5 == 0 ? "" : std::to_string(i));
  }
  EXPECT_TRUE(all);
}

TEST(NamePool, InternsOncePerDistinctName) {
  detail::NamePool names;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 5000; ++i) ids.push_back(names.intern("n" + std::to_string(i % 2500)));
  EXPECT_EQ(names.size(), 2500u);
  EXPECT_EQ(ids[2500], ids[0]);
  EXPECT_EQ(names.view(ids[1234]), "n1234");
  EXPECT_EQ(names.find("n77"), ids[77]);
  EXPECT_EQ(names.find("absent"), detail::kNoEntry);
  EXPECT_EQ(names.intern(""), 2500u);
  EXPECT_EQ(names.find(""), 2500u);
}

TEST(InternPool, SharesEqualValuesAndFreesTheLastReference) {
  detail::MetadataPool pool;
  auto map = [](double v) { return MetadataMap{{"x", MetadataValue::floating(v)}}; };
  const std::uint32_t a = pool.acquire(map(1.5));
  EXPECT_EQ(pool.acquire(map(1.5)), a);
  // Floats are told apart by their bits: -0.0 is not 0.0.
  const std::uint32_t zero = pool.acquire(map(0.0));
  const std::uint32_t negative_zero = pool.acquire(map(-0.0));
  EXPECT_NE(zero, negative_zero);
  EXPECT_TRUE(std::signbit(*pool.get(negative_zero).at("x").get_if<double>()));
  EXPECT_EQ(pool.find(MetadataMap{}), 0u);

  pool.release(a);
  EXPECT_EQ(pool.find(map(1.5)), a);  // one reference left
  pool.release(a);
  EXPECT_EQ(pool.find(map(1.5)), detail::kNoEntry);
  // The freed entry is reused, and the other entries are still found after
  // the index moved them back over the gap.
  EXPECT_EQ(pool.acquire(map(2.5)), a);
  EXPECT_EQ(pool.find(map(0.0)), zero);
  EXPECT_EQ(pool.find(map(-0.0)), negative_zero);
}

// Every key hashes to one of two home slots, so entries form long runs that
// erasure has to close up. Entry e's key is e itself.
template <class Table>
void check_colliding_runs() {
  Table index;
  std::vector<std::uint64_t> hashes;
  auto hash_of = [&](std::uint32_t e) { return hashes[e]; };
  auto is = [](std::uint32_t key) { return [key](std::uint32_t e) { return e == key; }; };
  for (std::uint32_t e = 0; e < 200; ++e) {
    hashes.push_back(e % 2 == 0 ? 3 : 4);
    index.insert(hashes[e], e, hash_of);
  }
  for (std::uint32_t e = 0; e < 200; e += 3) index.erase(hashes[e], e, hash_of);
  for (std::uint32_t e = 0; e < 200; ++e) {
    EXPECT_EQ(index.find(hashes[e], is(e)), e % 3 == 0 ? detail::kNoEntry : e) << e;
  }
  EXPECT_EQ(index.size(), 200u - 67u);

  // assign re-points a held key to another entry number, or inserts it.
  hashes.push_back(hashes[1]);  // entry 200 holds key 1 from now on
  index.assign(hashes[1], 200, is(1), hash_of);
  EXPECT_EQ(index.size(), 200u - 67u);
  EXPECT_EQ(index.find(hashes[1], [](std::uint32_t e) { return e == 200; }), 200u);
  index.assign(hashes[0], 0, is(0), hash_of);
  EXPECT_EQ(index.find(hashes[0], is(0)), 0u);
  EXPECT_EQ(index.size(), 200u - 66u);

  index.reset(1000);
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.find(hashes[2], is(2)), detail::kNoEntry);
  EXPECT_GE(index.heap_bytes(), 1000 * sizeof(typename Table::Word));
}

TEST(OpenAddressingTable, EraseKeepsCollidingEntriesReachable) {
  check_colliding_runs<detail::FlatIndex>();    // 4-byte slots, the owner rehashes
  check_colliding_runs<detail::TaggedIndex>();  // 8-byte slots that carry the hash
}

}  // namespace
