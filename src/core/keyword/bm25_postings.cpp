/*
 * Stores a term's postings, pairs of an ascending slot and a term frequency, as varint-coded
 * blocks of at most kBlockSize entries. The block array goes through block(): block 0 lives in
 * first_, and block i from 1 up lives in the rest_ extent array, whose slot 0 carries only block
 * 0's summary. Each block keeps its first slot in its header, so entries hold deltas, and block
 * bytes sit inline up to 8 bytes, else on the heap. append_entry grows only the open tail block.
 * Per-block (frequency, length) summaries bound what a block's postings can reach, and remove
 * re-encodes a block in place.
 */
#include "core/keyword/bm25_postings.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>
#include <utility>

namespace tallowbridge {
namespace {

// An entry is at most a 5-byte head (a 33-bit value) and a 10-byte frequency.
constexpr std::size_t kMaxEntryBytes = 15;
// Room for a whole block of widest entries; remove re-encodes into a stack buffer of this size,
// and the assertion keeps it within the 16-bit nbytes.
constexpr std::size_t kMaxBlockBytes = Bm25PostingList::kBlockSize * kMaxEntryBytes;
static_assert(kMaxBlockBytes <= 0xFFFF);

// Turns a failed realloc into std::bad_alloc, so callers never keep a null buffer.
void* checked_realloc(void* p, std::size_t bytes) {
  void* q = std::realloc(p, bytes);
  if (q == nullptr) throw std::bad_alloc();
  return q;
}

// Buffer size of an open tail block holding `nbytes` bytes.
std::size_t heap_capacity(std::size_t nbytes) {
  // Powers of two from 16 up: 9 bytes get 16, 17 get 32. append_entry reallocates only when a size
  // passes this, and copy_from and heap_bytes assume an open tail holds exactly this much.
  return std::max<std::size_t>(16, std::bit_ceil(nbytes));
}

// Capacity in blocks of the extent array behind blocks 1.. when it holds `n`
// of them; the array has one more extent, for block 0's summary.
std::size_t rest_capacity(std::size_t n) { return n == 0 ? 0 : std::bit_ceil(n); }
// For 3 blocks in rest_ the capacity is 4, so the array has 5 extents.
std::size_t rest_extents(std::size_t n) { return n == 0 ? 0 : rest_capacity(n) + 1; }

// The head's low bit says whether a frequency follows, so tf 1 costs no bytes and tf is stored
// minus 2: delta 3 with tf 1 is head 6 alone; delta 3 with tf 5 is head 7, then 3.
std::size_t put_entry(std::uint8_t* out, std::uint32_t delta, std::uint64_t tf) {
  const std::uint64_t head = (static_cast<std::uint64_t>(delta) << 1) | (tf > 1 ? 1 : 0);
  std::size_t n = encode_varint64(out, head);
  if (tf > 1) n += encode_varint64(out + n, tf - 2);
  return n;
}

}  // namespace

Bm25PostingList::Bm25PostingList(const Bm25PostingList& other) { copy_from(other); }

Bm25PostingList& Bm25PostingList::operator=(const Bm25PostingList& other) {
  if (this != &other) {
    release();
    copy_from(other);
  }
  return *this;
}

// The moved-from list is left with no blocks, no extent array and an empty block 0, so its release
// frees nothing now owned here.
Bm25PostingList::Bm25PostingList(Bm25PostingList&& other) noexcept
    : first_(other.first_),
      rest_(std::exchange(other.rest_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      nblocks_(other.nblocks_),
      tail_open_(other.tail_open_),
      last_slot_(other.last_slot_) {
  other.nblocks_ = 0;
  other.tail_open_ = 0;
  other.first_.nbytes = 0;
}

Bm25PostingList& Bm25PostingList::operator=(Bm25PostingList&& other) noexcept {
  if (this != &other) {
    release();
    first_ = other.first_;
    rest_ = std::exchange(other.rest_, nullptr);
    count_ = std::exchange(other.count_, 0);
    nblocks_ = other.nblocks_;
    tail_open_ = other.tail_open_;
    last_slot_ = other.last_slot_;
    other.nblocks_ = 0;
    other.tail_open_ = 0;
    other.first_.nbytes = 0;
  }
  return *this;
}

void Bm25PostingList::release() {
  for (std::uint32_t i = 0; i < nblocks_; ++i) {
    if (block(i).on_heap()) std::free(block(i).heap());
  }
  std::free(rest_);
  rest_ = nullptr;
  first_ = Block{};
  count_ = 0;
  nblocks_ = 0;
  tail_open_ = 0;
  last_slot_ = 0;
}

void Bm25PostingList::copy_from(const Bm25PostingList& other) {
  count_ = other.count_;
  nblocks_ = other.nblocks_;
  tail_open_ = other.tail_open_;
  last_slot_ = other.last_slot_;
  first_ = other.first_;
  rest_ = nullptr;
  // Copies block 0's summary extent as well as the n block extents.
  if (nblocks_ > 1) {
    const std::size_t n = nblocks_ - 1;
    rest_ = static_cast<Extent*>(checked_realloc(nullptr, rest_extents(n) * sizeof(Extent)));
    std::copy(other.rest_, other.rest_ + n + 1, rest_);
  }
  for (std::uint32_t i = 0; i < nblocks_; ++i) {
    Block& b = block(i);
    if (!b.on_heap()) continue;
    // A sealed block gets a buffer of its exact size; the open tail gets full capacity, which
    // append_entry relies on when it grows in place.
    const bool open_tail = tail_open_ != 0 && i + 1 == nblocks_;
    const std::size_t capacity = open_tail ? heap_capacity(b.nbytes) : b.nbytes;
    auto* bytes = static_cast<std::uint8_t*>(checked_realloc(nullptr, capacity));
    std::memcpy(bytes, other.block(i).heap(), b.nbytes);
    b.set_heap(bytes);
  }
}

std::size_t Bm25PostingList::heap_bytes() const {
  // Counts the extent array at its full capacity, plus each heap block buffer, at capacity for the
  // open tail only.
  std::size_t total = rest_extents(nblocks_ > 0 ? nblocks_ - 1 : 0) * sizeof(Extent);
  for (std::uint32_t i = 0; i < nblocks_; ++i) {
    const Block& b = block(i);
    if (!b.on_heap()) continue;
    const bool open_tail = tail_open_ != 0 && i + 1 == nblocks_;
    total += open_tail ? heap_capacity(b.nbytes) : b.nbytes;
  }
  return total;
}

// Returns the index of the last block whose first slot is at most `slot`, or 0 when `slot` lies
// before block 1. With first slots 0, 40 and 90, slot 50 gives 1.
std::uint32_t Bm25PostingList::locate(std::uint32_t slot) const {
  if (nblocks_ <= 1) return 0;
  const Extent* begin = rest_ + 1;
  const Extent* end = rest_ + nblocks_;
  const Extent* it = std::upper_bound(
      begin, end, slot, [](std::uint32_t s, const Extent& e) { return s < e.block.first_slot; });
  return static_cast<std::uint32_t>(it - begin);
}

// Growth happens only when the block count passes a power of two. With 2 blocks in rest_ and
// capacity 2, a third needs bit_ceil(3) + 1 = 5 extents.
void Bm25PostingList::push_block(std::uint32_t first_slot) {
  Block fresh{};
  fresh.first_slot = first_slot;
  if (nblocks_ == 0) {
    first_ = fresh;
  } else {
    const std::size_t n = nblocks_ - 1;
    if (n + 1 > rest_capacity(n)) {
      rest_ = static_cast<Extent*>(checked_realloc(rest_, rest_extents(n + 1) * sizeof(Extent)));
    }
    rest_[n + 1] = Extent{fresh, BlockSummary{}};
  }
  ++nblocks_;
}

// Keeps up to kPoints (frequency, length) points, none dominating another: frequency ascending,
// and then length ascending too. A posting scores no higher than some point's corner, since a
// higher frequency and a shorter length both raise BM25.
void Bm25PostingList::BlockSummary::add(std::uint64_t posting_tf, std::uint64_t posting_length) {
  const auto t = static_cast<std::uint16_t>(std::min<std::uint64_t>(posting_tf, kUnboundedTf));
  const auto l = static_cast<std::uint16_t>(std::min<std::uint64_t>(posting_length, 0xFFFF));
  std::size_t n = size();
  for (std::size_t i = 0; i < n; ++i) {
    if (tf[i] >= t && length[i] <= l) return;  // dominated already
  }
  // The points the new one dominates leave; it joins in frequency order.
  std::uint16_t tfs[kPoints + 1];
  std::uint16_t lengths[kPoints + 1];
  std::size_t m = 0;
  bool placed = false;
  for (std::size_t i = 0; i < n; ++i) {
    // Drops each point the new one dominates: no higher frequency, no shorter length.
    if (tf[i] <= t && length[i] >= l) continue;
    if (!placed && tf[i] > t) {
      tfs[m] = t;
      lengths[m++] = l;
      placed = true;
    }
    tfs[m] = tf[i];
    lengths[m++] = length[i];
  }
  if (!placed) {
    tfs[m] = t;
    lengths[m++] = l;
  }
  if (m > kPoints) {
    // Replace the neighbours whose corner loosens the bound least, judged by
    // the relative growth of the frequency and shrinking of the length.
    std::size_t best = 0;
    float best_cost = 0.0f;
    // Merging neighbours i and i+1 keeps (tfs[i+1], lengths[i]), which dominates both. For (2,10)
    // and (3,12) the cost is 1/3 + 2/12 = 0.5, giving (3,10).
    for (std::size_t i = 0; i + 1 < m; ++i) {
      const float cost =
          static_cast<float>(tfs[i + 1] - tfs[i]) / static_cast<float>(tfs[i + 1]) +
          static_cast<float>(lengths[i + 1] - lengths[i]) /
              static_cast<float>(std::max<std::uint16_t>(lengths[i + 1], 1));
      if (i == 0 || cost < best_cost) {
        best = i;
        best_cost = cost;
      }
    }
    tfs[best] = tfs[best + 1];  // lengths[best] is the smaller length
    for (std::size_t i = best + 1; i + 1 < m; ++i) {
      tfs[i] = tfs[i + 1];
      lengths[i] = lengths[i + 1];
    }
    --m;
  }
  // Unused points are zeroed; a zero frequency marks the end for covers and list_summary.
  for (std::size_t i = 0; i < kPoints; ++i) {
    tf[i] = i < m ? tfs[i] : 0;
    length[i] = i < m ? lengths[i] : 0;
  }
}

// True when a point has at least the posting's frequency and at most its length, both clamped as
// add clamps them.
bool Bm25PostingList::BlockSummary::covers(std::uint64_t posting_tf,
                                           std::uint64_t posting_length) const {
  const std::uint64_t t = std::min<std::uint64_t>(posting_tf, kUnboundedTf);
  const std::uint64_t l = std::min<std::uint64_t>(posting_length, 0xFFFF);
  for (std::size_t i = 0; i < kPoints && tf[i] != 0; ++i) {
    if (tf[i] >= t && length[i] <= l) return true;
  }
  return false;
}

// Folds every block's points into one corner, the highest frequency with the shortest length,
// which covers every posting the block summaries do.
Bm25PostingList::BlockSummary Bm25PostingList::list_summary() const {
  std::uint16_t max_tf = 0;
  std::uint16_t min_length = 0xFFFF;
  for (std::uint32_t i = 0; i < nblocks_; ++i) {
    const BlockSummary& s = rest_[i].summary;
    for (std::size_t j = 0; j < BlockSummary::kPoints && s.tf[j] != 0; ++j) {
      max_tf = std::max(max_tf, s.tf[j]);
      min_length = std::min(min_length, s.length[j]);
    }
  }
  BlockSummary s;
  if (max_tf != 0) s.add(max_tf, min_length);
  return s;
}

// Removing block 0 promotes block 1 into first_ and moves its summary into the extent slot kept
// for block 0.
void Bm25PostingList::erase_block(std::uint32_t index) {
  Block& doomed = block(index);
  if (doomed.on_heap()) std::free(doomed.heap());
  const std::uint32_t n = nblocks_ - 1;  // blocks in rest_
  if (index == 0) {
    if (n > 0) {
      first_ = rest_[1].block;
      rest_[0].summary = rest_[1].summary;
      std::move(rest_ + 2, rest_ + n + 1, rest_ + 1);
    } else {
      first_ = Block{};
    }
  } else {
    std::move(rest_ + index + 1, rest_ + n + 1, rest_ + index);
  }
  if (index + 1 == nblocks_) tail_open_ = 0;  // the new tail is a sealed block
  --nblocks_;
  // With one block left, nothing but block 0 remains, so the extent array goes.
  if (nblocks_ <= 1) {
    std::free(rest_);
    rest_ = nullptr;
  }
}

// Slots must come in ascending order: find stops at the first slot not below its target. The
// tail's summary gets the new posting only once there are two blocks; block 0's summary is
// whatever the caller passes in.
void Bm25PostingList::append_entry(std::uint32_t slot, std::uint64_t tf, std::uint64_t length,
                                   const BlockSummary* first_summary) {
  std::uint32_t delta = 0;
  if (count_ == 0) {
    push_block(slot);
    tail_open_ = 1;
  } else if (tail_open_ == 0 || block(nblocks_ - 1).count == kBlockSize) {
    if (tail_open_ != 0) {
      // Seal the full tail: trim its buffer to the bytes it holds.
      Block& tail = block(nblocks_ - 1);
      if (tail.on_heap())
        tail.set_heap(static_cast<std::uint8_t*>(checked_realloc(tail.heap(), tail.nbytes)));
    }
    push_block(slot);
    tail_open_ = 1;
  } else {
    // A new block's first entry stores delta 0, because the block header holds its slot.
    delta = slot - last_slot_;
  }

  std::uint8_t entry[kMaxEntryBytes];
  const std::size_t len = put_entry(entry, delta, tf);
  Block& tail = block(nblocks_ - 1);
  const std::size_t old_n = tail.nbytes;
  const std::size_t new_n = old_n + len;
  // Going from 7 inline bytes to 10 moves the bytes to a 16-byte heap buffer; reaching 17
  // reallocates it to 32.
  if (new_n > 8) {
    if (old_n <= 8) {
      auto* bytes = static_cast<std::uint8_t*>(checked_realloc(nullptr, heap_capacity(new_n)));
      std::memcpy(bytes, tail.storage, old_n);
      tail.set_heap(bytes);
    } else if (new_n > heap_capacity(old_n)) {
      tail.set_heap(static_cast<std::uint8_t*>(checked_realloc(tail.heap(), heap_capacity(new_n))));
    }
    std::memcpy(tail.heap() + old_n, entry, len);
  } else {
    std::memcpy(tail.storage + old_n, entry, len);
  }
  tail.nbytes = static_cast<std::uint16_t>(new_n);
  ++tail.count;
  ++count_;
  last_slot_ = slot;
  if (nblocks_ >= 2) {
    if (first_summary != nullptr) rest_[0].summary = *first_summary;
    rest_[nblocks_ - 1].summary.add(tf, length);
  }
}

std::uint64_t Bm25PostingList::find(std::uint32_t slot) const {
  if (count_ == 0 || slot > last_slot_) return 0;
  const Block& b = block(locate(slot));
  if (slot < b.first_slot) return 0;
  const std::uint8_t* p = b.data();
  std::uint32_t current = b.first_slot;
  for (std::uint32_t i = 0; i < b.count; ++i) {
    const std::uint64_t head = decode_varint64(p);
    current += static_cast<std::uint32_t>(head >> 1);
    // A clear flag bit means frequency 1 with no frequency bytes; otherwise the stored value plus
    // 2.
    const std::uint64_t tf = (head & 1) != 0 ? decode_varint64(p) + 2 : 1;
    if (current >= slot) return current == slot ? tf : 0;
  }
  return 0;
}

std::uint64_t Bm25PostingList::remove(std::uint32_t slot) {
  if (count_ == 0 || slot > last_slot_) return 0;
  const std::uint32_t index = locate(slot);
  Block& b = block(index);
  if (slot < b.first_slot) return 0;

  std::uint32_t slots[kBlockSize];
  std::uint64_t tfs[kBlockSize];
  decode_block(b, slots, tfs);
  const std::uint32_t hit =
      static_cast<std::uint32_t>(std::find(slots, slots + b.count, slot) - slots);
  if (hit == b.count) return 0;
  const std::uint64_t removed_tf = tfs[hit];

  if (b.count == 1) {
    erase_block(index);
  } else {
    // Re-encode without the entry. A removal never lengthens the encoding, so
    // the block's buffer always has room.
    std::uint8_t encoded[kMaxBlockBytes];
    std::size_t n = 0;
    std::uint32_t previous = 0;
    bool first = true;
    for (std::uint32_t i = 0; i < b.count; ++i) {
      if (i == hit) continue;
      // The first kept entry becomes the block's first slot with delta 0. A later delta grows by
      // the removed one, and one varint of the sum never takes more bytes than the two varints it
      // replaces.
      const std::uint32_t delta = first ? 0 : slots[i] - previous;
      if (first) b.first_slot = slots[i];
      first = false;
      n += put_entry(encoded + n, delta, tfs[i]);
      previous = slots[i];
    }
    // The heap buffer is freed before nbytes falls to 8 or less, after which the block's bytes are
    // inline.
    if (n <= 8 && b.on_heap()) std::free(b.heap());
    b.nbytes = static_cast<std::uint16_t>(n);
    std::memcpy(b.data(), encoded, n);
    --b.count;
  }

  --count_;
  // Emptying the list frees every buffer and resets last_slot_ through release.
  if (count_ == 0) {
    release();
  } else if (slot == last_slot_) {
    // The greatest slot left is the last entry of the (possibly new) tail.
    const Block& tail = block(nblocks_ - 1);
    const std::uint8_t* q = tail.data();
    std::uint32_t last = tail.first_slot;
    for (std::uint32_t i = 0; i < tail.count; ++i) {
      const std::uint64_t head = decode_varint64(q);
      last += static_cast<std::uint32_t>(head >> 1);
      if ((head & 1) != 0) decode_varint64(q);
    }
    last_slot_ = last;
  }
  return removed_tf;
}

}  // namespace tallowbridge
