"""ShardedIndex on a local Ray instance against one in-process Index.

Measured side by side in one run:

1. throughput: single vector queries sent concurrently to a two-shard index
   (client threads) against the same queries one after another on one
   in-process Index on one core (target: >= 1.6x);
2. fan-out overhead: one query against two tiny shards minus the same query
   in process (target: <= 2 ms);
3. keyword and hybrid: the search with its round trip for the global BM25
   statistics against the same search in one round trip with the statistics
   already known (target: <= 1.5x);
4. scan time per shard, merge cost per query, and resident bytes per row of
   each shard process, for the capacity model in docs/scaling.md.

    python3 bench/sharded_bench.py                # 1,000,000 x 384, i8
    python3 bench/sharded_bench.py --rows 200000  # smaller
    python3 bench/sharded_bench.py --json out.json

Ray starts locally with as many CPUs as shards; each shard actor gets one.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import threading
import time

import numpy as np

import tallowbridge_graph as tg
from tallowbridge_graph import distributed
from tallowbridge_graph.distributed import ShardedIndex

WORDS = [f"w{i}" for i in range(5000)]


def median_ms(times: list[float]) -> float:
    return statistics.median(times) * 1000.0


def timed(call, repeat: int) -> list[float]:
    out = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        out.append(time.perf_counter() - start)
    return out


def make_texts(rng: np.random.Generator, n: int) -> list[str]:
    # Zipf-like word draws, 8 to 24 words a row.
    ranks = np.minimum((rng.pareto(1.1, size=n * 24) * 20).astype(np.int64), len(WORDS) - 1)
    lengths = rng.integers(8, 25, size=n)
    texts, at = [], 0
    for length in lengths:
        texts.append(" ".join(WORDS[r] for r in ranks[at : at + length]))
        at += length
    return texts


def build(args, rng):
    index = tg.Index(args.dim, encoding=args.encoding)
    sharded = ShardedIndex(args.dim, encoding=args.encoding, shards=args.shards)
    batch = 50_000
    build_single = build_sharded = 0.0
    for start in range(0, args.rows, batch):
        n = min(batch, args.rows - start)
        ids = [f"doc-{i}" for i in range(start, start + n)]
        texts = make_texts(rng, n)
        matrix = rng.standard_normal((n, args.dim), dtype=np.float32)
        t = time.perf_counter()
        index.add_arrays(ids, texts, matrix)
        build_single += time.perf_counter() - t
        t = time.perf_counter()
        sharded.add_arrays(ids, texts, matrix)
        build_sharded += time.perf_counter() - t
    return index, sharded, build_single, build_sharded


def throughput(search, queries, threads: int) -> float:
    """Queries per second with `threads` clients sharing the query list."""
    position = [0]
    lock = threading.Lock()

    def client():
        while True:
            with lock:
                i = position[0]
                position[0] += 1
            if i >= len(queries):
                return
            search(queries[i])

    workers = [threading.Thread(target=client) for _ in range(threads)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return len(queries) / (time.perf_counter() - start)


def shard_rss_bytes(sharded: ShardedIndex) -> list[int]:
    import psutil
    import ray

    pids = ray.get([a.__ray_call__.remote(lambda self: os.getpid()) for a in sharded._actors])
    return [psutil.Process(p).memory_info().rss for p in pids]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--encoding", default="i8")
    parser.add_argument("--shards", type=int, default=2)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--clients", type=int, default=4, help="client threads of the throughput run")
    parser.add_argument("--fan-out", type=int, nargs="*", default=[1, 2, 4, 8],
                        help="shard counts of the tiny fan-out series")
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()

    import ray

    ray.init(num_cpus=args.shards, include_dashboard=False, configure_logging=False, log_to_driver=False)
    rng = np.random.default_rng(7)
    figures: dict[str, object] = {"rows": args.rows, "dim": args.dim, "encoding": args.encoding, "shards": args.shards}

    # ---- 2. fan-out overhead on tiny shards (before the big build loads the machine's memory)
    tiny_rows = 100
    tiny = tg.Index(args.dim, encoding=args.encoding)
    tiny_sharded = ShardedIndex(args.dim, encoding=args.encoding, shards=args.shards)
    ids = [f"t{i}" for i in range(tiny_rows)]
    texts = make_texts(rng, tiny_rows)
    matrix = rng.standard_normal((tiny_rows, args.dim), dtype=np.float32)
    tiny.add_arrays(ids, texts, matrix)
    tiny_sharded.add_arrays(ids, texts, matrix)
    q = rng.standard_normal(args.dim, dtype=np.float32)
    for _ in range(50):
        tiny_sharded.search(q)
    rounds = []
    for _ in range(300):  # interleaved, so both see the same machine
        rounds.append((timed(lambda: tiny.search(q), 1)[0], timed(lambda: tiny_sharded.search(q), 1)[0]))
    local_ms = median_ms([a for a, _ in rounds])
    fan_ms = median_ms([b for _, b in rounds])
    figures["tiny_in_process_ms"] = local_ms
    figures["tiny_sharded_ms"] = fan_ms
    figures["fan_out_overhead_ms"] = fan_ms - local_ms
    tiny_sharded.close()
    print(f"fan-out: in process {local_ms:.3f} ms, {args.shards} tiny shards {fan_ms:.3f} ms, "
          f"overhead {fan_ms - local_ms:.3f} ms (target <= 2 ms)")

    # fan-out cost by shard count (tiny shards whose actors reserve no CPU)
    series = {}
    for count in args.fan_out:
        many = ShardedIndex(args.dim, encoding=args.encoding, shards=count, actor_options={"num_cpus": 0})
        many.add_arrays(ids, texts, matrix)
        for _ in range(20):
            many.search(q)
        series[count] = median_ms(timed(lambda: many.search(q), 100))
        many.close()
    figures["fan_out_ms_by_shards"] = series
    print("fan-out by shard count (median ms per query): "
          + ", ".join(f"{c}: {t:.2f}" for c, t in series.items()))

    # ---- build
    index, sharded, build_single, build_sharded = build(args, rng)
    figures["build_in_process_s"] = build_single
    figures["build_sharded_s"] = build_sharded
    print(f"build {args.rows} x {args.dim} {args.encoding}: in process {build_single:.1f} s, "
          f"sharded {build_sharded:.1f} s")
    rss = shard_rss_bytes(sharded)
    figures["shard_rss_bytes"] = rss
    figures["shard_rss_bytes_per_row"] = sum(rss) / args.rows
    print(f"shard processes: RSS {[round(r / 2**20) for r in rss]} MB, {sum(rss) / args.rows:.0f} bytes per row "
          "(process baseline included)")

    queries = list(rng.standard_normal((args.queries, args.dim), dtype=np.float32))
    # ---- 1. throughput: sharded with concurrent clients vs one in-process index on one core
    for qv in queries[:5]:
        index.search(qv)
        sharded.search(qv)
    single_qps = throughput(lambda qv: index.search(qv), queries, 1)
    sharded_qps = throughput(lambda qv: sharded.search(qv), queries, args.clients)
    single_qps_2 = throughput(lambda qv: index.search(qv), queries, 1)
    single_qps = (single_qps + single_qps_2) / 2
    # Control: the same Index searched by two threads shows how much of a
    # second core the shared machine leaves free during the run.
    two_thread_qps = throughput(lambda qv: index.search(qv), queries, 2)
    figures["in_process_two_thread_ratio"] = two_thread_qps / single_qps
    print(f"control: one Index searched by 2 threads {two_thread_qps:.1f} q/s, "
          f"ratio {two_thread_qps / single_qps:.2f} (the second core the machine leaves free)")
    figures["single_qps"] = single_qps
    figures["sharded_qps"] = sharded_qps
    figures["throughput_ratio"] = sharded_qps / single_qps
    print(f"throughput: one Index on one core {single_qps:.1f} q/s, {args.shards} shards with "
          f"{args.clients} clients {sharded_qps:.1f} q/s, ratio {sharded_qps / single_qps:.2f} (target >= 1.6)")

    # ---- scan per shard and latency of one query
    one_shard = sharded._actors[0]
    import ray as ray_module

    scan = []
    for qv in queries[:40]:
        t = time.perf_counter()
        ray_module.get(one_shard.search.remote(qv, 10, None))
        scan.append(time.perf_counter() - t)
    single_latency = [timed(lambda: index.search(qv), 1)[0] for qv in queries[:40]]
    sharded_latency = [timed(lambda: sharded.search(qv), 1)[0] for qv in queries[:40]]
    figures["shard_call_ms"] = median_ms(scan)
    figures["single_latency_ms"] = median_ms(single_latency)
    figures["sharded_latency_ms"] = median_ms(sharded_latency)
    print(f"one query: in process {median_ms(single_latency):.2f} ms, sharded {median_ms(sharded_latency):.2f} ms, "
          f"one shard's call {median_ms(scan):.2f} ms")

    # merge cost: the driver's merge of the shards' lists, without the calls
    results = [ray_module.get(a.search.remote(queries[0], 10, None))[1] for a in sharded._actors]
    merge = timed(lambda: distributed._merge(enumerate([list(r) for r in results]), 10), 200)
    figures["merge_ms"] = median_ms(merge)
    print(f"merge of {args.shards} lists of 10: {median_ms(merge):.3f} ms")

    # ---- 3. keyword and hybrid: with the statistics round trip vs one round trip
    texts = [" ".join(rng.choice(WORDS[:200], size=3)) for _ in range(60)]
    keyword_two, keyword_one, hybrid_two, hybrid_one, stats_only, keyword_cached = [], [], [], [], [], []
    cache = sharded._statistics_cache
    for text, qv in zip(texts, queries):
        stats = sharded._gather_statistics(text)
        for _ in range(2):  # warm
            sharded.keyword_search(text)
        # A repeated query text finds its statistics kept since the last write.
        keyword_cached.append(timed(lambda: sharded.keyword_search(text), 1)[0])
        cache.clear()  # the first time a text is asked: both rounds
        keyword_two.append(timed(lambda: sharded.keyword_search(text), 1)[0])
        keyword_one.append(
            timed(lambda: sharded._unwrap(sharded._call_all(lambda a: a.keyword_search.remote(text, stats, 10, None))), 1)[0]
        )
        cache.clear()
        hybrid_two.append(timed(lambda: sharded.hybrid_search(text, qv), 1)[0])
        hybrid_one.append(
            timed(
                lambda: sharded._unwrap(
                    sharded._call_all(lambda a: a.hybrid_candidates.remote(text, qv, None, 50, 50, stats))
                ),
                1,
            )[0]
        )
        stats_only.append(timed(lambda: sharded._gather_statistics(text), 1)[0])
    for name, two, one in (("keyword", keyword_two, keyword_one), ("hybrid", hybrid_two, hybrid_one)):
        ratio = statistics.median(two) / statistics.median(one)
        figures[f"{name}_two_rounds_ms"] = median_ms(two)
        figures[f"{name}_one_round_ms"] = median_ms(one)
        figures[f"{name}_round_trip_ratio"] = ratio
        print(f"{name}: with statistics round {median_ms(two):.2f} ms, one round {median_ms(one):.2f} ms, "
              f"ratio {ratio:.2f} (target <= 1.5)")
    figures["keyword_repeated_text_ms"] = median_ms(keyword_cached)
    print(f"keyword, a repeated text (statistics kept): {median_ms(keyword_cached):.2f} ms, "
          f"{statistics.median(keyword_cached) / statistics.median(keyword_one):.2f}x one round")
    figures["statistics_round_ms"] = median_ms(stats_only)
    print(f"statistics round alone: {median_ms(stats_only):.2f} ms")
    single_kw = [timed(lambda: index.keyword_search(t), 1)[0] for t in texts]
    figures["keyword_in_process_ms"] = median_ms(single_kw)
    print(f"keyword in process: {median_ms(single_kw):.2f} ms")

    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=2)
    sharded.close()
    ray.shutdown()


if __name__ == "__main__":
    sys.exit(main())
