"""The hand-written stub _native.pyi, shipped with py.typed, against the
module it describes, and mypy reading it."""

import ast
import importlib.util
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

from tallowbridge_graph import _native
from tallowbridge_graph._native import _testing

PACKAGE = pathlib.Path(_native.__file__).parent
STUB = PACKAGE / "_native.pyi"
EXAMPLE = pathlib.Path(__file__).parents[1] / "typing" / "example.py"


def described_names():
    """What the stub must describe: everything in the module but the test hooks."""
    return {name: value for name, value in vars(_native).items() if not name.startswith("__") and name != "_testing"}


def bound_functions(namespace):
    """The functions and methods of a module or class namespace, with properties."""
    return {
        name: value
        for name, value in vars(namespace).items()
        if hasattr(value, "__nb_signature__") or isinstance(value, property)
    }


def parameters(function):
    """A def's parameters as (kind, name, default source or None); annotations ignored."""
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    out = [
        ("positional-only" if arg in args.posonlyargs else "positional", arg.arg, d and ast.unparse(d))
        for arg, d in zip(positional, defaults)
    ]
    out += [("keyword-only", arg.arg, d and ast.unparse(d)) for arg, d in zip(args.kwonlyargs, args.kw_defaults)]
    out += [(kind, arg.arg, None) for kind, arg in (("*", args.vararg), ("**", args.kwarg)) if arg]
    return out


def runtime_def(function):
    """The def nanobind reports for a bound function, parsed."""
    ((signature, _doc, _defaults),) = function.__nb_signature__
    return ast.parse(signature + ": ...").body[0]


def stub_definitions(body):
    return {node.name: node for node in body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}


def decorators(node):
    return {ast.unparse(d) for d in node.decorator_list}


@pytest.fixture(scope="module")
def stub():
    return ast.parse(STUB.read_text())


def test_stub_and_py_typed_ship_with_the_package():
    assert STUB.is_file() and (PACKAGE / "py.typed").is_file()


def test_stub_describes_every_name_and_nothing_else(stub):
    stubbed = stub_definitions(stub.body)
    runtime = described_names()
    assert set(runtime) <= set(stubbed)
    # Beyond the module's names the stub only defines typing helpers (TypedDicts).
    for name in set(stubbed) - set(runtime):
        assert [ast.unparse(b) for b in stubbed[name].bases] == ["TypedDict"], name
    # Its __all__ is the module's (the exception classes the package re-exports).
    (exported,) = [
        node.value for node in stub.body if isinstance(node, ast.Assign) and ast.unparse(node.targets[0]) == "__all__"
    ]
    assert ast.literal_eval(exported) == list(_native.__all__)
    # It says nothing about the test hooks.
    text = STUB.read_text()
    for hook in {"_testing", *vars(_testing)} - {"__doc__", "__loader__", "__name__", "__package__", "__spec__"}:
        assert hook not in text


def test_every_parameter_of_every_function_and_method_is_stubbed(stub):
    stubbed = stub_definitions(stub.body)
    checked = 0
    for name, value in described_names().items():
        node = stubbed[name]
        if isinstance(value, type) and issubclass(value, BaseException):
            assert [ast.unparse(b) for b in node.bases] == [value.__base__.__name__], name
            continue
        if not isinstance(value, type):
            assert parameters(node) == parameters(runtime_def(value)), name
            checked += 1
            continue
        members = stub_definitions(node.body)
        runtime_members = bound_functions(value)
        assert set(members) == set(runtime_members), name
        for member, function in runtime_members.items():
            where = f"{name}.{member}"
            if isinstance(function, property):
                # A settable property's last definition is its setter.
                expected = {f"{member}.setter"} if function.fset else {"property"}
                assert decorators(members[member]) == expected, where
                continue
            static = type(function).__name__ == "nb_func"
            assert decorators(members[member]) == ({"staticmethod"} if static else set()), where
            assert parameters(members[member]) == parameters(runtime_def(function)), where
            checked += 1
    assert checked >= 20  # the walk reached the classes' methods


USES = """
    import array
    import pathlib
    from typing import Any, Literal

    import tallowbridge_graph as tg
    from tallowbridge_graph import _native

    index = tg.Index(4, metric="dot_product", encoding="f32")
    index.add([{"id": "d", "metadata": {"n": 1}, "chunks": [{"text": "t", "embedding": [1.0, 0, 0, 0]}]}])
    dimension: int = index.dimension + index.active_chunk_count + index.tombstoned_chunk_count
    metric: Literal["cosine", "dot_product"] = index.metric
    encoding: Literal["f32", "f16", "bf16", "i8"] = index.encoding
    dry_run: tuple[int, Exception] | None = index._check_add([]) or index._check_add_arrays([], [], [[]], None)
    hits = index.search(array.array("f", [1.0, 0.0, 0.0, 0.0]), limit=3, where={"n": {"$gte": 1}})
    score: float = hits[0]["score"]
    index.keyword_search("t", limit=1, where=None)
    index.hybrid_search("t", (1, 0, 0, 0), limit=2, vector_candidates=None, keyword_candidates=5, alpha=0.5)
    removed: int = index.delete_document("d")
    reclaimed: int = index.compact()["chunks_removed"]
    total: int = index.save(pathlib.Path("unused"), include_bm25=False)["total_bytes"]
    loaded: tg.Index = tg.Index.load(b"unused")
    tg.Index.validate("unused")
    chunks = tg.chunk_text("a b", max_characters=2, overlap_characters=0, strategy="fixed")
    start: int = chunks[0]["start_byte"]
    builder = _native._RetrievalDatabaseBuilder("corpus", metric="cosine")
    ids: list[int] = builder.upsert_document("d", "t", {"k": tg.TimestampMillis(5)}, [1.0])
    batches: list[list[int]] = builder.add("[]")
    maybe: int | None = builder.dimension
    database = builder.build()
    database.semantic_search([1.0], limit=1)
    database.hybrid_search("t", [1.0], alpha=1)
    database.save("unused")
    database.close()
    closed: bool = database.closed
    version: str = tg.__version__
    graph_builder = _native._GraphDatabaseBuilder("corpus", "{}")
    graph_ids: list[list[int]] = graph_builder.add("[]")
    graph = graph_builder.build()
    token = _native._GraphCancellationToken()
    selection = graph.query_nodes([("Paper", "p1", None)], [("cites", "outgoing", 1, 2)], (2, 10, 10, 4096),
                                  cancellation=token, timeout_ms=5)
    graph.query_equals("Paper", ["venue"], ["ACL", 2020, True], [], (0, 1, 1, 48))
    projected: int = graph.project_candidates(selection, where={"k": 1})["source_nodes"] + selection.projected_chunk_count
    matches: list[Any] = selection.materialize()["matches"]
    text: str = graph.records_json(["p1"]) + graph.chunks_json([0])
    selection.close()
    graph.close()
    try:
        _native._RetrievalDatabase.load("unused")
    except tg.PersistenceError as error:
        base: tg.TallowbridgeError = error

    # The public layer: names, NumPy embeddings, typed documents and hits,
    # len/repr, context managers, records as Python values.
    import numpy as np
    import numpy.typing as npt
    from tallowbridge_graph import (
        Document, GraphCancellationToken, GraphDatabase, GraphDatabaseBuilder, GraphRetrievalDatabase,
        GraphRetrievalDatabaseBuilder, GraphSelection, HybridHit, Index, KeywordHit, RecordBatch,
        RetrievalDatabase, RetrievalDatabaseBuilder, SearchHit,
    )

    vector: npt.NDArray[np.float32] = np.zeros(4, dtype=np.float32)
    documents: list[Document] = [{"id": "n", "chunks": [{"text": "t", "embedding": vector, "metadata": {"k": 1}}]}]
    typed_index: Index = tg.Index(4)
    typed_index.add(documents)
    typed_index.add([{"id": "m", "metadata": {"lang": "en"}, "chunks": [{"text": "t", "embedding": np.ones(4)}]}])
    first: SearchHit = typed_index.search(vector)[0]
    hit_score: float = first["score"] + first["trace"]["vector_score"]
    keyword: list[KeywordHit] = typed_index.keyword_search("t")
    rank: int | None = typed_index.hybrid_search("t", vector.tolist())[0]["trace"]["vector_rank"]
    size: int = len(typed_index)
    described: str = repr(typed_index)
    batches_in: list[RecordBatch] = [
        {"record": {"id": "r", "record_type": "T", "fields": {}, "content": None},
         "chunks": [{"key": "k", "text": "t", "embedding": np.ones(4), "metadata": {"n": {"Integer": 1}}}]}
    ]
    public_builder = RetrievalDatabaseBuilder("c", encoding="f32")
    batch_ids: list[list[int]] = public_builder.add_records(batches_in)
    with public_builder.build() as public_db:
        fused: list[HybridHit] = public_db.hybrid_search("t", vector)
        count: int = len(public_db)
    reopened: RetrievalDatabase = RetrievalDatabase.load("unused")
    with GraphDatabase.load("unused") as graph_db:
        with graph_db.query_nodes([("Item", "a", None)], [], (0, 1, 1, 48)) as chosen:
            truncated: str | None = chosen.materialize()["truncated"]
            depth: int = chosen.materialize()["matches"][0]["depth"]
            kept: GraphSelection = chosen
    with GraphRetrievalDatabase.load("unused") as graph_retrieval_db:
        graph_retrieval_db.search(vector, selection=None)
    GraphRetrievalDatabaseBuilder("c", "{}").add_records(iter(batches_in))
    GraphDatabaseBuilder("c", "{}").add_records([])
    public_token: GraphCancellationToken = GraphCancellationToken()
    records_text: str = tg.encode_records(batches_in)

    # Arrays in, one hit list per query out.
    rows: npt.NDArray[np.float32] = np.ones((2, 4), dtype=np.float32)
    new_ids: list[int] = typed_index.add_arrays(["a", "b"], ("t", "u"), rows, [{"n": 1}, None])
    typed_index.add_arrays(["c"], ["t"], [[1.0, 0, 0, 0]], metadatas=None)
    typed_index.add_arrays(["d"], ["t"], np.ones((1, 4)), None)
    per_query: list[list[SearchHit]] = typed_index.search_batch(rows, limit=3, where={"n": 1})
    typed_index.search_batch(memoryview(bytes(32)).cast("f", (2, 4)), where=None)
    typed_index.search_batch([(1, 0, 0, 0), [0.5, 0.5, 0.0, 0.0]])
    per_pair: list[list[HybridHit]] = typed_index.hybrid_search_batch(
        ["t", "u"], rows, limit=2, where=None, vector_candidates=None, keyword_candidates=4, alpha=0.5
    )
    batch_rank: int | None = per_pair[0][0]["trace"]["keyword_rank"]
"""

MISUSES = """
    from typing import Literal

    import numpy as np
    import tallowbridge_graph as tg

    index = tg.Index(4)
    index.search([1.0], limt=5)  # error
    index.search("1, 2")  # error
    index.hybrid_search("t", [1.0], alpha="high")  # error
    tg.chunk_text("text", 5)  # error
    tg.Index.load(5)  # error
    index.dimension = 3  # error
    index.metric = "cosine"  # error
    small: Literal["f32"] = index.encoding  # error
    tg._raise_core_error(0)  # error
    from tallowbridge_graph._native import _testing  # error
    tg._native._GraphDatabaseBuilder("c", "{}").build().query_nodes([("P", "p")], [], (1, 1, 1, 1))  # error
    index.search([1.0])[0]["scor"]  # error
    index.add([{"id": "d"}])  # error
    tg.RetrievalDatabaseBuilder("c").add_records([{"record": {"id": "r"}, "chunks": []}])  # error
    with tg.Index(4) as not_a_context:  # error
        pass
    index.add_arrays([1], ["t"], np.ones((1, 4)))  # error
    index.add_arrays(["d"], ["t"], np.ones((1, 4)), [{"n": 1}], limit=1)  # error
    index.search_batch(np.ones((1, 4)), limt=1)  # error
    index.search_batch(np.ones((1, 4)))[0][0]["scor"]  # error
    index.hybrid_search_batch(np.ones((1, 4)), ["t"])  # error
    index.search_batch(np.ones((1, 4)))[0]["score"]  # error
    tg.Step("cites", "outgoing", "1")  # error
    tg.Index(4, metric="l2")  # error
    tg.Index(4, encoding="float32")  # error
    tg.Step("cites", "out")  # error
    tg.chunk_text("text", max_characters=5, strategy="words")  # error
    tg.GraphDatabaseBuilder("c", {}).build().query_nodes([("P", "p")], [], max_hops="3")  # error
    tg.GraphDatabaseBuilder("c", {}).upsert_record({"id": "r"})  # error
"""


def test_mypy_accepts_uses_and_rejects_misuses(tmp_path):
    mypy = pytest.importorskip("mypy.api")
    files = {}
    for name, source in (("uses.py", USES), ("misuses.py", MISUSES)):
        files[name] = tmp_path / name
        files[name].write_text(textwrap.dedent(source))
    (tmp_path / "mypy.ini").write_text("[mypy]\n")
    out, err, status = mypy.run(
        ["--strict", "--config-file", str(tmp_path / "mypy.ini"), "--cache-dir", str(tmp_path / "cache"),
         *map(str, files.values())]
    )
    reported = set()
    for line in out.splitlines():
        match = re.match(r"(.+?):(\d+): error: ", line)
        if match:
            reported.add((pathlib.Path(match[1]).name, int(match[2])))
    expected = {
        ("misuses.py", number)
        for number, line in enumerate(files["misuses.py"].read_text().splitlines(), 1)
        if line.endswith("# error")
    }
    assert reported == expected, out + err
    assert status == 1


def test_mypy_strict_accepts_the_package_itself(tmp_path):
    mypy = pytest.importorskip("mypy.api")
    (tmp_path / "mypy.ini").write_text("[mypy]\n")
    out, err, status = mypy.run(
        ["--strict", "--config-file", str(tmp_path / "mypy.ini"), "--cache-dir", str(tmp_path / "cache"),
         "-p", "tallowbridge_graph"]
    )
    assert status == 0, out + err


def needs(*modules):
    missing = [m for m in modules if importlib.util.find_spec(m) is None]
    if missing:
        pytest.skip(f"needs {', '.join(missing)}")


def test_mypy_strict_accepts_the_example_program(tmp_path):
    """tests/typing/example.py: arrays, batch searches, hits and the databases
    as a user's program would write them, checked as `python -m mypy --strict`."""
    needs("mypy", "numpy")
    (tmp_path / "mypy.ini").write_text("[mypy]\n")  # no project configuration
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--config-file", str(tmp_path / "mypy.ini"),
         "--cache-dir", str(tmp_path / "cache"), str(EXAMPLE)],
        cwd=tmp_path, capture_output=True, text=True,
    )
    assert run.returncode == 0, run.stdout + run.stderr


def test_the_example_program_runs(tmp_path):
    needs("numpy")
    run = subprocess.run([sys.executable, str(EXAMPLE)], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
