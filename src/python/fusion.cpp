// fuse_hybrid: the hybrid fusion of two candidate lists gathered elsewhere
// (for example from several indexes), with the arithmetic, order and trace of
// Index.hybrid_search.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/index/hybrid.h"
#include "python/arrays.h"
#include "python/borrow.h"
#include "python/convert.h"
#include "python/module.h"
#include "python/search.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace tallowbridge::python {
namespace {

// An item (key, score, ...) of a candidate list.
nb::tuple candidate_item(nb::handle item, std::size_t size, const char* shape) {
  // Only a real tuple of exactly the expected length passes. A list, or a tuple with one item too
  // many or too few, raises TypeError naming the expected shape, e.g. "each candidate must be a
  // tuple (key, score)".
  if (!PyTuple_Check(item.ptr()) || static_cast<std::size_t>(PyTuple_GET_SIZE(item.ptr())) != size) {
    raise(PyExc_TypeError, std::string("each candidate must be a tuple ") + shape);
  }
  return nb::borrow<nb::tuple>(item);
}

// Matched terms must be a list (a tuple is refused) and each element a str, otherwise TypeError.
// An empty list gives an empty vector.
std::vector<std::string> terms_from_py(nb::handle terms) {
  if (!PyList_Check(terms.ptr())) raise(PyExc_TypeError, "matched terms must be a list of str");
  std::vector<std::string> out;
  for (nb::handle term : nb::borrow<nb::list>(terms)) {
    if (!PyUnicode_Check(term.ptr())) raise(PyExc_TypeError, "matched terms must be a list of str");
    out.push_back(nb::cast<std::string>(term));
  }
  return out;
}

// An absent score becomes None, so every result dictionary has both score keys whichever list its
// candidate came from.
nb::object optional_number(const std::optional<float>& v) {
  return v ? nb::object(nb::float_(static_cast<double>(*v))) : nb::none();
}

nb::list fuse_hybrid(nb::handle vector_candidates, nb::handle keyword_candidates,
                     std::uint64_t limit, double alpha) {
  // Alpha is narrowed to float once. The same value goes to the fusion settings and to every
  // trace, so the two agree.
  const float alpha32 = static_cast<float>(alpha);
  // The HybridQuery is built only to validate alpha through try_with_alpha and take its fusion
  // settings. A refused alpha raises through unwrap before any candidate is read.
  const HybridFusion fusion =
      unwrap(HybridQuery::create({}, {}, limit, 0, 0).try_with_alpha(alpha32)).fusion;
  std::vector<SearchHit> vector_hits;
  for (nb::handle item : sequence_items(vector_candidates, "vector_candidates", "tuples")) {
    nb::tuple t = candidate_item(item, 2, "(key, score)");
    // The Python float is narrowed to float and stored in both score fields of the hit.
    const float score = static_cast<float>(nb::cast<double>(t[1]));
    vector_hits.push_back(SearchHit{{}, nb::cast<std::uint64_t>(t[0]), score, score});
  }
  std::vector<KeywordHit> keyword_hits;
  for (nb::handle item : sequence_items(keyword_candidates, "keyword_candidates", "tuples")) {
    nb::tuple t = candidate_item(item, 3, "(key, score, matched_terms)");
    // The tuple order (key, score, matched_terms) differs from the field order of KeywordHit: the
    // terms come from t[2], the key from t[0] and the score from t[1].
    keyword_hits.push_back(KeywordHit{{}, terms_from_py(t[2]), nb::cast<std::uint64_t>(t[0]),
                                      static_cast<float>(nb::cast<double>(t[1]))});
  }
  // Both lists are already plain C++ vectors and are moved in, so no Python object is touched
  // while the interpreter lock is released. A fusion error raises through unwrap.
  const auto fused = unwrap(without_gil([&] {
    return fuse_hybrid_candidates(std::move(vector_hits), std::move(keyword_hits), fusion, limit);
  }));
  nb::list out;
  // The output keeps the fused order, and each dictionary carries the same alpha32 in its trace.
  for (const HybridCandidate& c : fused) {
    nb::dict d;
    d["key"] = c.chunk_id;
    d["score"] = static_cast<double>(c.score);
    d["vector_score"] = optional_number(c.vector_score);
    d["keyword_score"] = optional_number(c.keyword_score);
    d["trace"] = hybrid_trace_to_py(c, alpha32);
    out.append(d);
  }
  return out;
}

}  // namespace

// The .none() markers let None reach sequence_items for both lists. limit and alpha can only be
// passed by keyword.
void register_fusion(nb::module_& m) {
  m.def("fuse_hybrid", &fuse_hybrid, "vector_candidates"_a.none(), "keyword_candidates"_a.none(),
        nb::kw_only(), "limit"_a = 10, "alpha"_a = 0.6,
        nb::sig("def fuse_hybrid(vector_candidates, keyword_candidates, *, limit=10, alpha=0.6)"),
        "Fuses a vector candidate list [(key, score), ...] and a keyword candidate list "
        "[(key, score, matched_terms), ...], each best first, as Index.hybrid_search does; "
        "returns the best `limit` as dictionaries with key, score, vector_score, "
        "keyword_score and trace.");
}

}  // namespace tallowbridge::python
