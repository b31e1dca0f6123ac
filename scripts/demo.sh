#!/usr/bin/env bash
# Set up (scripts/setup.sh demo: the package in .venv/), then run the
# demonstration on the bundled sample data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo
echo "== examples/demo.py"
.venv/bin/python examples/demo.py
