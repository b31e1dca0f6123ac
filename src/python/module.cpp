// The _native extension module: classes, chunk_text, then the exception
// classes, registered in that order.
#include <nanobind/nanobind.h>

#include "python/exceptions.h"
#include "python/module.h"

NB_MODULE(_native, m) {
  using namespace tallowbridge::python;
  register_index(m);
  register_retrieval(m);
  register_chunk_text(m);
  register_exceptions(m);
  register_testing_hooks(m);
}
