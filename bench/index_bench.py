"""Index benchmarks, each reported as a ratio measured in the same run.

    python3 bench/index_bench.py [--rows 1000000] [--dim 384]

Measures, for single-chunk documents with ~100-byte texts:
  - add rate near the 1,000th and near the last document, and the cost of
    replacing one document in the full index against adding one;
  - unfiltered vector search (i8 and f32) against a plain read of the same
    vector bytes;
  - a filtered search selecting 1% of chunks against the unfiltered one;
  - memory: resident size of the built i8 index against its raw vectors + texts;
  - throughput of two Python threads searching one index against one thread.
Run it on a quiet machine; it needs about 4 GB of memory at the default size.
"""

import argparse
import gc
import os
import statistics
import threading
import time

import numpy as np

import tallowbridge_graph as tg

WORDS = (
    "bridge river stone arch toll market tallow candle iron railway girder lattice "
    "museum ledger chandler flood winter mortar towpath barge channel pier mason crown"
).split()


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def text_for(i: int, rng: np.random.Generator) -> str:
    words = rng.choice(WORDS, size=14)
    return (f"doc {i} " + " ".join(words))[:100].ljust(100)


def make_docs(start: int, count: int, dim: int, rng: np.random.Generator, with_bucket: bool):
    vectors = rng.standard_normal((count, dim), dtype=np.float32)
    docs = []
    for j in range(count):
        i = start + j
        chunk = {"text": text_for(i, rng), "embedding": vectors[j]}
        doc = {"id": f"doc-{i}", "chunks": [chunk]}
        if with_bucket:
            doc["metadata"] = {"bucket": i % 100}
        docs.append(doc)
    return docs


def build(rows: int, dim: int, encoding: str, with_bucket: bool, batch: int = 1000):
    rng = np.random.default_rng(7)
    index = tg.Index(dim, metric="cosine", encoding=encoding)
    rates = {}
    done = 0
    while done < rows:
        n = min(batch, rows - done)
        docs = make_docs(done, n, dim, rng, with_bucket)
        started = time.perf_counter()
        index.add(docs)
        elapsed = time.perf_counter() - started
        if done == 0 or done + n >= rows:
            rates["first" if done == 0 else "last"] = n / elapsed
        done += n
    return index, rates


def single_op_cost(index, dim: int, rows: int, count: int = 2000) -> tuple[float, float]:
    rng = np.random.default_rng(11)
    new_docs = make_docs(rows + 10, count, dim, rng, True)
    replacements = make_docs(0, count, dim, rng, True)
    for k, d in enumerate(replacements):
        d["id"] = f"doc-{(k * 7919) % rows}"
    started = time.perf_counter()
    for d in new_docs:
        index.add([d])
    add_time = (time.perf_counter() - started) / count
    started = time.perf_counter()
    for d in replacements:
        index.add([d])
    replace_time = (time.perf_counter() - started) / count
    return add_time, replace_time


def plain_read_seconds(nbytes: int, repeats: int) -> float:
    buffer = np.ones(nbytes // 8, dtype=np.uint64)
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        np.bitwise_xor.reduce(buffer)
        times.append(time.perf_counter() - started)
    del buffer
    return min(times)


def search_seconds(index, queries, **kwargs) -> float:
    times = []
    for q in queries:
        started = time.perf_counter()
        index.search(q, limit=10, **kwargs)
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def threaded_throughput(index, queries, threads: int, seconds: float = 3.0) -> float:
    counts = [0] * threads
    stop = time.perf_counter() + seconds

    def work(slot: int):
        k = slot
        while time.perf_counter() < stop:
            index.search(queries[k % len(queries)], limit=10)
            counts[slot] += 1
            k += threads

    pool = [threading.Thread(target=work, args=(s,)) for s in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return sum(counts) / seconds


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--queries", type=int, default=15)
    args = parser.parse_args()
    rows, dim = args.rows, args.dim
    queries = list(np.random.default_rng(3).standard_normal((args.queries, dim), dtype=np.float32))

    print(f"rows={rows} dim={dim}")
    gc.collect()
    base = rss_bytes()
    i8, rates = build(rows, dim, "i8", with_bucket=True)
    gc.collect()
    built = rss_bytes() - base
    raw = rows * dim + rows * 100
    print("\n-- build (i8)")
    print(f"add rate, first batch of 1,000 docs: {rates['first']:,.0f} docs/s")
    print(f"add rate, last batch of 1,000 docs:  {rates['last']:,.0f} docs/s")
    print(f"ratio first/last: {rates['first'] / rates['last']:.2f} (target <= 1.5)")
    print("\n-- memory (i8, after build)")
    print(f"resident growth {built / 1e6:,.0f} MB; raw vectors + texts {raw / 1e6:,.0f} MB; "
          f"ratio {built / raw:.2f} (target <= 1.5)")

    read = plain_read_seconds(rows * dim, repeats=5)
    t_i8 = search_seconds(i8, queries)
    t_filtered = search_seconds(i8, queries, where={"bucket": 7})
    print("\n-- vector search (i8, limit 10)")
    print(f"plain read of {rows * dim / 1e6:,.0f} MB: {read * 1e3:.1f} ms")
    print(f"search median: {t_i8 * 1e3:.1f} ms; ratio to read {t_i8 / read:.2f} (target <= 1.3)")
    print(f"filtered (1% of chunks) median: {t_filtered * 1e3:.2f} ms; "
          f"speed-up {t_i8 / t_filtered:.0f}x (target >= 20)")

    one = threaded_throughput(i8, queries, 1)
    two = threaded_throughput(i8, queries, 2)
    print("\n-- threads (i8 search)")
    print(f"1 thread {one:.1f} q/s, 2 threads {two:.1f} q/s; scaling {two / one:.2f}x (target >= 1.7)")

    add_one, replace_one = single_op_cost(i8, dim, rows)
    print("\n-- single-document operations on the full index")
    print(f"add one: {add_one * 1e6:.0f} us; replace one: {replace_one * 1e6:.0f} us; "
          f"ratio {replace_one / add_one:.2f}")
    del i8
    gc.collect()

    f32, _ = build(rows, dim, "f32", with_bucket=False)
    read32 = plain_read_seconds(rows * dim * 4, repeats=5)
    t_f32 = search_seconds(f32, queries)
    print("\n-- vector search (f32, limit 10)")
    print(f"plain read of {rows * dim * 4 / 1e6:,.0f} MB: {read32 * 1e3:.1f} ms")
    print(f"search median: {t_f32 * 1e3:.1f} ms; ratio to read {t_f32 / read32:.2f} (target <= 1.3)")


if __name__ == "__main__":
    main()
