#!/usr/bin/env python3
"""Full-scan throughput of the encoded vector store, next to a plain memory read.

Configures and builds the C++ driver (bench/scan_bench.cpp) with CMake into
build-bench/, runs it, and prints one table row per encoding. The driver times,
in the same run and on the same memory, a scan scoring every row with
score_at, the same scan through score_rows, and a vectorised read of the
store's bytes. The ratio scan/read is what to look at: these machines are
shared, and a ratio measured side by side holds where absolute rates do not.

    python3 bench/scan_bench.py [--rows N] [--dim D] [--repetitions R]
                                [--encodings f32,f16,bf16,i8]
"""

import argparse
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD_DIR = ROOT / "build-bench"
TARGET_RATIO = 0.8


def build(jobs: int) -> Path:
    configure = [
        "cmake", "-S", str(ROOT), "-B", str(BUILD_DIR),
        "-DCMAKE_BUILD_TYPE=Release",
        "-DTALLOWBRIDGE_BUILD_BENCH=ON",
        "-DTALLOWBRIDGE_BUILD_TESTS=OFF",
        "-DTALLOWBRIDGE_BUILD_PYTHON=OFF",
    ]
    if not (BUILD_DIR / "CMakeCache.txt").exists():
        try:
            subprocess.run(["ninja", "--version"], check=True, capture_output=True)
            configure += ["-G", "Ninja"]
        except (OSError, subprocess.CalledProcessError):
            pass
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD_DIR), "--target", "scan_bench",
                    "-j", str(jobs)], check=True)
    return BUILD_DIR / "scan_bench"


def parse_fields(line: str) -> dict:
    fields = {}
    for item in line.split()[1:]:
        key, _, value = item.partition("=")
        fields[key] = value
    return fields


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--encodings", default="f32,f16,bf16,i8")
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()

    driver = build(args.jobs)
    command = [str(driver), "--rows", str(args.rows), "--dim", str(args.dim),
               "--repetitions", str(args.repetitions), "--encodings", args.encodings]
    print("running:", " ".join(os.path.relpath(c) if c == str(driver) else c for c in command),
          flush=True)
    completed = subprocess.run(command, check=True, capture_output=True, text=True)

    info, results = {}, []
    for line in completed.stdout.splitlines():
        if line.startswith("INFO "):
            info = parse_fields(line)
        elif line.startswith("RESULT "):
            results.append(parse_fields(line))

    print(f"rows={info.get('rows')} dim={info.get('dim')} "
          f"repetitions={info.get('repetitions')} read kernel={info.get('read_kernel')}")
    print("rates from the best repetition (thread CPU time); ratio = median over repetitions "
          "of read time / scan time, each pair measured back to back\n")
    header = (f"{'encoding':<18} {'kernel':<26} {'MB':>8} {'scan GB/s':>10} {'batch GB/s':>11} "
              f"{'read GB/s':>10} {'scan/read':>10} {'batch/read':>11}  target")
    print(header)
    print("-" * len(header))
    all_met = True
    for r in results:
        size = int(r["bytes"])
        scan = size / float(r["scan_s"]) / 1e9
        batch = size / float(r["batch_s"]) / 1e9
        read = size / float(r["read_s"]) / 1e9
        ratio = float(r["scan_ratio_median"])
        met = ratio >= TARGET_RATIO
        all_met &= met
        print(f"{r['encoding']:<18} {r['kernel']:<26} {size / 1e6:>8.1f} {scan:>10.2f} "
              f"{batch:>11.2f} {read:>10.2f} {ratio:>10.3f} "
              f"{float(r['batch_ratio_median']):>11.3f}  {'ok' if met else 'MISSED'} "
              f"(>= {TARGET_RATIO})")
    return 0 if all_met else 1


if __name__ == "__main__":
    sys.exit(main())
