#!/usr/bin/env python3
"""Keyword search against tantivy on two real corpora, one thread, top-10.

    apt-get install python3-doc linux-doc-6.1 manpages manpages-dev   # the corpora
    pip install .[bench]
    cmake -S . -B build/bench -G Ninja -DTALLOWBRIDGE_BUILD_BENCH=ON && cmake --build build/bench
    python3 bench/keyword_bench.py [--driver build/bench/bm25_pruning_bench] [--queries 300]

Corpora, each cut into passages of at most 300 characters with tg.chunk_text:
  python-docs  the Python documentation sources and change logs of Debian's
               python3-doc (the keyword corpus of bench/peers.py);
  linux-docs   the Linux kernel's Documentation tree, MAINTAINERS and CREDITS
               from Debian's linux-doc-6.1, and the Linux man-pages project's
               pages from Debian's manpages and manpages-dev (troff markup
               stripped to its text).
Queries: 1-4 word spans drawn from the passages (fixed seed), the same for
every library.

Measured in one run, per corpus:
  * this library's Index.keyword_search(q, limit=10) against tantivy's
    searcher.search(parse_query(q), 10) (default tokenizer, hits only), each
    query timed back to back, best of a few repetitions: the median of the
    per-query ratios and both 90th percentiles;
  * a keyword_search whose where-filter selects 1% of the chunks, against the
    same query unfiltered;
  * building: this library's add() of the passages (8-dimensional zero
    embeddings, i8) and tantivy's single-threaded writer (commit included);
  * from the C++ driver bench/bm25_pruning_bench (keyword index alone): the
    default walk (pruned when it pays) against the exhaustive one at k=10 and
    k=1000, a 1% scope (as a hash set, and as the sorted ids a where-filter
    gives) against the whole index, and the keyword index's build time.
"""

import argparse
import glob
import gzip
import json
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import tallowbridge_graph as tg

sys.path.insert(0, str(Path(__file__).resolve().parent))
# The Python documentation passages (and their cache file) and tantivy's
# single-threaded build are those of the peer benchmark.
from peers import build_tantivy  # noqa: E402
from peers import load_passages as python_docs  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
CACHE = ROOT / "build-peers"
DOC_ROOT = Path("/usr/share/doc")
TOKEN = re.compile(r"[a-z0-9]+")
K = 10
ZERO8 = np.zeros(8, dtype=np.float32)


def chunked(texts: list[str]) -> list[str]:
    passages = []
    for text in texts:
        passages += [c["text"] for c in tg.chunk_text(text, max_characters=300)]
    return [p for p in passages if TOKEN.search(p.lower())]


def linux_docs() -> list[str]:
    path = CACHE / "linux_passages.json"
    if path.exists():
        return json.loads(path.read_text())
    base = DOC_ROOT / "linux-doc-6.1"
    files = sorted(glob.glob(str(base / "Documentation/**/*.gz"), recursive=True))
    files += [str(base / "MAINTAINERS.gz"), str(base / "CREDITS.gz")]
    files = [f for f in files if os.path.exists(f)]
    if not files:
        sys.exit("no corpus: apt-get install linux-doc-6.1")
    texts = [gzip.open(f, "rt", encoding="utf-8", errors="replace").read() for f in files]
    listed = subprocess.run(["dpkg-query", "-L", "manpages", "manpages-dev"], capture_output=True,
                            text=True).stdout.split()
    pages = sorted(f for f in listed if "/man/" in f and f.endswith(".gz") and os.path.isfile(f))
    if not pages:
        sys.exit("no corpus: apt-get install manpages manpages-dev")
    texts += [troff_text(gzip.open(f, "rt", encoding="utf-8", errors="replace").read())
              for f in pages]
    passages = chunked(texts)
    CACHE.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(passages))
    return passages


TROFF_ESCAPE = re.compile(r"\\f[BIRPC]|\\f\(..|\\f\[[^]]*\]|\\[&|^]|\\s[-+]?\d")


def troff_text(page: str) -> str:
    """The text of a man page: comments and requests without text dropped, the
    macro names of the others, and font and spacing escapes, removed."""
    lines = []
    for line in page.splitlines():
        if line.startswith(('.\\"', "'\\\"", ".so ")):
            continue
        if line.startswith((".", "'")):
            parts = line.split(None, 1)
            if len(parts) < 2:
                continue
            line = parts[1].replace('"', "")
        line = TROFF_ESCAPE.sub("", line).replace("\\-", "-").replace("\\(em", "-")
        lines.append(line)
    return "\n".join(lines)


def make_queries(passages: list[str], count: int) -> list[str]:
    rng = random.Random(17)
    out = []
    while len(out) < count:
        toks = TOKEN.findall(rng.choice(passages).lower())
        width = rng.randint(1, 4)
        if len(toks) < width:
            continue
        s = rng.randrange(len(toks) - width + 1)
        out.append(" ".join(toks[s:s + width]))
    return out


def build_ours(passages: list[str]):
    index = tg.Index(8, metric="dot_product", encoding="i8")
    spent = 0.0
    step = 10_000
    for s in range(0, len(passages), step):
        docs = [{"id": str(i), "metadata": {"bucket": i % 100},
                 "chunks": [{"text": passages[i], "embedding": ZERO8}]}
                for i in range(s, min(s + step, len(passages)))]
        t = time.perf_counter()
        index.add(docs)
        spent += time.perf_counter() - t
    return index, spent


def time_pairs(fns: dict, queries: list[str], reps: int) -> dict:
    """Per-query best-of-reps time of every function, the functions back to back per query."""
    names = list(fns)
    best = {n: [float("inf")] * len(queries) for n in names}
    for r in range(reps):
        for i, q in enumerate(queries):
            order = names[(i + r) % len(names):] + names[:(i + r) % len(names)]
            for n in order:
                t = time.perf_counter()
                fns[n](q)
                best[n][i] = min(best[n][i], time.perf_counter() - t)
    return best


def p90(xs):
    return sorted(xs)[int(0.9 * (len(xs) - 1))]


def median_ratio(a, b):
    return statistics.median(x / y for x, y in zip(a, b))


def ms(s):
    return f"{s * 1e3:.4f}"


def run_corpus(name: str, passages: list[str], nq: int, reps: int, driver: str | None) -> dict:
    print(f"\n=== {name}: {len(passages):,} passages, "
          f"{sum(len(p) for p in passages) / 1e6:.1f} MB, {nq} queries ===", flush=True)
    queries = make_queries(passages, nq)
    ours, ours_build = build_ours(passages)
    tdir = Path(tempfile.mkdtemp(prefix="tantivy-", dir=CACHE))
    tv, tv_build = build_tantivy(passages, tdir)
    searcher = tv.searcher()
    where = {"bucket": 0}
    fns = {
        "ours": lambda q: ours.keyword_search(q, limit=K),
        "tantivy": lambda q: searcher.search(tv.parse_query(q, ["body"]), K).hits,
        "ours_filter_1pct": lambda q: ours.keyword_search(q, limit=K, where=where),
    }
    t = time_pairs(fns, queries, reps)
    res = {
        "passages": len(passages), "megabytes": sum(len(p) for p in passages) / 1e6,
        "queries": nq,
        "ours_median_ms": statistics.median(t["ours"]) * 1e3,
        "tantivy_median_ms": statistics.median(t["tantivy"]) * 1e3,
        "ours_p90_ms": p90(t["ours"]) * 1e3, "tantivy_p90_ms": p90(t["tantivy"]) * 1e3,
        "ours_over_tantivy": median_ratio(t["ours"], t["tantivy"]),
        "unfiltered_over_filter_1pct": median_ratio(t["ours"], t["ours_filter_1pct"]),
        "filter_1pct_median_ms": statistics.median(t["ours_filter_1pct"]) * 1e3,
        "ours_build_s": ours_build, "tantivy_build_s": tv_build,
    }
    per_query = {"queries": queries, **{n: t[n] for n in fns}}
    if driver:
        with tempfile.TemporaryDirectory() as d:
            pf, qf = Path(d) / "passages.txt", Path(d) / "queries.txt"
            pf.write_text("".join(p.replace("\n", " ").replace("\r", " ") + "\n" for p in passages))
            qf.write_text("".join(q + "\n" for q in queries))
            out = subprocess.run([driver, str(pf), str(qf), str(reps)], capture_output=True,
                                 text=True)
            if out.returncode not in (0, 1):
                sys.exit(f"driver failed: {out.stderr}")
            c = json.loads(out.stdout)
        res.update({
            "driver_mismatches": c["mismatches"],
            "keyword_build_s": c["build_seconds"],
            "default_k10_median_ms": statistics.median(c["default_k10"]) * 1e3,
            "exhaustive_k10_median_ms": statistics.median(c["exhaustive_k10"]) * 1e3,
            "default_over_exhaustive_k10": median_ratio(c["default_k10"], c["exhaustive_k10"]),
            "default_k1000_median_ms": statistics.median(c["default_k1000"]) * 1e3,
            "exhaustive_k1000_median_ms": statistics.median(c["exhaustive_k1000"]) * 1e3,
            "default_over_exhaustive_k1000": median_ratio(c["default_k1000"], c["exhaustive_k1000"]),
            "default_k1000_p90_ms": p90(c["default_k1000"]) * 1e3,
            "exhaustive_k1000_p90_ms": p90(c["exhaustive_k1000"]) * 1e3,
            "core_unfiltered_over_scope_1pct": median_ratio(c["default_k10"],
                                                            c["default_k10_scope1pct"]),
            "core_scope_1pct_median_ms": statistics.median(c["default_k10_scope1pct"]) * 1e3,
        })
        if "default_k10_sorted1pct" in c:  # drivers before search_among lack it
            res.update({
                "core_unfiltered_over_sorted_1pct": median_ratio(c["default_k10_again"],
                                                                 c["default_k10_sorted1pct"]),
                "core_sorted_1pct_median_ms": statistics.median(c["default_k10_sorted1pct"]) * 1e3,
            })
    for key, value in res.items():
        print(f"  {key}: {value:.4f}" if isinstance(value, float) else f"  {key}: {value}",
              flush=True)
    res["per_query_seconds"] = per_query
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--driver", default=str(ROOT / "build/bench/bm25_pruning_bench"))
    ap.add_argument("--json", help="write the figures, and every query's times, here")
    ap.add_argument("--corpus", choices=["python-docs", "linux-docs"], help="only this corpus")
    args = ap.parse_args()
    driver = args.driver if os.path.exists(args.driver) else None
    if driver is None:
        print(f"(no driver at {args.driver}: core figures skipped)")
    results = {}
    for name, load in (("python-docs", python_docs), ("linux-docs", linux_docs)):
        if args.corpus in (None, name):
            results[name] = run_corpus(name, load(), args.queries, args.reps, driver)
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=1))
    print("\n" + markdown(results))


def markdown(results: dict) -> str:
    """The figures as the tables of the keyword section of BENCHMARKS.md."""
    rows = [
        ("passages", "passages", "{:,}"),
        ("text MB", "megabytes", "{:.1f}"),
        ("median ms/query, this library", "ours_median_ms", "{:.4f}"),
        ("median ms/query, tantivy", "tantivy_median_ms", "{:.4f}"),
        ("ours/tantivy, median of per-query ratios (target <= 0.8)", "ours_over_tantivy", "{:.2f}"),
        ("p90 ms/query, this library", "ours_p90_ms", "{:.4f}"),
        ("p90 ms/query, tantivy (target: ours <= tantivy)", "tantivy_p90_ms", "{:.4f}"),
        ("where-filter selecting 1%: median ms/query", "filter_1pct_median_ms", "{:.4f}"),
        ("unfiltered/filtered 1%, median of ratios (target >= 20)",
         "unfiltered_over_filter_1pct", "{:.2f}"),
        ("build s, this library's add()", "ours_build_s", "{:.2f}"),
        ("build s, tantivy, one thread", "tantivy_build_s", "{:.2f}"),
        ("build s, keyword index alone (C++)", "keyword_build_s", "{:.2f}"),
        ("core k=10: default/exhaustive, median of ratios", "default_over_exhaustive_k10", "{:.2f}"),
        ("core k=10: default, median ms", "default_k10_median_ms", "{:.4f}"),
        ("core k=10: exhaustive, median ms", "exhaustive_k10_median_ms", "{:.4f}"),
        ("core k=1000: default/exhaustive, median of ratios (target <= 1)",
         "default_over_exhaustive_k1000", "{:.2f}"),
        ("core k=1000: default p90 ms", "default_k1000_p90_ms", "{:.4f}"),
        ("core k=1000: exhaustive p90 ms", "exhaustive_k1000_p90_ms", "{:.4f}"),
        ("core 1% scope: median ms", "core_scope_1pct_median_ms", "{:.4f}"),
        ("core unfiltered/1% scope, median of ratios", "core_unfiltered_over_scope_1pct", "{:.2f}"),
        ("core 1% as sorted ids (a filter's form): median ms", "core_sorted_1pct_median_ms",
         "{:.4f}"),
        ("core unfiltered/1% sorted ids, median of ratios", "core_unfiltered_over_sorted_1pct",
         "{:.2f}"),
        ("core: pruned and exhaustive hits differing", "driver_mismatches", "{}"),
    ]
    names = list(results)
    out = ["| figure | " + " | ".join(names) + " |", "|---|" + "---:|" * len(names)]
    for label, key, fmt in rows:
        cells = [fmt.format(results[n][key]) if key in results[n] else "n/a" for n in names]
        out.append(f"| {label} | " + " | ".join(cells) + " |")
    return "\n".join(out)


if __name__ == "__main__":
    main()
