// The keyword payload (`bm25.bin` after decompression).
//
// Load decodes it with Bm25Index::from_payload_bytes, which reads canonical
// payloads straight into the index and promises the same result and errors
// as from_persisted(PersistedBm25Index::from_payload_bytes(bytes)). Both are
// run here and must agree on the outcome, on the error, and on the decoded
// index (its persisted form, its statistics, its re-encoded payload, its
// search results, its check against the chunk records, and its state after
// the same changes are applied to both).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/keyword/bm25.h"
#include "core/keyword/bm25_payload.h"
#include "fuzz_common.h"

using namespace tallowbridge;
using namespace tallowbridge::fuzz;

namespace {

// A deterministic stand-in for the chunk records of a snapshot.
Bm25ChunkRecordState record_state(std::uint64_t id) {
  if (id % 7 == 3) return Bm25ChunkRecordState::Missing;
  if (id % 5 == 1) return Bm25ChunkRecordState::Tombstoned;
  return Bm25ChunkRecordState::Live;
}

void check_same_index(const Bm25Index& a, const Bm25Index& b) {
  FUZZ_CHECK(a.term_count() == b.term_count());
  FUZZ_CHECK(a.term_bytes() == b.term_bytes());
  FUZZ_CHECK(a.posting_count() == b.posting_count());
  FUZZ_CHECK(a.chunk_length_count() == b.chunk_length_count());
  FUZZ_CHECK(a.active_chunk_count() == b.active_chunk_count());
  FUZZ_CHECK(a.total_active_length() == b.total_active_length());
  FUZZ_CHECK(a.to_persisted() == b.to_persisted());
  auto pa = a.to_payload_bytes();
  auto pb = b.to_payload_bytes();
  FUZZ_CHECK_SAME_OUTCOME(pa, pb);
  if (pa) FUZZ_CHECK(*pa == *pb);
}

void check_same_hits(const std::vector<Bm25Hit>& a, const std::vector<Bm25Hit>& b) {
  FUZZ_CHECK(a.size() == b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    FUZZ_CHECK(a[i].chunk_id == b[i].chunk_id);
    FUZZ_CHECK(std::bit_cast<std::uint32_t>(a[i].score) ==
               std::bit_cast<std::uint32_t>(b[i].score));
    FUZZ_CHECK(a[i].matched_terms == b[i].matched_terms);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  auto direct = Bm25Index::from_payload_bytes(bytes);
  auto persisted = PersistedBm25Index::from_payload_bytes(bytes);
  Result<Bm25Index> through = persisted ? Bm25Index::from_persisted({}, *persisted)
                                        : Result<Bm25Index>(std::unexpected(persisted.error()));
  FUZZ_CHECK_SAME_OUTCOME(direct, through);
  // The screen that watches the payload while it is decompressed stops
  // nothing the decoders take, and stops with their error, but for an empty
  // term, which it reports before a fault the decoders meet first.
  if (auto stop = first_screen_error(Bm25PayloadScreen(), bytes)) {
    FUZZ_CHECK(!direct);
    if (stop->message() != "invalid index format: bm25 term cannot be empty") {
      FUZZ_CHECK_MSG(*stop == direct.error(), describe(*stop) + " vs " + describe(direct.error()));
    }
  }
  if (!direct) {
    FUZZ_CHECK(direct.error().kind() == ErrorKind::InvalidIndexFormat);
    return 0;
  }
  Bm25Index& a = *direct;
  Bm25Index& b = *through;

  // Same index, and the one the persisted form describes.
  FUZZ_CHECK(a.to_persisted() == *persisted);
  check_same_index(a, b);
  FUZZ_CHECK(a.term_count() == persisted->terms.size());
  FUZZ_CHECK(a.active_chunk_count() == persisted->active_chunks.size());

  // The canonical payload decodes to the same index again, on either path.
  auto canonical = persisted->to_payload_bytes();
  if (canonical) {
    auto a_bytes = a.to_payload_bytes();
    FUZZ_CHECK(a_bytes && *a_bytes == *canonical);
    auto again = Bm25Index::from_payload_bytes(*canonical);
    FUZZ_CHECK_MSG(again.has_value(), describe(again.error()));
    FUZZ_CHECK(again->to_persisted() == *persisted);
  }

  // The check against the chunk records gives the same answer for every form.
  auto by_persisted = validate_bm25_state_matches_chunks(*persisted, record_state);
  auto by_direct = validate_bm25_state_matches_chunks(a, record_state);
  auto by_through = validate_bm25_state_matches_chunks(b, record_state);
  FUZZ_CHECK_SAME_OUTCOME(by_persisted, by_direct);
  FUZZ_CHECK_SAME_OUTCOME(by_persisted, by_through);

  // Searches over a few stored terms give the same hits.
  std::string query;
  std::uint64_t max_id = 0;
  for (const auto& [term, postings] : persisted->terms) {
    if (query.size() > 64) break;
    query += term;
    query += ' ';
  }
  for (const auto& [id, length] : persisted->chunk_lengths) max_id = id;
  check_same_hits(a.search_with_limit(query, std::nullopt),
                  b.search_with_limit(query, std::nullopt));
  check_same_hits(a.search_top_k(query, 3), b.search_top_k(query, 3));
  for (const auto& hit : a.search_with_limit(query, std::nullopt))
    FUZZ_CHECK(a.is_active(hit.chunk_id));

  // The same changes leave both indexes equal and valid.
  if (!persisted->active_chunks.empty()) {
    const std::uint64_t first = *persisted->active_chunks.begin();
    a.deactivate_chunk(first);
    b.deactivate_chunk(first);
    FUZZ_CHECK(!a.is_active(first));
  }
  const std::uint64_t fresh = max_id == UINT64_MAX ? 0 : max_id + 1;
  a.add_chunk(fresh, query + " lantern harbour lantern", true);
  b.add_chunk(fresh, query + " lantern harbour lantern", true);
  if (!persisted->chunk_lengths.empty()) {
    const std::uint64_t last = persisted->chunk_lengths.rbegin()->first;
    a.add_chunk(last, "harbour", true);
    b.add_chunk(last, "harbour", true);
  }
  check_same_index(a, b);
  FUZZ_CHECK_MSG(a.to_persisted().validate().has_value(),
                 describe(a.to_persisted().validate().error()));
  check_same_hits(a.search_with_limit("lantern harbour " + query, std::nullopt),
                  b.search_with_limit("lantern harbour " + query, std::nullopt));
  return 0;
}
