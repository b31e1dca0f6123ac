// A shared lock on one generation's lease file, held by a database loaded
// from that generation for as long as it lives. Saves never remove a
// generation whose lease someone holds.
#pragma once

#include "core/storage/generation_directory.h"

namespace tallowbridge::graph {

using tallowbridge::GenerationLease;

}  // namespace tallowbridge::graph
