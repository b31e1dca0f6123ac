// Open addressing with linear probing over dense u32 entry numbers whose keys
// the owner keeps.
//
// The table holds entry numbers only. Callers pass the key's hash and a
// predicate that tells whether an entry holds the key; the table never sees
// a key. What a slot holds besides the entry number is the Slot layout's
// choice, which trades memory against touching the owner's keys:
//
//   EntrySlot   4 bytes: entry + 1. Every entry on a probe run is handed to
//               the predicate, and growth and removal ask the owner for the
//               hash of held entries.
//   TaggedSlot  8 bytes: the low 32 bits of the hash beside entry + 1. A
//               probe run is scanned without touching the keys, and the
//               table never asks the owner for a hash.
//
// A layout is a struct with `Word` (an unsigned integer; 0 is an empty
// slot), `make(hash, entry)`, `entry(word)`, `may_hold(word, hash)` and,
// when `kCarriesHash`, `hash(word)`; any other packing (say, a few hash bits
// in a 4-byte word beside a narrower entry) fits the same template.
//
// The load stays at most LoadNumerator / LoadDenominator; the table doubles
// from 16 slots when an insertion would pass it. Removal shifts the rest of
// the probe run back, so no tombstones are left. Nothing about the table's
// layout is observable: lookups depend only on which entries it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/base/pod_vector.h"

namespace tallowbridge {

namespace open_addressing {

inline constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;

struct EntrySlot {
  using Word = std::uint32_t;
  static constexpr bool kCarriesHash = false;
  static Word make(std::uint64_t /*hash*/, std::uint32_t entry) { return entry + 1; }
  static std::uint32_t entry(Word word) { return word - 1; }
  static bool may_hold(Word /*word*/, std::uint64_t /*hash*/) { return true; }
};

struct TaggedSlot {
  using Word = std::uint64_t;
  static constexpr bool kCarriesHash = true;
  static Word make(std::uint64_t hash, std::uint32_t entry) {
    return (hash << 32) | (std::uint64_t{entry} + 1);
  }
  static std::uint32_t entry(Word word) { return static_cast<std::uint32_t>(word) - 1; }
  static bool may_hold(Word word, std::uint64_t hash) {
    return static_cast<std::uint32_t>(word >> 32) == static_cast<std::uint32_t>(hash);
  }
  static std::uint64_t hash(Word word) { return word >> 32; }
};

}  // namespace open_addressing

template <class Slot, unsigned LoadNumerator, unsigned LoadDenominator>
class OpenAddressingTable {
  static_assert(LoadNumerator < LoadDenominator);

 public:
  using Word = typename Slot::Word;
  static constexpr std::uint32_t kNoEntry = open_addressing::kNoEntry;

  // The entry whose key `matches` accepts, or kNoEntry.
  template <class Matches>
  std::uint32_t find(std::uint64_t hash, Matches&& matches) const {
    if (slots_.empty()) return kNoEntry;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Word word = slots_[i];
      if (word == 0) return kNoEntry;
      if (Slot::may_hold(word, hash) && matches(Slot::entry(word))) return Slot::entry(word);
    }
  }

  // Adds an entry that is not held yet. `hash_of(entry)` gives the hash of a
  // held entry, for growth; layouts that carry the hash do without.
  template <class HashOf>
  void insert(std::uint64_t hash, std::uint32_t entry, HashOf&& hash_of) {
    if ((count_ + 1) * LoadDenominator > slots_.size() * LoadNumerator) grow(hash_of);
    place(Slot::make(hash, entry), hash);
    ++count_;
  }
  void insert(std::uint64_t hash, std::uint32_t entry)
    requires Slot::kCarriesHash
  {
    insert(hash, entry, no_hash_needed);
  }

  // Makes the entry that `matches` accepts `entry` instead, or inserts
  // `entry` when none does.
  template <class Matches, class HashOf>
  void assign(std::uint64_t hash, std::uint32_t entry, Matches&& matches, HashOf&& hash_of) {
    if (!slots_.empty()) {
      const std::size_t mask = slots_.size() - 1;
      std::size_t i = hash & mask;
      for (; slots_[i] != 0; i = (i + 1) & mask) {
        if (Slot::may_hold(slots_[i], hash) && matches(Slot::entry(slots_[i]))) {
          slots_[i] = Slot::make(hash, entry);
          return;
        }
      }
      if ((count_ + 1) * LoadDenominator <= slots_.size() * LoadNumerator) {
        slots_[i] = Slot::make(hash, entry);  // the end of the probe run
        ++count_;
        return;
      }
    }
    insert(hash, entry, hash_of);
  }

  // Removes a held entry, shifting its probe run back so that no gap is left.
  template <class HashOf>
  void erase(std::uint64_t hash, std::uint32_t entry, HashOf&& hash_of) {
    if (slots_.empty()) return;
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = hash & mask;
    while (slots_[hole] == 0 || Slot::entry(slots_[hole]) != entry) {
      if (slots_[hole] == 0) return;
      hole = (hole + 1) & mask;
    }
    for (std::size_t j = (hole + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
      const std::size_t home = hash_of_word(slots_[j], hash_of) & mask;
      if (((j - home) & mask) >= ((j - hole) & mask)) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = 0;
    --count_;
  }
  void erase(std::uint64_t hash, std::uint32_t entry)
    requires Slot::kCarriesHash
  {
    erase(hash, entry, no_hash_needed);
  }

  // Empties the table and sizes it for `count` entries, which the caller
  // then inserts.
  void reset(std::size_t count) {
    std::size_t capacity = 16;
    while (count * LoadDenominator > capacity * LoadNumerator) capacity *= 2;
    slots_.assign(capacity, 0);
    count_ = 0;
  }

  void clear() {
    slots_.clear();
    count_ = 0;
  }
  std::size_t size() const { return count_; }
  // Bytes held by the slots.
  std::size_t heap_bytes() const { return slots_.capacity() * sizeof(Word); }

  // For callers that fetch ahead: where probes start, valid until the table
  // changes.
  class Homes {
   public:
    // The slot where the probe for `hash` starts.
    const Word* slot(std::uint64_t hash) const { return slots_ + (hash & mask_); }
    // The entry held there, or kNoEntry.
    std::uint32_t entry(std::uint64_t hash) const {
      const Word word = *slot(hash);
      return word == 0 ? kNoEntry : Slot::entry(word);
    }

   private:
    friend class OpenAddressingTable;
    Homes(const Word* slots, std::size_t mask) : slots_(slots), mask_(mask) {}
    const Word* slots_;
    std::size_t mask_;
  };
  // Nothing while the table has no slots.
  std::optional<Homes> homes() const {
    if (slots_.empty()) return std::nullopt;
    return Homes(slots_.data(), slots_.size() - 1);
  }

 private:
  static constexpr auto no_hash_needed = [](std::uint32_t) { return std::uint64_t{0}; };

  template <class HashOf>
  static std::uint64_t hash_of_word(Word word, HashOf& hash_of) {
    if constexpr (Slot::kCarriesHash) {
      return Slot::hash(word);
    } else {
      return hash_of(Slot::entry(word));
    }
  }
  template <class HashOf>
  void grow(HashOf& hash_of) {
    PodVector<Word> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, 0);
    for (const Word word : old) {
      if (word != 0) place(word, hash_of_word(word, hash_of));
    }
  }
  void place(Word word, std::uint64_t hash) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = word;
  }

  PodVector<Word> slots_;
  std::size_t count_ = 0;
};

}  // namespace tallowbridge
