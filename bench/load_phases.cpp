// Time of each phase of loading an index directory, to see where a load
// spends its time beside reading and hashing the files.
//
//   build-bench/load_phases DIRECTORY [--whole]
//
// With --whole, only the whole load is timed (for a profiler); with
// --save OUT, the loaded index is then saved to OUT and the save timed.
//
// (Save one with `python3 bench/persistence_bench.py --dir PATH`, which keeps
// PATH/index.)
#include <chrono>
#include <cstdio>
#include <string>

#include "core/corpus/corpus_index.h"
#include "core/corpus/written_records.h"
#include "core/keyword/bm25.h"
#include "core/storage/file_io.h"
#include "core/storage/index_directory.h"
#include "core/storage/payload_files.h"
#include "core/vector/scoring.h"

using namespace tallowbridge;

namespace {

// Seconds on the steady clock since its epoch. Only differences between two calls mean anything.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs `f` and prints its label with the elapsed milliseconds. On a failed result it prints the
// error message and exits with status 1. The time is printed before the check, so a failing phase
// still shows how long it took. The result is returned for later phases to use.
template <class F>
auto timed(const char* label, F&& f) {
  const double start = now();
  auto result = f();
  std::printf("%-34s %9.1f ms\n", label, (now() - start) * 1e3);
  if (!result) {
    std::printf("  failed: %s\n", result.error().message().c_str());
    std::exit(1);
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // There are three accepted forms: the directory alone, the directory and `--whole`, or the
  // directory, `--save` and an output path. Any other argument count or flag prints the usage and
  // returns 2.
  const bool whole_only = argc == 3 && std::string(argv[2]) == "--whole";
  const bool save = argc == 4 && std::string(argv[2]) == "--save";
  if (argc != 2 && !whole_only && !save) {
    std::fprintf(stderr, "usage: %s DIRECTORY [--whole | --save OUT]\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  if (whole_only) {
    timed("whole load_from_dir", [&] { return load_from_dir(root); });
    return 0;
  }
  if (save) {
    auto index = timed("whole load_from_dir", [&] { return load_from_dir(root); });
    timed("save_to_dir", [&] { return save_to_dir(*index, argv[3], true); });
    return 0;
  }
  // The phases below repeat the steps of a load one by one, each step timed, so their sum can be
  // set against the single `load_from_dir` at the end.
  const double start = now();
  auto manifest = timed("manifest", [&] { return read_manifest(root); });
  auto dir = *data_directory(root, *manifest);
  // The checksum result is used only to stop on failure. Its time is the hashing cost that the
  // phase breakdown separates out.
  timed("sha256 of every file", [&] { return validate_snapshot_checksums(dir, *manifest); });
  auto vectors = timed("read vectors.vec", [&] { return read_file(dir + "/vectors.vec"); });
  // Decoding needs the manifest's encoding, row count and dimension together with the raw bytes
  // read in the previous phase.
  timed("decode vectors", [&] {
    return EncodedVectorStore::from_payload_bytes(manifest->vector_encoding, manifest->vector_count,
                                                  manifest->dimension, *vectors);
  });
  auto chunk_bytes = timed("read + unzstd chunks.bin", [&] {
    return read_payload_file(dir + "/chunks.bin", true, manifest->chunk_uncompressed_bytes);
  });
  auto table =
      timed("decode chunks into the table", [&] { return decode_chunk_table(*chunk_bytes); });
  // The keyword index file is read and decoded only when the manifest records one.
  if (manifest->has_bm25) {
    auto bm25_bytes = timed("read + unzstd bm25.bin", [&] {
      return read_payload_file(dir + "/bm25.bin", true, manifest->bm25_uncompressed_bytes);
    });
    timed("decode bm25", [&] { return Bm25Index::from_payload_bytes(*bm25_bytes); });
  }
  auto record_bytes = timed("read + unzstd records.bin", [&] {
    return read_payload_file(dir + "/records.bin", true, manifest->records_uncompressed_bytes);
  });
  // Returns `Result<bool>` so `timed` can treat it like the other phases. The chunk table decoded
  // earlier is moved into the corpus, so this phase must come after the table decode.
  // `finish_load` is called after the records are read.
  timed("read records into the corpus", [&]() -> Result<bool> {
    CorpusIndex corpus = CorpusIndex::start_load(CorpusId::unchecked(manifest->corpus_id),
                                                 manifest->generation, std::move(*table));
    const std::string_view text(reinterpret_cast<const char*>(record_bytes->data()),
                                record_bytes->size());
    // A false result means the records were not in the written form this reader handles. The note
    // printed then says that a full load would take a path these phases do not time.
    const bool written_form = read_written_record_file(text, corpus);
    if (!written_form) std::printf("  (not in written form: the general reader would run)\n");
    corpus.finish_load();
    return written_form;
  });
  std::printf("%-34s %9.1f ms\n", "sum of phases", (now() - start) * 1e3);
  // Runs after the phases have read the same files, so it is timed with those files recently read.
  timed("whole load_from_dir", [&] { return load_from_dir(root); });
  return 0;
}
