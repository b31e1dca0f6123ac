#!/usr/bin/env python3
"""Array ingest and batch search, each against its per-item counterpart and a peer.

(a) ingest: Index.add_arrays of N rows (float32 embeddings, 100-byte texts,
    one metadata field) against Index.add of the same rows as documents
    (dictionaries whose embeddings are row views of the same array), and
    against LanceDB: the add of the same rows from an Arrow table (built
    beforehand, untimed) into a new table, plus building its full-text index
    on the texts (skipped with --no-lancedb or when lancedb is missing).
(b) search: a batch of Q queries over M rows on one thread: search_batch of
    an i8 index against FAISS IndexFlatIP.search (float32, BLAS limited to one
    thread), and search_batch of an f32 index (or of each --float-encodings
    index) against one search() per query and against FAISS.
    Every batch result is checked against the single-query method.
(c) overhead of the public layer: a 1-hit search on a 10-chunk index (and a
    10-chunk retrieval database built by the public builder) through the
    public names against the native method called directly.

Timings are the best of --repetitions runs, the contenders of one comparison
run back to back in each repetition; only the ratios are meant to be read
(the machine is shared). OpenMP and BLAS are limited to one thread.

    python3 bench/batch_bench.py [--ingest-rows N] [--search-rows M] [--queries Q]
                                 [--dim D] [--limit K] [--float-encodings f32,f16,bf16]
                                 [--skip-ingest] [--skip-search]
                                 [--skip-overhead] [--no-lancedb]
"""

import argparse
import gc
import os
import sys
import tempfile
import time
import timeit
import warnings

# One thread for OpenMP (FAISS) and the BLAS libraries, set before they load.
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

import tallowbridge_graph as tg  # noqa: E402
from tallowbridge_graph import Index, _native  # noqa: E402

WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike "
         "november oscar papa quebec romeo sierra tango uniform victor whiskey xray yankee "
         "zulu river stone apple cloud").split()


def texts_of(n, rng, size=100):
    """n texts of exactly `size` ASCII bytes, from random words."""
    picks = rng.integers(0, len(WORDS), size=(n, 24))
    out = []
    for row in picks:
        text = " ".join(WORDS[i] for i in row)
        out.append(text[:size].ljust(size, "x"))
    return out


def best_of(repetitions, runs):
    """runs: name -> callable. Returns name -> best seconds, running them in turn."""
    best = {name: float("inf") for name in runs}
    results = {}
    for _ in range(repetitions):
        for name, run in runs.items():
            gc.collect()
            start = time.perf_counter()
            results[name] = run()
            best[name] = min(best[name], time.perf_counter() - start)
    return best, results


def ingest(args):
    rng = np.random.default_rng(7)
    n, d = args.ingest_rows, args.dim
    embeddings = rng.standard_normal((n, d), dtype=np.float32)
    ids = [f"doc-{i}" for i in range(n)]
    texts = texts_of(n, rng)
    metadatas = [{"group": i % 100} for i in range(n)]
    print(f"\n(a) ingest: {n} rows x {d} float32, 100-byte texts, one metadata field; "
          f"encoding={args.encoding} metric=cosine")

    start = time.perf_counter()
    documents = [
        {"id": ids[i], "metadata": metadatas[i], "chunks": [{"text": texts[i], "embedding": embeddings[i]}]}
        for i in range(n)
    ]
    build_seconds = time.perf_counter() - start

    timings = {}
    gc.collect()
    by_arrays = Index(d, "cosine", args.encoding)
    start = time.perf_counter()
    chunk_ids = by_arrays.add_arrays(ids, texts, embeddings, metadatas)
    timings["add_arrays"] = time.perf_counter() - start

    gc.collect()
    by_dicts = Index(d, "cosine", args.encoding)
    start = time.perf_counter()
    added = by_dicts.add(documents)
    timings["add"] = time.perf_counter() - start

    assert chunk_ids == [r["chunk_ids"][0] for r in added], "chunk ids differ"
    for q in embeddings[:: max(1, n // 8)][:8]:
        assert by_arrays.search(q, limit=10) == by_dicts.search(q, limit=10), "search results differ"
    assert by_arrays.keyword_search("river stone", limit=10) == by_dicts.keyword_search("river stone", limit=10)
    del by_dicts, added, documents
    gc.collect()

    print(f"  building the documents (Python):  {build_seconds:8.2f} s")
    print(f"  add(documents):                   {timings['add']:8.2f} s")
    print(f"  add_arrays(ids, texts, array):    {timings['add_arrays']:8.2f} s")
    print(f"  add_arrays / add:                 {timings['add_arrays'] / timings['add']:8.3f}"
          f"   (target <= 0.25)")
    print(f"  add_arrays / (building + add):    "
          f"{timings['add_arrays'] / (timings['add'] + build_seconds):8.3f}")
    print("  same chunk ids, searches and keyword searches: yes")
    del by_arrays
    gc.collect()

    if args.lancedb:
        lancedb_ingest(ids, texts, embeddings, metadatas, timings["add_arrays"])


def lancedb_ingest(ids, texts, embeddings, metadatas, ours):
    try:
        import lancedb
        import pyarrow as pa
    except ImportError:
        print("  lancedb: not installed (pip install lancedb pyarrow)")
        return
    n, d = embeddings.shape
    start = time.perf_counter()
    table = pa.table({
        "id": pa.array(ids, pa.string()),
        "text": pa.array(texts, pa.string()),
        "group": pa.array([m["group"] for m in metadatas], pa.int64()),
        "vector": pa.FixedSizeListArray.from_arrays(pa.array(embeddings.reshape(-1), pa.float32()), d),
    })
    arrow_seconds = time.perf_counter() - start
    with tempfile.TemporaryDirectory(dir=os.environ.get("LANCEDB_BENCH_DIR")) as root:
        db = lancedb.connect(root)
        docs = db.create_table("docs", schema=table.schema)
        gc.collect()
        start = time.perf_counter()
        docs.add(table)
        added = time.perf_counter() - start
        with warnings.catch_warnings():  # deprecated in favour of create_index(config=FTS()), same index
            warnings.filterwarnings("ignore", message=".*create_fts_index.*")
            docs.create_fts_index("text")
        total = time.perf_counter() - start
        assert docs.count_rows() == n
    print(f"  lancedb {lancedb.__version__} (its own threads; on disk in a temporary directory):")
    print(f"    the Arrow table from the lists (untimed):  {arrow_seconds:8.2f} s")
    print(f"    table.add(arrow):                          {added:8.2f} s")
    print(f"    table.add + create_fts_index('text'):      {total:8.2f} s")
    print(f"  add_arrays / lancedb (add + FTS):            {ours / total:8.3f}   (target <= 1)")


def search(args):
    import faiss
    from threadpoolctl import threadpool_limits

    faiss.omp_set_num_threads(1)
    rng = np.random.default_rng(11)
    m, d, q, k = args.search_rows, args.dim, args.queries, args.limit
    data = rng.standard_normal((m, d), dtype=np.float32)
    data /= np.linalg.norm(data, axis=1, keepdims=True)
    queries = rng.standard_normal((q, d), dtype=np.float32)
    queries /= np.linalg.norm(queries, axis=1, keepdims=True)
    ids = [f"doc-{i}" for i in range(m)]
    texts = texts_of(m, rng)
    print(f"\n(b) search: {q} queries over {m} x {d} rows, limit {k}, one thread (cosine; "
          f"FAISS IndexFlatIP on the normalised float32 rows)")

    floats = args.float_encodings
    indexes = {}
    for encoding in ("i8", *floats):
        index = Index(d, "cosine", encoding)
        index.add_arrays(ids, texts, data)
        indexes[encoding] = index
    flat = faiss.IndexFlatIP(d)
    flat.add(data)

    # FAISS scores a batch pair by pair with its own SIMD code unless the batch
    # reaches distance_compute_blas_threshold (128000 queries in recent
    # releases), and through BLAS sgemm above it; both are timed.
    default_threshold = faiss.cvar.distance_compute_blas_threshold

    def faiss_search(threshold):
        faiss.cvar.distance_compute_blas_threshold = threshold
        try:
            return flat.search(queries, k)
        finally:
            faiss.cvar.distance_compute_blas_threshold = default_threshold

    with threadpool_limits(limits=1):
        timings, results = best_of(args.repetitions, {
            "faiss": lambda: faiss_search(default_threshold),
            "faiss blas": lambda: faiss_search(1),
            **{f"{e} batch": (lambda e=e: indexes[e].search_batch(queries, limit=k))
               for e in ("i8", *floats)},
        })
        loops, loop_results = best_of(max(1, args.repetitions // 2), {
            f"{e} loop": (lambda e=e: [indexes[e].search(x, limit=k) for x in queries])
            for e in ("i8", *floats)
        })
    timings.update(loops)

    for encoding in ("i8", *floats):
        assert results[f"{encoding} batch"] == loop_results[f"{encoding} loop"], (
            f"{encoding}: batch and one-query results differ")
    _, faiss_ids = results["faiss"]
    overlaps = {
        e: np.mean([
            len({h["chunk_id"] for h in hits} & set(faiss_ids[i].tolist())) / k
            for i, hits in enumerate(results[f"{e} batch"])
        ])
        for e in floats
    }

    fastest = min(timings["faiss"], timings["faiss blas"])
    names = ["faiss", "faiss blas"] + [f"{e} batch" for e in ("i8", *floats)]
    names += [f"{e} loop" for e in ("i8", *floats)]
    for name in names:
        print(f"  {name:10s} {timings[name] * 1e3:9.1f} ms   {timings[name] / q * 1e6:8.1f} us/query")
    print(f"  FAISS (faster path) / i8 batch:   {fastest / timings['i8 batch']:6.2f}x   (target >= 3)")
    print(f"  FAISS (default) / i8 batch:       {timings['faiss'] / timings['i8 batch']:6.2f}x")
    for e in floats:
        target = "   (target >= 4)" if e == "f32" else ""
        ratio = timings[f"{e} loop"] / timings[f"{e} batch"]
        print(f"  {f'{e} loop / {e} batch:':33s} {ratio:6.2f}x{target}")
        print(f"  {f'FAISS (faster path) / {e} batch:':33s} {fastest / timings[f'{e} batch']:6.2f}x")
    print(f"  i8 loop / i8 batch:               {timings['i8 loop'] / timings['i8 batch']:6.2f}x")
    print("  batch results identical to one search() per query (ids, scores, order): yes")
    for e in floats:
        print(f"  {e} top-{k} overlap with FAISS: {overlaps[e]:.4f}")


def overhead(args):
    """Per call of a 1-hit search on 10 chunks: the public names against the
    native function called directly (nanobind's function object, unbound)."""
    rng = np.random.default_rng(3)
    d, n = args.dim, 10
    rows = rng.standard_normal((n, d), dtype=np.float32)
    ids = [f"doc-{i}" for i in range(n)]
    texts = texts_of(n, rng)
    query = rows[3].copy()

    index = tg.Index(d, "cosine", "f32")
    index.add_arrays(ids, texts, rows)
    builder = tg.RetrievalDatabaseBuilder("overhead", metric="cosine", encoding="f32")
    builder.add_records([
        {"record": {"id": ids[i], "record_type": "doc", "fields": {}, "content": None},
         "chunks": [{"key": "body", "text": texts[i], "embedding": rows[i]}]}
        for i in range(n)
    ])
    database = builder.build()
    assert index.search(query, limit=1) == _native.Index.search(index, query, limit=1)

    names = {
        "index, public": ("index.search(query, limit=1)", {"index": index}),
        "index, native": ("search(index, query, limit=1)", {"index": index, "search": _native.Index.search}),
        "database, public": ("db.semantic_search(query, limit=1)", {"db": database}),
        "database, native": ("search(db, query, limit=1)",
                             {"db": database, "search": _native._RetrievalDatabase.semantic_search}),
    }
    timers = {name: timeit.Timer(stmt, globals={**g, "query": query}) for name, (stmt, g) in names.items()}
    number = max(1, args.overhead_calls)
    best = {name: float("inf") for name in timers}
    for _ in range(args.repetitions * 2):
        for name, timer in timers.items():
            best[name] = min(best[name], timer.timeit(number) / number)
    database.close()

    print(f"\n(c) per-call overhead: a 1-hit search on a 10-chunk f32 index of dimension {d}, "
          f"best of {args.repetitions * 2} x {number} calls")
    print(f"  tg.Index is _native.Index: {tg.Index is _native.Index}; "
          f"tg.RetrievalDatabase is _native._RetrievalDatabase: "
          f"{tg.RetrievalDatabase is _native._RetrievalDatabase}")
    for name in names:
        print(f"  {name:18s} {best[name] * 1e6:7.2f} us/call")
    for what in ("index", "database"):
        ratio = best[f"{what}, public"] / best[f"{what}, native"]
        print(f"  {what + ': public / native':28s} {ratio:6.3f}   (target <= 1.2)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ingest-rows", type=int, default=1_000_000)
    parser.add_argument("--search-rows", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=256)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--limit", type=int, default=10)
    parser.add_argument("--encoding", default="i8", help="encoding of the ingest indexes")
    parser.add_argument("--float-encodings", type=lambda text: text.split(","), default=["f32"],
                        help="float encodings of the batch search comparison, comma separated "
                             "(f32, f16, bf16)")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--skip-ingest", action="store_true")
    parser.add_argument("--skip-search", action="store_true")
    parser.add_argument("--skip-overhead", action="store_true")
    parser.add_argument("--overhead-calls", type=int, default=20_000)
    parser.add_argument("--no-lancedb", dest="lancedb", action="store_false",
                        help="leave out LanceDB's add + FTS index")
    args = parser.parse_args()
    print(f"load average: {os.getloadavg()[0]:.2f}", file=sys.stderr)
    if not args.skip_overhead:
        overhead(args)
    if not args.skip_search:
        search(args)
    if not args.skip_ingest:
        ingest(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
