import threading

import pytest

import tallowbridge_graph as tg
from tallowbridge_graph import Index, graph_types
from tallowbridge_graph.graph_types import TimestampMillis

np = pytest.importorskip("numpy")

ALPHA_MESSAGE = (
    "invalid query parameter 'alpha': alpha must be finite and between 0 and 1; "
    "use 1 for vector-only or 0 for BM25-only"
)


def doc(doc_id, *chunks, metadata=None):
    d = {"id": doc_id, "chunks": [dict(text=t, embedding=e, **({"metadata": m} if m else {})) for t, e, m in chunks]}
    if metadata is not None:
        d["metadata"] = metadata
    return d


@pytest.fixture
def index():
    idx = Index(2, metric="dot_product", encoding="f32")
    idx.add(
        [
            doc("a", ("red apple", [1.0, 0.0], {"lang": "en", "year": 2021})),
            doc("b", ("green apple apple", [0.0, 1.0], {"lang": "de", "year": 2021.5})),
            doc("c", ("blue sky", [0.9, 0.1], None), metadata={"lang": "en", "year": TimestampMillis(2022)}),
        ]
    )
    return idx


def test_constructor_names_and_errors():
    assert Index(4).dimension == 4
    assert (Index(4).metric, Index(4).encoding) == ("cosine", "i8")
    Index(0, metric="COSINE", encoding="i8_scalar_quantized")
    # The configuration reads back by the names repr shows, whatever the spelling given.
    for metric, encoding, names in [
        ("Dot-Product", "BF16", ("dot_product", "bf16")),
        ("COSINE", "i8_scalar_quantized", ("cosine", "i8")),
        ("dot_product", "f32", ("dot_product", "f32")),
        ("cosine", "f16", ("cosine", "f16")),
    ]:
        index = Index(2, metric=metric, encoding=encoding)
        assert (index.metric, index.encoding) == names
        assert f"metric={names[0]!r}, encoding={names[1]!r}" in repr(index)
    with pytest.raises(AttributeError):
        index.metric = "cosine"
    with pytest.raises(ValueError, match=r"^unsupported metric 'L2'; expected 'cosine' or 'dot_product'$"):
        Index(2, metric="L2")
    with pytest.raises(
        ValueError, match=r"^unsupported encoding 'int4'; expected 'f32', 'f16', 'bf16', 'i8', or 'binary'$"
    ):
        Index(2, encoding="int4")
    with pytest.raises(tg.UnsupportedFormatError, match=r"^unsupported vector encoding 'BinaryQuantized'$"):
        Index(2, encoding="binary")
    with pytest.raises(TypeError):
        Index(-1)


def test_add_results_counts_and_metadata_round_trip(index):
    result = index.add([doc("a", ("x", np.array([1, 1], dtype=np.float32), {"z": True, "a": 1, "m": 1.0}))])
    assert result == [{"id": "a", "chunk_ids": [3]}]
    assert (index.total_chunk_count, index.active_chunk_count, index.tombstoned_chunk_count) == (4, 3, 1)
    hit = index.search([1, 1], limit=1)[0]
    assert list(hit) == ["chunk_id", "document_id", "text", "metadata", "score", "trace"]
    assert hit["chunk_id"] == 3 and hit["score"] == 2.0 and hit["trace"] == {"vector_score": 2.0}
    assert list(hit["metadata"]) == ["a", "m", "z"]
    assert hit["metadata"]["z"] is True and type(hit["metadata"]["a"]) is int and type(hit["metadata"]["m"]) is float
    # Document metadata is every chunk's default and comes back as TimestampMillis.
    (c,) = [h for h in index.search([0.9, 0.1], limit=5) if h["document_id"] == "c"]
    assert c["metadata"] == {"lang": "en", "year": TimestampMillis(2022)}
    assert index.add([]) == []


@pytest.mark.parametrize(
    "documents, error, message",
    [
        ({"id": "a"}, TypeError, "documents must be a list of document dictionaries"),
        (["a"], TypeError, "each document must be a dictionary"),
        ([{"chunks": []}], KeyError, "missing required key 'id'"),
        ([{"id": "x", "chunks": []}, {"id": "a"}], KeyError, "missing required key 'chunks'"),
        ([{"id": "a", "chunks": ({"text": "t", "embedding": [1, 2]},)}], TypeError, "'chunks' must be a list"),
        ([{"id": "a", "chunks": [["t"]]}], TypeError, "each chunk must be a dictionary"),
        ([{"id": "a", "chunks": [{"embedding": [1, 2]}]}], KeyError, "missing required key 'text'"),
        ([{"id": "a", "chunks": [{"text": "t"}]}], KeyError, "missing required key 'embedding'"),
        ([{"id": "a", "chunks": [{"text": "t", "embedding": "1, 2"}]}], TypeError, "'embedding' must be a sequence of floats"),
        ([{"id": "a", "metadata": {"k": None}, "chunks": []}], TypeError, "metadata values must be str, int, float, bool, or TimestampMillis"),
        ([{"id": 5, "chunks": []}], TypeError, None),
        ([{"id": "a", "chunks": [{"text": b"t", "embedding": [1, 2]}]}], TypeError, None),
    ],
)
def test_add_conversion_errors_add_nothing(index, documents, error, message):
    before = index.total_chunk_count
    with pytest.raises(error) as info:
        index.add(documents)
    if message is not None:
        assert info.value.args[0] == message
    assert index.total_chunk_count == before


def test_add_engine_errors_keep_earlier_documents(index):
    with pytest.raises(tg.DimensionMismatchError) as info:
        index.add([doc("d", ("ok", [1, 1], None)), doc("e", ("bad", [1, 2, 3], None)), doc("f", ("never", [1, 1], None))])
    assert str(info.value) == (
        "invalid vector dimension: expected 2, got 3; use the same embedding model for indexing and queries"
    )
    docs = {h["document_id"] for h in index.search([1, 1], limit=10)}
    assert "d" in docs and "f" not in docs
    with pytest.raises(tg.InvalidIdentityError, match=r"^invalid FieldName '1st': must match"):
        index.add([doc("g", ("t", [1, 1], None), metadata={"1st": 1})])
    with pytest.raises(tg.InvalidIdentityError, match=r"^invalid RecordId '': must contain 1-512 UTF-8 bytes$"):
        index.add([doc("", ("t", [1, 1], None))])


def test_where_filters_on_every_search(index):
    assert [h["document_id"] for h in index.search([1, 0], where={"lang": "en"})] == ["a", "c"]
    assert [h["document_id"] for h in index.search([1, 0], where={"lang": {"$ne": "en"}})] == ["b"]
    assert [h["document_id"] for h in index.search([1, 0], where={"year": {"$gte": 2021, "$lte": 2022}})] == ["a", "c", "b"]
    assert [h["document_id"] for h in index.keyword_search("apple", where={"lang": "en"})] == ["a"]
    assert [h["document_id"] for h in index.hybrid_search("apple", [1, 0], where={"$or": [{"lang": "de"}]})] == ["b"]
    for search in (
        lambda w: index.search([1, 0], where=w),
        lambda w: index.keyword_search("apple", where=w),
        lambda w: index.hybrid_search("apple", [1, 0], where=w),
    ):
        with pytest.raises(tg.FilterError, match=r"^invalid range filter for metadata field 'year'$"):
            search({"year": {"$gte": "2020"}})
    assert index.search([1, 0], limit=0, where={"year": {"$gte": "2020"}}) == []


def test_keyword_and_hybrid_results(index):
    hits = index.keyword_search("APPLE")
    assert [h["chunk_id"] for h in hits] == [1, 0]
    assert list(hits[0]) == ["chunk_id", "document_id", "text", "metadata", "score", "matched_terms"]
    assert hits[0]["matched_terms"] == ["apple"]
    hybrid = index.hybrid_search("apple", [1, 0])
    assert list(hybrid[0]) == [
        "chunk_id", "document_id", "text", "metadata", "score",
        "vector_score", "keyword_score", "matched_terms", "trace",
    ]
    assert list(hybrid[0]["trace"]) == [
        "alpha", "vector_rank", "keyword_rank", "normalized_vector_score", "normalized_keyword_score", "matched_terms",
    ]
    top = hybrid[0]
    assert top["chunk_id"] == 0 and top["trace"]["vector_rank"] == 1 and top["trace"]["keyword_rank"] == 2
    assert top["trace"]["alpha"] == float(np.float32(0.6))
    vector_only = index.hybrid_search("apple", [1, 0], alpha=1)
    assert all(h["keyword_score"] is None and h["trace"]["keyword_rank"] is None for h in vector_only)
    keyword_only = index.hybrid_search("apple", [1, 2, 3], alpha=0)
    assert [h["chunk_id"] for h in keyword_only] == [1, 0]
    assert index.hybrid_search("apple", [1, 0], vector_candidates=0, keyword_candidates=None)[0]["vector_score"] is None
    for alpha in (1.5, -0.1, float("nan")):
        with pytest.raises(ValueError) as info:
            index.hybrid_search("apple", [1, 0], alpha=alpha)
        assert str(info.value) == ALPHA_MESSAGE and not isinstance(info.value, tg.TallowbridgeError)
    assert index.hybrid_search("apple", [1, 0], alpha=-0.0)
    with pytest.raises(tg.DimensionMismatchError):
        index.search([1, 0, 0], limit=0)


def test_delete_and_compact(index):
    assert index.delete_document("nope") == 0
    assert index.delete_document("b") == 1
    before = index.search([1, 1])
    report = index.compact()
    assert list(report) == [
        "chunks_before", "chunks_after", "chunks_removed",
        "estimated_bytes_before", "estimated_bytes_after", "estimated_bytes_reclaimed",
    ]
    assert (report["chunks_before"], report["chunks_after"], report["chunks_removed"]) == (3, 2, 1)
    assert report["estimated_bytes_reclaimed"] == report["estimated_bytes_before"] - report["estimated_bytes_after"]
    assert index.search([1, 1]) == before
    assert index.compact()["chunks_removed"] == 0


def test_writer_is_refused_while_a_search_runs(monkeypatch, tmp_path):
    idx = Index(2, encoding="f32", concurrency="raise")
    idx.add([{"id": "a", "metadata": {"t": TimestampMillis(7)}, "chunks": [{"text": "t", "embedding": [1, 0]}]}])
    # The search holds the index until its hits are converted; converting a
    # timestamp value calls graph_types.TimestampMillis, here made to wait.
    converting, finish = threading.Event(), threading.Event()

    def waiting_timestamp(millis):
        converting.set()
        finish.wait(timeout=120)
        return TimestampMillis(millis)

    monkeypatch.setattr(graph_types, "TimestampMillis", waiting_timestamp)
    results = []
    searcher = threading.Thread(target=lambda: results.append(idx.search([1, 0])))
    searcher.start()
    try:
        assert converting.wait(timeout=120)
        for write in (
            lambda: idx.add([{"id": "new", "chunks": []}]),
            lambda: idx.delete_document("a"),
            lambda: idx.compact(),
            lambda: idx.save(tmp_path / "index"),
        ):
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                write()
    finally:
        finish.set()
        searcher.join()
        monkeypatch.undo()
    assert [h["metadata"] for h in results[0]] == [{"t": TimestampMillis(7)}]
    assert idx.total_chunk_count == 1 and idx.delete_document("a") == 1
