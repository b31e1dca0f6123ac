"""Array ingest and batch searches against the methods they stand for:
add_arrays against add of the equivalent documents, search_batch and
hybrid_search_batch against one search per query."""

import pathlib

import pytest

import tallowbridge_graph as tg
from tallowbridge_graph import Index
from tallowbridge_graph.graph_types import TimestampMillis

np = pytest.importorskip("numpy")

DIM = 12
CONFIGS = [
    ("f32", "dot_product"),
    ("f16", "cosine"),
    ("bf16", "dot_product"),
    ("i8", "cosine"),
    ("i8", "dot_product"),
]
WORDS = ["red", "green", "blue", "apple", "sky", "stone", "river"]


def rows(rng, n):
    """Few distinct values, so that many scores tie."""
    return (rng.integers(-2, 3, size=(n, DIM)) * 0.5).astype(np.float32)


def corpus(seed, n):
    rng = np.random.default_rng(seed)
    # Repeated ids: later rows replace earlier ones, as repeated documents do in add.
    ids = [f"d{rng.integers(0, n * 3 // 4)}" for _ in range(n)]
    texts = [" ".join(rng.choice(WORDS, size=3)) for _ in range(n)]
    kinds = [
        lambda i: None,
        lambda i: {"k": int(i % 4)},
        lambda i: {"k": int(i % 4), "x": float(i % 7) / 2, "flag": bool(i % 2)},
        lambda i: {"when": TimestampMillis(1000 + i), "s": str(i % 3)},
    ]
    metadatas = [kinds[int(rng.integers(0, len(kinds)))](i) for i in range(n)]
    return ids, texts, rows(rng, n), metadatas


def documents(ids, texts, embeddings, metadatas):
    """The documents add takes for the same rows."""
    out = []
    for i, (doc_id, text, embedding) in enumerate(zip(ids, texts, embeddings)):
        d = {"id": doc_id, "chunks": [{"text": text, "embedding": embedding}]}
        if metadatas is not None and metadatas[i] is not None:
            d["metadata"] = metadatas[i]
        out.append(d)
    return out


def snapshot_files(root):
    """Every saved payload file but the manifest (which names the snapshot and its time)."""
    (snapshot,) = (pathlib.Path(root) / ".snapshots").iterdir()
    return {p.name: p.read_bytes() for p in sorted(snapshot.iterdir())}


# Batches of 5,000 rows take the two-thread path of add_arrays, smaller ones
# the single-thread path.
@pytest.mark.parametrize("rows_per_batch", [300, 5000])
@pytest.mark.parametrize("encoding, metric", CONFIGS)
def test_add_arrays_equals_add_of_the_same_documents(encoding, metric, rows_per_batch, tmp_path):
    by_dicts, by_arrays = Index(DIM, metric, encoding), Index(DIM, metric, encoding)
    first = corpus(1, rows_per_batch)
    second = corpus(2, rows_per_batch * 2 // 3)  # replaces some of the first batch's documents
    for ids, texts, embeddings, metadatas in (first, second):
        added = by_dicts.add(documents(ids, texts, embeddings, metadatas))
        chunk_ids = by_arrays.add_arrays(ids, texts, embeddings, metadatas)
        assert chunk_ids == [r["chunk_ids"][0] for r in added]
    by_dicts.delete_document("d3")
    by_arrays.delete_document("d3")
    for prop in ("total_chunk_count", "active_chunk_count", "tombstoned_chunk_count"):
        assert getattr(by_arrays, prop) == getattr(by_dicts, prop)
    queries = rows(np.random.default_rng(3), 5)
    for q in queries:
        for where in (None, {"k": 1}, {"x": {"$gte": 1.0}}):
            assert by_arrays.search(q, limit=20, where=where) == by_dicts.search(q, limit=20, where=where)
        assert by_arrays.keyword_search("red apple", limit=20) == by_dicts.keyword_search("red apple", limit=20)
        assert by_arrays.hybrid_search("sky stone", q, limit=20) == by_dicts.hybrid_search("sky stone", q, limit=20)
    by_dicts.save(tmp_path / "dicts")
    by_arrays.save(tmp_path / "arrays")
    assert snapshot_files(tmp_path / "arrays") == snapshot_files(tmp_path / "dicts")


def test_add_arrays_takes_any_array_of_numbers_like_add():
    base = np.arange(24, dtype=np.float64).reshape(4, 6) / 7 - 1.5
    forms = [
        base.astype(np.float32),
        base,  # float64: rounded to float32 like add's element conversion
        np.asfortranarray(base.astype(np.float32)),
        base.astype(np.float32).repeat(2, axis=1)[:, ::2],  # strided
        base.tolist(),
        (base * 4).astype(np.int64),
        memoryview(base.astype(np.float32)),
    ]
    ids, texts = ["a", "b", "c", "d"], ["w x", "x y", "y z", "z w"]
    for form in forms:
        by_dicts, by_arrays = Index(6, "dot_product", "f32"), Index(6, "dot_product", "f32")
        by_dicts.add(documents(ids, texts, form if not isinstance(form, memoryview) else base.astype(np.float32), None))
        by_arrays.add_arrays(ids, tuple(texts), form)
        assert by_arrays.search([1, 0, 0, 0, 0, 1], limit=4) == by_dicts.search([1, 0, 0, 0, 0, 1], limit=4)
    assert Index(6).add_arrays([], [], np.zeros((0, 6), np.float32)) == []
    assert Index(6).add_arrays([], [], []) == []


EMB = np.ones((2, 2), dtype=np.float32)


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("ab", ["t", "u"], EMB), TypeError, "'ids' must be a sequence of str"),
        ((None, ["t", "u"], EMB), TypeError, "'ids' must be a sequence of str"),
        ((["a", 5], ["t", "u"], EMB), TypeError, "'id' must be a str, not int"),
        ((["a", "b"], ["t", None], EMB), TypeError, "'text' must be a str, not NoneType"),
        ((["a", "b"], ["t", "u"], "1 2"), TypeError, "'embeddings' must be a 2-dimensional array of numbers"),
        ((["a", "b"], ["t", "u"], [["1", "2"], ["3", "4"]]), TypeError, "'embeddings' must be a 2-dimensional array of numbers"),
        ((["a", "b"], ["t", "u"], [[1, 2], [3]]), TypeError, "'embeddings' must be a 2-dimensional array of numbers"),
        ((["a", "b"], ["t", "u"], EMB.astype(np.complex64)), TypeError, "'embeddings' must be a 2-dimensional array of numbers"),
        ((["a", "b"], ["t", "u"], [[1j, 2], [3, 4]]), TypeError, "'embeddings' must be a 2-dimensional array of numbers"),
        ((["a", "b"], ["t", "u"], np.ones(4, np.float32)), ValueError, "'embeddings' must be a 2-dimensional array, got 1 dimension"),
        ((["a", "b"], ["t", "u"], np.ones((2, 2, 1), np.float32)), ValueError, "'embeddings' must be a 2-dimensional array, got 3 dimensions"),
        ((["a", "b"], ["t"], EMB), ValueError, "ids, texts, embeddings and metadatas must have one entry per document; got 2 ids, 1 texts, 2 embedding rows"),
        ((["a", "b"], ["t", "u"], EMB, [None]), ValueError, "ids, texts, embeddings and metadatas must have one entry per document; got 2 ids, 2 texts, 2 embedding rows and 1 metadatas"),
        ((["a", "b"], ["t", "u"], EMB, [None, 5]), TypeError, "metadata must be a dictionary"),
        ((["a", "b"], ["t", "u"], EMB, [None, {"k": None}]), TypeError, "metadata values must be str, int, float, bool, or TimestampMillis"),
        ((["a", "b"], ["t", "u"], EMB, [{1: 2}, None]), TypeError, "metadata keys must be strings"),
    ],
)
def test_add_arrays_conversion_errors_add_nothing(args, error, message):
    index = Index(2)
    with pytest.raises(error) as info:
        index.add_arrays(*args)
    assert info.value.args[0] == message
    assert index.total_chunk_count == 0


@pytest.mark.parametrize(
    "ids, embeddings, metadatas",
    [
        (["a", "b"], np.ones((2, 3), np.float32), None),  # dimension
        (["a", ""], np.ones((2, 2), np.float32), None),  # record id
        (["a", "b"], np.ones((2, 2), np.float32), [None, {"1st": 1}]),  # field name
        # far into a batch on the two-thread path, after replacements
        ([f"r{i % 3000}" for i in range(4999)] + [""], np.ones((5000, 2), np.float32), None),
    ],
)
def test_add_arrays_engine_errors_match_add(ids, embeddings, metadatas):
    by_dicts, by_arrays = Index(2), Index(2)
    with pytest.raises(tg.TallowbridgeError) as want:
        by_dicts.add(documents(ids, ["t"] * len(ids), embeddings, metadatas))
    with pytest.raises(type(want.value)) as got:
        by_arrays.add_arrays(ids, ["t"] * len(ids), embeddings, metadatas)
    assert str(got.value) == str(want.value)
    # Rows before the failing one stay added, as documents do.
    assert by_arrays.total_chunk_count == by_dicts.total_chunk_count


@pytest.fixture(scope="module", params=CONFIGS, ids=["-".join(c) for c in CONFIGS])
def searched(request):
    encoding, metric = request.param
    index = Index(DIM, metric, encoding)
    ids, texts, embeddings, metadatas = corpus(4, 3000)
    index.add_arrays(ids, texts, embeddings, metadatas)
    for i in range(0, 2000, 9):
        index.delete_document(f"d{i}")
    return index


WHERES = [None, {"k": 2}, {"x": {"$gte": 1.5}}, {"$or": [{"k": 0}, {"flag": True}]}, {"k": 99}]
QUERIES = rows(np.random.default_rng(5), 70)
TEXTS = [" ".join(WORDS[i % 7 : i % 7 + 2]) if i % 5 else "" for i in range(len(QUERIES))]


@pytest.mark.parametrize("limit", [0, 1, 10, 5000])
@pytest.mark.parametrize("where", WHERES)
def test_search_batch_equals_one_search_per_query(searched, limit, where):
    batch = searched.search_batch(QUERIES, limit=limit, where=where)
    assert batch == [searched.search(q, limit=limit, where=where) for q in QUERIES]


@pytest.mark.parametrize("alpha", [0.0, 0.6, 1.0])
@pytest.mark.parametrize("where", WHERES[:3])
def test_hybrid_search_batch_equals_one_hybrid_search_per_query(searched, alpha, where):
    options = dict(limit=8, where=where, vector_candidates=25, keyword_candidates=15, alpha=alpha)
    batch = searched.hybrid_search_batch(TEXTS, QUERIES, **options)
    assert batch == [searched.hybrid_search(t, q, **options) for t, q in zip(TEXTS, QUERIES)]


def test_batch_search_inputs_and_errors():
    index = Index(2, "dot_product", "f32")
    index.add_arrays(["a", "b"], ["red apple", "blue sky"], np.array([[1, 0], [0, 1]], np.float32))
    queries = [[1.0, 0.5], [0.25, 1.0]]
    assert index.search_batch(queries) == index.search_batch(np.array(queries, np.float32))
    assert index.search_batch(np.zeros((0, 2), np.float32)) == []
    assert index.hybrid_search_batch([], []) == []
    with pytest.raises(tg.DimensionMismatchError) as want:
        index.search([1, 2, 3])
    with pytest.raises(tg.DimensionMismatchError) as got:
        index.search_batch(np.ones((2, 3), np.float32))
    assert str(got.value) == str(want.value)
    with pytest.raises(ValueError) as want:
        index.hybrid_search("x", [1, 2], alpha=1.5)
    with pytest.raises(ValueError) as got:
        index.hybrid_search_batch(["x"], [[1, 2]], alpha=1.5)
    assert str(got.value) == str(want.value)
    with pytest.raises(ValueError, match=r"^'queries' must be a 2-dimensional array, got 1 dimension$"):
        index.search_batch([1.0, 2.0])
    with pytest.raises(ValueError, match=r"^texts and queries must have one entry per query; got 1 texts and 2 query rows$"):
        index.hybrid_search_batch(["x"], queries)
    with pytest.raises(TypeError, match=r"^'texts' must be a sequence of str$"):
        index.hybrid_search_batch("xy", queries)
    with pytest.raises(tg.FilterError):
        index.search_batch(queries, where={"k": {"$bad": 1}})
    # Keyword-only hybrid searches accept queries of any width, as one search does.
    assert index.hybrid_search_batch(["red"], [[1, 2, 3]], alpha=0.0) == [index.hybrid_search("red", [1, 2, 3], alpha=0.0)]


# ---------------------------------------------------------------- dry runs


def one(doc_id, embedding=(1.0, 0.0), text="t", metadata=None, chunk_metadata=None):
    chunk = {"text": text, "embedding": embedding if isinstance(embedding, str) else list(embedding)}
    if chunk_metadata is not None:
        chunk["metadata"] = chunk_metadata
    d = {"id": doc_id, "chunks": [chunk]}
    if metadata is not None:
        d["metadata"] = metadata
    return d


NAN = float("nan")
GOOD = [one("a"), one("b"), one("a")]  # the second "a" replaces the first
# (documents, rows the dry run reports: None when all are added, -1 when the
# error comes before any document)
ADD_CASES = [
    ([], None),
    (GOOD + [one("c", embedding=(NAN, 1.0), chunk_metadata={"n": NAN})], None),  # NaN vector and chunk field
    (GOOD + [one("c", metadata={"n": NAN})], 3),  # non-finite metadata is refused
    (GOOD + [one("c", metadata={"n": float("inf")})], 3),
    (GOOD + [one("c", embedding=(1.0, 2.0, 3.0))], 3),
    (GOOD + [{"id": "c", "chunks": [{"text": "t", "embedding": [1, 0]}, {"text": "u", "embedding": [1]}]}], 3),
    (GOOD + [one("")] + GOOD, 3),
    (GOOD + [one("x" * 513)], 3),
    (GOOD + [one("c", metadata={"1st": 1})], 3),
    ([one("", embedding=(1.0,))], 0),  # the id is checked before the dimension
    (GOOD + [one(5)], -1),
    (GOOD + [one("c", text="\ud800")], -1),
    (GOOD + [one("c", text=b"t")], -1),
    (GOOD + [one("c", metadata={"k": None})], -1),
    (GOOD + [one("c", metadata={"k": [1]})] + [one("")], -1),  # conversion comes first
    (GOOD + [{"id": "c"}], -1),
    (GOOD + [one("c", embedding="12")], -1),
    ({"id": "a"}, -1),
    (None, -1),
]


def real_add(call):
    """(rows an empty index keeps, the exception raised or None)."""
    index = Index(2, "cosine", "i8")
    try:
        call(index)
    except Exception as error:  # noqa: BLE001 - compared with the dry run's
        return index, error
    return index, None


def assert_same_error(checked, raised):
    assert type(checked) is type(raised) and str(checked) == str(raised)


@pytest.mark.parametrize("documents, rows", ADD_CASES)
def test_dry_run_of_add_agrees_with_add(documents, rows):
    probe = Index(2, "cosine", "i8")
    check = probe._check_add(documents)
    assert probe.total_chunk_count == 0
    index, raised = real_add(lambda i: i.add(documents))
    if rows is None:
        assert check is None and raised is None
        return
    assert check[0] == rows
    assert_same_error(check[1], raised)
    assert index.total_chunk_count == (0 if rows < 0 else sum(len(d["chunks"]) for d in documents[:rows]))


ROWS = np.array([[1, 0], [0, 1], [1, 1], [2, 1]], np.float32)
# (ids, texts, embeddings, metadatas, rows the dry run reports)
ADD_ARRAYS_CASES = [
    (["a", "b", "a", "c"], ["t"] * 4, ROWS, None, None),
    (["a", "b", "a", "c"], ["t"] * 4, np.array([[NAN, 0]] * 4, np.float32), [None, {"k": 1}, None, None], None),
    ([], [], np.zeros((0, 2), np.float32), None, None),
    ([], [], np.zeros((0, 3), np.float32), None, None),
    (["a", "b", "a", "c"], ["t"] * 4, np.ones((4, 3), np.float32), None, 0),
    (["", "b"], ["t"] * 2, np.ones((2, 3), np.float32), None, 0),  # the id is checked before the dimension
    (["a", "b", "a", ""], ["t"] * 4, ROWS, None, 3),
    (["a", "b", "a", "c"], ["t"] * 4, ROWS, [None, None, {"1st": 1}, None], 2),
    (["a", "b", "a", "c"], ["t"] * 4, ROWS, [None, {"n": NAN}, None, None], 1),
    ([f"r{i % 3000}" for i in range(4999)] + [""], ["t"] * 5000, np.ones((5000, 2), np.float32), None, 4999),
    (["a", 5, "a", "c"], ["t"] * 4, ROWS, None, -1),
    (["a", "b", "a", ""], ["t", "t", "t", "\ud800"], ROWS, None, -1),
    (["a", "b", "a", "c"], ["t"] * 4, ROWS, [None, None, None, {"k": None}], -1),
    (["a", "b", "a", "c"], ["t"] * 3, ROWS, None, -1),
    (["a", "b", "a", "c"], ["t"] * 4, ROWS, [None], -1),
    ("ab", ["t"] * 2, ROWS[:2], None, -1),
    (["a", "b"], ["t"] * 2, np.ones(2, np.float32), None, -1),
    (["a", "b"], ["t"] * 2, "12", None, -1),
]


@pytest.mark.parametrize("ids, texts, embeddings, metadatas, rows", ADD_ARRAYS_CASES)
def test_dry_run_of_add_arrays_agrees_with_add_arrays(ids, texts, embeddings, metadatas, rows):
    probe = Index(2, "cosine", "i8")
    check = probe._check_add_arrays(ids, texts, embeddings, metadatas)
    assert probe.total_chunk_count == 0
    index, raised = real_add(lambda i: i.add_arrays(ids, texts, embeddings, metadatas))
    if rows is None:
        assert check is None and raised is None
        return
    assert check[0] == rows
    assert_same_error(check[1], raised)
    assert index.total_chunk_count == max(rows, 0)
