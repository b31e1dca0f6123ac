#!/usr/bin/env bash
# Whole set-up on a fresh Debian machine (as root): system packages, the pinned
# SimSIMD sources, then the package itself with its test requirements and Ray
# (the sharded index's tests run on a local Ray instance).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/fetch_deps.sh
python3 -m pip install -q --disable-pip-version-check ".[test,distributed]"
