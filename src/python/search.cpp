/*
 * Turns native search results into Python lists of dicts and builds hybrid queries for the search
 * classes. Each hit's chunk is fetched from the index by id, and a missing chunk raises the
 * package error. The keys every hit shares go in through the raw C API with interned key strings.
 * Vector hits then get a trace holding vector_score, and keyword hits get matched_terms. Hybrid
 * hits get both optional scores, the terms and a full trace. build_hybrid_query fills absent
 * candidate counts with 50, adds the filter, then applies alpha last.
 */
#include "python/search.h"

#include <type_traits>

#include "python/exceptions.h"

namespace nb = nanobind;

namespace tallowbridge::python {
namespace {


// A missing chunk raises the package error with the hit's kind in the message, for example
// "keyword hit referenced a missing chunk".
ChunkView hit_chunk(const ExactVectorIndex& index, std::uint64_t chunk_id, const char* what) {
  const std::optional<ChunkView> chunk = index.chunk(chunk_id);
  if (!chunk) {
    raise(exception_classes().tallowbridge_error,
          std::string(what) + " hit referenced a missing chunk");
  }
  return *chunk;
}

// The keys every hit dictionary holds, made once and interned: a hit then
// neither allocates nor hashes a key.
struct HitKeys {
  nb::object chunk_id = intern("chunk_id");
  nb::object document_id = intern("document_id");
  nb::object text = intern("text");
  nb::object metadata = intern("metadata");
  nb::object score = intern("score");
  nb::object matched_terms = intern("matched_terms");

  // On failure the pending Python error is thrown; steal takes ownership of the new reference.
  static nb::object intern(const char* key) {
    PyObject* s = PyUnicode_InternFromString(key);
    if (s == nullptr) throw nb::python_error();
    return nb::steal(s);
  }
};

// Built on first use, which holds the interpreter lock; kept for the life of
// the process.
const HitKeys& hit_keys() {
  // Allocated on the heap and never deleted, so the key objects are never released at process
  // exit.
  static const HitKeys* keys = new HitKeys();
  return *keys;
}

// d[key] = value, taking the new reference `value` (null: the pending error).
void put(nb::dict& d, const nb::object& key, PyObject* value) {
  // The value is taken over first, so it is released even when PyDict_SetItem fails, since that
  // call does not take ownership. A null value throws the error that is already set.
  nb::object owned = nb::steal(value);
  if (!owned.is_valid() || PyDict_SetItem(d.ptr(), key.ptr(), owned.ptr()) != 0) {
    throw nb::python_error();
  }
}

// The explicit length keeps embedded NUL bytes; a null return leaves a Python error set, which put
// or the caller throws.
PyObject* new_str(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

void put_common(nb::dict& d, std::uint64_t chunk_id, const std::string& document_id,
                const ChunkView& chunk, float score) {
  const HitKeys& keys = hit_keys();
  put(d, keys.chunk_id, PyLong_FromUnsignedLongLong(chunk_id));
  put(d, keys.document_id, new_str(document_id));
  put(d, keys.text, new_str(chunk.text));
  // release hands the metadata dict's reference to put, which takes ownership of it.
  put(d, keys.metadata, metadata_to_py(chunk.metadata).release().ptr());
  put(d, keys.score, PyFloat_FromDouble(static_cast<double>(score)));
}

// The list is made at full length and filled in place by PyList_SET_ITEM, which takes ownership of
// each term. Because out already owns the list, an error midway frees it.
nb::list terms_to_py(const std::vector<std::string>& terms) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(terms.size()));
  if (list == nullptr) throw nb::python_error();
  nb::list out = nb::steal<nb::list>(list);
  for (std::size_t i = 0; i < terms.size(); ++i) {
    PyObject* term = new_str(terms[i]);
    if (term == nullptr) throw nb::python_error();
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), term);
  }
  return out;
}

// An empty value becomes None, a floating-point value becomes a Python float through double, and
// any other type becomes an int.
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

// The score key holds the hit's score, while the trace keeps vector_score as its own value.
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
    put(d, hit_keys().matched_terms, terms_to_py(hit.matched_terms).release().ptr());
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
    // A side that did not find the hit gives None here, and likewise for its rank and normalized
    // score in the trace.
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
  // An absent count falls back to 50, but an explicit 0 is passed through unchanged.
  const std::uint64_t vc = vector_candidates.value_or(50);
  const std::uint64_t kc = keyword_candidates.value_or(50);
  HybridQuery query = HybridQuery::create(std::move(text), std::move(embedding), limit, vc, kc);
  // The filter is set before alpha; if try_with_alpha rejects alpha, unwrap raises.
  if (filter) query = std::move(query).with_filter(std::move(*filter));
  return unwrap(std::move(query).try_with_alpha(alpha));
}

}  // namespace tallowbridge::python
