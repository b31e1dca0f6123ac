#!/usr/bin/env bash
# Installs the system packages the build needs and fetches the SimSIMD source
# distribution (pinned) from PyPI into third_party/. Safe to run repeatedly.
#
#   bash scripts/fetch_deps.sh           both
#   bash scripts/fetch_deps.sh system    the system packages only
#   bash scripts/fetch_deps.sh simsimd   the SimSIMD sources only
#
# Environment: PYTHON, the interpreter whose pip downloads SimSIMD (default
# python3); the system packages include what that interpreter needs to make a
# virtual environment and build a module (python3-venv, python3-dev) when it
# lacks them.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
WHAT="${1:-all}"

SIMSIMD_VERSION=6.5.16
SIMSIMD_SHA256=0a005c6e2dacec83f235a747f7dbecca46b5d4d1e183ecc1929ca556ee7d7564  # as in CMakeLists.txt
APT_PACKAGES=(g++ cmake ninja-build libzstd-dev libssl-dev libsimdjson-dev libgtest-dev unicode-data)
if apt-cache show libblake3-dev >/dev/null 2>&1; then
  APT_PACKAGES+=(libblake3-dev)
else
  APT_PACKAGES+=(librust-blake3-dev)
fi

if ! "$PYTHON" -c 'import ensurepip' >/dev/null 2>&1; then
  APT_PACKAGES+=(python3-venv)
fi
if ! "$PYTHON" -c 'import os, sysconfig; assert os.path.exists(sysconfig.get_paths()["include"] + "/Python.h")' \
  >/dev/null 2>&1; then
  APT_PACKAGES+=(python3-dev)
fi

install_system_packages() {
  missing=()
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >/dev/null
    # libblake3-dev may only be known after the update
    if ! dpkg-query -W libblake3-dev >/dev/null 2>&1 && ! dpkg-query -W librust-blake3-dev >/dev/null 2>&1; then
      apt-get install -y -qq libblake3-dev >/dev/null 2>&1 || apt-get install -y -qq librust-blake3-dev >/dev/null
    fi
  fi
}

fetch_simsimd() {
  dest="third_party/simsimd-${SIMSIMD_VERSION}"
  if [ ! -f "$dest/c/lib.c" ]; then
    mkdir -p third_party
    tmp=$(mktemp -d)
    "$PYTHON" -m pip download -q --no-deps --no-binary :all: "simsimd==${SIMSIMD_VERSION}" -d "$tmp"
    echo "${SIMSIMD_SHA256}  $tmp/simsimd-${SIMSIMD_VERSION}.tar.gz" | sha256sum --check --quiet
    tar -xzf "$tmp"/simsimd-"${SIMSIMD_VERSION}".tar.gz -C third_party
    rm -rf "$tmp"
  fi
}

case "$WHAT" in
  all) install_system_packages; fetch_simsimd ;;
  system) install_system_packages ;;
  simsimd) fetch_simsimd ;;
  *) echo "usage: $0 [all|system|simsimd]" >&2; exit 2 ;;
esac
