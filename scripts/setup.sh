#!/usr/bin/env bash
# Whole set-up on a fresh Debian machine (as root): the system packages, the
# pinned SimSIMD sources, a virtual environment of the clone's own (.venv/,
# git-ignored) and the package in it. Nothing is installed into the system
# interpreter.
#
#   bash scripts/setup.sh demo   the package and what it needs at run time
#   bash scripts/setup.sh test   the package built together with the C++ tests
#                                in one CMake build (build/ci), plus the test
#                                tools and Ray (the sharded index's tests run
#                                on a local Ray instance)
#
# Environment: PYTHON (the interpreter the environment is made from, default
# python3), VENV (default .venv), JOBS (parallel compile jobs, default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
VENV="${VENV:-.venv}"
export CMAKE_BUILD_PARALLEL_LEVEL="${JOBS:-$(nproc)}"
MODE="${1:-demo}"
case "$MODE" in demo | test) ;; *) echo "usage: $0 demo|test" >&2; exit 2 ;; esac

step() { echo "== $*"; }

step "system packages (apt-get, when missing)"
PYTHON="$PYTHON" bash scripts/fetch_deps.sh system

if [[ ! -x "$VENV/bin/python" ]]; then
  step "virtual environment in $VENV"
  "$PYTHON" -m venv "$VENV"
fi
PY="$VENV/bin/python"
PIP=("$PY" -m pip --disable-pip-version-check)

step "SimSIMD sources into third_party/ (pinned)"
PYTHON="$PY" bash scripts/fetch_deps.sh simsimd

# pip install -v streams the CMake build; of it, show scikit-build-core's own
# lines and the compile progress every tenth, keep the whole log, and print its
# end when the install fails.
pip_install_with_progress() {
  local log="build/logs/pip-install-$MODE.log"
  mkdir -p build/logs
  : >"$log"
  local started=$SECONDS
  if ! "${PIP[@]}" install -v "$@" >"$log" 2>&1 < /dev/null; then
    echo "pip install failed; the end of $log:" >&2
    tail -n 60 "$log" >&2
    exit 1
  fi &
  local pid=$!
  # Follow the log while pip runs.
  tail -n +1 -F --pid="$pid" "$log" 2>/dev/null | awk '
    /^ *\*\*\* / { sub(/^ */, ""); print "   " $0; fflush(); next }
    match($0, /^ *\[[0-9]+\/[0-9]+\]/) {
      sub(/^ *\[/, ""); split(substr($0, 1, index($0, "]") - 1), f, "/")
      if (f[2] != total) { total = f[2]; next_pct = 0 }
      if (total < 10) next
      pct = int(100 * f[1] / total)
      if (pct >= next_pct) { printf "   compiled %d of %d (%d%%)\n", f[1], f[2], pct; fflush(); next_pct = pct - pct % 10 + 10 }
    }'
  wait "$pid"
  echo "   done in $((SECONDS - started)) s (log: $log)"
}

if [[ "$MODE" == demo ]]; then
  step "building and installing the package into $VENV (pip install .; compiles the engine)"
  pip_install_with_progress .
else
  # The build backend goes into the environment so that the build runs in it
  # (no isolated build environment) and build/ci stays configured across runs.
  step "build tools into $VENV (scikit-build-core, nanobind)"
  "${PIP[@]}" install -q "scikit-build-core>=0.10" "nanobind>=2.4"
  # pip's build directory is the CTest build: the engine compiles once for the
  # module and the C++ tests. The module is the one pip install . makes (the
  # tests only add -Werror to the engine libraries and the test targets).
  step "building the package and the C++ tests in build/ci, installing it with pytest, NumPy, mypy and Ray"
  pip_install_with_progress --no-build-isolation -C build-dir=build/ci \
    -C cmake.define.TALLOWBRIDGE_BUILD_TESTS=ON ".[test,distributed]"
fi
