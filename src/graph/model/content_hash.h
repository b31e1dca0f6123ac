// The BLAKE3 digests of schema hashes and graph checksums, under the graph's
// names.
#pragma once

#include "core/storage/blake3_hash.h"

namespace tallowbridge::graph {

using tallowbridge::Blake3;
using tallowbridge::blake3;
using tallowbridge::Blake3Digest;
using tallowbridge::blake3_hex;

}  // namespace tallowbridge::graph
