// The record file (`records.bin` after decompression) through both readers
// that load uses.
//
// The written-form reader takes only the exact text save writes and
// otherwise declines (returns false) without an error of its own; load then
// discards its corpus and uses the general reader, whose errors are the ones
// reported. The reader promises that the general reader gives the same
// result for every text it accepts. Checked here:
//   - written-form accepted  =>  decode_records accepts, with the same record
//     store (corpus id, records) and the same identities, and the two load
//     paths (start_load + written form, and from_parts + identities inserted
//     one by one) build corpora with the same records, identities and
//     validation outcome;
//   - decode_records with its repeated-identity check fails exactly when the
//     unchecked decode followed by load's own insertion of the identities
//     fails, with the same message (load skips the decoder's check on that
//     basis).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/corpus/canonical_json.h"
#include "core/corpus/chunk_table.h"
#include "core/corpus/corpus_index.h"
#include "core/corpus/written_records.h"
#include "core/storage/payload_files.h"
#include "fuzz_common.h"

using namespace tallowbridge;
using namespace tallowbridge::fuzz;

namespace {

constexpr const char* kCorpus = "fuzz-corpus";

// A few chunks whose document ids overlap with record ids the seeds use, so
// that records and documents share names in the corpus's name pool.
const std::vector<StoredChunk>& base_chunks() {
  static const std::vector<StoredChunk> chunks = [] {
    std::vector<StoredChunk> out;
    const char* documents[] = {"doc-1", "doc-2", "r1", "doc-1"};
    for (std::uint64_t i = 0; i < 4; ++i) {
      StoredChunk c;
      c.chunk_id = i;
      c.document_id = documents[i];
      c.text = "text " + std::to_string(i);
      c.deleted = i == 0;
      out.push_back(std::move(c));
    }
    return out;
  }();
  return chunks;
}

std::string state_json(const RecordStore& store, const ChunkIdentityList& identities) {
  return to_canonical_json(PersistedRecordState{store, identities});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text = as_text(bytes);

  auto checked = decode_records(bytes, true);
  auto unchecked = decode_records(bytes, false);
  // The screen that watches the file while it is decompressed stops nothing
  // the reader takes.
  if (first_screen_error(RecordFileScreen(), bytes)) FUZZ_CHECK(!unchecked);
  if (!unchecked) {
    FUZZ_CHECK(!checked);
    FUZZ_CHECK(checked.error() == unchecked.error());
    FUZZ_CHECK(unchecked.error().kind() == ErrorKind::InvalidIndexFormat);
  }

  // The general load path: a corpus from the decoded record store, then the
  // identities taken in one by one, a repeat being an error.
  std::optional<CorpusIndex> general;
  if (unchecked) {
    general.emplace(CorpusIndex::from_parts(CorpusId::unchecked(kCorpus), 7,
                                            unchecked->record_store, base_chunks()));
    std::optional<std::string> repeat;
    for (const auto& [identity, chunk_id] : unchecked->chunk_identities) {
      ChunkIdentity copy = identity;
      if (!general->insert_chunk_identity(std::move(copy), chunk_id)) {
        repeat = "canonical record payload repeats chunk identity " + identity.record_id.str() +
                 "/" + identity.chunk_key.str();
        break;
      }
    }
    FUZZ_CHECK_MSG(checked.has_value() == !repeat.has_value(), repeat.value_or("no repeat"));
    if (repeat) {
      FUZZ_CHECK_MSG(checked.error() == TallowbridgeError(errors::InvalidIndexFormat{*repeat}),
                     describe(checked.error()) + " vs " + *repeat);
      general.reset();
    } else {
      FUZZ_CHECK(*checked == *unchecked);
    }
  }

  // The written-form path.
  CorpusIndex fast = CorpusIndex::start_load(CorpusId::unchecked(kCorpus), 7,
                                             ChunkTable::from_chunks(base_chunks()));
  if (!read_written_record_file(text, fast)) return 0;
  fast.finish_load();

  FUZZ_CHECK_MSG(checked.has_value(), "written form accepted a text the general reader rejects: " +
                                          describe(checked.error()));
  FUZZ_CHECK(general.has_value());
  const PersistedRecordState& state = *checked;

  // Same record store and identities as the general reader decoded.
  const RecordStore fast_store = fast.record_store();
  const ChunkIdentityList fast_identities = fast.chunk_identities();
  FUZZ_CHECK(fast_store.corpus_id == state.record_store.corpus_id);
  FUZZ_CHECK(fast_store == state.record_store);
  FUZZ_CHECK(fast_identities == state.chunk_identities);
  FUZZ_CHECK(state_json(fast_store, fast_identities) ==
             state_json(state.record_store, state.chunk_identities));

  // Same corpus as the general load path builds.
  FUZZ_CHECK(general->record_store() == fast_store);
  FUZZ_CHECK(general->chunk_identities() == fast_identities);
  FUZZ_CHECK(general->record_count() == fast.record_count());
  FUZZ_CHECK(general->chunk_identity_count() == fast.chunk_identity_count());
  auto fast_valid = fast.validate();
  auto general_valid = general->validate();
  FUZZ_CHECK_SAME_OUTCOME(fast_valid, general_valid);
  return 0;
}
