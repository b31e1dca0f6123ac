// Keyword index at scale: memory, add rate, query latency, tombstoning and
// payload round trip over synthetic English-like chunks of about 100 bytes.
//
//   bm25_bench [chunks=1000000] [queries=300] [query to repeat, for profiling]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/keyword/bm25.h"

using namespace tallowbridge;
using Clock = std::chrono::steady_clock;

namespace {

// Returns the time since `start` in seconds as a double, from the steady clock, so a change of the
// system clock during a run does not show up in the timings.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads the resident page count, the second field of /proc/self/statm, and turns it into bytes at
// 4096 bytes a page. If the file cannot be opened or both fields do not parse, it returns 0.
long rss_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    // A partial parse could leave `pages` set while `resident` is not, so `resident` is forced to
    // 0 unless both fields were read.
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4096;
}

// Word frequencies follow Zipf's law over a vocabulary that starts with
// common English function words and continues with made-up words.
class Corpus {
 public:
  // Builds the vocabulary in rank order: the 36 listed words first, then made-up lowercase words
  // from a generator with a fixed seed, so every run gets the same words. The words are added
  // until there are `vocabulary` of them.
  explicit Corpus(std::size_t vocabulary) {
    static const char* common[] = {
        "the",   "of",  "and",  "to", "a",   "in",   "is",   "that", "for",   "it",  "as",   "was",
        "with",  "be",  "by",   "on", "not", "he",   "this", "are",  "or",    "his", "from", "at",
        "which", "but", "have", "an", "had", "they", "you",  "were", "their", "one", "all",  "we"};
    for (const char* w : common) words_.emplace_back(w);
    std::mt19937_64 rng(42);
    while (words_.size() < vocabulary) {
      std::string w;
      // The generator value is taken mod 8 and offset by 3, so made-up words are 3 to 10 letters
      // long.
      const std::size_t len = 3 + rng() % 8;
      for (std::size_t i = 0; i < len; ++i) w += static_cast<char>('a' + rng() % 26);
      words_.push_back(w);
    }
    double sum = 0;
    // Rank r gets weight 1/r, and `cdf_` holds the running sums, divided by the total below. For 3
    // words the weights are 1, 0.5 and 0.333, the total is 1.833, and the cdf is 0.545, 0.818,
    // 1.0.
    for (std::size_t r = 1; r <= words_.size(); ++r) {
      sum += 1.0 / static_cast<double>(r);
      cdf_.push_back(sum);
    }
    for (double& c : cdf_) c /= sum;
  }

  // Inverse-transform sampling. `lower_bound` finds the first rank whose cumulative share is at
  // least u. With the 3-word cdf above, u = 0.6 picks rank 2, index 1. The `min` keeps the index
  // in range if rounding leaves the last cdf entry just below u.
  const std::string& word(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    const auto it = std::lower_bound(cdf_.begin(), cdf_.end(), u);
    return words_[std::min<std::size_t>(static_cast<std::size_t>(it - cdf_.begin()),
                                        words_.size() - 1)];
  }

  // The text of chunk `id`, always the same for the same id.
  std::string text(std::uint64_t id) const {
    // The seed depends only on `id`, so `text(id)` returns the same string on every call. The +1
    // keeps id 0 from getting seed 0.
    std::mt19937_64 rng(id * 0x9E3779B97F4A7C15ULL + 1);
    std::string out;
    // Words are appended until the text reaches 95 bytes, then a full stop is added, so each text
    // is at least 96 bytes. About one separator in ten is a comma.
    while (out.size() < 95) {
      if (!out.empty()) out += rng() % 10 == 0 ? ", " : " ";
      const std::string& w = word(rng);
      // The first word is always capitalised and later words one time in twenty. Subtracting 'a'
      // and adding 'A' works because every vocabulary word starts with a lowercase letter.
      if (out.empty() || rng() % 20 == 0) {
        out += static_cast<char>(w[0] - 'a' + 'A');
        // Appends the word from its second character on, after the capital letter written just
        // above.
        out.append(w, 1);
      } else {
        out += w;
      }
    }
    out += '.';
    return out;
  }

 private:
  // Vocabulary in rank order. Index i has Zipf rank i + 1.
  std::vector<std::string> words_;
  // Normalised cumulative weights, parallel to `words_`. It is ascending, which `lower_bound` in
  // `word` relies on.
  std::vector<double> cdf_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t chunks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const int queries = argc > 2 ? std::atoi(argv[2]) : 300;
  // The vocabulary has 200000 words, so most ranks are rare and the text holds a long tail of
  // terms.
  const Corpus corpus(200000);

  // The texts are generated before the index exists, so neither the add timing nor the RSS delta
  // includes their generation. They are kept so the tombstoning pass further down can hand each
  // chunk its text.
  std::vector<std::string> texts;
  texts.reserve(chunks);
  std::uint64_t text_bytes = 0;
  for (std::uint64_t id = 0; id < chunks; ++id) {
    texts.push_back(corpus.text(id));
    text_bytes += texts.back().size();
  }

  // Taken after all the texts are allocated, so the RSS delta measures only the index's growth.
  const long rss_before = rss_bytes();
  Bm25Index index;
  auto start = Clock::now();
  for (std::uint64_t id = 0; id < chunks; ++id) index.add_chunk(id, texts[id], true);
  const double add_seconds = seconds_since(start);
  const long rss_after = rss_bytes();
  std::printf("chunks %llu, text %.1f MB (%.1f bytes/chunk)\n",
              static_cast<unsigned long long>(chunks), static_cast<double>(text_bytes) / 1e6,
              static_cast<double>(text_bytes) / static_cast<double>(chunks));
  std::printf("terms %llu, postings %llu (%.1f/chunk), active length %llu\n",
              static_cast<unsigned long long>(index.term_count()),
              static_cast<unsigned long long>(index.posting_count()),
              static_cast<double>(index.posting_count()) / static_cast<double>(chunks),
              static_cast<unsigned long long>(index.total_active_length()));
  std::printf("add: %.2f s, %.0f chunks/s\n", add_seconds,
              static_cast<double>(chunks) / add_seconds);
  // Compares the growth seen by the OS with the index's own `memory_bytes` figure, and gives the
  // latter per posting.
  std::printf(
      "memory: RSS delta %.1f MB, own estimate %.1f MB (%.1f bytes/posting)\n",
      static_cast<double>(rss_after - rss_before) / 1e6,
      static_cast<double>(index.memory_bytes()) / 1e6,
      static_cast<double>(index.memory_bytes()) / static_cast<double>(index.posting_count()));

  // The profiling mode runs the query given as the third argument 100 times and stops. Total
  // seconds × 1000 / 100 gives the milliseconds per run, hence the ×10.
  if (argc > 3) {
    start = Clock::now();
    std::size_t n = 0;
    for (int i = 0; i < 100; ++i) n += index.search_top_k(argv[3], 10).size();
    std::printf("'%s' x100: %.3f ms each (%zu)\n", argv[3], seconds_since(start) * 10, n);
    return 0;
  }

  // Queries of 2-3 words drawn from the same distribution as the texts.
  std::mt19937_64 rng(7);
  std::vector<std::string> query_texts;
  for (int i = 0; i < queries; ++i) {
    std::string q = corpus.word(rng) + " " + corpus.word(rng);
    if (rng() % 2) q += " " + corpus.word(rng);
    query_texts.push_back(q);
  }
  std::vector<double> latencies;
  std::size_t hits = 0;
  for (const auto& q : query_texts) {
    start = Clock::now();
    hits += index.search_top_k(q, 10).size();
    latencies.push_back(seconds_since(start) * 1e3);
  }
  // Sorted so percentiles can be read by position. With 300 queries, the median is element 150 and
  // p90 is element 270.
  std::sort(latencies.begin(), latencies.end());
  double total = 0;
  for (double l : latencies) total += l;
  std::printf(
      "top-10 search, %d queries of 2-3 Zipf words: mean %.3f ms, median %.3f ms, p90 %.3f ms, max "
      "%.3f ms (%zu hits)\n",
      queries, total / static_cast<double>(latencies.size()), latencies[latencies.size() / 2],
      latencies[latencies.size() * 9 / 10], latencies.back(), hits);
  // Fixed queries: three of the most frequent listed words, a pair of listed words, and the single
  // most frequent word.
  for (const char* q : {"the of and", "market quarterly", "the"}) {
    start = Clock::now();
    const auto r = index.search_top_k(q, 10);
    std::printf("  '%s': %.3f ms (%zu hits)\n", q, seconds_since(start) * 1e3, r.size());
  }

  // Tombstoning with the chunk's text, then without.
  const std::uint64_t tomb = std::min<std::uint64_t>(chunks, 20000);
  start = Clock::now();
  for (std::uint64_t id = 0; id < tomb; ++id) index.deactivate_chunk(id, texts[id]);
  std::printf("deactivate with text: %.2f us/chunk\n",
              seconds_since(start) * 1e6 / static_cast<double>(tomb));
  // The chunks after the ones tombstoned above, at most 20, are deactivated by id alone with no
  // text passed.
  const std::uint64_t blind = std::min<std::uint64_t>(chunks - tomb, 20);
  start = Clock::now();
  for (std::uint64_t id = tomb; id < tomb + blind; ++id) index.deactivate_chunk(id);
  std::printf("deactivate without text: %.2f us/chunk\n",
              seconds_since(start) * 1e6 / static_cast<double>(blind));

  start = Clock::now();
  const auto payload = index.to_payload_bytes();
  std::printf("payload: %.1f MB encoded in %.2f s", static_cast<double>(payload->size()) / 1e6,
              seconds_since(start));
  start = Clock::now();
  const auto loaded = Bm25Index::from_payload_bytes(*payload);
  std::printf(", decoded in %.2f s, re-encodes identically: %s\n", seconds_since(start),
              loaded && loaded->to_payload_bytes().value() == *payload ? "yes" : "NO");
  return 0;
}
