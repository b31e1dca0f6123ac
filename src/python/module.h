// Registration functions of the parts of the _native module.
#pragma once

#include <nanobind/nanobind.h>

namespace tallowbridge::python {

void register_index(nanobind::module_& m);
void register_retrieval(nanobind::module_& m);
// _GraphCancellationToken and _GraphSelection.
void register_graph_selection(nanobind::module_& m);
void register_graph_database_builder(nanobind::module_& m);
void register_graph_retrieval_database_builder(nanobind::module_& m);
void register_graph_database(nanobind::module_& m);
void register_graph_retrieval_database(nanobind::module_& m);
void register_chunk_text(nanobind::module_& m);
// fuse_hybrid.
void register_fusion(nanobind::module_& m);
void register_exceptions(nanobind::module_& m);
// _ShardedSaveLock and the file-system steps of a sharded index save.
void register_sharded_directory(nanobind::module_& m);
// Fills the private submodule _native._testing.
void register_testing_hooks(nanobind::module_& testing);

}  // namespace tallowbridge::python
