/*
 * Builds a chunk id set as either a sorted id list or a bitset of 64-bit words, whichever needs
 * fewer words, and answers membership in the matching way.
 */
#include "core/corpus/candidate_scope.h"

#include <algorithm>

namespace tallowbridge {

CandidateScope CandidateScope::from_sorted_ids(std::string corpus_id, std::uint64_t generation,
                                               std::span<const std::uint64_t> ids,
                                               std::uint64_t bound) {
  CandidateScope scope;
  scope.corpus_id_ = std::move(corpus_id);
  scope.generation_ = generation;
  scope.count_ = ids.size();
  // Words needed to cover [0, bound): bound 130 gives 2 + 1 = 3, so two ids stay a list and three
  // or more become a bitset.
  const std::uint64_t words = bound / 64 + (bound % 64 != 0 ? 1 : 0);
  if (ids.empty() || ids.size() < words) {
    scope.ids_.assign(ids.begin(), ids.end());
    return scope;
  }
  scope.uses_words_ = true;
  scope.words_.assign(words, 0);
  for (std::uint64_t id : ids) {
    if (id < bound) scope.words_[id / 64] |= std::uint64_t{1} << (id % 64);
  }
  return scope;
}

bool CandidateScope::contains(std::uint64_t id) const {
  // The binary search relies on ids_ being ascending, as from_sorted_ids requires.
  if (!uses_words_) return std::binary_search(ids_.begin(), ids_.end(), id);
  const std::uint64_t w = id / 64;
  return w < words_.size() && ((words_[w] >> (id % 64)) & 1) != 0;
}

}  // namespace tallowbridge
