#include "core/keyword/bm25.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <ranges>
#include <utility>

#include "core/base/hashing.h"
#include "core/records/types.h"
#include "core/text/tokenizer.h"

namespace tallowbridge {
namespace {

constexpr std::uint16_t kManyTerms = 0xFFFF;  // saturated distinct-term count
constexpr std::uint64_t kDeadSlotSlack = 4096;

// The 32 bits that both place a term in its table and tell terms apart.
std::uint32_t term_hash(std::string_view text) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(text) >> 32);
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A term's share of a chunk's term fingerprint: the fingerprint is the sum,
// modulo 2^32, of the shares of the chunk's distinct terms, so it can be
// built in any order.
std::uint32_t term_print(std::uint32_t term) {
  return static_cast<std::uint32_t>(mix64(term + 1ull));
}

template <class Words>
bool test_bit(const Words& bits, std::uint32_t i) {
  return (bits[i >> 6] >> (i & 63)) & 1;
}

// Keeps the best `k` items of those pushed; `better(a, b)` is a strict total
// order, so the heap front is always the worst item kept.
template <class T, class Better>
void push_bounded(std::vector<T>& heap, std::size_t k, T item, Better better) {
  if (heap.size() < k) {
    heap.push_back(std::move(item));
    std::push_heap(heap.begin(), heap.end(), better);
  } else if (!heap.empty() && better(item, heap.front())) {
    std::pop_heap(heap.begin(), heap.end(), better);
    heap.back() = std::move(item);
    std::push_heap(heap.begin(), heap.end(), better);
  }
}

// A scored chunk before its hit is materialised.
struct Candidate {
  float score;
  std::uint32_t slot;
  std::uint64_t chunk_id;
  std::uint64_t matched;  // bit i: the i-th scoring query term matched (first 64 terms)
};

struct BetterCandidate {
  bool operator()(const Candidate& a, const Candidate& b) const {
    const std::uint32_t ka = bm25_score_order_key(a.score);
    const std::uint32_t kb = bm25_score_order_key(b.score);
    return ka != kb ? ka > kb : a.chunk_id < b.chunk_id;
  }
};

// The scope forms a search accepts. Each gives its size, a membership test
// and its members; kAscending tells that the members come in ascending order.
struct HashSetScope {
  static constexpr bool kAscending = false;
  const std::unordered_set<std::uint64_t>* ids;
  std::uint64_t size() const { return ids->size(); }
  bool contains(std::uint64_t id) const { return ids->contains(id); }
  template <class F>
  void for_each(F&& f) const {
    for (std::uint64_t id : *ids) f(id);
  }
};

struct CandidateScopeView {
  static constexpr bool kAscending = true;
  const CandidateScope* scope;
  std::uint64_t size() const { return scope->size(); }
  bool contains(std::uint64_t id) const { return scope->contains(id); }
  template <class F>
  void for_each(F&& f) const {
    scope->for_each(std::forward<F>(f));
  }
};

struct SortedIdsScope {
  static constexpr bool kAscending = true;
  std::span<const std::uint64_t> ids;
  std::uint64_t size() const { return ids.size(); }
  bool contains(std::uint64_t id) const { return std::binary_search(ids.begin(), ids.end(), id); }
  template <class F>
  void for_each(F&& f) const {
    for (std::uint64_t id : ids) f(id);
  }
};

}  // namespace

// ---------------------------------------------------------------- top-k

void Bm25HitTopK::push(Bm25Hit hit) { push_bounded(heap_, k_, std::move(hit), compare_bm25_hits); }

std::vector<Bm25Hit> Bm25HitTopK::into_sorted_vec() && {
  std::vector<Bm25Hit> out = std::move(heap_);
  std::sort(out.begin(), out.end(), compare_bm25_hits);
  return out;
}

// ---------------------------------------------------------------- terms

Bm25Index::Bm25Index(Bm25Parameters parameters) : parameters_(std::move(parameters)) {}

std::uint32_t Bm25Index::find_term(std::string_view text) const {
  return find_term(text, term_hash(text));
}

std::uint32_t Bm25Index::find_term(std::string_view text, std::uint32_t h) const {
  return term_table_.find(
      h, [&](std::uint32_t term) { return terms_[term].hash == h && term_text(term) == text; });
}

void Bm25Index::set_text_offset(std::uint32_t term, std::uint64_t offset) {
  if (terms_[term].text_cell == kWideCell) wide_text_offsets_.erase(term);
  if (offset < kWideCell) {
    terms_[term].text_cell = static_cast<std::uint32_t>(offset);
  } else {
    terms_[term].text_cell = kWideCell;
    wide_text_offsets_[term] = offset;
  }
}

std::uint32_t Bm25Index::intern_term(std::string_view text) {
  return intern_term(text, term_hash(text));
}

std::uint32_t Bm25Index::intern_term(std::string_view text, std::uint32_t h) {
  if (const std::uint32_t found = find_term(text, h); found != kNone) return found;

  std::uint32_t term;
  if (!free_terms_.empty()) {
    term = free_terms_.back();
    free_terms_.pop_back();
  } else {
    term = static_cast<std::uint32_t>(terms_.size());
    terms_.emplace_back();
  }
  terms_[term].active_count = 0;
  terms_[term].hash = h;
  set_text_offset(term, arena_.size());
  std::uint8_t length[kMaxVarint64Bytes];
  arena_.append(reinterpret_cast<const char*>(length), encode_varint64(length, text.size()));
  arena_.append(text);
  term_table_.insert(h, term, [&](std::uint32_t held) { return terms_[held].hash; });

  ++term_count_;
  term_bytes_ += text.size();
  return term;
}

void Bm25Index::erase_term(std::uint32_t term) {
  const std::string_view text = term_text(term);
  term_table_.erase(terms_[term].hash, term, [&](std::uint32_t held) { return terms_[held].hash; });
  --term_count_;
  term_bytes_ -= text.size();
  arena_garbage_ +=
      static_cast<std::uint64_t>(text.data() + text.size() - arena_.data()) - text_offset(term);
  set_text_offset(term, 0);
  terms_[term] = Term{};
  free_terms_.push_back(term);
  if (arena_garbage_ > (1u << 20) && arena_garbage_ * 2 > arena_.size()) compact_arena();
}

void Bm25Index::compact_arena() {
  Arena packed;
  packed.reserve(arena_.size() - arena_garbage_);
  for (std::uint32_t term = 0; term < terms_.size(); ++term) {
    if (term_free(term)) continue;
    // The length prefix and the bytes move together.
    const std::uint64_t begin = text_offset(term);
    const std::string_view text = term_text(term);
    const std::size_t bytes =
        static_cast<std::size_t>(text.data() + text.size() - arena_.data()) - begin;
    const std::uint64_t fresh = packed.size();
    packed.append(arena_, begin, bytes);
    set_text_offset(term, fresh);
  }
  arena_ = std::move(packed);
  arena_garbage_ = 0;
}

void Bm25Index::purge_empty_terms() {
  for (std::uint32_t term : empty_terms_) {
    if (!term_free(term) && terms_[term].postings.empty()) erase_term(term);
  }
  empty_terms_.clear();
  empty_terms_.shrink_to_fit();
}

bool Bm25Index::known_terms_of(std::string_view text, std::vector<std::uint32_t>& out) const {
  out.clear();
  bool all_known = true;
  for_each_token(text, [&](std::string_view token) {
    if (!parameters_.stop_words.empty() && parameters_.stop_words.contains(token)) return;
    const std::uint32_t term = find_term(token);
    if (term == kNone) {
      all_known = false;
    } else {
      out.push_back(term);
    }
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return all_known;
}

// ---------------------------------------------------------------- chunk slots

std::uint32_t Bm25Index::find_slot(std::uint64_t chunk_id) const {
  return slot_table_.find(mix64(chunk_id),
                          [&](std::uint32_t slot) { return slot_ids_.get(slot) == chunk_id; });
}

// Points `chunk_id` at `slot`, replacing an older slot of the same id. The
// table holds one entry per chunk id, so its load is live_slots_.
void Bm25Index::map_slot(std::uint64_t chunk_id, std::uint32_t slot) {
  slot_table_.assign(
      mix64(chunk_id), slot, [&](std::uint32_t held) { return slot_ids_.get(held) == chunk_id; },
      [&](std::uint32_t held) { return mix64(slot_ids_.get(held)); });
}

void Bm25Index::set_slot_active(std::uint32_t slot, bool on) {
  const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
  if (on) {
    active_bits_[slot >> 6] |= bit;
  } else {
    active_bits_[slot >> 6] &= ~bit;
  }
}

std::uint64_t Bm25Index::long_slot_length(std::uint32_t slot) const {
  const auto it = long_lengths_.find(slot);
  return it != long_lengths_.end() ? it->second : kLongLength;
}

std::uint32_t Bm25Index::new_slot(std::uint64_t chunk_id, std::uint64_t length,
                                  std::uint64_t distinct_terms) {
  const auto slot = static_cast<std::uint32_t>(slot_ids_.size());
  if (slot != 0 && chunk_id <= slot_ids_.get(slot - 1)) ids_ascending_ = false;
  slot_ids_.push_back(chunk_id);
  if (length >= kLongLength) {
    slot_lengths_.push_back(kLongLength);
    long_lengths_[slot] = length;
  } else {
    slot_lengths_.push_back(static_cast<std::uint16_t>(length));
  }
  slot_term_counts_.push_back(
      static_cast<std::uint16_t>(std::min<std::uint64_t>(distinct_terms, kManyTerms)));
  slot_prints_.push_back(0);
  if ((slot & 63) == 0) {
    active_bits_.push_back(0);
    dead_bits_.push_back(0);
  }
  ++live_slots_;
  return slot;
}

void Bm25Index::deactivate_slot(std::uint32_t slot, const std::string_view* text) {
  bool done = false;
  if (text != nullptr && slot_term_counts_[slot] != kManyTerms) {
    // The text's terms are the chunk's exactly when each has a posting of the
    // chunk and there are as many of them as the chunk has distinct terms.
    // Equal fingerprints stand for that check (a different set of as many
    // terms matches by chance with odds of 2^-32); otherwise the postings
    // are probed.
    std::vector<std::uint32_t> terms;
    if (known_terms_of(*text, terms) && terms.size() == slot_term_counts_[slot]) {
      std::uint32_t print = 0;
      for (std::uint32_t t : terms) print += term_print(t);
      if (print == slot_prints_[slot] ||
          std::all_of(terms.begin(), terms.end(),
                      [&](std::uint32_t t) { return terms_[t].postings.find(slot) != 0; })) {
        for (std::uint32_t t : terms) --terms_[t].active_count;
        done = true;
      }
    }
  }
  if (!done) {
    for (Term& entry : terms_) {
      if (entry.active_count != 0 && entry.postings.find(slot) != 0) --entry.active_count;
    }
  }
  set_slot_active(slot, false);
  --active_chunks_;
  total_active_length_ = saturating_sub(total_active_length_, slot_length(slot));
}

// Drops everything a slot holds and marks it dead; the caller maps its chunk
// id to a new slot.
void Bm25Index::retire_slot(std::uint32_t slot, const std::string_view* previous_text) {
  const bool was_active = slot_active(slot);
  std::uint64_t removed = 0;
  auto drop = [&](std::uint32_t term) {
    Term& entry = terms_[term];
    if (entry.postings.remove(slot) == 0) return;
    ++removed;
    if (was_active && entry.active_count != 0) --entry.active_count;
    if (entry.postings.empty()) erase_term(term);
  };

  bool complete = false;
  if (previous_text != nullptr && slot_term_counts_[slot] != kManyTerms) {
    std::vector<std::uint32_t> terms;
    known_terms_of(*previous_text, terms);
    for (std::uint32_t t : terms) drop(t);
    complete = removed == slot_term_counts_[slot];
  }
  if (!complete) {
    for (std::uint32_t t = 0; t < terms_.size(); ++t) {
      if (!term_free(t)) drop(t);
    }
  }

  if (was_active) {
    set_slot_active(slot, false);
    --active_chunks_;
    total_active_length_ = saturating_sub(total_active_length_, slot_length(slot));
  }
  posting_count_ -= removed;
  dead_bits_[slot >> 6] |= std::uint64_t{1} << (slot & 63);
  long_lengths_.erase(slot);
  --live_slots_;
  ++dead_slots_;
}

// Renumbers the live slots densely, in their current order, so that every
// posting list stays sorted.
void Bm25Index::compact_slots() {
  const std::size_t old_count = slot_ids_.size();
  std::vector<std::uint32_t> renumber(old_count, kNone);
  NarrowColumn ids;
  PodVector<std::uint16_t> lengths;
  PodVector<std::uint16_t> term_counts;
  PodVector<std::uint32_t> prints;
  PodVector<std::uint64_t> active((live_slots_ + 63) / 64, 0);
  std::unordered_map<std::uint32_t, std::uint64_t> long_lengths;
  bool ascending = true;
  ids.reserve(live_slots_);
  lengths.reserve(live_slots_);
  term_counts.reserve(live_slots_);
  prints.reserve(live_slots_);
  for (std::uint32_t s = 0; s < old_count; ++s) {
    if (test_bit(dead_bits_, s)) continue;
    const auto fresh = static_cast<std::uint32_t>(ids.size());
    renumber[s] = fresh;
    if (fresh != 0 && slot_ids_.get(s) <= ids.get(fresh - 1)) ascending = false;
    ids.push_back(slot_ids_.get(s));
    lengths.push_back(slot_lengths_[s]);
    term_counts.push_back(slot_term_counts_[s]);
    prints.push_back(slot_prints_[s]);
    if (slot_active(s)) active[fresh >> 6] |= std::uint64_t{1} << (fresh & 63);
    if (slot_lengths_[s] == kLongLength) long_lengths[fresh] = slot_length(s);
  }
  // Lengths by old slot number, and by new slot number for the block
  // summaries of the rebuilt lists.
  auto fresh_length = [&](std::uint32_t fresh) -> std::uint64_t {
    return lengths[fresh] != kLongLength ? lengths[fresh] : long_lengths.at(fresh);
  };
  for (Term& entry : terms_) {
    if (entry.postings.empty()) continue;
    Bm25PostingList rebuilt;
    entry.postings.for_each([&](std::uint32_t s, std::uint64_t tf) {
      rebuilt.append(renumber[s], tf, slot_length(s), fresh_length);
    });
    entry.postings = std::move(rebuilt);
  }
  slot_ids_ = std::move(ids);
  slot_lengths_ = std::move(lengths);
  slot_term_counts_ = std::move(term_counts);
  slot_prints_ = std::move(prints);
  active_bits_ = std::move(active);
  dead_bits_.assign(active_bits_.size(), 0);
  long_lengths_ = std::move(long_lengths);
  dead_slots_ = 0;
  ids_ascending_ = ascending;
  rebuild_slot_table();
}

void Bm25Index::rebuild_slot_table() {
  slot_table_.reset(live_slots_);
  auto hash_of = [&](std::uint32_t held) { return mix64(slot_ids_.get(held)); };
  for (std::uint32_t s = 0; s < slot_ids_.size(); ++s) {
    if (!test_bit(dead_bits_, s)) slot_table_.insert(hash_of(s), s, hash_of);
  }
}

// The active slots of the scope's members, ascending. Where both the
// members and the slots' ids ascend, each member is looked for at or after
// the previous member's slot, and, ids being distinct integers, at most
// (id - id there) slots further on: dense ids are found at that bound in one
// look, sparse ones by a binary search up to it. Otherwise every member goes
// through the slot table.
template <class Scope>
std::vector<std::uint32_t> Bm25Index::member_slots(const Scope& scope) const {
  std::vector<std::uint32_t> slots;
  slots.reserve(std::min<std::uint64_t>(scope.size(), live_slots_));
  if (Scope::kAscending && ids_ascending_) {
    const auto n = static_cast<std::uint32_t>(slot_ids_.size());
    std::uint32_t from = 0;
    scope.for_each([&](std::uint64_t id) {
      if (from >= n) return;
      const std::uint64_t first = slot_ids_.get(from);
      if (id < first) return;
      std::uint32_t high = id - first >= n - 1 - from ? n - 1 : from + static_cast<std::uint32_t>(id - first);
      std::uint32_t low = from;
      // The first slot whose id is at least `id` lies in [low, high] unless
      // every id there is smaller.
      if (slot_ids_.get(high) < id) {
        from = n;
        return;
      }
      if (slot_ids_.get(high) != id) {
        while (low < high) {
          const std::uint32_t mid = low + (high - low) / 2;
          if (slot_ids_.get(mid) < id) {
            low = mid + 1;
          } else {
            high = mid;
          }
        }
      }
      if (slot_ids_.get(high) != id) {
        from = high;  // a later member may be there
        return;
      }
      from = high + 1;
      if (!test_bit(dead_bits_, high) && slot_active(high)) slots.push_back(high);
    });
    return slots;
  }
  scope.for_each([&](std::uint64_t id) {
    const std::uint32_t slot = find_slot(id);
    if (slot != kNone && slot_active(slot)) slots.push_back(slot);
  });
  if (!Scope::kAscending || !std::is_sorted(slots.begin(), slots.end())) {
    std::sort(slots.begin(), slots.end());
  }
  return slots;
}

// ---------------------------------------------------------------- mutation

std::vector<std::string> Bm25Index::tokenize(std::string_view text) const {
  std::vector<std::string> out;
  for_each_token(text, [&](std::string_view term) {
    if (!parameters_.stop_words.empty() && parameters_.stop_words.contains(term)) return;
    out.emplace_back(term);
  });
  return out;
}

void Bm25Index::add_chunk(std::uint64_t chunk_id, std::string_view text, bool active) {
  add_chunk_impl(chunk_id, text, active, nullptr);
}

void Bm25Index::add_chunk(std::uint64_t chunk_id, std::string_view text, bool active,
                          std::string_view previous_text) {
  add_chunk_impl(chunk_id, text, active, &previous_text);
}

void Bm25Index::add_chunk_impl(std::uint64_t chunk_id, std::string_view text, bool active,
                               const std::string_view* previous_text) {
  // Terms left without postings by a load disappear with the first change.
  if (!empty_terms_.empty()) purge_empty_terms();
  if (const std::uint32_t old = find_slot(chunk_id); old != kNone) retire_slot(old, previous_text);
  if (slot_ids_.size() >= kNone - 1 && dead_slots_ > 0) compact_slots();

  // Tokens are gathered and hashed first, and their table buckets fetched
  // ahead of the lookups, which otherwise wait on memory one by one.
  scratch_bytes_.clear();
  scratch_ends_.clear();
  for_each_token(text, [&](std::string_view term) {
    if (!parameters_.stop_words.empty() && parameters_.stop_words.contains(term)) return;
    scratch_bytes_.append(term);
    scratch_ends_.push_back(scratch_bytes_.size());
  });
  const std::uint64_t length = scratch_ends_.size();
  const std::string_view all(scratch_bytes_);
  auto token = [&](std::size_t i) {
    const std::size_t begin = i == 0 ? 0 : scratch_ends_[i - 1];
    return all.substr(begin, scratch_ends_[i] - begin);
  };
  const auto homes = term_table_.homes();
  scratch_hashes_.resize(length);
  for (std::size_t i = 0; i < length; ++i) {
    scratch_hashes_[i] = term_hash(token(i));
    if (homes) __builtin_prefetch(homes->slot(scratch_hashes_[i]));
  }
  if (homes) {
    // Then the entries and bytes of the terms in the tokens' home buckets.
    for (std::size_t i = 0; i < length; ++i) {
      const std::uint32_t term = homes->entry(scratch_hashes_[i]);
      if (term != kNone) __builtin_prefetch(&terms_[term]);
    }
    for (std::size_t i = 0; i < length; ++i) {
      const std::uint32_t term = homes->entry(scratch_hashes_[i]);
      if (term != kNone) __builtin_prefetch(arena_.data() + text_offset(term));
    }
  }
  scratch_.clear();
  for (std::size_t i = 0; i < length; ++i)
    scratch_.push_back(intern_term(token(i), scratch_hashes_[i]));
  if (scratch_.size() <= 32) {
    // A short chunk's few ids: insertion sort, without introsort's setup.
    for (std::size_t i = 1; i < scratch_.size(); ++i) {
      const std::uint32_t v = scratch_[i];
      std::size_t j = i;
      for (; j > 0 && scratch_[j - 1] > v; --j) scratch_[j] = scratch_[j - 1];
      scratch_[j] = v;
    }
  } else {
    std::sort(scratch_.begin(), scratch_.end());
  }
  std::uint64_t distinct = 0;
  std::uint32_t print = 0;
  for (std::size_t i = 0; i < scratch_.size(); ++i) {
    if (i != 0 && scratch_[i] == scratch_[i - 1]) continue;
    ++distinct;
    print += term_print(scratch_[i]);
  }

  const std::uint32_t slot = new_slot(chunk_id, length, distinct);
  slot_prints_[slot] = print;
  auto length_of = [this](std::uint32_t s) { return slot_length(s); };
  for (std::size_t i = 0; i < scratch_.size();) {
    std::size_t j = i + 1;
    while (j < scratch_.size() && scratch_[j] == scratch_[i]) ++j;
    Term& entry = terms_[scratch_[i]];
    entry.postings.append(slot, j - i, length, length_of);
    if (active) ++entry.active_count;
    i = j;
  }
  posting_count_ += distinct;
  map_slot(chunk_id, slot);
  if (active) {
    set_slot_active(slot, true);
    ++active_chunks_;
    total_active_length_ = saturating_add(total_active_length_, length);
  }
  if (dead_slots_ > kDeadSlotSlack && dead_slots_ > live_slots_) compact_slots();
}

void Bm25Index::deactivate_chunk(std::uint64_t chunk_id) {
  const std::uint32_t slot = find_slot(chunk_id);
  if (slot != kNone && slot_active(slot)) deactivate_slot(slot, nullptr);
}

void Bm25Index::deactivate_chunk(std::uint64_t chunk_id, std::string_view text) {
  const std::uint32_t slot = find_slot(chunk_id);
  if (slot != kNone && slot_active(slot)) deactivate_slot(slot, &text);
}

// ---------------------------------------------------------------- inspection

std::optional<std::uint64_t> Bm25Index::chunk_length(std::uint64_t chunk_id) const {
  const std::uint32_t slot = find_slot(chunk_id);
  if (slot == kNone) return std::nullopt;
  return slot_length(slot);
}

bool Bm25Index::is_active(std::uint64_t chunk_id) const {
  const std::uint32_t slot = find_slot(chunk_id);
  return slot != kNone && slot_active(slot);
}

std::optional<Bm25TermStats> Bm25Index::term_stats(std::string_view term) const {
  const std::uint32_t t = find_term(term);
  if (t == kNone) return std::nullopt;
  return Bm25TermStats{terms_[t].postings.size(), terms_[t].active_count};
}

std::size_t Bm25Index::memory_bytes() const {
  std::size_t total =
      arena_.capacity() + terms_.capacity() * sizeof(Term) + free_terms_.capacity() * 4 +
      term_table_.heap_bytes() + wide_text_offsets_.size() * 32 + empty_terms_.capacity() * 4 +
      slot_ids_.capacity() * 4 + slot_lengths_.capacity() * 2 + slot_term_counts_.capacity() * 2 +
      slot_prints_.capacity() * 4 + active_bits_.capacity() * 8 + dead_bits_.capacity() * 8 +
      long_lengths_.size() * 32 + slot_table_.heap_bytes() + scratch_.capacity() * 4 +
      scratch_bytes_.capacity() + scratch_ends_.capacity() * 8 + scratch_hashes_.capacity() * 4;
  for (const Term& entry : terms_) total += entry.postings.heap_bytes();
  return total;
}

// ---------------------------------------------------------------- search

// Scores must come out bit for bit as the single-precision formula states:
// never fuse a multiplication and an addition into one rounding. Only the
// scoring code is compiled so: GCC does not inline a function compiled with
// such options into one compiled without, and the table probes above rely
// on inlining their key predicates.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif

// One query against the index: its scoring terms, the scoring arithmetic,
// and the candidates found so far. Each strategy walks the postings its own
// way and emits every eligible chunk that matches a query term once, with
// its contributions added in ascending term order.
struct Bm25Index::Search {
  // Long posting lists look their common (tf, dl) pairs up in a table of
  // contributions computed by the same expression.
  static constexpr std::uint32_t kMemoTf = 4;
  static constexpr std::uint32_t kMemoLength = 256;
  static constexpr std::uint32_t kMemoMinPostings = 8 * kMemoTf * kMemoLength;

  struct QueryTerm {
    const Bm25PostingList* postings;
    float idf;
    std::uint32_t word;  // index into the query's words
    std::vector<float> memo;
  };

  // The scoring arithmetic. A strategy copies it into its own frame, where
  // its fields stay in registers across the stores of the strategy's loops.
  struct Scoring {
    const Bm25Index* index;
    float avgdl;
    float k1;
    float b;
    float k1_plus_1;
    float one_minus_b;

    float compute(float idf, std::uint64_t tf, std::uint64_t dl) const {
      const float norm = k1 * (one_minus_b + b * (static_cast<float>(dl) / avgdl));
      const float f = static_cast<float>(tf);
      return idf * (k1_plus_1 * f) / (norm + f);
    }
    [[gnu::always_inline]] float contribution(const QueryTerm& term, std::uint64_t tf,
                                              std::uint32_t slot) const {
      const std::uint32_t dl = index->slot_lengths_[slot];
      if (!term.memo.empty() && tf <= kMemoTf && dl < kMemoLength) {
        return term.memo[(tf - 1) * kMemoLength + dl];
      }
      return compute(term.idf, tf, index->slot_length(slot));
    }
  };

  Search(const Bm25Index& searched, std::optional<std::size_t> hit_limit, float avgdl)
      : index(searched),
        limit(hit_limit),
        scoring{&searched,
                avgdl,
                searched.parameters_.k1,
                searched.parameters_.b,
                searched.parameters_.k1 + 1.0f,
                1.0f - searched.parameters_.b} {}

  const Bm25Index& index;
  const std::optional<std::size_t> limit;
  const Scoring scoring;
  std::vector<QueryTerm> terms;  // the query's known, active terms, ascending
  std::uint64_t total_postings = 0;
  std::vector<Candidate> found;

  // Adds the query's word number `word` when the index holds it actively.
  // Its document frequency is the index's own, or the one in `statistics`
  // when given (a term they give none contributes nothing).
  void add_term(std::uint32_t word, std::string_view text, float n,
                const Bm25Statistics* statistics) {
    const std::uint32_t t = index.find_term(text);
    if (t == kNone || index.terms_[t].active_count == 0) return;
    const Term& entry = index.terms_[t];
    std::uint64_t document_frequency = entry.active_count;
    if (statistics != nullptr) {
      const auto it = statistics->document_frequencies.find(text);
      if (it == statistics->document_frequencies.end() || it->second == 0) return;
      document_frequency = it->second;
    }
    const float df = static_cast<float>(document_frequency);
    const float idf = std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
    QueryTerm& term = terms.emplace_back(QueryTerm{&entry.postings, idf, word, {}});
    total_postings += entry.postings.size();
    if (entry.postings.size() >= kMemoMinPostings) {
      term.memo.resize(kMemoTf * kMemoLength);
      for (std::uint32_t tf = 1; tf <= kMemoTf; ++tf) {
        for (std::uint32_t dl = 0; dl < kMemoLength; ++dl) {
          term.memo[(tf - 1) * kMemoLength + dl] = scoring.compute(idf, tf, dl);
        }
      }
    }
  }

  static std::uint64_t matched_bit(std::size_t i) {
    return std::uint64_t{1} << std::min<std::size_t>(i, 63);
  }

  [[gnu::always_inline]] void emit(std::uint32_t slot, float score, std::uint64_t matched) {
    if (!limit) {
      found.push_back({score, slot, index.slot_ids_.get(slot), matched});
      return;
    }
    if (found.size() == *limit) {
      // Most candidates lose to the worst kept hit on the score alone,
      // without a look at their chunk id.
      const std::uint32_t key = bm25_score_order_key(score);
      const std::uint32_t worst = bm25_score_order_key(found.front().score);
      if (key < worst || (key == worst && index.slot_ids_.get(slot) > found.front().chunk_id)) {
        return;
      }
    }
    push_bounded(found, *limit, Candidate{score, slot, index.slot_ids_.get(slot), matched},
                 BetterCandidate{});
  }

  // One term: its postings in order.
  template <class Eligible>
  void score_single_term(Eligible&& eligible) {
    const Scoring frame_scoring = scoring;
    const QueryTerm& term = terms[0];
    for (Bm25PostingList::Cursor c(*term.postings); c.valid(); c.next()) {
      if (eligible(c.slot()))
        emit(c.slot(), frame_scoring.contribution(term, c.tf(), c.slot()) + 0.0f, 1);
    }
  }

  // One term with a limit, a block at a time: once `limit` hits are kept, a
  // block whose bound cannot reach the worst of them is passed over without
  // decoding; the others are scored posting by posting as above. A single
  // list gains nothing from the document-at-a-time machinery of prune().
  template <class Eligible>
  void score_single_term_by_blocks(Eligible&& eligible) {
    const Scoring frame_scoring = scoring;
    const QueryTerm& term = terms[0];
    const Bm25PostingList& list = *term.postings;
    const bool summarized = list.summarized();
    std::uint32_t slots[Bm25PostingList::kBlockSize];
    std::uint64_t tfs[Bm25PostingList::kBlockSize];
    for (std::uint32_t b = 0; b < list.blocks(); ++b) {
      if (summarized && full() && bound(term, list.block_summary(b)) * kSlack < threshold()) {
        continue;
      }
      const std::uint32_t n = list.decode_block_entries(b, slots, tfs);
      for (std::uint32_t i = 0; i < n; ++i) {
        if (eligible(slots[i])) {
          emit(slots[i], frame_scoring.contribution(term, tfs[i], slots[i]) + 0.0f, 1);
        }
      }
    }
  }

  // Up to 8 terms: accumulates term by term, in ascending term order, into
  // per-slot scores, then collects.
  template <class Eligible>
  void accumulate(Eligible&& eligible) {
    const Scoring frame_scoring = scoring;
    const std::size_t slots = index.slot_ids_.size();
    std::vector<float> scores(slots, 0.0f);
    std::vector<std::uint8_t> matched(slots, 0);
    for (std::size_t i = 0; i < terms.size(); ++i) {
      const QueryTerm& term = terms[i];
      for (Bm25PostingList::Cursor c(*term.postings); c.valid(); c.next()) {
        const std::uint32_t slot = c.slot();
        if (!eligible(slot)) continue;
        scores[slot] = frame_scoring.contribution(term, c.tf(), slot) + scores[slot];
        matched[slot] |= static_cast<std::uint8_t>(1u << i);
      }
    }
    for (std::uint32_t slot = 0; slot < matched.size(); ++slot) {
      if (matched[slot] != 0) emit(slot, scores[slot], matched[slot]);
    }
  }

  // The terms' postings merged by slot. At each slot the terms are visited
  // in ascending order, the order their contributions add up in. Few terms
  // find the next slot by a linear scan; many by a heap of cursor numbers
  // ordered by (slot, number).
  template <class Eligible>
  void merge(Eligible&& eligible) {
    const Scoring frame_scoring = scoring;
    const std::size_t q = terms.size();
    std::vector<Bm25PostingList::Cursor> cursors;
    std::vector<std::uint32_t> heads;  // each cursor's slot, kNone when done
    cursors.reserve(q);
    for (const QueryTerm& term : terms) {
      cursors.emplace_back(*term.postings);
      heads.push_back(cursors.back().valid() ? cursors.back().slot() : kNone);
    }
    const bool use_heap = q > 8;
    std::vector<std::uint32_t> heap;
    auto later = [&](std::uint32_t x, std::uint32_t y) {
      return heads[x] != heads[y] ? heads[x] > heads[y] : x > y;
    };
    if (use_heap) {
      for (std::uint32_t i = 0; i < q; ++i) {
        if (heads[i] != kNone) heap.push_back(i);
      }
      std::make_heap(heap.begin(), heap.end(), later);
    }
    for (;;) {
      std::uint32_t slot = kNone;
      if (use_heap) {
        if (heap.empty()) break;
        slot = heads[heap.front()];
      } else {
        for (std::uint32_t h : heads) slot = std::min(slot, h);
        if (slot == kNone) break;
      }
      const bool take = eligible(slot);
      float score = 0.0f;
      std::uint64_t matched = 0;
      auto visit = [&](std::uint32_t i) {
        Bm25PostingList::Cursor& c = cursors[i];
        if (take) {
          score = frame_scoring.contribution(terms[i], c.tf(), slot) + score;
          matched |= matched_bit(i);
        }
        c.next();
        heads[i] = c.valid() ? c.slot() : kNone;
      };
      if (use_heap) {
        do {
          std::pop_heap(heap.begin(), heap.end(), later);
          visit(heap.back());
          if (heads[heap.back()] != kNone) {
            std::push_heap(heap.begin(), heap.end(), later);
          } else {
            heap.pop_back();
          }
        } while (!heap.empty() && heads[heap.front()] == slot);
      } else {
        for (std::uint32_t i = 0; i < q; ++i) {
          if (heads[i] == slot) visit(i);
        }
      }
      if (take) emit(slot, score, matched);
    }
  }


  // ---------------------------------------------------------------- pruning
  //
  // The pruned strategies return exactly the top `limit` of the exhaustive
  // ones. They rely on upper bounds of contributions computed from the block
  // summaries of the postings (largest frequency, smallest length) with the
  // current statistics, by the scoring expression itself. The expression
  // grows with the frequency and falls with the length in exact arithmetic;
  // its rounding, and that of sums taken in another order than a score's,
  // stays within a few units in the last place, far inside kSlack. A chunk
  // is passed over only when a bound times kSlack is below the score of the
  // worst kept hit: a chunk that ties with it may still enter by its smaller
  // chunk id, so equality never prunes.
  static constexpr float kSlack = 1.0f + 1.0f / 1024.0f;
  static constexpr std::size_t kMaxPrunedTerms = 64;

  // Whether contributions grow with the frequency and fall with the length.
  bool prunable() const {
    const float k1 = scoring.k1;
    const float b = scoring.b;
    return terms.size() <= kMaxPrunedTerms && std::isfinite(k1) && k1 >= 0.0f && b >= 0.0f &&
           b <= 1.0f;
  }

  // A bound of the term's contribution to every posting the summary covers.
  float bound(const QueryTerm& term, const Bm25PostingList::BlockSummary& s) const {
    float largest = 0.0f;
    for (std::size_t i = 0; i < Bm25PostingList::BlockSummary::kPoints && s.tf[i] != 0; ++i) {
      if (s.tf[i] == Bm25PostingList::kUnboundedTf) {
        // The contribution stays below idf * (k1 + 1) at any frequency.
        return term.idf * scoring.k1_plus_1 * kSlack * kSlack;
      }
      largest = std::max(largest, scoring.compute(term.idf, s.tf[i], s.length[i]) * kSlack);
    }
    return largest;
  }

  // One query term's walk in a pruned search.
  struct Lane {
    const QueryTerm* term;
    Bm25PostingList::BlockCursor cursor;
    float bound = 0.0f;        // over the whole list
    float block_bound = 0.0f;  // over the block numbered bound_block
    std::uint32_t bound_block = kNone;
  };

  std::vector<Lane> make_lanes() const {
    std::vector<Lane> lanes(terms.size());
    for (std::size_t i = 0; i < terms.size(); ++i) {
      Lane& lane = lanes[i];
      const Bm25PostingList& list = *terms[i].postings;
      lane.term = &terms[i];
      lane.cursor = Bm25PostingList::BlockCursor(list);
      Bm25PostingList::BlockSummary s;
      if (list.summarized()) {
        s = list.list_summary();
      } else {
        // One block: its largest frequency, with the length bounded by 0
        // rather than looked up chunk by chunk.
        std::uint64_t max_tf = 0;
        list.for_each([&](std::uint32_t, std::uint64_t tf) { max_tf = std::max(max_tf, tf); });
        s = {};
        if (max_tf != 0) s.add(max_tf, 0);
      }
      lane.bound = bound(terms[i], s);
    }
    return lanes;
  }

  // The bound over the lane's current block; 0 once the lane is exhausted.
  float block_bound(Lane& lane) const {
    if (!lane.cursor.valid()) return 0.0f;
    if (!lane.term->postings->summarized()) return lane.bound;
    const std::uint32_t block = lane.cursor.block();
    if (block != lane.bound_block) {
      lane.block_bound = bound(*lane.term, lane.cursor.summary());
      lane.bound_block = block;
    }
    return lane.block_bound;
  }

  bool full() const { return limit && found.size() == *limit; }
  // The score a chunk must reach to be kept; meaningful when full().
  float threshold() const { return found.front().score; }

  // Scores the chunk `slot` from the contributions of the terms in
  // `present`, in ascending term order, and keeps it if it ranks.
  void emit_scored(std::uint32_t slot, const float* contributions, std::uint64_t present) {
    float score = 0.0f;
    for (std::uint64_t rest = present; rest != 0; rest &= rest - 1) {
      score = contributions[std::countr_zero(rest)] + score;
    }
    emit(slot, score, present);
  }

  // Document at a time with MaxScore and block-max bounds. The terms are
  // ordered by their list's bound; the longest prefix of that order whose
  // bounds add up below the threshold is non-essential: a chunk that only
  // they contain cannot rank, so candidates come from the other (essential)
  // terms alone, and the non-essential lists are only probed for those
  // candidates, after a check of their block bounds. Runs of candidates up
  // to the end of the nearest essential block are skipped when the block
  // bounds there cannot reach the threshold.
  template <class Eligible>
  void prune(Eligible&& eligible) {
    const Scoring frame_scoring = scoring;
    const std::size_t q = terms.size();
    std::vector<Lane> lanes = make_lanes();
    std::vector<std::uint32_t> order(q);
    for (std::uint32_t i = 0; i < q; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
      return lanes[x].bound < lanes[y].bound;
    });
    std::vector<float> prefix(q + 1, 0.0f);  // sums of the smallest bounds
    for (std::size_t j = 0; j < q; ++j) prefix[j + 1] = prefix[j] + lanes[order[j]].bound;
    std::vector<float> contributions(q, 0.0f);
    std::vector<float> probe_bounds(q + 1, 0.0f);

    std::size_t essential = 0;       // order[essential..q) are essential
    std::uint32_t window_end = 0;    // last slot of the window checked last
    bool window_open = false;
    for (;;) {
      float theta = 0.0f;
      const bool pruning = full();
      if (pruning) {
        theta = threshold();
        while (essential < q && prefix[essential + 1] * kSlack < theta) ++essential;
        if (essential == q) break;
      }
      std::uint32_t d = kNone;
      for (std::size_t j = essential; j < q; ++j) {
        Lane& lane = lanes[order[j]];
        if (lane.cursor.valid()) d = std::min(d, lane.cursor.slot());
      }
      if (d == kNone) break;

      if (pruning && (!window_open || d > window_end)) {
        // Every posting of an essential list in [d, w] lies in the lane's
        // current block; a list whose next posting lies beyond d has none
        // before it, so the window ends there and that list adds nothing.
        std::uint32_t w = kNone;
        float window_bound = prefix[essential];
        for (std::size_t j = essential; j < q; ++j) {
          Lane& lane = lanes[order[j]];
          if (!lane.cursor.valid()) continue;
          if (lane.cursor.slot() > d) {
            w = std::min(w, lane.cursor.slot() - 1);
            continue;
          }
          w = std::min(w, lane.cursor.block_last());
          window_bound = block_bound(lane) + window_bound;
        }
        if (window_bound * kSlack < theta) {
          for (std::size_t j = essential; j < q; ++j) {
            Lane& lane = lanes[order[j]];
            if (lane.cursor.valid()) lane.cursor.seek(w + 1);
          }
          window_open = false;
          continue;
        }
        window_end = w;
        window_open = true;
      }

      if (eligible(d)) {
        std::uint64_t present = 0;
        float known = 0.0f;
        for (std::size_t j = essential; j < q; ++j) {
          Lane& lane = lanes[order[j]];
          if (!lane.cursor.valid() || lane.cursor.slot() != d) continue;
          const std::uint32_t i = order[j];
          contributions[i] = frame_scoring.contribution(terms[i], lane.cursor.tf(), d);
          present |= std::uint64_t{1} << i;
          known = contributions[i] + known;
        }
        bool keep = true;
        if (essential > 0) {
          // The non-essential lists, largest bound first, each probed only
          // while the known contributions and the block bounds of the lists
          // not yet probed can still reach the threshold.
          for (std::size_t j = 0; j < essential; ++j) {
            Lane& lane = lanes[order[j]];
            if (lane.cursor.valid()) lane.cursor.skip_blocks_to(d);
            probe_bounds[j + 1] = probe_bounds[j] + block_bound(lane);
          }
          for (std::size_t j = essential; j-- > 0;) {
            if ((known + probe_bounds[j + 1]) * kSlack < theta) {
              keep = false;
              break;
            }
            Lane& lane = lanes[order[j]];
            if (!lane.cursor.valid()) continue;
            lane.cursor.seek(d);
            if (!lane.cursor.valid() || lane.cursor.slot() != d) continue;
            const std::uint32_t i = order[j];
            contributions[i] = frame_scoring.contribution(terms[i], lane.cursor.tf(), d);
            present |= std::uint64_t{1} << i;
            known = contributions[i] + known;
          }
        }
        if (keep && present != 0) emit_scored(d, contributions.data(), present);
      }
      for (std::size_t j = essential; j < q; ++j) {
        Lane& lane = lanes[order[j]];
        if (lane.cursor.valid() && lane.cursor.slot() == d) lane.cursor.next();
      }
    }
  }

  // The chunks `slots` (ascending, active), each probed in every list. The
  // lists are read forward only, so no list is decoded further than its
  // last probe and blocks between probes are passed over whole. Once
  // `limit` hits are kept and `prune` is set, a chunk whose block bounds
  // cannot reach the worst of them is passed over without decoding.
  void probe_members(std::span<const std::uint32_t> slots, bool prune) {
    const Scoring frame_scoring = scoring;
    const std::size_t q = terms.size();
    std::vector<Lane> lanes = make_lanes();
    std::vector<float> contributions(q, 0.0f);
    std::size_t live_lanes = q;
    for (const std::uint32_t d : slots) {
      if (prune && full()) {
        float ub = 0.0f;
        for (Lane& lane : lanes) {
          if (lane.cursor.valid()) lane.cursor.skip_blocks_to(d);
          ub = block_bound(lane) + ub;
        }
        if (ub * kSlack < threshold()) continue;
      }
      std::uint64_t present = 0;
      for (std::size_t i = 0; i < q; ++i) {
        Bm25PostingList::BlockCursor& c = lanes[i].cursor;
        if (!c.valid()) continue;
        c.seek(d);
        if (!c.valid()) {
          --live_lanes;
          continue;
        }
        if (c.slot() != d) continue;
        contributions[i] = frame_scoring.contribution(terms[i], c.tf(), d);
        present |= std::uint64_t{1} << i;
      }
      if (present != 0) emit_scored(d, contributions.data(), present);
      if (live_lanes == 0) break;
    }
  }

  // The candidates as hits, best first.
  std::vector<Bm25Hit> hits(const std::vector<std::string>& words) {
    const std::size_t q = terms.size();
    std::sort(found.begin(), found.end(), BetterCandidate{});
    std::vector<Bm25Hit> out;
    out.reserve(found.size());
    for (const Candidate& c : found) {
      Bm25Hit hit{c.chunk_id, c.score, {}};
      for (std::size_t i = 0; i < q; ++i) {
        const bool matched =
            q <= 64 ? ((c.matched >> i) & 1) != 0 : terms[i].postings->find(c.slot) != 0;
        if (matched) hit.matched_terms.push_back(words[terms[i].word]);
      }
      out.push_back(std::move(hit));
    }
    return out;
  }
};

template <class Scope>
std::vector<Bm25Hit> Bm25Index::search_impl(std::string_view query,
                                            std::optional<std::size_t> limit, const Scope* scope,
                                            Bm25Walk walk,
                                            const Bm25Statistics* statistics) const {
  std::vector<std::string> words = tokenize(query);
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  // Without active chunks of its own, the index has no hits whatever the
  // statistics.
  if (words.empty() || active_chunks_ == 0) return {};
  if (scope != nullptr && scope->size() == 0) return {};
  if (limit && *limit == 0) return {};

  const std::uint64_t active = statistics != nullptr ? statistics->active_chunks : active_chunks_;
  const std::uint64_t total_length =
      statistics != nullptr ? statistics->total_active_length : total_active_length_;
  if (active == 0) return {};
  const float n = static_cast<float>(active);
  const float avgdl = static_cast<float>(total_length) / n;
  if (avgdl == 0.0f) return {};
  // Every bound of the pruned walk derives from the scoring's avgdl and the
  // terms' idf, so supplied statistics reach the pruning too.
  Search search(*this, limit, avgdl);
  for (std::uint32_t w = 0; w < words.size(); ++w) {
    search.add_term(w, words[w], n, statistics);
  }
  if (search.terms.empty()) return {};
  const std::size_t q = search.terms.size();
  // Pruning pays when the postings are many and the hits wanted few next to
  // them; otherwise its bookkeeping costs more than the postings it skips.
  // A single list, walked a block at a time, pays from fewer postings.
  const bool single = search.terms.size() == 1;
  const std::uint64_t prune_ratio = single ? 64 : 256;
  const std::uint64_t min_prune_postings = single ? 1024 : 4096;
  const bool prune =
      walk != Bm25Walk::kExhaustive && limit && search.prunable() &&
      (walk == Bm25Walk::kPruned || (search.total_postings >= min_prune_postings &&
                                     *limit * prune_ratio < search.total_postings));

  // With a scope, the cheaper plan by sizes: a scope far smaller than the
  // postings is scored member by member, probing the lists; otherwise the
  // postings are walked and each tested against the scope's members in a
  // bitset over the slots. The exhaustive walk, the reference of the
  // others, tests the scope itself.
  std::vector<std::uint64_t> scope_bits;
  const bool bitset_scope = scope != nullptr && walk != Bm25Walk::kExhaustive;
  if (bitset_scope) {
    const std::vector<std::uint32_t> members = member_slots(*scope);
    if (members.empty()) return {};
    constexpr std::uint64_t kProbeCost = 4;
    if (members.size() * q * kProbeCost < search.total_postings && q <= Search::kMaxPrunedTerms) {
      search.probe_members(members, limit.has_value() && search.prunable());
      return search.hits(words);
    }
    scope_bits.assign((slot_ids_.size() + 63) / 64, 0);
    for (const std::uint32_t slot : members) {
      scope_bits[slot >> 6] |= std::uint64_t{1} << (slot & 63);
    }
  }
  // Inlined into the strategies' loops, one test per posting.
  auto eligible = [&](std::uint32_t slot) __attribute__((always_inline)) {
    if (!slot_active(slot)) return false;
    if (scope == nullptr) return true;
    return bitset_scope ? test_bit(scope_bits, slot) : scope->contains(slot_ids_.get(slot));
  };
  if (prune && q == 1) {
    search.score_single_term_by_blocks(eligible);
  } else if (prune) {
    search.prune(eligible);
  } else if (q == 1) {
    search.score_single_term(eligible);
  } else if (q <= 8 && search.total_postings * 4 >= slot_ids_.size()) {
    // Postings covering a good part of the index.
    search.accumulate(eligible);
  } else {
    search.merge(eligible);
  }
  return search.hits(words);
}

std::vector<Bm25Hit> Bm25Index::search_with_limit(std::string_view query,
                                                  std::optional<std::size_t> limit,
                                                  const std::unordered_set<std::uint64_t>* scope,
                                                  Bm25Walk walk) const {
  if (scope == nullptr) return search_impl<HashSetScope>(query, limit, nullptr, walk);
  const HashSetScope view{scope};
  return search_impl(query, limit, &view, walk);
}

std::vector<Bm25Hit> Bm25Index::search_with_statistics(
    std::string_view query, const Bm25Statistics& statistics, std::optional<std::size_t> limit,
    const std::unordered_set<std::uint64_t>* scope, Bm25Walk walk) const {
  if (scope == nullptr) return search_impl<HashSetScope>(query, limit, nullptr, walk, &statistics);
  const HashSetScope view{scope};
  return search_impl(query, limit, &view, walk, &statistics);
}

Bm25Statistics Bm25Index::statistics(std::string_view query) const {
  Bm25Statistics out;
  out.active_chunks = active_chunks_;
  out.total_active_length = total_active_length_;
  for (const std::string& word : tokenize(query)) {
    if (out.document_frequencies.contains(word)) continue;
    const std::uint32_t t = find_term(word);
    if (t == kNone || terms_[t].active_count == 0) continue;
    out.document_frequencies.emplace(word, terms_[t].active_count);
  }
  return out;
}

void Bm25Statistics::merge(const Bm25Statistics& other) {
  const auto add = [](std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
  };
  active_chunks = add(active_chunks, other.active_chunks);
  total_active_length = add(total_active_length, other.total_active_length);
  for (const auto& [term, df] : other.document_frequencies) {
    auto [it, inserted] = document_frequencies.try_emplace(term, df);
    if (!inserted) it->second = add(it->second, df);
  }
}

std::vector<Bm25Hit> Bm25Index::search_among(std::string_view query,
                                             std::optional<std::size_t> limit,
                                             std::span<const std::uint64_t> sorted_ids,
                                             Bm25Walk walk,
                                             const Bm25Statistics* statistics) const {
  const SortedIdsScope view{sorted_ids};
  return search_impl(query, limit, &view, walk, statistics);
}

std::vector<Bm25Hit> Bm25Index::search_top_k(std::string_view query, std::size_t k,
                                             Bm25Walk walk) const {
  return search_impl<HashSetScope>(query, k, nullptr, walk);
}

std::vector<Bm25Hit> Bm25Index::search_top_k_in_scope(std::string_view query, std::size_t k,
                                                      const CandidateScope* scope,
                                                      Bm25Walk walk) const {
  if (scope == nullptr) return search_impl<CandidateScopeView>(query, k, nullptr, walk);
  const CandidateScopeView view{scope};
  return search_impl(query, k, &view, walk);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

// ---------------------------------------------------------------- persisted form

PersistedBm25Index Bm25Index::to_persisted() const {
  PersistedBm25Index persisted;
  for (std::uint32_t t = 0; t < terms_.size(); ++t) {
    if (term_free(t)) continue;
    auto& postings = persisted.terms[std::string(term_text(t))];
    terms_[t].postings.for_each([&](std::uint32_t slot, std::uint64_t tf) {
      postings.emplace_hint(postings.end(), slot_ids_.get(slot), tf);
    });
  }
  for (std::uint32_t s = 0; s < slot_ids_.size(); ++s) {
    if (test_bit(dead_bits_, s)) continue;
    persisted.chunk_lengths.emplace_hint(persisted.chunk_lengths.end(), slot_ids_.get(s),
                                         slot_length(s));
    if (slot_active(s))
      persisted.active_chunks.emplace_hint(persisted.active_chunks.end(), slot_ids_.get(s));
  }
  return persisted;
}

Result<Bm25Index> Bm25Index::from_persisted(Bm25Parameters parameters,
                                            const PersistedBm25Index& persisted) {
  TB_TRY(persisted.validate());
  Bm25Index index(std::move(parameters));
  // Slots in ascending chunk id order, so that postings taken in ascending
  // chunk id order arrive in ascending slot order.
  for (const auto& [id, length] : persisted.chunk_lengths) {
    index.map_slot(id, index.new_slot(id, length, 0));
  }
  for (std::uint64_t id : persisted.active_chunks) {
    const std::uint32_t slot = index.find_slot(id);
    index.set_slot_active(slot, true);
    ++index.active_chunks_;
    index.total_active_length_ =
        saturating_add(index.total_active_length_, index.slot_length(slot));
  }
  auto length_of = [&index](std::uint32_t s) { return index.slot_length(s); };
  for (const auto& [text, postings] : persisted.terms) {
    const std::uint32_t term = index.intern_term(text);
    for (const auto& [id, tf] : postings) {
      const std::uint32_t slot = index.find_slot(id);
      index.terms_[term].postings.append(slot, tf, index.slot_length(slot), length_of);
      if (index.slot_active(slot)) ++index.terms_[term].active_count;
      if (index.slot_term_counts_[slot] != kManyTerms) ++index.slot_term_counts_[slot];
      index.slot_prints_[slot] += term_print(term);
    }
    index.posting_count_ += postings.size();
    if (postings.empty()) index.empty_terms_.push_back(term);
  }
  return index;
}

Result<std::vector<std::uint8_t>> Bm25Index::to_payload_bytes() const {
  std::vector<std::uint32_t> term_order;
  term_order.reserve(term_count_);
  std::size_t term_bytes = 0;
  std::size_t posting_total = 0;
  for (std::uint32_t t = 0; t < terms_.size(); ++t) {
    if (term_free(t)) continue;
    term_order.push_back(t);
    term_bytes += term_text(t).size();
    posting_total += terms_[t].postings.size();
  }
  std::sort(term_order.begin(), term_order.end(),
            [&](std::uint32_t x, std::uint32_t y) { return term_text(x) < term_text(y); });
  std::vector<std::uint32_t> slots;
  slots.reserve(live_slots_);
  for (std::uint32_t s = 0; s < slot_ids_.size(); ++s) {
    if (!test_bit(dead_bits_, s)) slots.push_back(s);
  }
  auto by_id = [&](std::uint32_t x, std::uint32_t y) {
    return slot_ids_.get(x) < slot_ids_.get(y);
  };
  if (!std::is_sorted(slots.begin(), slots.end(), by_id))
    std::sort(slots.begin(), slots.end(), by_id);

  // Each term's postings by chunk id, in one buffer refilled term by term.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> postings;
  auto terms =
      term_order | std::views::transform([&](std::uint32_t t) {
        postings.clear();
        terms_[t].postings.for_each([&](std::uint32_t slot, std::uint64_t tf) {
          postings.emplace_back(slot_ids_.get(slot), tf);
        });
        if (!std::is_sorted(postings.begin(), postings.end()))
          std::sort(postings.begin(), postings.end());
        return std::pair<std::string_view, const decltype(postings)&>(term_text(t), postings);
      });
  auto lengths = slots | std::views::transform([&](std::uint32_t s) {
                   return std::pair<std::uint64_t, std::uint64_t>(slot_ids_.get(s), slot_length(s));
                 });
  auto active = slots | std::views::filter([&](std::uint32_t s) { return slot_active(s); }) |
                std::views::transform([&](std::uint32_t s) { return slot_ids_.get(s); });
  return encode_bm25_payload(terms, lengths, active,
                             bm25_payload_size(term_order.size(), term_bytes, posting_total,
                                               slots.size(), active_chunks_));
}

Result<Bm25Index> Bm25Index::from_payload_bytes(std::span<const std::uint8_t> bytes,
                                                Bm25Parameters parameters) {
  TB_ASSIGN_OR_RETURN(const Bm25Payload payload, Bm25Payload::read(bytes));
  // Payloads this index writes are canonical: terms strictly ascending, ids
  // strictly ascending in every section. Those are decoded straight into the
  // index; anything else goes through the ordered persisted form, which
  // settles repeated terms and ids.
  if (!payload.canonical()) {
    TB_ASSIGN_OR_RETURN(const PersistedBm25Index persisted,
                        PersistedBm25Index::from_payload(payload));
    return from_persisted(std::move(parameters), persisted);
  }

  // The chunk sections. Slots follow ascending chunk ids, so that postings
  // taken in ascending chunk id order arrive in ascending slot order.
  Bm25Index index(std::move(parameters));
  index.slot_ids_.reserve(payload.length_count());
  index.slot_lengths_.reserve(payload.length_count());
  index.slot_term_counts_.reserve(payload.length_count());
  index.slot_prints_.reserve(payload.length_count());
  payload.for_each_length(
      [&](std::uint64_t id, std::uint32_t length) { index.new_slot(id, length, 0); });
  std::optional<std::uint64_t> active_without_length;
  std::size_t cursor = 0;
  payload.for_each_active([&](std::uint64_t id) {
    while (cursor < index.slot_ids_.size() && index.slot_ids_.get(cursor) < id) ++cursor;
    if (cursor < index.slot_ids_.size() && index.slot_ids_.get(cursor) == id) {
      const auto slot = static_cast<std::uint32_t>(cursor);
      index.set_slot_active(slot, true);
      ++index.active_chunks_;
      index.total_active_length_ =
          saturating_add(index.total_active_length_, index.slot_length(slot));
    } else if (!active_without_length) {
      active_without_length = id;
    }
  });
  if (active_without_length) {
    return std::unexpected(bm25_checks::active_without_length(*active_without_length));
  }

  // The terms, checked in the same order as the persisted form. Ids spanning
  // a range at most twice their number are mapped to slots through a direct
  // table, others through the slot table.
  index.rebuild_slot_table();
  const NarrowColumn& ids = index.slot_ids_;
  std::vector<std::uint32_t> direct;
  const std::uint64_t base = ids.empty() ? 0 : ids.get(0);
  if (!ids.empty() && ids.get(ids.size() - 1) - base < 2 * std::uint64_t{ids.size()}) {
    direct.assign(ids.get(ids.size() - 1) - base + 1, kNone);
    for (std::uint32_t s = 0; s < ids.size(); ++s) direct[ids.get(s) - base] = s;
  }
  auto slot_of = [&](std::uint64_t id) {
    if (direct.empty()) return index.find_slot(id);
    return id >= base && id - base < direct.size() ? direct[id - base] : kNone;
  };
  auto length_of = [&index](std::uint32_t s) { return index.slot_length(s); };
  std::string_view text;
  Term* entry = nullptr;
  std::uint32_t term = 0;
  TB_TRY(payload.for_each_term(
      [&](std::string_view word, std::uint32_t posting_count) -> Status {
        TB_TRY(bm25_checks::term(word));
        text = word;
        term = index.intern_term(text);
        entry = &index.terms_[term];
        index.posting_count_ += posting_count;
        if (posting_count == 0) index.empty_terms_.push_back(term);
        return {};
      },
      [&](std::uint64_t id, std::uint32_t tf) -> Status {
        const std::uint32_t slot = slot_of(id);
        TB_TRY(bm25_checks::posting(text, id, tf, slot != kNone));
        entry->postings.append(slot, tf, index.slot_length(slot), length_of);
        if (index.slot_active(slot)) ++entry->active_count;
        if (index.slot_term_counts_[slot] != kManyTerms) ++index.slot_term_counts_[slot];
        index.slot_prints_[slot] += term_print(term);
        return {};
      }));
  return index;
}

Status validate_bm25_state_matches_chunks(const Bm25Index& index,
                                          const Bm25ChunkRecordLookup& lookup) {
  std::vector<std::uint64_t> ids;
  ids.reserve(index.live_slots_);
  std::vector<std::uint64_t> active;
  active.reserve(index.active_chunks_);
  for (std::uint32_t s = 0; s < index.slot_ids_.size(); ++s) {
    if (test_bit(index.dead_bits_, s)) continue;
    ids.push_back(index.slot_ids_.get(s));
    if (index.slot_active(s)) active.push_back(index.slot_ids_.get(s));
  }
  std::sort(ids.begin(), ids.end());
  std::sort(active.begin(), active.end());
  return validate_bm25_ids_match_chunks(active, ids, lookup);
}

}  // namespace tallowbridge
