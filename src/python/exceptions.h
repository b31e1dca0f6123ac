// Exception classes of the module and the conversion of engine errors into
// them. One table in exceptions.cpp names every class with its base, in the
// order the module publishes them; the classes, the module's attributes and
// its `__all__` (which the package re-exports and registers for pickling)
// are all made from it.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <string>

#include "core/base/error.h"
#include "graph/model/graph_error.h"

namespace tallowbridge::python {

struct ExceptionClasses {
  PyObject* tallowbridge_error;
  PyObject* dimension_mismatch_error;
  PyObject* invalid_identity_error;
  PyObject* retrieval_capability_unavailable_error;
  PyObject* persistence_error;
  PyObject* filter_error;
  PyObject* unsupported_format_error;
  PyObject* corrupt_index_error;
  PyObject* graph_error;
  PyObject* invalid_graph_schema_error;
  PyObject* graph_query_error;
  PyObject* graph_cancelled_error;
  PyObject* graph_timeout_error;
  PyObject* stale_graph_selection_error;
};

// The exception classes, created on first use (requires the interpreter lock).
const ExceptionClasses& exception_classes();

// The Python exception class for a core error kind.
PyObject* exception_class_for(ErrorKind kind);

// The Python exception class for a graph error kind. A graph error wrapping a
// core error raises the class of its graph kind, whatever the core kind.
PyObject* exception_class_for(graph::GraphErrorKind kind);

// Raises the core error as its Python exception (message: the rendered text).
[[noreturn]] void py_error(const TallowbridgeError& error);

// Raises the graph error as its Python exception (message: the rendered text).
[[noreturn]] void py_graph_error(const graph::GraphError& error);

// Raises `cls` with `message`.
[[noreturn]] void raise(PyObject* cls, const std::string& message);

}  // namespace tallowbridge::python
