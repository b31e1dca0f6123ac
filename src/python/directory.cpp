/*
 * Converts a save's per-file size report to a dict that includes a total, and validates an index
 * directory given any path-like object. The path is turned into bytes while the lock is held, and
 * only that native string is used once the lock is released.
 */
#include "python/directory.h"

#include <cstdint>
#include <string>

#include "core/records/types.h"
#include "python/borrow.h"
#include "python/convert.h"

namespace nb = nanobind;

namespace tallowbridge::python {

nb::dict file_size_report_to_py(const IndexFileSizeReport& r) {
  nb::dict d;
  d["manifest_bytes"] = r.manifest_bytes;
  d["vectors_bytes"] = r.vectors_bytes;
  d["chunks_bytes"] = r.chunks_bytes;
  d["records_bytes"] = r.records_bytes;
  d["bm25_bytes"] = r.bm25_bytes;
  d["tombstones_bytes"] = r.tombstones_bytes;
  std::uint64_t total = 0;
  for (std::uint64_t part : {r.manifest_bytes, r.vectors_bytes, r.chunks_bytes, r.records_bytes,
                             r.bm25_bytes, r.tombstones_bytes}) {
    total = saturating_add(total, part);
  }
  d["total_bytes"] = total;
  return d;
}

void validate_directory(nb::handle path) {
  const std::string root = parse_path(path);
  unwrap(without_gil([&] { return validate_dir(root); }));
}

}  // namespace tallowbridge::python
