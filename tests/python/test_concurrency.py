"""Objects in "wait" mode under concurrent writers and readers: every call
succeeds and the outcome equals the same writes run one after another."""

import json
import threading

import pytest

import tallowbridge_graph as tg
from tallowbridge_graph import _native

DIMENSION = 4
QUERIES = [[1.0, 0.0, 0.0, 0.0], [0.0, 1.0, -1.0, 0.5], [-1.0, 0.5, 0.5, 1.0]]
LIMITS = (8, 100_000, 10_000, 1 << 24)
SCHEMA = json.dumps(
    {
        "version": 1,
        "record_nodes": [{"record_type": "item", "node_type": "Item", "queryable_fields": []}],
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
                "inverse_relationship": None,
            }
        ],
        "chunk_nodes": None,
    }
)


def embedding(n):
    return [float((n * k) % 5 - 2) for k in (1, 2, 3, 7)]


def index_writes():
    """The writes the writer thread makes: batches of adds, a delete after
    each batch, and a compaction halfway."""
    writes = []
    for batch in range(30):
        docs = [
            {"id": f"d{batch}-{n}", "metadata": {"batch": batch}, "chunks": [{"text": f"word{n} bridge", "embedding": embedding(batch * 7 + n)}]}
            for n in range(6)
        ]
        writes.append(lambda idx, docs=docs: idx.add(docs))
        writes.append(lambda idx, batch=batch: idx.delete_document(f"d{batch}-0"))
        if batch == 15:
            writes.append(lambda idx: idx.compact())
    return writes


def run_concurrently(write_all, reads, readers=3):
    """Runs `write_all()` in one thread while `readers` threads repeat `reads()`
    until it is done; returns the exceptions any thread raised."""
    errors, done = [], threading.Event()

    def guarded(work):
        try:
            work()
        except Exception as error:  # reported by the test's assertion
            errors.append(error)

    def read_until_done():
        while not done.is_set():
            reads()

    threads = [threading.Thread(target=guarded, args=(read_until_done,)) for _ in range(readers)]
    for thread in threads:
        thread.start()
    try:
        guarded(write_all)
    finally:
        done.set()
        for thread in threads:
            thread.join()
    return errors


def snapshot(searchable):
    return [searchable.search(q, limit=50) for q in QUERIES]


def test_index_writer_and_readers_in_wait_mode():
    idx = tg.Index(DIMENSION, metric="dot_product", encoding="f32", concurrency="wait")
    writes = index_writes()

    def reads():
        idx.search(QUERIES[0], limit=5)
        idx.keyword_search("bridge", limit=5)
        len(idx)

    errors = run_concurrently(lambda: [write(idx) for write in writes], reads)
    assert errors == []

    serial = _native.Index(DIMENSION, metric="dot_product", encoding="f32")
    for write in writes:
        write(serial)
    assert (len(idx), idx.total_chunk_count) == (len(serial), serial.total_chunk_count)
    assert snapshot(idx) == snapshot(serial)
    assert idx.keyword_search("word3", limit=100) == serial.keyword_search("word3", limit=100)


def record_batches():
    return [
        [
            {
                "record": {
                    "id": f"r{batch}-{n}",
                    "record_type": "item",
                    "fields": {"links": {"List": [{"String": f"r{batch}-{(n + 1) % 8}"}]}},
                    "content": None,
                },
                "chunks": [{"key": "c", "text": f"item {n}", "embedding": embedding(batch * 5 + n), "metadata": {}}],
            }
            for n in range(8)
        ]
        for batch in range(100)
    ]


def test_database_writer_and_readers_in_wait_mode():
    batches = record_batches()
    builder = _native._GraphRetrievalDatabaseBuilder(
        "items", SCHEMA, metric="dot_product", encoding="f32", concurrency="wait"
    )
    errors = run_concurrently(lambda: [builder.add(json.dumps(b)) for b in batches], lambda: builder.dimension)
    assert errors == []
    db = builder.build()
    assert db.concurrency == "wait"

    serial_builder = _native._GraphRetrievalDatabaseBuilder("items", SCHEMA, metric="dot_product", encoding="f32")
    for b in batches:
        serial_builder.add(json.dumps(b))
    serial = serial_builder.build()
    assert serial.concurrency == "raise"
    ids = [b["record"]["id"] for batch in batches for b in batch]
    assert db.records_json(ids) == serial.records_json(ids)
    assert snapshot(db) == snapshot(serial)

    # Queries and restricted searches against closes: a selection's close
    # waits for the searches in it, the database's close for every call in
    # flight; afterwards calls fail only because the object is closed.
    seeds = [("Item", "r3-0", None)]
    steps = [("links", "outgoing", 0, 3)]
    expected = serial.search(QUERIES[1], limit=4, selection=serial.query_nodes(seeds, steps, LIMITS))

    def reads():
        try:
            selection = db.query_nodes(seeds, steps, LIMITS)
            assert db.search(QUERIES[1], limit=4, selection=selection) == expected
            selection.close()
        except tg.GraphError as error:
            assert "has been closed" in str(error)

    def close_later():
        for _ in range(200):
            db.records_json(ids[:3])
        db.close()

    errors = run_concurrently(close_later, reads)
    assert errors == [] and db.closed


@pytest.mark.parametrize(
    "make",
    [
        lambda mode: tg.Index(DIMENSION, concurrency=mode),
        lambda mode: _native.Index(DIMENSION, concurrency=mode),
        lambda mode: _native._RetrievalDatabaseBuilder("c", concurrency=mode),
        lambda mode: _native._GraphDatabaseBuilder("c", SCHEMA, concurrency=mode),
        lambda mode: _native._GraphRetrievalDatabaseBuilder("c", SCHEMA, concurrency=mode),
    ],
)
def test_concurrency_argument(make):
    assert make("wait").concurrency == "wait" and make("raise").concurrency == "raise"
    with pytest.raises(ValueError, match="^unsupported concurrency 'Wait'; expected 'raise' or 'wait'$"):
        make("Wait")
    obj = make("raise")
    obj.concurrency = "wait"
    assert obj.concurrency == "wait"


def test_loaders_take_the_mode(tmp_path):
    idx = tg.Index(DIMENSION)
    idx.add([{"id": "a", "chunks": [{"text": "t", "embedding": embedding(1)}]}])
    idx.save(tmp_path / "index")
    assert _native.Index.load(tmp_path / "index").concurrency == "raise"
    assert _native.Index.load(tmp_path / "index", concurrency="wait").concurrency == "wait"
    # The public index waits by default, and loads as itself.
    assert tg.Index(DIMENSION).concurrency == "wait" and _native.Index(DIMENSION).concurrency == "raise"
    loaded = tg.Index.load(tmp_path / "index")
    assert type(loaded) is tg.Index and loaded.concurrency == "wait" and len(loaded) == 1
    assert tg.Index.load(tmp_path / "index", concurrency="raise").concurrency == "raise"
    with pytest.raises(TypeError, match="^cls must be Index or a subclass of it$"):
        _native.Index._load_as(dict, tmp_path / "index")
    assert _native._RetrievalDatabase.load(tmp_path / "index", concurrency="wait").concurrency == "wait"

    builder = _native._GraphDatabaseBuilder("c", SCHEMA)
    builder.add(json.dumps([dict(batch, chunks=[]) for batch in record_batches()[0]]))
    builder.build().save(tmp_path / "graph")
    assert _native._GraphDatabase.load(tmp_path / "graph").concurrency == "raise"
    assert _native._GraphDatabase.load(tmp_path / "graph", concurrency="wait").concurrency == "wait"
    assert tg.GraphDatabase.load(tmp_path / "graph").concurrency == "wait"
    assert tg.GraphDatabase.load(tmp_path / "graph", concurrency="raise").concurrency == "raise"
    with pytest.raises(ValueError, match="^unsupported concurrency"):
        _native._GraphDatabase.load(tmp_path / "graph", concurrency="")


@pytest.mark.parametrize(
    "make, fill",
    [
        (lambda **kw: tg.RetrievalDatabaseBuilder("c", **kw), lambda b: b.upsert_document("d", "t", {}, embedding(1))),
        (
            lambda **kw: tg.GraphDatabaseBuilder("c", SCHEMA, **kw),
            lambda b: b.add(json.dumps([dict(batch, chunks=[]) for batch in record_batches()[0]])),
        ),
        (
            lambda **kw: tg.GraphRetrievalDatabaseBuilder("c", SCHEMA, **kw),
            lambda b: b.add(json.dumps(record_batches()[0])),
        ),
    ],
)
def test_public_builders_and_what_they_build_wait_by_default(make, fill):
    assert make(concurrency="raise").concurrency == "raise"
    builder = make()
    assert builder.concurrency == "wait"
    fill(builder)
    assert builder.build().concurrency == "wait"
