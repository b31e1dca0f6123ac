// Full-scan throughput of the encoded vector store against a plain memory read.
//
// For each encoding: builds a store of N random unit rows, then alternates,
// for several repetitions, (a) a scan scoring every row against one query
// with score_at, as a search does, (b) the same scan through score_rows in
// blocks, and (c) a vectorised sum of the 64-bit words of the store's own
// memory (same bytes, same pages). Prints one line per encoding:
//
//   RESULT encoding=F32 rows=... dim=... bytes=... scan_s=... batch_s=... read_s=... kernel=...
//
// with the best time of each and the median of the per-repetition ratios
// read time / scan time; bench/scan_bench.py turns these into a table.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/vector/dot_i8.h"
#include "core/vector/scoring.h"
#include "core/vector/vector.h"

namespace {

using tallowbridge::EncodedQuery;
using tallowbridge::EncodedVectorStore;
using tallowbridge::VectorEncoding;

// Defaults for a run: 1,000,000 rows of dimension 384, 5 repetitions, and all four encodings,
// unless `parse` overrides them.
struct Options {
  std::size_t rows = 1'000'000;
  std::size_t dim = 384;
  int repetitions = 5;
  std::vector<VectorEncoding> encodings{VectorEncoding::F32, VectorEncoding::F16,
                                        VectorEncoding::BF16, VectorEncoding::I8ScalarQuantized};
};

// xoshiro-style generator: fast and fixed, so every run builds the same rows.
struct Rng {
  // The only state. Each call to `next` advances it by a fixed step, so the sequence depends only
  // on the seed.
  std::uint64_t state;
  // Adds a constant to the state, then mixes the sum with xor-shifts and two multiplies. Unsigned
  // arithmetic wraps modulo 2^64.
  std::uint64_t next() {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1).
  float symmetric() {
    // The arithmetic shift keeps the top 24 bits as a signed value in [-2^23, 2^23). Dividing by
    // 2^23 = 8388608 maps that to [-1, 1): the largest value, 8388607, gives just under 1.
    return static_cast<float>(static_cast<std::int64_t>(next()) >> 40) / 8388608.0f;
  }
};

// Fills the row with uniform values, then scales it to unit length with the library routine.
void random_unit(Rng& rng, std::vector<float>& row) {
  for (float& v : row) v = rng.symmetric();
  tallowbridge::normalize_unit_length_in_place(row);
}

// ------------------------------------------------------------ plain read

#if defined(__x86_64__)
__attribute__((target("avx512f"))) std::uint64_t sum_words_avx512(const std::uint64_t* p,
                                                                  std::size_t n) {
  // Four independent accumulators, so consecutive adds do not wait on each other. Each iteration
  // loads 32 words, four vectors of 8.
  __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = _mm512_add_epi64(a0, _mm512_loadu_si512(p + i));
    a1 = _mm512_add_epi64(a1, _mm512_loadu_si512(p + i + 8));
    a2 = _mm512_add_epi64(a2, _mm512_loadu_si512(p + i + 16));
    a3 = _mm512_add_epi64(a3, _mm512_loadu_si512(p + i + 24));
  }
  // The lanes are stored to an aligned buffer and added up. Words left over from the last full 32
  // are added one by one after that.
  alignas(64) std::uint64_t lanes[8];
  _mm512_store_si512(lanes, _mm512_add_epi64(_mm512_add_epi64(a0, a1), _mm512_add_epi64(a2, a3)));
  std::uint64_t sum = 0;
  for (std::uint64_t lane : lanes) sum += lane;
  for (; i < n; ++i) sum += p[i];
  return sum;
}

// Same scheme as the AVX-512 version with 4-word vectors, so 16 words per iteration.
__attribute__((target("avx2"))) std::uint64_t sum_words_avx2(const std::uint64_t* p,
                                                             std::size_t n) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    a0 = _mm256_add_epi64(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    a1 = _mm256_add_epi64(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 4)));
    a2 = _mm256_add_epi64(a2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 8)));
    a3 = _mm256_add_epi64(a3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 12)));
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes),
                     _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3)));
  std::uint64_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; i < n; ++i) sum += p[i];
  return sum;
}
#endif

// Four scalar sums serve the same purpose as the vector accumulators. The remainder goes into
// `s0`. The sum only keeps the reads from being elided, so wrapping is harmless.
std::uint64_t sum_words_portable(const std::uint64_t* p, std::size_t n) {
  std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += p[i];
    s1 += p[i + 1];
    s2 += p[i + 2];
    s3 += p[i + 3];
  }
  for (; i < n; ++i) s0 += p[i];
  return s0 + s1 + s2 + s3;
}

using SumWords = std::uint64_t (*)(const std::uint64_t*, std::size_t);

// Picks the widest summing routine the CPU supports at run time, AVX-512 before AVX2, and falls
// back to the portable loop. It reports the choice through `name`. `__builtin_cpu_init` sets up
// the feature data that the checks read.
SumWords choose_sum_words(const char** name) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) {
    *name = "avx512";
    return &sum_words_avx512;
  }
  if (__builtin_cpu_supports("avx2")) {
    *name = "avx2";
    return &sum_words_avx2;
  }
#endif
  *name = "portable";
  return &sum_words_portable;
}

// Sums a byte range as 64-bit words (the tail bytes individually).
std::uint64_t read_bytes(SumWords sum_words, const void* data, std::size_t bytes) {
  // Whole 64-bit words go to `sum_words`, then the leftover bytes are added singly. For 1,000,003
  // bytes that is 125,000 words and 3 bytes.
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint64_t sum = sum_words(reinterpret_cast<const std::uint64_t*>(p), bytes / 8);
  for (std::size_t i = bytes / 8 * 8; i < bytes; ++i) sum += p[i];
  return sum;
}

// A contiguous block of the store's memory for the plain-read pass.
struct Region {
  const void* data;
  std::size_t bytes;
};

// Lists the memory the store scans. A representation with a `scales` member gives two regions, the
// codes and the float scales. The others give their `values` array. `bytes` is computed from
// element counts and sizes.
std::vector<Region> regions_of(const EncodedVectorStore& store) {
  return std::visit(
      [](const auto& s) -> std::vector<Region> {
        if constexpr (requires { s.scales; }) {
          return {{s.codes.data(), s.codes.size()},
                  {s.scales.data(), s.scales.size() * sizeof(float)}};
        } else {
          return {{s.values.data(), s.values.size() * sizeof(s.values[0])}};
        }
      },
      store.data());
}

// ------------------------------------------------------------ driver

// Timings use the thread's CPU time: the machines running this are shared,
// and time spent descheduled says nothing about the scan.
double thread_seconds() {
  // CPU time of the calling thread. It does not advance while the thread is descheduled.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds_since(double start) { return thread_seconds() - start; }

// Takes its argument by value, so sorting leaves the caller's vector untouched. With an even count
// it averages the middle two: for 4 ratios that is elements 1 and 2.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// For the quantised encoding, names the dot-product variant active at run time. For the float
// encodings, names the float kernel with a "simsimd-" prefix.
std::string kernel_name(VectorEncoding encoding) {
  if (encoding == VectorEncoding::I8ScalarQuantized) {
    return std::string("tallowbridge-") +
           std::string(tallowbridge::dot_i8::variant_name(tallowbridge::dot_i8::active_variant()));
  }
  return "simsimd-" + std::string(tallowbridge::float_dot_kernel_name(encoding));
}

int run(const Options& options) {
  const char* read_name = "";
  // The read routine is chosen once and used for every encoding.
  const SumWords sum_words = choose_sum_words(&read_name);
  const std::size_t n = options.rows, d = options.dim;
  std::printf("INFO rows=%zu dim=%zu repetitions=%d read_kernel=%s\n", n, d, options.repetitions,
              read_name);

  for (VectorEncoding encoding : options.encodings) {
    auto created = EncodedVectorStore::create(encoding);
    if (!created) {
      std::fprintf(stderr, "%s\n", created.error().message().c_str());
      return 1;
    }
    EncodedVectorStore store = std::move(*created);
    // Adding the encoding's value to the seed gives each encoding its own rows, repeated on every
    // run.
    Rng rng{0x5EED0000ull + static_cast<std::uint64_t>(encoding)};
    std::vector<float> row(d);
    // Build time covers reserving and pushing every row.
    const auto build_start = thread_seconds();
    store.reserve_rows(n, d);
    for (std::size_t r = 0; r < n; ++r) {
      random_unit(rng, row);
      store.push(row);
    }
    const double build_s = seconds_since(build_start);
    // The query is the next unit vector from the same generator, drawn after the rows.
    random_unit(rng, row);
    auto query = tallowbridge::encode_query_owned(encoding, row);
    if (!query) return 1;

    // `regions` feed the plain read. `bytes` is the store's own payload estimate and is only
    // reported.
    const std::vector<Region> regions = regions_of(store);
    const std::uint64_t bytes = store.estimated_payload_bytes();

    double best_scan = 1e30, best_batch = 1e30, best_read = 1e30;
    // Ratios of back-to-back runs, robust against load that comes and goes.
    std::vector<double> scan_ratios, batch_ratios;
    double checksum = 0.0;
    std::uint64_t read_checksum = 0;
    std::size_t scored = 0;
    std::vector<float> block(1024);
    for (int rep = 0; rep < options.repetitions; ++rep) {
      // Scan with score_at, keeping a running maximum so nothing is elided.
      double start = thread_seconds();
      // Folding every score into a running maximum, and the maximum into `checksum`, keeps the
      // scoring from being optimised away.
      float best = -1e30f;
      std::size_t count = 0;
      for (std::size_t r = 0; r < n; ++r) {
        // Counts only rows that return a score. The count from the last repetition is checked
        // against `n` after the loop.
        const std::optional<float> score = store.score_at(*query, r, d);
        if (score) {
          best = std::max(best, *score);
          ++count;
        }
      }
      const double scan_s = seconds_since(start);
      best_scan = std::min(best_scan, scan_s);
      checksum += best;
      scored = count;

      // The same scan in blocks of rows.
      start = thread_seconds();
      float batch_best = -1e30f;
      // Scores 1024 rows per call. The last block is shorter: at 1,000,000 rows that is 976 full
      // blocks and one of 576.
      for (std::size_t first = 0; first < n; first += block.size()) {
        const std::size_t rows = std::min(block.size(), n - first);
        if (!store.score_rows(*query, first, rows, d, block.data())) return 1;
        for (std::size_t i = 0; i < rows; ++i) batch_best = std::max(batch_best, block[i]);
      }
      const double batch_s = seconds_since(start);
      best_batch = std::min(best_batch, batch_s);
      // The blocked scan must reach exactly the same maximum as `score_at`. Floats are compared
      // exactly, and any difference stops the run.
      if (batch_best != best) {
        std::fprintf(stderr, "score_rows and score_at disagree: %g vs %g\n", batch_best, best);
        return 1;
      }

      // Plain read of the same memory.
      start = thread_seconds();
      std::uint64_t sum = 0;
      // Reads every byte of the store's regions once, the same bytes the scans touch.
      for (const Region& region : regions) sum += read_bytes(sum_words, region.data, region.bytes);
      const double read_s = seconds_since(start);
      best_read = std::min(best_read, read_s);
      read_checksum += sum;
      // The ratios divide read time by scan time within one repetition, so a value below 1 means
      // the scan took longer than reading its memory.
      scan_ratios.push_back(read_s / scan_s);
      batch_ratios.push_back(read_s / batch_s);
    }
    if (scored != n) {
      std::fprintf(stderr, "only %zu of %zu rows scored\n", scored, n);
      return 1;
    }
    // One line per encoding, with the best time of each pass and the median of each ratio. The two
    // checksums are printed so both sums are used.
    std::printf(
        "RESULT encoding=%s rows=%zu dim=%zu bytes=%llu build_s=%.3f scan_s=%.6f batch_s=%.6f "
        "read_s=%.6f scan_ratio_median=%.4f batch_ratio_median=%.4f kernel=%s checksum=%g "
        "read_checksum=%llu\n",
        std::string(tallowbridge::persisted_name(encoding)).c_str(), n, d,
        static_cast<unsigned long long>(bytes), build_s, best_scan, best_batch, best_read,
        median(scan_ratios), median(batch_ratios), kernel_name(encoding).c_str(), checksum,
        static_cast<unsigned long long>(read_checksum));
    // Flushes after each encoding so a reader of the pipe sees each result line as soon as it is
    // done.
    std::fflush(stdout);
  }
  return 0;
}

// Every option takes a value, and an option without one fails. After handling a value the loop
// skips past it. Any unknown option, or an encoding name that does not resolve, also fails.
bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value == nullptr) return false;
    if (arg == "--rows") {
      options.rows = std::strtoull(value, nullptr, 10);
    } else if (arg == "--dim") {
      options.dim = std::strtoull(value, nullptr, 10);
    } else if (arg == "--repetitions") {
      // Values below 1, including text `atoi` reads as 0, become a single repetition.
      options.repetitions = std::max(1, std::atoi(value));
    } else if (arg == "--encodings") {
      options.encodings.clear();
      std::string_view list = value;
      while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const auto encoding = tallowbridge::encoding_from_python_name(list.substr(0, comma));
        if (!encoding) return false;
        options.encodings.push_back(*encoding);
        // Continues after the comma, or stops when there is none. A trailing comma, as in "f32,",
        // ends the loop with nothing more parsed.
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    } else {
      return false;
    }
    ++i;
  }
  // Even with every option valid, a zero row count or dimension makes parsing fail.
  return options.rows > 0 && options.dim > 0;
}

}  // namespace

// Prints the usage and returns 2 when parsing fails. Otherwise it returns the status from `run`:
// 0, or 1 if any store or check failed.
int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: scan_bench [--rows N] [--dim D] [--repetitions R] "
                 "[--encodings f32,f16,bf16,i8]\n");
    return 2;
  }
  return run(options);
}
