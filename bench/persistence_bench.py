"""Save and load of an index directory, each against the raw file work it
cannot avoid, measured in the same run.

    python3 bench/persistence_bench.py [--rows 1000000] [--dim 384] [--dir PATH]

For an index of single-chunk documents (i8, ~100-byte texts, three metadata
fields):
  - save time against writing the same files' bytes with fsync and hashing
    them with SHA-256 (target: within 3x), and the floor the format sets:
    the same plus one zstd level-3 compression of each compressed payload;
  - load time against reading the saved files and hashing them (target:
    within 2x), and the floor the format sets: the same plus one zstd
    decompression of each compressed payload (needs the zstandard module,
    part of the bench extra);
  - peak resident memory while loading (in a fresh process) against the
    loaded index's own resident size (target: at most 2x).
The directory defaults to a temporary one next to the repository (on disk,
not tmpfs, so that fsync means something).
"""

import argparse
import hashlib
import json
import os
import pathlib
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import tallowbridge_graph as tg

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from index_bench import text_for  # noqa: E402


def build(rows: int, dim: int, batch: int = 2000) -> tg.Index:
    rng = np.random.default_rng(3)
    index = tg.Index(dim, metric="cosine", encoding="i8")
    for start in range(0, rows, batch):
        n = min(batch, rows - start)
        vectors = rng.standard_normal((n, dim), dtype=np.float32)
        docs = []
        for j in range(n):
            i = start + j
            docs.append(
                {
                    "id": f"doc-{i}",
                    "metadata": {"bucket": i % 100, "lang": ("en", "de", "fr")[i % 3], "score": i / 7.0},
                    "chunks": [{"text": text_for(i, rng), "embedding": vectors[j]}],
                }
            )
        index.add(docs)
    return index


def snapshot_files(root: pathlib.Path) -> list[pathlib.Path]:
    manifest = json.loads((root / "manifest.json").read_text())
    data = root / ".snapshots" / manifest["snapshot_id"]
    return [root / "manifest.json"] + sorted(p for p in data.iterdir())


def write_fsync_hash(files: list[pathlib.Path], target: pathlib.Path) -> float:
    contents = [f.read_bytes() for f in files]
    target.mkdir()
    started = time.perf_counter()
    for i, data in enumerate(contents):
        fd = os.open(target / f"f{i}", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view) :]
        os.fsync(fd)
        os.close(fd)
        hashlib.sha256(data).digest()
    fd = os.open(target, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)
    elapsed = time.perf_counter() - started
    shutil.rmtree(target)
    return elapsed


def compress_floor(files: list[pathlib.Path]) -> float | None:
    """One zstd level-3 compression of each compressed payload's content (the
    compression the file format asks of every save; None without the
    zstandard module)."""
    try:
        import zstandard
    except ImportError:
        return None
    payloads = [zstandard.ZstdDecompressor().decompress(f.read_bytes())
                for f in files if f.name in ("chunks.bin", "records.bin", "bm25.bin")]
    started = time.perf_counter()
    for data in payloads:
        zstandard.ZstdCompressor(level=3).compress(data)
    return time.perf_counter() - started


def read_hash(files: list[pathlib.Path]) -> float:
    started = time.perf_counter()
    for f in files:
        h = hashlib.sha256()
        with open(f, "rb", buffering=0) as stream:
            while chunk := stream.read(1 << 20):
                h.update(chunk)
        h.digest()
    return time.perf_counter() - started


def read_hash_unzstd(files: list[pathlib.Path]) -> float | None:
    """read_hash plus one zstd decompression of each compressed payload: the
    part of a load that the file format alone asks for (None without the
    zstandard module)."""
    try:
        import zstandard
    except ImportError:
        return None
    compressed = {"chunks.bin", "records.bin", "bm25.bin"}
    started = time.perf_counter()
    for f in files:
        data = f.read_bytes()
        hashlib.sha256(data).digest()
        if f.name in compressed:
            zstandard.ZstdDecompressor().decompress(data)
    return time.perf_counter() - started


LOAD_CHILD = """
import resource, sys, time
import tallowbridge_graph as tg
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096
before = rss()
peak_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
index = tg.Index.load(sys.argv[1])
after = rss()
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(before, after, max(peak, peak_before), index.total_chunk_count)
"""


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--dir", type=pathlib.Path, default=None)
    args = parser.parse_args()

    base = args.dir or pathlib.Path(tempfile.mkdtemp(prefix="tb-persist-", dir=pathlib.Path(__file__).parent.parent))
    base.mkdir(parents=True, exist_ok=True)
    root = base / "index"
    try:
        started = time.perf_counter()
        index = build(args.rows, args.dim)
        print(f"built {index.total_chunk_count} chunks x {args.dim} (i8) in {time.perf_counter() - started:.1f} s")

        saves, baselines_w = [], []
        for _ in range(args.repeats):
            started = time.perf_counter()
            report = index.save(root)
            saves.append(time.perf_counter() - started)
            baselines_w.append(write_fsync_hash(snapshot_files(root), base / "baseline"))
        print(f"files: {report}")
        save_s, write_s = statistics.median(saves), statistics.median(baselines_w)
        print(f"save            {save_s * 1e3:9.1f} ms   write+fsync+sha256 {write_s * 1e3:9.1f} ms   "
              f"ratio {save_s / write_s:.2f} (target <= 3)")
        compress_s = compress_floor(snapshot_files(root))
        if compress_s is not None:
            floor_s = write_s + compress_s
            print(f"save floor      write+fsync+sha256+zstd-3 {floor_s * 1e3:9.1f} ms "
                  f"(zstd alone {compress_s * 1e3:.1f} ms) = {floor_s / write_s:.2f}x write+fsync+sha256; "
                  f"save is {save_s / floor_s:.2f}x this floor")

        del index
        loads, baselines_r = [], []
        for _ in range(args.repeats):
            files = snapshot_files(root)
            baselines_r.append(read_hash(files))
            started = time.perf_counter()
            loaded = tg.Index.load(root)
            loads.append(time.perf_counter() - started)
            del loaded
        load_s, read_s = statistics.median(loads), statistics.median(baselines_r)
        print(f"load            {load_s * 1e3:9.1f} ms   read+sha256        {read_s * 1e3:9.1f} ms   "
              f"ratio {load_s / read_s:.2f} (target <= 2)")
        floors = [read_hash_unzstd(snapshot_files(root)) for _ in range(args.repeats)]
        if floors[0] is not None:
            floor_s = statistics.median(floors)
            print(f"load floor      read+sha256+unzstd {floor_s * 1e3:9.1f} ms   "
                  f"= {floor_s / read_s:.2f}x read+sha256; load is {load_s / floor_s:.2f}x this floor")

        out = subprocess.run([sys.executable, "-c", LOAD_CHILD, str(root)], capture_output=True, text=True, check=True)
        before, after, peak, count = map(int, out.stdout.split())
        own, during = after - before, peak - before
        print(f"load memory     index {own / 2**20:9.1f} MiB   peak growth {during / 2**20:9.1f} MiB   "
              f"ratio {during / own:.2f} (target <= 2)")
    finally:
        if args.dir is None:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
