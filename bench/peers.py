#!/usr/bin/env python3
"""Peer benchmarks: tallowbridge_graph next to FAISS, usearch, hnswlib, NumPy,
bm25s, tantivy and rank_bm25, measured side by side in one run.

    pip install .[bench]
    python3 bench/peers.py            # full run: 100,000 and 1,000,000 vectors of dimension 384
    python3 bench/peers.py --quick    # small sizes and few queries, a couple of minutes

Prints tables of medians and ratios and writes them, with PNG plots, to
BENCHMARKS.md and bench/plots/. Every ratio is this library's time over the
peer's, measured in the same phase of the same run with the queries
interleaved between libraries (the machine is shared; ratios hold where
absolute times do not). A ratio below 1.0 means this library is faster.

Vector search: exact top-10 by inner product over random unit vectors (fixed
seed), one query per call, one thread. Every peer is held to one thread
(OpenBLAS/OpenMP variables, faiss.omp_set_num_threads(1), usearch threads=1,
hnswlib num_threads=1). A plain read of the vector bytes (NumPy sum over the
bytes viewed as uint64) is the memory-bandwidth limit for each element size.

Keyword search: BM25 top-10 over the Python documentation sources and change
logs installed by Debian's python3-doc package, cut into passages with
tg.chunk_text; queries are 2-4 word spans drawn from the passages.

Peak memory is the resident-set growth of a fresh subprocess per library,
measured after its input data is already in memory.
"""

import os
import sys

# Peers run single-threaded; set before NumPy/FAISS load their thread pools.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"
# OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE work around old OpenBLAS builds and slow
# a current NumPy; for this benchmark only, run without them.
if os.environ.get("OPENBLAS_CORETYPE") or os.environ.get("OPENBLAS_L2_SIZE"):
    os.environ.pop("OPENBLAS_CORETYPE", None)
    os.environ.pop("OPENBLAS_L2_SIZE", None)
    os.execv(sys.executable, [sys.executable] + sys.argv)

import argparse
import gc
import glob
import gzip
import hashlib
import json
import math
import platform
import random
import re
import resource
import shutil
import statistics
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

import tallowbridge_graph as tg

ROOT = Path(__file__).resolve().parent.parent
CACHE = ROOT / "build-peers"          # git-ignored (build-*/)
PLOTS = ROOT / "bench" / "plots"
REPORT = ROOT / "BENCHMARKS.md"
DIM = 384
K = 10
MIN_THREAD_SECONDS = 0.5   # the two-thread test repeats its queries to last at least this long
DOC_ROOT = Path("/usr/share/doc")

# ----------------------------------------------------------------- helpers


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss_bytes() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def fmt_ms(seconds: float) -> str:
    ms = seconds * 1e3
    return f"{ms:.3f}" if ms < 1 else f"{ms:.2f}" if ms < 100 else f"{ms:.0f}"


def fmt_s(seconds) -> str:
    return "n/a" if seconds is None else f"{seconds:.3f}" if seconds < 10 else f"{seconds:.1f}"


def fmt_mb(n) -> str:
    return "n/a" if n is None else f"{n / 1e6:.0f}"


def fmt_ratio(r) -> str:
    return "n/a" if r is None else f"{r:.2f}"


class Table:
    def __init__(self, title: str, headers: list[str], note: str = ""):
        self.title, self.headers, self.rows, self.note = title, headers, [], note

    def add(self, *cells):
        self.rows.append([str(c) for c in cells])

    def text(self) -> str:
        widths = [max(len(h), *(len(r[i]) for r in self.rows)) if self.rows else len(h)
                  for i, h in enumerate(self.headers)]
        line = lambda cells: "  ".join(c.rjust(w) if i else c.ljust(w)
                                       for i, (c, w) in enumerate(zip(cells, widths)))
        out = [self.title, line(self.headers), line(["-" * w for w in widths])]
        out += [line(r) for r in self.rows]
        if self.note:
            out.append(self.note)
        return "\n".join(out)

    def markdown(self) -> str:
        out = [f"### {self.title}", "", "| " + " | ".join(self.headers) + " |",
               "|" + "|".join("---" if i == 0 else "---:" for i in range(len(self.headers))) + "|"]
        out += ["| " + " | ".join(r) + " |" for r in self.rows]
        if self.note:
            out += ["", self.note]
        return "\n".join(out)


TABLES: list[Table] = []
NOTES: list[str] = []
PLOT_DATA: dict = {}


def emit(table: Table):
    TABLES.append(table)
    print("\n" + table.text(), flush=True)


def paired_ratio(a: dict, b: dict) -> float:
    """Median over queries of a's time / b's time for the same query, timed back to back."""
    return statistics.median(x / y for x, y in zip(a["samples"], b["samples"]))


def cpu_headroom(seconds: float = 0.5) -> float:
    """Two-thread scaling of SHA-256 over 4 MB buffers (hashlib releases the GIL): how much
    of a second core this shared machine gives right now."""
    buf = os.urandom(4 << 20)
    rounds, t = 0, time.perf_counter()
    while time.perf_counter() - t < seconds / 2:
        hashlib.sha256(buf).digest()
        rounds += 1
    one = time.perf_counter() - t
    return two_thread_scaling(lambda _: hashlib.sha256(buf).digest(), [None] * rounds, one)[1]


def two_thread_scaling(fn, queries, one_thread_seconds: float) -> tuple[float, float]:
    """Returns (queries/s with two threads each running every query, scaling vs one thread)."""
    barrier = threading.Barrier(3)

    def worker():
        barrier.wait()
        for q in queries:
            fn(q)

    threads = [threading.Thread(target=worker) for _ in range(2)]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    wall = time.perf_counter() - start
    qps2 = 2 * len(queries) / wall
    qps1 = len(queries) / one_thread_seconds
    return qps2, qps2 / qps1


def measure(methods: dict, queries, reps: int, thread_queries: int):
    """Times every method on every query, interleaved; returns per-method stats."""
    names = list(methods)
    lat = {n: [] for n in names}
    for i, q in enumerate(queries):
        order = names[i % len(names):] + names[:i % len(names)]
        for n in order:
            fn = methods[n]
            t = time.perf_counter()
            fn(q)
            lat[n].append(time.perf_counter() - t)
    loops = {n: [] for n in names}
    for r in range(reps):
        order = names[r % len(names):] + names[:r % len(names)]
        for n in order:
            fn = methods[n]
            t = time.perf_counter()
            for q in queries:
                fn(q)
            loops[n].append((time.perf_counter() - t) / len(queries))
    stats = {}
    for n in names:
        fn = methods[n]
        rounds = max(1, math.ceil(MIN_THREAD_SECONDS / (statistics.median(loops[n]) * thread_queries)))
        tq = queries[:thread_queries] * rounds
        t = time.perf_counter()
        for q in tq:
            fn(q)
        one = time.perf_counter() - t
        qps2, scaling = two_thread_scaling(fn, tq, one)
        stats[n] = {"latency": statistics.median(lat[n]), "samples": lat[n],
                    "loop": statistics.median(loops[n]),
                    "qps1": len(tq) / one, "qps2": qps2, "scaling": scaling}
    return stats


def memory_probe(kind: str, name: str, n: int, passages_limit: int) -> dict:
    """Runs a fresh interpreter that builds one index and reports its RSS growth."""
    cmd = [sys.executable, str(Path(__file__).resolve()), "--probe", kind, name,
           "--n", str(n), "--passages", str(passages_limit)]
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        return {"error": (out.stderr.strip().splitlines() or ["failed"])[-1]}
    return json.loads(out.stdout.strip().splitlines()[-1])


# ------------------------------------------------------------ vector search


def vectors_path(n: int) -> Path:
    return CACHE / f"vectors-{n}-{DIM}-seed7.npy"


def make_vectors(n: int) -> np.ndarray:
    path = vectors_path(n)
    if path.exists():
        return np.load(path)
    rng = np.random.default_rng(7)
    data = np.empty((n, DIM), dtype=np.float32)
    step = 100_000
    for s in range(0, n, step):
        block = rng.standard_normal((min(step, n - s), DIM), dtype=np.float32)
        block /= np.linalg.norm(block, axis=1, keepdims=True)
        data[s:s + len(block)] = block
    CACHE.mkdir(parents=True, exist_ok=True)
    np.save(path, data)
    return data


def make_queries(count: int) -> np.ndarray:
    rng = np.random.default_rng(11)
    q = rng.standard_normal((count, DIM), dtype=np.float32)
    return q / np.linalg.norm(q, axis=1, keepdims=True)


def int8_scale(data: np.ndarray) -> float:
    return 127.0 / float(np.abs(data).max())


class Built:
    """A built index: search(q) -> raw result, ids(raw) -> row ids, build seconds."""

    def __init__(self, search, ids, build_seconds, obj, scores=None):
        self.search, self.ids, self.build_seconds, self.obj = search, ids, build_seconds, obj
        self.scores = scores


def build_tg(data: np.ndarray, encoding: str) -> Built:
    index = tg.Index(DIM, metric="dot_product", encoding=encoding)
    spent = 0.0
    step = 10_000
    for s in range(0, len(data), step):
        docs = [{"id": str(i), "chunks": [{"text": "", "embedding": data[i]}]}
                for i in range(s, min(s + step, len(data)))]
        t = time.perf_counter()
        index.add(docs)
        spent += time.perf_counter() - t
    probe = index.search(data[len(data) // 2], limit=1)[0]
    assert probe["chunk_id"] == len(data) // 2 == int(probe["document_id"]), probe
    return Built(lambda q: index.search(q, limit=K), lambda r: [h["chunk_id"] for h in r],
                 spent, index, scores=lambda r: [h["score"] for h in r])


def build_faiss(data: np.ndarray, kind: str) -> Built:
    import faiss
    faiss.omp_set_num_threads(1)
    t = time.perf_counter()
    if kind == "flat":
        index = faiss.IndexFlatIP(DIM)
    else:
        qt = {"sq8": faiss.ScalarQuantizer.QT_8bit, "fp16": faiss.ScalarQuantizer.QT_fp16}[kind]
        index = faiss.IndexScalarQuantizer(DIM, qt, faiss.METRIC_INNER_PRODUCT)
        index.train(data)
    index.add(data)
    spent = time.perf_counter() - t
    return Built(lambda q: index.search(q[None, :], K), lambda r: list(r[1][0]), spent, index,
                 scores=lambda r: list(r[0][0]))


def build_usearch_exact(data: np.ndarray, dtype: str) -> Built:
    from usearch.index import MetricKind, search
    t = time.perf_counter()
    if dtype == "f32":
        matrix, conv = data, (lambda q: q)
    elif dtype == "f16":
        matrix, conv = data.astype(np.float16), (lambda q: q.astype(np.float16))
    else:
        s = int8_scale(data)
        matrix = np.round(data * s).astype(np.int8)
        conv = lambda q: np.clip(np.round(q * s), -127, 127).astype(np.int8)
    spent = time.perf_counter() - t
    return Built(lambda q: search(matrix, conv(q), K, MetricKind.IP, exact=True, threads=1),
                 lambda r: list(r.keys), spent, matrix)


def build_hnswlib_bf(data: np.ndarray) -> Built:
    import hnswlib
    t = time.perf_counter()
    index = hnswlib.BFIndex(space="ip", dim=DIM)
    index.init_index(max_elements=len(data))
    index.add_items(data, np.arange(len(data)))
    spent = time.perf_counter() - t
    return Built(lambda q: index.knn_query(q, k=K, num_threads=1), lambda r: list(r[0][0]),
                 spent, index)


def build_numpy(data: np.ndarray) -> Built:
    def search(q):
        s = data @ q
        top = np.argpartition(s, -K)[-K:]
        return top[np.argsort(-s[top])]
    return Built(search, lambda r: list(r), 0.0, data)


def build_read(data: np.ndarray, dtype: str) -> Built:
    if dtype == "f32":
        raw = data
    elif dtype == "16-bit":
        raw = data.astype(np.float16)
    else:
        raw = np.round(data * int8_scale(data)).astype(np.int8)
    words = raw.reshape(-1).view(np.uint64)
    return Built(lambda q: words.sum(), None, 0.0, raw)


VECTOR_METHODS = {
    # name: (element type, builder, library family, holds a copy of the vectors)
    "tallowbridge f32": ("f32", lambda d: build_tg(d, "f32")),
    "faiss IndexFlatIP": ("f32", lambda d: build_faiss(d, "flat")),
    "usearch exact f32": ("f32", lambda d: build_usearch_exact(d, "f32")),
    "hnswlib BFIndex": ("f32", build_hnswlib_bf),
    "numpy matmul+argpartition": ("f32", build_numpy),
    "read f32 bytes": ("f32", lambda d: build_read(d, "f32")),
    "tallowbridge f16": ("16-bit", lambda d: build_tg(d, "f16")),
    "tallowbridge bf16": ("16-bit", lambda d: build_tg(d, "bf16")),
    "faiss SQ fp16": ("16-bit", lambda d: build_faiss(d, "fp16")),
    "usearch exact f16": ("16-bit", lambda d: build_usearch_exact(d, "f16")),
    "read 16-bit bytes": ("16-bit", lambda d: build_read(d, "16-bit")),
    "tallowbridge i8": ("i8", lambda d: build_tg(d, "i8")),
    "faiss SQ 8bit": ("i8", lambda d: build_faiss(d, "sq8")),
    "usearch exact i8": ("i8", lambda d: build_usearch_exact(d, "i8")),
    "read i8 bytes": ("i8", lambda d: build_read(d, "i8")),
}
F32_PEERS = ["faiss IndexFlatIP", "usearch exact f32", "hnswlib BFIndex", "numpy matmul+argpartition"]


def vector_section(n: int, nq: int, reps: int, thread_queries: int, mem_probes: bool):
    print(f"\n=== vector search, {n:,} x {DIM}, {nq} queries ===", flush=True)
    data = make_vectors(n)
    queries = list(make_queries(nq))
    qmat = np.stack(queries)
    truth_scores = data @ qmat.T                      # exact f32 scores, for recall
    truth = np.argsort(-truth_scores, axis=0)[:K].T
    del truth_scores
    gc.collect()

    phases = [
        ["tallowbridge f32", "faiss IndexFlatIP", "usearch exact f32",
         "numpy matmul+argpartition", "read f32 bytes"],
        ["tallowbridge f32", "hnswlib BFIndex", "read f32 bytes"],
        ["tallowbridge f16", "tallowbridge bf16", "faiss SQ fp16", "usearch exact f16",
         "read 16-bit bytes"],
        ["tallowbridge i8", "faiss SQ 8bit", "usearch exact i8", "read i8 bytes", None],
    ]
    live: dict[str, Built] = {}
    build_seconds, stats, recall, phase_of = {}, {}, {}, {}
    for p, names in enumerate(phases):
        if None in names:   # the fastest f32 peer, measured again next to i8
            best = min(F32_PEERS, key=lambda m: stats[m]["latency"])
            names = [m for m in names if m] + [best]
            ref_name = best
        for gone in [m for m in live if m not in names]:
            del live[gone]
        gc.collect()
        for name in names:
            if name not in live:
                live[name] = VECTOR_METHODS[name][1](data)
                build_seconds.setdefault(name, live[name].build_seconds)
        print(f"phase {p + 1}: " + ", ".join(names), f"(RSS {rss_bytes() / 1e9:.1f} GB)", flush=True)
        got = measure({m: live[m].search for m in names}, queries, reps, thread_queries)
        for m in names:
            key = m if m not in stats else f"{m}#{p + 1}"
            stats[key] = got[m]
            phase_of[key] = p + 1
            if p == 3 and m == ref_name:
                stats["f32 reference"] = got[m]
            if m not in recall and live[m].ids is not None:
                hits = [set(int(x) for x in live[m].ids(live[m].search(q))) for q in queries]
                recall[m] = float(np.mean([len(h & set(truth[i])) / K for i, h in enumerate(hits)]))
        if p == 0:
            agreement = check_f32_agreement(live["tallowbridge f32"], data, queries)
    del live
    gc.collect()

    # ------------------------------------------------------------ tables
    def row_ratio(ours_key, peer_key):
        return paired_ratio(stats[ours_key], stats[peer_key])

    t = Table(f"Vector search, {n:,} x {DIM}, exact top-{K}, one thread ({nq} queries)",
              ["method", "phase", "median ms/query", "loop ms/query", "ours/peer",
               "recall@10", "2-thread q/s", "2-thread scaling"],
              note="median ms/query: each query timed alone, libraries interleaved query by query; "
                   "loop: back-to-back queries, median of the repetitions. ours/peer: median over "
                   "queries of this library's time over the peer's for the same query, same element "
                   "type, same phase (f16 / bf16 against the 16-bit peers). "
                   "recall@10 against exact f32 top-10 computed with NumPy.")
    ours_for = {"f32": "tallowbridge f32", "16-bit": None, "i8": "tallowbridge i8"}
    plot_rows = []
    for key, s in stats.items():
        if key == "f32 reference":
            continue
        name = key.split("#")[0]
        etype = VECTOR_METHODS[name][0]
        phase = phase_of[key]
        ratio = ""
        if not name.startswith("tallowbridge") and not name.startswith("read"):
            if etype == "16-bit":
                ratio = " / ".join(
                    fmt_ratio(row_ratio(o, key)) for o in ("tallowbridge f16", "tallowbridge bf16"))
            elif phase == 4 and etype == "f32":
                ratio = fmt_ratio(row_ratio("tallowbridge i8", key)) + " (i8 vs f32)"
            else:
                ours = ours_for[etype] + (f"#{phase}" if f"{ours_for[etype]}#{phase}" in stats else "")
                ratio = fmt_ratio(row_ratio(ours, key))
        elif name.startswith("read"):
            ours_name = {"f32": ["tallowbridge f32"], "16-bit": ["tallowbridge f16", "tallowbridge bf16"],
                         "i8": ["tallowbridge i8"]}[etype]
            ours_keys = [o + (f"#{phase}" if f"{o}#{phase}" in stats else "") for o in ours_name]
            ratio = " / ".join(fmt_ratio(row_ratio(o, key)) for o in ours_keys) + " (vs read)"
        t.add(name, phase, fmt_ms(s["latency"]), fmt_ms(s["loop"]), ratio,
              f"{recall[name]:.3f}" if name in recall else "-",
              f"{s['qps2']:.1f}", f"{s['scaling']:.2f}")
        plot_rows.append((key, etype, s["latency"]))
    emit(t)
    PLOT_DATA[f"vector-{n}"] = plot_rows
    PLOT_DATA.setdefault("scaling", []).extend(
        (f"{n // 1000}k {k}", s["scaling"]) for k, s in stats.items()
        if k != "f32 reference" and "#" not in k and not k.startswith("read"))

    ag = agreement
    NOTES.append(f"{n:,} vectors: f32 top-10 ids agree with FAISS IndexFlatIP at "
                 f"{ag['agree']}/{ag['untied']} untied positions ({ag['tied']} tied positions "
                 f"skipped, tie = score gap < {ag['tol']:g}); max |score difference| "
                 f"{ag['max_diff']:.2e}.")
    print(NOTES[-1], flush=True)

    # targets
    tt = Table(f"Vector targets, {n:,} vectors", ["target", "measured", "met"])
    for ours, etype in (("tallowbridge f32", "f32"), ("tallowbridge f16", "16-bit"),
                        ("tallowbridge bf16", "16-bit"), ("tallowbridge i8", "i8")):
        peers = [k for k in stats if k != "f32 reference" and VECTOR_METHODS[k.split("#")[0]][0] == etype
                 and not k.startswith("tallowbridge") and not k.startswith("read")
                 and not (etype == "f32" and phase_of[k] == 4)]
        worst = max(row_ratio(ours + (f"#{phase_of[k]}" if f"{ours}#{phase_of[k]}" in stats else ""), k)
                    for k in peers)
        tt.add(f"{ours} <= fastest {etype} peer (ratio <= 1.0)", f"{worst:.2f}",
               "yes" if worst <= 1.0 else "no")
    ref = stats["f32 reference"]
    speed = 1.0 / paired_ratio(stats["tallowbridge i8"], ref)
    tt.add(f"i8 >= 2.5x faster than fastest f32 peer ({ref_name})", f"{speed:.2f}x",
           "yes" if speed >= 2.5 else "no")
    for ours in ("tallowbridge f32", "tallowbridge i8"):
        sc = stats[ours]["scaling"]
        tt.add(f"{ours} scales with a second thread", f"{sc:.2f}x", "yes" if sc >= 1.5 else "no")
    emit(tt)

    # build and memory
    bt = Table(f"Vector index build and memory, {n:,} x {DIM}",
               ["method", "build s", "RSS growth MB", "peak RSS growth MB", "raw vectors MB"],
               note="build: tallowbridge add() calls only (document dicts made outside the timer); "
                    "FAISS train+add; hnswlib add_items; usearch exact and NumPy search the caller's "
                    "matrix (their build is the f16/i8 copy, if any). Memory: fresh subprocess per "
                    "method, growth after the input matrix is loaded.")
    for name in [m for m in VECTOR_METHODS if not m.startswith("read")]:
        if name not in build_seconds:
            continue
        etype = VECTOR_METHODS[name][0]
        raw = n * DIM * {"f32": 4, "16-bit": 2, "i8": 1}[etype]
        mem = memory_probe("vector", name, n, 0) if mem_probes else {}
        bt.add(name, fmt_s(build_seconds[name]), fmt_mb(mem.get("growth")),
               fmt_mb(mem.get("peak_growth")) if "error" not in mem else mem["error"][:40],
               fmt_mb(raw))
    emit(bt)
    return data


def check_f32_agreement(ours: Built, data, queries, tol=1e-6):
    import faiss
    flat = faiss.IndexFlatIP(DIM)
    flat.add(data)
    agree = untied = tied = 0
    max_diff = 0.0
    for q in queries:
        D, I = flat.search(q[None, :], K + 1)
        D, I = D[0], I[0]
        r = ours.search(q)
        ids, scores = ours.ids(r), ours.scores(r)
        for j in range(K):
            gap_prev = D[j - 1] - D[j] if j else np.inf
            gap_next = D[j] - D[j + 1]
            if min(gap_prev, gap_next) < tol:
                tied += 1
                continue
            untied += 1
            agree += int(ids[j] == I[j])
            max_diff = max(max_diff, abs(scores[j] - D[j]))
    return {"agree": agree, "untied": untied, "tied": tied, "max_diff": max_diff, "tol": tol}


def persistence_section(data: np.ndarray, usearch_rows: int):
    print("\n=== save / load (vector) ===", flush=True)
    n = len(data)
    t = Table(f"Vector index save and load, {n:,} x {DIM}",
              ["method", "rows", "build s", "save s", "load s", "on disk MB", "ours/peer save",
               "ours/peer load"],
              note="usearch persists its HNSW index only (exact search has nothing to save); its "
                   f"graph build is slow on one core, so it is measured on the first {usearch_rows:,} "
                   "rows, next to this library on the same rows. tallowbridge save writes "
                   "checksummed, fsynced snapshots and verifies them; load verifies checksums; FAISS "
                   "and usearch write one file with neither. The last row is the floor of such a "
                   "save and load for the raw f32 bytes.")
    import faiss
    tmp = Path(tempfile.mkdtemp(prefix="peers-", dir=CACHE))
    results = {}

    def run(name, rows, build, save, load):
        d = data[:rows]
        obj = build(d)
        t0 = time.perf_counter()
        path = save(obj)
        t1 = time.perf_counter()
        del obj
        gc.collect()
        t2 = time.perf_counter()
        back = load(path)
        t3 = time.perf_counter()
        del back
        size = sum(p.stat().st_size for p in Path(path).rglob("*") if p.is_file()) \
            if Path(path).is_dir() else Path(path).stat().st_size
        results[(name, rows)] = (t1 - t0, t3 - t2, size)
        shutil.rmtree(path, ignore_errors=True) if Path(path).is_dir() else os.unlink(path)
        gc.collect()

    def tg_case(enc):
        return (lambda d: build_tg(d, enc).obj,
                lambda ix: (ix.save(str(tmp / f"tg-{enc}-{id(ix)}")), str(tmp / f"tg-{enc}-{id(ix)}"))[1],
                lambda p: tg.Index.load(p))

    def faiss_case(kind):
        return (lambda d: build_faiss(d, kind).obj,
                lambda ix: (faiss.write_index(ix, str(tmp / f"faiss-{kind}")), str(tmp / f"faiss-{kind}"))[1],
                lambda p: faiss.read_index(p))

    def usearch_build(d):
        from usearch.index import Index
        ix = Index(ndim=DIM, metric="ip", dtype="f32")
        ix.add(np.arange(len(d)), d, threads=1)
        return ix

    usearch_case = (usearch_build,
                    lambda ix: (ix.save(str(tmp / "usearch")), str(tmp / "usearch"))[1],
                    lambda p: __import__("usearch.index").index.Index.restore(p))
    cases = [("tallowbridge f32", n, tg_case("f32")), ("faiss IndexFlatIP", n, faiss_case("flat")),
             ("tallowbridge f16", n, tg_case("f16")), ("faiss SQ fp16", n, faiss_case("fp16")),
             ("tallowbridge i8", n, tg_case("i8")), ("faiss SQ 8bit", n, faiss_case("sq8")),
             ("tallowbridge f32", usearch_rows, tg_case("f32")),
             ("usearch HNSW f32", usearch_rows, usearch_case)]
    build_times = {}
    for name, rows, (b, s, l) in cases:
        tb = time.perf_counter()

        def timed_build(d, b=b):
            obj = b(d)
            build_times[(name, rows)] = time.perf_counter() - tb
            return obj
        try:
            run(name, rows, timed_build, s, l)
        except Exception as e:  # report, keep going
            results[(name, rows)] = e
    pairs = {"faiss IndexFlatIP": "tallowbridge f32", "faiss SQ fp16": "tallowbridge f16",
             "faiss SQ 8bit": "tallowbridge i8", "usearch HNSW f32": "tallowbridge f32"}
    for name, rows, _ in cases:
        r = results[(name, rows)]
        if isinstance(r, Exception):
            t.add(name, f"{rows:,}", "error", str(r)[:40], "", "", "", "")
            continue
        rs = rl = ""
        if name in pairs and isinstance(results.get((pairs[name], rows)), tuple):
            o = results[(pairs[name], rows)]
            rs, rl = fmt_ratio(o[0] / r[0]), fmt_ratio(o[1] / r[1])
        t.add(name, f"{rows:,}", fmt_s(build_times.get((name, rows))), fmt_s(r[0]), fmt_s(r[1]),
              fmt_mb(r[2]), rs, rl)
    # the floor of a durable, checksummed save and a verified load of the same f32 bytes
    raw = data.tobytes()
    floor = tmp / "floor"
    saves, loads = [], []
    for _ in range(3):
        t0 = time.perf_counter()
        with open(floor, "wb") as f:
            f.write(raw)
            f.flush()
            os.fsync(f.fileno())
        hashlib.sha256(raw).digest()
        t1 = time.perf_counter()
        with open(floor, "rb") as f:
            hashlib.sha256(f.read()).digest()
        t2 = time.perf_counter()
        saves.append(t1 - t0)
        loads.append(t2 - t1)
        os.unlink(floor)
    del raw
    fs, fl = statistics.median(saves), statistics.median(loads)
    o = results.get(("tallowbridge f32", n))
    t.add("f32 bytes: write+fsync+SHA-256 / read+SHA-256", f"{n:,}", "", fmt_s(fs), fmt_s(fl),
          fmt_mb(n * DIM * 4), fmt_ratio(o[0] / fs) if isinstance(o, tuple) else "",
          fmt_ratio(o[1] / fl) if isinstance(o, tuple) else "")
    shutil.rmtree(tmp, ignore_errors=True)
    emit(t)


# ---------------------------------------------------------- keyword search

TOKEN = re.compile(r"[a-z0-9]+")


def approx_tokens(text: str) -> list[str]:
    """Our tokenization approximated for ASCII text: lower-case, split on non-alphanumerics."""
    return TOKEN.findall(text.lower())


def load_passages() -> list[str]:
    path = CACHE / "passages.json"
    if path.exists():
        return json.loads(path.read_text())
    # python3-doc's reStructuredText sources and the interpreter's NEWS and HISTORY;
    # several /usr/share/doc entries are symlinks to one another: read each file once
    found = glob.glob(str(DOC_ROOT / "python3*/html/_sources/**/*.txt"), recursive=True)
    docs = sorted({os.path.realpath(f) for f in found})
    if not docs:
        sys.exit("no corpus: install Debian's python3-doc (apt-get install python3-doc)")
    logs = sorted({os.path.realpath(p) for p in glob.glob(str(DOC_ROOT / "python3.*/NEWS.gz")) +
                   glob.glob(str(DOC_ROOT / "python3.*/HISTORY.gz"))})
    texts = [open(f, encoding="utf-8", errors="replace").read() for f in docs]
    for log in logs:
        texts.append(gzip.open(log, "rt", encoding="utf-8", errors="replace").read())
    passages = []
    for text in texts:
        passages += [c["text"] for c in tg.chunk_text(text, max_characters=300)]
    passages = [p for p in passages if approx_tokens(p)]
    CACHE.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(passages))
    return passages


def make_keyword_queries(passages: list[str], count: int) -> list[str]:
    rng = random.Random(5)
    out = []
    while len(out) < count:
        toks = approx_tokens(rng.choice(passages))
        width = rng.randint(2, 4)
        if len(toks) < width:
            continue
        s = rng.randrange(len(toks) - width + 1)
        out.append(" ".join(toks[s:s + width]))
    return out


ZERO8 = np.zeros(8, dtype=np.float32)


def build_tg_keyword(passages):
    index = tg.Index(8, metric="dot_product", encoding="i8")
    spent = 0.0
    step = 10_000
    for s in range(0, len(passages), step):
        docs = [{"id": str(i), "chunks": [{"text": passages[i], "embedding": ZERO8}]}
                for i in range(s, min(s + step, len(passages)))]
        t = time.perf_counter()
        index.add(docs)
        spent += time.perf_counter() - t
    return index, spent


def build_bm25s(tokens):
    import bm25s
    t = time.perf_counter()
    r = bm25s.BM25(method="lucene", k1=1.2, b=0.75)
    r.index(tokens, show_progress=False)
    return r, time.perf_counter() - t


def build_tantivy(passages, path):
    import tantivy
    t = time.perf_counter()
    sb = tantivy.SchemaBuilder()
    sb.add_text_field("body", stored=False)
    sb.add_integer_field("rid", stored=True, fast=True)
    index = tantivy.Index(sb.build(), path=str(path))
    w = index.writer(heap_size=200_000_000, num_threads=1)
    for i, p in enumerate(passages):
        w.add_document(tantivy.Document(body=p, rid=i))
    w.commit()
    w.wait_merging_threads()
    index.reload()
    return index, time.perf_counter() - t


def build_rank_bm25(tokens):
    from rank_bm25 import BM25Okapi
    t = time.perf_counter()
    r = BM25Okapi(tokens, k1=1.2, b=0.75)
    return r, time.perf_counter() - t


def keyword_section(passages_limit: int, nq: int, rank_nq: int, reps: int, thread_queries: int,
                    mem_probes: bool):
    all_passages = load_passages()
    passages = all_passages[:passages_limit] if passages_limit else all_passages
    print(f"\n=== keyword search, {len(passages):,} passages ({len(all_passages):,} available), "
          f"{nq} queries ===", flush=True)
    queries = make_keyword_queries(passages, nq)
    tokens = [approx_tokens(p) for p in passages]
    build = {}
    ours, build["tallowbridge"] = build_tg_keyword(passages)
    bm, build["bm25s"] = build_bm25s(tokens)
    tdir = Path(tempfile.mkdtemp(prefix="tantivy-", dir=CACHE))
    tv, build["tantivy"] = build_tantivy(passages, tdir)
    tsearcher = tv.searcher()
    rk, build["rank_bm25"] = build_rank_bm25(tokens)

    def bm25s_search(q):
        return bm.retrieve([approx_tokens(q)], k=K, show_progress=False, n_threads=1)

    def tantivy_search(q):
        return tsearcher.search(tv.parse_query(q, ["body"]), K).hits

    def rank_search(q):
        s = rk.get_scores(approx_tokens(q))
        top = np.argpartition(s, -K)[-K:]
        return top[np.argsort(-s[top])]

    methods = {"tallowbridge": lambda q: ours.keyword_search(q, limit=K), "bm25s": bm25s_search,
               "tantivy": tantivy_search}
    stats = measure(methods, queries, reps, thread_queries)
    rank_queries = queries[:rank_nq]
    stats_r = measure({"tallowbridge (rank_bm25 queries)": methods["tallowbridge"],
                       "rank_bm25": rank_search}, rank_queries, 1, min(thread_queries, rank_nq))
    t = Table(f"BM25 keyword search, top-{K}, one thread ({len(passages):,} passages, {nq} queries)",
              ["library", "median ms/query", "loop ms/query", "ours/peer", "2-thread q/s",
               "2-thread scaling"],
              note="ours/peer: median over queries of this library's time over the peer's for "
                   f"the same query, timed back to back. rank_bm25 is measured on the first {rank_nq} queries only (it scores every "
                   "passage in Python), next to this library on the same queries. bm25s gets "
                   "pre-tokenized input (lower-case, split on non-alphanumerics) and its time "
                   "includes tokenizing the query; NumPy backend (numba not installed); tantivy "
                   "time includes parse_query, default tokenizer, hits only (no stored fields).")
    for name, s in list(stats.items()) + list(stats_r.items()):
        if name == "tallowbridge":
            ratio = ""
        elif name == "rank_bm25":
            ratio = fmt_ratio(paired_ratio(stats_r["tallowbridge (rank_bm25 queries)"], s))
        elif name.startswith("tallowbridge"):
            ratio = ""
        else:
            ratio = fmt_ratio(paired_ratio(stats["tallowbridge"], s))
        t.add(name, fmt_ms(s["latency"]), fmt_ms(s["loop"]), ratio, f"{s['qps2']:.1f}",
              f"{s['scaling']:.2f}")
    emit(t)
    PLOT_DATA["keyword"] = [(name, s["latency"]) for name, s in stats.items()]
    PLOT_DATA["keyword"].append(("rank_bm25", stats_r["rank_bm25"]["latency"]))
    PLOT_DATA.setdefault("scaling", []).extend(
        (f"BM25 {name}", s["scaling"]) for name, s in list(stats.items()) + [("rank_bm25", stats_r["rank_bm25"])])

    ratio = paired_ratio(stats["tallowbridge"], stats["bm25s"])
    tt = Table("Keyword targets", ["target", "measured", "met"])
    tt.add("tallowbridge <= bm25s per query (ratio <= 1.0)", f"{ratio:.2f}", "yes" if ratio <= 1 else "no")
    sc = stats["tallowbridge"]["scaling"]
    tt.add("tallowbridge keyword search scales with a second thread", f"{sc:.2f}x", "yes" if sc >= 1.5 else "no")
    emit(tt)

    score_agreement(passages, queries)

    # build, save/load, memory
    pt = Table(f"Keyword index build, save, load and memory ({len(passages):,} passages)",
               ["library", "build s", "save s", "load s", "ours/peer build", "ours/peer save",
                "ours/peer load", "RSS growth MB", "peak RSS growth MB"],
               note="tallowbridge build is add() of the passages (8-dim zero embeddings, i8: the "
                    "keyword index needs no vectors but add() requires them). tantivy build writes "
                    "its segments to disk (commit), so it has no separate save; its load is "
                    "Index.open + searcher (segments are memory-mapped, read lazily). bm25s and rank_bm25 get the pre-tokenized passages, "
                    "so their build excludes tokenization. Memory: fresh subprocess per library "
                    "after the passages (and tokens) are loaded.")
    p = Path(tempfile.mkdtemp(prefix="kw-", dir=CACHE))
    t0 = time.perf_counter(); ours.save(str(p / "tg")); t1 = time.perf_counter()
    back = tg.Index.load(str(p / "tg")); t2 = time.perf_counter(); del back
    ours_sl = (t1 - t0, t2 - t1)
    t0 = time.perf_counter(); bm.save(str(p / "bm25s")); t1 = time.perf_counter()
    import bm25s
    back = bm25s.BM25.load(str(p / "bm25s")); t2 = time.perf_counter(); del back
    bm_sl = (t1 - t0, t2 - t1)
    import tantivy
    del tsearcher, tv
    gc.collect()
    t0 = time.perf_counter(); back = tantivy.Index.open(str(tdir)); back.searcher(); t1 = time.perf_counter()
    del back
    tv_sl = (None, t1 - t0)
    sl = {"tallowbridge": ours_sl, "bm25s": bm_sl, "tantivy": tv_sl, "rank_bm25": (None, None)}
    for name in ("tallowbridge", "bm25s", "tantivy", "rank_bm25"):
        mem = memory_probe("keyword", name, 0, passages_limit) if mem_probes else {}
        ratios = ["", "", ""]
        if name != "tallowbridge":
            ratios[0] = fmt_ratio(build["tallowbridge"] / build[name])
            for i in (0, 1):
                if sl[name][i] and name != "tantivy":
                    ratios[i + 1] = fmt_ratio(ours_sl[i] / sl[name][i])
            if name == "tantivy":
                ratios[2] = "n/a (lazy mmap)"
        pt.add(name, fmt_s(build[name]), fmt_s(sl[name][0]), fmt_s(sl[name][1]), *ratios,
               fmt_mb(mem.get("growth")),
               fmt_mb(mem.get("peak_growth")) if "error" not in mem else mem["error"][:40])
    emit(pt)
    shutil.rmtree(p, ignore_errors=True)
    shutil.rmtree(tdir, ignore_errors=True)


def score_agreement(passages, queries):
    """Same tokens on both sides: passages reduced to space-separated lower-case alphanumerics."""
    norm = [" ".join(approx_tokens(p)) for p in passages]
    ours, _ = build_tg_keyword(norm)
    bm, _ = build_bm25s([p.split() for p in norm])
    ratios, agree, untied, tied, compared = [], 0, 0, 0, 0
    repeated = sum(len(set(approx_tokens(q))) < len(approx_tokens(q)) for q in queries)
    for q in queries:
        a = ours.keyword_search(q, limit=K + 1)
        # this library scores each distinct query term once; bm25s would count a repeat twice
        res = bm.retrieve([list(dict.fromkeys(approx_tokens(q)))], k=K + 1, show_progress=False,
                          n_threads=1)
        b_ids, b_sc = list(res.documents[0]), list(res.scores[0])
        a_sc = [h["score"] for h in a]
        for j in range(min(K, len(a_sc), len(b_sc))):
            if b_sc[j] <= 0:
                break
            compared += 1
            ratios.append(a_sc[j] / b_sc[j])
            gaps = [abs(b_sc[j] - b_sc[j + d]) for d in (-1, 1) if 0 <= j + d < len(b_sc)]
            if min(gaps) < 1e-4 * b_sc[j]:
                tied += 1
                continue
            untied += 1
            agree += int(a[j]["chunk_id"] == b_ids[j])
    r = np.array(ratios)
    NOTES.append(f"BM25 score agreement with bm25s (lucene, k1=1.2, b=0.75) on identical tokens "
                 f"({len(queries)} queries, {repeated} with a repeated word, given to bm25s once; {compared} hits): top-10 ids agree at {agree}/{untied} "
                 f"untied positions ({tied} tied skipped); score ours/bm25s median {np.median(r):.4f}, "
                 f"min {r.min():.4f}, max {r.max():.4f} (bm25s' Lucene variant drops the constant "
                 f"(k1+1) = 2.2 factor that this library keeps, so 2.2 means equal ranking scores).")
    print(NOTES[-1], flush=True)


# ------------------------------------------------------------- subprocess


def probe(kind: str, name: str, n: int, passages_limit: int):
    # import every library first, so module loading is not counted as index memory
    import bm25s, faiss, hnswlib, rank_bm25, tantivy, usearch.index  # noqa: F401,E401
    if kind == "vector":
        data = np.load(vectors_path(n))
        base = rss_bytes()
        peak0 = peak_rss_bytes()
        built = VECTOR_METHODS[name][1](data)
    else:
        passages = load_passages()
        passages = passages[:passages_limit] if passages_limit else passages
        tokens = [approx_tokens(p) for p in passages] if name in ("bm25s", "rank_bm25") else None
        gc.collect()
        base = rss_bytes()
        peak0 = peak_rss_bytes()
        if name == "tallowbridge":
            built = build_tg_keyword(passages)
        elif name == "bm25s":
            built = build_bm25s(tokens)
        elif name == "rank_bm25":
            built = build_rank_bm25(tokens)
        else:
            d = Path(tempfile.mkdtemp(prefix="tantivy-probe-", dir=CACHE))
            built = build_tantivy(passages, d)
            built[0].searcher().search(built[0].parse_query("python", ["body"]), K)
            shutil.rmtree(d, ignore_errors=True)
    gc.collect()
    after = rss_bytes()
    peak = max(peak_rss_bytes(), after)
    # ru_maxrss only tells about the build when the build raised it past the earlier peak
    print(json.dumps({"growth": after - base,
                      "peak_growth": peak - base if peak > peak0 else after - base}))


# ----------------------------------------------------------------- output


def plots():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    PLOTS.mkdir(parents=True, exist_ok=True)
    written = []
    colors = {"f32": "tab:blue", "16-bit": "tab:orange", "i8": "tab:green"}
    for key, rows in PLOT_DATA.items():
        if not key.startswith("vector-"):
            continue
        n = int(key.split("-")[1])
        fig, ax = plt.subplots(figsize=(9, 6))
        labels = [r[0] for r in rows]
        ax.barh(labels, [r[2] * 1e3 for r in rows], color=[colors[r[1]] for r in rows],
                edgecolor=["black" if r[0].startswith("tallowbridge") else "none" for r in rows])
        ax.invert_yaxis()
        ax.set_xlabel("ms per query (median, one thread)")
        ax.set_title(f"Exact top-10, {n:,} x {DIM} (#N: measured again in phase N)")
        fig.tight_layout()
        path = PLOTS / f"vector-{n}.png"
        fig.savefig(path, dpi=90)
        plt.close(fig)
        written.append(path)
    if "keyword" in PLOT_DATA:
        rows = PLOT_DATA["keyword"]
        fig, ax = plt.subplots(figsize=(7, 3.5))
        ax.barh([r[0] for r in rows], [r[1] * 1e3 for r in rows], color="tab:purple")
        ax.set_xscale("log")
        ax.invert_yaxis()
        ax.set_xlabel("ms per query (median, one thread, log scale)")
        ax.set_title("BM25 top-10")
        fig.tight_layout()
        path = PLOTS / "keyword.png"
        fig.savefig(path, dpi=90)
        plt.close(fig)
        written.append(path)
    if PLOT_DATA.get("scaling"):
        rows = PLOT_DATA["scaling"]
        fig, ax = plt.subplots(figsize=(9, max(4, 0.28 * len(rows))))
        ax.barh([r[0] for r in rows], [r[1] for r in rows],
                color=["tab:red" if "tallowbridge" in r[0] else "tab:gray" for r in rows])
        ax.axvline(1.0, color="black", lw=0.8)
        ax.axvline(2.0, color="black", lw=0.8, ls="--")
        ax.invert_yaxis()
        ax.set_xlabel("throughput with 2 Python threads / 1 thread")
        ax.set_title("Scaling with a second Python thread (one shared index)")
        fig.tight_layout()
        path = PLOTS / "scaling.png"
        fig.savefig(path, dpi=90)
        plt.close(fig)
        written.append(path)
    return written


def write_report(args, command: str, images, started: float):
    import importlib.metadata as md
    versions = []
    for pkg in ("numpy", "faiss-cpu", "usearch", "hnswlib", "bm25s", "tantivy", "rank-bm25"):
        try:
            versions.append(f"{pkg} {md.version(pkg)}")
        except md.PackageNotFoundError:
            versions.append(f"{pkg} (not installed)")
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    out = ["# Benchmarks against peer libraries", "",
           "Generated by `" + command + "`; regenerate with the same command (see README.md, "
           "Benchmarks). Ratios are this library's time over the peer's, measured side by side "
           "in the same run; below 1.0 means this library is faster.", "",
           f"- mode: {'quick' if args.quick else 'full'}; run took {(time.time() - started) / 60:.1f} min",
           f"- machine: {cpu}, {os.cpu_count()} cores, shared with other work (absolute times are noisy)",
           f"- Python {platform.python_version()}; " + ", ".join(versions),
           "- every peer held to one thread except in the two-thread columns; a 2-thread scaling "
           "near 1.0 means the call holds the interpreter lock (or saturates memory bandwidth)", ""]
    out += ["## Checks", ""] + [f"- {n}" for n in NOTES] + [""]
    out += ["## Tables", ""]
    for t in TABLES:
        out += [t.markdown(), ""]
    if images:
        out += ["## Plots", ""]
        out += [f"![{p.stem}]({p.relative_to(ROOT).as_posix()})" for p in images]
        out.append("")
    REPORT.write_text("\n".join(out))
    print(f"\nwrote {REPORT.relative_to(ROOT)} and {len(images)} plots in "
          f"{PLOTS.relative_to(ROOT)}/", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, few queries")
    parser.add_argument("--sizes", default=None, help="comma-separated vector counts")
    parser.add_argument("--skip", default="", help="comma-separated: vector,persist,keyword,memory")
    parser.add_argument("--probe", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--n", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--passages", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.probe:
        probe(args.probe[0], args.probe[1], args.n, args.passages)
        return 0
    started = time.time()
    command = "python3 bench/peers.py" + (" --quick" if args.quick else "") + \
        (f" --sizes {args.sizes}" if args.sizes else "") + (f" --skip {args.skip}" if args.skip else "")
    skip = set(filter(None, args.skip.split(",")))
    try:
        from threadpoolctl import threadpool_info
        NOTES.append("NumPy BLAS: " + "; ".join(
            f"{i.get('internal_api')} {i.get('version')} {i.get('architecture')} "
            f"threads={i.get('num_threads')}" for i in threadpool_info()))
    except ImportError:
        pass
    if args.quick:
        sizes = [20_000, 100_000]
        nq, reps, tq = 60, 2, 60
        kw = dict(passages_limit=20_000, nq=60, rank_nq=10, reps=2, thread_queries=60)
        usearch_rows = 10_000
    else:
        sizes = [100_000, 1_000_000]
        nq, reps, tq = 150, 3, 150
        kw = dict(passages_limit=0, nq=300, rank_nq=30, reps=3, thread_queries=300)
        usearch_rows = 50_000
    if args.sizes:
        sizes = [int(s) for s in args.sizes.split(",")]
    headroom = [cpu_headroom()]
    data = None
    if "vector" not in skip:
        for n in sizes:
            q = nq if n <= 200_000 else max(20, nq // 6)
            data = vector_section(n, q, reps, min(tq, q), "memory" not in skip)
    if "persist" not in skip:
        if data is None:
            data = make_vectors(sizes[-1])
        persistence_section(data, min(usearch_rows, len(data)))
    del data
    gc.collect()
    if "keyword" not in skip:
        keyword_section(mem_probes="memory" not in skip, **kw)
    headroom.append(cpu_headroom())
    NOTES.append("Second-core headroom of this shared machine: SHA-256 in two threads (GIL released) "
                 f"ran {headroom[0]:.2f}x one thread's throughput at the start and "
                 f"{headroom[1]:.2f}x at the end; two-thread scaling of any library is capped by it.")
    print(NOTES[-1], flush=True)
    images = plots()
    write_report(args, command, images, started)
    return 0


if __name__ == "__main__":
    sys.exit(main())
