// The index directory: a published manifest naming one snapshot directory of
// payload files, written by a crash-safe save protocol and read back with
// every check.
//
//   root/
//     manifest.json          the published manifest (replaced by rename)
//     .save.lock             advisory lock serialising saves; always empty
//     manifest.{id}.tmp      a manifest being published
//     .snapshots/{id}/       vectors.vec chunks.bin records.bin tombstones.bin [bm25.bin]
//     vectors.vec ...        payloads of a format-version-1 (legacy) directory
//
// A save writes a fresh snapshot directory, flushes every file and directory,
// verifies sizes and checksums, and only then renames a new manifest over the
// old one; clean-up of older snapshots comes after the rename. A crash at any
// point therefore leaves either the old or the new state published, intact.
// Readers take no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/index/index.h"
#include "core/storage/manifest.h"
#include "core/storage/snapshot_files.h"

namespace tallowbridge {

// "{nanoseconds since the epoch}-{process id}-{process-wide counter}".
Result<std::string> next_snapshot_id();

// Saves `index` as a new snapshot of the directory `root` and publishes it.
// `include_bm25` writes the keyword index when the index has one. A
// `.snapshots` that is a symbolic link or not a directory fails the save
// before anything is written ("create snapshots directory", "not a real
// directory"); the clean-up after publishing removes nothing through a link.
// Loads follow such a link.
Result<IndexFileSizeReport> save_to_dir(const ExactVectorIndex& index, const std::string& root,
                                        bool include_bm25, RetrievalMode retrieval_mode);
inline Result<IndexFileSizeReport> save_to_dir(const ExactVectorIndex& index,
                                               const std::string& root, bool include_bm25 = true) {
  return save_to_dir(index, root, include_bm25, index.mode());
}

// Loads the published snapshot of `root`, verifying everything.
Result<ExactVectorIndex> load_from_dir(const std::string& root);

// Reads and verifies the published snapshot of `root` without keeping it and
// without changing anything on disk.
Status validate_dir(const std::string& root);

// The file sizes of the published snapshot of `root`.
Result<IndexFileSizeReport> persisted_file_sizes(const std::string& root);

}  // namespace tallowbridge
