/*
 * Tests the BM25 keyword index and its block-based posting list. Posting lists are checked against
 * std::map under random appends and removals, and behaviour tests cover tokenizing, tombstones,
 * re-adding, ties, limits and the top-k order. Scores are compared bit for bit with bm25_term,
 * evaluated in the same order the index uses. The randomized tests replay every operation on
 * Model, a set of ordered maps that uses the index's own tokenizer. They then compare persisted
 * state, searches in three scope forms, and a payload round trip.
 */
#include "core/keyword/bm25.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

// The expected scores below are computed in single precision with exactly
// the grouping the index uses; a fused multiply-add would change them.
#pragma GCC optimize("fp-contract=off")

namespace tallowbridge {
namespace {

// Keeps only the chunk ids, in hit order, so a ranking can be compared without its scores.
std::vector<std::uint64_t> ids_of(const std::vector<Bm25Hit>& hits) {
  std::vector<std::uint64_t> ids;
  for (const Bm25Hit& h : hits) ids.push_back(h.chunk_id);
  return ids;
}

// Compares floats by bit pattern, so an expected score must match exactly, down to the sign of
// zero.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// One query term's contribution with k1 1.2 and b 0.75. For n 3, df 1, tf 2 and dl equal to avgdl
// 3, idf is log(2.5/1.5+1) ≈ 0.981 and the length factor is 1, giving 0.981·4.4/3.2 ≈ 1.349.
float bm25_term(float n, float df, float tf, float dl, float avgdl) {
  const float k1 = 1.2f;
  const float b = 0.75f;
  const float idf = std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
  // The parenthesised grouping fixes the order of single-precision operations; regrouping changes
  // the last bits and breaks the bit-exact checks.
  return idf * ((k1 + 1.0f) * tf) / (k1 * ((1.0f - b) + b * (dl / avgdl)) + tf);
}

// ---------------------------------------------------------------- posting list

TEST(Bm25PostingList, MatchesAnOrderedMapUnderAppendsAndRemovals) {
  // A fixed seed keeps runs reproducible. Even rounds use slot gaps of 1 to 3 and odd rounds gaps
  // up to 100000; the first ten rounds are short and the last ten long.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; ++round) {
    Bm25PostingList list;
    std::map<std::uint32_t, std::uint64_t> model;
    std::uint32_t next = 0;
    const int ops = round < 10 ? 60 : 3000;
    for (int op = 0; op < ops; ++op) {
      // Removes on about a third of steps once entries exist. Otherwise it appends at a slot above
      // every earlier one, since next grows by at least 1.
      if (model.empty() || rng() % 3 != 0) {
        next += 1 + static_cast<std::uint32_t>(rng() % (round % 2 == 0 ? 3 : 100000));
        std::uint64_t tf = 1 + rng() % 3;
        // About one frequency in 50 exceeds 2^40, so values wider than 32 bits are stored too.
        if (rng() % 50 == 0) tf = (std::uint64_t{1} << 40) + rng() % 1000;
        list.append(next, tf);
        model[next] = tf;
      } else {
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        // remove returns the stored frequency, and a second remove of the same slot returns 0, the
        // same value find gives for an absent slot.
        EXPECT_EQ(list.remove(it->first), it->second);
        EXPECT_EQ(list.remove(it->first), 0u);
        model.erase(it);
      }
    }
    ASSERT_EQ(list.size(), model.size());
    std::vector<std::pair<std::uint32_t, std::uint64_t>> seen;
    list.for_each([&](std::uint32_t s, std::uint64_t tf) { seen.emplace_back(s, tf); });
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> expected(model.begin(), model.end());
    EXPECT_EQ(seen, expected);
    // About 500 evenly spaced probes, stepping 1 + next/500, reaching one past the last slot.
    for (std::uint32_t probe = 0; probe <= next + 1; probe += 1 + next / 500) {
      const auto it = model.find(probe);
      EXPECT_EQ(list.find(probe), it == model.end() ? 0 : it->second) << probe;
    }
    if (!model.empty()) {
      EXPECT_EQ(list.last_slot(), model.rbegin()->first);
    }

    // Copies are deep and keep accepting appends; moves leave an empty list.
    Bm25PostingList copy = list;
    // next + 5 lies above every slot in the list, so this is a valid append on the copy only.
    copy.append(next + 5, 2);
    EXPECT_EQ(copy.size(), list.size() + 1);
    EXPECT_EQ(list.find(next + 5), 0u);
    Bm25PostingList moved = std::move(copy);
    EXPECT_EQ(moved.find(next + 5), 2u);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move)
  }
}

// With 130 slots at multiples of 1000, the first block holds slots 0 to 127000 and the second
// 128000 and 129000.
TEST(Bm25PostingList, AppendsAfterTheTailBlockWasEmptied) {
  Bm25PostingList list;
  for (std::uint32_t s = 0; s < 130; ++s) list.append(s * 1000, 1);  // two blocks
  list.remove(128000);
  list.remove(129000);  // the second block is gone; the full first is the tail
  list.remove(5000);
  list.append(200000, 9);
  list.append(200001, 1);
  std::vector<std::uint32_t> slots;
  list.for_each([&](std::uint32_t s, std::uint64_t) { slots.push_back(s); });
  // 130 − 3 removed + 2 appended = 129. With 5000 gone, 127000 sits at index 126 and the first new
  // slot at 127.
  ASSERT_EQ(slots.size(), 129u);
  EXPECT_EQ(slots[126], 127000u);
  EXPECT_EQ(slots[127], 200000u);
  EXPECT_EQ(list.find(200000), 9u);
  EXPECT_EQ(list.last_slot(), 200001u);
}

// ---------------------------------------------------------------- behaviour

TEST(Bm25Index, TokenizesCaseInsensitivelyAndDropsStopWords) {
  // The default index lower-cases and splits on punctuation. A chunk's length counts its tokens
  // (3), while postings counts chunks holding the term (1).
  Bm25Index index;
  EXPECT_EQ(index.tokenize("Apple apple APPLE"),
            (std::vector<std::string>{"apple", "apple", "apple"}));
  index.add_chunk(1, "Apple apple APPLE", true);
  EXPECT_EQ(index.chunk_length(1), 3u);
  EXPECT_EQ(index.term_stats("apple")->postings, 1u);
  EXPECT_EQ(ids_of(index.search_with_limit("APPLE, apple!", std::nullopt)),
            (std::vector<std::uint64_t>{1}));

  // Stop words are dropped case-insensitively before length is counted, so "the THE cat" has
  // length 1 and a query of only stop words finds nothing.
  Bm25Parameters with_stop_words;
  with_stop_words.stop_words = {"the"};
  Bm25Index filtered(with_stop_words);
  EXPECT_EQ(filtered.tokenize("The cat"), (std::vector<std::string>{"cat"}));
  filtered.add_chunk(1, "the THE cat", true);
  EXPECT_EQ(filtered.chunk_length(1), 1u);
  EXPECT_TRUE(filtered.search_with_limit("the", std::nullopt).empty());
}

TEST(Bm25Index, ScoresFollowTheSinglePrecisionFormula) {
  Bm25Index index;
  index.add_chunk(1, "apple banana apple", true);         // length 3
  index.add_chunk(2, "banana cherry", true);              // length 2
  index.add_chunk(3, "cherry cherry cherry date", true);  // length 4
  const auto hits = index.search_with_limit("Banana APPLE banana", std::nullopt);
  // Chunk 3 has neither query term and is not a hit. The repeated "banana" in the query counts
  // once.
  ASSERT_EQ(ids_of(hits), (std::vector<std::uint64_t>{1, 2}));

  // N = 3, avgdl = 9 / 3; apple has df 1, banana df 2. Chunk 1 adds apple
  // first, then banana (byte-wise order of the terms).
  float chunk1 = 0.0f;
  // Accumulates as term + previous sum from 0, apple before banana, as the index does; another
  // order could change the last bits.
  chunk1 = bm25_term(3.0f, 1.0f, 2.0f, 3.0f, 3.0f) + chunk1;
  chunk1 = bm25_term(3.0f, 2.0f, 1.0f, 3.0f, 3.0f) + chunk1;
  const float chunk2 = bm25_term(3.0f, 2.0f, 1.0f, 2.0f, 3.0f) + 0.0f;
  EXPECT_EQ(bits(hits[0].score), bits(chunk1));
  EXPECT_EQ(bits(hits[1].score), bits(chunk2));
  // The same formula in double precision, as a check on the expectation.
  const double idf_apple = std::log(2.5 / 1.5 + 1.0);
  const double idf_banana = std::log(1.5 / 2.5 + 1.0);
  EXPECT_NEAR(hits[0].score, idf_apple * 2.2 * 2 / (1.2 + 2) + idf_banana * 2.2 / (1.2 + 1), 1e-5);
  EXPECT_NEAR(hits[1].score, idf_banana * 2.2 / (1.2 * (0.25 + 0.75 * 2.0 / 3.0) + 1), 1e-5);
  // Matched terms come in byte order, each once.
  EXPECT_EQ(hits[0].matched_terms, (std::vector<std::string>{"apple", "banana"}));
  EXPECT_EQ(hits[1].matched_terms, (std::vector<std::string>{"banana"}));
}

TEST(Bm25Index, ChunkLengthsAroundTheCompactLengthLimit) {
  // Lengths from 65,535 tokens on are kept outside the per-chunk array;
  // scores, statistics, tombstoning, slot compaction and the payload must
  // not see the difference.
  const std::vector<std::size_t> lengths = {1, 65534, 65535, 65536, 70001};
  // Builds n tokens: the unique "w<id>" and n − 1 copies of "x". Only chunk id then holds w<id>,
  // so df is 1.
  auto text_of = [](std::size_t n, std::size_t id) {
    std::string t = "w" + std::to_string(id);
    for (std::size_t i = 1; i < n; ++i) t += " x";
    return t;
  };
  Bm25Index index;
  std::uint64_t total = 0;
  for (std::size_t id = 0; id < lengths.size(); ++id) {
    index.add_chunk(id, text_of(lengths[id], id), true);
    total += lengths[id];
  }
  for (std::size_t id = 0; id < lengths.size(); ++id) {
    EXPECT_EQ(index.chunk_length(id), lengths[id]) << id;
  }
  EXPECT_EQ(index.total_active_length(), total);
  // avgdl is derived in single precision exactly as the index must derive it for the bit check
  // below.
  const float avgdl = static_cast<float>(total) / 5.0f;
  const auto hits = index.search_with_limit("w3", std::nullopt);
  ASSERT_EQ(ids_of(hits), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(bits(hits[0].score), bits(bm25_term(5.0f, 1.0f, 1.0f, 65536.0f, avgdl) + 0.0f));

  // The reloaded copy must behave like the original through tombstoning and length lookups.
  auto reloaded = Bm25Index::from_payload_bytes(index.to_payload_bytes().value());
  ASSERT_TRUE(reloaded);
  // Deactivating with the old text on one copy and without it on the other must reach the same
  // statistics.
  index.deactivate_chunk(2, text_of(lengths[2], 2));
  reloaded->deactivate_chunk(2);
  for (Bm25Index* copy : {&index, &*reloaded}) {
    EXPECT_EQ(copy->total_active_length(), total - 65535);
    EXPECT_EQ(copy->chunk_length(4), 70001u);
  }
  // Enough replacements of one short chunk to renumber the slots.
  for (int round = 0; round < 5000; ++round) index.add_chunk(0, "w0", true);
  EXPECT_EQ(index.chunk_length(4), 70001u);
  EXPECT_EQ(index.chunk_length(3), 65536u);
  // After the reloaded copy replaces chunk 0 once, both payloads must be byte-identical, so
  // renumbering after 5000 replacements leaves no trace in the saved form.
  EXPECT_EQ(index.to_payload_bytes().value(), [&] {
    reloaded->add_chunk(0, "w0", true);
    return reloaded->to_payload_bytes().value();
  }());
}

TEST(Bm25Index, QueriesWithoutScorableTermsYieldNothing) {
  Bm25Index empty;
  EXPECT_TRUE(empty.search_with_limit("apple", std::nullopt).empty());

  Bm25Index index;
  index.add_chunk(1, "apple", true);
  // Empty, blank and punctuation-only queries tokenize to nothing; "pear" is not indexed.
  for (const char* query : {"", "   ", "?!, -- ...", "pear"}) {
    EXPECT_TRUE(index.search_with_limit(query, std::nullopt).empty()) << query;
  }

  Bm25Index only_tombstones;
  only_tombstones.add_chunk(1, "apple", false);
  EXPECT_TRUE(only_tombstones.search_with_limit("apple", std::nullopt).empty());

  // Active chunks that all have zero tokens make avgdl 0; a tombstoned
  // chunk with the term does not count.
  Bm25Index zero_length;
  zero_length.add_chunk(1, "...", true);
  zero_length.add_chunk(2, "apple", false);
  EXPECT_EQ(zero_length.active_chunk_count(), 1u);
  // avgdl 0 yields no hits rather than a division by zero, as in Model::search.
  EXPECT_TRUE(zero_length.search_with_limit("apple", std::nullopt).empty());
}

TEST(Bm25Index, TombstoningChangesStatisticsButKeepsPostings) {
  for (bool pass_text : {false, true}) {
    Bm25Index index;
    index.add_chunk(1, "apple pie", true);
    index.add_chunk(2, "apple tart", true);
    index.add_chunk(3, "plum", true);
    const float before = index.search_with_limit("apple", std::nullopt)[0].score;
    if (pass_text) {
      index.deactivate_chunk(1, "apple pie");
    } else {
      index.deactivate_chunk(1);
    }
    // Deactivating a tombstoned chunk or an unknown id changes nothing.
    index.deactivate_chunk(1);  // already tombstoned: ignored
    index.deactivate_chunk(99);

    EXPECT_EQ(index.active_chunk_count(), 2u);
    // Remaining active lengths are 2 + 1 = 3. Postings still count both apple chunks, while
    // active_count counts only chunk 2.
    EXPECT_EQ(index.total_active_length(), 3u);
    EXPECT_EQ(index.term_stats("apple")->postings, 2u);
    EXPECT_EQ(index.term_stats("apple")->active_count, 1u);
    EXPECT_EQ(index.term_stats("pie")->active_count, 0u);
    EXPECT_EQ(index.chunk_length(1), 2u);
    const auto hits = index.search_with_limit("apple pie", std::nullopt);
    ASSERT_EQ(ids_of(hits), (std::vector<std::uint64_t>{2}));
    EXPECT_NE(bits(hits[0].score), bits(before));
    // N 2, df 1, tf 1, dl 2, avgdl 1.5. "pie" adds nothing, as its only chunk is tombstoned.
    EXPECT_EQ(bits(hits[0].score), bits(bm25_term(2.0f, 1.0f, 1.0f, 2.0f, 1.5f) + 0.0f));
  }
}

TEST(Bm25Index, ReAddingAnIdKeepsOnlyTheNewText) {
  Bm25Index index;
  index.add_chunk(7, "alpha beta beta", true);
  index.add_chunk(8, "beta", true);
  index.add_chunk(7, "gamma", true);
  // Re-adding removes every old posting: alpha vanishes, and beta keeps only chunk 8.
  EXPECT_EQ(index.chunk_length(7), 1u);
  EXPECT_FALSE(index.term_stats("alpha").has_value());
  EXPECT_EQ(index.term_stats("beta")->postings, 1u);
  // Terms left are beta and gamma: 4 + 5 = 9 bytes and one posting each.
  EXPECT_EQ(index.term_count(), 2u);
  EXPECT_EQ(index.term_bytes(), 9u);
  EXPECT_EQ(index.posting_count(), 2u);
  EXPECT_EQ(index.total_active_length(), 2u);
  // Chunks 7 (gamma) and 8 (beta) score equally: df 1, tf 1, length 1. The tie goes to the smaller
  // id.
  EXPECT_EQ(ids_of(index.search_with_limit("alpha beta gamma", std::nullopt)),
            (std::vector<std::uint64_t>{7, 8}));

  // Re-adding as inactive tombstones the chunk; a mismatched previous text
  // still leaves exactly the new postings.
  index.add_chunk(7, "delta", false, "not the old text");
  EXPECT_FALSE(index.is_active(7));
  EXPECT_FALSE(index.term_stats("gamma").has_value());
  EXPECT_EQ(index.term_stats("delta")->active_count, 0u);
  EXPECT_EQ(index.active_chunk_count(), 1u);
}

TEST(Bm25Index, TiesAndLimits) {
  Bm25Index index;
  // Insertion order differs from id order on purpose; equal texts give equal scores.
  for (std::uint64_t id : {40, 10, 30, 20}) index.add_chunk(id, "same words here", true);
  index.add_chunk(50, "other words in a longer text", true);
  const auto all = index.search_with_limit("words", std::nullopt);
  // Tied chunks come in ascending id order. Chunk 50 is longer (6 tokens) and scores lower, so it
  // comes last.
  EXPECT_EQ(ids_of(all), (std::vector<std::uint64_t>{10, 20, 30, 40, 50}));
  EXPECT_EQ(bits(all[0].score), bits(all[3].score));

  EXPECT_EQ(ids_of(index.search_with_limit("words", 2)), (std::vector<std::uint64_t>{10, 20}));
  EXPECT_EQ(ids_of(index.search_top_k("words", 3)), (std::vector<std::uint64_t>{10, 20, 30}));
  EXPECT_EQ(index.search_with_limit("words", 100).size(), 5u);
  // A limit or k of 0, an empty id set and an empty candidate scope all give no hits.
  EXPECT_TRUE(index.search_with_limit("words", 0).empty());
  EXPECT_TRUE(index.search_top_k_in_scope("words", 0, nullptr).empty());
  const std::unordered_set<std::uint64_t> none;
  EXPECT_TRUE(index.search_with_limit("words", std::nullopt, &none).empty());
  const CandidateScope empty_scope = CandidateScope::from_sorted_ids("c", 0, {}, 100);
  EXPECT_TRUE(index.search_top_k_in_scope("words", 5, &empty_scope).empty());
}

TEST(Bm25Index, TopKKeepsTheBestUnderTheTotalOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Keeps the best 3 under the hit order shown here: NaN above 2.0, +0.0 above −0.0, and equal
  // scores by ascending id.
  Bm25HitTopK top(3);
  for (auto [id, score] : std::vector<std::pair<std::uint64_t, float>>{
           {1, 0.5f}, {2, -0.0f}, {3, 0.0f}, {4, 2.0f}, {5, 0.5f}, {6, -1.0f}, {7, nan}}) {
    top.push(Bm25Hit{id, score, {}});
  }
  // 7 (NaN) and 4 (2.0) lead. Ids 1 and 5 tie at 0.5 and the smaller id stays.
  EXPECT_EQ(ids_of(std::move(top).into_sorted_vec()), (std::vector<std::uint64_t>{7, 4, 1}));

  Bm25HitTopK zeros(3);
  zeros.push(Bm25Hit{2, -0.0f, {}});
  zeros.push(Bm25Hit{1, 0.0f, {}});
  zeros.push(Bm25Hit{0, -0.0f, {}});
  EXPECT_EQ(ids_of(std::move(zeros).into_sorted_vec()), (std::vector<std::uint64_t>{1, 0, 2}));

  Bm25HitTopK nothing(0);
  nothing.push(Bm25Hit{1, 1.0f, {}});
  // A capacity of 0 discards every push.
  EXPECT_EQ(nothing.size(), 0u);
}

// ---------------------------------------------------------------- against a model

// The keyword index as plain ordered maps, searched term by term.
struct Model {
  // terms maps term → chunk id → frequency. lengths holds every chunk, tombstoned ones included,
  // and active the ids counted in statistics.
  std::map<std::string, std::map<std::uint64_t, std::uint64_t>> terms;
  std::map<std::uint64_t, std::uint64_t> lengths;
  std::set<std::uint64_t> active;

  // Mirrors add_chunk: it wipes every trace of the id and drops terms left with no postings. It
  // then records the new tokens and the length, whether or not the chunk is active.
  void add(std::uint64_t id, const std::string& text, bool is_active, const Bm25Index& tokenizer) {
    active.erase(id);
    lengths.erase(id);
    for (auto it = terms.begin(); it != terms.end();) {
      it->second.erase(id);
      it = it->second.empty() ? terms.erase(it) : std::next(it);
    }
    const auto tokens = tokenizer.tokenize(text);
    for (const auto& t : tokens) ++terms[t][id];
    lengths[id] = tokens.size();
    if (is_active) active.insert(id);
  }

  // Braced in the member order terms, lengths, active, for direct comparison with the index's
  // persisted form.
  PersistedBm25Index persisted() const { return {terms, lengths, active}; }

  std::vector<Bm25Hit> search(const std::string& query, std::optional<std::size_t> limit,
                              const std::set<std::uint64_t>* scope,
                              const Bm25Index& tokenizer) const {
    const auto tokens = tokenizer.tokenize(query);
    const std::set<std::string> words(tokens.begin(), tokens.end());
    // Total length sums only active chunks.
    std::uint64_t total = 0;
    for (auto id : active) total += lengths.at(id);
    if (words.empty() || active.empty()) return {};
    const float n = static_cast<float>(active.size());
    const float avgdl = static_cast<float>(total) / n;
    if (avgdl == 0.0f) return {};
    std::map<std::uint64_t, Bm25Hit> hits;
    // A std::set walks distinct query words in byte order, so scores accumulate and matched_terms
    // fill in the order the index uses.
    for (const auto& w : words) {
      const auto it = terms.find(w);
      if (it == terms.end()) continue;
      std::uint64_t df = 0;
      // df counts only active postings; a term with none is skipped.
      for (const auto& p : it->second) df += active.contains(p.first);
      if (df == 0) continue;
      for (const auto& [id, tf] : it->second) {
        // The scope filters hits only; N, df and avgdl still come from every active chunk.
        if (!active.contains(id) || (scope != nullptr && !scope->contains(id))) continue;
        Bm25Hit& hit = hits[id];
        hit.chunk_id = id;
        hit.score = bm25_term(n, static_cast<float>(df), static_cast<float>(tf),
                              static_cast<float>(lengths.at(id)), avgdl) +
                    hit.score;
        hit.matched_terms.push_back(w);
      }
    }
    std::vector<Bm25Hit> out;
    for (auto& [id, hit] : hits) out.push_back(hit);
    std::sort(out.begin(), out.end(), compare_bm25_hits);
    if (limit && out.size() > *limit) out.resize(*limit);
    return out;
  }
};

void expect_same_hits(const std::vector<Bm25Hit>& got, const std::vector<Bm25Hit>& want,
                      const std::string& context) {
  // ASSERT on the ids stops before indexing past the shorter vector in the loop below.
  ASSERT_EQ(ids_of(got), ids_of(want)) << context;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(bits(got[i].score), bits(want[i].score)) << context;
    EXPECT_EQ(got[i].matched_terms, want[i].matched_terms) << context;
  }
}

void run_against_model(std::uint64_t seed, std::uint64_t id_range, int operations) {
  // Duplicates weight "the" and "a". Mixed case, punctuation-only words and non-ASCII letters test
  // the tokenizer's effect on storage.
  static const std::vector<std::string> vocabulary = {
      "the",    "The",        "apple", "Apple", "pie", "x",  "zeta", "kiwi", "can't", "3.14",
      "e-mail", "snake_case", "ÉCOLE", "école", "!!",  "..", "the",  "the",  "a",     "a"};
  std::mt19937_64 rng(seed);
  auto random_text = [&](std::size_t max_words) {
    std::string text;
    // Up to max_words words, sometimes joined by ", ", with about 1 in 40 a rare word w0 to w999.
    const std::size_t words = rng() % (max_words + 1);
    for (std::size_t i = 0; i < words; ++i) {
      if (i) text += rng() % 4 == 0 ? ", " : " ";
      text += rng() % 40 == 0 ? "w" + std::to_string(rng() % 1000)
                              : vocabulary[rng() % vocabulary.size()];
    }
    return text;
  };

  Bm25Index index;
  Model model;
  std::map<std::uint64_t, std::string> texts;
  for (int op = 0; op < operations; ++op) {
    // At most id_range distinct ids, spread out by the factor 7919.
    const std::uint64_t id = rng() % id_range * 7919;  // sparse, unordered ids
    const int kind = static_cast<int>(rng() % 10);
    // Six kinds in ten add a chunk, about a fifth of those inactive; the rest deactivate.
    if (kind < 6) {
      const std::string text = random_text(8);
      const bool active = rng() % 5 != 0;
      const auto old = texts.find(id);
      // Half the re-adds pass a previous text, and a quarter of those a wrong one; the index must
      // match the model either way.
      if (old != texts.end() && rng() % 2 == 0) {
        index.add_chunk(id, text, active, rng() % 4 == 0 ? random_text(3) : old->second);
      } else {
        index.add_chunk(id, text, active);
      }
      // The model tokenizes with the index under test, so only storage and scoring are compared.
      model.add(id, text, active, index);
      texts[id] = text;
    } else {
      const auto old = texts.find(id);
      if (old != texts.end() && rng() % 3 != 0) {
        index.deactivate_chunk(id, rng() % 4 == 0 ? random_text(3) : old->second);
      } else {
        index.deactivate_chunk(id);
      }
      // Deactivating an id, known or not, only removes it from the active set.
      model.active.erase(id);
    }

    // The full comparison runs every 50 operations.
    if (op % 50 != 49) continue;
    ASSERT_EQ(index.to_persisted(), model.persisted()) << "op " << op;
    EXPECT_EQ(index.term_count(), model.terms.size());
    EXPECT_EQ(index.chunk_length_count(), model.lengths.size());
    EXPECT_EQ(index.active_chunk_count(), model.active.size());
    for (int s = 0; s < 5; ++s) {
      // Short queries, and one naming the whole vocabulary.
      std::string query = random_text(4);
      if (s == 4) {
        for (const auto& word : vocabulary) query += " " + word;
      }
      const std::optional<std::size_t> limit =
          rng() % 2 ? std::optional<std::size_t>(rng() % 6) : std::nullopt;
      // Scopes from a single id to more ids than postings, so that every
      // way of applying a scope is taken.
      std::set<std::uint64_t> scope;
      // Scope sizes run from 1 to 4 or up to about 3·id_range. Ids come from id_range + 5 values,
      // so some never exist.
      const std::uint64_t scope_size = 1 + rng() % (rng() % 2 ? 4 : 3 * id_range);
      for (std::uint64_t i = 0; i < scope_size; ++i) scope.insert(rng() % (id_range + 5) * 7919);
      // One scope in three forms: a hash set for search_with_limit, and a sorted vector behind
      // CandidateScope.
      const std::unordered_set<std::uint64_t> hashed(scope.begin(), scope.end());
      const std::vector<std::uint64_t> sorted(scope.begin(), scope.end());
      const CandidateScope candidates =
          CandidateScope::from_sorted_ids("c", 1, sorted, (id_range + 5) * 7919);
      const std::string context = "op " + std::to_string(op) + " query '" + query + "'";

      expect_same_hits(index.search_with_limit(query, limit),
                       model.search(query, limit, nullptr, index), context);
      const auto scoped = model.search(query, limit, &scope, index);
      expect_same_hits(index.search_with_limit(query, limit, &hashed), scoped, context + " hashed");
      // Without a limit, k is 1000, above id_range in both callers, so no hit is cut.
      const std::size_t k = limit.value_or(1000);
      expect_same_hits(index.search_top_k_in_scope(query, k, &candidates),
                       model.search(query, k, &scope, index), context + " scope");
    }
  }
  // Loading what was saved gives the same searches.
  const auto payload = index.to_payload_bytes();
  ASSERT_TRUE(payload.has_value());
  const auto loaded = Bm25Index::from_payload_bytes(*payload);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->to_persisted(), model.persisted());
  // The original index serves as the model's tokenizer, since tokenizing does not depend on
  // contents.
  expect_same_hits(loaded->search_with_limit("the apple pie kiwi", std::nullopt),
                   model.search("the apple pie kiwi", std::nullopt, nullptr, index), "loaded");
}

TEST(Bm25Index, MatchesTheModelWithHeavyReplacement) {
  // Few ids, many replacements: dead slots pile up and get renumbered.
  run_against_model(1, 40, 12000);
}

TEST(Bm25Index, MatchesTheModelWithLongPostingLists) {
  // Many ids: common terms span several posting blocks.
  run_against_model(2, 700, 2500);
}

TEST(Bm25Index, QueriesWithMoreTermsThanFitAMask) {
  Bm25Index index;
  Model model;
  std::string query;
  // 110 distinct query terms. Chunk id holds the 30 consecutive terms from t(10·id), wrapping mod
  // 110.
  for (int w = 0; w < 110; ++w) query += "t" + std::to_string(w) + " ";
  for (std::uint64_t id = 0; id < 10; ++id) {
    std::string text;
    for (std::uint64_t w = id * 10; w < id * 10 + 30; ++w)
      text += "t" + std::to_string(w % 110) + " ";
    index.add_chunk(id, text, true);
    model.add(id, text, true, index);
  }
  expect_same_hits(index.search_with_limit(query, std::nullopt),
                   model.search(query, std::nullopt, nullptr, index), "all");
  expect_same_hits(index.search_top_k(query, 3), model.search(query, 3, nullptr, index), "top 3");
  // The top hit matches all 30 of its chunk's terms.
  EXPECT_EQ(index.search_top_k(query, 1)[0].matched_terms.size(), 30u);
}

TEST(Bm25Index, VeryLongPostingListsScoreLikeShortOnes) {
  // A term in thousands of chunks takes its contributions from a table;
  // frequencies and lengths inside and outside the table's range.
  Bm25Index index;
  Model model;
  // 9000 chunks. "common" appears 1 to 7 times; "filler" 0 to 12 times, or 300 in every 500th
  // chunk. Every 11th chunk is inactive and every third holds "other".
  for (std::uint64_t id = 0; id < 9000; ++id) {
    std::string text;
    for (std::uint64_t i = 0; i < 1 + id % 7; ++i) text += "common ";
    for (std::uint64_t i = 0; i < (id % 500 == 0 ? 300 : id % 13); ++i) text += "filler ";
    if (id % 3 == 0) text += "other";
    index.add_chunk(id, text, id % 11 != 0);
    model.add(id, text, id % 11 != 0, index);
  }
  for (const char* query : {"common", "common other", "filler common other"}) {
    expect_same_hits(index.search_with_limit(query, std::nullopt),
                     model.search(query, std::nullopt, nullptr, index), query);
  }
}

TEST(Bm25Index, RecyclesTheBytesOfErasedTerms) {
  Bm25Index index;
  index.add_chunk(1, "keep", true);
  // Each replacement of chunk 2 erases the previous 3000-plus-byte word, about 6 MB over 2000
  // rounds.
  for (int i = 0; i < 2000; ++i) {
    const std::string word = std::string(3000, static_cast<char>('a' + i % 26)) + std::to_string(i);
    index.add_chunk(2, "shared " + word, true);
  }
  // Without recycling the arena would hold 6 MB of dead terms.
  EXPECT_LT(index.memory_bytes(), 3u << 20);
  EXPECT_EQ(index.term_count(), 3u);
  // keep (4), shared (6) and the last word, 3000 letters plus "1999" (3004).
  EXPECT_EQ(index.term_bytes(), 4u + 6u + 3004u);
  EXPECT_EQ(ids_of(index.search_with_limit("keep shared", std::nullopt)),
            (std::vector<std::uint64_t>{1, 2}));
  // 1999 % 26 is 23, so the last word's letter is 'x'.
  EXPECT_EQ(index.search_with_limit(std::string(3000, 'x') + "1999", std::nullopt).size(), 1u);
}

TEST(Bm25Index, CopiesAreIndependent) {
  Bm25Index index;
  index.add_chunk(1, "apple", true);
  Bm25Index copy = index;
  copy.add_chunk(2, "apple pie", true);
  copy.deactivate_chunk(1);
  // The original still holds only chunk 1: term apple at frequency 1, length 1, active.
  EXPECT_EQ(index.to_persisted(), (PersistedBm25Index{{{"apple", {{1, 1}}}}, {{1, 1}}, {1}}));
  EXPECT_EQ(ids_of(copy.search_with_limit("apple", std::nullopt)), (std::vector<std::uint64_t>{2}));
}

}  // namespace
}  // namespace tallowbridge
