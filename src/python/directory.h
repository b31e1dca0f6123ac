// Index directories as both Index and _RetrievalDatabase present them: the
// file-size report a save returns, and validation, which needs no instance.
#pragma once

#include <nanobind/nanobind.h>

#include "core/storage/index_directory.h"

namespace tallowbridge::python {

// The file-size report with "total_bytes", the sum of the six sizes.
nanobind::dict file_size_report_to_py(const IndexFileSizeReport& report);

// validate(path): verifies the directory at `path` without changing it.
void validate_directory(nanobind::handle path);

}  // namespace tallowbridge::python
