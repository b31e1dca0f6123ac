"""Child process for the persistence tests.

    python save_loop_child.py loop ROOT       saves two states alternately, forever,
                                              printing a line after each save
    python save_loop_child.py once ROOT N     saves one large index once
    python save_loop_child.py capped ROOT B   saves the small state once while no
                                              file may grow past B bytes, and
                                              prints the save's error

The first two modes print a line when they start saving. `build_states` and
`small_state` are imported by the tests too, so both sides know the exact
content of every state.
"""

import sys


def build_states():
    from tallowbridge_graph import Index

    states = []
    for variant in range(2):
        index = Index(8, metric="dot_product", encoding="f16")
        docs = []
        for i in range(40 + 7 * variant):
            emb = [((i * 7 + j * 3 + variant) % 11) / 10.0 - 0.5 for j in range(8)]
            docs.append(
                {
                    "id": f"doc-{i}",
                    "metadata": {"n": i, "variant": variant},
                    "chunks": [
                        {"text": f"state {variant} passage {i} about topic {i % 5}", "embedding": emb},
                        {"text": f"second part {i} of variant {variant}", "embedding": emb[::-1]},
                    ],
                }
            )
        index.add(docs)
        # Some tombstones, different in each state.
        for i in range(variant, 12, 3):
            index.delete_document(f"doc-{i}")
        states.append(index)
    return states


def small_state():
    """An index whose payload files are all smaller than its manifest."""
    from tallowbridge_graph import Index

    index = Index(2, metric="dot_product", encoding="f32")
    index.add([{"id": "small", "chunks": [{"text": "a small index", "embedding": [1.0, 0.5]}]}])
    return index


def fingerprint(index):
    query = [0.3, -0.2, 0.1, 0.4, -0.5, 0.2, 0.0, 0.1]
    hits = index.search(query, limit=1000)
    keyword = index.keyword_search("passage topic variant", limit=1000)
    return (
        index.total_chunk_count,
        index.active_chunk_count,
        [(h["chunk_id"], h["document_id"], h["text"], sorted(h["metadata"].items()), h["score"]) for h in hits],
        [(h["chunk_id"], h["score"]) for h in keyword],
    )


def main():
    mode, root = sys.argv[1], sys.argv[2]
    if mode == "loop":
        states = build_states()
        print("saving", flush=True)
        i = 0
        while True:
            states[i % 2].save(root)
            print("saved", flush=True)
            i += 1
    elif mode == "once":
        import numpy as np
        from tallowbridge_graph import Index

        rows = int(sys.argv[3])
        rng = np.random.default_rng(5)
        index = Index(256, metric="dot_product", encoding="f32")
        vectors = rng.standard_normal((rows, 256), dtype=np.float32)
        batch = [
            {"id": f"d{i}", "chunks": [{"text": f"text number {i}", "embedding": vectors[i]}]}
            for i in range(rows)
        ]
        index.add(batch)
        print("saving", flush=True)
        index.save(root)
        print(index.total_chunk_count, flush=True)
    elif mode == "capped":
        import resource
        import signal

        import tallowbridge_graph as tg

        index = small_state()
        # A write past the cap then fails with EFBIG instead of killing the process.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[3]), hard))
        try:
            index.save(root)
        except tg.PersistenceError as e:
            print(e, flush=True)
        else:
            print("saved", flush=True)


if __name__ == "__main__":
    main()
