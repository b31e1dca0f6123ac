// The graph snapshot payload of a graph database: the corpus (corpus.bin),
// then the canonical schema bytes (schema.json) and the graph file
// (graph.bin) decoded against that corpus, as load reads them.
//
// Input: a flag byte; a u16 length and that many bytes of corpus.bin; a u16
// length and that many schema bytes; the rest is graph.bin. With bit 0 of
// the flag byte set, the schema hash in graph.bin's header (when the header
// is long enough to hold one) is replaced by the hash of the schema bytes,
// as a damaged directory with refreshed checksums would have it, so that
// changed schemas reach the graph checks. The declared hash (the manifest's)
// is always the schema bytes' own.
//
// Checked:
//   - the corpus: the written-form reader and the general decoder agree (a
//     text the first accepts reads to the same corpus through the second),
//     and an accepted corpus reads back from its own snapshot bytes;
//   - the graph: decoding with the fast edge reader (as load does, from a
//     kept or a released payload) and with every edge read the general way
//     gives the same graph or the same error (kind and message);
//   - an accepted graph is consistent with itself, answers a small query
//     whose result projects through the corpus, encodes again (the writer
//     takes every graph the reader takes), and that payload decodes to a
//     graph that encodes to the same bytes, with the same schema bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/corpus/corpus_index.h"
#include "core/corpus/written_records.h"
#include "core/storage/checksums.h"
#include "graph/format/snapshot.h"
#include "graph_fuzz_common.h"

using namespace tallowbridge;
using namespace tallowbridge::fuzz;
using graph::EdgeReading;
using graph::GraphSchema;
using graph::GraphSnapshotPayload;
using graph::GraphStorage;

namespace {

std::string take_section(InputCursor& in) {
  const std::uint16_t n = in.u16();
  const auto rest = in.rest();
  const std::size_t size = std::min<std::size_t>(n, rest.size());
  std::string out(as_text(rest.subspan(0, size)));
  for (std::size_t i = 0; i < size; ++i) in.u8();
  return out;
}

std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    v |= std::uint32_t{static_cast<std::uint8_t>(bytes[at + i])} << (8 * i);
  }
  return v;
}

// Overwrites the schema hash in graph.bin's header: after the magic, the
// version, the corpus ID (u32 length and bytes) and the generation.
void refresh_schema_hash(std::string& graph_bytes, const graph::SchemaHash& hash) {
  if (graph_bytes.size() < 12) return;
  const std::uint64_t at = 12 + std::uint64_t{u32_at(graph_bytes, 8)} + 8;
  if (at + hash.size() > graph_bytes.size()) return;
  std::copy(hash.begin(), hash.end(), graph_bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

std::string snapshot_of(const CorpusIndex& corpus) {
  auto bytes = corpus.snapshot_bytes();
  FUZZ_CHECK_MSG(bytes.has_value(), describe(bytes.error()));
  return std::move(*bytes);
}

// The corpus as load reads it, after checking it against the general
// decoder and its own snapshot bytes.
std::optional<CorpusIndex> read_corpus(const std::string& bytes) {
  auto corpus = CorpusIndex::from_snapshot_bytes(bytes);
  if (std::optional<CorpusIndex> written = read_written_corpus_snapshot(bytes)) {
    auto valid = written->validate();
    // A leading space is valid JSON but never written form, so this is the
    // general decoder alone.
    auto general = CorpusIndex::from_snapshot_bytes(" " + bytes);
    FUZZ_CHECK_MSG(valid.has_value() == general.has_value(),
                   valid ? describe(general.error()) : describe(valid.error()));
    FUZZ_CHECK(valid.has_value() == corpus.has_value());
    if (valid) FUZZ_CHECK(snapshot_of(*written) == snapshot_of(*general));
  }
  if (!corpus) return std::nullopt;
  const std::string written = snapshot_of(*corpus);
  auto again = CorpusIndex::from_snapshot_bytes(written);
  FUZZ_CHECK_MSG(again.has_value(), describe(again.error()) + "\n" + written);
  FUZZ_CHECK(snapshot_of(*again) == written);
  return std::move(*corpus);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputCursor in(data, size);
  const std::uint8_t flags = in.u8();
  const std::string corpus_bytes = take_section(in);
  GraphSnapshotPayload payload;
  payload.schema_bytes = take_section(in);
  payload.graph_bytes = std::string(as_text(in.rest()));
  payload.schema_hash =
      tallowbridge::blake3({reinterpret_cast<const std::uint8_t*>(payload.schema_bytes.data()),
                     payload.schema_bytes.size()});
  if ((flags & 1) != 0) refresh_schema_hash(payload.graph_bytes, payload.schema_hash);

  const std::optional<CorpusIndex> corpus = read_corpus(corpus_bytes);
  if (!corpus) return 0;

  auto general = graph::decode_snapshot(*corpus, payload, EdgeReading::General);
  auto fast = graph::decode_snapshot(*corpus, payload);
  FUZZ_CHECK_SAME_OUTCOME(fast, general);
  GraphSnapshotPayload released = payload;
  auto fast_released = graph::decode_snapshot(*corpus, std::move(released));
  FUZZ_CHECK_SAME_OUTCOME(fast, fast_released);
  if (!fast) {
    const auto kind = fast.error().kind();
    FUZZ_CHECK_MSG(kind == graph::GraphErrorKind::InvalidSnapshot ||
                       kind == graph::GraphErrorKind::IncompatibleVersion ||
                       kind == graph::GraphErrorKind::InvalidSchema ||
                       kind == graph::GraphErrorKind::Core,
                   describe(fast.error()));
    return 0;
  }

  const GraphSnapshotPayload written = encode(*fast, *corpus);
  FUZZ_CHECK(encode(*general, *corpus).graph_bytes == written.graph_bytes);
  FUZZ_CHECK(encode(*fast_released, *corpus).graph_bytes == written.graph_bytes);
  FUZZ_CHECK(written.schema_bytes == payload.schema_bytes);
  FUZZ_CHECK(written.schema_hash == payload.schema_hash);

  check_storage(fast->storage);
  check_query(fast->storage, *corpus);

  auto again = graph::decode_snapshot(*corpus, written);
  FUZZ_CHECK_MSG(again.has_value(), describe(again.error()));
  auto again_general = graph::decode_snapshot(*corpus, written, EdgeReading::General);
  FUZZ_CHECK_MSG(again_general.has_value(), describe(again_general.error()));
  const GraphSnapshotPayload rewritten = encode(*again, *corpus);
  FUZZ_CHECK(rewritten.graph_bytes == written.graph_bytes);
  FUZZ_CHECK(rewritten.schema_bytes == written.schema_bytes);
  return 0;
}
