// _RetrievalDatabaseBuilder and _RetrievalDatabase: the record-based
// retrieval database. A builder is consumed by build; a database can be
// closed. Arguments are always converted before the consumed/closed check.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <string>
#include <vector>

#include "core/retrieval/database_builder.h"
#include "core/retrieval/retrieval_database.h"
#include "core/retrieval/retrieval_records.h"
#include "python/borrow.h"
#include "python/convert.h"
#include "python/exceptions.h"
#include "python/index.h"
#include "python/module.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace tallowbridge::python {
namespace {

constexpr const char* kConsumed = "retrieval builder has already been consumed";
constexpr const char* kClosed = "retrieval database has been closed";

struct PyRetrievalDatabaseBuilder {
  BorrowFlag flag;
  std::optional<RetrievalDatabaseBuilder> builder;
};

struct PyRetrievalDatabase {
  BorrowFlag flag;
  std::optional<RetrievalDatabase> database;
};

nb::object wrap_database(RetrievalDatabase&& database) {
  nb::object instance = nb::inst_alloc(nb::type<PyRetrievalDatabase>());
  new (nb::inst_ptr<PyRetrievalDatabase>(instance)) PyRetrievalDatabase{{}, std::move(database)};
  nb::inst_mark_ready(instance);
  return instance;
}

RetrievalDatabaseBuilder& open_builder(PyRetrievalDatabaseBuilder& self) {
  if (!self.builder) raise(PyExc_RuntimeError, kConsumed);
  return *self.builder;
}

const RetrievalDatabase& open_database(PyRetrievalDatabase& self) {
  if (!self.database) raise(PyExc_RuntimeError, kClosed);
  return *self.database;
}

nb::list id_list(const std::vector<std::uint64_t>& ids) {
  nb::list out;
  for (std::uint64_t id : ids) out.append(id);
  return out;
}

void init_builder(PyRetrievalDatabaseBuilder* self, const std::string& corpus_id, const std::string& metric_name,
                  const std::string& encoding_name) {
  CorpusId corpus = unwrap(CorpusId::create(corpus_id));
  const VectorMetric metric = parse_metric_name(metric_name);
  const VectorEncoding encoding = parse_encoding_name(encoding_name);
  new (self) PyRetrievalDatabaseBuilder{{}, RetrievalDatabaseBuilder(std::move(corpus), metric, encoding)};
}

nb::list builder_upsert_document(PyRetrievalDatabaseBuilder& self, const std::string& document_id,
                                 const std::string& text, nb::handle metadata, nb::handle embedding) {
  std::vector<float> vector = parse_f32_vector(embedding, "embedding");
  MetadataMap map = parse_metadata(metadata);
  ExclusiveBorrow borrow(self.flag);
  RetrievalDatabaseBuilder& builder = open_builder(self);
  Document document{document_id, text, std::move(map)};
  auto ids = unwrap(without_gil([&] { return builder.upsert_document(document, std::move(vector)); }));
  return id_list(ids);
}

nb::list builder_add(PyRetrievalDatabaseBuilder& self, const std::string& records_json) {
  auto batches = without_gil([&] { return parse_retrieval_records(records_json); });
  if (!batches) raise(PyExc_ValueError, "invalid retrieval records: " + batches.error().message);
  ExclusiveBorrow borrow(self.flag);
  RetrievalDatabaseBuilder& builder = open_builder(self);
  std::vector<std::vector<std::uint64_t>> applied;
  applied.reserve(batches->size());
  Status status = without_gil([&]() -> Status {
    for (RetrievalRecordBatch& batch : *batches) {
      auto ids = builder.upsert_record(std::move(batch.record), std::move(batch.projected_metadata),
                                       std::move(batch.chunks));
      if (!ids) return std::unexpected(std::move(ids.error()));
      applied.push_back(std::move(*ids));
    }
    return {};
  });
  unwrap(std::move(status));
  nb::list out;
  for (const auto& ids : applied) out.append(id_list(ids));
  return out;
}

nb::object builder_build(PyRetrievalDatabaseBuilder& self) {
  ExclusiveBorrow borrow(self.flag);
  if (!self.builder) raise(PyExc_RuntimeError, kConsumed);
  RetrievalDatabaseBuilder builder = std::move(*self.builder);
  self.builder.reset();
  auto database = unwrap(without_gil([&] { return RetrievalDatabaseBuilder::build(std::move(builder)); }));
  return wrap_database(std::move(database));
}

}  // namespace

void register_retrieval(nb::module_& m) {
  nb::class_<PyRetrievalDatabaseBuilder>(m, "_RetrievalDatabaseBuilder")
      .def("__init__", &init_builder, "corpus_id"_a, "metric"_a = "cosine", "encoding"_a = "i8",
           nb::sig("def __init__(self, corpus_id, metric=\"cosine\", encoding=\"i8\")"),
           "A builder of a retrieval database in the named corpus.")
      .def("upsert_document", &builder_upsert_document, "document_id"_a, "text"_a, "metadata"_a.none(),
           "embedding"_a, nb::sig("def upsert_document(self, document_id, text, metadata, embedding)"),
           "Stores one document as a record with one chunk; returns its new chunk ids.")
      .def("add", &builder_add, "records_json"_a, nb::sig("def add(self, records_json)"),
           "Applies records JSON batch by batch; returns the new chunk ids of each batch.")
      .def("build", &builder_build, nb::sig("def build(self)"),
           "Consumes the builder and returns the built database.")
      .def_prop_ro("dimension", [](PyRetrievalDatabaseBuilder& self) -> std::optional<std::uint64_t> {
        SharedBorrow borrow(self.flag);
        if (!self.builder) return std::nullopt;
        return self.builder->dimension();
      });

  nb::class_<PyRetrievalDatabase>(m, "_RetrievalDatabase")
      .def_static(
          "load",
          [](nb::handle path) {
            const std::string root = parse_path(path);
            return wrap_database(unwrap(without_gil([&] { return RetrievalDatabase::load(root); })));
          },
          "path"_a, nb::sig("def load(path)"), "Loads a saved index directory as a retrieval database.")
      .def_static(
          "validate",
          [](nb::handle path) {
            const std::string root = parse_path(path);
            unwrap(without_gil([&] { return validate_dir(root); }));
          },
          "path"_a, nb::sig("def validate(path)"), "Verifies a saved index directory without changing it.")
      .def(
          "save",
          [](PyRetrievalDatabase& self, nb::handle path) {
            const std::string root = parse_path(path);
            SharedBorrow borrow(self.flag);
            const RetrievalDatabase& database = open_database(self);
            return file_size_report_to_py(unwrap(without_gil([&] { return database.save(root); })));
          },
          "path"_a, nb::sig("def save(self, path)"), "Saves the database as an index directory.")
      .def(
          "semantic_search",
          [](PyRetrievalDatabase& self, nb::handle embedding, std::uint64_t limit, nb::handle where) {
            SearchQuery query{parse_f32_vector(embedding, "embedding"), parse_where(where), limit};
            SharedBorrow borrow(self.flag);
            const RetrievalDatabase& database = open_database(self);
            auto hits = unwrap(without_gil([&] { return database.semantic_search(query); }));
            return search_hits_to_py(database.index(), hits);
          },
          "embedding"_a, nb::kw_only(), "limit"_a = 10, "where"_a.none() = nb::none(),
          nb::sig("def semantic_search(self, embedding, *, limit=10, where=None)"),
          "Exact vector search; hits best first.")
      .def(
          "hybrid_search",
          [](PyRetrievalDatabase& self, const std::string& text, nb::handle embedding, std::uint64_t limit,
             nb::handle where, std::optional<std::uint64_t> vector_candidates,
             std::optional<std::uint64_t> keyword_candidates, double alpha) {
            const float alpha32 = static_cast<float>(alpha);
            HybridQuery query = build_hybrid_query(text, parse_f32_vector(embedding, "embedding"), limit,
                                                   parse_where(where), vector_candidates,
                                                   keyword_candidates, alpha32);
            SharedBorrow borrow(self.flag);
            const RetrievalDatabase& database = open_database(self);
            auto hits = unwrap(without_gil([&] { return database.hybrid_search(query); }));
            return hybrid_hits_to_py(database.index(), hits, alpha32);
          },
          "text"_a, "embedding"_a, nb::kw_only(), "limit"_a = 10, "where"_a.none() = nb::none(),
          "vector_candidates"_a.none() = nb::none(), "keyword_candidates"_a.none() = nb::none(),
          "alpha"_a = 0.6,
          nb::sig("def hybrid_search(self, text, embedding, *, limit=10, where=None, "
                  "vector_candidates=None, keyword_candidates=None, alpha=0.6)"),
          "Hybrid vector and keyword search with a trace per hit.")
      .def(
          "close",
          [](PyRetrievalDatabase& self) {
            ExclusiveBorrow borrow(self.flag);
            self.database.reset();
          },
          nb::sig("def close(self)"), "Drops the database; later calls do nothing.")
      .def_prop_ro("closed", [](PyRetrievalDatabase& self) {
        SharedBorrow borrow(self.flag);
        return !self.database.has_value();
      });
}

}  // namespace tallowbridge::python
