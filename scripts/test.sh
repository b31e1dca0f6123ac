#!/usr/bin/env bash
# Set up everything, then run every test: pytest for the Python surface and the
# engine's C++ tests through CTest. Fails when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# Run pytest outside the source tree so that it imports the installed package.
python3 -m pytest -q -p no:cacheprovider --rootdir="$PWD" "$PWD/tests/python"

cmake -S . -B build/ctest -G Ninja -DTALLOWBRIDGE_BUILD_TESTS=ON >/dev/null
cmake --build build/ctest -j"$(nproc)"
ctest --test-dir build/ctest --output-on-failure -j"$(nproc)"
