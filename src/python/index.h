// Conversions of search results shared by the classes that search.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "core/index/index.h"
#include "core/storage/index_directory.h"

namespace tallowbridge::python {

// The file-size report with "total_bytes", the sum of the six sizes.
nanobind::dict file_size_report_to_py(const IndexFileSizeReport& report);

nanobind::list search_hits_to_py(const ExactVectorIndex& index, const std::vector<SearchHit>& hits);
nanobind::list keyword_hits_to_py(const ExactVectorIndex& index, const std::vector<KeywordHit>& hits);
nanobind::list hybrid_hits_to_py(const ExactVectorIndex& index, const std::vector<HybridHit>& hits,
                                 float alpha);
nanobind::dict hybrid_trace_to_py(const HybridHit& hit, float alpha);
// A new hybrid query with candidate counts (None -> 50), the filter, and alpha
// through try_with_alpha (ValueError when invalid).
HybridQuery build_hybrid_query(std::string text, std::vector<float> embedding, std::uint64_t limit,
                               std::optional<Filter> filter,
                               std::optional<std::uint64_t> vector_candidates,
                               std::optional<std::uint64_t> keyword_candidates, float alpha);

}  // namespace tallowbridge::python
