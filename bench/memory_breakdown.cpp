// Resident memory of each part of an index holding N single-chunk documents
// (100-byte texts, one integer metadata field), built part by part so that
// each part's growth can be read off separately.
//
//   build-bench/memory_breakdown [--rows N] [--dim D]
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/corpus/corpus_index.h"
#include "core/filter/metadata_index.h"
#include "core/index/index.h"
#include "core/keyword/bm25.h"
#include "core/vector/scoring.h"

using namespace tallowbridge;

namespace {

// Resident pages from /proc/self/statm, multiplied by the page size the system reports. If the
// stream read fails, the value stays 0.
long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// 22 words, chosen uniformly by `text_for`, so the keyword index sees a small vocabulary with very
// long posting lists.
const char* kWords[] = {"bridge",  "river",  "stone",    "arch",    "toll",   "market",
                        "tallow",  "candle", "iron",     "railway", "girder", "lattice",
                        "museum",  "ledger", "chandler", "flood",   "winter", "mortar",
                        "towpath", "barge",  "channel",  "pier"};

// Starts with "doc " and the row number, appends random words until the text reaches 100 bytes,
// then cuts it to exactly 100, so the last word may be truncated.
std::string text_for(std::size_t i, std::mt19937& rng) {
  std::string t = "doc " + std::to_string(i);
  while (t.size() < 100) {
    t += ' ';
    t += kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
  }
  t.resize(100);
  return t;
}

// Prints one part's growth in megabytes (10^6 bytes) and in bytes per row.
void report(const char* part, long bytes, std::size_t rows) {
  std::printf("%-28s %10.1f MB  %7.1f bytes/row\n", part, bytes / 1e6,
              static_cast<double>(bytes) / rows);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = 1000000, dim = 384;
  // Flags are read in pairs. An unknown flag is skipped along with its value, and a trailing flag
  // with no value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--dim") == 0) dim = std::strtoull(argv[i + 1], nullptr, 10);
  }
  // The baseline: one byte per dimension for each quantised row plus 100 text bytes. At 1,000,000
  // rows and dimension 384 that is 484 MB.
  std::printf("rows=%zu dim=%zu; raw vectors (i8) + texts = %.1f MB\n", rows, dim,
              (rows * dim + rows * 100) / 1e6);
  std::mt19937 rng(1);
  std::vector<std::string> texts;
  texts.reserve(rows);
  // All texts exist before the first baseline, so their memory counts in no part. `row` is reused
  // for every vector.
  for (std::size_t i = 0; i < rows; ++i) texts.push_back(text_for(i, rng));
  std::vector<float> row(dim);

  // Returns freed heap memory to the OS before each baseline. Otherwise a part could reuse pages
  // freed by the part before it and show too little growth. Each part sits in its own scope, so it
  // is destroyed before the next trim.
  malloc_trim(0);
  long before = resident_bytes();
  {
    auto store = *EncodedVectorStore::create(VectorEncoding::I8ScalarQuantized);
    store.reserve_rows(rows, dim);
    for (std::size_t i = 0; i < rows; ++i) {
      // The values fall in steps of 0.001 from -0.5 to 0.499.
      for (auto& x : row) x = static_cast<float>(rng() % 1000) / 1000.0f - 0.5f;
      store.push(row);
    }
    report("vector store (i8)", resident_bytes() - before, rows);
  }
  malloc_trim(0);
  before = resident_bytes();
  {
    Bm25Index bm25;
    for (std::size_t i = 0; i < rows; ++i) bm25.add_chunk(i, texts[i], true);
    report("bm25 index", resident_bytes() - before, rows);
  }
  malloc_trim(0);
  before = resident_bytes();
  {
    MetadataFilterIndex filter;
    for (std::size_t i = 0; i < rows; ++i) {
      // `i % 100` gives the field 100 distinct values, each held by 1% of the rows.
      filter.insert(
          i, MetadataMap{{"bucket", MetadataValue::integer(static_cast<std::int64_t>(i % 100))}});
    }
    report("filter index", resident_bytes() - before, rows);
  }
  malloc_trim(0);
  before = resident_bytes();
  {
    // Measures records and chunks with their metadata but no vectors, through the corpus layer
    // alone.
    CorpusIndex corpus(CorpusId::unchecked("default"));
    for (std::size_t i = 0; i < rows; ++i) {
      const std::string id = "doc-" + std::to_string(i);
      MetadataMap metadata{{"bucket", MetadataValue::integer(static_cast<std::int64_t>(i % 100))}};
      Record record{*RecordId::create(id), RecordType::unchecked("Document"),
                    *metadata_to_record_fields(metadata), std::string()};
      std::vector<CorpusChunkInput> chunks;
      chunks.push_back(CorpusChunkInput{*ChunkKey::create("ordinal-0"), texts[i], {}});
      (void)corpus.upsert(std::move(record), std::move(chunks), metadata);
    }
    report("corpus (records, chunks)", resident_bytes() - before, rows);
  }
  malloc_trim(0);
  before = resident_bytes();
  {
    // Builds the full index with the same encoding, text and metadata shapes, so its total can be
    // compared with the sum of the separate parts above.
    auto index = *ExactVectorIndex::try_with_config(dim, VectorMetric::Cosine,
                                                    VectorEncoding::I8ScalarQuantized);
    for (std::size_t i = 0; i < rows; ++i) {
      for (auto& x : row) x = static_cast<float>(rng() % 1000) / 1000.0f - 0.5f;
      std::vector<ChunkInput> chunks;
      chunks.push_back(ChunkInput{texts[i], row, {}});
      (void)index.upsert_document(
          Document{"doc-" + std::to_string(i),
                   "",
                   {{"bucket", MetadataValue::integer(static_cast<std::int64_t>(i % 100))}}},
          std::move(chunks));
    }
    report("whole index", resident_bytes() - before, rows);
  }
  return 0;
}
