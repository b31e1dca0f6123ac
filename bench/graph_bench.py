#!/usr/bin/env python3
"""Graph traversal benchmark: tallowbridge_graph next to a plain C
breadth-first search (the floor) and to igraph, rustworkx, networkx, kuzu,
DuckDB and SQLite, on one synthetic citation graph generated here.

    pip install .[bench]
    python3 bench/graph_bench.py                 # 1,000,000 records (about 9M directed edges)
    python3 bench/graph_bench.py --quick         # 100,000 records
    python3 bench/graph_bench.py --records N [--networkx-records M] [--skip-peers]

The graph: N records of type "paper" (node type Paper), each citing 1 to 8
distinct other records (relationship "cites", about 4.5 references per
record, inverse "cited_by"), targets drawn from a Zipf-like popularity
(exponent 0.75 over a random ranking), so a hundred or so records have
thousands of incoming references; one queryable integer field "bucket"
(about 100 records per value). The generator is seeded; every library gets
the same edges.

Queries are breadth-first from 1 or 100 seeds along "cites" (outgoing) or
"cited_by" (the inverse, i.e. incoming citations), hops 1..2 or 1..3, under
the limits (max_hops 3, max_visited 1,000,000, max_results 10,000,
max_working_bytes 512 MiB). Outgoing citations fan out at most 8 per hop, so
one seed reaches at most 584 records along "cites" in 3 hops: the capped
single-seed cases are the "cited_by" ones, from a seed chosen to reach more
than 10,000 records. Every library is timed single-threaded, median of
repeated runs, ours and the floor interleaved run by run.

Also measured: materialize() per match; the work done (visited states and
edges examined, from the trace) next to the floor's; the largest limits
(1..64 hops) in edges per second; the cost of a never-set cancellation token
and of the time-out timer thread, and how soon a time-out or a cancel ends a
query; the same query shape on a 10,000-node graph; the queries on a variant
with a second relationship type ("mentions"); build() time next to the
peers' loads and a C compressed-row build; RSS growth of build(), with and
without references, each in a fresh process.

Prints tables (stdout), progress (stderr), and writes the figures as JSON to
bench/results/graph_bench_<N>.json. The run notes whether other processes
were compiling while it measured: the machines are shared.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import os
import platform
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
RESULTS_DIR = ROOT / "bench" / "results"
FLOOR_SOURCE = ROOT / "bench" / "graph_floor.c"

LIMITS = (3, 1_000_000, 10_000, 536_870_912)
MAX_RESULTS = LIMITS[2]
BIG_LIMITS = (64, 1_000_000, 100_000, 536_870_912)
ZIPF_EXPONENT = 0.75
BATCH = 50_000
T0 = time.perf_counter()


def log(message: str) -> None:
    print(f"[{time.perf_counter() - T0:7.1f}s] {message}", file=sys.stderr, flush=True)


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reset_peak_rss() -> None:
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def peak_rss_bytes() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


# ---------------------------------------------------------------- machine load

COMPILERS = {"cc1", "cc1plus", "clang", "clang++", "ld", "ld.lld", "ld.gold", "lld", "ninja",
             "make", "cmake", "clang-tidy", "rustc", "go"}


class LoadWatch:
    """Samples the load average and other processes' compilers once a second."""

    def __init__(self) -> None:
        self.samples: list[tuple[float, float, bool]] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @staticmethod
    def compiling() -> bool:
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() in COMPILERS:
                        return True
            except OSError:
                continue
        return False

    def _run(self) -> None:
        while not self._stop.wait(1.0):
            self.samples.append((time.perf_counter(), os.getloadavg()[0], self.compiling()))

    def mark(self) -> float:
        return time.perf_counter()

    def summary(self, since: float) -> dict:
        picked = [s for s in self.samples if s[0] >= since]
        if not picked:
            return {"samples": 0, "compiling_fraction": 0.0, "max_load1": os.getloadavg()[0]}
        return {"samples": len(picked),
                "compiling_fraction": sum(s[2] for s in picked) / len(picked),
                "max_load1": max(s[1] for s in picked)}

    def stop(self) -> None:
        self._stop.set()


# ---------------------------------------------------------------- timing

def time_once(fn):
    t = time.perf_counter()
    value = fn()
    return time.perf_counter() - t, value


def time_repeated(fn, *, min_reps=5, max_reps=40, min_total=0.3, max_total=4.0):
    """Median seconds of repeated calls after one warm-up; a slow warm-up
    (over max_total / 2) is reported alone."""
    first, value = time_once(fn)
    if first > max_total / 2:
        return {"median": first, "runs": 1, "value": value}
    times = []
    total = 0.0
    while len(times) < max_reps:
        t, value = time_once(fn)
        times.append(t)
        total += t
        if len(times) >= min_reps and (total >= min_total or total >= max_total):
            break
        if total >= max_total:
            break
    return {"median": statistics.median(times), "runs": len(times), "value": value}


def time_interleaved(fns: dict, *, min_reps=7, max_reps=60, min_total=0.5, max_total=6.0):
    """Median seconds of each callable, run round-robin after one warm-up each."""
    for fn in fns.values():
        fn()
    times = {k: [] for k in fns}
    total = 0.0
    while True:
        for k, fn in fns.items():
            t, _ = time_once(fn)
            times[k].append(t)
            total += t
        n = len(next(iter(times.values())))
        if n >= max_reps or total >= max_total or (n >= min_reps and total >= min_total):
            break
    return {k: statistics.median(v) for k, v in times.items()}, n


# ---------------------------------------------------------------- the graph

class Graph:
    """Edges src[i] -> dst[i] (cites), in record order and, within a record,
    field order; node i is record "p%07d" % i."""

    def __init__(self, n: int, src: np.ndarray, dst: np.ndarray, bucket: np.ndarray,
                 mentions: tuple[np.ndarray, np.ndarray] | None = None):
        self.n = n
        self.src = src
        self.dst = dst
        self.m = len(src)
        self.bucket = bucket
        self.mentions = mentions
        self.out_degree = np.bincount(src, minlength=n)
        self.in_degree = np.bincount(dst, minlength=n)

    @staticmethod
    def record_id(i: int) -> str:
        return f"p{i:07d}"


def generate(n: int, seed: int, mentions_per_record: int = 0) -> Graph:
    rng = np.random.default_rng(seed)
    degree = rng.integers(1, 9, n)
    src = np.repeat(np.arange(n, dtype=np.int64), degree)
    m = len(src)
    weights = np.arange(1, n + 1, dtype=np.float64) ** -ZIPF_EXPONENT
    cdf = np.cumsum(weights)
    rank_to_node = rng.permutation(n)

    def draw(k: int) -> np.ndarray:
        ranks = np.searchsorted(cdf, rng.random(k) * cdf[-1], side="right")
        return rank_to_node[np.minimum(ranks, n - 1)]

    dst = draw(m)
    bad = np.zeros(m, dtype=bool)
    for _ in range(10):
        key = src * n + dst
        _, first = np.unique(key, return_index=True)
        bad = np.ones(m, dtype=bool)
        bad[first] = False  # repeats of a (record, target) pair after the first
        bad |= dst == src
        if not bad.any():
            break
        dst[bad] = draw(int(bad.sum()))
    keep = ~bad
    src, dst = src[keep], dst[keep]
    # Each record's references in target order: the order the engine keeps a
    # row in, so a search cut at the cap picks the same nodes in the floor.
    order = np.lexsort((dst, src))
    src, dst = src[order].astype(np.uint32), dst[order].astype(np.uint32)
    bucket = rng.integers(0, max(1, n // 100), n)
    mentions = None
    if mentions_per_record:
        # A separate stream, so the cites edges stay those of the base graph.
        mrng = np.random.default_rng(seed + 1)
        mdeg = mrng.integers(1, 2 * mentions_per_record, n)
        msrc = np.repeat(np.arange(n, dtype=np.int64), mdeg)
        mdst = mrng.integers(0, n, len(msrc))
        key = msrc * n + mdst
        _, first = np.unique(key, return_index=True)
        keep = np.zeros(len(msrc), dtype=bool)
        keep[first] = True
        keep &= mdst != msrc
        mentions = (msrc[keep].astype(np.uint32), mdst[keep].astype(np.uint32))
    return Graph(n, src, dst, bucket, mentions)


# ---------------------------------------------------------------- the floor

class Floor:
    """The C breadth-first search over compressed rows, through ctypes."""

    def __init__(self, workdir: str):
        lib_path = os.path.join(workdir, "graph_floor.so")
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", lib_path, str(FLOOR_SOURCE)],
                       check=True)
        self.lib = ctypes.CDLL(lib_path)
        p = ctypes.c_void_p
        i64 = ctypes.c_int64
        self.lib.floor_bfs.restype = i64
        self.lib.floor_bfs.argtypes = [p, p, p, i64, i64, i64, i64, i64, p, ctypes.c_uint32, p,
                                       p, p]
        self.lib.floor_build_csr.restype = None
        self.lib.floor_build_csr.argtypes = [i64, i64, p, p, p, p, p, p]

    def build_csr(self, g: Graph):
        n, m = g.n, g.m
        out_off = np.empty(n + 1, np.uint32)
        out_tgt = np.empty(m, np.uint32)
        in_off = np.empty(n + 1, np.uint32)
        in_tgt = np.empty(m, np.uint32)
        src = np.ascontiguousarray(g.src)
        dst = np.ascontiguousarray(g.dst)
        seconds, _ = time_once(lambda: self.lib.floor_build_csr(
            n, m, src.ctypes.data, dst.ctypes.data, out_off.ctypes.data, out_tgt.ctypes.data,
            in_off.ctypes.data, in_tgt.ctypes.data))
        return FloorGraph(self, n, {"cites": (out_off, out_tgt), "cited_by": (in_off, in_tgt)}), \
            seconds


class FloorGraph:
    def __init__(self, floor: Floor, n: int, rows: dict):
        self.floor = floor
        self.n = n
        self.rows = rows
        self.stamp = np.zeros(n, np.uint32)
        self.queue = np.empty(n, np.uint32)
        self.out = np.empty(n, np.uint32)
        self.stats = np.zeros(3, np.int64)
        self.epoch = 0

    def bfs(self, relationship: str, seeds: np.ndarray, min_hops: int, max_hops: int,
            max_results: int = MAX_RESULTS, at_dequeue: bool = False) -> dict:
        offsets, targets = self.rows[relationship]
        self.epoch += 1
        if 2 * self.epoch + 1 >= 2**32:
            self.stamp[:] = 0
            self.epoch = 1
        count = self.floor.lib.floor_bfs(
            offsets.ctypes.data, targets.ctypes.data, seeds.ctypes.data, len(seeds), min_hops,
            max_hops, max_results, int(at_dequeue), self.stamp.ctypes.data, self.epoch,
            self.queue.ctypes.data,
            self.out.ctypes.data, self.stats.ctypes.data)
        return {"results": int(count), "visited": int(self.stats[0]),
                "edges": int(self.stats[1])}

    def result_ids(self, count: int) -> np.ndarray:
        return self.out[:count].copy()


# ---------------------------------------------------------------- ours

def native_module():
    try:
        from tallowbridge_graph import _native
    except ImportError:
        return None
    return _native if hasattr(_native, "_GraphDatabaseBuilder") else None


def schema_json(with_mentions: bool) -> str:
    relationships = []
    if with_mentions:
        # Declared first, so its rows come before those of "cites".
        relationships.append({
            "relationship_type": "mentions", "source_node_type": "Paper",
            "target_node_type": "Paper", "source_field": ["mentions"], "cardinality": "Many",
            "missing_target": "Error", "duplicate_references": "Deduplicate",
            "allow_self_edge": False, "inverse_relationship": None})
    relationships.append({
        "relationship_type": "cites", "source_node_type": "Paper", "target_node_type": "Paper",
        "source_field": ["cites"], "cardinality": "Many", "missing_target": "Error",
        "duplicate_references": "Deduplicate", "allow_self_edge": False,
        "inverse_relationship": "cited_by"})
    return json.dumps({
        "version": 1,
        "record_nodes": [{"record_type": "paper", "node_type": "Paper",
                          "queryable_fields": [["bucket"]]}],
        "relationships": relationships,
        "chunk_nodes": None})


def records_json_batches(g: Graph):
    """Records JSON strings of BATCH records each, in record order."""
    tagged = [f'{{"String":"p{i:07d}"}}' for i in range(g.n)]
    offsets = np.concatenate([[0], np.cumsum(g.out_degree)])
    dst = g.dst.tolist()
    bucket = g.bucket.tolist()
    if g.mentions is not None:
        moff = np.concatenate([[0], np.cumsum(np.bincount(g.mentions[0], minlength=g.n))])
        mdst = g.mentions[1].tolist()
        moff = moff.tolist()
    offsets = offsets.tolist()
    for start in range(0, g.n, BATCH):
        parts = []
        for i in range(start, min(g.n, start + BATCH)):
            cites = ",".join([tagged[t] for t in dst[offsets[i]:offsets[i + 1]]])
            extra = ""
            if g.mentions is not None:
                extra = ',"mentions":{"List":[' + ",".join(
                    [tagged[t] for t in mdst[moff[i]:moff[i + 1]]]) + "]}"
            parts.append(f'{{"record":{{"id":"p{i:07d}","record_type":"paper","fields":'
                         f'{{"cites":{{"List":[{cites}]}}{extra},"bucket":{{"I64":{bucket[i]}}}}},'
                         f'"content":null}},"chunks":[]}}')
        yield "[" + ",".join(parts) + "]"


class Ours:
    def __init__(self, native, g: Graph, name: str):
        self.native = native
        self.g = g
        with_mentions = g.mentions is not None
        builder = native._GraphDatabaseBuilder(name, schema_json(with_mentions))
        gc.collect()
        self.rss_before = rss_bytes()
        self.json_seconds = 0.0
        self.add_seconds = 0.0
        batches = records_json_batches(g)
        while True:
            t = time.perf_counter()
            text = next(batches, None)
            self.json_seconds += time.perf_counter() - t
            if text is None:
                break
            t = time.perf_counter()
            builder.add(text)
            self.add_seconds += time.perf_counter() - t
            del text
        gc.collect()
        self.rss_after_add = rss_bytes()
        reset_peak_rss()
        self.build_seconds, self.db = time_once(builder.build)
        self.peak_during_build = peak_rss_bytes()
        del builder
        gc.collect()
        self.rss_after_build = rss_bytes()

    def nodes(self, seeds) -> list:
        return [("Paper", Graph.record_id(int(s)), None) for s in seeds]

    def query(self, relationship: str, seed_nodes: list, min_hops: int, max_hops: int,
              limits=LIMITS, **controls):
        return self.db.query_nodes(seed_nodes, [(relationship, "outgoing", min_hops, max_hops)],
                                   limits, **controls)

    @staticmethod
    def match_ids(materialized: dict) -> np.ndarray:
        return np.array([int(m["node"]["record_id"][1:]) for m in materialized["matches"]],
                        dtype=np.int64)


# ---------------------------------------------------------------- peers

class Peer:
    name = ""
    note = ""

    def load(self, g: Graph) -> float:
        raise NotImplementedError

    def query(self, relationship: str, seeds: np.ndarray, min_hops: int, max_hops: int) -> int:
        raise NotImplementedError

    def close(self) -> None:
        pass


def string_edges(g: Graph) -> list:
    ids = [f"p{i:07d}" for i in range(g.n)]
    return [(ids[s], ids[d]) for s, d in zip(g.src.tolist(), g.dst.tolist())]


class IgraphPeer(Peer):
    name = "igraph"
    note = ("Graph.TupleList from (str, str) edges; neighborhood(seeds, order, mode, mindist=1), "
            "union over seeds, then cut to 10,000 (computes whole levels; a seed re-reached is "
            "not counted)")

    def load(self, g):
        import igraph as ig
        edges = string_edges(g)
        seconds, self.graph = time_once(lambda: ig.Graph.TupleList(edges, directed=True))
        del edges
        index = {name: i for i, name in enumerate(self.graph.vs["name"])}
        self.map = np.array([index[f"p{i:07d}"] for i in range(g.n)], dtype=np.int64)
        return seconds

    def query(self, relationship, seeds, min_hops, max_hops):
        mode = "out" if relationship == "cites" else "in"
        lists = self.graph.neighborhood(self.map[seeds].tolist(), order=max_hops, mode=mode,
                                        mindist=min_hops)
        found = set().union(*lists) if len(lists) > 1 else set(lists[0])
        return min(len(found), MAX_RESULTS)

    def close(self):
        del self.graph


class RustworkxPeer(Peer):
    name = "rustworkx"
    note = ("PyDiGraph from string ids through a dict; level-by-level BFS in Python over "
            "successor_indices / predecessor_indices, stopping at the 10,000th result "
            "(digraph_bfs_search runs its sources one after another, so it is no multi-source "
            "breadth-first search)")

    def load(self, g):
        import rustworkx as rx
        ids = [f"p{i:07d}" for i in range(g.n)]
        pairs = list(zip([ids[s] for s in g.src.tolist()], [ids[d] for d in g.dst.tolist()]))
        del ids

        def build():
            index: dict = {}
            graph = rx.PyDiGraph()
            edges = []
            for s, d in pairs:
                a = index.get(s)
                if a is None:
                    a = index[s] = len(index)
                b = index.get(d)
                if b is None:
                    b = index[d] = len(index)
                edges.append((a, b))
            graph.add_nodes_from(range(len(index)))
            graph.add_edges_from_no_data(edges)
            return graph, index

        seconds, (self.graph, index) = time_once(build)
        del pairs
        self.map = np.array([index[f"p{i:07d}"] for i in range(g.n)], dtype=np.int64)
        del index
        return seconds

    def query(self, relationship, seeds, min_hops, max_hops):
        step = (self.graph.successor_indices if relationship == "cites"
                else self.graph.predecessor_indices)
        frontier = self.map[seeds].tolist()
        seen = set(frontier)
        found = set()
        for depth in range(1, max_hops + 1):
            nxt = []
            for u in frontier:
                for v in step(u):
                    if depth >= min_hops and v not in found:
                        found.add(v)
                        if len(found) >= MAX_RESULTS:
                            return len(found)
                    if v not in seen:
                        seen.add(v)
                        nxt.append(v)
            frontier = nxt
        return len(found)

    def close(self):
        del self.graph


class NetworkxPeer(Peer):
    name = "networkx"
    note = ("DiGraph.add_edges_from with (str, str) edges; bfs_layers(seeds) level by level, "
            "stopping after max_hops levels or once 10,000 are found (then cut)")

    def load(self, g):
        import networkx as nx
        self.nx = nx
        edges = string_edges(g)

        def build():
            graph = nx.DiGraph()
            graph.add_edges_from(edges)
            return graph

        seconds, self.graph = time_once(build)
        self.reverse = self.graph.reverse(copy=False)
        return seconds

    def query(self, relationship, seeds, min_hops, max_hops):
        graph = self.graph if relationship == "cites" else self.reverse
        found = 0
        for depth, layer in enumerate(self.nx.bfs_layers(graph, [f"p{s:07d}" for s in seeds])):
            if depth > max_hops:
                break
            if depth >= min_hops:
                found += len(layer)
                if found >= MAX_RESULTS:
                    return MAX_RESULTS
        return found

    def close(self):
        del self.graph, self.reverse


class KuzuPeer(Peer):
    name = "kuzu"
    note = ("COPY from CSV with string primary keys; MATCH (a)-[:cites*1..k]->(b) WHERE a.id IN "
            "$ids RETURN DISTINCT b.id LIMIT 10000 (walk semantics; the LIMIT cuts the distinct "
            "rows, it does not stop the recursion at 10,000; the IN filter alone costs about "
            "60 ms from 1 seed, and UNWIND + MATCH (a {id: x}) was slower); one thread")

    def __init__(self, workdir):
        self.workdir = workdir

    def load(self, g):
        import kuzu
        path = os.path.join(self.workdir, "kuzu")
        nodes_csv = os.path.join(self.workdir, "papers.csv")
        edges_csv = os.path.join(self.workdir, "cites.csv")
        ids = np.array([f"p{i:07d}" for i in range(g.n)])
        with open(nodes_csv, "w") as f:
            f.write("\n".join(f"{i},{b}" for i, b in zip(ids.tolist(), g.bucket.tolist())))
            f.write("\n")
        with open(edges_csv, "w") as f:
            f.write("\n".join(f"{s},{d}" for s, d in zip(ids[g.src].tolist(),
                                                          ids[g.dst].tolist())))
            f.write("\n")
        self.db = kuzu.Database(path, buffer_pool_size=4 << 30, max_num_threads=1)
        self.conn = kuzu.Connection(self.db, num_threads=1)
        self.conn.execute("CREATE NODE TABLE Paper(id STRING, bucket INT64, PRIMARY KEY (id))")
        self.conn.execute("CREATE REL TABLE cites(FROM Paper TO Paper)")

        def copy():
            self.conn.execute(f"COPY Paper FROM '{nodes_csv}' (header=false)")
            self.conn.execute(f"COPY cites FROM '{edges_csv}' (header=false)")

        seconds, _ = time_once(copy)
        os.remove(nodes_csv)
        os.remove(edges_csv)
        return seconds

    def query(self, relationship, seeds, min_hops, max_hops):
        arrow = f"-[:cites*{min_hops}..{max_hops}]->" if relationship == "cites" else \
            f"<-[:cites*{min_hops}..{max_hops}]-"
        result = self.conn.execute(
            f"MATCH (a:Paper){arrow}(b:Paper) WHERE a.id IN $ids "
            f"RETURN DISTINCT b.id LIMIT {MAX_RESULTS}",
            {"ids": [f"p{s:07d}" for s in seeds]})
        return result.get_num_tuples()

    def close(self):
        self.conn.close()
        self.db.close()
        del self.conn, self.db
        for name in os.listdir(self.workdir):
            if name.startswith("kuzu"):
                path = os.path.join(self.workdir, name)
                if os.path.isdir(path):
                    shutil.rmtree(path, ignore_errors=True)
                else:
                    os.remove(path)


CTE = """
WITH RECURSIVE r(n, d) AS (
  {seeds}
  UNION
  SELECT e.{to}, r.d + 1 FROM r JOIN {table} e ON e.{frm} = r.n WHERE r.d < {max_hops}
)
SELECT count(*) FROM (SELECT DISTINCT n FROM r WHERE d >= {min_hops} LIMIT {limit})
"""


class DuckdbPeer(Peer):
    name = "duckdb"
    note = ("load: CREATE TABLE from NumPy string arrays; queries on an integer edge table "
            "(loaded untimed): recursive CTE, UNION on (node, depth), depth bound, DISTINCT "
            "nodes LIMIT 10,000; one thread")

    def load(self, g):
        import duckdb
        self.con = duckdb.connect()
        self.con.execute("SET threads = 1")
        ids = np.array([f"p{i:07d}" for i in range(g.n)])
        strings = {"src": ids[g.src], "dst": ids[g.dst]}
        self.con.register("strings", strings)
        seconds, _ = time_once(
            lambda: self.con.execute("CREATE TABLE cites_by_id AS SELECT * FROM strings"))
        self.con.unregister("strings")
        self.con.execute("DROP TABLE cites_by_id")
        del strings, ids
        numbers = {"src": g.src.astype(np.int32), "dst": g.dst.astype(np.int32)}
        self.con.register("numbers", numbers)
        self.con.execute("CREATE TABLE cites AS SELECT * FROM numbers")
        self.con.unregister("numbers")
        return seconds

    def query(self, relationship, seeds, min_hops, max_hops):
        to, frm = ("dst", "src") if relationship == "cites" else ("src", "dst")
        sql = CTE.format(seeds="SELECT unnest($seeds::INTEGER[]), 0", to=to, frm=frm,
                         table="cites", max_hops=max_hops, min_hops=min_hops, limit=MAX_RESULTS)
        return self.con.execute(sql, {"seeds": [int(s) for s in seeds]}).fetchone()[0]

    def close(self):
        self.con.close()


class SqlitePeer(Peer):
    name = "sqlite3"
    note = ("integer edge table with (src, dst) and (dst, src) indexes, load = executemany + "
            "indexes; recursive CTE, UNION on (node, depth), depth bound, DISTINCT nodes "
            "LIMIT 10,000 (SQLite streams the recursion, so the LIMIT stops it)")

    def load(self, g):
        self.con = sqlite3.connect(":memory:")
        rows = list(zip(g.src.tolist(), g.dst.tolist()))

        def build():
            self.con.execute("CREATE TABLE cites(src INTEGER NOT NULL, dst INTEGER NOT NULL)")
            self.con.executemany("INSERT INTO cites VALUES (?, ?)", rows)
            self.con.execute("CREATE INDEX cites_src ON cites(src, dst)")
            self.con.execute("CREATE INDEX cites_dst ON cites(dst, src)")
            self.con.commit()

        seconds, _ = time_once(build)
        return seconds

    def query(self, relationship, seeds, min_hops, max_hops):
        to, frm = ("dst", "src") if relationship == "cites" else ("src", "dst")
        sql = CTE.format(seeds="SELECT value, 0 FROM json_each(?)", to=to, frm=frm,
                         table="cites", max_hops=max_hops, min_hops=min_hops, limit=MAX_RESULTS)
        return self.con.execute(sql, (json.dumps([int(s) for s in seeds]),)).fetchone()[0]

    def close(self):
        self.con.close()


# ---------------------------------------------------------------- seeds and queries

def choose_seeds(g: Graph, fg: FloorGraph, rng) -> dict:
    seeds = {}
    # cites, 1 seed: the largest 3-hop reach among sampled records citing 8.
    candidates = np.flatnonzero(g.out_degree == g.out_degree.max())
    sample = rng.choice(candidates, size=min(500, len(candidates)), replace=False)
    reach = [fg.bfs("cites", np.array([s], np.uint32), 1, 3, 0)["results"] for s in sample]
    seeds["cites_1"] = np.array([sample[int(np.argmax(reach))]], np.uint32)
    # cites, 100 seeds: records citing 8, so that 3 hops reach past the cap.
    seeds["cites_100"] = np.sort(rng.choice(candidates, size=min(100, len(candidates)),
                                            replace=False)).astype(np.uint32)
    # cited_by, 1 seed: in-degree near 1/4 of the cap that still reaches 10,000 in 2 hops.
    order = np.argsort(-g.in_degree, kind="stable")
    start = int(np.searchsorted(-g.in_degree[order], -max(1, MAX_RESULTS // 4)))
    chosen = order[0]
    for i in range(min(start, len(order) - 1), -1, -1):
        s = np.array([order[i]], np.uint32)
        if fg.bfs("cited_by", s, 1, 2, 0)["results"] >= MAX_RESULTS:
            chosen = order[i]
            break
    seeds["cited_by_1"] = np.array([chosen], np.uint32)
    # cited_by, 100 seeds: drawn from the records ranked 200..5,000 by in-degree.
    pool = order[min(200, g.n // 10):min(5000, g.n // 2)]
    seeds["cited_by_100"] = np.sort(rng.choice(pool, size=min(100, len(pool)),
                                               replace=False)).astype(np.uint32)
    return seeds


def query_list(seeds: dict) -> list:
    out = []
    for relationship in ("cites", "cited_by"):
        for count in ("1", "100"):
            for max_hops in (2, 3):
                out.append({"name": f"{relationship} 1..{max_hops} {count} seed"
                                    f"{'s' if count != '1' else ''}",
                            "relationship": relationship, "seeds": seeds[f"{relationship}_{count}"],
                            "seed_count": int(count), "min_hops": 1, "max_hops": max_hops})
    return out


# ---------------------------------------------------------------- phases

def time_materialize(selection, reps: int = 5) -> dict:
    """Median seconds of materialize(), with Python's cyclic GC on (as a caller
    gets it) and off; no earlier result is kept alive meanwhile."""
    out = {}
    for label, collect in (("gc_on", True), ("gc_off", False)):
        times = []
        for _ in range(reps):
            gc.collect()
            if not collect:
                gc.disable()
            try:
                t = time.perf_counter()
                value = selection.materialize()
                times.append(time.perf_counter() - t)
            finally:
                gc.enable()
            del value
        out[label] = statistics.median(times)
    return out


def run_ours_queries(ours: Ours, fg: FloorGraph, queries: list) -> list:
    rows = []
    for q in queries:
        nodes = ours.nodes(q["seeds"])
        rel, lo, hi, seeds = q["relationship"], q["min_hops"], q["max_hops"], q["seeds"]
        times, runs = time_interleaved({
            "ours": lambda: ours.query(rel, nodes, lo, hi),
            "floor": lambda: fg.bfs(rel, seeds, lo, hi),
            "floor_dequeue": lambda: fg.bfs(rel, seeds, lo, hi, at_dequeue=True)})
        selection = ours.query(rel, nodes, lo, hi)
        materialized = selection.materialize()
        trace = materialized["trace"]
        truncated = materialized.get("truncated")
        ids = Ours.match_ids(materialized)
        del materialized
        mat = time_materialize(selection, reps=3 if len(ids) > 3000 else 7)
        floor_capped = fg.bfs(rel, seeds, lo, hi)
        floor_ids = fg.result_ids(floor_capped["results"])
        floor_dequeue = fg.bfs(rel, seeds, lo, hi, at_dequeue=True)
        floor_full = fg.bfs(rel, seeds, lo, hi, 0)
        agree = set(ids.tolist()) == set(floor_ids.tolist())
        selection.close()
        rows.append({
            "query": q["name"], "ours_s": times["ours"], "floor_s": times["floor"],
            "floor_dequeue_s": times["floor_dequeue"], "runs": runs,
            "materialize_s": mat["gc_on"], "materialize_gc_off_s": mat["gc_off"],
            "materialize_per_match_us": mat["gc_on"] / max(1, len(ids)) * 1e6,
            "materialize_gc_off_per_match_us": mat["gc_off"] / max(1, len(ids)) * 1e6,
            "results": int(trace["result_count"]), "truncated": truncated,
            "floor_results": floor_capped["results"], "same_result_set": agree,
            "visited_states": int(trace["visited_states"]),
            "traversed_edges": int(trace["traversed_edges"]),
            "floor_visited": floor_capped["visited"], "floor_edges": floor_capped["edges"],
            "floor_dequeue_visited": floor_dequeue["visited"],
            "floor_dequeue_edges": floor_dequeue["edges"],
            "floor_uncapped_results": floor_full["results"],
            "floor_uncapped_visited": floor_full["visited"],
            "floor_uncapped_edges": floor_full["edges"]})
        log(f"  {q['name']}: ours {times['ours'] * 1e3:.3f} ms, floor "
            f"{times['floor'] * 1e3:.3f} ms, results {trace['result_count']}")
    return rows


def run_fixed_costs(ours: Ours, seeds: dict) -> dict:
    """A query that takes no edge (hops 0..0) from 1 and from 100 seeds: the
    cost of the call, the seed conversion and lookup, and the result."""
    out = {}
    for label, key in (("1", "cites_1"), ("100", "cites_100")):
        nodes = ours.nodes(seeds[key])
        r = time_repeated(lambda: ours.query("cites", nodes, 0, 0), min_reps=50, max_reps=400,
                          min_total=0.2)
        out[label] = r["median"]
    return out


def run_controls(native, ours: Ours, fg: FloorGraph, seeds: dict) -> dict:
    out = {}
    big_nodes = ours.nodes(seeds["cites_100"])

    def big(**controls):
        return ours.query("cites", big_nodes, 1, 64, BIG_LIMITS, **controls)

    t_big = time_repeated(big, min_reps=5, max_reps=15)
    sel = t_big["value"]
    mat = sel.materialize()
    trace = mat["trace"]
    sel.close()
    f_capped = fg.bfs("cites", seeds["cites_100"], 1, 64, BIG_LIMITS[2])
    f_full = fg.bfs("cites", seeds["cites_100"], 1, 64, 0)
    t_floor_capped = time_repeated(
        lambda: fg.bfs("cites", seeds["cites_100"], 1, 64, BIG_LIMITS[2]), max_reps=15)
    t_floor_full = time_repeated(lambda: fg.bfs("cites", seeds["cites_100"], 1, 64, 0),
                                 max_reps=15)
    out["throughput"] = {
        "query": "cites 1..64 from 100 seeds, limits (64, 1,000,000, 100,000, 512 MiB)",
        "ours_s": t_big["median"], "ours_edges": int(trace["traversed_edges"]),
        "ours_visited": int(trace["visited_states"]), "ours_results": int(trace["result_count"]),
        "ours_truncated": mat.get("truncated"),
        "ours_edges_per_s": trace["traversed_edges"] / t_big["median"],
        "floor_capped_s": t_floor_capped["median"], "floor_capped_edges": f_capped["edges"],
        "floor_capped_results": f_capped["results"],
        "floor_capped_edges_per_s": f_capped["edges"] / t_floor_capped["median"],
        "floor_full_s": t_floor_full["median"], "floor_full_edges": f_full["edges"],
        "floor_full_results": f_full["results"],
        "floor_full_edges_per_s": f_full["edges"] / t_floor_full["median"]}
    del mat

    token = native._GraphCancellationToken()
    small_nodes = ours.nodes(seeds["cites_1"])

    def small(**controls):
        return ours.query("cites", small_nodes, 1, 2, LIMITS, **controls)

    mid_nodes = ours.nodes(seeds["cited_by_100"])

    def mid(**controls):
        return ours.query("cited_by", mid_nodes, 1, 3, LIMITS, **controls)

    for label, fn, reps in (("big", big, (9, 15)), ("mid", mid, (30, 200)),
                            ("small", small, (50, 400))):
        times, runs = time_interleaved({
            "none": lambda: fn(),
            "token": lambda: fn(cancellation=token),
            "timer": lambda: fn(timeout_ms=3_600_000),
            "token_and_timer": lambda: fn(cancellation=token, timeout_ms=3_600_000)},
            min_reps=reps[0], max_reps=reps[1], min_total=3.0, max_total=15.0)
        out[f"controls_{label}"] = {k: v for k, v in times.items()}
        out[f"controls_{label}"]["runs"] = runs

    # Time-out latency: the big query under timeout_ms=10.
    elapsed = []
    outcome = []
    for _ in range(9):
        t = time.perf_counter()
        try:
            big(timeout_ms=10).close()
            outcome.append("finished")
        except Exception as e:  # the time-out error class
            outcome.append(type(e).__name__)
        elapsed.append(time.perf_counter() - t)
    out["timeout_10ms"] = {"median_elapsed_s": statistics.median(elapsed),
                           "max_elapsed_s": max(elapsed), "outcomes": sorted(set(outcome))}

    # Token cancelled from another thread 10 ms in, with and without a timer.
    for label, extra in (("token", {}), ("token_with_timer", {"timeout_ms": 3_600_000})):
        lat = []
        outcome = []
        for _ in range(9):
            tok = native._GraphCancellationToken()
            fired = {}

            def cancel_later():
                time.sleep(0.010)
                fired["t"] = time.perf_counter()
                tok.cancel()

            th = threading.Thread(target=cancel_later)
            th.start()
            try:
                big(cancellation=tok, **extra).close()
                outcome.append("finished")
            except Exception as e:
                outcome.append(type(e).__name__)
            end = time.perf_counter()
            th.join()
            if "t" in fired:
                lat.append(end - fired["t"])
        out[f"cancel_{label}"] = {"median_latency_s": statistics.median(lat) if lat else None,
                                  "max_latency_s": max(lat) if lat else None,
                                  "outcomes": sorted(set(outcome))}
    return out


def run_scaling(native, floor: Floor, big_graph: Graph, ours_big: Ours, fg_big: FloorGraph,
                seed: int) -> dict:
    small = generate(10_000, seed)
    fg_small, _ = floor.build_csr(small)
    ours_small = Ours(native, small, "bench-small")
    cap = 1_000
    limits = (3, 1_000_000, cap, 536_870_912)
    out = {"max_results": cap, "query": "cited_by 1..2 from 1 seed, max_results 1,000"}
    for label, g, fg, ours in (("10k", small, fg_small, ours_small),
                               ("big", big_graph, fg_big, ours_big)):
        order = np.argsort(-g.in_degree, kind="stable")
        # The seed with in-degree nearest cap/4 that still reaches cap in 2 hops.
        pick = order[0]
        best = None
        for i in range(len(order)):
            d = int(g.in_degree[order[i]])
            if d > cap:
                continue
            s = np.array([order[i]], np.uint32)
            if fg.bfs("cited_by", s, 1, 2, 0)["results"] >= cap:
                if best is None or abs(d - cap // 4) < best:
                    best, pick = abs(d - cap // 4), order[i]
            if d < cap // 8:
                break
        s = np.array([pick], np.uint32)
        nodes = ours.nodes(s)
        times, runs = time_interleaved({
            "ours": lambda: ours.db.query_nodes(nodes, [("cited_by", "outgoing", 1, 2)], limits),
            "floor": lambda: fg.bfs("cited_by", s, 1, 2, cap)}, min_reps=15, min_total=1.0)
        sel = ours.db.query_nodes(nodes, [("cited_by", "outgoing", 1, 2)], limits)
        trace = sel.materialize()["trace"]
        sel.close()
        out[label] = {"nodes": g.n, "seed_in_degree": int(g.in_degree[pick]),
                      "ours_s": times["ours"], "floor_s": times["floor"], "runs": runs,
                      "results": int(trace["result_count"]),
                      "traversed_edges": int(trace["traversed_edges"])}
    out["ours_ratio"] = out["big"]["ours_s"] / out["10k"]["ours_s"]
    out["floor_ratio"] = out["big"]["floor_s"] / out["10k"]["floor_s"]
    return out


def run_selectivity(native, base_ours: Ours, g: Graph, seed: int, queries: list,
                    mentions_per_record: int) -> dict:
    variant_graph = generate(g.n, seed, mentions_per_record)
    assert np.array_equal(variant_graph.dst, g.dst)
    log(f"  variant: {len(variant_graph.mentions[0]):,} mentions edges added")
    variant = Ours(native, variant_graph, "bench-mentions")
    rows = []
    for q in queries:
        nodes = base_ours.nodes(q["seeds"])
        rel, lo, hi = q["relationship"], q["min_hops"], q["max_hops"]
        times, runs = time_interleaved({
            "base": lambda: base_ours.query(rel, nodes, lo, hi),
            "variant": lambda: variant.query(rel, nodes, lo, hi)}, min_reps=15, min_total=1.5)
        sel = variant.query(rel, nodes, lo, hi)
        trace = sel.materialize()["trace"]
        sel.close()
        rows.append({"query": q["name"], "base_s": times["base"], "variant_s": times["variant"],
                     "ratio": times["variant"] / times["base"], "runs": runs,
                     "variant_traversed_edges": int(trace["traversed_edges"])})
    out = {"mentions_edges": int(len(variant_graph.mentions[0])), "rows": rows,
           "variant_add_s": variant.add_seconds, "variant_build_s": variant.build_seconds}
    del variant
    gc.collect()
    return out


def run_peers(peers: list, g_for: dict, queries_for: dict, watch: LoadWatch) -> list:
    rows = []
    for peer in peers:
        g = g_for[peer.name]
        log(f"peer {peer.name}: loading {g.n:,} nodes, {g.m:,} edges")
        gc.collect()
        mark = watch.mark()
        try:
            load_s = peer.load(g)
        except Exception as e:  # a peer that fails is reported, not fatal
            log(f"  {peer.name} load failed: {e!r}")
            rows.append({"peer": peer.name, "error": repr(e)})
            continue
        entry = {"peer": peer.name, "nodes": g.n, "edges": g.m, "load_s": load_s,
                 "note": peer.note, "queries": []}
        for q in queries_for[peer.name]:
            try:
                timed = time_repeated(lambda: peer.query(q["relationship"], q["seeds"],
                                                         q["min_hops"], q["max_hops"]))
                entry["queries"].append({"query": q["name"], "s": timed["median"],
                                         "runs": timed["runs"], "results": int(timed["value"])})
                log(f"  {q['name']}: {timed['median'] * 1e3:.2f} ms, {timed['value']} results")
            except Exception as e:
                log(f"  {q['name']} failed: {e!r}")
                entry["queries"].append({"query": q["name"], "error": repr(e)})
        entry["load"] = watch.summary(mark)
        peer.close()
        rows.append(entry)
        gc.collect()
    return rows


# ---------------------------------------------------------------- report

def ms(seconds) -> str:
    if seconds is None:
        return "-"
    return f"{seconds * 1e3:.3f}" if seconds < 1 else f"{seconds * 1e3:.0f}"


def table(headers: list, rows: list) -> str:
    cells = [[str(c) for c in r] for r in rows]
    widths = [max(len(h), *(len(r[i]) for r in cells)) if cells else len(h)
              for i, h in enumerate(headers)]
    line = lambda r: "| " + " | ".join(c.rjust(w) for c, w in zip(r, widths)) + " |"
    return "\n".join([line(headers), "|" + "|".join("-" * (w + 2) for w in widths) + "|"] +
                     [line(r) for r in cells])


def report(res: dict) -> str:
    out = []
    g = res["graph"]
    out.append(f"# Graph traversal benchmark ({res['mode']})\n")
    out.append(f"- graph: {g['nodes']:,} records, {g['cites_edges']:,} cites edges "
               f"({2 * g['cites_edges']:,} directed edges with cited_by); out-degree 1..8; "
               f"in-degree max {g['max_in_degree']:,}, {g['nodes_in_1000']:,} records with "
               f">= 1,000 incoming; generated in {g['generate_s']:.1f} s (seed {res['seed']})")
    out.append(f"- machine: {res['machine']}; Python {platform.python_version()}; "
               f"{res['versions']}")
    out.append(f"- run took {res['total_s'] / 60:.1f} min")
    for phase, w in res["load"].items():
        out.append(f"- load during {phase}: max 1-min load {w['max_load1']:.2f}, another process "
                   f"compiling in {100 * w['compiling_fraction']:.0f}% of {w['samples']} "
                   f"one-second samples")
    out.append("")

    if "ours" in res:
        o = res["ours"]
        out.append("## Queries: ours next to the C floor\n")
        out.append("ours = query_nodes returning the selection (not materialised), median; floor = "
                   "C breadth-first over compressed rows, stopping at the 10,000th result; "
                   "ours and floor interleaved run by run.\n")
        rows = []
        for r in o["queries"]:
            target = 2.0 if r["query"].endswith(" 1 seed") else 4.0
            ratio = r["ours_s"] / r["floor_s"]
            rows.append([r["query"], ms(r["ours_s"]), ms(r["floor_s"]), f"{ratio:.2f}",
                         f"<= {target:.0f}: {'yes' if ratio <= target else 'NO'}",
                         ms(r["floor_dequeue_s"]), f"{r['ours_s'] / r['floor_dequeue_s']:.2f}",
                         f"{r['results']:,}", r["truncated"] or "-",
                         "yes" if r["same_result_set"] else "NO"])
        out.append(table(["query", "ours ms", "floor ms", "ours/floor", "target",
                          "floor@dequeue ms", "ours/floor@dequeue", "results", "truncated",
                          "same set as floor"], rows))
        out.append("\nfloor@dequeue: the same C search counting a result when it is taken from "
                   "the queue rather than when first reached, as ours does; it does the extra "
                   "expansions ours does before its 10,000th result, without the (node, hops) "
                   "states.\n")
        if o.get("fixed"):
            out.append(f"Fixed costs (hops 0..0, no edge taken): 1 seed {o['fixed']['1'] * 1e6:.1f} "
                       f"us, 100 seeds {o['fixed']['100'] * 1e6:.1f} us per query_nodes call.\n")
        out.append("### materialize()\n")
        rows = [[r["query"], f"{r['results']:,}", ms(r["materialize_s"]),
                 f"{r['materialize_per_match_us']:.2f}", ms(r["materialize_gc_off_s"]),
                 f"{r['materialize_gc_off_per_match_us']:.2f}"] for r in o["queries"]]
        out.append(table(["query", "matches", "ms", "us/match", "ms, GC off",
                          "us/match, GC off"], rows))
        out.append("")
        out.append("### Work done: ours (trace) vs floor\n")
        out.append("ours counts (node, hops) states and the adjacency entries it examined; the "
                   "floor counts admitted nodes and edges examined, stopping at the 10,000th "
                   "result (capped) or running the whole hop range (uncapped).\n")
        rows = []
        for r in o["queries"]:
            rows.append([r["query"], f"{r['visited_states']:,}", f"{r['traversed_edges']:,}",
                         f"{r['floor_visited']:,}", f"{r['floor_edges']:,}",
                         f"{r['floor_dequeue_edges']:,}",
                         f"{r['floor_uncapped_results']:,}", f"{r['floor_uncapped_visited']:,}",
                         f"{r['floor_uncapped_edges']:,}"])
        out.append(table(["query", "ours states", "ours edges", "floor nodes", "floor edges",
                          "floor@dequeue edges", "uncapped results", "uncapped nodes",
                          "uncapped edges"], rows))
        out.append("")
        if o.get("equals"):
            e = o["equals"]
            out.append(f"Equality seeds: query_equals(bucket == {e['value']}, {e['seeds']} seeds, "
                       f"cites 1..3): {ms(e['equals_s'])} ms vs query_nodes with the same "
                       f"{e['seeds']} seeds {ms(e['nodes_s'])} ms ({e['results']:,} results).\n")

    if res.get("peers"):
        out.append("## Queries: peers\n")
        ours_by = {r["query"]: r for r in res.get("ours", {}).get("queries", [])}
        names = [p["peer"] for p in res["peers"] if "queries" in p]
        by_peer = {p["peer"]: {q["query"]: q for q in p["queries"]}
                   for p in res["peers"] if "queries" in p}
        rows = []
        for qname in [q["query"] for q in res["peers"][0].get("queries", [])] or []:
            row = [qname]
            ours_row = ours_by.get(qname)
            row.append(ms(ours_row["ours_s"]) if ours_row else "-")
            best = None
            for name in names:
                q = by_peer[name].get(qname)
                if not q or "error" in q:
                    row.append("error")
                    continue
                same_size = res["peer_sizes"][name] == g["nodes"]
                row.append(f"{ms(q['s'])} ({q['results']:,})" + ("" if same_size else "*"))
                if same_size and (best is None or q["s"] < best[1]):
                    best = (name, q["s"])
            if best and ours_row:
                ratio = best[1] / ours_row["ours_s"]
                row += [f"{best[0]} {ratio:.1f}", f">= 3: {'yes' if ratio >= 3 else 'NO'}"]
            else:
                row += ["-", "-"]
            rows.append(row)
        out.append("ms (result count); fastest/ours = fastest peer's time over ours (same graph "
                   "size only)." + (" * = measured on a smaller graph: " + ", ".join(
                       f"{k} {v:,} records" for k, v in res["peer_sizes"].items()
                       if v != g["nodes"]) if any(v != g["nodes"] for v in
                                                  res["peer_sizes"].values()) else "") + "\n")
        out.append(table(["query", "ours"] + names + ["fastest/ours", "target"], rows))
        out.append("")
        for p in res["peers"]:
            if "note" in p:
                out.append(f"- {p['peer']}: {p['note']}")
            else:
                out.append(f"- {p['peer']}: failed: {p.get('error')}")
        out.append("")

    if "controls" in res:
        c = res["controls"]
        t = c["throughput"]
        out.append("## Largest limits, cancellation and time-outs\n")
        out.append(f"Throughput query: {t['query']}.\n")
        rate = t["ours_edges_per_s"] / t["floor_full_edges_per_s"]
        out.append(table(["", "ms", "edges examined", "results", "edges/s", "vs floor (whole)"], [
            ["ours", ms(t["ours_s"]), f"{t['ours_edges']:,}",
             f"{t['ours_results']:,} ({t['ours_truncated'] or 'not truncated'}; "
             f"{t['ours_visited']:,} states)", f"{t['ours_edges_per_s'] / 1e6:.1f} M",
             f"{rate:.2f} (target >= 0.6: {'yes' if rate >= 0.6 else 'NO'})"],
            ["floor, stop at 100,000", ms(t["floor_capped_s"]), f"{t['floor_capped_edges']:,}",
             f"{t['floor_capped_results']:,}", f"{t['floor_capped_edges_per_s'] / 1e6:.1f} M",
             f"{t['floor_capped_edges_per_s'] / t['floor_full_edges_per_s']:.2f}"],
            ["floor, whole 64-hop range", ms(t["floor_full_s"]), f"{t['floor_full_edges']:,}",
             f"{t['floor_full_results']:,}", f"{t['floor_full_edges_per_s'] / 1e6:.1f} M",
             "1.00"]]))
        out.append("")
        rows = []
        names = {"big": "throughput query", "mid": "cited_by 1..3 100 seeds",
                 "small": "cites 1..2 1 seed"}
        for label in ("big", "mid", "small"):
            k = c[f"controls_{label}"]
            base = k["none"]
            rows.append([f"{names[label]} ({k['runs']} runs)", ms(base),
                         f"{ms(k['token'])} ({100 * (k['token'] / base - 1):+.1f}%)",
                         f"{ms(k['timer'])} ({(k['timer'] - base) * 1e6:+.0f} us, "
                         f"{100 * (k['timer'] / base - 1):+.1f}%)",
                         f"{ms(k['token_and_timer'])} ({(k['token_and_timer'] - base) * 1e6:+.0f}"
                         f" us)"])
        out.append(table(["query", "no controls ms", "never-set token (target <= +2%)",
                          "timeout_ms=3,600,000 (timer thread)", "token + timer"], rows))
        out.append("")
        to = c["timeout_10ms"]
        out.append(f"- timeout_ms=10 on the throughput query: elapsed median "
                   f"{ms(to['median_elapsed_s'])} ms, max {ms(to['max_elapsed_s'])} ms "
                   f"(outcomes: {', '.join(to['outcomes'])}; target about 10 ms)")
        for label, text in (("token", "token cancelled by another thread 10 ms in, no timer"),
                            ("token_with_timer", "the same with a timer running (it relays the "
                                                 "token)")):
            k = c[f"cancel_{label}"]
            out.append(f"- {text}: cancel-to-return median {ms(k['median_latency_s'])} ms, max "
                       f"{ms(k['max_latency_s'])} ms (outcomes: {', '.join(k['outcomes'])})")
        out.append("")

    if "scaling" in res:
        s = res["scaling"]
        out.append("## Scaling\n")
        out.append(f"{s['query']}; seed chosen on each graph with in-degree near 250 and reach >= "
                   f"1,000 in 2 hops.\n")
        rows = [[f"{s[k]['nodes']:,}", s[k]["seed_in_degree"], f"{s[k]['results']:,}",
                 f"{s[k]['traversed_edges']:,}", ms(s[k]["ours_s"]), ms(s[k]["floor_s"])]
                for k in ("10k", "big")]
        out.append(table(["nodes", "seed in-degree", "results", "ours edges", "ours ms",
                          "floor ms"], rows))
        out.append(f"\nours large/small {s['ours_ratio']:.2f} (target <= 2: "
                   f"{'yes' if s['ours_ratio'] <= 2 else 'NO'}); floor large/small "
                   f"{s['floor_ratio']:.2f}\n")

    if "selectivity" in res:
        s = res["selectivity"]
        out.append("## Relationship-type selectivity\n")
        out.append(f"The same graph with a second relationship type 'mentions' ({s['mentions_edges']:,}"
                   f" edges, declared before 'cites', no inverse; add "
                   f"{s['variant_add_s']:.1f} s, build {s['variant_build_s']:.1f} s); "
                   f"the cites/cited_by queries on both, interleaved.\n")
        rows = [[r["query"], ms(r["base_s"]), ms(r["variant_s"]), f"{r['ratio']:.2f}",
                 f"{r['variant_traversed_edges']:,}"] for r in s["rows"]]
        out.append(table(["query", "cites only ms", "with mentions ms", "ratio",
                          "edges examined"], rows))
        out.append("")

    if "build" in res:
        b = res["build"]
        out.append("## Build and memory\n")
        rows = []
        if "ours_build_s" in b:
            rows.append(["ours add (records JSON parse + store)", f"{b['ours_add_s']:.2f}",
                         f"JSON text made in {b['ours_json_s']:.1f} s, not counted"])
            rows.append(["ours build() (graph from stored records)", f"{b['ours_build_s']:.2f}",
                         "both directions, inverse edges, property index"])
        rows.append(["floor: compressed rows, both directions (C counting sort)",
                     f"{b['floor_csr_s']:.3f}", "from integer edge arrays"])
        for p in res.get("peers", []):
            if "load_s" in p:
                rows.append([f"{p['peer']} load", f"{p['load_s']:.2f}", f"{p['nodes']:,} nodes"])
        out.append(table(["what", "seconds", "note"], rows))
        if b.get("fastest_peer"):
            out.append(f"\nours build() / fastest peer load ({b['fastest_peer']}): "
                       f"{b['ours_build_vs_fastest_peer']:.2f}; ours build() / C compressed-row "
                       f"floor: {b['ours_build_vs_floor']:.1f}")
        if "memory" in res:
            mem = res["memory"]
            e, z = mem["edges"], mem["none"]
            edges = 2 * e["edges"]
            d_e = e["rss_after_build"] - e["rss_after_add"]
            d_z = z["rss_after_build"] - z["rss_after_add"]
            out.append("\nMemory: RSS (/proc/self/statm) around add and build() in a fresh process, "
                       "for this graph and for the same records with every reference list empty "
                       "(nodes and the bucket index only):\n")
            out.append(table(["graph", "corpus (add) MiB", "build() MiB", "peak in build MiB",
                              "build() s"], [
                [f"with references ({edges:,} directed edges)",
                 f"{(e['rss_after_add'] - e['rss_before_add']) / 2**20:,.0f}",
                 f"{d_e / 2**20:,.0f}", f"{(e['peak_during_build'] - e['rss_after_add']) / 2**20:,.0f}",
                 f"{e['build_s']:.2f}"],
                ["no references", f"{(z['rss_after_add'] - z['rss_before_add']) / 2**20:,.0f}",
                 f"{d_z / 2**20:,.0f}",
                 f"{(z['peak_during_build'] - z['rss_after_add']) / 2**20:,.0f}",
                 f"{z['build_s']:.2f}"]]))
            out.append(f"\nbuild() growth per directed edge: {d_e / edges:.1f} B all told; "
                       f"{(d_e - d_z) / edges:.1f} B after taking off the no-reference build "
                       f"(edge records, both adjacency directions and the build's leftovers the "
                       f"allocator keeps; design target 24 B). The corpus (add) is the stored "
                       f"records and is not counted.")
        elif "rss_after_add" in b:
            edges = 2 * g["cites_edges"]
            out.append(f"\nMemory (RSS from /proc/self/statm): before add "
                       f"{b['rss_before_add'] / 2**20:,.0f} MiB, after add (stored corpus) "
                       f"{b['rss_after_add'] / 2**20:,.0f} MiB, after build "
                       f"{b['rss_after_build'] / 2**20:,.0f} MiB, peak during build "
                       f"{b['peak_during_build'] / 2**20:,.0f} MiB.")
            out.append(f"build() RSS delta {b['build_delta'] / 2**20:,.0f} MiB = "
                       f"{b['build_delta'] / edges:.1f} B per directed edge ({edges:,} directed "
                       f"edges); it counts the edge records, both adjacency directions, the node "
                       f"table and the property index, and whatever the allocator kept from the "
                       f"build's temporaries (design target for edges + both adjacencies: "
                       f"24 B/directed edge). add+build RSS {b['total_delta'] / 2**20:,.0f} MiB = "
                       f"{b['total_delta'] / edges:.1f} B per directed edge, corpus included.")
        out.append("")
    return "\n".join(out)


# ---------------------------------------------------------------- main

def versions() -> str:
    parts = [f"numpy {np.__version__}"]
    for mod in ("igraph", "rustworkx", "networkx", "kuzu", "duckdb"):
        try:
            parts.append(f"{mod} {__import__(mod).__version__}")
        except Exception:
            parts.append(f"{mod} missing")
    parts.append(f"sqlite {sqlite3.sqlite_version}")
    return ", ".join(parts)


def machine() -> str:
    name = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    name = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{name}, {os.cpu_count()} cores, shared with other work"


def memory_probe(native, n: int, seed: int, with_edges: bool) -> dict:
    """RSS around add and build() in this (fresh) process, for the graph with
    its references or with every reference list empty."""
    g = generate(n, seed)
    if not with_edges:
        empty = np.array([], dtype=np.uint32)
        g = Graph(n, empty, empty, g.bucket)
    ours = Ours(native, g, "probe")
    return {"edges": g.m, "rss_before_add": ours.rss_before, "rss_after_add": ours.rss_after_add,
            "rss_after_build": ours.rss_after_build, "peak_during_build": ours.peak_during_build,
            "build_s": ours.build_seconds}


def run_memory_probes(n: int, seed: int) -> dict:
    out = {}
    for label in ("edges", "none"):
        done = subprocess.run([sys.executable, __file__, "--records", str(n), "--seed", str(seed),
                               "--memory-probe", label], check=True, capture_output=True,
                              text=True)
        out[label] = json.loads(done.stdout.strip().splitlines()[-1])
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--quick", action="store_true", help="100,000 records")
    parser.add_argument("--networkx-records", type=int, default=None,
                        help="graph size for networkx (default: --records)")
    parser.add_argument("--skip-peers", action="store_true")
    parser.add_argument("--peers", default="igraph,rustworkx,networkx,kuzu,duckdb,sqlite3")
    parser.add_argument("--skip-selectivity", action="store_true")
    parser.add_argument("--mentions-per-record", type=int, default=8,
                        help="mean mentions per record in the selectivity variant")
    parser.add_argument("--seed", type=int, default=20240611)
    parser.add_argument("--memory-probe", choices=("edges", "none"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    n = 100_000 if args.quick else args.records
    if args.memory_probe:
        print(json.dumps(memory_probe(native_module(), n, args.seed,
                                      args.memory_probe == "edges")))
        return 0
    nx_n = args.networkx_records or n
    res: dict = {"mode": "quick" if args.quick else f"{n:,} records", "seed": args.seed,
                 "machine": machine(), "versions": versions(), "load": {}}
    watch = LoadWatch()
    workdir = tempfile.mkdtemp(prefix="graph-bench-")
    try:
        mark = watch.mark()
        log(f"generating {n:,} records")
        gen_s, g = time_once(lambda: generate(n, args.seed))
        res["graph"] = {"nodes": g.n, "cites_edges": g.m, "generate_s": gen_s,
                        "max_in_degree": int(g.in_degree.max()),
                        "nodes_in_1000": int((g.in_degree >= 1000).sum()),
                        "min_out_degree": int(g.out_degree.min())}
        log(f"  {g.m:,} cites edges, max in-degree {g.in_degree.max():,}")
        floor = Floor(workdir)
        fg, csr_s = floor.build_csr(g)
        csr_s = min([csr_s] + [floor.build_csr(g)[1] for _ in range(2)])
        res["build"] = {"floor_csr_s": csr_s}
        rng = np.random.default_rng(args.seed + 7)
        seeds = choose_seeds(g, fg, rng)
        queries = query_list(seeds)
        res["seeds"] = {k: [int(x) for x in v] for k, v in seeds.items()}

        native = native_module()
        if native is None:
            log("tallowbridge_graph._native has no _GraphDatabaseBuilder: ours is skipped")
        ours = None
        if native is not None:
            log("ours: add + build")
            mark = watch.mark()
            ours = Ours(native, g, "bench")
            res["load"]["ours build"] = watch.summary(mark)
            b = res["build"]
            b.update({"ours_json_s": ours.json_seconds, "ours_add_s": ours.add_seconds,
                      "ours_build_s": ours.build_seconds, "rss_before_add": ours.rss_before,
                      "rss_after_add": ours.rss_after_add,
                      "rss_after_build": ours.rss_after_build,
                      "peak_during_build": ours.peak_during_build,
                      "build_delta": ours.rss_after_build - ours.rss_after_add,
                      "total_delta": ours.rss_after_build - ours.rss_before})
            log(f"  add {ours.add_seconds:.1f} s, build {ours.build_seconds:.1f} s")
            log("ours vs floor: queries")
            mark = watch.mark()
            res["ours"] = {"queries": run_ours_queries(ours, fg, queries),
                           "fixed": run_fixed_costs(ours, seeds)}
            # Equality seeds: the bucket with the most records.
            value = int(np.bincount(g.bucket).argmax())
            eq_seeds = np.flatnonzero(g.bucket == value).astype(np.uint32)
            eq_nodes = ours.nodes(eq_seeds)
            steps = [("cites", "outgoing", 1, 3)]
            times, _ = time_interleaved({
                "equals": lambda: ours.db.query_equals("Paper", ["bucket"], [value], steps,
                                                       LIMITS),
                "nodes": lambda: ours.db.query_nodes(eq_nodes, steps, LIMITS)})
            sel = ours.db.query_equals("Paper", ["bucket"], [value], steps, LIMITS)
            res["ours"]["equals"] = {"value": value, "seeds": len(eq_seeds),
                                     "equals_s": times["equals"], "nodes_s": times["nodes"],
                                     "results": int(sel.materialize()["trace"]["result_count"])}
            sel.close()
            res["load"]["ours queries"] = watch.summary(mark)
            log("controls: throughput, cancellation, time-outs")
            mark = watch.mark()
            res["controls"] = run_controls(native, ours, fg, seeds)
            res["load"]["controls"] = watch.summary(mark)
            log("memory: add + build in fresh processes, with and without references")
            res["memory"] = run_memory_probes(n, args.seed)
            log("scaling: 10,000-node graph")
            mark = watch.mark()
            res["scaling"] = run_scaling(native, floor, g, ours, fg, args.seed)
            res["load"]["scaling"] = watch.summary(mark)
            if not args.skip_selectivity:
                log("selectivity: variant with 'mentions'")
                mark = watch.mark()
                res["selectivity"] = run_selectivity(native, ours, g, args.seed, queries,
                                                     args.mentions_per_record)
                res["load"]["selectivity"] = watch.summary(mark)

        if not args.skip_peers:
            wanted = [p.strip() for p in args.peers.split(",") if p.strip()]
            makers = {"igraph": IgraphPeer, "rustworkx": RustworkxPeer,
                      "networkx": NetworkxPeer, "kuzu": lambda: KuzuPeer(workdir),
                      "duckdb": DuckdbPeer, "sqlite3": SqlitePeer}
            peers = [makers[w]() for w in wanted]
            g_for = {p.name: g for p in peers}
            queries_for = {p.name: queries for p in peers}
            if nx_n != n and "networkx" in g_for:
                g_nx = generate(nx_n, args.seed)
                fg_nx, _ = floor.build_csr(g_nx)
                g_for["networkx"] = g_nx
                queries_for["networkx"] = query_list(
                    choose_seeds(g_nx, fg_nx, np.random.default_rng(args.seed + 7)))
            res["peer_sizes"] = {p.name: g_for[p.name].n for p in peers}
            mark = watch.mark()
            res["peers"] = run_peers(peers, g_for, queries_for, watch)
            res["load"]["peers"] = watch.summary(mark)
            loads = [(p["peer"], p["load_s"]) for p in res["peers"]
                     if "load_s" in p and p["nodes"] == n]
            if loads and "ours_build_s" in res["build"]:
                name, best = min(loads, key=lambda x: x[1])
                res["build"]["fastest_peer"] = name
                res["build"]["ours_build_vs_fastest_peer"] = res["build"]["ours_build_s"] / best
                res["build"]["ours_build_vs_floor"] = res["build"]["ours_build_s"] / csr_s
    finally:
        watch.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    res["total_s"] = time.perf_counter() - T0
    text = report(res)
    print(text)
    RESULTS_DIR.mkdir(parents=True, exist_ok=True)
    path = RESULTS_DIR / f"graph_bench_{n}.json"
    path.write_text(json.dumps(res, indent=1, default=str))
    log(f"wrote {path.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
