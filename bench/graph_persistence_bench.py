#!/usr/bin/env python3
"""Save and load of a graph database, each against the raw work it cannot
avoid, measured in the same run.

    pip install .[bench]
    python3 bench/graph_persistence_bench.py              # 1,000,000 records (~9M directed edges)
    python3 bench/graph_persistence_bench.py --quick      # 100,000 records
    python3 bench/graph_persistence_bench.py --records N [--repeats 3] [--dir PATH]

The graph is bench/graph_bench.py's (same generator, schema and records:
"cites" with inverse "cited_by", a queryable "bucket", no content), built
as a graph-only database. Measured:
  - save() against a floor: the saved files' bytes (read back after the
    save) written to a scratch directory with fsync, each hashed with BLAKE3,
    then read back once (target: save within 3x);
  - load() against a floor: reading the saved files and hashing them with
    BLAKE3, plus rebuilding both adjacency directions from the edges as
    NumPy compressed rows (argsort, bincount, cumsum over int32 arrays)
    (target: load within 2x);
  - peak resident memory of load() in a fresh process (VmHWM minus the
    RSS before loading) against the loaded database's own resident size
    (RSS after loading minus before; target: at most 1.5x).
BLAKE3 comes from the blake3 package (bench extra, one thread), else
hashlib's blake2b stands in, and the report says so. The directory
defaults to a temporary one next to the repository (on disk, not tmpfs, so
that fsync means something). Prints tables (stdout), progress (stderr), and
writes the figures as JSON to bench/results/graph_persistence_bench_<N>.json.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from graph_bench import (T0, LoadWatch, generate, log, machine, records_json_batches,  # noqa: E402
                         schema_json, table, time_once)

ROOT = Path(__file__).resolve().parent.parent
RESULTS_DIR = ROOT / "bench" / "results"
READ_CHUNK = 1 << 20

try:
    from blake3 import blake3 as _hasher
    HASH_NAME = "BLAKE3 (blake3 package)"
except ImportError:
    import hashlib
    _hasher = hashlib.blake2b
    HASH_NAME = "BLAKE2b (hashlib; the blake3 package is missing)"


def saved_files(root: Path) -> list[Path]:
    """Every non-empty regular file a save left under root (manifest and
    snapshot payloads; empty lock and lease files carry no bytes)."""
    return sorted(p for p in root.rglob("*") if p.is_file() and p.stat().st_size > 0)


# ---------------------------------------------------------------- floors

def write_floor(files: list[Path], scratch: Path) -> float:
    """Write the files' bytes to scratch with fsync, hashing each, then read
    them all back once."""
    contents = [f.read_bytes() for f in files]
    scratch.mkdir()
    started = time.perf_counter()
    for i, data in enumerate(contents):
        fd = os.open(scratch / f"f{i}", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
        os.close(fd)
        _hasher(data).digest()
    fd = os.open(scratch, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)
    for i in range(len(contents)):
        (scratch / f"f{i}").read_bytes()
    elapsed = time.perf_counter() - started
    shutil.rmtree(scratch)
    return elapsed


def read_hash(files: list[Path]) -> float:
    started = time.perf_counter()
    for f in files:
        h = _hasher()
        with open(f, "rb", buffering=0) as stream:
            while chunk := stream.read(READ_CHUNK):
                h.update(chunk)
        h.digest()
    return time.perf_counter() - started


def csr(keys: np.ndarray, values: np.ndarray, n: int) -> tuple[np.ndarray, np.ndarray]:
    order = np.argsort(keys, kind="stable")
    offsets = np.zeros(n + 1, np.int32)
    np.cumsum(np.bincount(keys, minlength=n), out=offsets[1:])
    return offsets, values[order]


def adjacency_floor(src: np.ndarray, dst: np.ndarray, n: int) -> float:
    """Both directions' compressed rows from the int32 edge arrays."""
    started = time.perf_counter()
    csr(src, dst, n)
    csr(dst, src, n)
    return time.perf_counter() - started


# ---------------------------------------------------------------- memory of a load

LOAD_CHILD = """
import sys
from tallowbridge_graph import _native
def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
before = status("VmRSS")
db = _native._GraphDatabase.load(sys.argv[1])
print(before, status("VmRSS"), status("VmHWM"))
"""


def load_memory(root: Path) -> dict:
    done = subprocess.run([sys.executable, "-c", LOAD_CHILD, str(root)], capture_output=True,
                          text=True, check=True)
    before, after, peak = map(int, done.stdout.split())
    return {"rss_before": before, "rss_after": after, "vmhwm": peak,
            "resident": after - before, "peak_growth": peak - before}


# ---------------------------------------------------------------- report

def yes(ok: bool) -> str:
    return "yes" if ok else "NO"


def mib(n: float) -> str:
    return f"{n / 2**20:,.1f}"


def report(res: dict) -> str:
    g, s, ld, m = res["graph"], res["save"], res["loading"], res["memory"]
    out = [f"# Graph database persistence benchmark ({res['mode']})\n"]
    out.append(f"- graph: {g['nodes']:,} records, {g['cites_edges']:,} cites edges "
               f"({2 * g['cites_edges']:,} directed edges with cited_by); add "
               f"{g['add_s']:.1f} s, build() {g['build_s']:.1f} s (seed {res['seed']})")
    out.append(f"- machine: {res['machine']}; Python {platform.python_version()}; "
               f"numpy {np.__version__}; hash: {HASH_NAME}")
    out.append(f"- directory: {res['dir_kind']}; {res['repeats']} repeats, medians; page cache "
               f"warm (the files were just written)")
    out.append(f"- run took {res['total_s'] / 60:.1f} min")
    for phase, w in res["load"].items():
        out.append(f"- load during {phase}: max 1-min load {w['max_load1']:.2f}, another process "
                   f"compiling in {100 * w['compiling_fraction']:.0f}% of {w['samples']} "
                   f"one-second samples")
    out.append("")

    out.append("## Files\n")
    rows = [[f["name"], f"{f['bytes']:,}", mib(f["bytes"])] for f in res["files"]]
    rows.append(["total", f"{res['total_bytes']:,}", mib(res["total_bytes"])])
    out.append(table(["file", "bytes", "MiB"], rows))
    out.append(f"\nsave() returned {res['save_sizes']}; "
               f"{res['total_bytes'] / (2 * g['cites_edges']):.1f} bytes per directed edge "
               f"all files told.\n")

    out.append("## Save and load against their floors\n")
    rows = [
        ["save()", f"{s['save_s']:.3f}", "write + fsync + hash + read back",
         f"{s['floor_s']:.3f}", f"{s['ratio']:.2f}", f"<= 3: {yes(s['ratio'] <= 3)}"],
        ["save() on tmpfs", f"{res['save_tmpfs_s']:.3f}" if "save_tmpfs_s" in res else "-",
         "(no disk: what save() costs besides writing)", "-", "-", "-"],
        ["load()", f"{ld['load_s']:.3f}", "read + hash + adjacency rebuild",
         f"{ld['floor_s']:.3f}", f"{ld['ratio']:.2f}", f"<= 2: {yes(ld['ratio'] <= 2)}"],
        ["validate()", f"{ld['validate_s']:.3f}", "read + hash", f"{ld['read_hash_s']:.3f}",
         f"{ld['validate_s'] / ld['read_hash_s']:.2f}", "-"],
    ]
    out.append(table(["operation", "seconds", "floor", "floor seconds", "ratio", "target"],
                     rows))
    out.append(f"\nLoad floor parts: read + hash {ld['read_hash_s']:.3f} s, adjacency rebuild "
               f"{ld['adjacency_s']:.3f} s (NumPy stable argsort, bincount, cumsum for both "
               f"directions over {g['cites_edges']:,} int32 edges); the database's own add + "
               f"build() took {g['add_s'] + g['build_s']:.3f} s. Save throughput "
               f"{res['total_bytes'] / s['save_s'] / 2**20:,.0f} MiB/s, floor "
               f"{res['total_bytes'] / s['floor_s'] / 2**20:,.0f} MiB/s.\n")

    out.append("## Memory while loading (fresh process)\n")
    ratio = m["peak_growth"] / m["resident"]
    out.append(table(["RSS before MiB", "RSS after MiB", "VmHWM MiB", "loaded database MiB",
                      "peak growth MiB", "peak / loaded", "target"],
                     [[mib(m["rss_before"]), mib(m["rss_after"]), mib(m["vmhwm"]),
                       mib(m["resident"]), mib(m["peak_growth"]), f"{ratio:.2f}",
                       f"<= 1.5: {yes(ratio <= 1.5)}"]]))
    out.append(f"\nloaded database: RSS after load() minus before; peak growth: VmHWM minus RSS "
               f"before. Files on disk {mib(res['total_bytes'])} MiB.")
    return "\n".join(out)


# ---------------------------------------------------------------- main

def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--quick", action="store_true", help="100,000 records")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--dir", type=Path, default=None)
    parser.add_argument("--seed", type=int, default=20240611)
    args = parser.parse_args()
    n = 100_000 if args.quick else args.records
    from tallowbridge_graph import _native as native

    base = args.dir or Path(tempfile.mkdtemp(prefix="tb-persist-graph-", dir=ROOT))
    base.mkdir(parents=True, exist_ok=True)
    res: dict = {"mode": "quick" if args.quick else f"{n:,} records", "seed": args.seed,
                 "machine": machine(), "repeats": args.repeats, "load": {},
                 "dir_kind": "given" if args.dir else "temporary, next to the repository"}
    watch = LoadWatch()
    try:
        log(f"generating {n:,} records")
        g = generate(n, args.seed)
        builder = native._GraphDatabaseBuilder("bench", schema_json(False))
        add_s = 0.0
        for text in records_json_batches(g):
            add_s += time_once(lambda: builder.add(text))[0]
        build_s, db = time_once(builder.build)
        del builder
        res["graph"] = {"nodes": n, "cites_edges": g.m, "add_s": add_s, "build_s": build_s}
        log(f"  {g.m:,} cites edges, add {add_s:.1f} s, build {build_s:.1f} s")

        log("save vs write + fsync + hash + read back")
        mark = watch.mark()
        saves, floors = [], []
        for k in range(args.repeats):
            root = base / f"db{k}"
            seconds, sizes = time_once(lambda: db.save(root))
            saves.append(seconds)
            floors.append(write_floor(saved_files(root), base / "scratch"))
            if k:
                shutil.rmtree(base / f"db{k - 1}")
        if os.path.isdir("/dev/shm"):
            # The same save on tmpfs: what is left of save() without the disk.
            shm = Path(tempfile.mkdtemp(prefix="tb-persist-graph-", dir="/dev/shm"))
            try:
                res["save_tmpfs_s"] = statistics.median(
                    [time_once(lambda: db.save(shm / f"db{k}"))[0] for k in range(args.repeats)])
            finally:
                shutil.rmtree(shm, ignore_errors=True)
        res["load"]["save"] = watch.summary(mark)
        root = base / f"db{args.repeats - 1}"
        files = saved_files(root)
        res["save_sizes"] = sizes
        res["files"] = [{"name": str(f.relative_to(root)), "bytes": f.stat().st_size}
                        for f in files]
        res["total_bytes"] = sum(f["bytes"] for f in res["files"])
        save_s, floor_s = statistics.median(saves), statistics.median(floors)
        res["save"] = {"save_s": save_s, "floor_s": floor_s, "ratio": save_s / floor_s,
                       "all_save_s": saves, "all_floor_s": floors}
        del db

        log("load vs read + hash + adjacency rebuild")
        mark = watch.mark()
        src, dst = g.src.astype(np.int32), g.dst.astype(np.int32)
        loads, reads, adjs, validates = [], [], [], []
        for _ in range(args.repeats):
            reads.append(read_hash(files))
            adjs.append(adjacency_floor(src, dst, n))
            seconds, loaded = time_once(lambda: native._GraphDatabase.load(root))
            loads.append(seconds)
            del loaded
            validates.append(time_once(lambda: native._GraphDatabase.validate(root))[0])
        res["load"]["load"] = watch.summary(mark)
        load_s = statistics.median(loads)
        read_s, adj_s = statistics.median(reads), statistics.median(adjs)
        res["loading"] = {"load_s": load_s, "read_hash_s": read_s, "adjacency_s": adj_s,
                        "floor_s": read_s + adj_s, "ratio": load_s / (read_s + adj_s),
                        "validate_s": statistics.median(validates), "all_load_s": loads}

        log("memory of load() in a fresh process")
        mark = watch.mark()
        res["memory"] = load_memory(root)
        res["load"]["memory"] = watch.summary(mark)
    finally:
        watch.stop()
        if args.dir is None:
            shutil.rmtree(base, ignore_errors=True)
    res["total_s"] = time.perf_counter() - T0
    text = report(res)
    print(text)
    RESULTS_DIR.mkdir(parents=True, exist_ok=True)
    path = RESULTS_DIR / f"graph_persistence_bench_{n}.json"
    path.write_text(json.dumps(res, indent=1, default=str))
    log(f"wrote {path.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
