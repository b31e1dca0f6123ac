// A compact ordered set of 64-bit offsets.
//
// Offsets are grouped by their high bits into blocks of 65,536; a block holds
// either a sorted array of 16-bit low parts (up to 4,096 members) or a bitmap
// of 1,024 words. Insertion and removal cost at most one block's worth of
// memory moves, iteration is ascending, and set algebra works block by block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace tallowbridge {

class OffsetSet {
 public:
  OffsetSet() = default;

  bool insert(std::uint64_t offset);  // true when newly added
  bool erase(std::uint64_t offset);   // true when it was a member
  bool contains(std::uint64_t offset) const;
  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    blocks_.clear();
    size_ = 0;
  }

  // The set of `offsets`, which must be strictly ascending, built block by
  // block without a search per member.
  static OffsetSet from_ascending(std::span<const std::uint64_t> offsets);

  static OffsetSet union_of(const OffsetSet& a, const OffsetSet& b);
  static OffsetSet intersection_of(const OffsetSet& a, const OffsetSet& b);
  static OffsetSet difference_of(const OffsetSet& a, const OffsetSet& b);  // a minus b
  void unite_with(const OffsetSet& other) { *this = union_of(*this, other); }

  std::vector<std::uint64_t> to_vector() const;

  // Calls f(offset) for every member in ascending order.
  template <class F>
  void for_each(F&& f) const {
    for (const Block& block : blocks_) {
      const std::uint64_t base = block.high << 16;
      if (block.is_bitmap) {
        for (std::size_t w = 0; w < block.bits.size(); ++w) {
          std::uint64_t bits = block.bits[w];
          while (bits != 0) {
            f(base | (w * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits))));
            bits &= bits - 1;
          }
        }
      } else {
        for (std::uint16_t low : block.lows) f(base | low);
      }
    }
  }

  friend bool operator==(const OffsetSet& a, const OffsetSet& b);

 private:
  static constexpr std::size_t kArrayLimit = 4096;
  static constexpr std::size_t kWords = 1024;

  struct Block {
    std::uint64_t high = 0;
    bool is_bitmap = false;
    std::uint32_t count = 0;
    std::vector<std::uint16_t> lows;  // array form, ascending
    std::vector<std::uint64_t> bits;  // bitmap form, kWords words

    bool contains(std::uint16_t low) const;
    bool insert(std::uint16_t low);
    bool erase(std::uint16_t low);
    void to_bitmap();
    void to_array();
    void normalise();  // picks the form that fits the count
  };

  std::vector<Block>::iterator find_block(std::uint64_t high);
  std::vector<Block>::const_iterator find_block(std::uint64_t high) const;

  template <class Op>
  static OffsetSet combine(const OffsetSet& a, const OffsetSet& b, bool keep_a_only,
                           bool keep_b_only, Op op);

  std::vector<Block> blocks_;  // ascending by high
  std::uint64_t size_ = 0;
};

}  // namespace tallowbridge
