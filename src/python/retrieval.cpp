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
#include "python/batches.h"
#include "python/borrow.h"
#include "python/conveniences.h"
#include "python/convert.h"
#include "python/directory.h"
#include "python/exceptions.h"
#include "python/module.h"
#include "python/search.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace tallowbridge::python {
namespace {

// Raised once build has moved the builder out: by every builder method except dimension, which
// returns None instead.
constexpr const char* kConsumed = "retrieval builder has already been consumed";
// Raised by every method that reaches the database through open_database after close has reset it.
constexpr const char* kClosed = "retrieval database has been closed";

// The builder is empty after build. Methods take the flag shared or exclusive, and its waits
// setting passes to the database that build returns.
struct PyRetrievalDatabaseBuilder {
  BorrowFlag flag;
  std::optional<RetrievalDatabaseBuilder> builder;
};

// The database is empty after close; close, closed and __repr__ check for that themselves and
// never raise.
struct PyRetrievalDatabase {
  BorrowFlag flag;
  std::optional<RetrievalDatabase> database;
};

// Callers take the borrow before calling this, so the emptiness check and the use that follows
// happen under the same borrow.
RetrievalDatabaseBuilder& open_builder(PyRetrievalDatabaseBuilder& self) {
  if (!self.builder) raise(PyExc_RuntimeError, kConsumed);
  return *self.builder;
}

const RetrievalDatabase& open_database(PyRetrievalDatabase& self) {
  if (!self.database) raise(PyExc_RuntimeError, kClosed);
  return *self.database;
}

// Every argument is parsed before the placement new, so a bad corpus id, metric, encoding or
// concurrency name raises before any object is constructed in self.
void init_builder(PyRetrievalDatabaseBuilder* self, const std::string& corpus_id,
                  const std::string& metric_name, const std::string& encoding_name,
                  const std::string& concurrency) {
  CorpusId corpus = unwrap(CorpusId::create(corpus_id));
  const VectorMetric metric = parse_metric_name(metric_name);
  const VectorEncoding encoding = parse_encoding_name(encoding_name);
  const bool waits = parse_concurrency(concurrency);
  // The flag starts default-constructed; the parsed concurrency mode is set on it only after
  // construction.
  new (self)
      PyRetrievalDatabaseBuilder{{}, RetrievalDatabaseBuilder(std::move(corpus), metric, encoding)};
  self->flag.set_waits(waits);
}

nb::list builder_upsert_document(PyRetrievalDatabaseBuilder& self, const std::string& document_id,
                                 const std::string& text, nb::handle metadata,
                                 nb::handle embedding) {
  // The embedding and metadata are parsed before the borrow is taken, so a parse error never
  // touches the builder.
  std::vector<float> vector = parse_f32_vector(embedding, "embedding");
  MetadataMap map = parse_metadata(metadata);
  ExclusiveBorrow borrow(self.flag);
  RetrievalDatabaseBuilder& builder = open_builder(self);
  Document document{document_id, text, std::move(map)};
  // The upsert runs without the GIL, so other Python threads can run meanwhile; the exclusive
  // borrow, not the GIL, keeps them off this builder.
  auto ids =
      unwrap(without_gil([&] { return builder.upsert_document(document, std::move(vector)); }));
  return id_list(ids);
}

// The JSON is parsed without the GIL and before the borrow, and a parse failure becomes ValueError
// carrying the parser's message. Each batch is then upserted in order, and one list of ids is
// returned per batch.
nb::list builder_add(PyRetrievalDatabaseBuilder& self, const std::string& records_json) {
  auto batches = without_gil([&] { return parse_retrieval_records(records_json); });
  if (!batches) raise(PyExc_ValueError, "invalid retrieval records: " + batches.error().message);
  ExclusiveBorrow borrow(self.flag);
  RetrievalDatabaseBuilder& builder = open_builder(self);
  return id_lists(
      apply_batches(*batches, [&](RetrievalRecordBatch& batch, std::optional<std::string>&) {
        return builder.upsert_record(std::move(batch.record), std::move(batch.projected_metadata),
                                     std::move(batch.chunks));
      }));
}

// The optional is reset before the build runs, so the wrapper reads as consumed even when the
// build fails and unwrap raises. The new database gets the builder's concurrency mode.
nb::object builder_build(PyRetrievalDatabaseBuilder& self) {
  ExclusiveBorrow borrow(self.flag);
  if (!self.builder) raise(PyExc_RuntimeError, kConsumed);
  RetrievalDatabaseBuilder builder = std::move(*self.builder);
  self.builder.reset();
  auto database =
      unwrap(without_gil([&] { return RetrievalDatabaseBuilder::build(std::move(builder)); }));
  return new_instance_in_mode<PyRetrievalDatabase>(self.flag.waits(), std::move(database));
}

// The one builder method that does not raise after build; it returns None instead.
std::optional<std::uint64_t> builder_dimension(PyRetrievalDatabaseBuilder& self) {
  SharedBorrow borrow(self.flag);
  if (!self.builder) return std::nullopt;
  return self.builder->dimension();
}

// Static: the path and mode are parsed first, then the directory is loaded without the GIL, and
// the mode goes to the new instance.
nb::object database_load(nb::handle path, const std::string& concurrency) {
  const std::string root = parse_path(path);
  const bool waits = parse_concurrency(concurrency);
  return new_instance_in_mode<PyRetrievalDatabase>(
      waits, unwrap(without_gil([&] { return RetrievalDatabase::load(root); })));
}

// A shared borrow is enough, since saving only reads the database. The result is the file-size
// report dict with its total_bytes.
nb::dict database_save(PyRetrievalDatabase& self, nb::handle path) {
  const std::string root = parse_path(path);
  SharedBorrow borrow(self.flag);
  const RetrievalDatabase& database = open_database(self);
  return file_size_report_to_py(unwrap(without_gil([&] { return database.save(root); })));
}

// Closing twice just resets an empty optional again, so a second close neither raises nor changes
// anything.
void database_close(PyRetrievalDatabase& self) {
  ExclusiveBorrow borrow(self.flag);
  self.database.reset();
}

bool database_closed(PyRetrievalDatabase& self) {
  SharedBorrow borrow(self.flag);
  return !self.database.has_value();
}

// Counts active chunks in the index, not records, so a record with three live chunks adds 3.
std::uint64_t database_len(PyRetrievalDatabase& self) {
  SharedBorrow borrow(self.flag);
  return open_database(self).index().active_chunk_count();
}

// A closed database prints as RetrievalDatabase(closed) instead of raising. Otherwise the repr
// shows the corpus id, dimension, metric, encoding, record count and live chunk count.
nb::str database_repr(PyRetrievalDatabase& self) {
  return describe_shared(self, "RetrievalDatabase", [&] {
    if (!self.database) return nb::str("RetrievalDatabase(closed)");
    const ExactVectorIndex& index = self.database->index();
    return nb::str("RetrievalDatabase(corpus_id={!r}, dimension={}, metric={!r}, encoding={!r}, "
                   "records={}, chunks={})")
        .format(py_text(index.corpus().corpus_id().view()), index.dimension(),
                py_text(python_name(index.metric())), py_text(python_name(index.encoding())),
                index.corpus().record_count(), index.active_chunk_count());
  });
}

// The engine behind the shared search methods; a closed database raises.
struct DatabaseSearch {
  using Owner = PyRetrievalDatabase;
  static const RetrievalDatabase& open(PyRetrievalDatabase& self) { return open_database(self); }
  static const ExactVectorIndex& rows(const RetrievalDatabase& database) {
    return database.index();
  }
  // Vector search goes through the database's semantic_search.
  static Result<std::vector<SearchHit>> vector_search(const RetrievalDatabase& database,
                                                      const SearchQuery& query) {
    return database.semantic_search(query);
  }
  static Result<std::vector<HybridHit>> hybrid_search(const RetrievalDatabase& database,
                                                      const HybridQuery& query) {
    return database.hybrid_search(query);
  }
};

}  // namespace

// Builder defaults are the cosine metric, i8 encoding and concurrency "raise", and concurrency can
// only be passed as a keyword.
void register_retrieval(nb::module_& m) {
  nb::class_<PyRetrievalDatabaseBuilder>(m, "_RetrievalDatabaseBuilder")
      .def("__init__", &init_builder, "corpus_id"_a, "metric"_a = "cosine", "encoding"_a = "i8",
           nb::kw_only(), "concurrency"_a = "raise",
           nb::sig("def __init__(self, corpus_id, metric=\"cosine\", encoding=\"i8\", *, "
                   "concurrency=\"raise\")"),
           "A builder of a retrieval database in the named corpus; the database it builds "
           "takes its concurrency mode.")
      .def(ConcurrencyProperty<PyRetrievalDatabaseBuilder>())
      .def("upsert_document", &builder_upsert_document, "document_id"_a, "text"_a,
           "metadata"_a.none(), "embedding"_a,
           nb::sig("def upsert_document(self, document_id, text, metadata, embedding)"),
           "Stores one document as a record with one chunk; returns its new chunk ids.")
      .def("add", &builder_add, "records_json"_a, nb::sig("def add(self, records_json)"),
           "Applies records JSON batch by batch; returns the new chunk ids of each batch.")
      .def("build", &builder_build, nb::sig("def build(self)"),
           "Consumes the builder and returns the built database.")
      .def_prop_ro("dimension", &builder_dimension);

  // semantic_search and search are bound to the same engine. The context manager closes the
  // database through database_close.
  nb::class_<PyRetrievalDatabase>(m, "_RetrievalDatabase")
      .def(ConcurrencyProperty<PyRetrievalDatabase>())
      .def_static("load", &database_load, "path"_a, nb::kw_only(), "concurrency"_a = "raise",
                  nb::sig("def load(path, *, concurrency=\"raise\")"),
                  "Loads a saved index directory as a retrieval database.")
      .def_static("validate", &validate_directory, "path"_a, nb::sig("def validate(path)"),
                  "Verifies a saved index directory without changing it.")
      .def("save", &database_save, "path"_a, nb::sig("def save(self, path)"),
           "Saves the database as an index directory.")
      .def(VectorSearchMethod<DatabaseSearch>("semantic_search"))
      .def(VectorSearchMethod<DatabaseSearch>("search"))  // the name every other class uses
      .def(HybridSearchMethod<DatabaseSearch>())
      .def("close", &database_close, nb::sig("def close(self)"),
           "Drops the database; later calls do nothing.")
      .def_prop_ro("closed", &database_closed)
      .def("__len__", &database_len, nb::sig("def __len__(self)"), "The number of live chunks.")
      .def("__repr__", &database_repr, nb::sig("def __repr__(self)"))
      .def(ClosingContext<PyRetrievalDatabase, &database_close>());
}

}  // namespace tallowbridge::python
