/*
 * Builds the module's exception hierarchy once from a table, publishes it, and maps core and graph
 * error kinds to those classes. kExceptions drives both creation and registration, so its order
 * fixes the creation order of bases before derived classes as well as the module's __all__.
 * exception_classes() creates the classes on first use and returns the same set afterwards.
 * raise() sets a Python error from a UTF-8 message and throws nb::python_error; py_error and
 * py_graph_error use it to raise the mapped class for an engine error.
 */
#include "python/exceptions.h"

#include <iterator>
#include <string>

#include "python/module.h"

namespace nb = nanobind;

namespace tallowbridge::python {
namespace {

// The exception classes: name, member and base (null: Exception), in the
// order the module publishes them. A base comes before the classes that
// derive from it.
struct ExceptionEntry {
  const char* name;
  // The two pointers to members select the field that receives the created class and, for base, a
  // field already filled by an earlier entry.
  PyObject* ExceptionClasses::* cls;
  PyObject* ExceptionClasses::* base;
};
constexpr ExceptionEntry kExceptions[] = {
    {"TallowbridgeError", &ExceptionClasses::tallowbridge_error, nullptr},
    {"DimensionMismatchError", &ExceptionClasses::dimension_mismatch_error,
     &ExceptionClasses::tallowbridge_error},
    {"PersistenceError", &ExceptionClasses::persistence_error,
     &ExceptionClasses::tallowbridge_error},
    {"FilterError", &ExceptionClasses::filter_error, &ExceptionClasses::tallowbridge_error},
    {"UnsupportedFormatError", &ExceptionClasses::unsupported_format_error,
     &ExceptionClasses::tallowbridge_error},
    {"CorruptIndexError", &ExceptionClasses::corrupt_index_error,
     &ExceptionClasses::tallowbridge_error},
    {"InvalidIdentityError", &ExceptionClasses::invalid_identity_error,
     &ExceptionClasses::tallowbridge_error},
    {"RetrievalCapabilityUnavailableError",
     &ExceptionClasses::retrieval_capability_unavailable_error,
     &ExceptionClasses::tallowbridge_error},
    {"GraphError", &ExceptionClasses::graph_error, &ExceptionClasses::tallowbridge_error},
    {"InvalidGraphSchemaError", &ExceptionClasses::invalid_graph_schema_error,
     &ExceptionClasses::graph_error},
    {"GraphQueryError", &ExceptionClasses::graph_query_error, &ExceptionClasses::graph_error},
    {"GraphCancelledError", &ExceptionClasses::graph_cancelled_error,
     &ExceptionClasses::graph_error},
    {"GraphTimeoutError", &ExceptionClasses::graph_timeout_error, &ExceptionClasses::graph_error},
    {"StaleGraphSelectionError", &ExceptionClasses::stale_graph_selection_error,
     &ExceptionClasses::graph_error},
};
// Assumes ExceptionClasses holds only PyObject* fields, so a field without an entry, or an entry
// too many, fails to compile. The table here has 14 entries.
static_assert(std::size(kExceptions) * sizeof(PyObject*) == sizeof(ExceptionClasses),
              "every exception class has one entry");

ExceptionClasses create_exception_classes() {
  ExceptionClasses c{};
  for (const ExceptionEntry& entry : kExceptions) {
    // Registered as "_native.<Name>": the classes' __module__ is "_native".
    const std::string qualified = std::string("_native.") + entry.name;
    // Reads the partly filled struct, which works only because each base appears earlier in the
    // table. For example, GraphQueryError reads graph_error, which the ninth entry set.
    PyObject* base = entry.base == nullptr ? PyExc_Exception : c.*entry.base;
    PyObject* cls = PyErr_NewException(qualified.c_str(), base, nullptr);
    // PyErr_NewException leaves its error set, and python_error carries it to the caller.
    if (cls == nullptr) throw nb::python_error();
    c.*entry.cls = cls;  // kept alive for the life of the process
  }
  return c;
}

}  // namespace

const ExceptionClasses& exception_classes() {
  // Function-local static: created once, on first use, under the interpreter lock.
  static const ExceptionClasses classes = create_exception_classes();
  return classes;
}

// Adds the exception classes to the module in their published order, and
// their names as the module's __all__.
void register_exceptions(nb::module_& m) {
  const ExceptionClasses& c = exception_classes();
  nb::list names;
  for (const ExceptionEntry& entry : kExceptions) {
    // The borrow gives the module attribute its own reference, separate from the one the struct
    // holds.
    m.attr(entry.name) = nb::borrow(c.*entry.cls);
    names.append(entry.name);
  }
  m.attr("__all__") = names;
}

PyObject* exception_class_for(ErrorKind kind) {
  const ExceptionClasses& c = exception_classes();
  switch (kind) {
    case ErrorKind::InvalidIdentifier:
      return c.invalid_identity_error;
    case ErrorKind::InvalidRecordValue:
    case ErrorKind::InvalidCandidateScopeChunk:
    case ErrorKind::StaleCandidateScope:
    case ErrorKind::MissingEmbedding:
      // These kinds have no class of their own and raise the base TallowbridgeError.
      return c.tallowbridge_error;
    case ErrorKind::DimensionMismatch:
      return c.dimension_mismatch_error;
    case ErrorKind::InvalidRangeFilter:
      return c.filter_error;
    case ErrorKind::UnsupportedEncoding:
    case ErrorKind::InvalidIndexFormat:
      return c.unsupported_format_error;
    case ErrorKind::RetrievalStateUnavailable:
      return c.retrieval_capability_unavailable_error;
    case ErrorKind::Persistence:
      return c.persistence_error;
    case ErrorKind::InvalidQueryParameter:
      // This is the built-in ValueError, so an except clause for TallowbridgeError does not catch
      // it.
      return PyExc_ValueError;
    case ErrorKind::CorruptIndexFile:
      return c.corrupt_index_error;
  }
  // Reached only for a kind outside the listed enumerators.
  return c.tallowbridge_error;
}

PyObject* exception_class_for(graph::GraphErrorKind kind) {
  using graph::GraphErrorKind;
  const ExceptionClasses& c = exception_classes();
  switch (kind) {
    case GraphErrorKind::InvalidSchema:
      return c.invalid_graph_schema_error;
    case GraphErrorKind::InvalidQuery:
    // LimitExceeded shares GraphQueryError with invalid queries.
    case GraphErrorKind::LimitExceeded:
      return c.graph_query_error;
    case GraphErrorKind::StaleGeneration:
      return c.stale_graph_selection_error;
    case GraphErrorKind::Cancelled:
      return c.graph_cancelled_error;
    case GraphErrorKind::TimedOut:
      return c.graph_timeout_error;
    case GraphErrorKind::CoreDimensionMismatch:
      // The class the same core error raises everywhere else, so one except
      // clause catches a wrong embedding length from every search.
      return c.dimension_mismatch_error;
    case GraphErrorKind::Core:
    case GraphErrorKind::InvalidRecord:
    case GraphErrorKind::CoreMissingEmbedding:
    case GraphErrorKind::InvalidSnapshot:
    case GraphErrorKind::IncompatibleVersion:
    case GraphErrorKind::WriterActive:
    case GraphErrorKind::MissingTarget:
      // The remaining kinds raise the base GraphError.
      return c.graph_error;
  }
  return c.graph_error;
}

void raise(PyObject* cls, const std::string& message) {
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) throw nb::python_error();
  // PyErr_SetObject takes its own reference, so the local one is dropped right after.
  PyErr_SetObject(cls, text);
  Py_DECREF(text);
  // Always throws: the error set above travels to the binding layer as a C++ exception.
  throw nb::python_error();
}

void py_error(const TallowbridgeError& error) {
  raise(exception_class_for(error.kind()), error.message());
}

void py_graph_error(const graph::GraphError& error) {
  raise(exception_class_for(error.kind()), error.message());
}

}  // namespace tallowbridge::python
