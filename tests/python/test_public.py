"""The public layer over _native: len() and repr(), context managers, pickled
exceptions, and records given as Python values (encode_records, add_records)."""

import array
import concurrent.futures
import json
import multiprocessing
import pickle

import pytest

import tallowbridge_graph as tg
from tallowbridge_graph import _native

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
                "missing_target": "Error",
                "duplicate_references": "Deduplicate",
                "allow_self_edge": False,
                "inverse_relationship": None,
            }
        ],
        "chunk_nodes": None,
    }
)


def batch(record_id, links, chunks):
    record = {
        "id": record_id,
        "record_type": "item",
        "fields": {"links": {"List": [{"String": t} for t in links]}},
        "content": None,
    }
    return {"record": record, "projected_metadata": {"lang": {"String": "en"}}, "chunks": chunks}


def chunk(key, text, embedding=None):
    out = {"key": key, "text": text, "metadata": {"n": {"Integer": len(text)}}}
    if embedding is not None:
        out["embedding"] = embedding
    return out


EMBEDDINGS = [[0.1, 0.2, 0.3], [0.3, -0.2, 0.1], [-0.5, 0.25, 1.0]]


def records(embeddings=EMBEDDINGS, embedded=True):
    e = iter(embeddings) if embedded else iter([None] * 3)
    return [
        batch("a", ["b"], [chunk("x", "river bridge", next(e)), chunk("y", "stone arch", next(e))]),
        batch("b", [], [chunk("x", "iron rail", next(e))]),
    ]


def graph_database():
    builder = tg.GraphDatabaseBuilder("items", SCHEMA)
    builder.add_records(records(embedded=False))
    return builder.build()


def graph_retrieval_database():
    builder = tg.GraphRetrievalDatabaseBuilder("items", SCHEMA, metric="dot_product", encoding="f32")
    builder.add_records(records())
    return builder.build()


def retrieval_database():
    builder = tg.RetrievalDatabaseBuilder("notes", encoding="f16")
    builder.add_records(records())
    return builder.build()


def index():
    index = tg.Index(3, metric="Dot-Product", encoding="bf16")
    index.add([{"id": "d", "chunks": [{"text": "t", "embedding": e} for e in EMBEDDINGS]}])
    index.delete_document("d")
    index.add([{"id": "e", "chunks": [{"text": "t", "embedding": EMBEDDINGS[0]}]}])
    return index


# ---------------------------------------------------------------- public names


def test_public_names_are_the_native_classes_or_public_classes():
    for public, native in [
        ("RetrievalDatabase", "_RetrievalDatabase"),
        ("GraphSelection", "_GraphSelection"),
        ("GraphCancellationToken", "_GraphCancellationToken"),
    ]:
        assert getattr(tg, public) is getattr(_native, native)
    # The builders and the graph databases are public classes over the native ones.
    for public in ["RetrievalDatabaseBuilder", "GraphDatabaseBuilder", "GraphRetrievalDatabaseBuilder",
                   "GraphDatabase", "GraphRetrievalDatabase"]:
        cls = getattr(tg, public)
        assert cls.__name__ == public and not cls.__module__.endswith("_native") and cls.__doc__
    assert type(retrieval_database()) is tg.RetrievalDatabase
    assert type(graph_database()) is tg.GraphDatabase
    assert type(graph_retrieval_database()) is tg.GraphRetrievalDatabase
    assert repr(tg.GraphDatabaseBuilder("items", SCHEMA)) == "GraphDatabaseBuilder(corpus_id='items', kept_calls=0)"


# ---------------------------------------------------------------- len and repr


@pytest.mark.parametrize(
    "make, length, text",
    [
        (index, 1, "Index(dimension=3, metric='dot_product', encoding='bf16', active_chunks=1, tombstoned_chunks=3)"),
        (
            retrieval_database,
            3,
            "RetrievalDatabase(corpus_id='notes', dimension=3, metric='cosine', encoding='f16', records=2, chunks=3)",
        ),
        (graph_database, 3, "GraphDatabase(corpus_id='items', generation={g}, records=2, chunks=3, nodes=2, edges=1)"),
        (
            graph_retrieval_database,
            3,
            "GraphRetrievalDatabase(corpus_id='items', generation={g}, dimension=3, metric='dot_product', "
            "encoding='f32', records=2, chunks=3, nodes=2, edges=1)",
        ),
    ],
)
def test_len_and_repr(make, length, text):
    obj = make()
    assert len(obj) == length
    if "{g}" in text:
        text = text.format(g=generation(obj))
    assert repr(obj) == text
    if isinstance(obj, tg.Index):
        assert str(tg.Index(0)) == "Index(dimension=0, metric='cosine', encoding='i8', active_chunks=0, tombstoned_chunks=0)"
        return
    name = text.split("(")[0]
    obj.close()
    assert repr(obj) == f"{name}(closed)"
    closed_error = RuntimeError if name == "RetrievalDatabase" else tg.GraphError
    with pytest.raises(closed_error, match="has been closed"):
        len(obj)


def generation(database):
    selection = database.query_nodes([("Item", "a", None)], [], (0, 10, 10, 1 << 20))
    return selection.materialize()["generation"]


def test_repr_of_a_loaded_database_names_what_was_saved(tmp_path):
    database = graph_retrieval_database()
    database.save(tmp_path / "g")
    loaded = tg.GraphRetrievalDatabase.load(tmp_path / "g")
    assert repr(loaded) == repr(database) and len(loaded) == len(database)
    retrieval = retrieval_database()
    retrieval.save(tmp_path / "r")
    assert repr(tg.RetrievalDatabase.load(tmp_path / "r")) == repr(retrieval)


def test_len_of_a_selection_is_its_match_count():
    database = graph_database()
    for steps, expected in [([], 1), ([("links", "outgoing", 0, 1)], 2)]:
        chosen = database.query_nodes([("Item", "a", None)], steps, (1, 10, 10, 1 << 20))
        assert len(chosen) == chosen.materialize()["trace"]["result_count"] == expected
        chosen.close()
        with pytest.raises(tg.StaleGraphSelectionError, match="closed"):
            len(chosen)


def test_retrieval_database_search_is_semantic_search():
    database = retrieval_database()
    query = [0.5, 0.25, -1.0]
    assert database.search(query, limit=2) == database.semantic_search(query, limit=2)
    assert database.search(query, limit=3, where={"lang": "en"}) == database.semantic_search(
        query, limit=3, where={"lang": "en"}
    )


# ---------------------------------------------------------------- context managers


def selection():
    return graph_database().query_nodes([("Item", "a", None)], [], (0, 10, 10, 1 << 20))


@pytest.mark.parametrize("make", [retrieval_database, graph_database, graph_retrieval_database, selection])
def test_context_managers_close_on_exit_and_let_errors_through(make):
    with make() as obj:
        assert not obj.closed
    assert obj.closed
    with pytest.raises(KeyError, match="inside"):
        with make() as obj:
            raise KeyError("inside")
    assert obj.closed
    # Closing is idempotent, so a closed object can be used as a context again.
    with obj:
        pass
    assert obj.closed


# ---------------------------------------------------------------- pickling

ERRORS = [getattr(tg, name) for name in _native.__dict__ if name.endswith("Error")]


def test_every_exception_class_is_covered():
    assert len(ERRORS) == 14 and all(issubclass(e, tg.TallowbridgeError) for e in ERRORS)


@pytest.mark.parametrize("cls", ERRORS, ids=lambda c: c.__name__)
def test_exceptions_pickle_round_trip(cls):
    error = cls(f"invalid thing in {cls.__name__}", 7)
    error.add_note("a note")
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is cls and copy.args == error.args and str(copy) == str(error)
    assert copy.__notes__ == ["a note"]
    assert f"{type(copy).__module__}.{type(copy).__qualname__}" == f"_native.{cls.__name__}"


def test_rebuild_refuses_other_names():
    from tallowbridge_graph._pickling import rebuild_error

    with pytest.raises(TypeError):
        rebuild_error("Index", (), None)


def search_in_worker(dimension):
    index = tg.Index(4)
    index.add([{"id": "d", "chunks": [{"text": "t", "embedding": [1.0, 0.0, 0.0, 0.0]}]}])
    return index.search([1.0] * dimension)


def test_engine_error_raised_in_a_process_pool_worker_reaches_the_caller():
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
        assert pool.submit(search_in_worker, 4).result()[0]["document_id"] == "d"
        with pytest.raises(tg.DimensionMismatchError) as raised:
            pool.submit(search_in_worker, 3).result()
    assert str(raised.value) == (
        "invalid vector dimension: expected 4, got 3; use the same embedding model for indexing and queries"
    )


# ---------------------------------------------------------------- records from Python values


def embedding_kinds():
    """Each embedding in several forms that must encode to the same values."""
    np = pytest.importorskip("numpy")
    f32 = [np.asarray(e, dtype=np.float32) for e in EMBEDDINGS]
    return [
        ("lists", [[float(x) for x in e] for e in f32]),
        ("float32 arrays", f32),
        ("float64 arrays", [e.astype(np.float64) for e in f32]),
        ("array.array", [array.array("f", e.tolist()) for e in f32]),
        ("tuples of numpy scalars", [tuple(e) for e in f32]),
        ("non-contiguous float32 views", [np.repeat(e, 2)[::2] for e in f32]),
        # Narrowed to binary32 when read, as float32 arrays of them are.
        ("float64 arrays of the unrounded values", [np.asarray(e, dtype=np.float64) for e in EMBEDDINGS]),
    ]


def test_encode_records_writes_records_json():
    np = pytest.importorskip("numpy")
    text = tg.encode_records(records(embeddings=[np.asarray(e, dtype=np.float64) for e in EMBEDDINGS]))
    assert json.loads(text) == records()
    assert tg.encode_records(iter(records())) == tg.encode_records(records())
    assert tg.encode_records([]) == "[]"
    with pytest.raises(TypeError, match="not JSON serializable"):
        tg.encode_records([{"record": object()}])


@pytest.mark.parametrize(
    "make_builder",
    [
        lambda: tg.RetrievalDatabaseBuilder("c", metric="dot_product", encoding="f32"),
        lambda: tg.GraphRetrievalDatabaseBuilder("c", SCHEMA, metric="dot_product", encoding="f32"),
    ],
    ids=["retrieval", "graph retrieval"],
)
def test_add_records_equals_the_json_route(make_builder):
    kinds = embedding_kinds()
    np = pytest.importorskip("numpy")
    queries = [np.asarray(q, dtype=np.float32) for q in ([1, 0, 0], [0, 1, 0], [0.2, -0.4, 0.9])]

    def results(builder, applied):
        database = builder.build()
        search = getattr(database, "semantic_search", None) or database.search
        return applied, [search(q, limit=3) for q in queries], [
            database.hybrid_search("river rail", q, limit=3) for q in queries
        ]

    json_builder = make_builder()
    expected = results(json_builder, json_builder.add(json.dumps(records(embeddings=kinds[0][1]))))
    for name, embeddings in kinds:
        builder = make_builder()
        got = results(builder, builder.add_records(records(embeddings=embeddings)))
        assert got == expected, name


def test_graph_add_records_equals_the_json_route():
    by_json = tg.GraphDatabaseBuilder("items", SCHEMA)
    ids = by_json.add(json.dumps(records(embedded=False)))
    by_records = tg.GraphDatabaseBuilder("items", SCHEMA)
    assert by_records.add_records(records(embedded=False)) == ids
    a, b = by_json.build(), by_records.build()
    assert a.records_json(["a", "b"]) == b.records_json(["a", "b"])
    assert a.chunks_json([0, 1, 2]) == b.chunks_json([0, 1, 2])


def test_add_records_errors_are_the_json_route_errors():
    nan = [float("nan"), 0.0, 0.0]
    for bad, error, message in [
        (records(embeddings=[nan, *EMBEDDINGS[1:]]), ValueError, "invalid retrieval records: "),
        (records(embeddings=[[1.0], *EMBEDDINGS[1:]]), tg.DimensionMismatchError, "invalid vector dimension"),
    ]:
        with pytest.raises(error, match=message):
            tg.RetrievalDatabaseBuilder("c").add_records(bad)
    with pytest.raises(ValueError, match="must not include an embedding"):
        tg.GraphDatabaseBuilder("items", SCHEMA).add_records(records())
