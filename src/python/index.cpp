// The Index class: one ExactVectorIndex behind a borrow flag.
#include "core/index/index.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <vector>

#include "core/storage/index_directory.h"
#include "python/arrays.h"
#include "python/batches.h"
#include "python/borrow.h"
#include "python/conveniences.h"
#include "python/convert.h"
#include "python/directory.h"
#include "python/module.h"
#include "python/search.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace tallowbridge::python {

namespace {

// The Python object's storage. The methods below take a SharedBorrow on `flag` to read `index` and
// an ExclusiveBorrow to change it or save it. init_index sets up both fields.
struct PyIndex {
  BorrowFlag flag;
  ExactVectorIndex index;
};

// Builds the str from a pointer and a length, so the view needs no terminator and any embedded NUL
// bytes are kept.
nb::str py_str(std::string_view s) { return nb::str(s.data(), s.size()); }

// ---------------------------------------------------------------- add()

struct PendingDocument {
  // One converted document waiting to be added. add moves `chunks` into the index but only reads
  // `document`, so `document.document_id` can still be used to build the result afterwards.
  Document document;
  std::vector<ChunkInput> chunks;
};

// Raises KeyError naming the key. Because it is noreturn, callers may assume the value exists on
// the lines after the check.
[[noreturn]] void missing_key(const char* key) {
  raise(PyExc_KeyError, std::string("missing required key '") + key + "'");
}

// The value under `key`, or null when absent.
PyObject* item(nb::handle dict, const char* key) {
  // PyDict_GetItemString returns a borrowed reference or null. Callers wrap it in nb::borrow at
  // once, so a missing key becomes an object whose is_valid() is false.
  PyObject* v = PyDict_GetItemString(dict.ptr(), key);  // borrowed
  return v;
}

// A copy of a str's UTF-8 form; `quoted_key` names it in the TypeError for
// anything else.
std::string str_value(PyObject* value, const char* quoted_key) {
  // Copies because str_utf8 gives a view tied to the Python object. The std::string stays usable
  // after that object is released.
  return std::string(str_utf8(value, quoted_key));
}

// Converts the whole list before add takes any borrow, so a malformed document anywhere in it
// raises before the index is touched. Keys are checked in the order id, metadata, chunks, and
// within each chunk text, embedding, metadata. That order decides which error is raised when
// several are wrong. An empty list gives an empty vector. A metadata value that is missing or None
// leaves the default.
std::vector<PendingDocument> convert_documents(nb::handle documents) {
  if (!PyList_Check(documents.ptr())) {
    raise(PyExc_TypeError, "documents must be a list of document dictionaries");
  }
  std::vector<PendingDocument> out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(documents.ptr()); ++i) {
    // The nb::object holds its own reference to the list item while that item is converted.
    nb::object doc = nb::borrow(PyList_GET_ITEM(documents.ptr(), i));
    if (!PyDict_Check(doc.ptr())) raise(PyExc_TypeError, "each document must be a dictionary");
    PendingDocument pending;
    nb::object id = nb::borrow(item(doc, "id"));
    if (!id.is_valid()) missing_key("id");
    // A non-str id raises TypeError naming 'id'.
    pending.document.document_id = str_value(id.ptr(), "'id'");
    nb::object metadata = nb::borrow(item(doc, "metadata"));
    if (metadata.is_valid() && !metadata.is_none())
      pending.document.metadata = parse_metadata(metadata);
    nb::object chunks = nb::borrow(item(doc, "chunks"));
    if (!chunks.is_valid()) missing_key("chunks");
    // Only a list is accepted here; a tuple of chunks raises TypeError.
    if (!PyList_Check(chunks.ptr())) raise(PyExc_TypeError, "'chunks' must be a list");
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(chunks.ptr()); ++j) {
      nb::object chunk = nb::borrow(PyList_GET_ITEM(chunks.ptr(), j));
      if (!PyDict_Check(chunk.ptr())) raise(PyExc_TypeError, "each chunk must be a dictionary");
      ChunkInput input;
      nb::object text = nb::borrow(item(chunk, "text"));
      if (!text.is_valid()) missing_key("text");
      input.text = str_value(text.ptr(), "'text'");
      nb::object embedding = nb::borrow(item(chunk, "embedding"));
      if (!embedding.is_valid()) missing_key("embedding");
      // The embedding's length is not compared with the index dimension here.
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

// Converts first and then takes the exclusive borrow. apply_batches runs the reserve step and then
// calls upsert_document once per pending document. The result pairs added[i] with pending[i], so
// entries follow the order of `documents`.
nb::list add(PyIndex& self, nb::handle documents) {
  std::vector<PendingDocument> pending = convert_documents(documents);
  ExclusiveBorrow borrow(self.flag);
  const auto added = apply_batches(
      pending,
      [&] {
        // Reserves room for every chunk at once. For example, three documents with 2, 0 and 5
        // chunks reserve 7.
        std::size_t chunk_count = 0;
        for (const auto& doc : pending) chunk_count += doc.chunks.size();
        self.index.reserve_chunks(chunk_count);
      },
      [&](PendingDocument& doc, std::optional<std::string>&) {
        return self.index.upsert_document(doc.document, std::move(doc.chunks));
      });
  nb::list out;
  for (std::size_t i = 0; i < added.size(); ++i) {
    nb::dict d;
    d["id"] = py_str(pending[i].document.document_id);
    d["chunk_ids"] = id_list(added[i]);
    out.append(d);
  }
  return out;
}

// ---------------------------------------------------------------- add_arrays()

// The arguments of add_arrays converted: row i is the document {"id":
// ids[i], "metadata": metadatas[i], "chunks": [{"text": texts[i],
// "embedding": embeddings[i]}]} of add, with the same conversions, checked
// row by row in the order id, metadata, text. The texts are views of the
// str objects' UTF-8 forms, which `texts` keeps alive; the embedding rows
// are read straight from the array's buffer.
struct RowBatch {
  // Holding `ids` and `texts` keeps the str objects alive, and with them the views in
  // `chunk_texts`, for as long as the RowBatch lives.
  nb::list ids;
  nb::list texts;
  // Supplies the embedding rows. add_arrays passes its buffer and column count to the index in one
  // call.
  F32Matrix matrix;
  std::vector<Document> documents{};
  std::vector<std::string_view> chunk_texts{};
};

// Converts each argument to a list or matrix, compares the counts, and then converts row by row.
// Nothing here touches the index, so every error raises before any row is added.
RowBatch convert_rows(nb::handle ids, nb::handle texts, nb::handle embeddings,
                      nb::handle metadatas) {
  RowBatch rows{sequence_items(ids, "ids", "str"), sequence_items(texts, "texts", "str"),
                F32Matrix::from(embeddings, "embeddings")};
  std::optional<nb::list> metadata_items;
  if (!metadatas.is_none()) {
    metadata_items = sequence_items(metadatas, "metadatas", "dictionaries or None");
  }
  // The id count sets the expected row count for the other three arguments.
  const std::size_t n = rows.ids.size();
  if (rows.texts.size() != n || rows.matrix.rows() != n ||
      (metadata_items && metadata_items->size() != n)) {
    // Builds the count part of the message. For example, 3 ids, 3 texts and 2 embedding rows give
    // "got 3 ids, 3 texts, 2 embedding rows", with " and N metadatas" appended when metadatas was
    // given.
    std::string counts = std::to_string(n) + " ids, " + std::to_string(rows.texts.size()) +
                         " texts, " + std::to_string(rows.matrix.rows()) + " embedding rows";
    if (metadata_items) counts += " and " + std::to_string(metadata_items->size()) + " metadatas";
    raise(PyExc_ValueError,
          "ids, texts, embeddings and metadatas must have one entry per "
          "document; got " +
              counts);
  }
  rows.documents.resize(n);
  rows.chunk_texts.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // If the id in row 2 is not a str, TypeError is raised after rows 0 and 1 are converted, and
    // still before anything is added.
    rows.documents[i].document_id = str_value(rows.ids[i].ptr(), "'id'");
    if (metadata_items) {
      nb::handle metadata = (*metadata_items)[i];
      // A None entry leaves that document's metadata at its default, the same as omitting the key
      // in add.
      if (!metadata.is_none()) rows.documents[i].metadata = parse_metadata(metadata);
    }
    // Stores a view rather than a copy; it stays valid through `rows.texts`.
    rows.chunk_texts[i] = str_utf8(rows.texts[i], "'text'");
  }
  return rows;
}

// The embedding rows are read without the interpreter lock.
nb::list add_arrays(PyIndex& self, nb::handle ids, nb::handle texts, nb::handle embeddings,
                    nb::handle metadatas) {
  // Conversion happens before the exclusive borrow, so conversion errors leave the flag and the
  // index as they were.
  const RowBatch rows = convert_rows(ids, texts, embeddings, metadatas);
  ExclusiveBorrow borrow(self.flag);
  // The lambda reads only C++ data held in `rows`: documents, views and the matrix buffer. No
  // Python object is used while the interpreter lock is released.
  auto added = without_gil([&] {
    return self.index.upsert_single_chunk_rows(rows.documents, rows.chunk_texts,
                                               rows.matrix.values().data(), rows.matrix.columns());
  });
  // The failure comes back as a value from the unlocked region and is raised here, after the lock
  // is held again. The successful chunk ids are appended in row order.
  if (added.error) py_error(*added.error);
  nb::list out;
  for (std::uint64_t id : added.chunk_ids) out.append(id);
  return out;
}

// ---------------------------------------------------------------- dry runs of add

// The exception py_error raises for `error`, as a value.
nb::object exception_of(const TallowbridgeError& error) {
  nb::object exception;
  try {
    py_error(error);
  } catch (nb::python_error& raised) {
    exception = nb::borrow(raised.value());
  }
  return exception;
}

// The outcome of a dry run: None when every row passes `check(i)`, else
// (the rows before the first that fails, the exception add raises for it).
// The checks run without the interpreter lock.
template <class Check>
nb::object first_refused(std::size_t n, Check&& check) {
  // The loop condition stops at the first failing row. For example, with n = 4 and row 2 failing,
  // the result is (2, the exception for row 2), and row 3 is never checked.
  std::optional<std::pair<std::size_t, TallowbridgeError>> refused;
  without_gil([&] {
    for (std::size_t i = 0; i < n && !refused; ++i) {
      if (Status status = check(i); !status) refused.emplace(i, std::move(status.error()));
    }
  });
  if (!refused) return nb::none();
  // The tuple and the exception object are built only after without_gil has returned, since both
  // need the interpreter lock.
  return nb::make_tuple(refused->first, exception_of(refused->second));
}

// What add(documents) would do on an empty index of this configuration,
// without doing it: None when it adds every document, else (the documents
// it adds before the error, the error as add raises it), with -1 for an
// error raised before any document is added (the argument's type and the
// conversion of every document come first).
nb::object check_add(PyIndex& self, nb::handle documents) {
  // Any error from conversion comes back as (-1, exception) rather than being raised. Only a
  // shared borrow is taken, so the dry run never changes the index.
  std::vector<PendingDocument> pending;
  try {
    pending = convert_documents(documents);
  } catch (nb::python_error& raised) {
    return nb::make_tuple(-1, nb::borrow(raised.value()));
  }
  SharedBorrow borrow(self.flag);
  // One buffer is reused for every document and cleared before each. It gives check_document the
  // embedding length of each chunk.
  std::vector<std::size_t> sizes;
  return first_refused(pending.size(), [&](std::size_t i) {
    sizes.clear();
    for (const ChunkInput& chunk : pending[i].chunks) sizes.push_back(chunk.embedding.size());
    return self.index.check_document(pending[i].document, sizes);
  });
}

// The same for add_arrays(ids, texts, embeddings, metadatas), counting rows.
nb::object check_add_arrays(PyIndex& self, nb::handle ids, nb::handle texts,
                            nb::handle embeddings, nb::handle metadatas) {
  std::optional<RowBatch> rows;
  try {
    rows.emplace(convert_rows(ids, texts, embeddings, metadatas));
  } catch (nb::python_error& raised) {
    return nb::make_tuple(-1, nb::borrow(raised.value()));
  }
  SharedBorrow borrow(self.flag);
  // Every row is one chunk of the same width, so a one-element list serves all rows. For example,
  // embeddings of shape (5, 384) check each of the 5 documents as a single 384-wide chunk.
  const std::size_t columns[] = {rows->matrix.columns()};
  return first_refused(rows->documents.size(), [&](std::size_t i) {
    return self.index.check_document(rows->documents[i], columns);
  });
}

// ---------------------------------------------------------------- other methods

void init_index(PyIndex* self, std::uint64_t dimension, const std::string& metric_name,
                const std::string& encoding_name, const std::string& concurrency) {
  // All three names are parsed before anything is built, so a bad name raises with `self` still
  // unconstructed.
  const VectorMetric metric = parse_metric_name(metric_name);
  const VectorEncoding encoding = parse_encoding_name(encoding_name);
  const bool waits = parse_concurrency(concurrency);
  // unwrap raises on a configuration the index refuses, before the placement new below. In that
  // case no PyIndex is ever constructed in `self`.
  auto index = unwrap(ExactVectorIndex::try_with_config(dimension, metric, encoding));
  // `self` is raw storage handed over by nanobind's __init__, so the object is built in place. The
  // flag starts default-constructed.
  new (self) PyIndex{{}, std::move(index)};
  // The wait mode parsed from `concurrency` is applied to the flag after construction.
  self->flag.set_waits(waits);
}

// A read-only property: `Getter` of the index under a shared borrow.
template <auto Getter>
auto read_property(PyIndex& self) {
  // Calls the member function named by the template argument under a shared borrow. This serves
  // dimension, the three chunk counts and __len__.
  SharedBorrow borrow(self.flag);
  return (self.index.*Getter)();
}

std::uint64_t delete_document(PyIndex& self, const std::string& document_id) {
  // Deletion takes the exclusive borrow and runs without the interpreter lock. It returns the
  // index's count as a plain number, with no unwrap.
  ExclusiveBorrow borrow(self.flag);
  return without_gil([&] { return self.index.delete_document(document_id); });
}

// Copies the compaction report field by field; each dictionary key has the same name as the field
// it comes from.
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

nb::dict compact(PyIndex& self) {
  ExclusiveBorrow borrow(self.flag);
  // unwrap runs after the lock is back, so a failed compaction raises as a Python exception.
  return compaction_report_to_py(unwrap(without_gil([&] { return self.index.compact(); })));
}

nb::list keyword_search(PyIndex& self, const std::string& text, std::uint64_t limit,
                        nb::handle where) {
  // The filter is parsed before the borrow is taken. An empty optional is passed as a null filter
  // pointer.
  std::optional<Filter> filter = parse_where(where);
  SharedBorrow borrow(self.flag);
  auto hits = unwrap(without_gil(
      [&] { return self.index.keyword_search(text, filter ? &*filter : nullptr, limit); }));
  // The hits are converted while the shared borrow is still held, since `borrow` lives until
  // return.
  return keyword_hits_to_py(self.index, hits);
}

// ---------------------------------------------------------------- split collections

nb::dict statistics_to_py(const Bm25Statistics& statistics) {
  // Produces the dictionary shape that statistics_from_py reads back, so the result of
  // keyword_statistics can be passed, alone or summed, to keyword_search_with_statistics.
  nb::dict frequencies;
  for (const auto& [term, df] : statistics.document_frequencies) frequencies[py_str(term)] = df;
  nb::dict d;
  d["active_chunks"] = statistics.active_chunks;
  d["total_active_length"] = statistics.total_active_length;
  d["document_frequencies"] = frequencies;
  return d;
}

// Only ints pass the PyLong_Check, and bool does too, as an int subclass. Negative or too-large
// values make PyLong_AsUnsignedLongLong set an error.
std::uint64_t statistics_count(nb::handle value, const char* what) {
  if (!PyLong_Check(value.ptr())) {
    raise(PyExc_TypeError, std::string(what) + " must be an int");
  }
  const unsigned long long count = PyLong_AsUnsignedLongLong(value.ptr());
  // The -1 result is ambiguous: 2**64-1 converts to the same value with no error set. So the code
  // raises only when PyErr_Occurred confirms that a failure happened.
  if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  return count;
}

// The dictionary keyword_statistics returns (or the sum of several).
Bm25Statistics statistics_from_py(nb::handle statistics) {
  if (!PyDict_Check(statistics.ptr())) raise(PyExc_TypeError, "statistics must be a dictionary");
  Bm25Statistics out;
  nb::object active = nb::borrow(item(statistics, "active_chunks"));
  if (!active.is_valid()) missing_key("active_chunks");
  out.active_chunks = statistics_count(active, "active_chunks");
  nb::object length = nb::borrow(item(statistics, "total_active_length"));
  if (!length.is_valid()) missing_key("total_active_length");
  out.total_active_length = statistics_count(length, "total_active_length");
  nb::object frequencies = nb::borrow(item(statistics, "document_frequencies"));
  if (!frequencies.is_valid()) missing_key("document_frequencies");
  if (!PyDict_Check(frequencies.ptr())) {
    raise(PyExc_TypeError, "document_frequencies must be a dictionary");
  }
  // Every term must be a str and every frequency a non-negative int that fits in 64 bits. A dict
  // cannot repeat a term, so each entry is written once.
  for (auto [term, df] : nb::borrow<nb::dict>(frequencies)) {
    out.document_frequencies[str_value(term.ptr(), "'term'")] =
        statistics_count(df, "a document frequency");
  }
  return out;
}

nb::dict keyword_statistics(PyIndex& self, const std::string& text) {
  SharedBorrow borrow(self.flag);
  return statistics_to_py(
      unwrap(without_gil([&] { return self.index.keyword_statistics(text); })));
}

nb::list keyword_search_with_statistics(PyIndex& self, const std::string& text,
                                        nb::handle statistics, std::uint64_t limit,
                                        nb::handle where) {
  // The statistics and the filter are both converted before the shared borrow, so malformed input
  // raises without touching the flag.
  const Bm25Statistics supplied = statistics_from_py(statistics);
  std::optional<Filter> filter = parse_where(where);
  SharedBorrow borrow(self.flag);
  auto hits = unwrap(without_gil([&] {
    return self.index.keyword_search_with_statistics(text, limit, filter ? &*filter : nullptr,
                                                     supplied);
  }));
  return keyword_hits_to_py(self.index, hits);
}

// The path is parsed before the exclusive borrow is taken. The directory is then written without
// the interpreter lock.
nb::dict save(PyIndex& self, nb::handle path, bool include_bm25) {
  const std::string root = parse_path(path);
  ExclusiveBorrow borrow(self.flag);
  auto report = unwrap(without_gil([&] { return save_to_dir(self.index, root, include_bm25); }));
  return file_size_report_to_py(report);
}

// load() into a new instance of `cls`: Index or a Python subclass of it.
nb::object load_as(nb::handle cls, nb::handle path, const std::string& concurrency) {
  nb::handle index_type = nb::type<PyIndex>();
  if (!PyType_Check(cls.ptr()) ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                        reinterpret_cast<PyTypeObject*>(index_type.ptr()))) {
    raise(PyExc_TypeError, "cls must be Index or a subclass of it");
  }
  const std::string root = parse_path(path);
  const bool waits = parse_concurrency(concurrency);
  // The load runs without the interpreter lock and needs no borrow, since the object it fills is
  // new. new_instance_of receives the wait mode parsed from `concurrency`.
  return new_instance_of<PyIndex>(cls, waits,
                                  unwrap(without_gil([&] { return load_from_dir(root); })));
}

// Plain load, which is load_as with Index itself as the class.
nb::object load(nb::handle path, const std::string& concurrency) {
  return load_as(nb::type<PyIndex>(), path, concurrency);
}

nb::str metric(PyIndex& self) {
  SharedBorrow borrow(self.flag);
  // Returns the Python-facing name of the metric rather than the enum.
  return py_text(python_name(self.index.metric()));
}

nb::str encoding(PyIndex& self) {
  SharedBorrow borrow(self.flag);
  return py_text(python_name(self.index.encoding()));
}

nb::str index_repr(PyIndex& self) {
  // The lambda builds text such as "Index(dimension=384, metric='cosine', encoding='i8',
  // active_chunks=10, tombstoned_chunks=2)". The {!r} fields quote the names.
  return describe_shared(self, "Index", [&] {
    const ExactVectorIndex& index = self.index;
    return nb::str(
               "Index(dimension={}, metric={!r}, encoding={!r}, active_chunks={}, "
               "tombstoned_chunks={})")
        .format(index.dimension(), py_text(python_name(index.metric())),
                py_text(python_name(index.encoding())), index.active_chunk_count(),
                index.tombstoned_chunk_count());
  });
}

// ---------------------------------------------------------------- batch searches

// One search per row of `queries`: result i is what search(queries[i], ...)
// returns.
nb::list search_batch(PyIndex& self, nb::handle queries, std::uint64_t limit, nb::handle where) {
  // The matrix and the filter are converted first. The same filter and limit apply to every query
  // row.
  const F32Matrix matrix = F32Matrix::from(queries, "queries");
  std::optional<Filter> filter = parse_where(where);
  SharedBorrow borrow(self.flag);
  auto results = unwrap(without_gil([&] {
    return self.index.search_batch(matrix.values(), matrix.rows(), limit,
                                   filter ? &*filter : nullptr);
  }));
  nb::list out;
  for (const auto& hits : results) out.append(search_hits_to_py(self.index, hits));
  return out;
}

// One hybrid search per (texts[i], queries[i]): result i is what
// hybrid_search(texts[i], queries[i], ...) returns.
nb::list hybrid_search_batch(PyIndex& self, nb::handle texts, nb::handle queries,
                             std::uint64_t limit, nb::handle where,
                             std::optional<std::uint64_t> vector_candidates,
                             std::optional<std::uint64_t> keyword_candidates, double alpha) {
  // Narrows alpha once, so the same float is used both to build the query and to convert the hits.
  const float alpha32 = static_cast<float>(alpha);
  nb::list text_items = sequence_items(texts, "texts", "str");
  // The texts are copied into std::strings, so the unlocked search reads only C++ data.
  std::vector<std::string> text_values(text_items.size());
  for (std::size_t i = 0; i < text_values.size(); ++i) {
    text_values[i] = str_value(text_items[i].ptr(), "'text'");
  }
  std::optional<Filter> filter = parse_where(where);
  const F32Matrix matrix = F32Matrix::from(queries, "queries");
  // For example, 3 texts with a (2, d) queries array raise "got 3 texts and 2 query rows".
  if (matrix.rows() != text_values.size()) {
    raise(PyExc_ValueError, "texts and queries must have one entry per query; got " +
                                std::to_string(text_values.size()) + " texts and " +
                                std::to_string(matrix.rows()) + " query rows");
  }
  // The first two arguments are left empty. The per-query texts and vectors are passed separately
  // to hybrid_search_batch, and this query carries only the settings shared by all queries.
  const HybridQuery shared = build_hybrid_query({}, {}, limit, std::move(filter), vector_candidates,
                                                keyword_candidates, alpha32);
  SharedBorrow borrow(self.flag);
  auto results = unwrap(without_gil(
      [&] { return self.index.hybrid_search_batch(shared, text_values, matrix.values()); }));
  nb::list out;
  for (const auto& hits : results) out.append(hybrid_hits_to_py(self.index, hits, alpha32));
  return out;
}

// The engine behind the shared search methods.
struct IndexSearch {
  using Owner = PyIndex;
  // Static hooks used by the VectorSearchMethod and HybridSearchMethod templates. `open` and
  // `rows` both return the single ExactVectorIndex unchanged.
  static const ExactVectorIndex& open(PyIndex& self) { return self.index; }
  static const ExactVectorIndex& rows(const ExactVectorIndex& index) { return index; }
  static Result<std::vector<SearchHit>> vector_search(const ExactVectorIndex& index,
                                                      const SearchQuery& query) {
    return index.search(query);
  }
  static Result<std::vector<HybridHit>> hybrid_search(const ExactVectorIndex& index,
                                                      const HybridQuery& query) {
    return index.hybrid_search(query);
  }
};

}  // namespace

// Defines the Python class Index, binding each function above with keyword-only options and
// explicit signatures. The methods whose names start with an underscore are the dry runs and the
// class-aware loader. `__len__` reuses active_chunk_count, so tombstoned chunks are not counted.
void register_index(nb::module_& m) {
  nb::class_<PyIndex>(m, "Index")
      .def("__init__", &init_index, "dimension"_a, "metric"_a = "cosine", "encoding"_a = "i8",
           nb::kw_only(), "concurrency"_a = "raise",
           nb::sig("def __init__(self, dimension, metric=\"cosine\", encoding=\"i8\", *, "
                   "concurrency=\"raise\")"))
      .def(ConcurrencyProperty<PyIndex>())
      .def_prop_ro("dimension", &read_property<&ExactVectorIndex::dimension>)
      .def_prop_ro("metric", &metric)
      .def_prop_ro("encoding", &encoding)
      .def_prop_ro("active_chunk_count", &read_property<&ExactVectorIndex::active_chunk_count>)
      .def_prop_ro("total_chunk_count", &read_property<&ExactVectorIndex::total_chunk_count>)
      .def_prop_ro("tombstoned_chunk_count",
                   &read_property<&ExactVectorIndex::tombstoned_chunk_count>)
      .def("add", &add, "documents"_a.none(), nb::sig("def add(self, documents)"),
           "Adds documents; returns [{'id': ..., 'chunk_ids': [...]}, ...].")
      .def("delete_document", &delete_document, "document_id"_a,
           nb::sig("def delete_document(self, document_id)"),
           "Tombstones a document's chunks; returns how many were tombstoned.")
      .def("compact", &compact, nb::sig("def compact(self)"),
           "Reclaims tombstoned chunks; returns the compaction report.")
      .def(VectorSearchMethod<IndexSearch>("search"))
      .def("keyword_search", &keyword_search, "text"_a, nb::kw_only(), "limit"_a = 10,
           "where"_a.none() = nb::none(),
           nb::sig("def keyword_search(self, text, *, limit=10, where=None)"),
           "BM25 keyword search; hits best first.")
      .def(HybridSearchMethod<IndexSearch>())
      .def("keyword_statistics", &keyword_statistics, "text"_a,
           nb::sig("def keyword_statistics(self, text)"),
           "The BM25 collection statistics for the terms of `text`: active_chunks, "
           "total_active_length and document_frequencies.")
      .def("keyword_search_with_statistics", &keyword_search_with_statistics, "text"_a,
           "statistics"_a.none(), nb::kw_only(), "limit"_a = 10, "where"_a.none() = nb::none(),
           nb::sig("def keyword_search_with_statistics(self, text, statistics, *, limit=10, "
                   "where=None)"),
           "keyword_search scored with the given collection statistics (for example those "
           "of several indexes summed) instead of this index's own.")
      .def("add_arrays", &add_arrays, "ids"_a.none(), "texts"_a.none(), "embeddings"_a.none(),
           "metadatas"_a.none() = nb::none(),
           nb::sig("def add_arrays(self, ids, texts, embeddings, metadatas=None)"),
           "Adds one single-chunk document per row of a 2-D float32 array; returns the new "
           "chunk ids in row order.")
      .def("_check_add", &check_add, "documents"_a.none(), nb::sig("def _check_add(self, documents)"),
           "What add(documents) would do on an empty index of this configuration, without "
           "doing it: None when it adds every document, else (documents added before the "
           "error or -1, the error add raises).")
      .def("_check_add_arrays", &check_add_arrays, "ids"_a.none(), "texts"_a.none(),
           "embeddings"_a.none(), "metadatas"_a.none() = nb::none(),
           nb::sig("def _check_add_arrays(self, ids, texts, embeddings, metadatas=None)"),
           "The dry run of add_arrays, as _check_add is that of add, counting rows.")
      .def("search_batch", &search_batch, "queries"_a.none(), nb::kw_only(), "limit"_a = 10,
           "where"_a.none() = nb::none(),
           nb::sig("def search_batch(self, queries, *, limit=10, where=None)"),
           "Exact vector search for each row of a 2-D array; one hit list per row.")
      .def("hybrid_search_batch", &hybrid_search_batch, "texts"_a.none(), "queries"_a.none(),
           nb::kw_only(), "limit"_a = 10, "where"_a.none() = nb::none(),
           "vector_candidates"_a.none() = nb::none(), "keyword_candidates"_a.none() = nb::none(),
           "alpha"_a = 0.6,
           nb::sig("def hybrid_search_batch(self, texts, queries, *, limit=10, where=None, "
                   "vector_candidates=None, keyword_candidates=None, alpha=0.6)"),
           "Hybrid search for each (text, row) pair; one hit list per query.")
      .def("save", &save, "path"_a, nb::kw_only(), "include_bm25"_a = true,
           nb::sig("def save(self, path, *, include_bm25=True)"),
           "Saves the index to a directory; returns the file-size report.")
      .def_static("load", &load, "path"_a, nb::kw_only(), "concurrency"_a = "raise",
                  nb::sig("def load(path, *, concurrency=\"raise\")"), "Loads a saved index.")
      .def_static("_load_as", &load_as, "cls"_a, "path"_a, nb::kw_only(), "concurrency"_a = "raise",
                  nb::sig("def _load_as(cls, path, *, concurrency=\"raise\")"),
                  "load() into a new instance of cls, Index or a subclass of it.")
      .def_static("validate", &validate_directory, "path"_a, nb::sig("def validate(path)"),
                  "Verifies a saved index without changing it.")
      .def("__len__", &read_property<&ExactVectorIndex::active_chunk_count>,
           nb::sig("def __len__(self)"), "The number of live chunks.")
      .def("__repr__", &index_repr, nb::sig("def __repr__(self)"));
}

}  // namespace tallowbridge::python
