// The Index class: one ExactVectorIndex behind a borrow flag.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <vector>

#include "core/index/index.h"
#include "core/storage/index_directory.h"
#include "python/borrow.h"
#include "python/convert.h"
#include "python/index.h"
#include "python/module.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace tallowbridge::python {

namespace {

struct PyIndex {
  BorrowFlag flag;
  ExactVectorIndex index;
};

nb::str py_str(std::string_view s) { return nb::str(s.data(), s.size()); }

// ---------------------------------------------------------------- add()

struct PendingDocument {
  Document document;
  std::vector<ChunkInput> chunks;
};

[[noreturn]] void missing_key(const char* key) {
  raise(PyExc_KeyError, std::string("missing required key '") + key + "'");
}

// The value under `key`, or null when absent.
PyObject* item(nb::handle dict, const char* key) {
  PyObject* v = PyDict_GetItemString(dict.ptr(), key);  // borrowed
  return v;
}

std::string str_value(PyObject* value, const char* key) {
  if (!PyUnicode_Check(value)) {
    raise(PyExc_TypeError, std::string("'") + key + "' must be a str, not " + Py_TYPE(value)->tp_name);
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) throw nb::python_error();
  return std::string(data, static_cast<std::size_t>(size));
}

std::vector<PendingDocument> convert_documents(nb::handle documents) {
  if (!PyList_Check(documents.ptr())) {
    raise(PyExc_TypeError, "documents must be a list of document dictionaries");
  }
  std::vector<PendingDocument> out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(documents.ptr()); ++i) {
    nb::object doc = nb::borrow(PyList_GET_ITEM(documents.ptr(), i));
    if (!PyDict_Check(doc.ptr())) raise(PyExc_TypeError, "each document must be a dictionary");
    PendingDocument pending;
    nb::object id = nb::borrow(item(doc, "id"));
    if (!id.is_valid()) missing_key("id");
    pending.document.document_id = str_value(id.ptr(), "id");
    nb::object metadata = nb::borrow(item(doc, "metadata"));
    if (metadata.is_valid() && !metadata.is_none()) pending.document.metadata = parse_metadata(metadata);
    nb::object chunks = nb::borrow(item(doc, "chunks"));
    if (!chunks.is_valid()) missing_key("chunks");
    if (!PyList_Check(chunks.ptr())) raise(PyExc_TypeError, "'chunks' must be a list");
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(chunks.ptr()); ++j) {
      nb::object chunk = nb::borrow(PyList_GET_ITEM(chunks.ptr(), j));
      if (!PyDict_Check(chunk.ptr())) raise(PyExc_TypeError, "each chunk must be a dictionary");
      ChunkInput input;
      nb::object text = nb::borrow(item(chunk, "text"));
      if (!text.is_valid()) missing_key("text");
      input.text = str_value(text.ptr(), "text");
      nb::object embedding = nb::borrow(item(chunk, "embedding"));
      if (!embedding.is_valid()) missing_key("embedding");
      input.embedding = parse_f32_vector(embedding, "embedding");
      nb::object chunk_metadata = nb::borrow(item(chunk, "metadata"));
      if (chunk_metadata.is_valid() && !chunk_metadata.is_none()) {
        input.metadata = parse_metadata(chunk_metadata);
      }
      pending.chunks.push_back(std::move(input));
    }
    out.push_back(std::move(pending));
  }
  return out;
}

nb::list add(PyIndex& self, nb::handle documents) {
  std::vector<PendingDocument> pending = convert_documents(documents);
  ExclusiveBorrow borrow(self.flag);
  std::vector<std::vector<std::uint64_t>> added;
  added.reserve(pending.size());
  std::optional<TallowbridgeError> error;
  without_gil([&] {
    for (auto& doc : pending) {
      auto ids = self.index.upsert_document(doc.document, std::move(doc.chunks));
      if (!ids) {
        error = std::move(ids.error());
        return;
      }
      added.push_back(std::move(*ids));
    }
  });
  if (error) py_error(*error);
  nb::list out;
  for (std::size_t i = 0; i < added.size(); ++i) {
    nb::dict d;
    d["id"] = py_str(pending[i].document.document_id);
    nb::list ids;
    for (std::uint64_t id : added[i]) ids.append(id);
    d["chunk_ids"] = ids;
    out.append(d);
  }
  return out;
}

// ---------------------------------------------------------------- hits

ChunkView hit_chunk(const ExactVectorIndex& index, std::uint64_t chunk_id, const char* what) {
  const std::optional<ChunkView> chunk = index.chunk(chunk_id);
  if (!chunk) {
    raise(exception_classes().tallowbridge_error, std::string(what) + " hit referenced a missing chunk");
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

nb::dict hybrid_trace_to_py(const HybridHit& hit, float alpha) {
  nb::dict trace;
  trace["alpha"] = static_cast<double>(alpha);
  trace["vector_rank"] = optional_to_py(hit.vector_rank);
  trace["keyword_rank"] = optional_to_py(hit.keyword_rank);
  trace["normalized_vector_score"] = optional_to_py(hit.normalized_vector_score);
  trace["normalized_keyword_score"] = optional_to_py(hit.normalized_keyword_score);
  trace["matched_terms"] = terms_to_py(hit.matched_terms);
  return trace;
}

nb::list hybrid_hits_to_py(const ExactVectorIndex& index, const std::vector<HybridHit>& hits, float alpha) {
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
                               std::optional<Filter> filter, std::optional<std::uint64_t> vector_candidates,
                               std::optional<std::uint64_t> keyword_candidates, float alpha) {
  const std::uint64_t vc = vector_candidates.value_or(50);
  const std::uint64_t kc = keyword_candidates.value_or(50);
  HybridQuery query = HybridQuery::create(std::move(text), std::move(embedding), limit, vc, kc);
  if (filter) query = std::move(query).with_filter(std::move(*filter));
  return unwrap(std::move(query).try_with_alpha(alpha));
}

nb::dict file_size_report_to_py(const IndexFileSizeReport& r) {
  nb::dict d;
  d["manifest_bytes"] = r.manifest_bytes;
  d["vectors_bytes"] = r.vectors_bytes;
  d["chunks_bytes"] = r.chunks_bytes;
  d["records_bytes"] = r.records_bytes;
  d["bm25_bytes"] = r.bm25_bytes;
  d["tombstones_bytes"] = r.tombstones_bytes;
  std::uint64_t total = 0;
  for (std::uint64_t part : {r.manifest_bytes, r.vectors_bytes, r.chunks_bytes, r.records_bytes,
                             r.bm25_bytes, r.tombstones_bytes}) {
    total = saturating_add(total, part);
  }
  d["total_bytes"] = total;
  return d;
}

namespace {

nb::dict compaction_report_to_py(const CompactionReport& r) {
  nb::dict d;
  d["chunks_before"] = r.chunks_before;
  d["chunks_after"] = r.chunks_after;
  d["chunks_removed"] = r.chunks_removed;
  d["estimated_bytes_before"] = r.estimated_bytes_before;
  d["estimated_bytes_after"] = r.estimated_bytes_after;
  d["estimated_bytes_reclaimed"] = r.estimated_bytes_reclaimed;
  return d;
}

void init_index(PyIndex* self, std::uint64_t dimension, const std::string& metric_name,
                const std::string& encoding_name) {
  const VectorMetric metric = parse_metric_name(metric_name);
  const VectorEncoding encoding = parse_encoding_name(encoding_name);
  auto index = unwrap(ExactVectorIndex::try_with_config(dimension, metric, encoding));
  new (self) PyIndex{{}, std::move(index)};
}

// A new Python Index owning `index`.
nb::object wrap_index(ExactVectorIndex&& index) {
  nb::object instance = nb::inst_alloc(nb::type<PyIndex>());
  new (nb::inst_ptr<PyIndex>(instance)) PyIndex{{}, std::move(index)};
  nb::inst_mark_ready(instance);
  return instance;
}

}  // namespace

void register_index(nb::module_& m) {
  nb::class_<PyIndex>(m, "Index")
      .def("__init__", &init_index, "dimension"_a, "metric"_a = "cosine", "encoding"_a = "i8",
           nb::sig("def __init__(self, dimension, metric=\"cosine\", encoding=\"i8\")"))
      .def_prop_ro("dimension", [](PyIndex& self) {
        SharedBorrow borrow(self.flag);
        return self.index.dimension();
      })
      .def_prop_ro("active_chunk_count", [](PyIndex& self) {
        SharedBorrow borrow(self.flag);
        return self.index.active_chunk_count();
      })
      .def_prop_ro("total_chunk_count", [](PyIndex& self) {
        SharedBorrow borrow(self.flag);
        return self.index.total_chunk_count();
      })
      .def_prop_ro("tombstoned_chunk_count", [](PyIndex& self) {
        SharedBorrow borrow(self.flag);
        return self.index.tombstoned_chunk_count();
      })
      .def("add", &add, "documents"_a, nb::sig("def add(self, documents)"),
           "Adds documents; returns [{'id': ..., 'chunk_ids': [...]}, ...].")
      .def(
          "delete_document",
          [](PyIndex& self, const std::string& document_id) {
            ExclusiveBorrow borrow(self.flag);
            return without_gil([&] { return self.index.delete_document(document_id); });
          },
          "document_id"_a, nb::sig("def delete_document(self, document_id)"),
          "Tombstones a document's chunks; returns how many were tombstoned.")
      .def(
          "compact",
          [](PyIndex& self) {
            ExclusiveBorrow borrow(self.flag);
            return compaction_report_to_py(unwrap(self.index.compact()));
          },
          nb::sig("def compact(self)"), "Reclaims tombstoned chunks; returns the compaction report.")
      .def(
          "search",
          [](PyIndex& self, nb::handle embedding, std::uint64_t limit, nb::handle where) {
            SearchQuery query{parse_f32_vector(embedding, "embedding"), parse_where(where), limit};
            SharedBorrow borrow(self.flag);
            auto hits = unwrap(without_gil([&] { return self.index.search(query); }));
            return search_hits_to_py(self.index, hits);
          },
          "embedding"_a, nb::kw_only(), "limit"_a = 10, "where"_a.none() = nb::none(),
          nb::sig("def search(self, embedding, *, limit=10, where=None)"),
          "Exact vector search; hits best first.")
      .def(
          "keyword_search",
          [](PyIndex& self, const std::string& text, std::uint64_t limit, nb::handle where) {
            std::optional<Filter> filter = parse_where(where);
            SharedBorrow borrow(self.flag);
            auto hits = unwrap(without_gil([&] {
              return self.index.keyword_search(text, filter ? &*filter : nullptr, limit);
            }));
            return keyword_hits_to_py(self.index, hits);
          },
          "text"_a, nb::kw_only(), "limit"_a = 10, "where"_a.none() = nb::none(),
          nb::sig("def keyword_search(self, text, *, limit=10, where=None)"),
          "BM25 keyword search; hits best first.")
      .def(
          "hybrid_search",
          [](PyIndex& self, const std::string& text, nb::handle embedding, std::uint64_t limit,
             nb::handle where, std::optional<std::uint64_t> vector_candidates,
             std::optional<std::uint64_t> keyword_candidates, double alpha) {
            const float alpha32 = static_cast<float>(alpha);
            HybridQuery query = build_hybrid_query(text, parse_f32_vector(embedding, "embedding"), limit,
                                                   parse_where(where), vector_candidates,
                                                   keyword_candidates, alpha32);
            SharedBorrow borrow(self.flag);
            auto hits = unwrap(without_gil([&] { return self.index.hybrid_search(query); }));
            return hybrid_hits_to_py(self.index, hits, alpha32);
          },
          "text"_a, "embedding"_a, nb::kw_only(), "limit"_a = 10, "where"_a.none() = nb::none(),
          "vector_candidates"_a.none() = nb::none(), "keyword_candidates"_a.none() = nb::none(),
          "alpha"_a = 0.6,
          nb::sig("def hybrid_search(self, text, embedding, *, limit=10, where=None, "
                  "vector_candidates=None, keyword_candidates=None, alpha=0.6)"),
          "Hybrid vector and keyword search with a trace per hit.")
      .def(
          "save",
          [](PyIndex& self, nb::handle path, bool include_bm25) {
            const std::string root = parse_path(path);
            ExclusiveBorrow borrow(self.flag);
            auto report = unwrap(without_gil([&] { return save_to_dir(self.index, root, include_bm25); }));
            return file_size_report_to_py(report);
          },
          "path"_a, nb::kw_only(), "include_bm25"_a = true,
          nb::sig("def save(self, path, *, include_bm25=True)"),
          "Saves the index to a directory; returns the file-size report.")
      .def_static(
          "load",
          [](nb::handle path) {
            const std::string root = parse_path(path);
            return wrap_index(unwrap(without_gil([&] { return load_from_dir(root); })));
          },
          "path"_a, nb::sig("def load(path)"), "Loads a saved index.")
      .def_static(
          "validate",
          [](nb::handle path) {
            const std::string root = parse_path(path);
            unwrap(without_gil([&] { return validate_dir(root); }));
          },
          "path"_a, nb::sig("def validate(path)"), "Verifies a saved index without changing it.");
}

}  // namespace tallowbridge::python
