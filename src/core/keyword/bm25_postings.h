// The posting list of one keyword term, compressed.
//
// A list holds (slot, term frequency) pairs in strictly ascending slot order,
// where a slot is the keyword index's dense number for a chunk. Postings are
// packed into blocks of at most kBlockSize entries; each block knows its first
// slot, so a lookup or a removal decodes one block after a binary search over
// the blocks, and a scan decodes the blocks in order.
//
// Entry encoding inside a block, varints (core/base/coding.h): (slot delta
// << 1 | tf > 1), followed by (tf - 2) when the flag is set. The delta of a block's first
// entry is taken from the block's first slot and is therefore 0. Blocks of up
// to 8 bytes live inside the block header, so a term seen in one or two chunks
// costs no allocation.
//
// A list of two blocks or more also keeps, per block, up to four (term
// frequency, chunk length) points such that every posting of the block has
// a frequency at most that of one point and a length at least that point's:
// since a BM25 contribution grows with the frequency and falls with the
// length, the largest contribution of the points bounds every contribution
// of the block under any collection statistics. The points are the block's
// undominated postings while there are at most four of them; beyond that,
// two neighbouring points are replaced by their corner (the larger frequency
// with the smaller length), which dominates both. Removing a posting leaves
// its block's summary as it was, which only makes the bound looser; a slot's
// length never changes while the slot holds postings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>

#include "core/base/coding.h"

namespace tallowbridge {

class Bm25PostingList {
 public:
  static constexpr std::uint32_t kBlockSize = 128;
  // Dominating points of a block's postings (see above). A point's
  // frequency of kUnboundedTf stands for 65535 or more; lengths saturate at
  // 65535, which keeps them lower bounds. Points in use have a frequency of
  // at least 1 and come first, in ascending frequency (and so ascending
  // length); the others have frequency 0.
  static constexpr std::uint16_t kUnboundedTf = 0xFFFF;
  struct BlockSummary {
    static constexpr std::size_t kPoints = 4;
    std::uint16_t tf[kPoints] = {};
    std::uint16_t length[kPoints] = {};

    // Makes a point dominate the posting (tf >= 1, length).
    void add(std::uint64_t tf, std::uint64_t length);
    // Whether some point dominates the posting.
    bool covers(std::uint64_t tf, std::uint64_t length) const;
    std::size_t size() const {
      std::size_t n = 0;
      while (n < kPoints && tf[n] != 0) ++n;
      return n;
    }
  };
  static_assert(sizeof(BlockSummary) == 16);

  Bm25PostingList() = default;
  ~Bm25PostingList() { release(); }
  Bm25PostingList(const Bm25PostingList& other);
  Bm25PostingList& operator=(const Bm25PostingList& other);
  Bm25PostingList(Bm25PostingList&& other) noexcept;
  Bm25PostingList& operator=(Bm25PostingList&& other) noexcept;

  std::uint32_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The greatest slot held; meaningful only when the list is not empty.
  std::uint32_t last_slot() const { return last_slot_; }

  // Adds a posting of a chunk of `length` tokens. `slot` must exceed every
  // slot held and `tf` must be >= 1. `length_of(slot)` gives the length of a
  // slot already held; it is called only when the list grows a second block,
  // to summarise the first.
  template <class LengthOf>
  void append(std::uint32_t slot, std::uint64_t tf, std::uint64_t length, LengthOf&& length_of) {
    if (nblocks_ == 1 && (tail_open_ == 0 || first_.count == kBlockSize)) {
      const BlockSummary first = summarize(first_, length_of);
      append_entry(slot, tf, length, &first);
    } else {
      append_entry(slot, tf, length, nullptr);
    }
  }
  // The same where lengths are unknown: the summaries then bound lengths by 0.
  void append(std::uint32_t slot, std::uint64_t tf) {
    append(slot, tf, 0, [](std::uint32_t) { return std::uint64_t{0}; });
  }
  // The term frequency stored for `slot`, 0 when the list has no such posting.
  std::uint64_t find(std::uint32_t slot) const;
  // Removes the posting of `slot`; returns its term frequency, 0 when absent.
  std::uint64_t remove(std::uint32_t slot);
  void clear() { release(); }

  // Bytes allocated on the heap by this list.
  std::size_t heap_bytes() const;

  // Whether the list keeps block summaries (it has two blocks or more).
  bool summarized() const { return nblocks_ >= 2; }
  // One point dominating every posting of the list (the largest frequency
  // with the smallest length of all block summaries); the list must be
  // summarized.
  BlockSummary list_summary() const;

  // Sequential reader over the postings in slot order. It decodes a whole
  // block at a time into a buffer, so stepping is an index increment.
  class Cursor {
   public:
    Cursor() = default;
    explicit Cursor(const Bm25PostingList& list) : list_(&list) {
      if (list.count_ != 0) load(0);
    }
    bool valid() const { return valid_; }
    std::uint32_t slot() const { return slots_[index_]; }
    std::uint64_t tf() const { return tfs_[index_]; }
    [[gnu::always_inline]] void next() {
      if (++index_ == size_) [[unlikely]] {
        if (block_ + 1 < list_->block_count()) {
          load(block_ + 1);
        } else {
          valid_ = false;
          index_ = 0;
        }
      }
    }

   private:
    [[gnu::noinline]] void load(std::uint32_t block) {
      block_ = block;
      size_ = list_->decode_block(list_->block(block), slots_, tfs_);
      index_ = 0;
      valid_ = true;
    }

    const Bm25PostingList* list_ = nullptr;
    std::uint32_t block_ = 0;
    std::uint32_t index_ = 0;
    std::uint32_t size_ = 0;
    bool valid_ = false;
    std::uint32_t slots_[kBlockSize];
    std::uint64_t tfs_[kBlockSize];
  };


  // Reader that can also move a block at a time without decoding: its
  // position is a block and, once the block is read, an entry within it.
  // Entries are decoded one at a time, so a probe for one chunk decodes no
  // further into the block than that chunk. Used by pruned searches, which
  // look at block summaries to skip blocks.
  class BlockCursor {
   public:
    BlockCursor() = default;
    explicit BlockCursor(const Bm25PostingList& list) : list_(&list), exhausted_(list.count_ == 0) {}

    // False once the cursor has moved past the last posting.
    bool valid() const { return !exhausted_; }
    // The block the cursor is in, and the greatest slot it may hold (the
    // next block's first slot minus one, or the list's last slot).
    std::uint32_t block() const { return block_; }
    std::uint32_t block_last() const {
      return block_ + 1 < list_->nblocks_ ? list_->block(block_ + 1).first_slot - 1
                                          : list_->last_slot_;
    }
    BlockSummary summary() const { return list_->summary(block_); }

    // Moves, without decoding, to the block that would hold `target` (which
    // must not be below the current block's first slot); the cursor becomes
    // invalid when `target` lies beyond the last posting.
    void skip_blocks_to(std::uint32_t target) {
      if (target > list_->last_slot_) {
        exhausted_ = true;
        return;
      }
      std::uint32_t b = block_;
      const std::uint32_t n = list_->nblocks_;
      // Gallop, then binary search between the last two probes.
      std::uint32_t step = 1;
      std::uint32_t low = b;
      while (b + step < n && list_->block(b + step).first_slot <= target) {
        low = b + step;
        step *= 2;
      }
      std::uint32_t high = std::min(b + step, n);  // block(high) starts above target, or high == n
      while (high - low > 1) {
        const std::uint32_t mid = low + (high - low) / 2;
        if (list_->block(mid).first_slot <= target) {
          low = mid;
        } else {
          high = mid;
        }
      }
      if (low != block_) {
        block_ = low;
        decoded_ = false;
      }
    }

    // The current posting; the cursor must be valid. Decoding starts on
    // first use of a block and goes no further than the postings reached.
    std::uint32_t slot() {
      if (!decoded_) start_block();
      return slot_;
    }
    std::uint64_t tf() {
      if (!decoded_) start_block();
      return tf_;
    }
    // Moves to the next posting.
    void next() {
      if (!decoded_) start_block();
      if (!read_entry()) next_block();
    }
    // Moves to the first posting at or after `target`; a target below the
    // current posting leaves the cursor where it is.
    void seek(std::uint32_t target) {
      skip_blocks_to(target);
      if (exhausted_) return;
      if (!decoded_) start_block();
      while (slot_ < target) {
        if (!read_entry()) {
          // The next block starts above the target.
          next_block();
          return;
        }
      }
    }

   private:
    void start_block() {
      const Block& b = list_->block(block_);
      bytes_ = b.data();
      left_ = b.count;
      slot_ = b.first_slot;
      decoded_ = true;
      read_entry();
    }
    // Reads the block's next entry; false when the block has none left.
    bool read_entry() {
      if (left_ == 0) return false;
      const std::uint64_t head = decode_varint64(bytes_);
      slot_ += static_cast<std::uint32_t>(head >> 1);
      tf_ = (head & 1) != 0 ? decode_varint64(bytes_) + 2 : 1;
      --left_;
      return true;
    }
    void next_block() {
      if (block_ + 1 < list_->nblocks_) {
        ++block_;
        start_block();
      } else {
        exhausted_ = true;
      }
    }

    const Bm25PostingList* list_ = nullptr;
    const std::uint8_t* bytes_ = nullptr;  // the block's next entry
    std::uint32_t block_ = 0;
    std::uint32_t left_ = 0;  // entries of the block not read yet
    std::uint32_t slot_ = 0;
    std::uint64_t tf_ = 0;
    bool decoded_ = false;
    bool exhausted_ = true;
  };

  // Block at a time: the number of blocks, the summary of block `i` (the
  // list must be summarized) and its entries decoded into `slots` and `tfs`
  // (room for kBlockSize each), returning their number.
  std::uint32_t blocks() const { return nblocks_; }
  BlockSummary block_summary(std::uint32_t i) const { return summary(i); }
  std::uint32_t decode_block_entries(std::uint32_t i, std::uint32_t* slots,
                                     std::uint64_t* tfs) const {
    return decode_block(block(i), slots, tfs);
  }

  // Calls f(slot, tf) for every posting in slot order.
  template <class F>
  void for_each(F&& f) const {
    for (Cursor c(*this); c.valid(); c.next()) f(c.slot(), c.tf());
  }

 private:
  // One block. Its bytes are stored in `storage` when there are at most 8 of
  // them, otherwise `storage` holds a pointer to a heap buffer. The tail block
  // of a list that is still open for appends owns a buffer of
  // heap_capacity(nbytes) bytes; every other block's buffer holds at least
  // nbytes bytes.
  struct Block {
    alignas(8) std::uint8_t storage[8];
    std::uint32_t first_slot;
    std::uint16_t count;
    std::uint16_t nbytes;

    bool on_heap() const { return nbytes > 8; }
    std::uint8_t* heap() const {
      std::uint8_t* p;
      std::memcpy(&p, storage, sizeof p);
      return p;
    }
    void set_heap(std::uint8_t* p) { std::memcpy(storage, &p, sizeof p); }
    const std::uint8_t* data() const { return on_heap() ? heap() : storage; }
    std::uint8_t* data() { return on_heap() ? heap() : storage; }
  };
  static_assert(sizeof(Block) == 16);

  // Blocks 1.. live in an array of extents: extent i holds block i and its
  // summary, extent 0 only the summary of block 0 (which is first_).
  struct Extent {
    Block block;
    BlockSummary summary;
  };
  static_assert(sizeof(Extent) == 32);

  template <class LengthOf>
  static BlockSummary summarize(const Block& b, LengthOf& length_of) {
    std::uint32_t slots[kBlockSize];
    std::uint64_t tfs[kBlockSize];
    const std::uint32_t n = decode_block(b, slots, tfs);
    BlockSummary s;
    for (std::uint32_t i = 0; i < n; ++i) s.add(tfs[i], length_of(slots[i]));
    return s;
  }
  // Summary of block i of a summarized list.
  BlockSummary summary(std::uint32_t i) const { return rest_[i].summary; }
  void append_entry(std::uint32_t slot, std::uint64_t tf, std::uint64_t length,
                    const BlockSummary* first_summary);

  // Decodes a block's entries; returns their number.
  static std::uint32_t decode_block(const Block& b, std::uint32_t* slots, std::uint64_t* tfs) {
    const std::uint8_t* p = b.data();
    std::uint32_t slot = b.first_slot;
    for (std::uint32_t i = 0; i < b.count; ++i) {
      const std::uint64_t head = decode_varint64(p);
      slot += static_cast<std::uint32_t>(head >> 1);
      slots[i] = slot;
      tfs[i] = (head & 1) != 0 ? decode_varint64(p) + 2 : 1;
    }
    return b.count;
  }

  std::uint32_t block_count() const { return nblocks_; }
  const Block& block(std::uint32_t i) const { return i == 0 ? first_ : rest_[i].block; }
  Block& block(std::uint32_t i) { return i == 0 ? first_ : rest_[i].block; }
  // Index of the block that would hold `slot`.
  std::uint32_t locate(std::uint32_t slot) const;
  void push_block(std::uint32_t first_slot);
  void erase_block(std::uint32_t index);
  void release();
  void copy_from(const Bm25PostingList& other);

  Block first_{};                    // block 0, when the list has any
  Extent* rest_ = nullptr;           // summaries and blocks 1.. (capacity: 1 + bit_ceil(nblocks_ - 1))
  std::uint32_t count_ = 0;          // postings
  std::uint32_t nblocks_ : 31 = 0;   // blocks in use
  std::uint32_t tail_open_ : 1 = 0;  // the last block may still grow
  std::uint32_t last_slot_ = 0;
};

}  // namespace tallowbridge
