// Pruned keyword searches against the exhaustive walk, and the block
// cursor and block summaries they rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/keyword/bm25.h"

namespace tallowbridge {
namespace {

// ---------------------------------------------------------------- block cursor

TEST(Bm25BlockSummary, FourPointsDominateEveryPostingAdded) {
  // Frequencies and lengths on both sides of the 16-bit saturation; many
  // undominated postings, so neighbouring points are merged into corners.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    Bm25PostingList::BlockSummary summary;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> added;
    for (int i = 0; i < 128; ++i) {
      const std::uint64_t tf = 1 + (rng() % 4 == 0 ? rng() % 100000 : rng() % 8);
      const std::uint64_t length = rng() % 3 == 0 ? rng() % 100000 : rng() % 300;
      summary.add(tf, length);
      added.emplace_back(tf, length);
      ASSERT_LE(summary.size(), Bm25PostingList::BlockSummary::kPoints);
      for (const auto& [t, l] : added) ASSERT_TRUE(summary.covers(t, l)) << t << " " << l;
    }
  }
  Bm25PostingList::BlockSummary one;
  one.add(3, 70000);
  EXPECT_TRUE(one.covers(2, 65535));   // lengths saturate downwards only
  EXPECT_FALSE(one.covers(4, 70000));  // a larger frequency is not covered
  one.add(70000, 5);
  EXPECT_TRUE(one.covers(1u << 30, 5));  // 65535 and more: unbounded
  EXPECT_FALSE(one.covers(1, 4));
}

TEST(Bm25BlockCursor, SeeksAndSummariesMatchAnOrderedMap) {
  for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    std::mt19937_64 rng(seed);
    Bm25PostingList list;
    std::map<std::uint32_t, std::uint64_t> model;
    std::map<std::uint32_t, std::uint64_t> lengths;
    std::uint32_t next = 0;
    auto length_of = [&](std::uint32_t slot) { return lengths.at(slot); };
    const int count = 100 + static_cast<int>(rng() % 900);
    for (int i = 0; i < count; ++i) {
      next += 1 + static_cast<std::uint32_t>(rng() % (seed == 4 ? 1 : 20));
      const std::uint64_t tf = 1 + (rng() % 10 == 0 ? rng() % 300 : 0);
      lengths[next] = rng() % 200;
      list.append(next, tf, lengths[next], length_of);
      model[next] = tf;
    }
    // Removals leave summaries that still bound what remains.
    for (int i = 0; i < count / 3; ++i) {
      const auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
      EXPECT_EQ(list.remove(it->first), it->second);
      model.erase(it);
    }
    // Appends after the removals, some of them into a list that fell back to
    // one block.
    for (int i = 0; i < 50; ++i) {
      next += 1 + static_cast<std::uint32_t>(rng() % 5);
      lengths[next] = 1000 + rng() % 10;
      list.append(next, 2, lengths[next], length_of);
      model[next] = 2;
    }
    ASSERT_EQ(list.size(), model.size());

    // Every posting lies in a block whose summary bounds it, and whose range
    // [first, block_last] contains it.
    Bm25PostingList::BlockCursor walk(list);
    std::size_t seen = 0;
    for (const auto& [slot, tf] : model) {
      ASSERT_TRUE(walk.valid());
      ASSERT_EQ(walk.slot(), slot) << "seed " << seed;
      ASSERT_EQ(walk.tf(), tf);
      EXPECT_LE(slot, walk.block_last());
      if (list.summarized()) {
        EXPECT_TRUE(walk.summary().covers(tf, lengths.at(slot)));
        EXPECT_TRUE(list.list_summary().covers(tf, lengths.at(slot)));
      }
      walk.next();
      ++seen;
    }
    EXPECT_FALSE(walk.valid());
    EXPECT_EQ(seen, model.size());

    // Seeks to increasing targets land on the first posting at or after
    // each; a block skip never passes a posting at or after its target.
    Bm25PostingList::BlockCursor seeker(list);
    Bm25PostingList::BlockCursor skipper(list);
    std::uint32_t target = 0;
    while (true) {
      target += static_cast<std::uint32_t>(rng() % 300);
      const auto it = model.lower_bound(target);
      skipper.skip_blocks_to(target);
      seeker.seek(target);
      if (it == model.end()) {
        EXPECT_FALSE(seeker.valid());
        break;
      }
      ASSERT_TRUE(seeker.valid());
      ASSERT_EQ(seeker.slot(), it->first) << "seed " << seed << " target " << target;
      ASSERT_EQ(seeker.tf(), it->second);
      ASSERT_TRUE(skipper.valid());
      EXPECT_GE(skipper.block_last(), target);
      EXPECT_LE(skipper.block(), seeker.block());
    }
  }
}

// ---------------------------------------------------------------- pruned against exhaustive

std::vector<std::uint64_t> ids_of(const std::vector<Bm25Hit>& hits) {
  std::vector<std::uint64_t> ids;
  for (const Bm25Hit& h : hits) ids.push_back(h.chunk_id);
  return ids;
}

void expect_identical(const std::vector<Bm25Hit>& pruned, const std::vector<Bm25Hit>& reference,
                      const std::string& context) {
  ASSERT_EQ(ids_of(pruned), ids_of(reference)) << context;
  for (std::size_t i = 0; i < pruned.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(pruned[i].score),
              std::bit_cast<std::uint32_t>(reference[i].score))
        << context << " rank " << i;
    EXPECT_EQ(pruned[i].matched_terms, reference[i].matched_terms) << context;
  }
}

struct PruningCase {
  std::uint64_t seed;
  std::size_t chunks;      // chunks added
  std::size_t vocabulary;  // distinct words, Zipf-distributed
  std::size_t max_words;   // words per chunk, up to
  int tombstone_percent;   // chunks tombstoned after the adds
  int replace_percent;     // chunks re-added with a new text
  int duplicate_percent;   // chunks that copy an earlier chunk's text (ties)
};

// Corpus shapes: short and long chunks, small and large vocabularies,
// heavy tombstoning and replacement (which leave loose block summaries
// behind and renumber slots), many duplicated texts (ties at the k-th
// score).
const PruningCase kPruningCases[] = {
    {11, 3000, 400, 12, 10, 5, 5},   {12, 5000, 60, 6, 0, 0, 40},
    {13, 2500, 2000, 40, 30, 20, 0}, {14, 4000, 150, 3, 5, 50, 10},
    {15, 1500, 800, 120, 50, 0, 20}, {16, 6000, 300, 8, 70, 10, 2},
    {17, 800, 30, 4, 0, 0, 80},      {18, 3000, 1000, 20, 20, 80, 5},
};

class Bm25Pruning : public ::testing::TestWithParam<PruningCase> {};

TEST_P(Bm25Pruning, ReturnsExactlyTheExhaustiveTopK) {
  const PruningCase& c = GetParam();
  std::mt19937_64 rng(c.seed);
  std::vector<std::string> words;
  for (std::size_t i = 0; i < c.vocabulary; ++i) {
    std::string w = "w";
    w += std::to_string(i);
    words.push_back(std::move(w));
  }
  // Zipf-like draw: the cube of a uniform number favours low ranks.
  auto word = [&]() -> const std::string& {
    const double u = static_cast<double>(rng() % 1000000) / 1000000.0;
    return words[static_cast<std::size_t>(u * u * u * static_cast<double>(words.size()))];
  };
  auto text = [&](std::size_t max_words) {
    std::string t = "every";  // a term in every chunk
    const std::size_t n = rng() % (max_words + 1);
    for (std::size_t i = 0; i < n; ++i) {
      t += ' ';
      t += word();
      if (rng() % 8 == 0) {  // a repeated term
        const std::string last = t.substr(t.rfind(' ') + 1);
        t += ' ';
        t += last;
      }
    }
    return t;
  };

  Bm25Index index;
  std::vector<std::string> texts;
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < c.chunks; ++i) {
    const std::uint64_t id = i * 3 + rng() % 3;  // ascending, with gaps
    std::string t = !texts.empty() && static_cast<int>(rng() % 100) < c.duplicate_percent
                        ? texts[rng() % texts.size()]
                        : text(c.max_words);
    index.add_chunk(id, t, true);
    texts.push_back(std::move(t));
    ids.push_back(id);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const int roll = static_cast<int>(rng() % 100);
    if (roll < c.replace_percent) {
      texts[i] = text(c.max_words * 2);
      index.add_chunk(ids[i], texts[i], rng() % 4 != 0, texts[i]);
    }
    if (static_cast<int>(rng() % 100) < c.tombstone_percent) index.deactivate_chunk(ids[i]);
  }

  const std::uint64_t id_bound = c.chunks * 3 + 3;
  auto check = [&](const Bm25Index& searched, const std::string& label) {
    for (int qn = 0; qn < 60; ++qn) {
      std::string query;
      const std::size_t terms = 1 + rng() % (qn % 10 == 0 ? 12 : 4);
      for (std::size_t t = 0; t < terms; ++t) {
        const int kind = static_cast<int>(rng() % 10);
        query += kind == 0   ? std::string("every")
                 : kind == 1 ? "nowhere"
                 : kind == 2 && !query.empty() ? query.substr(0, query.find(' '))  // repeated
                             : word();
        query += ' ';
      }
      const std::string context = label + " seed " + std::to_string(c.seed) + " query '" + query + "'";
      for (std::size_t k : {std::size_t{1}, std::size_t{3}, std::size_t{10}, std::size_t{57}}) {
        const std::string at = context + " k " + std::to_string(k);
        expect_identical(searched.search_with_limit(query, k, nullptr, Bm25Walk::kPruned),
                         searched.search_with_limit(query, k, nullptr, Bm25Walk::kExhaustive), at);
        expect_identical(searched.search_top_k(query, k, Bm25Walk::kPruned),
                         searched.search_top_k(query, k, Bm25Walk::kExhaustive), at + " top_k");
      }
      // Scopes from a handful of ids to most of the corpus, as hash sets, as
      // candidate scopes and as sorted ids: both the member-by-member and
      // the walking plans, against the exhaustive walk testing membership.
      const std::size_t k = 1 + rng() % 20;
      for (std::size_t scope_size : {std::size_t{5}, c.chunks / 100 + 1, c.chunks / 10,
                                     c.chunks / 2, c.chunks}) {
        std::set<std::uint64_t> scope;
        for (std::size_t s = 0; s < scope_size; ++s) scope.insert(rng() % id_bound);
        const std::unordered_set<std::uint64_t> hashed(scope.begin(), scope.end());
        const std::vector<std::uint64_t> sorted(scope.begin(), scope.end());
        const CandidateScope candidates =
            CandidateScope::from_sorted_ids("c", 1, sorted, id_bound);
        const std::string at = context + " scope " + std::to_string(scope_size);
        const std::vector<Bm25Hit> reference =
            searched.search_with_limit(query, k, &hashed, Bm25Walk::kExhaustive);
        expect_identical(searched.search_with_limit(query, k, &hashed, Bm25Walk::kPruned),
                         reference, at);
        expect_identical(
            searched.search_top_k_in_scope(query, k, &candidates, Bm25Walk::kPruned), reference,
            at + " candidates");
        expect_identical(
            searched.search_top_k_in_scope(query, k, &candidates, Bm25Walk::kExhaustive),
            reference, at + " candidates exhaustive");
        for (Bm25Walk walk : {Bm25Walk::kPruned, Bm25Walk::kAuto}) {
          expect_identical(searched.search_among(query, k, sorted, walk), reference,
                           at + " sorted ids");
        }
        expect_identical(searched.search_among(query, std::nullopt, sorted),
                         searched.search_with_limit(query, std::nullopt, &hashed,
                                                    Bm25Walk::kExhaustive),
                         at + " sorted ids, no limit");
      }
    }
  };
  check(index, "built");
  // A loaded index summarises its blocks afresh, from the current lengths.
  const auto payload = index.to_payload_bytes();
  ASSERT_TRUE(payload.has_value());
  const auto loaded = Bm25Index::from_payload_bytes(*payload);
  ASSERT_TRUE(loaded.has_value());
  check(*loaded, "loaded");
  EXPECT_EQ(*loaded->to_payload_bytes(), *payload);
}

INSTANTIATE_TEST_SUITE_P(RandomCorpora, Bm25Pruning, ::testing::ValuesIn(kPruningCases));

TEST(Bm25Pruning, TiesAtTheKthScoreKeepTheSmallestChunkIds) {
  // Hundreds of identical chunks: every score ties, so the top k are the k
  // smallest ids, wherever they sit in the posting blocks.
  Bm25Index index;
  for (std::uint64_t id = 0; id < 1000; ++id) {
    index.add_chunk(1000 - id, id % 7 == 0 ? "alpha beta beta" : "alpha beta gamma", true);
  }
  for (std::uint64_t id = 1; id <= 1000; id += 13) index.deactivate_chunk(id);
  for (const char* query : {"alpha", "beta", "alpha beta", "gamma beta", "alpha gamma beta"}) {
    for (std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{100}}) {
      expect_identical(index.search_top_k(query, k, Bm25Walk::kPruned),
                       index.search_top_k(query, k, Bm25Walk::kExhaustive), query);
    }
  }
}

TEST(Bm25Pruning, SortedIdScopesMatchTheExhaustiveWalkWhateverTheSlotOrder) {
  // Member slots are found by a forward search when chunk ids ascend with
  // the slots (dense or with gaps, again after the slots are compacted) and
  // through the slot table when they do not.
  struct Layout {
    const char* name;
    std::uint64_t stride;  // id = stride * i (+ 7), i ascending or not
    bool descending;
    int rewrites;  // times the last chunk is re-added: 4097 compact the slots
  };
  const Layout layouts[] = {{"dense", 1, false, 0},
                            {"gaps", 5, false, 0},
                            {"descending", 1, true, 0},
                            {"re-added", 1, false, 30},
                            {"compacted", 1, false, 4097}};
  const char* words[] = {"alpha", "beta", "gamma", "delta", "omega"};
  for (const Layout& layout : layouts) {
    std::mt19937_64 rng(29);
    constexpr std::uint64_t kChunks = 1000;
    auto id_of = [&](std::uint64_t i) {
      return layout.stride * (layout.descending ? kChunks - 1 - i : i) + 7;
    };
    auto text_of = [&](std::uint64_t i, int round) {
      std::string t = "all";
      for (std::uint64_t w = 0; w < 5; ++w) {
        if ((i + w * 3 + static_cast<std::uint64_t>(round)) % (w + 2) == 0) {
          t += ' ';
          t += words[w];
        }
      }
      return t;
    };
    Bm25Index index;
    for (std::uint64_t i = 0; i < kChunks; ++i) index.add_chunk(id_of(i), text_of(i, 0), true);
    for (int round = 1; round <= layout.rewrites; ++round) {
      index.add_chunk(id_of(kChunks - 1), text_of(kChunks - 1, round), true,
                      text_of(kChunks - 1, round - 1));
    }
    for (std::uint64_t i = 0; i < kChunks; i += 9) index.deactivate_chunk(id_of(i));

    // Ids of the index and ids it never held, below, between and above.
    const std::uint64_t universe = layout.stride * kChunks + 20;
    for (std::size_t size : {std::size_t{1}, std::size_t{4}, std::size_t{25}, std::size_t{300},
                             std::size_t{universe}}) {
      std::set<std::uint64_t> members;
      while (members.size() < size) members.insert(rng() % universe);
      const std::vector<std::uint64_t> sorted(members.begin(), members.end());
      const std::unordered_set<std::uint64_t> hashed(members.begin(), members.end());
      for (const char* query : {"all", "omega", "alpha beta", "gamma delta omega all", "none"}) {
        for (std::optional<std::size_t> k : {std::optional<std::size_t>(1),
                                             std::optional<std::size_t>(10),
                                             std::optional<std::size_t>()}) {
          const std::string at = std::string(layout.name) + " scope " + std::to_string(size) +
                                 " '" + query + "' k " + (k ? std::to_string(*k) : "all");
          const auto reference =
              index.search_with_limit(query, k, &hashed, Bm25Walk::kExhaustive);
          expect_identical(index.search_among(query, k, sorted, Bm25Walk::kAuto), reference, at);
          expect_identical(index.search_among(query, k, sorted, Bm25Walk::kPruned), reference,
                           at + " pruned");
        }
      }
    }
  }
}

// ---------------------------------------------------------------- split collections

TEST(Bm25SplitCollection, PartsScoredWithSummedStatisticsGiveTheWholeIndexTopK) {
  // A corpus spread over three indexes by chunk id: each part, searched with
  // the statistics of all three summed, scores every chunk as the whole index
  // does, so the best k of the parts' best k are the whole index's best k,
  // by both walks (the pruned one bounds with the supplied statistics).
  std::mt19937_64 rng(7);
  std::vector<std::string> words;
  for (int i = 0; i < 300; ++i) words.push_back("w" + std::to_string(i));
  Bm25Index whole;
  std::vector<Bm25Index> parts(3);
  for (std::uint64_t id = 0; id < 9000; ++id) {
    std::string text = "every";
    const std::size_t n = rng() % (id % 3 == 0 ? 30 : 8);  // parts of unlike lengths
    for (std::size_t i = 0; i < n; ++i) {
      const double u = static_cast<double>(rng() % 1000000) / 1000000.0;
      text += ' ' + words[static_cast<std::size_t>(u * u * u * 300.0)];
    }
    whole.add_chunk(id, text, true);
    parts[id % 3].add_chunk(id, text, true);
    if (rng() % 10 == 0) {
      whole.deactivate_chunk(id);
      parts[id % 3].deactivate_chunk(id);
    }
  }
  for (const std::string query : {"every", "w1", "w0 w2 w3", "every w5 w40", "w299 w7", "nowhere",
                                  "w2 w2 w17 w100 w150 w3 w9"}) {
    Bm25Statistics statistics;
    for (const Bm25Index& part : parts) statistics.merge(part.statistics(query));
    const Bm25Statistics own = whole.statistics(query);
    EXPECT_EQ(statistics.active_chunks, own.active_chunks);
    EXPECT_EQ(statistics.total_active_length, own.total_active_length);
    EXPECT_EQ(statistics.document_frequencies, own.document_frequencies);
    for (std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{200}}) {
      for (Bm25Walk walk : {Bm25Walk::kPruned, Bm25Walk::kExhaustive, Bm25Walk::kAuto}) {
        std::vector<Bm25Hit> merged;
        for (const Bm25Index& part : parts) {
          for (Bm25Hit& hit : part.search_with_statistics(query, statistics, k, nullptr, walk)) {
            merged.push_back(std::move(hit));
          }
        }
        std::sort(merged.begin(), merged.end(), compare_bm25_hits);
        if (merged.size() > k) merged.resize(k);
        expect_identical(merged, whole.search_with_limit(query, k, nullptr, Bm25Walk::kExhaustive),
                         query + " k " + std::to_string(k));
      }
    }
    // An index given its own statistics searches as it does without them.
    expect_identical(whole.search_with_statistics(query, own, 10, nullptr, Bm25Walk::kPruned),
                     whole.search_with_limit(query, 10), query + " own statistics");
  }
}

}  // namespace
}  // namespace tallowbridge
