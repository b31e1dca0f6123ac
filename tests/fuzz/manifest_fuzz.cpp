// The manifest (`manifest.json`) through PersistedManifest::from_json, the
// text parser read_manifest uses, then the format rules (validate). A
// manifest that parses is written back with to_json and must parse to the
// same manifest, and pass or fail the rules the same way.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/storage/index_directory.h"
#include "fuzz_common.h"

using namespace tallowbridge;
using namespace tallowbridge::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text({data, size});
  auto manifest = PersistedManifest::from_json(text);
  if (!manifest) {
    FUZZ_CHECK(!manifest.error().empty());
    return 0;
  }
  auto valid = manifest->validate();
  if (!valid) FUZZ_CHECK(valid.error().kind() == ErrorKind::InvalidIndexFormat);

  const std::string written = manifest->to_json();
  auto again = PersistedManifest::from_json(written);
  FUZZ_CHECK_MSG(again.has_value(), again.error() + "\n" + written);
  FUZZ_CHECK_MSG(*again == *manifest, written);
  auto valid_again = again->validate();
  FUZZ_CHECK_SAME_OUTCOME(valid, valid_again);
  FUZZ_CHECK(again->to_json() == written);
  return 0;
}
