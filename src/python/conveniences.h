// Python conveniences beside the specified members of the classes: context
// managers for the closable classes, and the names len() and repr() use.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

#include "core/vector/vector.h"
#include "python/borrow.h"

namespace tallowbridge::python {

// The names Python callers pass for a metric or an encoding ("cosine", "i8").
std::string_view python_name(VectorMetric metric);
std::string_view python_name(VectorEncoding encoding);

// repr() of `self` as `describe()` formats it under a shared borrow. The
// borrow is tried, never raised: while a writer holds the object the text is
// "Name(<in use>)", so that printing an object never fails.
template <class Owner, class Describe>
nanobind::str describe_shared(Owner& self, const char* name, Describe&& describe) {
  if (!self.flag.try_shared()) return nanobind::str("{}(<in use>)").format(name);
  struct Release {
    BorrowFlag& flag;
    ~Release() { flag.release_shared(); }
  } release{self.flag};
  return describe();
}

// A str from UTF-8 text.
inline nanobind::str py_text(std::string_view text) {
  return nanobind::str(text.data(), text.size());
}

// __enter__ returns the object itself; __exit__ calls `Close` on it (an
// idempotent close) and lets any exception of the block propagate.
template <class Owner, void (*Close)(Owner&)>
struct ClosingContext : nanobind::def_visitor<ClosingContext<Owner, Close>> {
  template <class Class>
  void execute(Class& cls) const {
    cls.def(
           "__enter__",
           [](nanobind::handle_t<Owner> self) { return nanobind::borrow<nanobind::object>(self); },
           nanobind::sig("def __enter__(self)"), "Returns the object itself.")
        .def(
            "__exit__", [](Owner& self, nanobind::args) { Close(self); },
            nanobind::sig("def __exit__(self, *args)"), "Closes the object.");
  }
};

}  // namespace tallowbridge::python
