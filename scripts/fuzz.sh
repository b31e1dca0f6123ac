#!/usr/bin/env bash
# Builds and runs a libFuzzer target against the sanitized engine.
#
#   scripts/fuzz.sh TARGET SECONDS     one target (e.g. chunks, graph_snapshot)
#   scripts/fuzz.sh all SECONDS        every target in turn, SECONDS each
#   scripts/fuzz.sh list               the target names
#
# The build lives in build/fuzz (clang-19, TALLOWBRIDGE_BUILD_FUZZERS=ON).
# clang 19 is the first clang that libstdc++ 12 gives std::expected to (it
# needs __cpp_concepts >= 202002L); clang-14 cannot compile the engine.
# Each run starts from a scratch copy of the committed seeds
# (tests/fuzz/corpus/TARGET) in build/fuzz/corpus/TARGET, where new inputs
# are kept between runs; crash, leak, out-of-memory and timeout inputs go to
# build/fuzz/artifacts/TARGET, the log to build/fuzz/logs/TARGET.log. A
# dictionary tests/fuzz/TARGET.dict, when there is one, is passed along.
#
# Environment: FUZZ_JOBS (build jobs, default 1), FUZZ_ARGS (extra libFuzzer
# arguments, e.g. "-jobs=2 -workers=2" or "-only_ascii=1"), FUZZ_LLVM
# (LLVM major version, default 19).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/fuzz"
TARGETS=(chunks tombstones records bm25 vectors manifest retrieval_records compressed_payload filter
  graph_snapshot graph_manifest graph_schema graph_records)

usage() {
  echo "usage: $0 TARGET|all SECONDS   (targets: ${TARGETS[*]})" >&2
  exit 2
}

# Longest input per target: enough for a few chunks, records or terms, and
# small enough that every execution stays fast.
max_len() {
  case "$1" in
    tombstones) echo 64 ;;
    filter) echo 1024 ;;
    manifest | graph_manifest | graph_schema) echo 4096 ;;
    graph_records) echo 8192 ;;
    vectors) echo 8192 ;;
    compressed_payload) echo 8192 ;;
    *) echo 16384 ;;
  esac
}

if [[ $# -ge 1 && "$1" == list ]]; then
  printf '%s\n' "${TARGETS[@]}"
  exit 0
fi
[[ $# -eq 2 ]] || usage
WHAT="$1"
SECONDS_PER_TARGET="$2"
[[ "$SECONDS_PER_TARGET" =~ ^[0-9]+$ && "$SECONDS_PER_TARGET" -gt 0 ]] || usage
if [[ "$WHAT" == all ]]; then
  RUN=("${TARGETS[@]}")
else
  found=0
  for t in "${TARGETS[@]}"; do [[ "$t" == "$WHAT" ]] && found=1; done
  [[ $found -eq 1 ]] || usage
  RUN=("$WHAT")
fi

# ---------------------------------------------------------------- toolchain
LLVM="${FUZZ_LLVM:-19}"
need_packages=()
command -v "clang-$LLVM" >/dev/null && command -v "clang++-$LLVM" >/dev/null || need_packages+=("clang-$LLVM")
compgen -G "/usr/lib/llvm-$LLVM/lib/clang/*/lib/*/libclang_rt.fuzzer*.a" >/dev/null ||
  need_packages+=("libfuzzer-$LLVM-dev" "libclang-rt-$LLVM-dev")
if [[ ${#need_packages[@]} -gt 0 ]]; then
  echo "installing ${need_packages[*]}" >&2
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_packages[@]}"
fi

# ---------------------------------------------------------------- build
if [[ ! -f "$BUILD/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja \
    -DCMAKE_C_COMPILER="clang-$LLVM" -DCMAKE_CXX_COMPILER="clang++-$LLVM" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTALLOWBRIDGE_BUILD_FUZZERS=ON -DTALLOWBRIDGE_BUILD_TESTS=OFF \
    -DTALLOWBRIDGE_BUILD_PYTHON=OFF >/dev/null
fi
build_targets=()
for t in "${RUN[@]}"; do build_targets+=("${t}_fuzz"); done
cmake --build "$BUILD" -j "${FUZZ_JOBS:-1}" --target "${build_targets[@]}"

# ---------------------------------------------------------------- run
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$BUILD/logs"
status=0
summary=()
for t in "${RUN[@]}"; do
  corpus="$BUILD/corpus/$t"
  artifacts="$BUILD/artifacts/$t"
  log="$BUILD/logs/$t.log"
  mkdir -p "$corpus" "$artifacts"
  cp -n "$ROOT/tests/fuzz/corpus/$t"/* "$corpus"/ 2>/dev/null || true
  dict=()
  [[ -f "$ROOT/tests/fuzz/$t.dict" ]] && dict=(-dict="$ROOT/tests/fuzz/$t.dict")
  stamp="$BUILD/logs/.$t.start"
  touch "$stamp"
  echo "== $t: ${SECONDS_PER_TARGET}s, max_len $(max_len "$t"), log $log" >&2
  set +e
  # shellcheck disable=SC2086
  "$BUILD/${t}_fuzz" "$corpus" \
    -max_total_time="$SECONDS_PER_TARGET" -max_len="$(max_len "$t")" \
    -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 "${dict[@]}" ${FUZZ_ARGS:-} >"$log" 2>&1
  rc=$?
  set -e
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(grep -o 'cov: [0-9]*' <<<"$last" | grep -o '[0-9]*' || true)
  ft=$(grep -o 'ft: [0-9]*' <<<"$last" | grep -o '[0-9]*' || true)
  mapfile -t found < <(find "$artifacts" -type f -newer "$stamp" | sort)
  line="$t: exit $rc, executions ${execs:-?}, cov ${cov:-?}, ft ${ft:-?}, corpus $(find "$corpus" -type f | wc -l) files"
  if [[ $rc -ne 0 || ${#found[@]} -gt 0 ]]; then
    status=1
    line+=", FINDINGS:"
    kind=$(grep -m1 -oE 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer).*|runtime error:.*|check failed:.*' "$log" || true)
    [[ -n "$kind" ]] && line+=" $kind"
    for f in "${found[@]}"; do line+=$'\n'"    $f"; done
  fi
  summary+=("$line")
  echo "$line" >&2
done

echo
echo "fuzz summary (${SECONDS_PER_TARGET}s per target)"
printf '  %s\n' "${summary[@]}"
if [[ $status -ne 0 ]]; then
  echo "artifacts under $BUILD/artifacts; reproduce with: $BUILD/TARGET_fuzz ARTIFACT"
fi
exit $status
