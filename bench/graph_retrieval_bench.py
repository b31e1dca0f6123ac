#!/usr/bin/env python3
"""Graph-restricted retrieval benchmark: a graph query selects about 1% of the
chunks of a graph retrieval database and a vector search runs over that
selection only, next to the unrestricted search and to the way it is done
today with a graph library and a vector library side by side.

    pip install .[bench]
    python3 bench/graph_retrieval_bench.py                 # 1,000,000 chunks
    python3 bench/graph_retrieval_bench.py --quick         # 100,000 chunks
    python3 bench/graph_retrieval_bench.py --records N [--skip-kuzu] [--skip-f32]

The corpus: N records of type "doc" (node type Doc), one chunk each (its
short content, keyed by the record id, embedded with a random unit vector of
dimension 384 from a seeded NumPy generator); the "cites" edges of
bench/graph_bench.py's generator (1 to 8 per record, Zipf-like targets,
inverse "cited_by"); a queryable integer field "topic" with 100 values.

Two selections of about 1% of the chunks: one topic (query_equals) and the
records reached in 1..3 hops along "cites" from a few seeds (query_nodes,
as many seeds as it takes to reach 1%).

Measured, single-threaded, medians, interleaved run by run:
  - the restricted search next to the unrestricted one (target: at least
    20x faster), and the query plus the projection of its selection onto
    chunks next to the unrestricted search (target: cheaper);
  - the whole round trip (query, then search over the selection) next to
    pairs of a graph step (NumPy mask, igraph, kuzu) and a vector step (FAISS
    IndexFlatIP with an IDSelectorBatch, NumPy on the selected rows) over the
    same f32 vectors (target: ours at least 2x faster than the fastest pair);
    the peers' selections compared with ours, and the top-10 ids of an f32
    variant of our database compared with the peers' (identical expected);
  - Python threads each running query-then-search on one database (target:
    2 threads at least 1.7x the throughput of one);
  - the database's build: JSON text, upsert_record calls, build().

Prints tables (stdout), progress (stderr), and writes the figures as JSON to
bench/results/graph_retrieval_bench_<N>.json.
"""

from __future__ import annotations

import argparse
import gc
import itertools
import json
import os
import platform
import shutil
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from graph_bench import (T0, LoadWatch, generate, log, machine, ms, rss_bytes,  # noqa: E402
                         table, time_interleaved, time_once)
from index_bench import WORDS  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
RESULTS_DIR = ROOT / "bench" / "results"
DIM = 384
TOPICS = 100
K = 10
QUERIES = 64
BATCH = 50_000
LIMITS = (3, 1_000_000, 100_000, 536_870_912)
STEPS = [("cites", "outgoing", 1, 3)]
HYBRID_TEXT = "bridge river"
SCHEMA = json.dumps({
    "version": 1,
    "record_nodes": [{"record_type": "doc", "node_type": "Doc", "queryable_fields": [["topic"]]}],
    "relationships": [{
        "relationship_type": "cites", "source_node_type": "Doc", "target_node_type": "Doc",
        "source_field": ["cites"], "cardinality": "Many", "missing_target": "OmitEdge",
        "duplicate_references": "Deduplicate", "allow_self_edge": False,
        "inverse_relationship": "cited_by"}],
    "chunk_nodes": None})


# ---------------------------------------------------------------- the corpus

def unit_vectors(rng, n: int, batch: int = 65_536) -> np.ndarray:
    x = np.empty((n, DIM), np.float32)
    for start in range(0, n, batch):
        v = rng.standard_normal((min(batch, n - start), DIM), dtype=np.float32)
        v /= np.linalg.norm(v, axis=1, keepdims=True)
        x[start:start + len(v)] = v
    return x


class Corpus:
    def __init__(self, n: int, seed: int):
        self.n = n
        self.g = generate(n, seed)
        rng = np.random.default_rng(seed + 1)
        self.topic = rng.integers(0, TOPICS, n)
        self.x = unit_vectors(rng, n)
        words = rng.integers(0, len(WORDS), (n, 5)).tolist()
        self.texts = [f"doc {i} " + " ".join([WORDS[w] for w in ws]) for i, ws in enumerate(words)]
        self.queries = unit_vectors(np.random.default_rng(seed + 2), QUERIES)


def record_index(record_id: str) -> int:
    return int(record_id[1:])


def build_ours(native, c: Corpus, encoding: str) -> tuple:
    """The database from one upsert_record call per record; its timings."""
    g = c.g
    tagged = [f'{{"String":"d{i:07d}"}}' for i in range(c.n)]
    offsets = np.concatenate([[0], np.cumsum(g.out_degree)]).tolist()
    dst = g.dst.tolist()
    topic = c.topic.tolist()
    gc.collect()
    rss_before = rss_bytes()
    builder = native._GraphRetrievalDatabaseBuilder("bench", SCHEMA, metric="cosine",
                                                     encoding=encoding)
    json_s = calls_s = 0.0
    for start in range(0, c.n, BATCH):
        stop = min(c.n, start + BATCH)
        t = time.perf_counter()
        texts = [f'[{{"record":{{"id":"d{i:07d}","record_type":"doc","fields":{{"cites":'
                 f'{{"List":[{",".join([tagged[d] for d in dst[offsets[i]:offsets[i + 1]]])}]}},'
                 f'"topic":{{"I64":{topic[i]}}}}},"content":"{c.texts[i]}"}},"chunks":[]}}]'
                 for i in range(start, stop)]
        json_s += time.perf_counter() - t
        t = time.perf_counter()
        for i, text in zip(range(start, stop), texts):
            builder.upsert_record(text, c.x[i])
        calls_s += time.perf_counter() - t
    build_s, db = time_once(builder.build)
    del builder
    gc.collect()
    return db, {"encoding": encoding, "json_s": json_s, "upsert_s": calls_s, "build_s": build_s,
                "rss_mib": (rss_bytes() - rss_before) / 2**20}


def selected_ids(db, sel) -> np.ndarray:
    found = db.project_candidates(sel)["candidates"]
    return np.sort(np.array([record_index(h["record_id"]) for h in found], np.int64))


def hit_ids(hits) -> list:
    return [record_index(h["document_id"]) for h in hits]


def pick_seeds(db, n: int, seed: int) -> list:
    """The fewest seeds, in a seeded random order, whose 1..3-hop reach along
    cites is at least 1% of the records."""
    order = np.random.default_rng(seed + 3).permutation(n)
    target = max(1, n // 100)

    def reach(k: int) -> int:
        sel = db.query_nodes([("Doc", f"d{i:07d}", None) for i in order[:k]], STEPS, LIMITS)
        count = sel.projected_chunk_count
        sel.close()
        return count

    hi = 1
    while reach(hi) < target and hi < n:
        hi *= 2
    lo = hi // 2
    while hi - lo > 1:
        mid = (lo + hi) // 2
        lo, hi = (mid, hi) if reach(mid) < target else (lo, mid)
    return sorted(int(i) for i in order[:hi])


# ---------------------------------------------------------------- peers

class Peers:
    """A graph step (ids of the selected records) and a vector step (top-10
    over those ids), each single-threaded, over the same f32 vectors."""

    def __init__(self, c: Corpus, workdir: str, with_kuzu: bool):
        import faiss
        import igraph as ig
        from threadpoolctl import threadpool_limits
        self.c = c
        threadpool_limits(1)
        faiss.omp_set_num_threads(1)
        self.faiss = faiss
        self.load_s = {}
        edges = np.stack([c.g.src, c.g.dst], axis=1).astype(np.int64)

        def igraph_load():
            graph = ig.Graph(n=c.n, edges=edges, directed=True)
            graph.vs["topic"] = c.topic.tolist()
            return graph

        self.load_s["igraph"], self.igraph = time_once(igraph_load)

        def faiss_load():
            index = faiss.IndexFlatIP(DIM)
            index.add(c.x)
            return index

        self.load_s["faiss"], self.index = time_once(faiss_load)
        self.kuzu = None
        if with_kuzu:
            self.load_s["kuzu"] = self.kuzu_load(workdir)

    def kuzu_load(self, workdir: str) -> float:
        import kuzu
        c = self.c
        nodes_csv = os.path.join(workdir, "docs.csv")
        edges_csv = os.path.join(workdir, "cites.csv")
        with open(nodes_csv, "w") as f:
            f.write("".join(f"{i},{t}\n" for i, t in enumerate(c.topic.tolist())))
        with open(edges_csv, "w") as f:
            f.write("".join(f"{s},{d}\n" for s, d in zip(c.g.src.tolist(), c.g.dst.tolist())))
        self.kuzu_db = kuzu.Database(os.path.join(workdir, "kuzu"), buffer_pool_size=2 << 30,
                                     max_num_threads=1)
        self.kuzu = kuzu.Connection(self.kuzu_db, num_threads=1)
        self.kuzu.execute("CREATE NODE TABLE Doc(id INT64, topic INT64, PRIMARY KEY (id))")
        self.kuzu.execute("CREATE REL TABLE cites(FROM Doc TO Doc)")

        def copy():
            self.kuzu.execute(f"COPY Doc FROM '{nodes_csv}' (header=false)")
            self.kuzu.execute(f"COPY cites FROM '{edges_csv}' (header=false)")

        seconds, _ = time_once(copy)
        os.remove(nodes_csv)
        os.remove(edges_csv)
        return seconds

    # graph steps: sorted int64 ids of the selected records

    def numpy_topic(self, topic: int) -> np.ndarray:
        return np.flatnonzero(self.c.topic == topic)

    def igraph_topic(self, topic: int) -> np.ndarray:
        return np.array(self.igraph.vs.select(topic_eq=topic).indices, np.int64)

    def kuzu_topic(self, topic: int) -> np.ndarray:
        rows = self.kuzu.execute("MATCH (d:Doc) WHERE d.topic = $t RETURN d.id ORDER BY d.id",
                                 {"t": topic}).get_all()
        return np.array([r[0] for r in rows], np.int64)

    def igraph_traversal(self, seeds: list) -> np.ndarray:
        # Reached in 1..3 hops from any seed, the seeds themselves excluded (a
        # multi-source search starts them at hop 0).
        found = set().union(*self.igraph.neighborhood(seeds, order=3, mode="out", mindist=1))
        found.difference_update(seeds)
        return np.sort(np.fromiter(found, np.int64, len(found)))

    def kuzu_traversal(self, seeds: list) -> np.ndarray:
        rows = self.kuzu.execute("MATCH (a:Doc)-[:cites*1..3]->(b:Doc) WHERE a.id IN $ids "
                                 "RETURN DISTINCT b.id", {"ids": seeds}).get_all()
        found = {r[0] for r in rows}
        found.difference_update(seeds)
        return np.sort(np.fromiter(found, np.int64, len(found)))

    # vector steps: top-10 ids, best first

    def faiss_top(self, ids: np.ndarray, q: np.ndarray) -> np.ndarray:
        params = self.faiss.SearchParameters(sel=self.faiss.IDSelectorBatch(ids))
        _, labels = self.index.search(q[None, :], K, params=params)
        return labels[0]

    def numpy_top(self, ids: np.ndarray, q: np.ndarray) -> np.ndarray:
        scores = self.c.x[ids] @ q
        k = min(K, len(ids))
        top = np.argpartition(-scores, k - 1)[:k]
        return ids[top[np.argsort(-scores[top], kind="stable")]]


# ---------------------------------------------------------------- measurements

def cycling(fn, items):
    it = itertools.cycle(items)
    return lambda: fn(next(it))


class Selection:
    """One way of selecting ~1% of the chunks, in ours and in the peers."""

    def __init__(self, name: str, query, graph_steps: dict):
        self.name = name
        self.query = query            # db -> _GraphSelection
        self.graph_steps = graph_steps  # peer name -> () -> ids


def measure_selection(s: Selection, db, queries) -> dict:
    def query_count():
        sel = s.query(db)
        count = sel.projected_chunk_count
        sel.close()
        return count

    def query_project():
        sel = s.query(db)
        found = db.project_candidates(sel)
        sel.close()
        return found

    sel = s.query(db)
    times, runs = time_interleaved({
        "unrestricted": cycling(lambda q: db.search(q, limit=K), queries),
        "restricted": cycling(lambda q: db.search(q, limit=K, selection=sel), queries),
        "hybrid_restricted": cycling(
            lambda q: db.hybrid_search(HYBRID_TEXT, q, limit=K, selection=sel), queries),
        "query": lambda: s.query(db).close(),
        "query_count": query_count,
        "query_project": query_project,
    }, min_reps=15, max_reps=200, min_total=3.0, max_total=15.0)
    out = {"selection": s.name, "chunks": sel.projected_chunk_count, "runs": runs, **times}
    sel.close()
    out["speedup"] = times["unrestricted"] / times["restricted"]
    out["query_count_vs_search"] = times["query_count"] / times["unrestricted"]
    out["query_project_vs_search"] = times["query_project"] / times["unrestricted"]
    return out


def round_trip(db, s: Selection):
    def run(q):
        sel = s.query(db)
        hits = db.search(q, limit=K, selection=sel)
        sel.close()
        return hits
    return run


def measure_round_trips(s: Selection, dbs: dict, peers: Peers, queries) -> dict:
    fns = {f"ours {enc}": cycling(round_trip(db, s), queries) for enc, db in dbs.items()}
    for graph_name, graph_step in s.graph_steps.items():
        for vec_name, vec_step in (("faiss", peers.faiss_top), ("numpy", peers.numpy_top)):
            fns[f"{graph_name} + {vec_name}"] = cycling(
                lambda q, g=graph_step, v=vec_step: v(g(), q), queries)
    times, runs = time_interleaved(fns, min_reps=15, max_reps=100, min_total=4.0,
                                   max_total=30.0)
    pairs = {k: v for k, v in times.items() if not k.startswith("ours")}
    fastest = min(pairs, key=pairs.get)
    return {"selection": s.name, "runs": runs, "times": times, "fastest_pair": fastest,
            "ours_vs_fastest": pairs[fastest] / times["ours i8"]}


def check_results(s: Selection, dbs: dict, peers: Peers, queries) -> dict:
    """The peers' selections against ours; top-10 ids of ours (f32) against
    FAISS and NumPy over the same selection; ours i8 recall@10 against f32."""
    db = dbs["f32"] if "f32" in dbs else dbs["i8"]
    sel = s.query(db)
    ours_ids = selected_ids(db, sel)
    out = {"selection": s.name, "ours_selected": len(ours_ids), "same_selection": {}}
    for name, step in s.graph_steps.items():
        ids = step()
        out["same_selection"][name] = bool(np.array_equal(ids, ours_ids))
    same = {"faiss": 0, "numpy": 0}
    for q in queries:
        ours = hit_ids(db.search(q, limit=K, selection=sel))
        same["faiss"] += ours == peers.faiss_top(ours_ids, q).tolist()
        same["numpy"] += ours == peers.numpy_top(ours_ids, q).tolist()
    sel.close()
    out["ours_encoding"] = "f32" if "f32" in dbs else "i8"
    out["queries"] = len(queries)
    out["identical_top10"] = same
    if "f32" in dbs:
        recall = []
        sel8, sel32 = s.query(dbs["i8"]), s.query(dbs["f32"])
        for q in queries:
            a = set(hit_ids(dbs["i8"].search(q, limit=K, selection=sel8)))
            b = set(hit_ids(dbs["f32"].search(q, limit=K, selection=sel32)))
            recall.append(len(a & b) / K)
        sel8.close()
        sel32.close()
        out["i8_recall_at_10"] = statistics.mean(recall)
    return out


def measure_threads(db, selections: list, queries, counts=(1, 2, 4), seconds=1.5,
                    rounds=3) -> list:
    """Each thread runs query-then-search round trips, alternating the
    selections and cycling the query vectors, for a fixed time; the thread
    counts take turns, round after round, and each keeps its median rate."""
    work = [round_trip(db, s) for s in selections]

    def rate(threads: int) -> float:
        done = [0] * threads
        barrier = threading.Barrier(threads + 1)
        stop_at = [0.0]

        def run(slot: int):
            barrier.wait()
            j = 0
            while time.perf_counter() < stop_at[0]:
                work[j % len(work)](queries[(slot + j * threads) % len(queries)])
                j += 1
            done[slot] = j

        pool = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
        for t in pool:
            t.start()
        stop_at[0] = time.perf_counter() + seconds
        started = time.perf_counter()
        barrier.wait()
        for t in pool:
            t.join()
        return sum(done) / (time.perf_counter() - started)

    rates = {t: [] for t in counts}
    for _ in range(rounds):
        for t in counts:
            rates[t].append(rate(t))
    base = statistics.median(rates[counts[0]])
    return [{"threads": t, "ops_per_s": statistics.median(r), "all_ops_per_s": r,
             "speedup": statistics.median(r) / base} for t, r in rates.items()]


# ---------------------------------------------------------------- report

def yes(ok: bool) -> str:
    return "yes" if ok else "NO"


def report(res: dict) -> str:
    out = [f"# Graph-restricted retrieval benchmark ({res['mode']})\n"]
    c = res["corpus"]
    out.append(f"- corpus: {c['records']:,} records, one chunk each, dimension {DIM}, cosine; "
               f"{c['cites_edges']:,} cites edges (inverse cited_by), {TOPICS} topics; generated "
               f"in {c['generate_s']:.1f} s (seed {res['seed']})")
    out.append(f"- machine: {res['machine']}; Python {platform.python_version()}; "
               f"{res['versions']}")
    out.append(f"- run took {res['total_s'] / 60:.1f} min")
    for phase, w in res["load"].items():
        out.append(f"- load during {phase}: max 1-min load {w['max_load1']:.2f}, another process "
                   f"compiling in {100 * w['compiling_fraction']:.0f}% of {w['samples']} "
                   f"one-second samples")
    out.append("")

    out.append("## Build\n")
    rows = [[b["encoding"], f"{b['json_s']:.1f}", f"{b['upsert_s']:.1f}",
             f"{b['upsert_s'] / c['records'] * 1e6:.1f}", f"{b['build_s']:.1f}",
             f"{b['upsert_s'] + b['build_s']:.1f}", f"{b['rss_mib']:,.0f}"]
            for b in res["build"]]
    out.append(table(["encoding", "JSON text s", "upsert_record calls s", "per record us",
                      "build() s", "calls + build() s", "RSS growth MiB"], rows))
    out.append("\nOne upsert_record per record (records JSON with its content, plus its "
               "float32 vector). JSON text is made in Python and not counted in the calls.\n")

    out.append("## Restricted search (ours, i8)\n")
    rows = []
    for m in res["restricted"]:
        rows.append([m["selection"], f"{m['chunks']:,}", ms(m["unrestricted"]),
                     ms(m["restricted"]), f"{m['speedup']:.0f}x", yes(m["speedup"] >= 20),
                     ms(m["query"]), ms(m["query_count"]), ms(m["query_project"]),
                     yes(m["query_count_vs_search"] < 1 and m["query_project_vs_search"] < 1),
                     ms(m["hybrid_restricted"])])
    out.append(table(["selection", "chunks", "unrestricted ms", "restricted ms", "speedup",
                      ">= 20x", "query ms", "query + count ms", "query + project ms",
                      "< unrestricted", "hybrid restricted ms"], rows))
    out.append("\nMedians, interleaved run by run, query vectors cycled. query + count: the "
               "query and the selection's projected_chunk_count; query + project: the query and "
               "project_candidates (a Python dict per candidate). hybrid: hybrid_search("
               f"'{HYBRID_TEXT}', alpha 0.6) over the selection.\n")

    out.append("## Round trip: query, then top-10 over the selection\n")
    for r in res["round_trips"]:
        ours = r["times"]["ours i8"]
        rows = [[name, ms(t), f"{t / ours:.2f}"]
                for name, t in sorted(r["times"].items(), key=lambda kv: kv[1])]
        out.append(f"### {r['selection']}\n")
        out.append(table(["who", "ms", "/ ours i8"], rows))
        out.append(f"\nfastest pair: {r['fastest_pair']}, {r['ours_vs_fastest']:.1f}x ours i8 "
                   f"(target >= 2: {yes(r['ours_vs_fastest'] >= 2)}); {r['runs']} runs each\n")
    out.append("Peers single-threaded (FAISS OpenMP and BLAS at one thread), f32 vectors. Graph "
               "steps: numpy = np.flatnonzero(topic == t); igraph = vs.select(topic_eq=t) or "
               "neighborhood(seeds, order=3, mode='out', mindist=1) united, seeds removed; "
               "kuzu = Cypher (MATCH ... WHERE d.topic = $t, or [:cites*1..3] from the seeds, "
               "DISTINCT), rows fetched with get_all(). Vector steps: faiss = IndexFlatIP with "
               "SearchParameters(sel=IDSelectorBatch(ids)); numpy = X[ids] @ q, argpartition, "
               "argsort.\n")

    out.append("## Same answers\n")
    rows = []
    for r in res["checks"]:
        sel = ", ".join(f"{k} {yes(v)}" for k, v in r["same_selection"].items())
        top = ", ".join(f"{k} {v}/{r['queries']}" for k, v in r["identical_top10"].items())
        rows.append([r["selection"], f"{r['ours_selected']:,}", sel,
                     f"ours {r['ours_encoding']}: {top}",
                     f"{r['i8_recall_at_10']:.3f}" if "i8_recall_at_10" in r else "-"])
    out.append(table(["selection", "ours selected", "peer selection = ours",
                      "identical top-10 (ordered ids)", "i8 recall@10 vs f32"], rows))
    out.append("")

    out.append("## Threads: query-then-search round trips on one database (i8)\n")
    rows = [[t["threads"], f"{t['ops_per_s']:,.0f}", f"{t['speedup']:.2f}"]
            for t in res["threads"]]
    out.append(table(["threads", "round trips/s", "vs 1 thread"], rows))
    two = next((t for t in res["threads"] if t["threads"] == 2), None)
    if two:
        out.append(f"\n2 threads: {two['speedup']:.2f}x one thread (target >= 1.7: "
                   f"{yes(two['speedup'] >= 1.7)}); the two selections alternate, "
                   f"median of 3 rounds of {res['thread_seconds']:.1f} s per thread count, "
                   f"thread counts taking turns; {os.cpu_count()} cores.")
    if res.get("peer_loads"):
        out.append("\nPeer loads: " + ", ".join(f"{k} {v:.1f} s"
                                                 for k, v in res["peer_loads"].items()))
    return "\n".join(out)


def versions() -> str:
    parts = [f"numpy {np.__version__}"]
    for mod in ("faiss", "igraph", "kuzu"):
        try:
            parts.append(f"{mod} {__import__(mod).__version__}")
        except Exception:
            parts.append(f"{mod} missing")
    return ", ".join(parts)


# ---------------------------------------------------------------- main

def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--quick", action="store_true", help="100,000 records")
    parser.add_argument("--skip-kuzu", action="store_true")
    parser.add_argument("--skip-f32", action="store_true",
                        help="no f32 variant (top-10 checked against ours i8)")
    parser.add_argument("--thread-seconds", type=float, default=1.5,
                        help="seconds per thread count and round (3 rounds)")
    parser.add_argument("--seed", type=int, default=20240611)
    args = parser.parse_args()
    n = 100_000 if args.quick else args.records
    from tallowbridge_graph import _native as native

    res: dict = {"mode": "quick" if args.quick else f"{n:,} records", "seed": args.seed,
                 "machine": machine(), "versions": versions(), "load": {},
                 "thread_seconds": args.thread_seconds}
    watch = LoadWatch()
    workdir = tempfile.mkdtemp(prefix="graph-retrieval-bench-")
    try:
        log(f"generating {n:,} records")
        gen_s, c = time_once(lambda: Corpus(n, args.seed))
        res["corpus"] = {"records": n, "cites_edges": c.g.m, "generate_s": gen_s}

        mark = watch.mark()
        dbs = {}
        res["build"] = []
        for enc in ("i8",) if args.skip_f32 else ("i8", "f32"):
            log(f"ours ({enc}): upsert_record x {n:,} + build()")
            dbs[enc], b = build_ours(native, c, enc)
            res["build"].append(b)
            log(f"  calls {b['upsert_s']:.1f} s, build {b['build_s']:.1f} s")
        res["load"]["build"] = watch.summary(mark)
        db = dbs["i8"]

        log("peers: igraph, faiss" + ("" if args.skip_kuzu else ", kuzu"))
        peers = Peers(c, workdir, not args.skip_kuzu)
        res["peer_loads"] = peers.load_s

        topic = 7
        seeds = pick_seeds(db, n, args.seed)
        seed_nodes = [("Doc", f"d{i:07d}", None) for i in seeds]
        eq_limits = (0,) + LIMITS[1:]
        topic_steps = {"numpy": lambda: peers.numpy_topic(topic),
                       "igraph": lambda: peers.igraph_topic(topic)}
        trav_steps = {"igraph": lambda: peers.igraph_traversal(seeds)}
        if peers.kuzu is not None:
            topic_steps["kuzu"] = lambda: peers.kuzu_topic(topic)
            trav_steps["kuzu"] = lambda: peers.kuzu_traversal(seeds)
        selections = [
            Selection(f"topic = {topic} (query_equals)",
                      lambda d: d.query_equals("Doc", ["topic"], [topic], [], eq_limits),
                      topic_steps),
            Selection(f"cites 1..3 hops from {len(seeds)} seeds (query_nodes)",
                      lambda d: d.query_nodes(seed_nodes, STEPS, LIMITS), trav_steps),
        ]
        res["seeds"] = seeds

        log("restricted vs unrestricted search")
        mark = watch.mark()
        res["restricted"] = [measure_selection(s, db, c.queries) for s in selections]
        res["load"]["restricted search"] = watch.summary(mark)

        log("round trips: ours vs peers")
        mark = watch.mark()
        res["round_trips"] = [measure_round_trips(s, dbs, peers, c.queries) for s in selections]
        res["load"]["round trips"] = watch.summary(mark)

        log("same answers")
        res["checks"] = [check_results(s, dbs, peers, c.queries) for s in selections]

        log("threads")
        mark = watch.mark()
        res["threads"] = measure_threads(db, selections, c.queries,
                                         seconds=args.thread_seconds)
        res["load"]["threads"] = watch.summary(mark)
    finally:
        watch.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    res["total_s"] = time.perf_counter() - T0
    text = report(res)
    print(text)
    RESULTS_DIR.mkdir(parents=True, exist_ok=True)
    path = RESULTS_DIR / f"graph_retrieval_bench_{n}.json"
    path.write_text(json.dumps(res, indent=1, default=str))
    log(f"wrote {path.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
