// Keyword index on a real corpus: build time, and per-query times of the
// default walk (pruned when it pays) and of the exhaustive walk at k = 10
// and k = 1000 and in a scope of 1% of the chunks, and of the 1% scope given
// as sorted ids against the unscoped search. Driven by
// bench/keyword_bench.py, which
// writes the passages and the queries, one per line, and reads the JSON this
// prints.
//
//   bm25_pruning_bench PASSAGES QUERIES [repetitions=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/keyword/bm25.h"

using namespace tallowbridge;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> read_lines(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

bool same_hits(const std::vector<Bm25Hit>& a, const std::vector<Bm25Hit>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].chunk_id != b[i].chunk_id ||
        __builtin_bit_cast(std::uint32_t, a[i].score) !=
            __builtin_bit_cast(std::uint32_t, b[i].score) ||
        a[i].matched_terms != b[i].matched_terms)
      return false;
  }
  return true;
}

void print_times(const char* name, const std::vector<double>& times, bool last = false) {
  std::printf("\"%s\": [", name);
  for (std::size_t i = 0; i < times.size(); ++i) std::printf("%s%.9f", i ? ", " : "", times[i]);
  std::printf("]%s\n", last ? "" : ",");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PASSAGES QUERIES [repetitions]\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> passages = read_lines(argv[1]);
  const std::vector<std::string> queries = read_lines(argv[2]);
  const int reps = argc > 3 ? std::atoi(argv[3]) : 3;

  // Build: each passage added as one active chunk, best of two builds.
  double build_seconds = 1e30;
  Bm25Index index;
  for (int round = 0; round < 2; ++round) {
    Bm25Index fresh;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < passages.size(); ++i) fresh.add_chunk(i, passages[i], true);
    build_seconds = std::min(build_seconds, seconds_since(start));
    index = std::move(fresh);
  }

  // A 1% scope: every hundredth chunk, as a hash set and as sorted ids (the
  // form a where-filter's candidates take).
  std::unordered_set<std::uint64_t> one_percent;
  std::vector<std::uint64_t> one_percent_sorted;
  for (std::uint64_t id = 0; id < passages.size(); id += 100) {
    one_percent.insert(id);
    one_percent_sorted.push_back(id);
  }

  struct Case {
    const char* name;
    std::size_t k;
    const std::unordered_set<std::uint64_t>* scope;
    Bm25Walk walk;
    std::vector<double> times;
    const std::vector<std::uint64_t>* sorted = nullptr;  // searched with search_among
  };
  std::vector<Case> cases = {
      {"default_k10", 10, nullptr, Bm25Walk::kAuto, {}},
      {"exhaustive_k10", 10, nullptr, Bm25Walk::kExhaustive, {}},
      {"default_k1000", 1000, nullptr, Bm25Walk::kAuto, {}},
      {"exhaustive_k1000", 1000, nullptr, Bm25Walk::kExhaustive, {}},
      {"default_k10_scope1pct", 10, &one_percent, Bm25Walk::kAuto, {}},
      {"exhaustive_k10_scope1pct", 10, &one_percent, Bm25Walk::kExhaustive, {}},
      {"default_k10_sorted1pct", 10, nullptr, Bm25Walk::kAuto, {}, &one_percent_sorted},
      {"default_k10_again", 10, nullptr, Bm25Walk::kAuto, {}},
  };
  std::size_t mismatches = 0;
  for (Case& c : cases) c.times.assign(queries.size(), 1e30);
  for (int r = 0; r < reps; ++r) {
    for (std::size_t q = 0; q < queries.size(); ++q) {
      // The cases back to back for each query, best of the repetitions. The
      // pairs (pruned, exhaustive) take turns at going first, so that
      // neither is always the one that finds the postings out of cache.
      std::vector<Bm25Hit> hits[2];
      std::vector<Bm25Hit> scoped;  // the exhaustive walk in the 1% scope
      for (std::size_t pair = 0; pair < cases.size() / 2; ++pair) {
        for (std::size_t turn = 0; turn < 2; ++turn) {
          const std::size_t side = (turn + q + static_cast<std::size_t>(r)) % 2;
          Case& c = cases[2 * pair + side];
          const auto start = Clock::now();
          hits[side] = c.sorted != nullptr
                           ? index.search_among(queries[q], c.k, *c.sorted, c.walk)
                           : index.search_with_limit(queries[q], c.k, c.scope, c.walk);
          c.times[q] = std::min(c.times[q], seconds_since(start));
        }
        if (r != 0) continue;
        // The last pair is the 1% scope against the whole index: its scoped
        // hits are checked against the exhaustive walk in the same scope.
        if (pair + 1 < cases.size() / 2) {
          if (!same_hits(hits[0], hits[1])) ++mismatches;
          scoped = hits[1];
        } else if (!same_hits(hits[0], scoped)) {
          ++mismatches;
        }
      }
    }
  }

  std::printf("{\n\"passages\": %zu,\n\"queries\": %zu,\n\"postings\": %llu,\n", passages.size(),
              queries.size(), static_cast<unsigned long long>(index.posting_count()));
  // Postings of each query's distinct terms: the exhaustive walk's work.
  std::printf("\"query_postings\": [");
  for (std::size_t q = 0; q < queries.size(); ++q) {
    std::vector<std::string> terms = index.tokenize(queries[q]);
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    unsigned long long total = 0;
    for (const std::string& t : terms) {
      if (const auto stats = index.term_stats(t)) total += stats->postings;
    }
    std::printf("%s%llu", q ? ", " : "", total);
  }
  std::printf("],\n");
  std::printf("\"build_seconds\": %.6f,\n\"mismatches\": %zu,\n", build_seconds, mismatches);
  for (std::size_t ci = 0; ci < cases.size(); ++ci)
    print_times(cases[ci].name, cases[ci].times, ci + 1 == cases.size());
  std::printf("}\n");
  return mismatches == 0 ? 0 : 1;
}
