// Searches as Index, _RetrievalDatabase and _GraphRetrievalDatabase present
// them: the hybrid query, hits converted to dictionaries, and the search
// methods the classes share, bound from one place:
//
//   .def(VectorSearchMethod<IndexSearch>("search"))    // or "semantic_search"
//   .def(HybridSearchMethod<IndexSearch>())            // hybrid_search
//
// Each method converts its arguments, takes a shared borrow, opens the
// engine, runs one engine search without the interpreter lock and converts
// the hits.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/index/index.h"
#include "python/borrow.h"
#include "python/convert.h"

namespace tallowbridge::python {

nanobind::list search_hits_to_py(const ExactVectorIndex& index, const std::vector<SearchHit>& hits);
nanobind::list keyword_hits_to_py(const ExactVectorIndex& index,
                                  const std::vector<KeywordHit>& hits);
nanobind::list hybrid_hits_to_py(const ExactVectorIndex& index, const std::vector<HybridHit>& hits,
                                 float alpha);
// A hybrid hit's "trace" dictionary: alpha, both ranks, both normalised
// scores and the matched terms.
nanobind::dict hybrid_trace_to_py(const HybridCandidate& hit, float alpha);

// A new hybrid query with candidate counts (None -> 50), the filter, and alpha
// through try_with_alpha (ValueError when invalid).
HybridQuery build_hybrid_query(std::string text, std::vector<float> embedding, std::uint64_t limit,
                               std::optional<Filter> filter,
                               std::optional<std::uint64_t> vector_candidates,
                               std::optional<std::uint64_t> keyword_candidates, float alpha);

// How a class with the shared search methods reaches its engine. An access
// is made for each call, once the search's own arguments are converted:
//   Owner                          the bound C++ type; its `flag` guards the engine
//   open(owner)                    the engine, called under the shared borrow (may raise)
//   rows(engine)                   the index the hits' chunks are read from
//   vector_search(engine, query)   the engine's exact vector search
//   hybrid_search(engine, query)   the engine's hybrid search
// The searches return a core Result or a graph GraphExpected.
//
// An access made from a handle (SelectionAccess) gives both methods a
// `selection=` keyword after `where`: the access converts the argument when
// it is made, before any borrow, and takes the selection's own borrow in
// open, after the engine's.
template <class S>
concept SearchAccess = requires(S& access, typename S::Owner& owner,
                                const SearchQuery& vector_query, const HybridQuery& hybrid_query) {
  { owner.flag } -> std::same_as<BorrowFlag&>;
  { access.rows(access.open(owner)) } -> std::same_as<const ExactVectorIndex&>;
  {
    unwrap(access.vector_search(access.open(owner), vector_query))
  } -> std::same_as<std::vector<SearchHit>>;
  {
    unwrap(access.hybrid_search(access.open(owner), hybrid_query))
  } -> std::same_as<std::vector<HybridHit>>;
};

template <class S>
concept SelectionAccess = SearchAccess<S> && std::constructible_from<S, nanobind::handle>;

// `Selection` is empty, or one handle for a SelectionAccess.
template <SearchAccess S, class... Selection>
nanobind::list vector_search(typename S::Owner& self, nanobind::handle embedding,
                             std::uint64_t limit, nanobind::handle where, Selection... selection) {
  SearchQuery query{parse_f32_vector(embedding, "embedding"), parse_where(where), limit};
  S access{selection...};
  SharedBorrow borrow(self.flag);
  const auto& engine = access.open(self);
  auto hits = unwrap(without_gil([&] { return access.vector_search(engine, query); }));
  return search_hits_to_py(access.rows(engine), hits);
}

template <SearchAccess S, class... Selection>
nanobind::list hybrid_search(typename S::Owner& self, const std::string& text,
                             nanobind::handle embedding, std::uint64_t limit,
                             nanobind::handle where, Selection... selection,
                             std::optional<std::uint64_t> vector_candidates,
                             std::optional<std::uint64_t> keyword_candidates, double alpha) {
  const float alpha32 = static_cast<float>(alpha);
  // The filter converts before the embedding: when both are wrong, the
  // filter's error is the one raised.
  std::optional<Filter> filter = parse_where(where);
  std::vector<float> vector = parse_f32_vector(embedding, "embedding");
  HybridQuery query = build_hybrid_query(text, std::move(vector), limit, std::move(filter),
                                         vector_candidates, keyword_candidates, alpha32);
  S access{selection...};
  SharedBorrow borrow(self.flag);
  const auto& engine = access.open(self);
  auto hits = unwrap(without_gil([&] { return access.hybrid_search(engine, query); }));
  return hybrid_hits_to_py(access.rows(engine), hits, alpha32);
}

// NAME(self, embedding, *, limit=10, where=None): exact vector search; with
// a SelectionAccess, NAME(self, embedding, *, limit=10, where=None,
// selection=None).
template <SearchAccess S>
struct VectorSearchMethod : nanobind::def_visitor<VectorSearchMethod<S>> {
  explicit VectorSearchMethod(const char* method_name) : name(method_name) {}
  const char* name;

  template <class Class>
  void execute(Class& cls) const {
    static_assert(std::is_same_v<typename Class::Type, typename S::Owner>);
    using namespace nanobind::literals;
    const std::string def = std::string("def ") + name;
    if constexpr (SelectionAccess<S>) {
      const std::string signature =
          def + "(self, embedding, *, limit=10, where=None, selection=None)";
      cls.def(name, &vector_search<S, nanobind::handle>, "embedding"_a, nanobind::kw_only(),
              "limit"_a = 10, "where"_a.none() = nanobind::none(),
              "selection"_a.none() = nanobind::none(), nanobind::sig(signature.c_str()),
              "Exact vector search, restricted to a selection's chunks when one is given.");
    } else {
      const std::string signature = def + "(self, embedding, *, limit=10, where=None)";
      cls.def(name, &vector_search<S>, "embedding"_a, nanobind::kw_only(), "limit"_a = 10,
              "where"_a.none() = nanobind::none(), nanobind::sig(signature.c_str()),
              "Exact vector search; hits best first.");
    }
  }
};

// hybrid_search(self, text, embedding, *, limit=10, where=None,
//               vector_candidates=None, keyword_candidates=None, alpha=0.6),
// with a SelectionAccess `selection=None` after `where`.
template <SearchAccess S>
struct HybridSearchMethod : nanobind::def_visitor<HybridSearchMethod<S>> {
  template <class Class>
  void execute(Class& cls) const {
    static_assert(std::is_same_v<typename Class::Type, typename S::Owner>);
    using namespace nanobind::literals;
    if constexpr (SelectionAccess<S>) {
      cls.def("hybrid_search", &hybrid_search<S, nanobind::handle>, "text"_a, "embedding"_a,
              nanobind::kw_only(), "limit"_a = 10, "where"_a.none() = nanobind::none(),
              "selection"_a.none() = nanobind::none(),
              "vector_candidates"_a.none() = nanobind::none(),
              "keyword_candidates"_a.none() = nanobind::none(), "alpha"_a = 0.6,
              nanobind::sig("def hybrid_search(self, text, embedding, *, limit=10, where=None, "
                            "selection=None, vector_candidates=None, keyword_candidates=None, "
                            "alpha=0.6)"),
              "Hybrid search with a trace per hit, restricted to a selection's chunks when one "
              "is given.");
    } else {
      cls.def("hybrid_search", &hybrid_search<S>, "text"_a, "embedding"_a, nanobind::kw_only(),
              "limit"_a = 10, "where"_a.none() = nanobind::none(),
              "vector_candidates"_a.none() = nanobind::none(),
              "keyword_candidates"_a.none() = nanobind::none(), "alpha"_a = 0.6,
              nanobind::sig("def hybrid_search(self, text, embedding, *, limit=10, where=None, "
                            "vector_candidates=None, keyword_candidates=None, alpha=0.6)"),
              "Hybrid vector and keyword search with a trace per hit.");
    }
  }
};

}  // namespace tallowbridge::python
