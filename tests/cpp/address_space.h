// Caps the test process's address space, for tests that run a load in a
// child (EXPECT_EXIT) and check that it fails cleanly within a memory bound.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>

namespace tallowbridge::test_support {

// Lets the address space grow by `bytes` at most.
inline void limit_address_space_growth(std::uint64_t bytes) {
  std::uint64_t pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const std::uint64_t limit = pages * 4096 + bytes;
  const rlimit rl{limit, limit};
  setrlimit(RLIMIT_AS, &rl);
}

}  // namespace tallowbridge::test_support
