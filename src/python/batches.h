// The one loop that applies a list of batches (documents, record batches) to
// a builder or an index, shared by every class with an `add`.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/borrow.h"
#include "python/exceptions.h"

namespace tallowbridge::python {

// A list of chunk ids as a Python list.
inline nanobind::list id_list(const std::vector<std::uint64_t>& ids) {
  nanobind::list out;
  for (std::uint64_t id : ids) out.append(id);
  return out;
}

// One list of chunk ids per batch, as a Python list of lists.
inline nanobind::list id_lists(const std::vector<std::vector<std::uint64_t>>& batches) {
  nanobind::list out;
  for (const auto& ids : batches) out.append(id_list(ids));
  return out;
}

// Applies the batches in order without the interpreter lock, after
// `prepare()` (which runs without the lock too). `apply(batch, refused)`
// stores one batch and returns its new chunk ids or the engine's error (core
// or graph); or it sets `refused` to refuse the batch before storing
// anything. The first error or refusal stops the run, the batches before it
// staying applied, and is raised: the engine error as its exception, a
// refusal as ValueError with that message. Returns the chunk ids of each
// batch.
template <class Batches, class Prepare, class Apply>
std::vector<std::vector<std::uint64_t>> apply_batches(Batches& batches, Prepare&& prepare,
                                                      Apply&& apply) {
  using Batch = typename Batches::value_type;
  using Error = typename std::invoke_result_t<Apply&, Batch&,
                                              std::optional<std::string>&>::error_type;
  std::vector<std::vector<std::uint64_t>> applied;
  applied.reserve(batches.size());
  std::optional<std::string> refused;
  std::expected<void, Error> status = without_gil([&]() -> std::expected<void, Error> {
    prepare();
    for (Batch& batch : batches) {
      auto ids = apply(batch, refused);
      if (refused) return {};
      if (!ids) return std::unexpected(std::move(ids).error());
      applied.push_back(std::move(*ids));
    }
    return {};
  });
  unwrap(std::move(status));
  if (refused) raise(PyExc_ValueError, *refused);
  return applied;
}

template <class Batches, class Apply>
std::vector<std::vector<std::uint64_t>> apply_batches(Batches& batches, Apply&& apply) {
  return apply_batches(batches, [] {}, std::forward<Apply>(apply));
}

}  // namespace tallowbridge::python
