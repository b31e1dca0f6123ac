"""Child process for the graph persistence tests.

    python graph_save_child.py loop ROOT     saves two graph databases alternately,
                                             forever, printing "saving" once and
                                             "saved" after each save
    python graph_save_child.py hold ROOT     loads ROOT, prints its fingerprint,
                                             then answers "query" lines with the
                                             fingerprint until stdin closes

`build_states` and `fingerprint` are imported by the tests, so both sides know
the content of every state.
"""

import json
import sys

SCHEMA = json.dumps(
    {
        "version": 1,
        "record_nodes": [{"record_type": "item", "node_type": "Item", "queryable_fields": [["group"]]}],
        "relationships": [
            {
                "relationship_type": "links",
                "source_node_type": "Item",
                "target_node_type": "Item",
                "source_field": ["links"],
                "cardinality": "Many",
                "missing_target": "OmitEdge",
                "duplicate_references": "Deduplicate",
                "allow_self_edge": True,
                "inverse_relationship": "linked_from",
            }
        ],
        "chunk_nodes": None,
    }
)
LIMITS = (4, 100_000, 10_000, 1 << 24)


def build_states():
    from tallowbridge_graph import _native

    states = []
    for variant in range(2):
        builder = _native._GraphDatabaseBuilder("crash", SCHEMA)
        batches = []
        for i in range(300 + 50 * variant):
            links = [f"n{(i * 7 + k + variant) % 300}" for k in range(1 + (i + variant) % 4)]
            record = {
                "id": f"n{i}",
                "record_type": "item",
                "fields": {"links": {"List": [{"String": t} for t in links]}, "group": {"I64": i % 5}},
                "content": f"variant {variant} item {i}",
            }
            batches.append({"record": record, "chunks": [{"key": "c", "text": f"text {variant} {i}"}]})
        builder.add(json.dumps(batches))
        states.append(builder.build())
    return states


def fingerprint(database):
    selection = database.query_equals("Item", ["group"], [1], [("links", "outgoing", 1, 2)], LIMITS)
    result = selection.materialize()
    return json.dumps([result["matches"], result["generation"], database.project_candidates(selection)])


def main():
    mode, root = sys.argv[1], sys.argv[2]
    if mode == "loop":
        states = build_states()
        print("saving", flush=True)
        i = 0
        import tallowbridge_graph as tg

        while True:
            try:
                states[i % 2].save(root)
            except tg.GraphError as error:
                # Another process saving at the same moment: try again.
                if "writer is already active" not in str(error):
                    raise
                continue
            print("saved", flush=True)
            i += 1
    elif mode == "hold":
        from tallowbridge_graph import _native

        database = _native._GraphDatabase.load(root)
        print(fingerprint(database), flush=True)
        for line in sys.stdin:
            if line.strip() == "query":
                print(fingerprint(database), flush=True)
        database.close()


if __name__ == "__main__":
    main()
