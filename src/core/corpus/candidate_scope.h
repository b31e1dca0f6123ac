// A precomputed set of chunk ids that restricts a search, tied to the corpus
// and generation it was issued for.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tallowbridge {

class CandidateScope {
 public:
  // `ids` ascending and distinct, every id below `bound`. Keeps the id list
  // when it is empty or shorter than the bitset over [0, bound) would be,
  // otherwise the bitset.
  static CandidateScope from_sorted_ids(std::string corpus_id, std::uint64_t generation,
                                        std::span<const std::uint64_t> ids, std::uint64_t bound);

  const std::string& corpus_id() const { return corpus_id_; }
  std::uint64_t generation() const { return generation_; }
  std::uint64_t size() const { return count_; }
  bool uses_bitset() const { return uses_words_; }
  const std::vector<std::uint64_t>& ids() const { return ids_; }
  const std::vector<std::uint64_t>& words() const { return words_; }

  bool contains(std::uint64_t id) const;

  // Calls f(id) for every member, ascending.
  template <class F>
  void for_each(F&& f) const {
    if (!uses_words_) {
      for (std::uint64_t id : ids_) f(id);
      return;
    }
    for (std::size_t w = 0; w < words_.size(); ++w) {
      std::uint64_t bits = words_[w];
      while (bits != 0) {
        f(static_cast<std::uint64_t>(w) * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits)));
        bits &= bits - 1;
      }
    }
  }

 private:
  std::string corpus_id_;
  std::uint64_t generation_ = 0;
  std::uint64_t count_ = 0;
  bool uses_words_ = false;
  std::vector<std::uint64_t> ids_;
  std::vector<std::uint64_t> words_;
};

}  // namespace tallowbridge
