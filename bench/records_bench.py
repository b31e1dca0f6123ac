"""Reading records JSON through the retrieval builder against Python's own
json.loads of the same text, measured in the same run.

    python3 bench/records_bench.py [--records 20000] [--dim 384] [--encoding i8]

Each record carries one chunk with a 384-value embedding (written with the
shortest round-trip digits of binary32 values, as a Python program would
produce them), a ~100-byte text and a few fields. The builder's rate is end
to end: parsing, validation, quantisation, BM25 and the corpus. Target: at
least 3x the rate of json.loads (which only parses).
"""

import argparse
import json
import statistics
import time

import numpy as np

from tallowbridge_graph import _native

WORDS = "bridge river stone arch toll market tallow candle iron railway girder lattice museum ledger".split()


def make_text(records: int, dim: int) -> str:
    rng = np.random.default_rng(9)
    vectors = rng.standard_normal((records, dim), dtype=np.float32)
    batches = []
    for i in range(records):
        batches.append(
            {
                "record": {
                    "id": f"rec-{i}",
                    "record_type": "Passage",
                    "fields": {"n": {"I64": i}, "title": {"String": f"title {i}"}},
                    "content": None,
                },
                "projected_metadata": {"bucket": {"Integer": i % 100}},
                "chunks": [
                    {
                        "key": "body",
                        "text": " ".join(rng.choice(WORDS, size=14))[:100],
                        "embedding": [float(x) for x in vectors[i].tolist()],
                    }
                ],
            }
        )
    return json.dumps(batches)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=20000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--encoding", default="i8")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    text = make_text(args.records, args.dim)
    mb = len(text.encode()) / 1e6
    print(f"records JSON: {args.records} records x {args.dim} values, {mb:.1f} MB")
    loads, adds = [], []
    for _ in range(args.repeats):
        started = time.perf_counter()
        json.loads(text)
        loads.append(time.perf_counter() - started)
        builder = _native._RetrievalDatabaseBuilder("bench", encoding=args.encoding)
        started = time.perf_counter()
        builder.add(text)
        adds.append(time.perf_counter() - started)
        del builder
    load_s, add_s = statistics.median(loads), statistics.median(adds)
    print(f"json.loads      {mb / load_s:8.1f} MB/s")
    print(f"builder.add     {mb / add_s:8.1f} MB/s   ratio {load_s / add_s:.2f} x json.loads (target >= 3)")


if __name__ == "__main__":
    main()
