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
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/base/coding.h"

namespace tallowbridge {

class Bm25PostingList {
 public:
  static constexpr std::uint32_t kBlockSize = 128;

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

  // Adds a posting. `slot` must exceed every slot held and `tf` must be >= 1.
  void append(std::uint32_t slot, std::uint64_t tf);
  // The term frequency stored for `slot`, 0 when the list has no such posting.
  std::uint64_t find(std::uint32_t slot) const;
  // Removes the posting of `slot`; returns its term frequency, 0 when absent.
  std::uint64_t remove(std::uint32_t slot);
  void clear() { release(); }

  // Bytes allocated on the heap by this list.
  std::size_t heap_bytes() const;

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
  const Block& block(std::uint32_t i) const { return i == 0 ? first_ : rest_[i - 1]; }
  Block& block(std::uint32_t i) { return i == 0 ? first_ : rest_[i - 1]; }
  // Index of the block that would hold `slot`.
  std::uint32_t locate(std::uint32_t slot) const;
  void push_block(std::uint32_t first_slot);
  void erase_block(std::uint32_t index);
  void release();
  void copy_from(const Bm25PostingList& other);

  Block first_{};                    // block 0, when the list has any
  Block* rest_ = nullptr;            // blocks 1.. (capacity: bit_ceil(nblocks_ - 1))
  std::uint32_t count_ = 0;          // postings
  std::uint32_t nblocks_ : 31 = 0;   // blocks in use
  std::uint32_t tail_open_ : 1 = 0;  // the last block may still grow
  std::uint32_t last_slot_ = 0;
};

}  // namespace tallowbridge
