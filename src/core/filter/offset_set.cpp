/*
 * Stores a set of 64-bit offsets as blocks, one for each value of offset >> 16, kept sorted by
 * that high part in blocks_. Each block holds the low 16 bits either as a sorted array or as a
 * bitmap of kWords words, depending on whether its count exceeds kArrayLimit. size_ is the sum of
 * the block counts. insert, erase and contains find a block by binary search. union, intersection
 * and difference walk both block lists in step, and combine chooses the representation of each
 * result block.
 */
#include "core/filter/offset_set.h"

namespace tallowbridge {

bool OffsetSet::Block::contains(std::uint16_t low) const {
  // In a bitmap, low is stored in word low >> 6 at bit low & 63: low 130 is word 2, bit 2.
  if (is_bitmap) return ((bits[low >> 6] >> (low & 63)) & 1) != 0;
  return std::binary_search(lows.begin(), lows.end(), low);
}

bool OffsetSet::Block::insert(std::uint16_t low) {
  if (is_bitmap) {
    std::uint64_t& word = bits[low >> 6];
    const std::uint64_t mask = std::uint64_t{1} << (low & 63);
    if ((word & mask) != 0) return false;
    word |= mask;
    ++count;
    return true;
  }
  auto it = std::lower_bound(lows.begin(), lows.end(), low);
  if (it != lows.end() && *it == low) return false;
  lows.insert(it, low);
  ++count;
  // An array that grows past kArrayLimit becomes a bitmap.
  if (count > kArrayLimit) to_bitmap();
  return true;
}

bool OffsetSet::Block::erase(std::uint16_t low) {
  if (is_bitmap) {
    std::uint64_t& word = bits[low >> 6];
    const std::uint64_t mask = std::uint64_t{1} << (low & 63);
    if ((word & mask) == 0) return false;
    word &= ~mask;
    --count;
    // Hysteresis: convert back well below the limit so alternating
    // inserts and removals at the boundary do not convert every time.
    if (count < kArrayLimit / 2) to_array();
    return true;
  }
  auto it = std::lower_bound(lows.begin(), lows.end(), low);
  if (it == lows.end() || *it != low) return false;
  lows.erase(it);
  --count;
  return true;
}

void OffsetSet::Block::to_bitmap() {
  bits.assign(kWords, 0);
  for (std::uint16_t low : lows) bits[low >> 6] |= std::uint64_t{1} << (low & 63);
  lows.clear();
  lows.shrink_to_fit();
  is_bitmap = true;
}

void OffsetSet::Block::to_array() {
  lows.clear();
  // Words are scanned in order, and each step takes the lowest set bit, so lows come out
  // ascending. word &= word - 1 clears that bit.
  lows.reserve(count);
  for (std::size_t w = 0; w < bits.size(); ++w) {
    std::uint64_t word = bits[w];
    while (word != 0) {
      lows.push_back(static_cast<std::uint16_t>(w * 64 + __builtin_ctzll(word)));
      word &= word - 1;
    }
  }
  bits.clear();
  bits.shrink_to_fit();
  is_bitmap = false;
}

// Picks the representation from the count alone; combine calls this because its results may fall
// on either side of the limit.
void OffsetSet::Block::normalise() {
  if (is_bitmap && count <= kArrayLimit)
    to_array();
  else if (!is_bitmap && count > kArrayLimit)
    to_bitmap();
}

std::vector<OffsetSet::Block>::iterator OffsetSet::find_block(std::uint64_t high) {
  return std::lower_bound(blocks_.begin(), blocks_.end(), high,
                          [](const Block& b, std::uint64_t h) { return b.high < h; });
}

std::vector<OffsetSet::Block>::const_iterator OffsetSet::find_block(std::uint64_t high) const {
  return std::lower_bound(blocks_.begin(), blocks_.end(), high,
                          [](const Block& b, std::uint64_t h) { return b.high < h; });
}

bool OffsetSet::insert(std::uint64_t offset) {
  // For offset 0x12345, high is 1 and low is 0x2345.
  const std::uint64_t high = offset >> 16;
  const auto low = static_cast<std::uint16_t>(offset & 0xFFFF);
  // Offsets mostly arrive in ascending order: try the last block first.
  auto it =
      (!blocks_.empty() && blocks_.back().high == high) ? blocks_.end() - 1 : find_block(high);
  if (it == blocks_.end() || it->high != high) {
    Block block;
    block.high = high;
    // Inserting at the position from lower_bound keeps blocks_ sorted by high.
    it = blocks_.insert(it, std::move(block));
  }
  if (!it->insert(low)) return false;
  ++size_;
  return true;
}

// The offsets must be strictly ascending; size_ is taken from the span length without checking for
// duplicates.
OffsetSet OffsetSet::from_ascending(std::span<const std::uint64_t> offsets) {
  OffsetSet out;
  out.size_ = offsets.size();
  std::size_t i = 0;
  while (i < offsets.size()) {
    const std::uint64_t high = offsets[i] >> 16;
    std::size_t end = i + 1;
    while (end < offsets.size() && (offsets[end] >> 16) == high) ++end;
    Block& block = out.blocks_.emplace_back();
    block.high = high;
    block.count = static_cast<std::uint32_t>(end - i);
    if (block.count > kArrayLimit) {
      block.is_bitmap = true;
      block.bits.assign(kWords, 0);
      for (; i < end; ++i) {
        block.bits[(offsets[i] >> 6) & (kWords - 1)] |= std::uint64_t{1} << (offsets[i] & 63);
      }
    } else {
      block.lows.reserve(block.count);
      for (; i < end; ++i) block.lows.push_back(static_cast<std::uint16_t>(offsets[i] & 0xFFFF));
    }
  }
  return out;
}

bool OffsetSet::erase(std::uint64_t offset) {
  auto it = find_block(offset >> 16);
  if (it == blocks_.end() || it->high != (offset >> 16)) return false;
  if (!it->erase(static_cast<std::uint16_t>(offset & 0xFFFF))) return false;
  --size_;
  // Empty blocks are removed, so every block in blocks_ has a count of at least one.
  if (it->count == 0) blocks_.erase(it);
  return true;
}

bool OffsetSet::contains(std::uint64_t offset) const {
  auto it = find_block(offset >> 16);
  return it != blocks_.end() && it->high == (offset >> 16) &&
         it->contains(static_cast<std::uint16_t>(offset & 0xFFFF));
}

std::vector<std::uint64_t> OffsetSet::to_vector() const {
  std::vector<std::uint64_t> out;
  out.reserve(size_);
  for_each([&](std::uint64_t v) { out.push_back(v); });
  return out;
}

namespace {

// Word view of a block, materialised into `scratch` for array blocks.
template <class Block>
const std::uint64_t* words_of(const Block& block, std::vector<std::uint64_t>& scratch,
                              std::size_t words) {
  // An array block is expanded into scratch; each side has its own scratch buffer, so the two
  // views do not overwrite each other.
  if (block.is_bitmap) return block.bits.data();
  scratch.assign(words, 0);
  for (std::uint16_t low : block.lows) scratch[low >> 6] |= std::uint64_t{1} << (low & 63);
  return scratch.data();
}

}  // namespace

// Blocks whose high appears on one side only are kept whole or dropped according to keep_a_only
// and keep_b_only. For blocks present on both sides, op(in a, in b) decides each low. Difference,
// for example, keeps a-only blocks and lows where op(true, false) holds.
template <class Op>
OffsetSet OffsetSet::combine(const OffsetSet& a, const OffsetSet& b, bool keep_a_only,
                             bool keep_b_only, Op op) {
  OffsetSet out;
  std::vector<std::uint64_t> scratch_a, scratch_b;
  auto ia = a.blocks_.begin();
  auto ib = b.blocks_.begin();
  auto push = [&](Block block) {
    // Empty result blocks are dropped, which keeps the no-empty-block invariant.
    if (block.count == 0) return;
    out.size_ += block.count;
    out.blocks_.push_back(std::move(block));
  };
  while (ia != a.blocks_.end() || ib != b.blocks_.end()) {
    if (ib == b.blocks_.end() || (ia != a.blocks_.end() && ia->high < ib->high)) {
      if (keep_a_only) push(*ia);
      ++ia;
    } else if (ia == a.blocks_.end() || ib->high < ia->high) {
      if (keep_b_only) push(*ib);
      ++ib;
    } else {
      Block block;
      block.high = ia->high;
      if (!ia->is_bitmap && !ib->is_bitmap) {
        // Merge two sorted arrays.
        std::vector<std::uint16_t> merged;
        merged.reserve(ia->lows.size() + ib->lows.size());
        auto x = ia->lows.begin(), y = ib->lows.begin();
        while (x != ia->lows.end() || y != ib->lows.end()) {
          if (y == ib->lows.end() || (x != ia->lows.end() && *x < *y)) {
            if (op(true, false)) merged.push_back(*x);
            ++x;
          } else if (x == ia->lows.end() || *y < *x) {
            if (op(false, true)) merged.push_back(*y);
            ++y;
          } else {
            if (op(true, true)) merged.push_back(*x);
            ++x, ++y;
          }
        }
        block.count = static_cast<std::uint32_t>(merged.size());
        block.lows = std::move(merged);
      } else {
        const std::uint64_t* wa = words_of(*ia, scratch_a, kWords);
        const std::uint64_t* wb = words_of(*ib, scratch_b, kWords);
        block.is_bitmap = true;
        block.bits.resize(kWords);
        std::uint32_t count = 0;
        for (std::size_t w = 0; w < kWords; ++w) {
          const std::uint64_t x = wa[w], y = wb[w];
          std::uint64_t r = 0;
          // Each op case selects its bits for all 64 lows of the word at once, and the popcount of
          // the result gives the block's count.
          if (op(true, true)) r |= x & y;
          if (op(true, false)) r |= x & ~y;
          if (op(false, true)) r |= ~x & y;
          block.bits[w] = r;
          count += static_cast<std::uint32_t>(__builtin_popcountll(r));
        }
        block.count = count;
      }
      block.normalise();
      push(std::move(block));
      ++ia, ++ib;
    }
  }
  return out;
}

OffsetSet OffsetSet::union_of(const OffsetSet& a, const OffsetSet& b) {
  return combine(a, b, true, true, [](bool, bool) { return true; });
}

OffsetSet OffsetSet::intersection_of(const OffsetSet& a, const OffsetSet& b) {
  return combine(a, b, false, false, [](bool x, bool y) { return x && y; });
}

OffsetSet OffsetSet::difference_of(const OffsetSet& a, const OffsetSet& b) {
  return combine(a, b, true, false, [](bool x, bool y) { return x && !y; });
}

bool operator==(const OffsetSet& a, const OffsetSet& b) {
  if (a.size_ != b.size_) return false;
  // Compares the contents rather than the blocks, because erase's hysteresis lets equal sets
  // differ in representation.
  return a.to_vector() == b.to_vector();
}

}  // namespace tallowbridge
