import json

import pytest

import tallowbridge_graph as tg
from tallowbridge_graph import _native

Builder = _native._RetrievalDatabaseBuilder
Database = _native._RetrievalDatabase

CONSUMED = "retrieval builder has already been consumed"
CLOSED = "retrieval database has been closed"


def batch(record_id, *chunks, fields=None, projected=None):
    b = {
        "record": {"id": record_id, "record_type": "Note", "fields": fields or {}, "content": None},
        "chunks": [{"key": k, "text": t, "embedding": e} for k, t, e in chunks],
    }
    if projected is not None:
        b["projected_metadata"] = projected
    return b


def records(*batches):
    return json.dumps(list(batches))


@pytest.fixture
def database():
    b = Builder("notes", metric="dot_product", encoding="f32")
    b.add(
        records(
            batch("r1", ("a", "red apple pie", [1, 0, 0, 0]), ("b", "green pear", [0, 1, 0, 0]),
                  projected={"lang": {"String": "en"}}),
            batch("r2", ("a", "apple cider", [0.5, 0.5, 0, 0]), projected={"lang": {"String": "de"}}),
        )
    )
    b.upsert_document("doc", "plain apple text", {"lang": "fr"}, [0, 0, 1, 0])
    return b.build()


def test_builder_life_cycle_and_dimension():
    b = Builder("notes")
    assert b.dimension is None
    assert b.add("[]") == []
    assert b.add(records(batch("pending"))) == [[]]
    assert b.dimension is None
    assert b.add(records(batch("r", ("k1", "x", [1, 2, 3, 4]), ("k2", "y", [4, 3, 2, 1])))) == [[0, 1]]
    assert b.dimension == 4
    db = b.build()
    assert isinstance(db, Database)
    assert b.dimension is None
    for call in (lambda: b.build(), lambda: b.add("[]"), lambda: b.upsert_document("d", "t", {}, [1.0])):
        with pytest.raises(RuntimeError, match=f"^{CONSUMED}$"):
            call()
    # Conversion comes before the consumed check.
    with pytest.raises(TypeError):
        b.upsert_document("d", "t", None, [1.0])
    with pytest.raises(ValueError, match="^invalid retrieval records: "):
        b.add("not json")
    with pytest.raises(TypeError):
        Database()


def test_builder_errors():
    with pytest.raises(tg.InvalidIdentityError) as info:
        Builder("")
    assert str(info.value) == "invalid CorpusId '': must contain 1-128 UTF-8 bytes"
    with pytest.raises(ValueError, match="^unsupported metric 'l2'"):
        Builder("c", metric="l2")
    with pytest.raises(ValueError, match="^unsupported encoding 'f64'"):
        Builder("c", encoding="f64")

    empty = Builder("c")
    with pytest.raises(tg.TallowbridgeError) as info:
        empty.build()
    assert str(info.value) == (
        "missing embedding: at least one searchable document is required before building a retrieval database"
    )
    with pytest.raises(RuntimeError, match=f"^{CONSUMED}$"):
        empty.build()

    binary = Builder("c", encoding="binary")
    assert binary.add(records(batch("p"))) == [[]]
    with pytest.raises(tg.UnsupportedFormatError, match="BinaryQuantized"):
        binary.add(records(batch("r", ("k", "t", [1.0]))))


def test_add_stops_at_the_first_failing_batch():
    b = Builder("c", encoding="f32")
    # Unreadable text changes nothing.
    no_embedding = [batch("r", ("k", "t", [1.0]))]
    del no_embedding[0]["chunks"][0]["embedding"]
    with pytest.raises(ValueError, match="^invalid retrieval records: .*missing field `embedding`"):
        b.add(json.dumps(no_embedding))
    assert b.dimension is None

    with pytest.raises(tg.DimensionMismatchError):
        b.add(
            records(
                batch("first", ("k", "one", [1, 0, 0, 0])),
                batch("second", ("k", "two", [1, 0, 0])),
                batch("third", ("k", "three", [0, 1, 0, 0])),
            )
        )
    assert b.dimension == 4
    with pytest.raises(tg.InvalidIdentityError):
        b.add(records(batch("dup", ("k", "x", [1, 0, 0, 0]), ("k", "y", [0, 1, 0, 0]))))
    db = b.build()
    hits = db.semantic_search([1, 1, 1, 1], limit=10)
    assert [h["document_id"] for h in hits] == ["first"]


def test_searches_and_hit_shapes(database):
    hits = database.semantic_search([1, 0, 0, 0], limit=2)
    assert [h["chunk_id"] for h in hits] == [0, 2]
    assert list(hits[0]) == ["chunk_id", "document_id", "text", "metadata", "score", "trace"]
    assert hits[0]["metadata"] == {"lang": "en"}
    assert database.semantic_search([1, 0, 0, 0], where={"lang": "fr"})[0]["document_id"] == "doc"
    hybrid = database.hybrid_search("apple", [1, 0, 0, 0], limit=3, alpha=0.5)
    assert list(hybrid[0]) == [
        "chunk_id", "document_id", "text", "metadata", "score",
        "vector_score", "keyword_score", "matched_terms", "trace",
    ]
    with pytest.raises(ValueError, match="alpha must be finite"):
        database.hybrid_search("apple", [1, 0, 0, 0], alpha=2)
    with pytest.raises(tg.DimensionMismatchError):
        database.semantic_search([1, 0], limit=0)


def test_close(database):
    assert database.closed is False
    assert database.close() is None
    assert database.close() is None
    assert database.closed is True
    for call in (
        lambda: database.semantic_search([1, 0, 0, 0]),
        lambda: database.hybrid_search("x", [1, 0, 0, 0]),
        lambda: database.save("/nonexistent/x"),
    ):
        with pytest.raises(RuntimeError, match=f"^{CLOSED}$"):
            call()
    # Argument errors come first.
    with pytest.raises(tg.FilterError):
        database.semantic_search([1, 0, 0, 0], where={"x": {"$bogus": 1}})


def test_save_load_and_interchange_with_index(database, tmp_path):
    report = database.save(tmp_path / "db")
    assert report["total_bytes"] == sum(v for k, v in report.items() if k != "total_bytes")
    assert Database.validate(tmp_path / "db") is None
    loaded = Database.load(str(tmp_path / "db"))
    for q in ([1, 0, 0, 0], [0.2, 0.1, 0.9, 0]):
        assert loaded.semantic_search(q) == database.semantic_search(q)
        assert loaded.hybrid_search("apple pie", q) == database.hybrid_search("apple pie", q)
    # Either kind of directory loads as either kind of object.
    as_index = tg.Index.load(tmp_path / "db")
    assert as_index.search([1, 0, 0, 0]) == database.semantic_search([1, 0, 0, 0])
    index = tg.Index(2, metric="dot_product", encoding="f32")
    index.add([{"id": "a", "chunks": [{"text": "hello", "embedding": [1, 0]}]}])
    index.save(tmp_path / "index")
    from_index = Database.load(tmp_path / "index")
    assert from_index.semantic_search([1, 0]) == index.search([1, 0])
    manifest = json.loads((tmp_path / "index" / "manifest.json").read_text())
    assert manifest["corpus_id"] == "default"
    assert json.loads((tmp_path / "db" / "manifest.json").read_text())["corpus_id"] == "notes"


def test_threads_search_and_save_one_database(database, tmp_path):
    import threading

    expected = database.semantic_search([0.3, 0.2, 0.1, 0.0])
    failures = []

    def search():
        for _ in range(200):
            if database.semantic_search([0.3, 0.2, 0.1, 0.0]) != expected:
                failures.append("different hits")

    def save(n):
        for i in range(5):
            database.save(tmp_path / f"t{n}-{i}")

    threads = [threading.Thread(target=search) for _ in range(2)] + [threading.Thread(target=save, args=(0,))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
    assert Database.load(tmp_path / "t0-4").semantic_search([0.3, 0.2, 0.1, 0.0]) == expected
