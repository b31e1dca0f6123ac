"""A sharded index on Ray: the ``Index`` API over several Ray actors.

``ShardedIndex`` spreads documents over shards, each a Ray actor that owns one
native ``Index``. A document goes to the shard chosen by a stable hash of its
id (BLAKE2b of the UTF-8 bytes, not Python's salted ``hash``), so adding a
document id again replaces it on the shard that holds it. Searches ask every
shard and merge, and return what one ``Index`` holding the same documents
returns (documents, texts, metadata, scores, order), with two differences:

* ``chunk_id`` is a pair ``(shard, chunk id in that shard)``, the global
  identity of a chunk;
* exactly tied scores are ordered by document id (Unicode code points, which
  is UTF-8 byte order), then by the chunk's position in its document, rather
  than by the smaller chunk id; the order does not depend on the shard count.

How each search stays exact:

* vector search: every shard returns its best ``limit`` hits together with
  every hit tied with the last of them, and the merge keeps the global order;
* keyword search: a first round gathers the collection statistics of BM25
  (live chunk count, total length, document frequency of each query term)
  from every shard, and each shard then scores with their sum, so every score
  is the one a single index computes;
* hybrid search: the shards return their vector and keyword candidates (the
  keyword ones scored with the summed statistics), the merge forms the global
  candidate lists of the single index, and the engine's own fusion
  (``_native.fuse_hybrid``) scores and orders them once.

Every call waits for every shard. A shard whose actor died makes the call
raise ``ShardUnavailableError`` and the index refuses every later call: a
result is complete or not given. Reload the index from its last save. A call
that waits longer than the liveness interval asks the shards it waits for
whether they are alive (on a control thread of the actor that busy calls do
not hold up) and keeps waiting while they are.

Writes wait for the reads a shard is serving (and reads for writes) instead of
failing with the borrow errors of ``Index``; reads run in parallel on the
actor's threads, since the engine releases the interpreter lock.

``save`` writes one ``Index`` directory per shard into a fresh generation
directory and then publishes a small manifest by an atomic rename, so a crash
leaves the old or the new sharded state. With actors on several machines the
path must be storage every machine sees. The generations directory must be a
real directory: a save refuses a symbolic link there before it writes a
generation or removes anything, and its clean-up removes a link it finds
among the generations, never what the link points to. Loads and validations
follow links, so a saved index moved behind one stays readable.
"""

from __future__ import annotations

import contextlib
import copy
import fcntl
import hashlib
import json
import os
import re
import shutil
import stat
import struct
import threading
import time
import weakref
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any

from tallowbridge_graph import _native
from tallowbridge_graph._native import Index, PersistenceError, TallowbridgeError

ray: Any = None
_ACTOR_ERRORS: tuple[type[BaseException], ...] = ()
_UNSCHEDULABLE: tuple[type[BaseException], ...] = ()
_GET_TIMEOUT: tuple[type[BaseException], ...] = ()
try:  # Ray is the optional ``distributed`` extra.
    import ray as _ray  # type: ignore[import-not-found, unused-ignore]
    from ray.exceptions import GetTimeoutError as _GetTimeoutError  # type: ignore[import-not-found, unused-ignore]
    from ray.exceptions import RayActorError as _RayActorError  # type: ignore[import-not-found, unused-ignore]

    ray = _ray
    _UNSCHEDULABLE = tuple(c for c in [getattr(ray.exceptions, "ActorUnschedulableError", None)] if c is not None)
    _ACTOR_ERRORS = (_RayActorError, *_UNSCHEDULABLE)
    _GET_TIMEOUT = (_GetTimeoutError,)
except ImportError:  # pragma: no cover - exercised only without the extra
    pass

__all__ = ["ShardedIndex", "ShardUnavailableError", "shard_of"]

MANIFEST = "manifest.json"
FORMAT = "tallowbridge-sharded"
FORMAT_VERSION = 1
GENERATIONS = ".generations"
DEFAULT_CANDIDATES = 50
PLACEMENT_TIMEOUT = 60.0  # seconds for every shard actor to be placed and started
LIVENESS_INTERVAL = 10.0  # seconds a call waits before it checks that its shards are alive
_CONTROL = "control"  # the actors' concurrency group for liveness checks

ShardedChunkId = tuple[int, int]
Hit = dict[str, Any]
Where = dict[str, Any]


class ShardUnavailableError(TallowbridgeError):
    """A shard's actor died or cannot be reached; nothing partial was returned."""


def shard_of(document_id: str, shard_count: int) -> int:
    """The shard a document id belongs to among ``shard_count`` shards."""
    digest = hashlib.blake2b(document_id.encode("utf-8", "surrogatepass"), digest_size=8).digest()
    return int.from_bytes(digest, "little") % shard_count


def _order_key(score: float) -> int:
    """The binary32 total order of a score (NaN above +inf, -0 below +0) as an int."""
    bits: int = struct.unpack("<I", struct.pack("<f", score))[0]
    return (~bits & 0xFFFFFFFF) if bits & 0x80000000 else bits | 0x80000000


def _global_key(shard_hit: tuple[int, Hit]) -> tuple[int, str, int]:
    """Sort key of the merged order: score descending, document id, position."""
    _, hit = shard_hit
    return (-_order_key(hit["score"]), hit["document_id"], hit["chunk_id"])


def _merge(per_shard: Iterable[tuple[int, list[Hit]]], limit: int) -> list[tuple[int, Hit]]:
    """The best ``limit`` (shard, hit) pairs of the shards' lists."""
    pairs = [(shard, hit) for shard, hits in per_shard for hit in hits]
    pairs.sort(key=_global_key)
    return pairs[:limit]


def _cut_with_ties(hits: Sequence[Any], limit: int) -> list[Hit] | None:
    """``hits`` (a search's best ``limit + 1`` or more) cut to the best ``limit``
    plus every further hit tied with the last; None when the list may have
    been cut inside that tie and a longer one is needed."""
    if len(hits) <= limit:
        return list(hits)
    boundary = _order_key(hits[limit - 1]["score"])
    if _order_key(hits[-1]["score"]) != boundary:
        return [h for i, h in enumerate(hits) if i < limit or _order_key(h["score"]) == boundary]
    return None


def _top_with_ties(search: Callable[[int], Sequence[Any]], limit: int) -> list[Hit]:
    """The best ``limit`` hits of ``search`` plus every further hit tied with the last.

    A shard cuts its list with its own tie rule (the smaller chunk id); the
    tied hits beyond the cut let the merge apply the global one instead.
    """
    want = limit + 1
    while True:
        hits: list[Hit] = list(search(want))
        if len(hits) < want:
            return hits
        cut = _cut_with_ties(hits, limit)
        if cut is not None:
            return cut
        want *= 2


def _to_wire(embedding: Any) -> Any:
    """A query embedding as it travels to the shards.

    A one-dimensional C-contiguous float32 buffer (a NumPy row) travels as its
    bytes, which Ray passes far more cheaply than an array; the shard reads
    the same values back through ``_from_wire``. Anything else travels as it
    is and is converted by the shard's Index exactly as one Index would.
    Bytes are never an embedding themselves (the Index refuses them, and every
    query is checked before it is sent), so they mark this form.
    """
    if isinstance(embedding, (str, bytes, bytearray)):
        return embedding
    try:
        view = memoryview(embedding)
    except TypeError:
        return embedding
    with view:
        if view.format in ("f", "<f", "=f") and view.ndim == 1 and view.c_contiguous:
            return view.tobytes()
    return embedding


def _from_wire(embedding: Any) -> Any:
    if isinstance(embedding, bytes):
        return memoryview(embedding).cast("f")
    return embedding


def _sum_statistics(parts: Sequence[Mapping[str, Any]]) -> dict[str, Any]:
    """The collection statistics of several shards summed (counts are integers: exact in any order)."""
    frequencies: dict[str, int] = {}
    for part in parts:
        for term, df in part["document_frequencies"].items():
            frequencies[term] = frequencies.get(term, 0) + df
    return {
        "active_chunks": sum(p["active_chunks"] for p in parts),
        "total_active_length": sum(p["total_active_length"] for p in parts),
        "document_frequencies": frequencies,
    }


def _gathered(statistics: Any, parts: Sequence[tuple[bool, Any]]) -> Any:
    """``statistics``, or the sum of every shard's ``keyword_statistics`` outcome
    when they are given instead; raises the first shard's error."""
    if not parts:
        return statistics
    values = []
    for ok, value in parts:
        if not ok:
            raise value
        values.append(value)
    return _sum_statistics(values)


def _fresh(error: BaseException) -> BaseException:
    """A shard's error as a new exception of its class, to raise in this process.

    The original stays in the outcome lists held by the frames the raise
    passes through; raising it would link it to those frames through its
    traceback, a reference cycle that keeps the index (and so its actors and
    their CPUs) after its last use until the cyclic collector runs.
    """
    try:
        fresh = copy.copy(error)
    except Exception:  # noqa: BLE001 - then the original is raised
        return error
    return fresh if type(fresh) is type(error) and str(fresh) == str(error) else error


def _positive(seconds: Any) -> bool:
    return isinstance(seconds, (int, float)) and not isinstance(seconds, bool) and 0 < seconds < float("inf")


def _f32(value: float) -> float:
    return float(struct.unpack("<f", struct.pack("<f", value))[0])


_REPR = re.compile(r"Index\(dimension=(\d+), metric='([^']*)', encoding='([^']*)'")


def _config_of(index: Index) -> tuple[int, str, str]:
    match = _REPR.match(repr(index))
    if match is None:  # pragma: no cover - the repr is the module's own
        raise TallowbridgeError(f"cannot read the configuration of {index!r}")
    return int(match[1]), match[2], match[3]


# ---------------------------------------------------------------- the shard actor


class _ReadWriteLock:
    """Shared reads, exclusive writes; a call waits for the conflicting ones."""

    def __init__(self) -> None:
        self._cond = threading.Condition()
        self._readers = 0
        self._writing = False

    @contextlib.contextmanager
    def read(self) -> Any:
        with self._cond:
            self._cond.wait_for(lambda: not self._writing)
            self._readers += 1
        try:
            yield
        finally:
            with self._cond:
                self._readers -= 1
                self._cond.notify_all()

    @contextlib.contextmanager
    def write(self) -> Any:
        with self._cond:
            self._cond.wait_for(lambda: not self._writing and self._readers == 0)
            self._writing = True
        try:
            yield
        finally:
            with self._cond:
                self._writing = False
                self._cond.notify_all()


def _outcome(call: Callable[[], Any]) -> tuple[bool, Any]:
    """(True, result) or (False, the exception): errors travel as values, with their class."""
    try:
        return True, call()
    except Exception as error:  # noqa: BLE001 - handed to the caller as is
        return False, error


class _Request:
    """One vector search waiting in a shard's queue."""

    __slots__ = ("query", "limit", "taken", "outcome")

    def __init__(self, query: bytes, limit: int) -> None:
        self.query = query
        self.limit = limit
        self.taken = False
        self.outcome: tuple[bool, Any] | None = None


class _Combiner:
    """Unfiltered vector searches that reach a shard while it is busy.

    At most ``scans`` scans run at a time; a search that cannot start waits in
    a queue, and the next scan to start takes every waiting search with the
    same limit (up to ``_MOST``) as one ``search_batch``, which reads the rows
    once for all of them and gives each exactly what ``search`` gives. A lone
    search runs as it did before; only searches that would have competed for
    the shard's cores are combined.
    """

    _MOST = 32

    def __init__(self, scans: int) -> None:
        self.scans = max(1, scans)
        self.largest = 0  # the most searches one scan has served
        self.running = 0
        self.queue: list[_Request] = []
        self.cond = threading.Condition()

    def search(self, index: Index, query: bytes, limit: int) -> tuple[bool, Any]:
        mine = _Request(query, limit)
        with self.cond:
            self.queue.append(mine)
        while True:
            with self.cond:
                while mine.outcome is None and (mine.taken or self.running >= self.scans):
                    self.cond.wait()
                if mine.outcome is not None:
                    return mine.outcome
                first = self.queue[0].limit
                batch = [r for r in self.queue if r.limit == first][: self._MOST]
                for r in batch:
                    r.taken = True
                self.queue = [r for r in self.queue if not r.taken]
                self.running += 1
                self.largest = max(self.largest, len(batch))
            outcomes: list[tuple[bool, Any]] = [
                (False, TallowbridgeError("the shard's combined search was interrupted"))
            ] * len(batch)
            try:
                outcomes = self._run(index, batch)
            finally:
                with self.cond:
                    for r, outcome in zip(batch, outcomes):
                        r.outcome = outcome
                    self.running -= 1
                    self.cond.notify_all()

    @staticmethod
    def _run(index: Index, batch: list[_Request]) -> list[tuple[bool, Any]]:
        limit = batch[0].limit
        queries = [memoryview(r.query).cast("f") for r in batch]
        if len(batch) == 1:
            return [_Combiner._alone(index, queries[0], limit)]
        outcomes: list[tuple[bool, Any]] = []
        try:
            rows = memoryview(b"".join(r.query for r in batch)).cast("f", [len(batch), len(queries[0])])
            lists = index.search_batch(rows, limit=limit + 1)
        except Exception as error:  # noqa: BLE001 - every search of the batch reports it
            return [(False, error)] * len(batch)
        for query, hits in zip(queries, lists):
            cut = _cut_with_ties(hits, limit)
            if cut is None:  # a tie reaches past the batch's cut: this one alone, as before
                outcomes.append(_Combiner._alone(index, query, limit))
            else:
                outcomes.append((True, cut))
        return outcomes

    @staticmethod
    def _alone(index: Index, query: Any, limit: int) -> tuple[bool, Any]:
        return _outcome(lambda: _top_with_ties(lambda k: index.search(query, limit=k), limit))


class _Shard:
    """One shard: a native Index behind a read/write lock (the body of the Ray actor)."""

    def __init__(self, dimension: int, metric: str, encoding: str, scans: int = 1) -> None:
        self.index = Index(dimension, metric, encoding)
        self.config = (dimension, metric, encoding)
        self.lock = _ReadWriteLock()
        self.pending: dict[int, tuple[str, tuple[Any, ...]]] = {}
        self.combiner = _Combiner(scans)

    def ping(self) -> tuple[int, str, str]:
        return self.config

    def load(self, path: str) -> tuple[bool, Any]:
        """Replaces the index by the one saved in ``path``; returns its configuration."""

        def load() -> tuple[int, str, str]:
            index = Index.load(path)
            with self.lock.write():
                self.index = index
                self.config = _config_of(index)
            return self.config

        return _outcome(load)

    # -- writes, in two steps: check on a scratch index, then apply a prefix

    def prepare(self, token: int, kind: str, args: tuple[Any, ...]) -> tuple[bool, Any]:
        """Checks a batch on an empty index of the same configuration.

        Returns (True, None) when all of it would be added, else (False,
        (rows that would be added first, error)); rows is -1 for an argument
        error raised before anything is added.
        """
        self.pending[token] = (kind, args)
        scratch = Index(*self.config)
        try:
            if kind == "add":
                for position, document in enumerate(args[0]):
                    try:
                        scratch.add([document])
                    except Exception as error:  # noqa: BLE001
                        return False, (position, error)
            else:
                try:
                    scratch.add_arrays(*args)
                except TallowbridgeError as error:
                    return False, (scratch.total_chunk_count, error)
                except Exception as error:  # noqa: BLE001
                    return False, (-1, error)
            return True, None
        finally:
            del scratch

    def commit(self, token: int, rows: int | None) -> tuple[bool, Any]:
        """Applies the first ``rows`` of the prepared batch (all when None)."""
        kind, args = self.pending.pop(token)
        with self.lock.write():
            if kind == "add":
                documents = args[0] if rows is None else args[0][:rows]
                return _outcome(lambda: self.index.add(documents))
            ids, texts, embeddings, metadatas = args
            if rows is not None:
                ids, texts, embeddings = ids[:rows], texts[:rows], embeddings[:rows]
                metadatas = None if metadatas is None else metadatas[:rows]
            return _outcome(lambda: self.index.add_arrays(ids, texts, embeddings, metadatas))

    def discard(self, token: int) -> None:
        self.pending.pop(token, None)

    def delete_document(self, document_id: str) -> tuple[bool, Any]:
        with self.lock.write():
            return _outcome(lambda: self.index.delete_document(document_id))

    def compact(self) -> tuple[bool, Any]:
        with self.lock.write():
            return _outcome(self.index.compact)

    def save(self, path: str, include_bm25: bool) -> tuple[bool, Any]:
        """Saves the index; returns its save report with the counts of what it saved.

        The counts are read under the same lock as the save, so a write that
        follows cannot make them disagree with the saved directory.
        """
        with self.lock.write():
            return _outcome(lambda: (self.index.save(path, include_bm25=include_bm25), self._counts()))

    # -- reads

    def counts(self) -> tuple[int, int, int]:
        with self.lock.read():
            return self._counts()

    def _counts(self) -> tuple[int, int, int]:
        index = self.index
        return index.active_chunk_count, index.total_chunk_count, index.tombstoned_chunk_count

    def search(self, embedding: Any, limit: int, where: Any) -> tuple[bool, Any]:
        with self.lock.read():
            if where is None and isinstance(embedding, bytes):
                return self.combiner.search(self.index, embedding, limit)
            embedding = _from_wire(embedding)
            return _outcome(
                lambda: _top_with_ties(lambda k: self.index.search(embedding, limit=k, where=where), limit)
            )

    def keyword_statistics(self, text: str) -> tuple[bool, Any]:
        with self.lock.read():
            return _outcome(lambda: self.index.keyword_statistics(text))

    def keyword_search(
        self, text: str, statistics: Any, limit: int, where: Any, *parts: tuple[bool, Any]
    ) -> tuple[bool, Any]:
        """``parts``, when given, are every shard's keyword_statistics outcomes,
        which Ray hands over once they are ready: their sum replaces ``statistics``."""
        with self.lock.read():
            return _outcome(lambda: self._keyword(text, _gathered(statistics, parts), limit, where))

    def hybrid_candidates(
        self,
        text: str,
        embedding: Any,
        where: Any,
        vector_k: int,
        keyword_k: int,
        statistics: Any,
        *parts: tuple[bool, Any],
    ) -> tuple[bool, Any]:
        """``parts`` as in keyword_search."""
        embedding = _from_wire(embedding)

        def both() -> tuple[list[Hit], list[Hit]]:
            summed = _gathered(statistics, parts)
            vector: list[Hit] = []
            if vector_k > 0:
                vector = _top_with_ties(lambda k: self.index.search(embedding, limit=k, where=where), vector_k)
            keyword: list[Hit] = []
            if keyword_k > 0:
                keyword = self._keyword(text, summed, keyword_k, where)
            return vector, keyword

        with self.lock.read():
            return _outcome(both)

    def _keyword(self, text: str, statistics: Any, limit: int, where: Any) -> list[Hit]:
        if statistics is None:
            return _top_with_ties(lambda k: self.index.keyword_search(text, limit=k, where=where), limit)
        return _top_with_ties(
            lambda k: self.index.keyword_search_with_statistics(text, statistics, limit=k, where=where), limit
        )


_ACTOR_CLASS: Any = None


def _actor_class() -> Any:
    """The Ray actor class of a shard, made once; its control group has a thread
    of its own, so a liveness check is answered while every other thread is busy."""
    global _ACTOR_CLASS
    if _ACTOR_CLASS is None:
        _ACTOR_CLASS = ray.remote(concurrency_groups={_CONTROL: 1})(_Shard)
    return _ACTOR_CLASS


def _release(actors: list[Any]) -> None:
    """Stops shard actors: on close, when their index is collected, at exit."""
    if ray is None or not ray.is_initialized():
        return
    for actor in actors:
        with contextlib.suppress(Exception):
            ray.kill(actor)


def _dead_shard(actors: Sequence[Any], error: BaseException) -> int | None:
    """The number of the shard whose actor the error names, when it names one."""
    dead = getattr(error, "actor_id", None)
    for i, actor in enumerate(actors):
        with contextlib.suppress(Exception):
            if dead is not None and actor._actor_id.hex() == dead:
                return i
    return None


# ---------------------------------------------------------------- manifest files


def _fsync_directory(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _real_directory(root: str, path: str) -> None:
    """Makes the directory ``path`` unless it exists, and refuses it unless it is
    a directory itself: a save neither writes nor removes behind a symbolic link."""
    with contextlib.suppress(FileExistsError):
        os.mkdir(path)
    if not stat.S_ISDIR(os.lstat(path).st_mode):
        raise PersistenceError(f"cannot save '{root}': generations directory '{path}' is not a real directory")


def _remove_entries(directory: str, keep: str) -> None:
    """Removes every entry of ``directory`` but ``keep``, as well as it can.

    A symbolic link is unlinked itself: nothing it points to is removed
    (rmtree, which is given only what lstat shows to be a directory, refuses
    a link swapped in meanwhile and never follows one inside).
    """
    for name in os.listdir(directory):
        if name == keep:
            continue
        path = os.path.join(directory, name)
        with contextlib.suppress(OSError):
            if stat.S_ISDIR(os.lstat(path).st_mode):
                shutil.rmtree(path, ignore_errors=True)
            else:
                os.unlink(path)


def _publish(root: str, manifest: Mapping[str, Any], tag: str) -> int:
    """Writes the manifest next to its place, flushes it, renames it in, flushes the directory."""
    data = json.dumps(manifest, indent=2).encode()
    temporary = os.path.join(root, f"manifest.{tag}.tmp")
    with open(temporary, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temporary, os.path.join(root, MANIFEST))
    _fsync_directory(root)
    return len(data)


def _read_manifest(root: str) -> dict[str, Any]:
    path = os.path.join(root, MANIFEST)
    try:
        with open(path, "rb") as f:
            manifest: dict[str, Any] = json.loads(f.read())
    except OSError as error:
        raise PersistenceError(f"cannot read sharded index manifest '{path}': {error}") from None
    except ValueError as error:
        raise _native.CorruptIndexError(f"sharded index manifest '{path}' is not JSON: {error}") from None

    def check(condition: bool, what: str) -> None:
        if not condition:
            raise _native.CorruptIndexError(f"sharded index manifest '{path}': {what}")

    check(isinstance(manifest, dict), "not a JSON object")
    check(manifest.get("format") == FORMAT, f"format is not {FORMAT!r}")
    check(manifest.get("format_version") == FORMAT_VERSION, f"format_version is not {FORMAT_VERSION}")
    generation = manifest.get("generation")
    check(isinstance(generation, str) and re.fullmatch(r"[A-Za-z0-9-]+", generation) is not None,
          "generation must be a safe name")
    shards = manifest.get("shards")
    count = manifest.get("shard_count")
    check(isinstance(count, int) and count >= 1, "shard_count must be a positive integer")
    check(isinstance(shards, list) and len(shards) == count, "shard_count does not match the shards listed")
    for i, entry in enumerate(shards if isinstance(shards, list) else []):
        check(isinstance(entry, dict) and entry.get("directory") == f"shard-{i}", f"shard {i} is misnamed")
        check(isinstance(entry.get("active_chunk_count"), int), f"shard {i} has no active_chunk_count")
    check(isinstance(manifest.get("dimension"), int), "dimension must be an integer")
    check(isinstance(manifest.get("metric"), str) and isinstance(manifest.get("encoding"), str),
          "metric and encoding must be strings")
    check(manifest.get("routing") == "blake2b-64-utf8", "unknown document routing")
    return manifest


def _shard_directories(root: str, manifest: Mapping[str, Any]) -> list[str]:
    base = os.path.join(root, GENERATIONS, manifest["generation"])
    return [os.path.join(base, entry["directory"]) for entry in manifest["shards"]]


_NATIVE_METRICS = {"Cosine": "cosine", "DotProduct": "dot_product"}
_NATIVE_ENCODINGS = {"F32": "f32", "F16": "f16", "BF16": "bf16", "I8ScalarQuantized": "i8"}


def _saved_shard_config(directory: str) -> tuple[tuple[int, str, str], int]:
    """The configuration and live chunk count a validated shard directory records."""
    with open(os.path.join(directory, MANIFEST), "rb") as f:
        manifest = json.loads(f.read())
    config = (
        manifest["dimension"],
        _NATIVE_METRICS.get(manifest["metric"], manifest["metric"]),
        _NATIVE_ENCODINGS.get(manifest["vector_encoding"], manifest["vector_encoding"]),
    )
    return config, manifest["active_chunk_count"]


def _check_shard(i: int, config: tuple[int, str, str], active: int, manifest: Mapping[str, Any]) -> None:
    expected = (manifest["dimension"], manifest["metric"], manifest["encoding"])
    if config != expected:
        raise _native.CorruptIndexError(
            f"shard {i} has dimension, metric and encoding {config}, the sharded index {expected}"
        )
    recorded = manifest["shards"][i]["active_chunk_count"]
    if active != recorded:
        raise _native.CorruptIndexError(
            f"shard {i} holds {active} live chunks, the sharded index manifest records {recorded}"
        )


# ---------------------------------------------------------------- the sharded index


class ShardedIndex:
    """The ``Index`` API over ``shards`` Ray actors, each owning one ``Index``.

    ``actor_options`` go to Ray's ``.options()`` for every shard actor (for
    example ``{"num_cpus": 1}`` or a scheduling strategy); by default a shard
    reserves no CPU, so any number of shards start on any Ray instance,
    shards spread over the cluster's machines, and an actor serves up to 8
    calls at once. A shard scans its rows for up to ``scans`` unfiltered
    vector searches at a time (by default as many as the CPUs it reserves
    through ``actor_options``, at least one); searches arriving meanwhile wait
    and then run together as one batch scan, with the results each would have
    had alone. Ray must be initialised (``ray.init``) before; otherwise Ray
    starts a local instance.

    Every shard actor must be placed and started within ``placement_timeout``
    seconds (60 by default; None waits as long as it takes, for a cluster
    that adds machines on demand), else the constructor (or ``load``) stops
    the actors it started and raises ``ShardUnavailableError`` naming the
    shard count and the CPUs Ray offers. A call that waits longer than
    ``liveness_interval`` seconds (10 by default) for its shards checks that
    they are alive, and again after each further interval: it keeps waiting
    while they are and raises ``ShardUnavailableError`` for a dead one. The
    actors stop on ``close()``, when the index is garbage-collected, and when
    the interpreter exits.
    """

    def __init__(
        self,
        dimension: int,
        metric: str = "cosine",
        encoding: str = "i8",
        *,
        shards: int = 2,
        actor_options: Mapping[str, Any] | None = None,
        scans: int | None = None,
        placement_timeout: float | None = PLACEMENT_TIMEOUT,
        liveness_interval: float = LIVENESS_INTERVAL,
    ) -> None:
        if ray is None:
            raise ImportError("ShardedIndex needs Ray: pip install 'tallowbridge_graph[distributed]'")
        if not isinstance(shards, int) or shards < 1:
            raise ValueError("shards must be a positive integer")
        self._setup(Index(dimension, metric, encoding), actor_options, scans, placement_timeout, liveness_interval)
        self._launch(shards)

    def _setup(
        self,
        probe: Index,
        actor_options: Mapping[str, Any] | None,
        scans: int | None,
        placement_timeout: float | None,
        liveness_interval: float,
    ) -> None:
        options = dict(actor_options or {})
        if scans is None:  # as many scans at a time as the shard reserves cores
            scans = max(1, int(options.get("num_cpus") or 1))
        if isinstance(scans, bool) or not isinstance(scans, int) or scans < 1:
            raise ValueError("scans must be a positive integer")
        if placement_timeout is not None and not _positive(placement_timeout):
            raise ValueError("placement_timeout must be a positive number of seconds or None")
        if not _positive(liveness_interval):
            raise ValueError("liveness_interval must be a positive number of seconds")
        self._probe = probe
        self._config = _config_of(probe)
        self._options = options
        self._scans = scans
        self._placement_timeout = None if placement_timeout is None else float(placement_timeout)
        self._liveness_interval = float(liveness_interval)
        self._actors: list[Any] = []
        self._broken: str | None = None
        self._tokens = iter(range(1, 1 << 62))
        self._token_lock = threading.Lock()
        self._epoch = 0  # advanced before and after every write
        self._writers = 0  # writes under way
        self._statistics_cache: dict[str, tuple[int, dict[str, Any]]] = {}
        # Stops the actors on close(), when this object is collected and at
        # exit; it holds the actor list, not the index.
        self._finalizer = weakref.finalize(self, _release, self._actors)

    def _actor_options(self) -> dict[str, Any]:
        options: dict[str, Any] = {"num_cpus": 0, "max_concurrency": 8, "scheduling_strategy": "SPREAD"}
        options.update(self._options)
        return options

    def _launch(self, count: int) -> None:
        """Starts ``count`` shard actors and waits until every one runs; stops
        them all when that fails."""
        try:
            options = self._actor_options()
            for _ in range(count):
                self._actors.append(_actor_class().options(**options).remote(*self._config, self._scans))
            pings = [a.ping.options(concurrency_group=_CONTROL).remote() for a in self._actors]
            _, unplaced = ray.wait(pings, num_returns=len(pings), timeout=self._placement_timeout)
            if unplaced:
                raise ShardUnavailableError(self._unplaced(count - len(unplaced)))
            self._gather(pings)
        except BaseException:
            self._finalizer()
            raise

    def _unplaced(self, started: int) -> str:
        options = self._actor_options()
        asks = f"{float(options.get('num_cpus') or 0):g} CPU"
        asks += "".join(f", {key}={options[key]!r}" for key in ("num_gpus", "memory", "resources") if options.get(key))
        offered = ray.cluster_resources().get("CPU", 0.0)
        free = ray.available_resources().get("CPU", 0.0)
        return (
            f"{len(self._actors)} shards could not all be placed within {self._placement_timeout:g} s "
            f"({started} started): each shard actor reserves {asks}, and Ray offers {offered:g} CPUs "
            f"({free:g} free); reserve less through actor_options, give Ray more CPUs, or allow a "
            "longer placement_timeout"
        )

    # -- calling the shards

    def _gather(self, refs: Sequence[Any], shards: Sequence[int] | None = None) -> list[Any]:
        """The results of calls on the shards, ``refs[i]`` a call on shard
        ``shards[i]`` (on shard ``i`` when ``shards`` is None); raises when a
        shard is gone."""
        if self._broken is not None:
            raise ShardUnavailableError(self._broken)
        refs = list(refs)
        try:
            return self._wait(refs, range(len(refs)) if shards is None else shards)
        except _ACTOR_ERRORS as error:
            shard = _dead_shard(self._actors, error)
            which = f"shard {shard} of {len(self._actors)}" if shard is not None else "a shard"
            cause = "cannot be placed" if isinstance(error, _UNSCHEDULABLE) else "died"
            self._broken = (
                f"{which} is unavailable (its Ray actor {cause}: {type(error).__name__}); the sharded index "
                "no longer answers: reload it from its last save with ShardedIndex.load"
            )
            raise ShardUnavailableError(self._broken) from error

    def _wait(self, refs: list[Any], shards: Sequence[int]) -> list[Any]:
        """``ray.get`` of ``refs``. After each liveness interval without all
        results, the shards still working are asked, on their control thread,
        whether they are alive: a dead one raises its actor error here, and
        the wait goes on while they are (or while a check is unanswered)."""
        checks: dict[int, Any] = {}
        while True:
            try:
                return list(ray.get(refs, timeout=self._liveness_interval))
            except _GET_TIMEOUT:
                pass
            _, pending = ray.wait(refs, num_returns=len(refs), timeout=0)
            waiting = set(pending)
            for shard in sorted({shards[i] for i, ref in enumerate(refs) if ref in waiting} - checks.keys()):
                checks[shard] = self._actors[shard].ping.options(concurrency_group=_CONTROL).remote()
            if not checks:
                continue
            answered, _ = ray.wait(list(checks.values()), num_returns=len(checks), timeout=self._liveness_interval)
            done = set(answered)
            for shard, check in list(checks.items()):
                if check in done:
                    del checks[shard]
                    ray.get(check)

    def _call_all(self, call: Callable[[Any], Any]) -> list[Any]:
        return self._gather([call(a) for a in self._actors])

    @staticmethod
    def _unwrap(outcomes: Iterable[tuple[bool, Any]]) -> list[Any]:
        """The values of (ok, value) outcomes; the first shard's error is raised."""
        values = []
        for ok, value in outcomes:
            if not ok:
                raise _fresh(value)
            values.append(value)
        return values

    def _route(self, document_id: Any) -> int:
        # Ids that are not str are refused by the shard, with the Index's error.
        return shard_of(document_id, len(self._actors)) if isinstance(document_id, str) else 0

    def _token(self) -> int:
        with self._token_lock:
            return next(self._tokens)

    @contextlib.contextmanager
    def _writing(self) -> Any:
        """Marks a write: BM25 statistics gathered across it are not cached."""
        with self._token_lock:
            self._epoch += 1
            self._writers += 1
        try:
            yield
        finally:
            with self._token_lock:
                self._epoch += 1
                self._writers -= 1

    # -- properties and counts

    @property
    def shard_count(self) -> int:
        return len(self._actors)

    @property
    def dimension(self) -> int:
        return self._config[0]

    @property
    def metric(self) -> str:
        return self._config[1]

    @property
    def encoding(self) -> str:
        return self._config[2]

    def _counts(self) -> list[tuple[int, int, int]]:
        return self._call_all(lambda a: a.counts.remote())

    @property
    def active_chunk_count(self) -> int:
        return sum(c[0] for c in self._counts())

    @property
    def total_chunk_count(self) -> int:
        return sum(c[1] for c in self._counts())

    @property
    def tombstoned_chunk_count(self) -> int:
        return sum(c[2] for c in self._counts())

    def shard_chunk_counts(self) -> list[int]:
        """The live chunks of each shard."""
        return [c[0] for c in self._counts()]

    def __len__(self) -> int:
        return self.active_chunk_count

    def __repr__(self) -> str:
        if self._broken is not None:
            return f"ShardedIndex(shards={self.shard_count}, unavailable)"
        active, _, tombstoned = (sum(x) for x in zip(*self._counts()))
        return (
            f"ShardedIndex(shards={self.shard_count}, dimension={self.dimension}, metric={self.metric!r}, "
            f"encoding={self.encoding!r}, active_chunks={active}, tombstoned_chunks={tombstoned})"
        )

    # -- writes

    def _write(self, kind: str, parts: list[tuple[int, tuple[Any, ...], list[int]]]) -> list[tuple[int, Any, list[int]]]:
        """Adds a routed batch: parts are (shard, call arguments, input positions).

        The shards first check their parts; then each adds the rows that come
        before the earliest failing row of the whole input, as one Index adds
        the documents before the first that fails. Returns (shard, result,
        positions) for the shards that added something; raises that error.
        """
        with self._writing():
            return self._write_checked(kind, parts)

    def _write_checked(
        self, kind: str, parts: list[tuple[int, tuple[Any, ...], list[int]]]
    ) -> list[tuple[int, Any, list[int]]]:
        token = self._token()
        shards = [s for s, _, _ in parts]
        checks = self._gather([self._actors[s].prepare.remote(token, kind, args) for s, args, _ in parts], shards)
        first: tuple[int, BaseException] | None = None
        for (_, _, positions), (ok, failure) in zip(parts, checks):
            if ok:
                continue
            local, error = failure
            position = -1 if local < 0 else positions[local]
            if first is None or position < first[0]:
                first = (position, error)
        refs, applied = [], []
        for s, _, positions in parts:
            rows = None if first is None else sum(1 for p in positions if p < first[0])
            if rows == 0:
                refs.append(self._actors[s].discard.remote(token))
                continue
            refs.append(self._actors[s].commit.remote(token, rows))
            applied.append((s, positions if rows is None else positions[:rows]))
        results = self._gather(refs, shards)
        outcomes = [r for r in results if r is not None]
        values = self._unwrap(outcomes)
        if first is not None:
            raise _fresh(first[1])
        return [(s, value, positions) for (s, positions), value in zip(applied, values)]

    def add(self, documents: list[Mapping[str, Any]]) -> list[dict[str, Any]]:
        """Adds documents; returns [{'id': ..., 'chunk_ids': [(shard, chunk id), ...]}, ...]."""
        if not isinstance(documents, list):
            raise TypeError("documents must be a list of document dictionaries")
        routed: dict[int, tuple[list[Any], list[int]]] = {}
        for position, document in enumerate(documents):
            document_id = document.get("id") if isinstance(document, dict) else None
            part = routed.setdefault(self._route(document_id), ([], []))
            part[0].append(document)
            part[1].append(position)
        parts = [(s, (docs,), positions) for s, (docs, positions) in sorted(routed.items())]
        out: list[dict[str, Any] | None] = [None] * len(documents)
        for s, added, positions in self._write("add", parts):
            for position, entry in zip(positions, added):
                out[position] = {"id": entry["id"], "chunk_ids": [(s, c) for c in entry["chunk_ids"]]}
        return [entry for entry in out if entry is not None]

    def add_arrays(
        self,
        ids: Sequence[str],
        texts: Sequence[str],
        embeddings: Any,
        metadatas: Sequence[Mapping[str, Any] | None] | None = None,
    ) -> list[ShardedChunkId]:
        """One single-chunk document per row; returns the new (shard, chunk id) pairs in row order."""
        import numpy as np

        ids, texts = list(ids), list(texts)
        matrix = np.asarray(embeddings, dtype=np.float32)
        metadata_list = None if metadatas is None else list(metadatas)
        n = len(ids)
        rows = matrix.shape[0] if matrix.ndim >= 1 else -1
        if len(texts) != n or rows != n or (metadata_list is not None and len(metadata_list) != n):
            counts = f"{n} ids, {len(texts)} texts, {rows} embedding rows"
            if metadata_list is not None:
                counts += f" and {len(metadata_list)} metadatas"
            raise ValueError(
                "ids, texts, embeddings and metadatas must have one entry per document; got " + counts
            )
        routed: dict[int, list[int]] = {}
        for position, document_id in enumerate(ids):
            routed.setdefault(self._route(document_id), []).append(position)
        parts = []
        for s, positions in sorted(routed.items()):
            args = (
                [ids[p] for p in positions],
                [texts[p] for p in positions],
                np.ascontiguousarray(matrix[positions]),
                None if metadata_list is None else [metadata_list[p] for p in positions],
            )
            parts.append((s, args, positions))
        out: list[ShardedChunkId | None] = [None] * n
        for s, chunk_ids, positions in self._write("add_arrays", parts):
            for position, chunk_id in zip(positions, chunk_ids):
                out[position] = (s, chunk_id)
        return [c for c in out if c is not None]

    def delete_document(self, document_id: str) -> int:
        """Tombstones a document's chunks; returns how many were tombstoned."""
        shard = self._route(document_id)
        with self._writing():
            call = self._actors[shard].delete_document.remote(document_id)
            return int(self._unwrap(self._gather([call], [shard]))[0])

    def compact(self) -> dict[str, int]:
        """Compacts every shard; returns the shards' reports summed."""
        with self._writing():
            reports = self._unwrap(self._call_all(lambda a: a.compact.remote()))
        return {key: sum(r[key] for r in reports) for key in reports[0]}

    # -- searches

    def _hits(self, merged: list[tuple[int, Hit]]) -> list[Hit]:
        for shard, hit in merged:
            hit["chunk_id"] = (shard, hit["chunk_id"])
        return [hit for _, hit in merged]

    def search(self, embedding: Any, *, limit: int = 10, where: Where | None = None) -> list[Hit]:
        """Exact vector search over every shard; hits best first."""
        self._probe.search(embedding, limit=0, where=where)  # the Index's argument errors
        if limit == 0:
            return []
        wire = _to_wire(embedding)
        results = self._unwrap(self._call_all(lambda a: a.search.remote(wire, limit, where)))
        return self._hits(_merge(enumerate(results), limit))

    def _statistics_round(self, text: str) -> tuple[Any, list[Any], Callable[[], None]]:
        """How a search with ``text`` gets the summed BM25 collection statistics.

        Returns (statistics, parts, keep): with one shard, (None, [], no-op);
        when the text's statistics are kept, (them, [], no-op); otherwise
        (None, one keyword_statistics call per shard, keep). The search calls
        take ``parts`` as arguments, so Ray starts each shard's search as soon
        as every shard's statistics are in, without a round through this
        process; ``keep`` then keeps the sum for the text.

        Statistics change only by writes, which all pass through this object,
        so a query text's statistics are kept until the next write starts; a
        round that overlaps a write is not kept.
        """
        if len(self._actors) == 1:
            return None, [], lambda: None
        epoch = self._epoch
        cached = self._statistics_cache.get(text)
        if cached is not None and cached[0] == epoch:
            return cached[1], [], lambda: None
        parts = [a.keyword_statistics.remote(text) for a in self._actors]

        def keep() -> None:
            summed = _sum_statistics(self._unwrap(self._gather(parts)))
            with self._token_lock:
                if self._epoch == epoch and self._writers == 0:
                    if len(self._statistics_cache) >= 4096:
                        self._statistics_cache.clear()
                    self._statistics_cache[text] = (epoch, summed)

        return None, parts, keep

    def _gather_statistics(self, text: str) -> dict[str, Any]:
        """The summed statistics of ``text`` in a round of their own."""
        return _sum_statistics(self._unwrap(self._call_all(lambda a: a.keyword_statistics.remote(text))))

    def keyword_search(self, text: str, *, limit: int = 10, where: Where | None = None) -> list[Hit]:
        """BM25 keyword search scored with the statistics of all shards; hits best first."""
        self._probe.keyword_search(text, limit=0, where=where)
        if limit == 0:
            return []
        statistics, parts, keep = self._statistics_round(text)
        results = self._unwrap(
            self._call_all(lambda a: a.keyword_search.remote(text, statistics, limit, where, *parts))
        )
        keep()
        return self._hits(_merge(enumerate(results), limit))

    def hybrid_search(
        self,
        text: str,
        embedding: Any,
        *,
        limit: int = 10,
        where: Where | None = None,
        vector_candidates: int | None = None,
        keyword_candidates: int | None = None,
        alpha: float = 0.6,
    ) -> list[Hit]:
        """Hybrid search: the global candidate lists fused once by the engine's fusion."""
        self._probe.hybrid_search(
            text, embedding, limit=0, where=where, vector_candidates=vector_candidates,
            keyword_candidates=keyword_candidates, alpha=alpha,
        )
        if limit == 0:
            return []
        alpha32 = _f32(alpha)
        vector_k = (DEFAULT_CANDIDATES if vector_candidates is None else vector_candidates) if alpha32 > 0 else 0
        keyword_k = (
            (DEFAULT_CANDIDATES if keyword_candidates is None else keyword_candidates)
            if _f32(1.0 - alpha32) > 0
            else 0
        )
        statistics: Any = None
        parts: list[Any] = []
        keep: Callable[[], None] = lambda: None  # noqa: E731
        if keyword_k > 0:
            statistics, parts, keep = self._statistics_round(text)
        wire = _to_wire(embedding)
        results = self._unwrap(
            self._call_all(
                lambda a: a.hybrid_candidates.remote(text, wire, where, vector_k, keyword_k, statistics, *parts)
            )
        )
        keep()
        vector = _merge(((s, r[0]) for s, r in enumerate(results)), vector_k)
        keyword = _merge(((s, r[1]) for s, r in enumerate(results)), keyword_k)
        keys: dict[ShardedChunkId, int] = {}
        chunks: list[tuple[int, Hit]] = []
        for shard, hit in vector + keyword:
            if keys.setdefault((shard, hit["chunk_id"]), len(chunks)) == len(chunks):
                chunks.append((shard, hit))
        fused = _native.fuse_hybrid(
            [(keys[(s, h["chunk_id"])], h["score"]) for s, h in vector],
            [(keys[(s, h["chunk_id"])], h["score"], h["matched_terms"]) for s, h in keyword],
            limit=limit,
            alpha=alpha,
        )
        out = []
        for entry in fused:
            shard, hit = chunks[entry["key"]]
            out.append(
                {
                    "chunk_id": (shard, hit["chunk_id"]),
                    "document_id": hit["document_id"],
                    "text": hit["text"],
                    "metadata": hit["metadata"],
                    "score": entry["score"],
                    "vector_score": entry["vector_score"],
                    "keyword_score": entry["keyword_score"],
                    "matched_terms": list(entry["trace"]["matched_terms"]),
                    "trace": entry["trace"],
                }
            )
        return out

    # -- persistence

    def save(self, path: str | os.PathLike[str], *, include_bm25: bool = True) -> dict[str, Any]:
        """Saves every shard into a new generation directory, then publishes the manifest.

        Returns {"shards": [each shard's Index.save report], "manifest_bytes",
        "total_bytes"}. One save runs per directory at a time. A generations
        directory that is a symbolic link or not a directory is refused with
        ``PersistenceError`` before a generation is written or anything removed.
        """
        root = os.fsdecode(os.fspath(path))
        os.makedirs(root, exist_ok=True)
        with open(os.path.join(root, ".save.lock"), "a+b") as lock:
            try:
                fcntl.flock(lock.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError as error:
                raise PersistenceError(
                    f"cannot save '{root}': another save of this sharded index is running ({error})"
                ) from None
            generations = os.path.join(root, GENERATIONS)
            _real_directory(root, generations)
            generation = f"{time.time_ns()}-{os.getpid()}-{self._token()}"
            base = os.path.join(generations, generation)
            os.mkdir(base)
            directories = [os.path.join(base, f"shard-{i}") for i in range(len(self._actors))]
            # Each shard reports the counts of what it saved, read under its save's lock.
            saved = self._unwrap(
                self._gather([a.save.remote(d, include_bm25) for a, d in zip(self._actors, directories)])
            )
            reports = [report for report, _ in saved]
            counts = [count for _, count in saved]
            _fsync_directory(base)
            _fsync_directory(os.path.dirname(base))
            manifest = {
                "format": FORMAT,
                "format_version": FORMAT_VERSION,
                "generation": generation,
                "shard_count": len(self._actors),
                "dimension": self.dimension,
                "metric": self.metric,
                "encoding": self.encoding,
                "routing": "blake2b-64-utf8",
                "shards": [
                    {"directory": f"shard-{i}", "active_chunk_count": c[0]} for i, c in enumerate(counts)
                ],
            }
            manifest_bytes = _publish(root, manifest, generation)
            # Older generations and unpublished leftovers are no longer referenced.
            _remove_entries(generations, generation)
            for name in os.listdir(root):
                if name.startswith("manifest.") and name.endswith(".tmp"):
                    with contextlib.suppress(OSError):
                        os.remove(os.path.join(root, name))
        return {
            "shards": reports,
            "manifest_bytes": manifest_bytes,
            "total_bytes": manifest_bytes + sum(r["total_bytes"] for r in reports),
        }

    @classmethod
    def load(
        cls,
        path: str | os.PathLike[str],
        *,
        actor_options: Mapping[str, Any] | None = None,
        scans: int | None = None,
        placement_timeout: float | None = PLACEMENT_TIMEOUT,
        liveness_interval: float = LIVENESS_INTERVAL,
    ) -> ShardedIndex:
        """Starts one actor per saved shard, each loading its directory, and checks
        they agree. The keyword arguments are those of the constructor."""
        if ray is None:
            raise ImportError("ShardedIndex needs Ray: pip install 'tallowbridge_graph[distributed]'")
        root = os.fsdecode(os.fspath(path))
        manifest = _read_manifest(root)
        self = cls.__new__(cls)
        probe = Index(manifest["dimension"], manifest["metric"], manifest["encoding"])
        self._setup(probe, actor_options, scans, placement_timeout, liveness_interval)
        directories = _shard_directories(root, manifest)
        self._launch(len(directories))
        try:
            configs = self._unwrap(self._gather([a.load.remote(d) for a, d in zip(self._actors, directories)]))
            for i, (config, count) in enumerate(zip(configs, self._counts())):
                _check_shard(i, tuple(config), count[0], manifest)
        except BaseException:
            self._finalizer()
            raise
        return self

    @staticmethod
    def validate(path: str | os.PathLike[str]) -> None:
        """Verifies a saved sharded index without changing it: the manifest, every shard
        directory (Index.validate) and that the shards' count and configuration agree."""
        root = os.fsdecode(os.fspath(path))
        manifest = _read_manifest(root)
        for i, directory in enumerate(_shard_directories(root, manifest)):
            Index.validate(directory)
            config, active = _saved_shard_config(directory)
            _check_shard(i, config, active, manifest)

    def close(self) -> None:
        """Stops the shard actors; the index refuses every later call."""
        self._finalizer()
        self._broken = "the sharded index was closed"

    def __enter__(self) -> ShardedIndex:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
