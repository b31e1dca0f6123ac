#!/usr/bin/env bash
# Set up everything, then run the demonstration on the bundled sample data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 examples/demo.py
