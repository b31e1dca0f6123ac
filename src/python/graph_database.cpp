// The graph database classes: _GraphDatabaseBuilder and _GraphDatabase (a
// corpus of records with a graph over it, queried by traversals whose results
// project onto the corpus's chunks), and _GraphRetrievalDatabaseBuilder and
// _GraphRetrievalDatabase (the same over a retrieval database, whose semantic
// and hybrid searches a selection can restrict). Builders are consumed by
// build; databases can be closed. Both database classes share their graph
// methods. Arguments are always converted before the consumed/closed check.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/json_writer.h"
#include "core/corpus/canonical_json.h"
#include "core/retrieval/retrieval_records.h"
#include "graph/db/database.h"
#include "graph/db/persistence.h"
#include "graph/db/retrieval_database.h"
#include "graph/model/schema.h"
#include "python/batches.h"
#include "python/borrow.h"
#include "python/conveniences.h"
#include "python/convert.h"
#include "python/exceptions.h"
#include "python/graph.h"
#include "python/module.h"
#include "python/search.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace tallowbridge::python {
namespace {

// A consumed builder raises RuntimeError with these texts, while a closed database raises the
// module's graph error with its class's kClosed.
constexpr const char* kConsumed = "graph builder has already been consumed";
constexpr const char* kRetrievalConsumed = "graph retrieval builder has already been consumed";

// builder stays present until build moves it out; an empty optional means consumed.
struct PyGraphDatabaseBuilder {
  BorrowFlag flag;
  std::optional<graph::GraphDatabaseBuilder> builder;
};

// database is empty once closed. open_database reads kClosed through the Owner type.
struct PyGraphDatabase {
  static constexpr const char* kClosed = "graph database has been closed";
  BorrowFlag flag;
  std::optional<graph::GraphDatabase> database;
};

struct PyGraphRetrievalDatabaseBuilder {
  BorrowFlag flag;
  std::optional<graph::GraphRetrievalDatabaseBuilder> builder;
};

struct PyGraphRetrievalDatabase {
  static constexpr const char* kClosed = "graph retrieval database has been closed";
  BorrowFlag flag;
  std::optional<graph::GraphRetrievalDatabase> database;
};

// Serves both database wrappers. The returned reference stays valid only while the caller holds a
// borrow on self.flag.
template <class Owner>
const auto& open_database(const Owner& self) {
  if (!self.database) raise(exception_classes().graph_error, Owner::kClosed);
  return *self.database;
}

// Records JSON, or ValueError "invalid graph records: ...".
std::vector<RecordBatch> parse_graph_records(const std::string& text) {
  // Parsing runs without the interpreter lock and reads only the C++ string. A parse failure
  // becomes ValueError with the parser's message appended.
  auto batches = without_gil([&] { return parse_record_batches(text); });
  if (!batches) raise(PyExc_ValueError, "invalid graph records: " + batches.error().message);
  return std::move(*batches);
}

// The one batch of a progressive upsert, which must carry no chunks.
RecordBatch single_record(const std::string& text) {
  // Zero or several batches are refused: a text with two records raises "expected exactly one
  // graph record; received 2". A batch with chunks is refused after that.
  std::vector<RecordBatch> batches = parse_graph_records(text);
  if (batches.size() != 1) {
    raise(PyExc_ValueError,
          "expected exactly one graph record; received " + std::to_string(batches.size()));
  }
  if (!batches[0].chunks.empty()) {
    raise(PyExc_ValueError, "progressive graph records must not include public chunks");
  }
  return std::move(batches[0]);
}

// Schema errors raise through unwrap as the engine's error classes, unlike records errors, which
// raise ValueError.
graph::GraphSchema parse_schema(const std::string& schema_json) {
  return unwrap(graph::GraphSchema::from_json(schema_json));
}

// nanobind passes uninitialized storage. Every argument is validated first and only then is the
// object constructed in place, so a bad argument raises before anything exists in self.
void init_builder(PyGraphDatabaseBuilder* self, const std::string& corpus_id,
                  const std::string& schema_json, const std::string& concurrency) {
  CorpusId corpus = unwrap(CorpusId::create(corpus_id));
  graph::GraphSchema schema = parse_schema(schema_json);
  const bool waits = parse_concurrency(concurrency);
  new (self)
      PyGraphDatabaseBuilder{{}, graph::GraphDatabaseBuilder(std::move(corpus), std::move(schema))};
  self->flag.set_waits(waits);
}

// Records are parsed before the borrow and the consumed check, so malformed JSON raises ValueError
// even on a consumed builder.
nb::list builder_add(PyGraphDatabaseBuilder& self, const std::string& records_json) {
  std::vector<RecordBatch> batches = parse_graph_records(records_json);
  ExclusiveBorrow borrow(self.flag);
  if (!self.builder) raise(PyExc_RuntimeError, kConsumed);
  graph::GraphDatabaseBuilder& builder = *self.builder;
  // The lambda runs once per batch. It reports a refused batch by setting `refused` and returning
  // an empty result; apply_batches decides how that surfaces.
  return id_lists(apply_batches(
      batches,
      [&](RecordBatch& batch,
          std::optional<std::string>& refused) -> graph::GraphExpected<std::vector<std::uint64_t>> {
        std::vector<CorpusChunkInput> chunks;
        chunks.reserve(batch.chunks.size());
        for (RecordChunkBatch& chunk : batch.chunks) {
          // This builder makes a graph-only database, so any chunk carrying an embedding refuses
          // its batch with a message naming the record and chunk; chunks converted so far for that
          // batch are discarded.
          if (chunk.embedding) {
            refused = "graph-only record '" + batch.record.id.str() + "' chunk '" +
                      chunk.key.str() + "' must not include an embedding";
            return {};
          }
          chunks.push_back(CorpusChunkInput{std::move(chunk.key), std::move(chunk.text),
                                            std::move(chunk.metadata)});
        }
        // The record, its chunk inputs and its projected metadata go to upsert_input, whose result
        // is the batch's new chunk ids.
        return builder.upsert_input(std::move(batch.record), std::move(chunks),
                                    batch.projected_metadata);
      }));
}

// single_record has already refused chunks and multiple records. The upsert itself runs without
// the interpreter lock under the exclusive borrow.
nb::list builder_upsert_record(PyGraphDatabaseBuilder& self, const std::string& record_json) {
  RecordBatch batch = single_record(record_json);
  ExclusiveBorrow borrow(self.flag);
  if (!self.builder) raise(PyExc_RuntimeError, kConsumed);
  graph::GraphDatabaseBuilder& builder = *self.builder;
  return id_list(unwrap(without_gil(
      [&] { return builder.upsert_record(std::move(batch.record), batch.projected_metadata); })));
}

// The builder is moved out and the optional reset before building, so even a failed build consumes
// it and a second build raises "graph builder has already been consumed".
nb::object builder_build(PyGraphDatabaseBuilder& self) {
  ExclusiveBorrow borrow(self.flag);
  if (!self.builder) raise(PyExc_RuntimeError, kConsumed);
  graph::GraphDatabaseBuilder builder = std::move(*self.builder);
  self.builder.reset();
  auto database = unwrap(without_gil([&] { return std::move(builder).build(); }));
  // The new database takes the builder's concurrency mode through flag.waits().
  return new_instance_in_mode<PyGraphDatabase>(
      self.flag.waits(), std::optional<graph::GraphDatabase>(std::move(database)));
}

// Arguments are converted before the borrow is taken, so a conversion error is raised even on a
// closed database.
template <class Owner>
nb::object query_nodes(Owner& self, nb::handle nodes, nb::handle traversals, nb::handle limits,
                       nb::handle cancellation, nb::handle timeout_ms) {
  QueryRequest request = convert_nodes_query(nodes, traversals, limits, cancellation, timeout_ms);
  SharedBorrow borrow(self.flag);
  // The shared borrow is held while run_query works without the interpreter lock, so close()
  // cannot reset the database meanwhile. The selection takes this database's waits mode.
  return run_query(open_database(self), request, self.flag.waits());
}

template <class Owner>
nb::object query_equals(Owner& self, nb::handle node_type, nb::handle field, nb::handle values,
                        nb::handle traversals, nb::handle limits, nb::handle cancellation,
                        nb::handle timeout_ms) {
  QueryRequest request =
      convert_equals_query(node_type, field, values, traversals, limits, cancellation, timeout_ms);
  SharedBorrow borrow(self.flag);
  return run_query(open_database(self), request, self.flag.waits());
}

// where is parsed first. Then the selection is borrowed and checked before the database, so a
// closed selection raises before a closed database.
template <class Owner>
nb::dict project_candidates(Owner& self, PyGraphSelection& selection, nb::handle where) {
  std::optional<Filter> filter = parse_where(where);
  SharedBorrow selection_borrow(selection.flag);
  const graph::GraphResult& result = open_selection(selection);
  SharedBorrow borrow(self.flag);
  const auto& database = open_database(self);
  // Both shared borrows stay held while the projection runs without the interpreter lock, so
  // neither object can be closed during it. A null filter means no where.
  auto projection = unwrap(without_gil([&] {
    return database.graph().project_candidate_identities(result, filter ? &*filter : nullptr);
  }));
  return candidate_projection_to_py(projection);
}

// A compact JSON array of the values, null for each absent one.
template <class Optionals>
std::string json_array_or_null(const Optionals& values) {
  // Present values are written with write_json and absent ones as null, e.g. a present record
  // followed by a missing one gives "[{...},null]".
  JsonWriter w;
  w.begin_array();
  for (const auto& value : values) {
    if (value) {
      write_json(w, *value);
    } else {
      w.null();
    }
  }
  w.end_array();
  return std::move(w).take();
}

// Every id is validated before any record is hydrated, so one invalid id raises and returns
// nothing. Hydration runs with the interpreter lock held.
template <class Owner>
std::string records_json(Owner& self, const std::vector<std::string>& record_ids) {
  SharedBorrow borrow(self.flag);
  const auto& database = open_database(self);
  std::vector<RecordId> ids;
  ids.reserve(record_ids.size());
  for (const std::string& id : record_ids) ids.push_back(unwrap(RecordId::create(id)));
  const auto records = database.corpus().hydrate_records(ids);
  return json_array_or_null(records);
}

template <class Owner>
std::string chunks_json(Owner& self, const std::vector<std::uint64_t>& chunk_ids) {
  SharedBorrow borrow(self.flag);
  const auto& database = open_database(self);
  // Chunk ids reach hydrate_chunks unchecked; nanobind's uint64 conversion refuses negative ints
  // at the binding.
  const auto chunks = database.corpus().hydrate_chunks(chunk_ids);
  return json_array_or_null(chunks);
}

// The exclusive borrow ensures no shared borrow (a query, save, search or projection) is active
// while the database is dropped. A second close does nothing more.
template <class Owner>
void database_close(Owner& self) {
  ExclusiveBorrow borrow(self.flag);
  self.database.reset();
}

template <class Owner>
bool database_closed(Owner& self) {
  SharedBorrow borrow(self.flag);
  return !self.database.has_value();
}

// Counts live chunks through active_chunk_count; a closed database raises its closed error.
template <class Owner>
std::uint64_t database_len(Owner& self) {
  SharedBorrow borrow(self.flag);
  return open_database(self).corpus().active_chunk_count();
}

template <class Owner>
nb::str database_repr(Owner& self) {
  // The repr's type name is chosen at compile time from the wrapper type.
  constexpr bool kRetrieval = std::is_same_v<Owner, PyGraphRetrievalDatabase>;
  const char* name = kRetrieval ? "GraphRetrievalDatabase" : "GraphDatabase";
  return describe_shared(self, name, [&] {
    // A closed database prints as "GraphDatabase(closed)" or "GraphRetrievalDatabase(closed)".
    if (!self.database) return nb::str("{}(closed)").format(name);
    const CorpusIndex& corpus = self.database->corpus();
    const graph::GraphStorage& storage = self.database->engine().storage();
    nb::str vectors("");
    // Only the retrieval variant fills the vector part. Otherwise it stays empty and one format
    // serves both, e.g. "GraphDatabase(corpus_id='c', generation=1, records=2, chunks=3, nodes=5,
    // edges=4)".
    if constexpr (kRetrieval) {
      const ExactVectorIndex& index = self.database->database().index();
      vectors = nb::str("dimension={}, metric={!r}, encoding={!r}, ")
                    .format(index.dimension(), py_text(python_name(index.metric())),
                            py_text(python_name(index.encoding())));
    }
    return nb::str("{}(corpus_id={!r}, generation={}, {}records={}, chunks={}, nodes={}, edges={})")
        .format(name, py_text(corpus.corpus_id().view()), corpus.generation(), vectors,
                corpus.record_count(), corpus.active_chunk_count(), storage.node_count(),
                storage.edge_count());
  });
}

// ---------------------------------------------------------------- graph retrieval builder

void init_retrieval_builder(PyGraphRetrievalDatabaseBuilder* self, const std::string& corpus_id,
                            const std::string& schema_json, const std::string& metric_name,
                            const std::string& encoding_name, const std::string& concurrency) {
  // This follows the order of init_builder: the corpus id, schema, metric, encoding and
  // concurrency names are all parsed before constructing in place.
  CorpusId corpus = unwrap(CorpusId::create(corpus_id));
  graph::GraphSchema schema = parse_schema(schema_json);
  const VectorMetric metric = parse_metric_name(metric_name);
  const VectorEncoding encoding = parse_encoding_name(encoding_name);
  const bool waits = parse_concurrency(concurrency);
  new (self) PyGraphRetrievalDatabaseBuilder{
      {},
      graph::GraphRetrievalDatabaseBuilder(std::move(corpus), metric, encoding, std::move(schema))};
  self->flag.set_waits(waits);
}

nb::list retrieval_builder_add(PyGraphRetrievalDatabaseBuilder& self,
                               const std::string& records_json) {
  std::vector<RecordBatch> batches = parse_graph_records(records_json);
  ExclusiveBorrow borrow(self.flag);
  if (!self.builder) raise(PyExc_RuntimeError, kRetrievalConsumed);
  graph::GraphRetrievalDatabaseBuilder& builder = *self.builder;
  return id_lists(apply_batches(
      batches,
      [&](RecordBatch& batch,
          std::optional<std::string>& refused) -> graph::GraphExpected<std::vector<std::uint64_t>> {
        std::vector<RecordChunkInput> chunks;
        chunks.reserve(batch.chunks.size());
        for (RecordChunkBatch& chunk : batch.chunks) {
          // This is the reverse of the graph-only rule: every chunk must carry an embedding, and
          // one without refuses its batch.
          if (!chunk.embedding) {
            refused = "record '" + batch.record.id.str() + "' chunk '" + chunk.key.str() +
                      "' is missing an embedding";
            return {};
          }
          // The embedding is moved out of its optional; it is known to be present here.
          chunks.push_back(RecordChunkInput{std::move(chunk.key), std::move(chunk.text),
                                            std::move(*chunk.embedding),
                                            std::move(chunk.metadata)});
        }
        return builder.upsert_record_chunks(std::move(batch.record),
                                            std::move(batch.projected_metadata), std::move(chunks));
      }));
}

// The embedding is converted before the borrow. With it, the record is stored through
// upsert_record_with_embedding; None takes the plain upsert_record path.
nb::list retrieval_builder_upsert_record(PyGraphRetrievalDatabaseBuilder& self,
                                         const std::string& record_json, nb::handle embedding) {
  RecordBatch batch = single_record(record_json);
  std::optional<std::vector<float>> vector;
  if (!embedding.is_none()) vector = parse_f32_vector(embedding, "embedding");
  ExclusiveBorrow borrow(self.flag);
  if (!self.builder) raise(PyExc_RuntimeError, kRetrievalConsumed);
  graph::GraphRetrievalDatabaseBuilder& builder = *self.builder;
  return id_list(unwrap(without_gil([&] {
    if (vector) {
      return builder.upsert_record_with_embedding(
          std::move(batch.record), std::move(batch.projected_metadata), std::move(*vector));
    }
    return builder.upsert_record(std::move(batch.record), std::move(batch.projected_metadata));
  })));
}

// This consumes in the same order as builder_build: the optional is reset before the build, so a
// failed build still consumes the builder.
nb::object retrieval_builder_build(PyGraphRetrievalDatabaseBuilder& self) {
  ExclusiveBorrow borrow(self.flag);
  if (!self.builder) raise(PyExc_RuntimeError, kRetrievalConsumed);
  graph::GraphRetrievalDatabaseBuilder builder = std::move(*self.builder);
  self.builder.reset();
  auto database = unwrap(without_gil([&] { return std::move(builder).build(); }));
  return new_instance_in_mode<PyGraphRetrievalDatabase>(
      self.flag.waits(), std::optional<graph::GraphRetrievalDatabase>(std::move(database)));
}

// Gives None once consumed; otherwise the builder's own optional dimension.
std::optional<std::uint64_t> retrieval_builder_dimension(PyGraphRetrievalDatabaseBuilder& self) {
  SharedBorrow borrow(self.flag);
  if (!self.builder) return std::nullopt;
  return self.builder->dimension();
}

// ---------------------------------------------------------------- searches in selections

// A `selection=` argument: None, or a _GraphSelection (TypeError otherwise).
PyGraphSelection* selection_argument(nb::handle selection) {
  // None gives nullptr, and anything other than a _GraphSelection raises TypeError.
  if (selection.is_none()) return nullptr;
  if (!nb::isinstance<PyGraphSelection>(selection)) {
    raise(PyExc_TypeError, "selection must be a _GraphSelection or None");
  }
  return &nb::cast<PyGraphSelection&>(selection);
}

// The open selection's result under a shared borrow held by `borrow`, or
// nullptr without a selection.
const graph::GraphResult* borrow_selection(PyGraphSelection* selection,
                                           std::optional<SharedBorrow>& borrow) {
  // The borrow lives in the caller's optional, so the selection cannot be closed while the
  // returned pointer is used.
  if (selection == nullptr) return nullptr;
  borrow.emplace(selection->flag);
  return &open_selection(*selection);
}

// The engine behind the shared search methods, restricted to the chunks of
// the `selection=` argument when it is a selection.
class GraphRetrievalSearch {
 public:
  using Owner = PyGraphRetrievalDatabase;

  // The selection argument's type is checked at construction, before the database is opened.
  explicit GraphRetrievalSearch(nb::handle selection) : chosen_(selection_argument(selection)) {}

  // The database is checked before the selection is borrowed, so a closed database raises first.
  // open must run before either search, or result_ stays null and the search ignores the
  // selection.
  const graph::GraphRetrievalDatabase& open(PyGraphRetrievalDatabase& self) {
    const graph::GraphRetrievalDatabase& database = open_database(self);
    result_ = borrow_selection(chosen_, selection_borrow_);
    return database;
  }
  static const ExactVectorIndex& rows(const graph::GraphRetrievalDatabase& database) {
    return database.database().index();
  }
  graph::GraphExpected<std::vector<SearchHit>> vector_search(
      const graph::GraphRetrievalDatabase& database, const SearchQuery& query) const {
    // A restricted search also gets the selection's prepared projection. That pointer is null for
    // a selection made by a _GraphDatabase and is passed on as is.
    return result_ != nullptr
               ? database.semantic_search_in_selection(query, *result_, chosen_->prepared.get())
               : database.semantic_search(query);
  }
  graph::GraphExpected<std::vector<HybridHit>> hybrid_search(
      const graph::GraphRetrievalDatabase& database, const HybridQuery& query) const {
    return result_ != nullptr
               ? database.hybrid_search_in_selection(query, *result_, chosen_->prepared.get())
               : database.hybrid_search(query);
  }

 private:
  PyGraphSelection* chosen_;  // null: no selection
  std::optional<SharedBorrow> selection_borrow_;
  const graph::GraphResult* result_ = nullptr;  // set by open with a selection
};

// ---------------------------------------------------------------- directories

nb::dict file_sizes_to_py(const graph::GraphDatabaseFileSizes& sizes) {
  nb::dict out;
  out["corpus_bytes"] = sizes.corpus_bytes;
  out["schema_bytes"] = sizes.schema_bytes;
  out["graph_bytes"] = sizes.graph_bytes;
  return out;
}

// How each database class reaches its directory functions.
template <class Owner>
struct Directory;
// Maps each wrapper to its load, validate and save functions, so the templates below choose them
// at compile time.
template <>
struct Directory<PyGraphDatabase> {
  static constexpr auto load = &graph::load_graph_database;
  static constexpr auto validate = &graph::validate_graph_database;
  static constexpr auto save = &graph::save_graph_database;
};
template <>
struct Directory<PyGraphRetrievalDatabase> {
  static constexpr auto load = &graph::load_graph_retrieval_database;
  static constexpr auto validate = &graph::validate_graph_retrieval_database;
  static constexpr auto save = &graph::save_graph_retrieval_database;
};

// The path and concurrency name are parsed before the load runs without the interpreter lock. The
// loaded database is wrapped in the requested mode.
template <class Owner>
nb::object database_load(nb::handle path, const std::string& concurrency) {
  const std::string root = parse_path(path);
  const bool waits = parse_concurrency(concurrency);
  auto database = unwrap(without_gil([&] { return Directory<Owner>::load(root); }));
  return new_instance_in_mode<Owner>(waits, std::optional(std::move(database)));
}

template <class Owner>
void database_validate(nb::handle path) {
  const std::string root = parse_path(path);
  // The value is discarded; only a failure matters, and it raises through unwrap.
  unwrap(without_gil([&] { return Directory<Owner>::validate(root); }));
}

template <class Owner>
nb::dict database_save(Owner& self, nb::handle path) {
  // The path is parsed before the borrow. The save then runs without the interpreter lock under
  // the shared borrow, so close() cannot intervene.
  const std::string root = parse_path(path);
  SharedBorrow borrow(self.flag);
  const auto& database = open_database(self);
  return file_sizes_to_py(
      unwrap(without_gil([&] { return Directory<Owner>::save(database, root); })));
}

// The graph methods both database classes share.
template <class Owner>
struct GraphDatabaseMethods : nb::def_visitor<GraphDatabaseMethods<Owner>> {
  // Binds the same methods on both database classes; load and validate are static and need no
  // instance.
  template <class Class>
  void execute(Class& cls) const {
    cls.def_static("load", &database_load<Owner>, "path"_a, nb::kw_only(),
                   "concurrency"_a = "raise",
                   nb::sig("def load(path, *, concurrency=\"raise\")"),
                   "Loads the active generation of a saved graph database directory.")
        .def_static("validate", &database_validate<Owner>, "path"_a, nb::sig("def validate(path)"),
                    "Verifies a saved graph database directory without changing it.")
        .def("save", &database_save<Owner>, "path"_a, nb::sig("def save(self, path)"),
             "Saves the database as a new generation of the directory; returns the file sizes.")
        .def("query_nodes", &query_nodes<Owner>, "nodes"_a, "traversals"_a, "limits"_a,
             nb::kw_only(), "cancellation"_a.none() = nb::none(),
             "timeout_ms"_a.none() = nb::none(),
             nb::sig("def query_nodes(self, nodes, traversals, limits, *, cancellation=None, "
                     "timeout_ms=None)"),
             "Traverses from the listed nodes; returns a selection.")
        .def("query_equals", &query_equals<Owner>, "node_type"_a, "field"_a, "values"_a,
             "traversals"_a, "limits"_a, nb::kw_only(), "cancellation"_a.none() = nb::none(),
             "timeout_ms"_a.none() = nb::none(),
             nb::sig("def query_equals(self, node_type, field, values, traversals, limits, *, "
                     "cancellation=None, timeout_ms=None)"),
             "Traverses from the nodes whose queryable field equals one of the values; returns "
             "a selection.")
        .def("project_candidates", &project_candidates<Owner>, "selection"_a, nb::kw_only(),
             "where"_a.none() = nb::none(),
             nb::sig("def project_candidates(self, selection, *, where=None)"),
             "The chunks the selection's nodes project onto, optionally filtered.")
        .def("records_json", &records_json<Owner>, "record_ids"_a,
             nb::sig("def records_json(self, record_ids)"),
             "JSON array of the requested records (null where absent).")
        .def("chunks_json", &chunks_json<Owner>, "chunk_ids"_a,
             nb::sig("def chunks_json(self, chunk_ids)"),
             "JSON array of the requested live chunks (null where unknown or deleted).")
        .def("close", &database_close<Owner>, nb::sig("def close(self)"),
             "Drops the database; later calls do nothing.")
        .def_prop_ro("closed", &database_closed<Owner>)
        .def("__len__", &database_len<Owner>, nb::sig("def __len__(self)"),
             "The number of live chunks.")
        .def("__repr__", &database_repr<Owner>, nb::sig("def __repr__(self)"))
        .def(ClosingContext<Owner, &database_close<Owner>>())
        .def(ConcurrencyProperty<Owner>());
  }
};

}  // namespace

void register_graph_database_builder(nb::module_& m) {
  nb::class_<PyGraphDatabaseBuilder>(m, "_GraphDatabaseBuilder")
      .def("__init__", &init_builder, "corpus_id"_a, "schema_json"_a, nb::kw_only(),
           "concurrency"_a = "raise",
           nb::sig("def __init__(self, corpus_id, schema_json, *, concurrency=\"raise\")"),
           "A builder of a graph database in the named corpus under a graph schema (JSON); the "
           "database it builds takes its concurrency mode.")
      .def(ConcurrencyProperty<PyGraphDatabaseBuilder>())
      .def("add", &builder_add, "records_json"_a, nb::sig("def add(self, records_json)"),
           "Applies records JSON batch by batch; returns the new chunk ids of each batch.")
      .def("upsert_record", &builder_upsert_record, "record_json"_a,
           nb::sig("def upsert_record(self, record_json)"),
           "Stores one record (records JSON of one batch without chunks); a record with content "
           "gets one chunk keyed by its id. Returns the new chunk ids.")
      .def("build", &builder_build, nb::sig("def build(self)"),
           "Consumes the builder and returns the built graph database.");
}

void register_graph_retrieval_database_builder(nb::module_& m) {
  nb::class_<PyGraphRetrievalDatabaseBuilder>(m, "_GraphRetrievalDatabaseBuilder")
      .def("__init__", &init_retrieval_builder, "corpus_id"_a, "schema_json"_a,
           "metric"_a = "cosine", "encoding"_a = "i8", nb::kw_only(), "concurrency"_a = "raise",
           nb::sig("def __init__(self, corpus_id, schema_json, metric=\"cosine\", "
                   "encoding=\"i8\", *, concurrency=\"raise\")"),
           "A builder of a graph retrieval database in the named corpus under a graph schema; "
           "the database it builds takes its concurrency mode.")
      .def(ConcurrencyProperty<PyGraphRetrievalDatabaseBuilder>())
      .def("add", &retrieval_builder_add, "records_json"_a, nb::sig("def add(self, records_json)"),
           "Applies records JSON (every chunk embedded) batch by batch; returns the new chunk ids "
           "of each batch.")
      .def("upsert_record", &retrieval_builder_upsert_record, "record_json"_a, "embedding"_a.none(),
           nb::sig("def upsert_record(self, record_json, embedding)"),
           "Stores one record; with an embedding its content becomes one chunk keyed by its id.")
      .def("build", &retrieval_builder_build, nb::sig("def build(self)"),
           "Consumes the builder and returns the built graph retrieval database.")
      .def_prop_ro("dimension", &retrieval_builder_dimension);
}

// _GraphDatabase gets only the shared graph methods. The retrieval class below also gets search
// and hybrid search through GraphRetrievalSearch.
void register_graph_database(nb::module_& m) {
  nb::class_<PyGraphDatabase>(m, "_GraphDatabase").def(GraphDatabaseMethods<PyGraphDatabase>());
}

void register_graph_retrieval_database(nb::module_& m) {
  nb::class_<PyGraphRetrievalDatabase>(m, "_GraphRetrievalDatabase")
      .def(GraphDatabaseMethods<PyGraphRetrievalDatabase>())
      .def(VectorSearchMethod<GraphRetrievalSearch>("search"))
      .def(HybridSearchMethod<GraphRetrievalSearch>());
}

}  // namespace tallowbridge::python
