"""The driver of a sharded index: ``ShardedIndex`` routes writes, asks every
shard for each search and merges, and saves and loads through the manifest."""

from __future__ import annotations

import contextlib
import os
import threading
import weakref
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any

from tallowbridge_graph.dicts import Encoding, Metric
from tallowbridge_graph import _native
from tallowbridge_graph._native import Index
from tallowbridge_graph.distributed import manifest
from tallowbridge_graph.distributed.executor import (
    InProcessExecutor,
    RayExecutor,
    ShardExecutor,
    ShardUnavailableError,
    ray,
)
from tallowbridge_graph.distributed.merge import (
    Hit,
    ShardedChunkId,
    Where,
    _f32,
    _merge,
    _sum_statistics,
    shard_of,
)
from tallowbridge_graph.distributed.wire import _fresh, _to_wire

DEFAULT_CANDIDATES = 50
PLACEMENT_TIMEOUT = 60.0  # seconds for every shard actor to be placed and started
LIVENESS_INTERVAL = 10.0  # seconds a call waits before it checks that its shards are alive
EXECUTORS = ("ray", "in_process")


def _positive(seconds: Any) -> bool:
    return isinstance(seconds, (int, float)) and not isinstance(seconds, bool) and 0 < seconds < float("inf")


def _check_executor(executor: Any) -> None:
    if executor not in EXECUTORS:
        raise ValueError(f"executor must be one of {EXECUTORS!r}, not {executor!r}")
    if executor == "ray" and ray is None:
        raise ImportError("ShardedIndex needs Ray: pip install 'tallowbridge_graph[distributed]'")


class ShardedIndex:
    """The ``Index`` API over ``shards`` Ray actors, each owning one ``Index``.

    With ``executor="in_process"`` the shards are objects of this process
    instead, their calls run on a thread pool, and Ray is not needed; the
    options of Ray actors (``actor_options`` but for the CPUs that set
    ``scans``, the placement and liveness times) are then checked and unused.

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
        metric: Metric = "cosine",
        encoding: Encoding = "i8",
        *,
        shards: int = 2,
        actor_options: Mapping[str, Any] | None = None,
        scans: int | None = None,
        placement_timeout: float | None = PLACEMENT_TIMEOUT,
        liveness_interval: float = LIVENESS_INTERVAL,
        executor: str = "ray",
    ) -> None:
        _check_executor(executor)
        if not isinstance(shards, int) or shards < 1:
            raise ValueError("shards must be a positive integer")
        self._setup(
            Index(dimension, metric, encoding), actor_options, scans, placement_timeout, liveness_interval, executor
        )
        self._launch(shards)

    def _setup(
        self,
        probe: Index,
        actor_options: Mapping[str, Any] | None,
        scans: int | None,
        placement_timeout: float | None,
        liveness_interval: float,
        executor: str,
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
        self._config = (probe.dimension, probe.metric, probe.encoding)
        self._scans = scans
        self._executor: ShardExecutor = (
            RayExecutor(options, None if placement_timeout is None else float(placement_timeout), float(liveness_interval))
            if executor == "ray"
            else InProcessExecutor()
        )
        self._broken: str | None = None
        self._tokens = iter(range(1, 1 << 62))
        self._token_lock = threading.Lock()
        self._epoch = 0  # advanced before and after every write
        self._writers = 0  # writes under way
        self._statistics_cache: dict[str, tuple[int, dict[str, Any]]] = {}
        # Stops the shards on close(), when this object is collected and at
        # exit; it holds the executor, not the index.
        self._finalizer = weakref.finalize(self, self._executor.close)

    def _launch(self, count: int) -> None:
        """Starts ``count`` shards and waits until every one runs; stops them
        all when that fails."""
        try:
            self._executor.start(count, self._config, self._scans)
        except BaseException:
            self._finalizer()
            raise

    # -- calling the shards

    def _gather(self, calls: Sequence[Any], shards: Sequence[int] | None = None) -> list[Any]:
        """The results of calls on the shards, ``calls[i]`` a call on shard
        ``shards[i]`` (on shard ``i`` when ``shards`` is None); raises when a
        shard is gone, and from then on refuses every call."""
        if self._broken is not None:
            raise ShardUnavailableError(self._broken)
        calls = list(calls)
        try:
            return self._executor.gather(calls, range(len(calls)) if shards is None else shards)
        except ShardUnavailableError as error:
            self._broken = str(error)
            raise

    def _submit(self, shard: int, method: str, *args: Any) -> Any:
        return self._executor.submit(shard, method, *args)

    def _call_all(self, method: str, *args: Any) -> list[Any]:
        """``method`` called on every shard with the same arguments; its results."""
        return self._gather([self._submit(s, method, *args) for s in range(self.shard_count)])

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
        return shard_of(document_id, self.shard_count) if isinstance(document_id, str) else 0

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
        return self._executor.shard_count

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
        return self._call_all("counts")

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

    def _write(
        self, kind: str, parts: list[tuple[int, tuple[Any, ...], list[int]]], whole: Callable[[], Any]
    ) -> list[tuple[int, Any, list[int]]]:
        """Adds a routed batch: parts are (shard, call arguments, input positions).

        The shards first check their parts; then each adds the rows that come
        before the earliest failing row of the whole input, as one Index adds
        the documents before the first that fails (none when a row fails its
        conversion). Returns (shard, result, positions) for the shards that
        added something; raises that error. ``whole`` is the dry run of the
        whole input, which names the error when several shards refuse a row
        before adding any.
        """
        with self._writing():
            return self._write_checked(kind, parts, whole)

    def _write_checked(
        self, kind: str, parts: list[tuple[int, tuple[Any, ...], list[int]]], whole: Callable[[], Any]
    ) -> list[tuple[int, Any, list[int]]]:
        token = self._token()
        shards = [s for s, _, _ in parts]
        checks = self._gather([self._submit(s, "prepare", token, kind, args) for s, args, _ in parts], shards)
        first: tuple[int, BaseException] | None = None
        for (_, _, positions), (ok, failure) in zip(parts, checks):
            if ok:
                continue
            local, error = failure
            position = -1 if local < 0 else positions[local]
            if first is None or position < first[0]:
                first = (position, error)
        if sum(1 for ok, failure in checks if not ok and failure[0] < 0) > 1:
            # Which of those rows comes first in the input is known only to
            # a check of the whole input (done here, in this rare case only).
            check = whole()
            if check is not None:
                first = (-1, check[1])
        refs, applied = [], []
        for s, _, positions in parts:
            rows = None if first is None else sum(1 for p in positions if p < first[0])
            if rows == 0:
                refs.append(self._submit(s, "discard", token))
                continue
            refs.append(self._submit(s, "commit", token, rows))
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
        probe: Any = self._probe  # takes what add takes, as the shards do
        for s, added, positions in self._write("add", parts, lambda: probe._check_add(documents)):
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
        probe: Any = self._probe
        whole = lambda: probe._check_add_arrays(ids, texts, matrix, metadata_list)  # noqa: E731
        for s, chunk_ids, positions in self._write("add_arrays", parts, whole):
            for position, chunk_id in zip(positions, chunk_ids):
                out[position] = (s, chunk_id)
        return [c for c in out if c is not None]

    def delete_document(self, document_id: str) -> int:
        """Tombstones a document's chunks; returns how many were tombstoned."""
        shard = self._route(document_id)
        with self._writing():
            call = self._submit(shard, "delete_document", document_id)
            return int(self._unwrap(self._gather([call], [shard]))[0])

    def compact(self) -> dict[str, int]:
        """Compacts every shard; returns the shards' reports summed."""
        with self._writing():
            reports = self._unwrap(self._call_all("compact"))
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
        results = self._unwrap(self._call_all("search", wire, limit, where))
        return self._hits(_merge(enumerate(results), limit))

    def _statistics_round(self, text: str) -> tuple[Any, list[Any], Callable[[], None]]:
        """How a search with ``text`` gets the summed BM25 collection statistics.

        Returns (statistics, parts, keep): with one shard, (None, [], no-op);
        when the text's statistics are kept, (them, [], no-op); otherwise
        (None, one keyword_statistics call per shard, keep). The search calls
        take ``parts`` as arguments, so each shard's search starts as soon as
        every shard's statistics are in, without a round through this
        process; ``keep`` then keeps the sum for the text.

        Statistics change only by writes, which all pass through this object,
        so a query text's statistics are kept until the next write starts; a
        round that overlaps a write is not kept.
        """
        if self.shard_count == 1:
            return None, [], lambda: None
        epoch = self._epoch
        cached = self._statistics_cache.get(text)
        if cached is not None and cached[0] == epoch:
            return cached[1], [], lambda: None
        parts = [self._submit(s, "keyword_statistics", text) for s in range(self.shard_count)]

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
        return _sum_statistics(self._unwrap(self._call_all("keyword_statistics", text)))

    def keyword_search(self, text: str, *, limit: int = 10, where: Where | None = None) -> list[Hit]:
        """BM25 keyword search scored with the statistics of all shards; hits best first."""
        self._probe.keyword_search(text, limit=0, where=where)
        if limit == 0:
            return []
        statistics, parts, keep = self._statistics_round(text)
        results = self._unwrap(
            self._call_all("keyword_search", text, statistics, limit, where, *parts)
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
            self._call_all("hybrid_candidates", text, wire, where, vector_k, keyword_k, statistics, *parts)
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
        with manifest.save_lock(root):
            generation, directories = manifest.new_generation(root, self.shard_count)
            # Each shard reports the counts of what it saved, read under its save's lock.
            saved = self._unwrap(
                self._gather([self._submit(s, "save", d, include_bm25) for s, d in enumerate(directories)])
            )
            reports = [report for report, _ in saved]
            manifest_bytes = manifest.publish_generation(
                root, generation, self._config, [count[0] for _, count in saved]
            )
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
        executor: str = "ray",
    ) -> ShardedIndex:
        """Starts one shard per saved shard, each loading its directory, and checks
        they agree. The keyword arguments are those of the constructor."""
        _check_executor(executor)
        root = os.fsdecode(os.fspath(path))
        recorded, directories = manifest.read_manifest(root)
        self = cls.__new__(cls)
        probe = Index(recorded["dimension"], recorded["metric"], recorded["encoding"])
        self._setup(probe, actor_options, scans, placement_timeout, liveness_interval, executor)
        self._launch(len(directories))
        try:
            configs = self._unwrap(self._gather([self._submit(s, "load", d) for s, d in enumerate(directories)]))
            for i, (config, count) in enumerate(zip(configs, self._counts())):
                manifest.check_shard(i, tuple(config), count[0], recorded)
        except BaseException:
            self._finalizer()
            raise
        return self

    @staticmethod
    def validate(path: str | os.PathLike[str]) -> None:
        """Verifies a saved sharded index without changing it: the manifest, every shard
        directory (Index.validate) and that the shards' count and configuration agree."""
        manifest.validate(os.fsdecode(os.fspath(path)))

    def close(self) -> None:
        """Stops the shards; the index refuses every later call."""
        self._finalizer()
        self._broken = "the sharded index was closed"

    def __enter__(self) -> ShardedIndex:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
