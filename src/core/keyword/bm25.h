// The BM25 keyword index of one exact index.
//
// Chunks are named by their u64 chunk id. Each chunk is absent, indexed and
// active, or indexed and tombstoned (its postings and length are kept so that
// a save records it, but it is never scored). Collection statistics (number of
// active chunks, average length, document frequencies) are always global over
// the active chunks; a scope only restricts which chunks may become hits.
//
// Scores are binary32 Okapi BM25, computed in single precision in a fixed
// order so that equal content gives bit-identical scores:
//   idf  = ln((N - df + 0.5) / (df + 0.5) + 1)
//   term = idf * ((k1 + 1) * tf) / (k1 * ((1 - b) + b * (dl / avgdl)) + tf)
// summed per chunk over the distinct query terms in byte-wise ascending order.
//
// Storage: terms are interned to dense u32 term ids (the bytes of every term
// stored once), chunks to dense u32 slots; a term's postings are compressed
// (slot, tf) blocks (see bm25_postings.h). Per chunk the index keeps its id,
// its length, its number of distinct terms and two bits. It keeps no list of
// a chunk's terms: tombstoning and replacing a chunk find its terms by
// re-tokenizing the chunk's text when the caller passes it (cost in proportion
// to that text), or otherwise by probing every term's postings (cost in
// proportion to the number of terms).
//
// The index never fails; only its persisted form has errors. It has no
// internal synchronisation: mutations need exclusive access, searches on an
// unchanged index may run concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/coding.h"
#include "core/base/error.h"
#include "core/base/open_addressing.h"
#include "core/base/pod_vector.h"
#include "core/corpus/candidate_scope.h"
#include "core/keyword/bm25_payload.h"
#include "core/keyword/bm25_postings.h"

namespace tallowbridge {

struct Bm25Parameters {
  std::set<std::string, std::less<>> stop_words;  // terms dropped by the tokenizer
  float k1 = 1.2f;
  float b = 0.75f;
};

struct Bm25Hit {
  std::uint64_t chunk_id = 0;
  float score = 0.0f;
  // The distinct query terms found in the chunk, byte-wise ascending.
  std::vector<std::string> matched_terms;
};

// Maps a binary32 to a key whose unsigned order is the IEEE 754 total order
// (negative values below positive ones, -0 below +0).
constexpr std::uint32_t bm25_score_order_key(float score) {
  const auto bits = __builtin_bit_cast(std::uint32_t, score);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

// True when `a` ranks before `b`: greater score under the total order, then
// smaller chunk id.
inline bool compare_bm25_hits(const Bm25Hit& a, const Bm25Hit& b) {
  const std::uint32_t ka = bm25_score_order_key(a.score);
  const std::uint32_t kb = bm25_score_order_key(b.score);
  return ka != kb ? ka > kb : a.chunk_id < b.chunk_id;
}

// Keeps the best k hits pushed into it; its heap top is the worst kept hit.
class Bm25HitTopK {
 public:
  explicit Bm25HitTopK(std::size_t k) : k_(k) {}
  void push(Bm25Hit hit);
  std::size_t size() const { return heap_.size(); }
  // The kept hits, best first.
  std::vector<Bm25Hit> into_sorted_vec() &&;

 private:
  std::size_t k_;
  std::vector<Bm25Hit> heap_;
};

// How a search with a limit walks the postings. Pruned skips, by upper
// bounds of the scores, chunks that cannot enter the best `limit`;
// exhaustive scores every posting of every query term; auto prunes when the
// postings are many next to the limit. All return the same hits, bit for
// bit; the exhaustive walk is the reference.
enum class Bm25Walk { kAuto, kPruned, kExhaustive };

struct Bm25TermStats {
  std::uint64_t postings = 0;      // chunks, active or not, that contain the term
  std::uint64_t active_count = 0;  // of those, the active ones (the document frequency)
};

// The collection statistics scores are computed from: the number of active
// chunks, their total length, and the document frequency of each query term.
// Statistics summed over the parts of a collection split across several
// indexes give every chunk, searched in its own part, the score it would get
// in one index holding the whole collection.
struct Bm25Statistics {
  std::uint64_t active_chunks = 0;
  std::uint64_t total_active_length = 0;
  // Active chunks containing each term; a term absent here has none.
  std::map<std::string, std::uint64_t, std::less<>> document_frequencies;

  // Adds another part's statistics to these (sums saturate).
  void merge(const Bm25Statistics& other);
};

class Bm25Index {
 public:
  explicit Bm25Index(Bm25Parameters parameters = {});

  const Bm25Parameters& parameters() const { return parameters_; }

  // The terms of `text` in order of occurrence, duplicates kept, stop words
  // dropped.
  std::vector<std::string> tokenize(std::string_view text) const;

  // Indexes `text` as the chunk's content, replacing whatever the index held
  // for `chunk_id`. An inactive chunk is stored tombstoned.
  void add_chunk(std::uint64_t chunk_id, std::string_view text, bool active);
  // The same, where `previous_text` is the text the chunk was last added with:
  // replacing then costs in proportion to that text instead of the number of
  // terms. A text that does not match is detected and handled correctly.
  void add_chunk(std::uint64_t chunk_id, std::string_view text, bool active,
                 std::string_view previous_text);

  // Tombstones an active chunk; anything else is ignored.
  void deactivate_chunk(std::uint64_t chunk_id);
  // The same, where `text` is the chunk's text, which makes the cost
  // proportional to it. A text that does not match is detected and handled
  // correctly.
  void deactivate_chunk(std::uint64_t chunk_id, std::string_view text);

  // Hits sorted by compare_bm25_hits; at most `limit` of them when given,
  // restricted to the ids in `scope` when given.
  std::vector<Bm25Hit> search_with_limit(std::string_view query, std::optional<std::size_t> limit,
                                         const std::unordered_set<std::uint64_t>* scope = nullptr,
                                         Bm25Walk walk = Bm25Walk::kAuto) const;
  // The same among the chunks whose ids are in `sorted_ids` (ascending,
  // distinct): the hits, scores and order search_with_limit gives with
  // those ids as its scope. Scored with `statistics` in place of the
  // index's own when given, as search_with_statistics.
  std::vector<Bm25Hit> search_among(std::string_view query, std::optional<std::size_t> limit,
                                    std::span<const std::uint64_t> sorted_ids,
                                    Bm25Walk walk = Bm25Walk::kAuto,
                                    const Bm25Statistics* statistics = nullptr) const;
  // At most k hits over the whole index.
  std::vector<Bm25Hit> search_top_k(std::string_view query, std::size_t k,
                                    Bm25Walk walk = Bm25Walk::kAuto) const;
  // At most k hits among the members of `scope` (every chunk when null).
  std::vector<Bm25Hit> search_top_k_in_scope(std::string_view query, std::size_t k,
                                             const CandidateScope* scope,
                                             Bm25Walk walk = Bm25Walk::kAuto) const;

  // This index's statistics for the distinct terms of `query`: its active
  // chunk count and length, and each term's document frequency (terms no
  // active chunk contains are left out).
  Bm25Statistics statistics(std::string_view query) const;
  // search_with_limit scored with `statistics` in place of this index's own:
  // N, avgdl and every idf (and the pruning bounds derived from them) come
  // from `statistics`; term frequencies and chunk lengths from this index.
  // Only this index's active chunks are hits.
  std::vector<Bm25Hit> search_with_statistics(
      std::string_view query, const Bm25Statistics& statistics, std::optional<std::size_t> limit,
      const std::unordered_set<std::uint64_t>* scope = nullptr,
      Bm25Walk walk = Bm25Walk::kAuto) const;

  // Conversions to and from the persisted form. from_persisted validates.
  PersistedBm25Index to_persisted() const;
  static Result<Bm25Index> from_persisted(Bm25Parameters parameters,
                                          const PersistedBm25Index& persisted);
  // The payload encoded straight from the index, byte-identical to
  // to_persisted().to_payload_bytes() with the same errors.
  Result<std::vector<std::uint8_t>> to_payload_bytes() const;
  // The index decoded straight from a payload, with the same result and
  // errors as from_persisted(parameters, PersistedBm25Index::from_payload_bytes(bytes)).
  static Result<Bm25Index> from_payload_bytes(std::span<const std::uint8_t> bytes,
                                              Bm25Parameters parameters = {});

  // Statistics, as the persisted form would count them.
  std::uint64_t term_count() const { return term_count_; }
  std::uint64_t term_bytes() const { return term_bytes_; }  // sum of term byte lengths
  std::uint64_t posting_count() const { return posting_count_; }
  std::uint64_t chunk_length_count() const { return live_slots_; }
  std::uint64_t active_chunk_count() const { return active_chunks_; }
  std::uint64_t total_active_length() const { return total_active_length_; }

  // Per-item inspection.
  std::optional<std::uint64_t> chunk_length(std::uint64_t chunk_id) const;
  bool is_active(std::uint64_t chunk_id) const;
  std::optional<Bm25TermStats> term_stats(std::string_view term) const;

  // Bytes allocated by the index's own structures (an estimate of its heap use).
  std::size_t memory_bytes() const;

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  static constexpr std::uint16_t kLongLength = 0xFFFF;     // length kept in long_lengths_
  static constexpr std::uint32_t kFreeCell = 0xFFFFFFFFu;  // text_cell of a free term id
  static constexpr std::uint32_t kWideCell = 0xFFFFFFFEu;  // offset kept in wide_text_offsets_

  // The count sits in the tail padding of the posting list. The text's
  // offset in arena_ is in text_cell unless it needs more than 32 bits.
  struct Term {
    [[no_unique_address]] Bm25PostingList postings;
    std::uint32_t active_count = 0;
    std::uint32_t text_cell = kFreeCell;
    std::uint32_t hash = 0;  // term_hash of the text
  };
  static_assert(sizeof(Term) == 48);

  bool term_free(std::uint32_t term) const { return terms_[term].text_cell == kFreeCell; }
  std::uint64_t text_offset(std::uint32_t term) const {
    const std::uint32_t cell = terms_[term].text_cell;
    return cell != kWideCell ? cell : wide_text_offsets_.at(term);
  }
  void set_text_offset(std::uint32_t term, std::uint64_t offset);

  // Terms. A term's text in arena_ is its length as a varint, then its
  // bytes.
  std::string_view term_text(std::uint32_t term) const {
    const auto* p = reinterpret_cast<const std::uint8_t*>(arena_.data() + text_offset(term));
    const auto length = static_cast<std::size_t>(decode_varint64(p));
    return std::string_view(reinterpret_cast<const char*>(p), length);
  }
  std::uint32_t find_term(std::string_view text) const;
  std::uint32_t find_term(std::string_view text, std::uint32_t hash) const;
  std::uint32_t intern_term(std::string_view text);
  std::uint32_t intern_term(std::string_view text, std::uint32_t hash);
  void erase_term(std::uint32_t term);
  void compact_arena();
  void purge_empty_terms();
  // Distinct ids of the known terms of `text`, ascending; false when one of
  // its terms is unknown.
  bool known_terms_of(std::string_view text, std::vector<std::uint32_t>& out) const;

  // Chunk slots.
  std::uint32_t find_slot(std::uint64_t chunk_id) const;
  void map_slot(std::uint64_t chunk_id, std::uint32_t slot);
  bool slot_active(std::uint32_t slot) const {
    return (active_bits_[slot >> 6] >> (slot & 63)) & 1;
  }
  void set_slot_active(std::uint32_t slot, bool on);
  std::uint64_t slot_length(std::uint32_t slot) const {
    const std::uint16_t length = slot_lengths_[slot];
    return length != kLongLength ? length : long_slot_length(slot);
  }
  std::uint64_t long_slot_length(std::uint32_t slot) const;
  std::uint32_t new_slot(std::uint64_t chunk_id, std::uint64_t length,
                         std::uint64_t distinct_terms);
  void deactivate_slot(std::uint32_t slot, const std::string_view* text);
  void retire_slot(std::uint32_t slot, const std::string_view* previous_text);
  void compact_slots();
  void rebuild_slot_table();
  // The active slots of a scope's members, ascending.
  template <class Scope>
  std::vector<std::uint32_t> member_slots(const Scope& scope) const;

  void add_chunk_impl(std::uint64_t chunk_id, std::string_view text, bool active,
                      const std::string_view* previous_text);

  // One query's scoring state and its strategies (bm25.cpp).
  struct Search;
  template <class Scope>
  std::vector<Bm25Hit> search_impl(std::string_view query, std::optional<std::size_t> limit,
                                   const Scope* scope, Bm25Walk walk,
                                   const Bm25Statistics* statistics = nullptr) const;

  Bm25Parameters parameters_;

  using Arena = std::basic_string<char, std::char_traits<char>, detail::MappedAllocator<char>>;
  Arena arena_;                                             // bytes of every term, back to back
  std::uint64_t arena_garbage_ = 0;                         // bytes of erased terms still in arena_
  std::vector<Term, detail::MappedAllocator<Term>> terms_;  // by term id
  std::vector<std::uint32_t> free_terms_;                   // ids to reuse
  // Term ids by term_hash; probes compare the hash kept in Term first.
  OpenAddressingTable<open_addressing::EntrySlot, 6, 10> term_table_;
  std::unordered_map<std::uint32_t, std::uint64_t> wide_text_offsets_;
  std::vector<std::uint32_t> empty_terms_;  // terms loaded without postings
  std::uint64_t term_count_ = 0;
  std::uint64_t term_bytes_ = 0;
  std::uint64_t posting_count_ = 0;

  NarrowColumn slot_ids_;                      // chunk id per slot
  PodVector<std::uint16_t> slot_lengths_;      // token count, or kLongLength
  PodVector<std::uint16_t> slot_term_counts_;  // distinct terms, saturating
  PodVector<std::uint32_t> slot_prints_;       // fingerprint of the distinct term ids
  PodVector<std::uint64_t> active_bits_;       // per slot
  PodVector<std::uint64_t> dead_bits_;         // per slot: superseded by a newer slot
  std::unordered_map<std::uint32_t, std::uint64_t> long_lengths_;
  // Live slots by mix64 of their chunk id; one per chunk id.
  OpenAddressingTable<open_addressing::EntrySlot, 7, 10> slot_table_;
  std::uint64_t live_slots_ = 0;
  std::uint64_t dead_slots_ = 0;
  bool ids_ascending_ = true;  // every slot's chunk id exceeds the one before
  std::uint64_t active_chunks_ = 0;
  std::uint64_t total_active_length_ = 0;

  // The text being added: its tokens back to back, where each ends, their
  // hashes, then their term ids.
  std::string scratch_bytes_;
  std::vector<std::size_t> scratch_ends_;
  std::vector<std::uint32_t> scratch_hashes_;
  std::vector<std::uint32_t> scratch_;

  friend Status validate_bm25_state_matches_chunks(const Bm25Index& index,
                                                   const Bm25ChunkRecordLookup& lookup);
};

// Every active chunk, ascending, must have a live chunk record; then every
// chunk with a length must have a chunk record.
Status validate_bm25_state_matches_chunks(const Bm25Index& index,
                                          const Bm25ChunkRecordLookup& lookup);

}  // namespace tallowbridge
