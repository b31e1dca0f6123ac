#!/usr/bin/env python3
"""materialize() on a selection with long paths: cost per path edge.

    python3 bench/materialize_bench.py [--chains 300] [--length 64]

The graph: `chains` chains of `length` + 1 records each, linked by "next";
the query starts at every chain's head (an equality seed) and follows
"next" 1..length hops, so the selection holds chains x length matches whose
paths have 1..length edges (300 x 64: 19,200 matches, 624,000 path edges).

Prints the median CPU time of materialize() (cyclic GC on, as a caller has
it) per path edge, then that of the collector's first look at the new
objects, and the bytes the returned value holds per path edge (as
tracemalloc counts them), next to the targets of 1.5 us and 900 B.
"""

import argparse
import gc
import json
import statistics
import time
import tracemalloc

from tallowbridge_graph import _native

SCHEMA = {
    "version": 1,
    "record_nodes": [{"record_type": "link", "node_type": "Link", "queryable_fields": [["head"]]}],
    "relationships": [
        {
            "relationship_type": "next",
            "source_node_type": "Link",
            "target_node_type": "Link",
            "source_field": ["next"],
            "cardinality": "Many",
            "missing_target": "OmitEdge",
            "duplicate_references": "Deduplicate",
            "allow_self_edge": False,
            "inverse_relationship": "previous",
        }
    ],
    "chunk_nodes": None,
}


def build(chains: int, length: int):
    batches = []
    for c in range(chains):
        for i in range(length + 1):
            fields = {"head": {"Bool": i == 0}}
            if i < length:
                fields["next"] = {"List": [{"String": f"c{c:05d}-{i + 1:03d}"}]}
            record = {"id": f"c{c:05d}-{i:03d}", "record_type": "link", "fields": fields, "content": None}
            batches.append({"record": record, "chunks": []})
    builder = _native._GraphDatabaseBuilder("chains", json.dumps(SCHEMA))
    builder.add(json.dumps(batches))
    return builder.build()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--chains", type=int, default=300)
    parser.add_argument("--length", type=int, default=64)
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()

    db = build(args.chains, args.length)
    selection = db.query_equals(
        "Link", ["head"], [True], [("next", "outgoing", 1, args.length)], (args.length, 1_000_000, 100_000, 1 << 29)
    )
    value = selection.materialize()
    matches = len(value["matches"])
    edges = sum(len(m["path"]) for m in value["matches"])
    del value

    times, young = [], []
    for _ in range(args.reps):
        start = time.process_time()  # CPU time: steadier than wall time on a shared machine
        value = selection.materialize()
        times.append(time.process_time() - start)
        # The collector's first look at the new objects, which a caller pays
        # soon after (young generations only, as an allocation would trigger).
        start = time.process_time()
        gc.collect(1)
        young.append(time.process_time() - start)
        del value
    gc.collect()
    tracemalloc.start()
    value = selection.materialize()
    held, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del value

    seconds = statistics.median(times)
    print(f"{matches:,} matches, {edges:,} path edges")
    print(f"materialize: {seconds * 1e3:.1f} ms, {seconds / edges * 1e6:.2f} us per path edge (target <= 1.5)")
    after = statistics.median(young)
    print(f"then a young-generation collection: {after * 1e3:.1f} ms, {after / edges * 1e6:.2f} us per path edge")
    print(f"held: {held / 2**20:.1f} MiB, {held / edges:.0f} B per path edge (target <= 900)")


if __name__ == "__main__":
    main()
