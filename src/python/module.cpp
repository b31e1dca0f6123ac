// The _native extension module: Index, the retrieval database classes, the
// graph classes, chunk_text, the exception classes, then the steps of a
// sharded index save, registered in that order; the test hooks live in the
// private submodule _native._testing.
#include "python/module.h"

#include <nanobind/nanobind.h>

#include "python/exceptions.h"

NB_MODULE(_native, m) {
  using namespace tallowbridge::python;
  register_index(m);
  register_retrieval(m);
  register_graph_selection(m);
  register_graph_database_builder(m);
  register_graph_retrieval_database_builder(m);
  register_graph_database(m);
  register_graph_retrieval_database(m);
  register_chunk_text(m);
  register_fusion(m);
  register_exceptions(m);
  register_sharded_directory(m);
  nanobind::module_ testing = m.def_submodule("_testing");
  register_testing_hooks(testing);
}
