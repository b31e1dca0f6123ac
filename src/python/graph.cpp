// Query argument conversion, _GraphSelection and _GraphCancellationToken.
#include "python/graph.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/records/types.h"
#include "graph/model/schema.h"
#include "python/conveniences.h"
#include "python/convert.h"
#include "python/exceptions.h"
#include "python/module.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace tallowbridge::python {

// Callers in this document take the selection's borrow before calling this, so close() cannot
// reset the result while the returned reference is in use.
const graph::GraphResult& open_selection(const PyGraphSelection& selection) {
  if (!selection.result) {
    raise(exception_classes().stale_graph_selection_error, "graph selection has been closed");
  }
  return *selection.result;
}

namespace {

// Copies the UTF-8 text into an owned string; `what` names the argument in the error.
std::string utf8(nb::handle value, const char* what) { return std::string(str_utf8(value, what)); }

// The items of a list or tuple (a snapshot: converting items may run code).
std::vector<nb::object> items_of(nb::handle sequence, const char* what) {
  // Only a list or a tuple is accepted, so a generator or another iterable is refused with its
  // type name, e.g. "nodes must be a list, not generator".
  if (!PyList_Check(sequence.ptr()) && !PyTuple_Check(sequence.ptr())) {
    raise(PyExc_TypeError,
          std::string(what) + " must be a list, not " + Py_TYPE(sequence.ptr())->tp_name);
  }
  // Copying into a tuple fixes the item list before any item is converted. Code run during a
  // conversion that mutates the original list cannot shift the items being read.
  nb::object tuple = nb::steal(PySequence_Tuple(sequence.ptr()));
  if (!tuple.is_valid()) throw nb::python_error();
  std::vector<nb::object> out;
  const Py_ssize_t n = PyTuple_GET_SIZE(tuple.ptr());
  out.reserve(static_cast<std::size_t>(n));
  // Each item gets its own reference, so the items outlive the temporary tuple.
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(nb::borrow(PyTuple_GET_ITEM(tuple.ptr(), i)));
  return out;
}

// A fixed-size record given as a tuple or a list. A wrong type or a wrong length raises the same
// TypeError text: a three-item traversal gets the full "(relationship, direction, min_hops,
// max_hops)" message.
std::vector<nb::object> tuple_of(nb::handle value, std::size_t size, const char* what) {
  if (!PyTuple_Check(value.ptr()) && !PyList_Check(value.ptr())) {
    raise(PyExc_TypeError, std::string(what));
  }
  std::vector<nb::object> items = items_of(value, what);
  if (items.size() != size) raise(PyExc_TypeError, std::string(what));
  return items;
}

// A count that must not be negative. Values beyond 64 bits saturate; the
// query's cap checks refuse them with their own message.
std::uint64_t non_negative(nb::handle value, const char* name) {
  if (!PyLong_Check(value.ptr())) {
    raise(PyExc_TypeError,
          std::string(name) + " must be an int, not " + Py_TYPE(value.ptr())->tp_name);
  }
  // overflow becomes -1 or +1 when the int does not fit in a long long, and v is then -1.
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // A -1 with no error set is a real value; it falls through to the negative check below.
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  // Negative values are refused as a graph query error that echoes the value, including values
  // below the long long range (overflow -1). For example, -3 gives "max_hops must be non-negative;
  // received -3; ...".
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    nb::str text = nb::str(value);
    raise(exception_classes().graph_query_error,
          std::string(name) + " must be non-negative; received " + text.c_str() +
              "; pass zero or a positive integer");
  }
  // This is the common case: a value from 0 to LLONG_MAX, returned as is.
  if (overflow == 0) return static_cast<std::uint64_t>(v);
  // overflow is +1 here, so the value is above LLONG_MAX. It is reread as unsigned; beyond 2^64-1
  // the OverflowError is cleared and UINT64_MAX is returned, e.g. 2**70 becomes
  // 18446744073709551615.
  const unsigned long long u = PyLong_AsUnsignedLongLong(value.ptr());
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return UINT64_MAX;
  }
  return u;
}

// NodeType::create checks the text; a refusal raises through unwrap with the engine's error class.
graph::NodeType node_type_of(nb::handle value) {
  return unwrap(graph::NodeType::create(utf8(value, "node type")));
}

// Each traversal is checked in this order: the relationship and direction types, the direction
// value, the relationship name's validity, then min_hops and max_hops. The first failure is the
// one raised.
std::vector<graph::Traverse> convert_traversals(nb::handle traversals) {
  constexpr const char* kShape =
      "graph traversals must be (relationship, direction, min_hops, max_hops) tuples";
  std::vector<graph::Traverse> out;
  for (const nb::object& item : items_of(traversals, "traversals")) {
    std::vector<nb::object> parts = tuple_of(item, 4, kShape);
    std::string relationship = utf8(parts[0], "relationship");
    std::string direction = utf8(parts[1], "direction");
    // Only ASCII letters are lowered, so "Outgoing" and "INCOMING" are accepted while other case
    // variants of non-ASCII text are left alone.
    for (char& ch : direction) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    // The initial value is never used, because the else branch raises.
    graph::Direction parsed = graph::Direction::Outgoing;
    if (direction == "outgoing") {
      parsed = graph::Direction::Outgoing;
    } else if (direction == "incoming") {
      parsed = graph::Direction::Incoming;
    } else {
      raise(exception_classes().graph_query_error,
            "unsupported graph direction '" + direction + "'");
    }
    graph::Traverse step{unwrap(graph::RelationshipType::create(std::move(relationship))), parsed,
                         0, 0};
    step.min_hops = non_negative(parts[2], "traversal min_hops");
    step.max_hops = non_negative(parts[3], "traversal max_hops");
    out.push_back(std::move(step));
  }
  return out;
}

// Each limit only has to be a non-negative int here; upper bounds are left to the query's caps.
void convert_limits(nb::handle limits, graph::GraphQuery& query) {
  std::vector<nb::object> parts = tuple_of(
      limits, 4,
      "graph limits must be a (max_hops, max_visited, max_results, max_working_bytes) tuple");
  query.max_hops = non_negative(parts[0], "max_hops");
  query.max_visited = non_negative(parts[1], "max_visited");
  query.max_results = non_negative(parts[2], "max_results");
  query.max_working_bytes = non_negative(parts[3], "max_working_bytes");
}

// None for either control leaves that field of the request unset.
void convert_controls(nb::handle cancellation, nb::handle timeout_ms, QueryRequest& request) {
  if (!cancellation.is_none()) {
    if (!nb::isinstance<PyGraphCancellationToken>(cancellation)) {
      raise(PyExc_TypeError, "cancellation must be a _GraphCancellationToken or None");
    }
    // The request gets its own CancellationToken assigned from the wrapper's token.
    request.cancellation = nb::cast<PyGraphCancellationToken&>(cancellation).token;
  }
  // timeout_ms follows the same rule, so a negative timeout is a graph query error rather than a
  // TypeError.
  if (!timeout_ms.is_none()) request.timeout_ms = non_negative(timeout_ms, "timeout_ms");
}

graph::GraphScalar scalar_of(nb::handle value) {
  PyObject* obj = value.ptr();
  // Bool is tested before int because Python's bool is a subclass of int; otherwise True would
  // become the integer 1.
  if (PyBool_Check(obj)) return graph::GraphScalar::boolean(obj == Py_True);
  // An int outside the signed 64-bit range, such as 2**63, sets overflow. It then falls through to
  // the TypeError below.
  if (PyLong_Check(obj)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow == 0) return graph::GraphScalar::i64(v);
  } else if (PyUnicode_Check(obj)) {
    return graph::GraphScalar::string(utf8(value, "value"));
  }
  // This is reached both for other types and for ints out of range, with the same message.
  raise(PyExc_TypeError, "graph equality values must be str, int, or bool");
}

}  // namespace

// None in the third slot gives a record node; a str gives a chunk node for that record and key.
// Seeds are converted first, then traversals, limits and controls, so errors surface in that
// order.
QueryRequest convert_nodes_query(nb::handle nodes, nb::handle traversals, nb::handle limits,
                                 nb::handle cancellation, nb::handle timeout_ms) {
  constexpr const char* kShape =
      "graph seed nodes must be (node_type, record_id, chunk_key or None) tuples";
  graph::SeedNodes seed;
  for (const nb::object& item : items_of(nodes, "nodes")) {
    std::vector<nb::object> parts = tuple_of(item, 3, kShape);
    graph::NodeType type = node_type_of(parts[0]);
    RecordId record_id = unwrap(RecordId::create(utf8(parts[1], "record id")));
    if (parts[2].is_none()) {
      seed.nodes.push_back(graph::NodeId::record(std::move(type), std::move(record_id)));
    } else {
      ChunkKey key = unwrap(ChunkKey::create(utf8(parts[2], "chunk key")));
      seed.nodes.push_back(graph::NodeId::chunk(
          std::move(type), ChunkIdentity{std::move(record_id), std::move(key)}));
    }
  }
  // The four zero limits are placeholders that convert_limits overwrites, and both controls start
  // unset.
  QueryRequest request{graph::GraphQuery{std::move(seed), {}, 0, 0, 0, 0}, std::nullopt,
                       std::nullopt};
  request.query.traversals = convert_traversals(traversals);
  convert_limits(limits, request.query);
  convert_controls(cancellation, timeout_ms, request);
  return request;
}

QueryRequest convert_equals_query(nb::handle node_type, nb::handle field, nb::handle values,
                                  nb::handle traversals, nb::handle limits, nb::handle cancellation,
                                  nb::handle timeout_ms) {
  // The field path starts as an unchecked empty placeholder. It is replaced below once its
  // segments are validated.
  graph::SeedEquals seed{node_type_of(node_type), graph::FieldPath::unchecked({}), {}};
  std::vector<FieldName> segments;
  for (const nb::object& name : items_of(field, "field")) {
    segments.push_back(unwrap(FieldName::create(utf8(name, "field name"))));
  }
  // Each segment was already checked as a FieldName; whatever FieldPath::create refuses for the
  // whole path raises through unwrap.
  seed.field = unwrap(graph::FieldPath::create(std::move(segments)));
  // An empty values list gives a seed with no values; it is not refused here.
  for (const nb::object& value : items_of(values, "values")) {
    seed.values.push_back(scalar_of(value));
  }
  QueryRequest request{graph::GraphQuery{std::move(seed), {}, 0, 0, 0, 0}, std::nullopt,
                       std::nullopt};
  request.query.traversals = convert_traversals(traversals);
  convert_limits(limits, request.query);
  convert_controls(cancellation, timeout_ms, request);
  return request;
}

namespace {

// Builds materialize()'s dictionaries straight from the result's ordinals
// with the C API. Every dict and list is an object of its own, but the str
// objects are made once per call and shared: the keys (interned), and the
// node types, record ids, chunk keys, relationship names and field names,
// each cached by node or relationship ordinal as first met.
class SelectionWriter {
 public:
  // relationships_ is sized to the storage's relationship count so relationship() can index it
  // directly. Its entries are filled lazily.
  explicit SelectionWriter(const graph::GraphResult& result)
      : storage_(*result.storage), relationships_(storage_.relationships().size()) {}

  // The match's edges are read from result.path_edges at path_begin up to depth entries. For
  // example, path_begin 10 and depth 2 reads the entries at 10 and 11.
  nb::object match(const graph::GraphResult& result, std::size_t i) {
    const graph::MatchEntry& entry = result.matches[i];
    nb::object path = steal(PyList_New(0));
    const std::uint64_t edge_count = storage_.edge_count();
    for (std::uint64_t k = entry.path_begin; k < entry.path_begin + entry.depth; ++k) {
      const std::uint32_t edge = result.path_edges[k];
      if (edge >= edge_count) continue;  // no such edge: skipped
      const nb::object item = path_edge(edge);
      if (PyList_Append(path.ptr(), item.ptr()) != 0) throw nb::python_error();
    }
    // "depth" is entry.depth even when an edge was skipped above, so the path list can be shorter
    // than depth.
    nb::object out = steal(PyDict_New());
    set(out, keys().node, node(entry.node));
    set(out, keys().depth, steal(PyLong_FromUnsignedLongLong(entry.depth)));
    set(out, keys().path, path);
    return out;
  }

 private:
  // The keys are built once, on the first keys() call; their interned strings are never released.
  struct Keys {
    PyObject* node_type = intern("node_type");
    PyObject* record_id = intern("record_id");
    PyObject* chunk_key = intern("chunk_key");
    PyObject* relationship = intern("relationship");
    PyObject* source = intern("source");
    PyObject* target = intern("target");
    PyObject* occurrence_ordinal = intern("occurrence_ordinal");
    PyObject* provenance = intern("provenance");
    PyObject* schema_rule_index = intern("schema_rule_index");
    PyObject* source_record_id = intern("source_record_id");
    PyObject* source_field = intern("source_field");
    PyObject* derived_inverse = intern("derived_inverse");
    PyObject* built_in = intern("built_in");
    PyObject* node = intern("node");
    PyObject* depth = intern("depth");
    PyObject* path = intern("path");

    static PyObject* intern(const char* text) {
      PyObject* key = PyUnicode_InternFromString(text);
      if (key == nullptr) throw nb::python_error();
      return key;  // kept for the life of the process
    }
  };
  // If an intern fails, the exception propagates and C++ runs the initialization again on the next
  // call.
  static const Keys& keys() {
    static const Keys k;
    return k;
  }

  struct NodeStrings {
    nb::object node_type, record_id, chunk_key;  // chunk_key: None for record nodes
  };
  struct RelationshipStrings {
    nb::object type;
    std::vector<nb::object> field;  // the source field's segments
    // relationships_ is preallocated, so this flag tells filled entries from empty ones.
    bool ready = false;
  };

  // Takes ownership of a new reference and turns a null from a failed C API call into the pending
  // Python error.
  static nb::object steal(PyObject* object) {
    if (object == nullptr) throw nb::python_error();
    return nb::steal(object);
  }
  static nb::object text(std::string_view s) {
    return steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
  }
  static void set(const nb::object& dict, PyObject* key, const nb::object& value) {
    if (PyDict_SetItem(dict.ptr(), key, value.ptr()) != 0) throw nb::python_error();
  }
  // This overload takes borrowed pointers such as Py_True. PyDict_SetItem adds its own reference
  // in both overloads.
  static void set(const nb::object& dict, PyObject* key, PyObject* value) {
    if (PyDict_SetItem(dict.ptr(), key, value) != 0) throw nb::python_error();
  }

  // Strings are built once per node ordinal and reused for later meetings. Node-type strings are
  // shared further, keyed by the NodeType's address in storage.
  const NodeStrings& strings_of(std::uint32_t ordinal) {
    auto [it, inserted] = nodes_.try_emplace(ordinal);
    if (inserted) {
      NodeStrings& s = it->second;
      const graph::NodeType& type = storage_.node_type(ordinal);
      auto [t, new_type] = node_types_.try_emplace(&type);
      // The key is the address: two NodeType objects with equal text at different addresses get
      // separate str objects.
      if (new_type) t->second = text(type.view());
      s.node_type = t->second;
      s.record_id = text(storage_.node_record_id(ordinal));
      s.chunk_key = storage_.is_chunk_node(ordinal) ? text(storage_.node_chunk_key(ordinal))
                                                    : nb::none();
    }
    return it->second;
  }

  // Each call makes a fresh dictionary, so a node met twice gives two distinct dictionaries that
  // share their str values.
  nb::object node(std::uint32_t ordinal) {
    const NodeStrings& s = strings_of(ordinal);
    nb::object out = steal(PyDict_New());
    set(out, keys().node_type, s.node_type);
    set(out, keys().record_id, s.record_id);
    set(out, keys().chunk_key, s.chunk_key);
    return out;
  }

  // index must be below the storage's relationship count, the size relationships_ was given.
  const RelationshipStrings& relationship(std::uint32_t index) {
    RelationshipStrings& r = relationships_[index];
    if (!r.ready) {
      const graph::RelationshipInfo& info = storage_.relationships()[index];
      r.type = text(info.type.view());
      if (info.source_field) {
        for (const FieldName& name : info.source_field->segments()) {
          r.field.push_back(text(name.view()));
        }
      }
      r.ready = true;
    }
    return r;
  }

  // An edge becomes a dictionary of its relationship name, its source and target node
  // dictionaries, its occurrence ordinal and a provenance dictionary.
  nb::object path_edge(std::uint32_t edge) {
    const graph::EdgeRecord& record = storage_.edge_record(edge);
    const std::uint32_t index = storage_.relationship_index_of_edge(edge);
    const graph::RelationshipInfo& info = storage_.relationships()[index];
    const RelationshipStrings& r = relationship(index);

    // source_field is None when the relationship has none. Otherwise each edge gets a new list
    // holding the cached segment strings.
    nb::object field = nb::none();
    if (info.source_field) {
      field = steal(PyList_New(static_cast<Py_ssize_t>(r.field.size())));
      for (std::size_t i = 0; i < r.field.size(); ++i) {
        // PyList_SET_ITEM takes over a reference, so each cached str gets an extra one first; the
        // cache keeps its own.
        PyList_SET_ITEM(field.ptr(), static_cast<Py_ssize_t>(i), r.field[i].inc_ref().ptr());
      }
    }
    // The provenance record is the source's, or the target's for a derived
    // inverse edge.
    const std::uint32_t owner = info.derived_inverse ? record.target : record.source;
    // Holds the schema rule index, the owning node's record id, the source field and the
    // derived_inverse and built_in flags.
    nb::object provenance = steal(PyDict_New());
    set(provenance, keys().schema_rule_index,
        steal(PyLong_FromUnsignedLong(info.schema_rule_index)));
    set(provenance, keys().source_record_id, strings_of(owner).record_id);
    set(provenance, keys().source_field, field);
    set(provenance, keys().derived_inverse, info.derived_inverse ? Py_True : Py_False);
    set(provenance, keys().built_in, info.built_in ? Py_True : Py_False);

    nb::object out = steal(PyDict_New());
    set(out, keys().relationship, r.type);
    set(out, keys().source, node(record.source));
    set(out, keys().target, node(record.target));
    set(out, keys().occurrence_ordinal, steal(PyLong_FromUnsignedLong(record.occurrence)));
    set(out, keys().provenance, provenance);
    return out;
  }

  // Points into the result's storage, so the writer must not outlive the result; materialize
  // scopes it to a block.
  const graph::GraphStorage& storage_;
  std::unordered_map<std::uint32_t, NodeStrings> nodes_;
  std::unordered_map<const graph::NodeType*, nb::object> node_types_;
  std::vector<RelationshipStrings> relationships_;
};

// Pauses Python's cyclic garbage collector while it lives. Building a large
// result creates millions of containers, and each collection that their
// allocations trigger would walk all of them again (most of the time such a
// build would take); none of them can be garbage while they are built. No
// other thread runs Python meanwhile, since the interpreter lock is held
// throughout and no Python code runs.
class CollectorPause {
 public:
  // PyGC_Disable returns the previous state. The collector is re-enabled only if it was on, so one
  // already switched off stays off.
  CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  // Copies are forbidden so the collector is re-enabled at most once.
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

// The shared borrow is held for the whole build, so close() cannot drop the result meanwhile; the
// collector pause starts after the closed check.
nb::dict materialize(PyGraphSelection& self) {
  SharedBorrow borrow(self.flag);
  const graph::GraphResult& result = open_selection(self);
  const CollectorPause pause;
  nb::list matches;
  {
    // The writer and its caches end with this block. The cached strings stay alive through the
    // dictionaries that hold them.
    SelectionWriter writer(result);
    for (std::size_t i = 0; i < result.match_count(); ++i) {
      const nb::object entry = writer.match(result, i);
      if (PyList_Append(matches.ptr(), entry.ptr()) != 0) throw nb::python_error();
    }
  }
  // The counts come from the result, but projected_chunk_count comes from the selection, which
  // still has it after closing.
  nb::dict trace;
  trace["seed_count"] = result.seed_count;
  trace["visited_states"] = result.visited_states;
  trace["traversed_edges"] = result.traversed_edges;
  trace["result_count"] = result.result_count;
  trace["diagnostics"] = result.diagnostics;
  trace["projected_chunk_count"] = self.projected_chunk_count;
  nb::dict out;
  out["corpus_id"] = result.corpus_id;
  out["generation"] = result.generation;
  out["matches"] = std::move(matches);
  // "truncated" is the reason's name when the traversal stopped at a cap, and None otherwise.
  if (result.truncated) {
    out["truncated"] = std::string(graph::truncation_reason_name(*result.truncated));
  } else {
    out["truncated"] = nb::none();
  }
  out["trace"] = std::move(trace);
  return out;
}

// The exclusive borrow ensures no shared borrow (materialize, len or a selection search) is active
// while the result and projection are dropped. A second close resets optionals that are already
// empty.
void selection_close(PyGraphSelection& self) {
  ExclusiveBorrow borrow(self.flag);
  self.result.reset();
  self.prepared.reset();
}

// Unlike the other accessors this one does not raise on a closed selection; it reports it.
bool selection_closed(PyGraphSelection& self) {
  SharedBorrow borrow(self.flag);
  return !self.result.has_value();
}

// This stays readable after close, since close does not reset it.
std::uint64_t selection_projected_chunk_count(PyGraphSelection& self) {
  SharedBorrow borrow(self.flag);
  return self.projected_chunk_count;
}

// The number of matches (the trace's result_count); a closed selection
// raises its closed error.
std::uint64_t selection_len(PyGraphSelection& self) {
  SharedBorrow borrow(self.flag);
  return open_selection(self).result_count;
}

}  // namespace

// Each candidate identity becomes a dictionary of its record_id and chunk_key strings, and the
// three counts are copied unchanged.
nb::dict candidate_projection_to_py(const graph::GraphCandidateProjection& projection) {
  nb::list candidates;
  for (const ChunkIdentity& identity : projection.candidates) {
    nb::dict entry;
    entry["record_id"] = identity.record_id.str();
    entry["chunk_key"] = identity.chunk_key.str();
    candidates.append(std::move(entry));
  }
  nb::dict out;
  out["candidates"] = std::move(candidates);
  out["source_nodes"] = projection.source_nodes;
  out["projected_chunks_before_filter"] = projection.projected_chunks_before_filter;
  out["projected_chunks_after_filter"] = projection.projected_chunks_after_filter;
  return out;
}

// Queries take the token as their cancellation= argument. cancel() sets it, and cancelled reads
// it.
void register_graph_selection(nb::module_& m) {
  nb::class_<PyGraphCancellationToken>(m, "_GraphCancellationToken")
      .def(nb::init<>(), nb::sig("def __init__(self)"), "A new cancellation token, not set.")
      .def(
          "cancel", [](PyGraphCancellationToken& self) { self.token.cancel(); },
          nb::sig("def cancel(self)"),
          "Sets the token: every query holding it fails as soon as it takes a state.")
      .def_prop_ro("cancelled",
                   [](PyGraphCancellationToken& self) { return self.token.is_cancelled(); });

  // No __init__ is bound; selections are made by run_query from a database's query methods.
  nb::class_<PyGraphSelection>(m, "_GraphSelection")
      .def("materialize", &materialize, nb::sig("def materialize(self)"),
           "The query result as a dictionary, built anew at each call.")
      .def_prop_ro("projected_chunk_count", &selection_projected_chunk_count)
      .def("__len__", &selection_len, "The number of matches.")
      .def("close", &selection_close, nb::sig("def close(self)"),
           "Drops the result; later calls do nothing.")
      .def_prop_ro("closed", &selection_closed)
      .def(ClosingContext<PyGraphSelection, &selection_close>());
}

}  // namespace tallowbridge::python
