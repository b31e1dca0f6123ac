// Batches of single-chunk documents given as rows. The corpus takes the rows
// on the calling thread; the keyword index follows it on a second thread
// (it needs the chunk ids the corpus hands out), and the vector store is
// filled on a third, which needs nothing from the corpus: the store's rows
// are the corpus's chunk offsets, and every row adds one chunk at the end.
#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "core/index/index.h"

namespace tallowbridge {

namespace {

// Below this many rows the work runs on the calling thread alone.
constexpr std::size_t kThreadedRows = 4096;
// Rows the corpus takes between two hand-overs to the keyword thread.
constexpr std::uint64_t kHandOverRows = 64;
// Rows encoded together, through a scratch buffer when normalised.
constexpr std::size_t kEncodeRows = 64;
// Set in `published` once the calling thread has taken its last row.
constexpr std::uint64_t kLastRow = std::uint64_t{1} << 63;

// The first exception of a helper thread, kept to be thrown on the calling
// thread once the helper is joined.
struct HelperFailure {
  std::atomic<bool> failed{false};
  std::exception_ptr error;

  template <class Work>
  void run(Work&& work) {
    try {
      work();
    } catch (...) {
      error = std::current_exception();
      failed.store(true, std::memory_order_release);
    }
  }
};

}  // namespace

ExactVectorIndex::RowsUpsert ExactVectorIndex::upsert_single_chunk_rows(
    std::span<const Document> documents, std::span<const std::string_view> texts,
    const float* embeddings, std::size_t columns) {
  RowsUpsert out;
  const std::size_t n = documents.size();
  if (n == 0) return out;
  auto chunk_key = ChunkKey::create("ordinal-0");
  if (!chunk_key) {
    out.error = std::move(chunk_key.error());
    return out;
  }
  out.chunk_ids.resize(n);
  const bool threaded = n >= kThreadedRows;
  const std::size_t first_row = store_.row_count(dimension_);

  // ---- vectors: rows [0, n) unless the corpus stops early (then the rows
  // it did not take are dropped again at the end).
  std::atomic<std::size_t> vector_limit{n};
  HelperFailure vector_failure;
  auto encode = [&](std::size_t end) {
    if (columns != dimension_) return;  // the first row fails its dimension check
    store_.reserve_rows(end, dimension_);
    std::vector<float> scratch;
    if (metric_ == VectorMetric::Cosine) scratch.resize(kEncodeRows * columns);
    for (std::size_t r = 0; r < end; r += kEncodeRows) {
      if (r >= vector_limit.load(std::memory_order_relaxed)) break;
      const std::size_t count = std::min(kEncodeRows, end - r);
      const float* rows = embeddings + r * columns;
      if (metric_ == VectorMetric::Cosine) {
        normalize_unit_length_rows(rows, count, columns, scratch.data());
        rows = scratch.data();
      }
      store_.push_rows(rows, count, columns);
    }
  };
  std::jthread vector_thread;
  auto start_vectors = [&] {
    vector_thread = std::jthread([&] { vector_failure.run([&] { encode(n); }); });
  };

  // ---- keyword index: follows the corpus, `published` rows behind it.
  std::atomic<std::uint64_t> published{0};  // rows taken by the corpus (| kLastRow at the end)
  std::atomic<std::uint64_t> followed{0};   // rows the keyword thread has finished
  HelperFailure keyword_failure;
  auto follow = [&](std::size_t begin, std::size_t end) {
    if (!bm25_) return;
    for (std::size_t r = begin; r < end; ++r) bm25_->add_chunk(out.chunk_ids[r], texts[r], true);
  };
  std::jthread keyword_thread;
  auto start_keywords = [&] {
    keyword_thread = std::jthread([&] {
      keyword_failure.run([&] {
        std::uint64_t done = 0;
        for (;;) {
          const std::uint64_t state = published.load(std::memory_order_acquire);
          const std::uint64_t taken = state & ~kLastRow;
          if (done < taken) {
            follow(done, taken);
            done = taken;
            followed.store(done, std::memory_order_release);
            followed.notify_one();
          } else if (state & kLastRow) {
            return;
          } else {
            published.wait(state, std::memory_order_acquire);
          }
        }
      });
      followed.notify_one();  // a failure wakes a waiting caller too
    });
  };
  std::size_t handed_over = 0;
  auto hand_over = [&](std::size_t rows, bool last) {
    if (!threaded) {
      if (handed_over < rows) follow(handed_over, rows);
    } else {
      published.store(rows | (last ? kLastRow : 0), std::memory_order_release);
      published.notify_one();
    }
    handed_over = rows;
  };
  // Waits until the keyword thread has finished every row handed over; false
  // when it failed.
  auto wait_for_keywords = [&] {
    if (!threaded) return true;
    for (;;) {
      if (keyword_failure.failed.load(std::memory_order_acquire)) return false;
      const std::uint64_t done = followed.load(std::memory_order_acquire);
      if (done == handed_over) return true;
      followed.wait(done, std::memory_order_acquire);
    }
  };

  // ---- the corpus, row by row on this thread. Whatever happens here, the
  // helpers are told where to stop and joined before anything returns.
  std::size_t taken = 0;
  auto finish = [&] {
    vector_limit.store(taken, std::memory_order_relaxed);
    hand_over(taken, true);
    if (keyword_thread.joinable()) keyword_thread.join();
    if (vector_thread.joinable()) vector_thread.join();
    if (!threaded) encode(taken);
    store_.truncate_rows(first_row + taken, dimension_);
  };
  try {
    // Started here, so that a thread that cannot start leaves nothing
    // behind: the other one stops at row 0 and its rows are dropped.
    if (threaded) {
      start_vectors();
      start_keywords();
    }
    for (; taken < n; ++taken) {
      if (keyword_failure.failed.load(std::memory_order_relaxed) ||
          vector_failure.failed.load(std::memory_order_relaxed)) {
        break;
      }
      const Document& document = documents[taken];
      auto built = document_record(document);
      if (!built) {
        out.error = std::move(built.error());
        break;
      }
      Record record = std::move(*built);
      if (auto valid = record.validate(); !valid) {
        out.error = std::move(valid.error());
        break;
      }
      if (columns != dimension_) {
        out.error = TallowbridgeError(errors::DimensionMismatch{dimension_, columns});
        break;
      }
      std::vector<CorpusChunkInput> inputs;
      inputs.push_back(CorpusChunkInput{*chunk_key, std::string(texts[taken]), {}});
      auto change = corpus_.upsert_tracked(std::move(record), std::move(inputs), document.metadata);
      if (!change) {
        out.error = std::move(change.error());
        break;
      }
      if (!change->retired_offsets.empty()) {
        // The retired chunks' keyword entries were added by the keyword
        // thread; it finishes them before they are taken out here.
        hand_over(taken, false);
        if (!wait_for_keywords()) break;
        retire_offsets(change->retired_offsets);
      }
      metadata_index_.insert(change->first_offset, corpus_.chunk_at(change->first_offset).metadata);
      out.chunk_ids[taken] = change->chunk_ids.front();
      if ((taken + 1) % kHandOverRows == 0) hand_over(taken + 1, false);
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  if (keyword_failure.error) std::rethrow_exception(keyword_failure.error);
  if (vector_failure.error) std::rethrow_exception(vector_failure.error);
  out.chunk_ids.resize(taken);
  return out;
}

}  // namespace tallowbridge
