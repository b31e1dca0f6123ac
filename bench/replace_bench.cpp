// Cost of replacing one document against adding one, in an index of N
// single-chunk documents (100-byte texts, one integer metadata field). Adds
// and replacements alternate, one of each per round, so that load from other
// processes weighs on both alike; the ratio is the figure to read.
//
//   build-bench/replace_bench [--rows N] [--rounds R] [--dim D]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/index/index.h"

using namespace tallowbridge;

namespace {

const char* kWords[] = {"bridge",  "river",  "stone",    "arch",    "toll",   "market",
                        "tallow",  "candle", "iron",     "railway", "girder", "lattice",
                        "museum",  "ledger", "chandler", "flood",   "winter", "mortar",
                        "towpath", "barge",  "channel",  "pier",    "mason",  "crown"};

std::string text_for(std::size_t i, std::mt19937& rng) {
  std::string t = "doc " + std::to_string(i);
  for (int k = 0; k < 14; ++k) {
    t += ' ';
    t += kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
  }
  t.resize(100, ' ');
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = 1000000, rounds = 20000, dim = 384;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--dim") == 0) dim = std::strtoull(argv[i + 1], nullptr, 10);
  }
  std::mt19937 rng(1);
  auto index = *ExactVectorIndex::try_with_config(dim, VectorMetric::Cosine,
                                                  VectorEncoding::I8ScalarQuantized);
  std::vector<float> row(dim);
  // Upserts document `id` with the content of document number `i`.
  auto upsert = [&](std::size_t i, std::size_t id) {
    for (auto& x : row) x = static_cast<float>(rng() % 1000) / 1000.0f - 0.5f;
    std::vector<ChunkInput> chunks;
    chunks.push_back(ChunkInput{text_for(i, rng), row, {}});
    MetadataMap metadata{{"bucket", MetadataValue::integer(static_cast<std::int64_t>(i % 100))}};
    (void)index.upsert_document(Document{"doc-" + std::to_string(id), "", metadata},
                                std::move(chunks));
  };
  for (std::size_t i = 0; i < rows; ++i) upsert(i, i);

  double add_us = 0, replace_us = 0;
  for (std::size_t k = 0; k < rounds; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    upsert(rows + k, rows + k);
    const auto t1 = std::chrono::steady_clock::now();
    upsert(k, (k * 7919) % rows);
    const auto t2 = std::chrono::steady_clock::now();
    add_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
    replace_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
  }
  std::printf("rows=%zu rounds=%zu: add one %.1f us, replace one %.1f us, ratio %.2f\n", rows,
              rounds, add_us / rounds, replace_us / rounds, replace_us / add_us);
  return 0;
}
