#!/usr/bin/env bash
# Set up (scripts/setup.sh test: one build of the engine in build/ci for the
# module and the C++ tests, the module installed into .venv/), then run every
# test: pytest for the Python surface and the engine's C++ tests through
# CTest. Fails when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
JOBS="${JOBS:-$(nproc)}"

# Run pytest outside the source tree so that it imports the installed package.
echo "== pytest tests/python"
.venv/bin/python -m pytest -q -p no:cacheprovider --rootdir="$PWD" "$PWD/tests/python"

echo "== C++ tests (ctest, build/ci)"
ctest --test-dir build/ci --output-on-failure -j"$JOBS"
