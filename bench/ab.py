#!/usr/bin/env python3
"""Two builds of the package side by side: one benchmark script run under
each, interleaved, and every figure it prints compared.

    python3 bench/ab.py --before DIR --after DIR [--runs 5] -- bench/graph_bench.py --quick --skip-peers

DIR is a directory holding a `tallowbridge_graph` package with its built
module (put first on PYTHONPATH for that build's runs). Runs alternate
before/after, swapping which goes first every round, so both see the same
machine. Every number the script prints is a figure, named by its line
with the numbers blanked out and its position on the line; a figure is
compared when every run printed it.

For each figure the table gives both medians, after/before, and the spread
of each side's runs ((max - min) / median). A figure is flagged when its
median moved by more than 3% and by more than the larger spread, in the
direction that is worse for it: higher for times, sizes and ratios to a
floor; lower for rates (lines with "/s", "rate", "throughput", "scaling" or
"speed-up"). Flags are for a person to read; nothing is asserted.
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

NUMBER = re.compile(r"-?\d[\d,]*(?:\.\d+)?(?:[eE][-+]?\d+)?")
HIGHER_IS_BETTER = re.compile(r"/s\b|rate|throughput|scaling|speed-up|q/s", re.IGNORECASE)


def figures(output: str) -> dict[tuple[str, int], float]:
    found: dict[tuple[str, int], float] = {}
    seen: dict[str, int] = defaultdict(int)
    for line in output.splitlines():
        numbers = NUMBER.findall(line)
        if not numbers:
            continue
        label = " ".join(NUMBER.sub("#", line).split())
        # A label printed twice (a table's repeated row shape) is told apart
        # by its occurrence.
        occurrence = seen[label]
        seen[label] += 1
        if occurrence:
            label = f"{label} [{occurrence + 1}]"
        for position, text in enumerate(numbers):
            try:
                found[(label, position)] = float(text.replace(",", ""))
            except ValueError:
                continue
    return found


def run(package_dir: Path, command: list[str]) -> str:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(package_dir)] + [p for p in [env.get("PYTHONPATH")] if p])
    done = subprocess.run([sys.executable] + command, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stdout + done.stderr)
        raise SystemExit(f"{' '.join(command)} failed under {package_dir} (rc {done.returncode})")
    return done.stdout


def spread(values: list[float]) -> float:
    middle = statistics.median(values)
    return (max(values) - min(values)) / abs(middle) if middle else 0.0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", type=Path, required=True)
    parser.add_argument("--after", type=Path, required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--threshold", type=float, default=0.03)
    parser.add_argument("--all", action="store_true", help="print every figure, not only the flagged ones")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = [c for c in args.command if c != "--"]
    if not command:
        parser.error("give the benchmark script and its arguments after --")

    runs: dict[str, list[dict[tuple[str, int], float]]] = {"before": [], "after": []}
    sides = [("before", args.before), ("after", args.after)]
    for round_ in range(args.runs):
        for name, directory in sides if round_ % 2 == 0 else sides[::-1]:
            print(f"round {round_ + 1}/{args.runs}: {name}", file=sys.stderr, flush=True)
            runs[name].append(figures(run(directory, command)))

    keys = [k for k in runs["before"][0] if all(k in r for r in runs["before"] + runs["after"])]
    flagged = 0
    print(f"{'figure':<90} {'before':>12} {'after':>12} {'after/before':>12} {'spread b/a':>12}")
    for key in keys:
        before = [r[key] for r in runs["before"]]
        after = [r[key] for r in runs["after"]]
        mb, ma = statistics.median(before), statistics.median(after)
        if mb == 0 and ma == 0:
            continue
        ratio = ma / mb if mb else float("inf")
        noise = max(spread(before), spread(after), args.threshold)
        label, position = key
        worse = ratio < 1 - noise if HIGHER_IS_BETTER.search(label) else ratio > 1 + noise
        flagged += worse
        if worse or args.all:
            mark = "  WORSE" if worse else ""
            name = f"{label[:84]} #{position}"
            print(f"{name:<90} {mb:>12.4g} {ma:>12.4g} {ratio:>12.3f} "
                  f"{spread(before):>5.2f}/{spread(after):<5.2f}{mark}")
    print(f"\n{len(keys)} figures compared over {args.runs} interleaved runs; {flagged} flagged worse")


if __name__ == "__main__":
    main()
