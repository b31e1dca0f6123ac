#include "python/exceptions.h"

#include <string>

#include "python/module.h"

namespace nb = nanobind;

namespace tallowbridge::python {
namespace {

PyObject* new_exception(const char* qualified_name, PyObject* base) {
  PyObject* cls = PyErr_NewException(qualified_name, base, nullptr);
  if (cls == nullptr) throw nb::python_error();
  return cls;  // kept alive for the life of the process
}

ExceptionClasses create_exception_classes() {
  ExceptionClasses c{};
  c.tallowbridge_error = new_exception("_native.TallowbridgeError", PyExc_Exception);
  c.dimension_mismatch_error =
      new_exception("_native.DimensionMismatchError", c.tallowbridge_error);
  c.invalid_identity_error = new_exception("_native.InvalidIdentityError", c.tallowbridge_error);
  c.retrieval_capability_unavailable_error =
      new_exception("_native.RetrievalCapabilityUnavailableError", c.tallowbridge_error);
  c.persistence_error = new_exception("_native.PersistenceError", c.tallowbridge_error);
  c.filter_error = new_exception("_native.FilterError", c.tallowbridge_error);
  c.unsupported_format_error =
      new_exception("_native.UnsupportedFormatError", c.tallowbridge_error);
  c.corrupt_index_error = new_exception("_native.CorruptIndexError", c.tallowbridge_error);
  c.graph_error = new_exception("_native.GraphError", c.tallowbridge_error);
  c.invalid_graph_schema_error = new_exception("_native.InvalidGraphSchemaError", c.graph_error);
  c.graph_query_error = new_exception("_native.GraphQueryError", c.graph_error);
  c.graph_cancelled_error = new_exception("_native.GraphCancelledError", c.graph_error);
  c.graph_timeout_error = new_exception("_native.GraphTimeoutError", c.graph_error);
  c.stale_graph_selection_error = new_exception("_native.StaleGraphSelectionError", c.graph_error);
  return c;
}

}  // namespace

const ExceptionClasses& exception_classes() {
  // Function-local static: created once, on first use, under the interpreter lock.
  static const ExceptionClasses classes = create_exception_classes();
  return classes;
}

// Adds the exception classes to the module in their published order.
void register_exceptions(nb::module_& m) {
  const ExceptionClasses& c = exception_classes();
  const std::pair<const char*, PyObject*> ordered[] = {
      {"TallowbridgeError", c.tallowbridge_error},
      {"DimensionMismatchError", c.dimension_mismatch_error},
      {"PersistenceError", c.persistence_error},
      {"FilterError", c.filter_error},
      {"UnsupportedFormatError", c.unsupported_format_error},
      {"CorruptIndexError", c.corrupt_index_error},
      {"InvalidIdentityError", c.invalid_identity_error},
      {"RetrievalCapabilityUnavailableError", c.retrieval_capability_unavailable_error},
      {"GraphError", c.graph_error},
      {"InvalidGraphSchemaError", c.invalid_graph_schema_error},
      {"GraphQueryError", c.graph_query_error},
      {"GraphCancelledError", c.graph_cancelled_error},
      {"GraphTimeoutError", c.graph_timeout_error},
      {"StaleGraphSelectionError", c.stale_graph_selection_error},
  };
  for (const auto& [name, cls] : ordered) m.attr(name) = nb::borrow(cls);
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
      return PyExc_ValueError;
    case ErrorKind::CorruptIndexFile:
      return c.corrupt_index_error;
  }
  return c.tallowbridge_error;
}

void raise(PyObject* cls, const std::string& message) {
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) throw nb::python_error();
  PyErr_SetObject(cls, text);
  Py_DECREF(text);
  throw nb::python_error();
}

void py_error(const TallowbridgeError& error) {
  raise(exception_class_for(error.kind()), error.message());
}

}  // namespace tallowbridge::python
