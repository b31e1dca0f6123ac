#include "python/search.h"

#include <type_traits>

#include "python/exceptions.h"

namespace nb = nanobind;

namespace tallowbridge::python {
namespace {

nb::str py_str(std::string_view s) { return nb::str(s.data(), s.size()); }

ChunkView hit_chunk(const ExactVectorIndex& index, std::uint64_t chunk_id, const char* what) {
  const std::optional<ChunkView> chunk = index.chunk(chunk_id);
  if (!chunk) {
    raise(exception_classes().tallowbridge_error,
          std::string(what) + " hit referenced a missing chunk");
  }
  return *chunk;
}

void put_common(nb::dict& d, std::uint64_t chunk_id, const std::string& document_id,
                const ChunkView& chunk, float score) {
  d["chunk_id"] = chunk_id;
  d["document_id"] = py_str(document_id);
  d["text"] = py_str(chunk.text);
  d["metadata"] = metadata_to_py(chunk.metadata);
  d["score"] = static_cast<double>(score);
}

nb::list terms_to_py(const std::vector<std::string>& terms) {
  nb::list out;
  for (const auto& t : terms) out.append(py_str(t));
  return out;
}

template <class T>
nb::object optional_to_py(const std::optional<T>& v) {
  if (!v) return nb::none();
  if constexpr (std::is_floating_point_v<T>) {
    return nb::float_(static_cast<double>(*v));
  } else {
    return nb::int_(*v);
  }
}

}  // namespace

nb::dict hybrid_trace_to_py(const HybridCandidate& hit, float alpha) {
  nb::dict trace;
  trace["alpha"] = static_cast<double>(alpha);
  trace["vector_rank"] = optional_to_py(hit.vector_rank);
  trace["keyword_rank"] = optional_to_py(hit.keyword_rank);
  trace["normalized_vector_score"] = optional_to_py(hit.normalized_vector_score);
  trace["normalized_keyword_score"] = optional_to_py(hit.normalized_keyword_score);
  trace["matched_terms"] = terms_to_py(hit.matched_terms);
  return trace;
}

nb::list search_hits_to_py(const ExactVectorIndex& index, const std::vector<SearchHit>& hits) {
  nb::list out;
  for (const auto& hit : hits) {
    const ChunkView chunk = hit_chunk(index, hit.chunk_id, "search");
    nb::dict d;
    put_common(d, hit.chunk_id, hit.document_id, chunk, hit.score);
    nb::dict trace;
    trace["vector_score"] = static_cast<double>(hit.vector_score);
    d["trace"] = trace;
    out.append(d);
  }
  return out;
}

nb::list keyword_hits_to_py(const ExactVectorIndex& index, const std::vector<KeywordHit>& hits) {
  nb::list out;
  for (const auto& hit : hits) {
    const ChunkView chunk = hit_chunk(index, hit.chunk_id, "keyword");
    nb::dict d;
    put_common(d, hit.chunk_id, hit.document_id, chunk, hit.score);
    d["matched_terms"] = terms_to_py(hit.matched_terms);
    out.append(d);
  }
  return out;
}

nb::list hybrid_hits_to_py(const ExactVectorIndex& index, const std::vector<HybridHit>& hits,
                           float alpha) {
  nb::list out;
  for (const auto& hit : hits) {
    const ChunkView chunk = hit_chunk(index, hit.chunk_id, "hybrid");
    nb::dict d;
    put_common(d, hit.chunk_id, hit.document_id, chunk, hit.score);
    d["vector_score"] = optional_to_py(hit.vector_score);
    d["keyword_score"] = optional_to_py(hit.keyword_score);
    d["matched_terms"] = terms_to_py(hit.matched_terms);
    d["trace"] = hybrid_trace_to_py(hit, alpha);
    out.append(d);
  }
  return out;
}

HybridQuery build_hybrid_query(std::string text, std::vector<float> embedding, std::uint64_t limit,
                               std::optional<Filter> filter,
                               std::optional<std::uint64_t> vector_candidates,
                               std::optional<std::uint64_t> keyword_candidates, float alpha) {
  const std::uint64_t vc = vector_candidates.value_or(50);
  const std::uint64_t kc = keyword_candidates.value_or(50);
  HybridQuery query = HybridQuery::create(std::move(text), std::move(embedding), limit, vc, kc);
  if (filter) query = std::move(query).with_filter(std::move(*filter));
  return unwrap(std::move(query).try_with_alpha(alpha));
}

}  // namespace tallowbridge::python
