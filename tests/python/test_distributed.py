"""ShardedIndex against one Index holding the same documents, and the native
pieces it is built on (searches with supplied keyword statistics, the hybrid
fusion entry point, the dry run of a batch).

Most tests run the shards in this process; those about Ray's own behaviour
(placement, liveness checks, dead actors, resources given back) and a few
end-to-end checks of the Ray path run on a local Ray instance."""

import json
import os
import random
import subprocess
import sys
import threading

import pytest

import tallowbridge_graph as tg
from tallowbridge_graph import _native

DIM = 12
WORDS = [f"w{i}" for i in range(60)]


@pytest.fixture(scope="module")
def ray_local():
    ray = pytest.importorskip("ray", reason="Ray is not installed (the 'distributed' extra)")
    ray.init(num_cpus=2, include_dashboard=False, configure_logging=False, log_to_driver=False)
    yield ray
    ray.shutdown()


class Executor:
    """Makes sharded indexes whose shards run on one executor, and reaches
    into a shard (``ray`` is the Ray module for Ray actors, else None)."""

    def __init__(self, ray=None):
        self.ray = ray
        # Actors reserve no CPU so that three shards start on a two-CPU instance.
        self.options = {"executor": "ray", "actor_options": {"num_cpus": 0}} if ray else {"executor": "in_process"}

    def sharded(self, shards, **kwargs):
        from tallowbridge_graph.distributed import ShardedIndex

        return ShardedIndex(DIM, shards=shards, **{**self.options, **kwargs})

    def load(self, root, **kwargs):
        from tallowbridge_graph.distributed import ShardedIndex

        return ShardedIndex.load(root, **{**self.options, **kwargs})

    def on_shard(self, shard_index, i, call):
        """``call(shard)`` run where shard ``i`` lives."""
        if self.ray is None:
            return call(shard_index._executor.shards[i])
        return self.ray.get(shard_index._executor.actors[i].__ray_call__.remote(call))


@pytest.fixture
def local():
    return Executor()


@pytest.fixture
def on_ray(ray_local):
    return Executor(ray_local)


@pytest.fixture(params=["in_process", "ray"])
def each(request):
    """Both executors, for end-to-end checks of the Ray path."""
    return Executor(request.getfixturevalue("ray_local") if request.param == "ray" else None)


def sharded(executor, shards, **kwargs):
    return executor.sharded(shards, **kwargs)


# ---------------------------------------------------------------- data


class Corpus:
    """Random documents whose chunks all have distinct token counts, so no two
    live chunks tie on a keyword score (and f32 vectors do not tie either)."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.length = 3

    def vector(self):
        return [self.rng.uniform(-1, 1) for _ in range(DIM)]

    def chunk(self, i):
        self.length += 1
        words = [self.rng.choice(WORDS[: 10 + 40 * (i % 2)]) for _ in range(self.length)]
        return {"text": " ".join(words), "embedding": self.vector(), "metadata": {"part": i % 3}}

    def document(self, doc_id):
        n = self.rng.randint(0, 3)
        return {
            "id": doc_id,
            "metadata": {"lang": self.rng.choice(["en", "de"]), "year": self.rng.randint(2000, 2010)},
            "chunks": [self.chunk(i) for i in range(n)],
        }


def both(shards, executor, seed, encoding="f32", **options):
    """A ShardedIndex and an Index taken through the same adds, replacements,
    deletions and a compaction."""
    corpus = Corpus(seed)
    index = tg.Index(DIM, encoding=encoding)
    shard_index = sharded(executor, shards, encoding=encoding, **options)
    ids = [f"doc-{i}" for i in range(80)] + ["ß-ü", "日本"]
    for start in range(0, len(ids), 30):
        batch = [corpus.document(d) for d in ids[start : start + 30]]
        index.add(batch)
        shard_index.add(batch)
    replaced = [corpus.document(d) for d in corpus.rng.sample(ids, 15)]
    index.add(replaced)
    shard_index.add(replaced)
    for d in corpus.rng.sample(ids, 10) + ["no-such-document"]:
        assert shard_index.delete_document(d) == index.delete_document(d)
    assert shard_index.tombstoned_chunk_count == index.tombstoned_chunk_count
    if seed % 2:
        assert shard_index.compact()["chunks_removed"] == index.compact()["chunks_removed"]
    return corpus, index, shard_index


def strip(hit):
    return {k: v for k, v in hit.items() if k != "chunk_id"}


def assert_same_hits(got, want):
    """Field by field apart from the chunk id, which is (shard, id) here."""
    assert [strip(h) for h in got] == [strip(h) for h in want]
    for h in got:
        shard, chunk_id = h["chunk_id"]
        assert isinstance(shard, int) and isinstance(chunk_id, int)
    assert len({h["chunk_id"] for h in got}) == len(got)


WHERES = [None, {"lang": "en"}, {"year": {"$gte": 2004, "$lte": 2008}}, {"$or": [{"part": 0}, {"lang": "de"}]}]


# ---------------------------------------------------------------- equality with one index


@pytest.mark.parametrize("ray,shards,seed", [(False, 1, 1), (False, 2, 2), (False, 3, 3), (False, 2, 5), (True, 3, 3)])
def test_every_search_equals_one_index(request, ray, shards, seed):
    executor = Executor(request.getfixturevalue("ray_local") if ray else None)
    corpus, index, shard_index = both(shards, executor, seed)
    assert len(shard_index) == len(index)
    assert shard_index.total_chunk_count == index.total_chunk_count
    assert sum(shard_index.shard_chunk_counts()) == len(index)
    for q in range(6):
        vector = corpus.vector()
        text = " ".join(corpus.rng.sample(WORDS[:40], 1 + q % 3))
        for where in WHERES:
            for limit in (1, 7, 200):
                assert_same_hits(
                    shard_index.search(vector, limit=limit, where=where),
                    index.search(vector, limit=limit, where=where),
                )
                assert_same_hits(
                    shard_index.keyword_search(text, limit=limit, where=where),
                    index.keyword_search(text, limit=limit, where=where),
                )
            for kwargs in (
                {},
                {"alpha": 0.0},
                {"alpha": 1.0},
                {"alpha": 0.3, "limit": 25},
                {"vector_candidates": 5, "keyword_candidates": 9, "limit": 20},
                {"vector_candidates": 0, "alpha": 0.5},
            ):
                assert_same_hits(
                    shard_index.hybrid_search(text, vector, where=where, **kwargs),
                    index.hybrid_search(text, vector, where=where, **kwargs),
                )


def test_keyword_scores_follow_every_write(local):
    # The same query before and after each kind of write: the collection
    # statistics it is scored with are never those of an earlier state.
    corpus, index, shard_index = both(2, local, 14)
    text = "w1 w2 w3"

    def same():
        assert_same_hits(shard_index.keyword_search(text, limit=50), index.keyword_search(text, limit=50))
        v = corpus.vector()
        assert_same_hits(shard_index.hybrid_search(text, v, limit=50), index.hybrid_search(text, v, limit=50))

    same()
    for d in ("doc-1", "doc-2", "doc-3"):
        index.delete_document(d)
        shard_index.delete_document(d)
        same()
    extra = [{"id": "new", "chunks": [{"text": "w1 w1 w2", "embedding": corpus.vector()}]}]
    index.add(extra)
    shard_index.add(extra)
    same()
    index.compact()
    shard_index.compact()
    same()


def test_i8_scores_and_batches_of_arrays_equal_one_index(each):
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(3)
    ids = [f"row-{i}" for i in range(300)] + ["row-7"]  # a repeated id replaces its row
    texts = [" ".join(rng.choice(WORDS, size=3 + i)) for i in range(len(ids))]
    matrix = rng.standard_normal((len(ids), DIM)).astype(np.float32)
    metadatas = [{"even": i % 2 == 0} for i in range(len(ids))]
    index = tg.Index(DIM)
    shard_index = sharded(each, 2)
    single_ids = index.add_arrays(ids, texts, matrix, metadatas)
    shard_ids = shard_index.add_arrays(ids, texts, matrix, metadatas)
    assert len(shard_ids) == len(single_ids) and len(set(shard_ids)) == len(shard_ids)
    # Each row landed on the shard its id routes to.
    from tallowbridge_graph.distributed import shard_of

    assert [s for s, _ in shard_ids] == [shard_of(i, 2) for i in ids]
    for q in rng.standard_normal((5, DIM)).astype(np.float32):
        for where in (None, {"even": True}):
            got, want = shard_index.search(q, limit=15, where=where), index.search(q, limit=15, where=where)
            # i8 scores tie often: compare tie groups as sets.
            assert [h["score"] for h in got] == [h["score"] for h in want]
            assert_tie_groups_match(got, index.search(q, limit=1000, where=where))
        # A float32 row travels as its bytes, a strided or float64 one as it is.
        for form in (q, np.repeat(q, 2)[::2], q.astype(np.float64)):
            got = shard_index.hybrid_search("w1 w2", form, limit=15)
            assert [h["score"] for h in got] == [h["score"] for h in index.hybrid_search("w1 w2", form, limit=15)]


def assert_tie_groups_match(got, full):
    """Each hit scores as the one index scores its chunk, and ties run in the
    documented global order: document id, then position in the document."""
    by_text = {(h["document_id"], h["text"]): h for h in full}
    for h in got:
        assert strip(h) == strip(by_text[(h["document_id"], h["text"])])
    for a, b in zip(got, got[1:]):
        if a["score"] == b["score"]:
            assert (a["document_id"], a["chunk_id"][1]) < (b["document_id"], b["chunk_id"][1])


def test_exact_ties_follow_the_global_order_whatever_the_shard_count(local):
    # Twenty copies of one chunk across documents and shards: every score ties.
    vector = [1.0] + [0.0] * (DIM - 1)
    docs = [
        {"id": f"d{i:02}", "chunks": [{"text": "same words", "embedding": vector}] * (1 + i % 2)}
        for i in range(20)
    ]
    index = tg.Index(DIM)
    index.add(docs)
    expected = None
    for shards in (1, 2, 3):
        shard_index = sharded(local, shards)
        shard_index.add(docs)
        for limit in (1, 5, 40):
            for hits in (shard_index.search(vector, limit=limit), shard_index.keyword_search("same", limit=limit)):
                order = [(h["document_id"], h["chunk_id"][1]) for h in hits]
                assert order == sorted(order) and len(hits) == min(limit, 30)
                assert [h["document_id"] for h in hits] == sorted(d["id"] for d in docs for _ in d["chunks"])[:limit]
        order = [h["document_id"] for h in shard_index.hybrid_search("same", vector, limit=30)]
        assert expected is None or order == expected
        expected = order
        assert len(shard_index.hybrid_search("same", vector, limit=30)) == len(index.hybrid_search("same", vector, limit=30))


def test_errors_are_those_of_one_index(local):
    corpus, index, shard_index = both(2, local, 4)
    vector = corpus.vector()
    calls = [
        ("search", ([0.0] * (DIM + 1),), {}),
        ("search", (vector,), {"where": {"year": {"$gt": 1}}}),
        ("search", (vector,), {"where": {}}),
        ("keyword_search", ("w1",), {"where": {"lang": {"$in": "en"}}}),
        ("hybrid_search", ("w1", vector), {"alpha": 1.5}),
        ("hybrid_search", ("w1", [1.0]), {}),
        ("add", ([{"id": "", "chunks": []}],), {}),
        ("add", ("not a list",), {}),
    ]
    for name, args, kwargs in calls:
        with pytest.raises(Exception) as want:
            getattr(index, name)(*args, **kwargs)
        with pytest.raises(want.type) as got:
            getattr(shard_index, name)(*args, **kwargs)
        assert str(got.value) == str(want.value), name
    # alpha 0 never reads the embedding, as in one index.
    assert_same_hits(shard_index.hybrid_search("w1", [1.0], alpha=0.0), index.hybrid_search("w1", [1.0], alpha=0.0))


# A bad document the engine refuses stops the batch there; one the
# conversion refuses stops it before anything is added.
BAD_DOCUMENTS = [
    {"id": "bad", "chunks": [{"text": "x", "embedding": [1.0, 2.0]}]},  # wrong dimension
    {"id": "", "chunks": []},
    {"id": "bad", "metadata": {"x": float("nan")}, "chunks": []},
    {"id": "bad", "metadata": {"x": [1]}, "chunks": []},
    {"id": 7, "chunks": []},
    {"id": "bad", "chunks": [{"text": "\ud800", "embedding": [0.0] * DIM}]},
]


def test_a_failing_add_adds_exactly_the_documents_before_the_failure(each):
    corpus = Corpus(9)
    docs = [corpus.document(f"a{i}") for i in range(12)]
    index, shard_index = tg.Index(DIM, encoding="f32"), sharded(each, 3, encoding="f32")
    with pytest.raises(tg.DimensionMismatchError):
        index.add(docs[:7] + [BAD_DOCUMENTS[0]] + docs[7:])
    with pytest.raises(tg.DimensionMismatchError):
        shard_index.add(docs[:7] + [BAD_DOCUMENTS[0]] + docs[7:])
    assert shard_index.total_chunk_count == index.total_chunk_count == sum(len(d["chunks"]) for d in docs[:7])
    # Each kind of bad document, after fresh versions of the first seven;
    # last two that fail their conversion on different shards, the first of
    # them on a later shard than the second.
    from tallowbridge_graph.distributed import shard_of

    later = next(f"m{i}" for i in range(100) if shard_of(f"m{i}", 3) != 0)
    for bad in [[b] for b in BAD_DOCUMENTS] + [[{"id": later}, {"id": 7, "chunks": []}]]:
        batch = [corpus.document(f"a{i}") for i in range(7)] + bad + docs[7:]
        with pytest.raises(Exception) as want:
            index.add(batch)
        with pytest.raises(want.type) as got:
            shard_index.add(batch)
        assert str(got.value) == str(want.value)
        assert (shard_index.total_chunk_count, len(shard_index)) == (index.total_chunk_count, len(index)), bad
    # Nothing is left pending: the next add and searches see the same state.
    shard_index.add(docs[7:])
    index.add(docs[7:])
    v = corpus.vector()
    assert_same_hits(shard_index.search(v, limit=100), index.search(v, limit=100))


def test_shards_in_this_process_need_no_ray():
    script = (
        "import sys; sys.modules['ray'] = None\n"  # as if Ray were not installed
        "from tallowbridge_graph.distributed import ShardedIndex\n"
        "with ShardedIndex(2, shards=3, executor='in_process') as index:\n"
        "    index.add([{'id': 'a', 'chunks': [{'text': 't', 'embedding': [1.0, 0.0]}]}])\n"
        "    print(len(index), index.search([1.0, 0.0])[0]['document_id'])\n"
        "for bad in ({}, {'executor': 'threads'}):\n"
        "    try:\n"
        "        ShardedIndex(2, **bad)\n"
        "    except Exception as error:\n"
        "        print(type(error).__name__, error)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert done.stdout.splitlines() == [
        "1 a",
        "ImportError ShardedIndex needs Ray: pip install 'tallowbridge_graph[distributed]'",
        "ValueError executor must be one of ('ray', 'in_process'), not 'threads'",
    ]


def test_routing_hash_is_stable_across_processes():
    from tallowbridge_graph import distributed

    ids = ["a", "doc-1", "ß", "日本語", "x" * 500]
    script = (
        "from tallowbridge_graph.distributed import shard_of;"
        f"print([shard_of(i, n) for i in {ids!r} for n in (2, 3, 7)])"
    )
    outputs = {
        subprocess.run(
            [sys.executable, "-c", script],
            env={**os.environ, "PYTHONHASHSEED": seed},
            capture_output=True,
            text=True,
            check=True,
        ).stdout
        for seed in ("1", "2")
    }
    assert outputs == {str([distributed.shard_of(i, n) for i in ids for n in (2, 3, 7)]) + "\n"}


# ---------------------------------------------------------------- persistence and failure


def test_save_load_validate_round_trip(local, tmp_path):
    from tallowbridge_graph.distributed import ShardedIndex

    corpus, index, shard_index = both(3, local, 6)
    root = tmp_path / "sharded"
    report = shard_index.save(root)
    assert len(report["shards"]) == 3
    first = json.loads((root / "manifest.json").read_text())["generation"]
    late = [corpus.document("late")]
    shard_index.add(late)
    index.add(late)
    shard_index.save(root)
    manifest = json.loads((root / "manifest.json").read_text())
    # One generation left, the new one; no temporary manifest.
    assert os.listdir(root / ".generations") == [manifest["generation"]] != [first]
    assert not [n for n in os.listdir(root) if n.endswith(".tmp")]
    ShardedIndex.validate(root)
    loaded = local.load(root)
    assert loaded.shard_count == 3 and len(loaded) == len(index)
    v, text = corpus.vector(), "w3 w4"
    assert_same_hits(loaded.search(v, limit=30), index.search(v, limit=30))
    assert_same_hits(loaded.keyword_search(text, limit=30), index.keyword_search(text, limit=30))
    assert_same_hits(loaded.hybrid_search(text, v, limit=30), index.hybrid_search(text, v, limit=30))
    # Loaded documents still route to their shards: replacing every document
    # by an empty one leaves nothing live.
    loaded.add([{"id": d, "chunks": []} for d in [f"doc-{i}" for i in range(80)] + ["ß-ü", "日本", "late"]])
    assert len(loaded) == 0


def tamper(root, change):
    path = root / "manifest.json"
    manifest = json.loads(path.read_text())
    change(manifest)
    path.write_text(json.dumps(manifest))


def test_load_and_validate_refuse_disagreeing_or_damaged_shards(local, tmp_path):
    from tallowbridge_graph.distributed import ShardedIndex

    corpus, index, shard_index = both(2, local, 8)
    root = tmp_path / "s"
    shard_index.save(root)
    original = (root / "manifest.json").read_text()
    cases = [
        (lambda m: m.update(dimension=DIM + 1), tg.CorruptIndexError, "dimension"),
        (lambda m: m.update(shard_count=3), tg.CorruptIndexError, "shard_count"),
        (lambda m: m["shards"][1].update(active_chunk_count=10**6), tg.CorruptIndexError, "live chunks"),
        (lambda m: m.update(generation="../x"), tg.CorruptIndexError, "generation"),
    ]
    for change, error, words in cases:
        (root / "manifest.json").write_text(original)
        tamper(root, change)
        for call in (ShardedIndex.validate, local.load):
            with pytest.raises(error, match=words):
                call(root)
    (root / "manifest.json").write_text(original)
    # A flipped byte inside one shard's payload.
    generation = json.loads(original)["generation"]
    shard_dir = root / ".generations" / generation / "shard-1"
    snapshot = next((shard_dir / ".snapshots").iterdir())
    chunks = snapshot / "chunks.bin"
    data = bytearray(chunks.read_bytes())
    data[len(data) // 2] ^= 0xFF
    chunks.write_bytes(bytes(data))
    for call in (ShardedIndex.validate, local.load):
        with pytest.raises(tg.CorruptIndexError, match="chunks.bin"):
            call(root)


def test_an_interrupted_save_leaves_the_last_published_state(local, tmp_path, monkeypatch):
    from tallowbridge_graph.distributed import ShardedIndex, manifest

    corpus, index, shard_index = both(2, local, 10)
    root = tmp_path / "s"
    shard_index.save(root)
    before = len(shard_index)
    shard_index.add([corpus.document(f"new-{i}") for i in range(5)])

    def crash(*args):
        raise OSError("simulated crash before the manifest is published")

    monkeypatch.setattr(manifest, "_publish", crash)
    with pytest.raises(OSError, match="simulated"):
        shard_index.save(root)
    monkeypatch.undo()
    ShardedIndex.validate(root)
    assert len(local.load(root)) == before
    # The next save publishes and removes the unpublished generation.
    shard_index.save(root)
    assert len(os.listdir(root / ".generations")) == 1
    assert len(local.load(root)) == len(shard_index)


# A process that adds and saves one round for each line it reads, printing
# the live count the save is about to publish and "saved" once it is.
SAVING_DRIVER = """
import sys
import numpy as np
import ray
from tallowbridge_graph.distributed import ShardedIndex

ray.init(address=sys.argv[1], configure_logging=False, log_to_driver=False)
index = ShardedIndex(12, shards=2, actor_options={"num_cpus": 0})
rng = np.random.default_rng(0)
for round, _ in enumerate(sys.stdin):
    ids = [f"r{round}-{i}" for i in range(2000)]
    index.add_arrays(ids, [f"w{i % 7} w{round}" for i in range(2000)], rng.standard_normal((2000, 12), np.float32))
    print(len(index), flush=True)
    index.save(sys.argv[2])
    print("saved", flush=True)
"""


def test_a_killed_driver_or_shard_leaves_a_published_state(ray_local, on_ray, tmp_path):
    """SIGKILL at moments spread over a save: the directory then validates and
    loads as the last published save or the one under way, never a mixture."""
    import signal
    import time

    from tallowbridge_graph.distributed import ShardedIndex, ShardUnavailableError

    # The driver process, killed while its third save runs.
    address = ray_local.get_runtime_context().gcs_address
    for trial, delay in enumerate([0.0, 0.01, 0.5]):  # the last one lets the save finish
        root = tmp_path / f"driver-{trial}"
        driver = subprocess.Popen([sys.executable, "-c", SAVING_DRIVER, address, str(root)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            for _ in range(2):
                driver.stdin.write("round\n")
                driver.stdin.flush()
                published = int(driver.stdout.readline())
                assert driver.stdout.readline() == "saved\n"
            driver.stdin.write("round\n")
            driver.stdin.flush()
            saving = int(driver.stdout.readline())
            time.sleep(delay)
            driver.send_signal(signal.SIGKILL)
        finally:
            driver.kill()
            driver.wait()
        ShardedIndex.validate(root)
        loaded = ShardedIndex.load(root, actor_options={"num_cpus": 0})
        assert len(loaded) in (published, saving)
        loaded.close()

    # A shard's worker process, killed while its index is being written.
    corpus, index, shard_index = both(2, on_ray, 14)
    root = tmp_path / "shard"
    shard_index.save(root)
    before = len(shard_index)
    shard_index.add([corpus.document(f"new-{i}") for i in range(40)])
    after = len(shard_index)
    pid = on_ray.on_shard(shard_index, 1, lambda actor: os.getpid())
    killer = threading.Timer(0.005, os.kill, (pid, signal.SIGKILL))
    killer.start()
    try:
        shard_index.save(root)
        saved = after  # the save won the race
    except ShardUnavailableError:
        saved = before
    killer.join()
    ShardedIndex.validate(root)
    assert len(ShardedIndex.load(root, actor_options={"num_cpus": 0})) == saved


def test_a_dead_shard_is_an_error_and_the_last_save_reloads(ray_local, on_ray, tmp_path):
    from tallowbridge_graph.distributed import ShardedIndex, ShardUnavailableError

    corpus, index, shard_index = both(2, on_ray, 12)
    root = tmp_path / "s"
    shard_index.save(root)
    v = corpus.vector()
    expected = shard_index.search(v, limit=20)
    ray_local.kill(shard_index._executor.actors[1])
    for call in (
        lambda: shard_index.search(v, limit=20),
        lambda: shard_index.keyword_search("w1"),
        lambda: shard_index.hybrid_search("w1", v),
        lambda: len(shard_index),
        lambda: shard_index.add([corpus.document("z")]),
    ):
        with pytest.raises(ShardUnavailableError, match="reload"):
            call()
    assert isinstance(ShardUnavailableError("x"), tg.TallowbridgeError)
    reloaded = ShardedIndex.load(root, actor_options={"num_cpus": 0})
    assert reloaded.search(v, limit=20) == expected


# ---------------------------------------------------------------- resources, waits, links


# On a Ray instance of its own with two CPUs: three shards start with the
# default reservation; an index dropped after a failed add (no close(), and
# no cyclic collector either) frees the CPUs its shards reserved; shards that
# cannot be placed are an error naming the shard count and the CPUs, and the
# shards that did start are stopped. Each step prints a line once it is done.
SMALL_INSTANCE_DRIVER = """
import gc
gc.disable()
import time
import ray
from tallowbridge_graph.distributed import ShardedIndex, ShardUnavailableError

ray.init(num_cpus=2, include_dashboard=False, configure_logging=False, log_to_driver=False)
doc = {"id": "a", "chunks": [{"text": "x", "embedding": [1.0, 0.0, 0.0, 0.0]}]}
index = ShardedIndex(4, shards=3)
index.add([doc])
print("three shards on two CPUs:", len(index), flush=True)
index.close()

whole = {"num_cpus": 1}  # two such shards take every CPU
held = ShardedIndex(4, shards=2, actor_options=whole)
try:
    held.add([doc, {"id": "b", "chunks": [{"text": "x", "embedding": [1.0]}]}])
except Exception as error:
    print("failed add:", type(error).__name__, flush=True)
del held
deadline = time.monotonic() + 60
while ray.available_resources().get("CPU", 0) < 2 and time.monotonic() < deadline:
    time.sleep(0.1)
print("CPUs free after the drop:", ray.available_resources().get("CPU", 0), flush=True)
try:
    ShardedIndex(4, shards=3, actor_options=whole, placement_timeout=5)
except ShardUnavailableError as error:
    print("unplaced:", error, flush=True)
ShardedIndex(4, shards=2, actor_options=whole).close()
print("placed again", flush=True)
"""


def test_shards_fit_a_small_instance_and_give_back_their_cpus():
    pytest.importorskip("ray", reason="Ray is not installed (the 'distributed' extra)")
    try:
        done = subprocess.run([sys.executable, "-c", SMALL_INSTANCE_DRIVER], capture_output=True, text=True, timeout=240)
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"the driver hung after printing: {expired.stdout!r}")
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert lines[:3] == [
        "three shards on two CPUs: 1",
        "failed add: DimensionMismatchError",
        "CPUs free after the drop: 2.0",
    ]
    assert lines[3].startswith("unplaced: 3 shards could not all be placed within 5 s")
    assert "each shard actor reserves 1 CPU, and Ray offers 2 CPUs" in lines[3]
    assert lines[4:] == ["placed again"]


def test_a_long_wait_checks_the_shards_and_keeps_waiting(on_ray):
    # Checks many times during each call, and on the shards' own threads.
    corpus, index, shard_index = both(2, on_ray, 16, liveness_interval=0.02)

    def slow_searches(actor):
        real = actor.index

        class Slow:
            def __getattr__(self, name):
                return getattr(real, name)

            def search(self, *args, **kwargs):
                import time

                time.sleep(0.5)
                return real.search(*args, **kwargs)

        actor.index = Slow()

    for i in range(shard_index.shard_count):
        on_ray.on_shard(shard_index, i, slow_searches)
    v = corpus.vector()
    assert_same_hits(shard_index.search(v, limit=10), index.search(v, limit=10))
    assert_same_hits(shard_index.hybrid_search("w1", v, limit=10), index.hybrid_search("w1", v, limit=10))


def test_scans_per_shard(local):
    from tallowbridge_graph.distributed import ShardedIndex

    # None reserved, two CPUs reserved, set apart from the reservation.
    for kwargs, scans in [({}, 1), ({"actor_options": {"num_cpus": 2}}, 2), ({"scans": 3}, 3)]:
        with ShardedIndex(DIM, shards=1, executor="in_process", **kwargs) as shard_index:
            assert local.on_shard(shard_index, 0, lambda actor: actor.combiner.scans) == scans


def test_a_save_records_the_counts_of_what_each_shard_saved(local, tmp_path):
    # An add reaches the shard while it saves: it waits for the save, and the
    # manifest records the count the saved directory holds.
    from tallowbridge_graph.distributed import ShardedIndex

    corpus = Corpus(17)
    shard_index = sharded(local, 1)
    shard_index.add([corpus.document(f"d{i}") for i in range(6)])
    saved = len(shard_index)
    late = {"id": "late", "chunks": [{"text": "late", "embedding": corpus.vector()}]}

    def add_during_saves(actor):
        import threading

        real = actor.index

        class AddDuringSave:
            def __getattr__(self, name):
                return getattr(real, name)

            def save(self, *args, **kwargs):
                report = real.save(*args, **kwargs)
                actor.pending[-1] = ("add", ([late],))
                threading.Thread(target=actor.commit, args=(-1, None)).start()
                return report

        actor.index = AddDuringSave()

    local.on_shard(shard_index, 0, add_during_saves)
    root = tmp_path / "s"
    shard_index.save(root)
    ShardedIndex.validate(root)
    assert len(local.load(root)) == saved


def test_a_save_removes_nothing_behind_a_symbolic_link(local, tmp_path):
    from tallowbridge_graph.distributed import ShardedIndex

    corpus = Corpus(18)
    shard_index = sharded(local, 2)
    shard_index.add([corpus.document(f"d{i}") for i in range(8)])
    root = tmp_path / "s"
    shard_index.save(root)
    foreign = tmp_path / "foreign"
    (foreign / "folder").mkdir(parents=True)
    (foreign / "folder" / "file").write_text("kept")
    # A link among the generations is removed itself by the clean-up.
    (root / ".generations" / "old").symlink_to(foreign)
    shard_index.save(root)
    generation = json.loads((root / "manifest.json").read_text())["generation"]
    assert os.listdir(root / ".generations") == [generation]
    assert (foreign / "folder" / "file").read_text() == "kept"

    # The generations moved into a folder holding other data, linked in
    # their place, or a file in their place: the save refuses before it
    # writes a generation or removes anything.
    os.rename(root / ".generations" / generation, foreign / generation)
    os.rmdir(root / ".generations")
    (root / ".generations").symlink_to(foreign)
    other = tmp_path / "other"
    other.mkdir()
    (other / ".generations").write_text("not a directory")
    for directory in (root, other):
        before = sorted(os.walk(foreign)), (other / ".generations").read_text()
        with pytest.raises(tg.PersistenceError, match=r"generations directory '.*' is not a real directory"):
            shard_index.save(directory)
        assert (sorted(os.walk(foreign)), (other / ".generations").read_text()) == before
    # Loads and validations follow the link.
    ShardedIndex.validate(root)
    assert len(local.load(root)) == len(shard_index)


# ---------------------------------------------------------------- the native pieces, without Ray


def test_searches_combined_by_a_busy_shard_get_their_own_results():
    """Searches that wait while a shard scans run as one batch; each gets what
    it gets alone, ties cut by the same rule (scores with many ties)."""
    np = pytest.importorskip("numpy")
    from tallowbridge_graph.distributed import merge, shard

    rng = np.random.default_rng(9)
    index = tg.Index(64, "dot_product", "i8")
    n = 40_000
    index.add_arrays([f"d{i}" for i in range(n)], ["w"] * n, rng.integers(-2, 3, (n, 64)).astype(np.float32))
    for i in range(0, n, 7):
        index.delete_document(f"d{i}")
    queries = [rng.integers(-1, 2, 64).astype(np.float32).tobytes() for _ in range(48)]
    limits = [1, 5, 10]
    combiner = shard._Combiner(1)
    got = {}

    def client(c):
        for j in range(c, len(queries), 8):
            got[j] = combiner.search(index, queries[j], limits[j % 3])

    threads = [threading.Thread(target=client, args=(c,)) for c in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert combiner.largest > 1
    for j, query in enumerate(queries):
        alone = merge._top_with_ties(
            lambda k: index.search(memoryview(query).cast("f"), limit=k), limits[j % 3]
        )
        assert got[j] == (True, alone)


def test_keyword_search_with_summed_statistics_scores_as_one_index():
    # Enough postings of "every" that the pruned walk runs for small limits.
    rng = random.Random(1)
    whole = tg.Index(2)
    parts = [tg.Index(2), tg.Index(2)]
    docs = []
    for i in range(6000):
        words = ["every"] + [rng.choice(WORDS) for _ in range(rng.randint(0, 12 if i % 2 else 4))]
        docs.append({"id": f"d{i}", "metadata": {"odd": i % 2 == 1}, "chunks": [{"text": " ".join(words), "embedding": [1.0, 0.0]}]})
    whole.add(docs)
    for i, d in enumerate(docs):
        parts[i % 2].add([d])
    for i in range(0, 6000, 7):
        whole.delete_document(f"d{i}")
        parts[i % 2].delete_document(f"d{i}")
    for query in ("every", "every w1 w2", "w7", "w3 w3 w59", "absent", ""):
        statistics = [p.keyword_statistics(query) for p in parts]
        summed = {
            "active_chunks": sum(s["active_chunks"] for s in statistics),
            "total_active_length": sum(s["total_active_length"] for s in statistics),
            "document_frequencies": {},
        }
        for s in statistics:
            for term, df in s["document_frequencies"].items():
                summed["document_frequencies"][term] = summed["document_frequencies"].get(term, 0) + df
        assert summed == whole.keyword_statistics(query)
        for limit in (1, 10, 100):
            for where in (None, {"odd": True}):
                want = whole.keyword_search(query, limit=limit, where=where)
                got = [h for p in parts for h in p.keyword_search_with_statistics(query, summed, limit=limit, where=where)]
                got.sort(key=lambda h: (-h["score"], int(h["document_id"][1:])))
                # Ids follow document numbers in both, so ties order alike.
                assert [strip(h) for h in got[:limit]] == [strip(h) for h in want]
        # Its own statistics change nothing.
        own = whole.keyword_statistics(query)
        assert whole.keyword_search_with_statistics(query, own, limit=10) == whole.keyword_search(query, limit=10)


def test_fuse_hybrid_is_the_index_fusion():
    index = tg.Index(2, encoding="f32")
    rng = random.Random(2)
    index.add(
        [
            {"id": f"d{i}", "chunks": [{"text": " ".join(rng.choices(WORDS[:8], k=i % 9 + 1)), "embedding": [rng.random(), rng.random()]}]}
            for i in range(40)
        ]
    )
    for alpha in (0.0, 0.25, 0.6, 1.0):
        for limit in (1, 5, 80):
            want = index.hybrid_search("w1 w2", [0.3, 0.7], limit=limit, alpha=alpha, vector_candidates=12, keyword_candidates=7)
            vector = index.search([0.3, 0.7], limit=12) if alpha > 0 else []
            keyword = index.keyword_search("w1 w2", limit=7) if alpha < 1 else []
            fused = _native.fuse_hybrid(
                [(h["chunk_id"], h["score"]) for h in vector],
                [(h["chunk_id"], h["score"], h["matched_terms"]) for h in keyword],
                limit=limit,
                alpha=alpha,
            )
            assert [f["key"] for f in fused] == [h["chunk_id"] for h in want]
            for f, h in zip(fused, want):
                assert (f["score"], f["vector_score"], f["keyword_score"], f["trace"]) == (
                    h["score"], h["vector_score"], h["keyword_score"], h["trace"])
    with pytest.raises(ValueError, match="alpha"):
        _native.fuse_hybrid([], [], alpha=2.0)
    with pytest.raises(TypeError):
        _native.fuse_hybrid([(1,)], [])
