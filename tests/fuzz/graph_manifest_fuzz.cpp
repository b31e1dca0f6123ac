// The graph database manifest (`manifest.json`) through parse_graph_manifest,
// the text reader load uses, for both capabilities (graph and
// graph_retrieval) on every input.
//
// Checked: a failure is a decode error (InvalidSnapshot "could not decode
// graph manifest: ...") or one of the manifest rules' errors; an accepted
// manifest is of the capability it was read for, its text as a save writes
// it reads back to the same manifest, and that text is a fixed point. Text
// accepted as one capability is refused as the other, whose name it cannot
// carry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "graph/db/persistence.h"
#include "graph_fuzz_common.h"

using namespace tallowbridge;
using namespace tallowbridge::fuzz;
using graph::GraphErrorKind;

namespace {

bool read_as(std::string_view text, bool retrieval) {
  auto manifest = graph::parse_graph_manifest(text, retrieval);
  if (!manifest) {
    const GraphErrorKind kind = manifest.error().kind();
    FUZZ_CHECK_MSG(
        kind == GraphErrorKind::InvalidSnapshot || kind == GraphErrorKind::IncompatibleVersion,
        describe(manifest.error()));
    return false;
  }
  FUZZ_CHECK(manifest->retrieval == retrieval);
  FUZZ_CHECK(manifest->capability == (retrieval ? "graph_retrieval" : "graph"));
  FUZZ_CHECK(manifest->format_version == graph::kGraphManifestFormatVersion);
  if (retrieval) FUZZ_CHECK(manifest->corpus_bytes == 0 && manifest->corpus_checksum.empty());

  const std::string written = graph::encode_graph_manifest(*manifest);
  auto again = graph::parse_graph_manifest(written, retrieval);
  FUZZ_CHECK_MSG(again.has_value(), describe(again.error()) + "\n" + written);
  FUZZ_CHECK_MSG(*again == *manifest, written);
  FUZZ_CHECK(graph::encode_graph_manifest(*again) == written);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text({data, size});
  const bool graph = read_as(text, false);
  const bool retrieval = read_as(text, true);
  FUZZ_CHECK(!(graph && retrieval));
  return 0;
}
