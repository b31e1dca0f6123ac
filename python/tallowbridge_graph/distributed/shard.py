"""The body of one shard: a native Index behind a read/write lock, with the
two-step writes the driver coordinates and the combined scans of a busy shard.

The driver runs it as a Ray actor or as a plain object in its own process;
either way several of its methods may run at once on different threads.
"""

from __future__ import annotations

import contextlib
import threading
from typing import Any, cast

from tallowbridge_graph._native import Index, TallowbridgeError
from tallowbridge_graph.dicts import Encoding, Metric
from tallowbridge_graph.distributed.merge import Hit, _cut_with_ties, _gathered, _top_with_ties
from tallowbridge_graph.distributed.wire import _from_wire, _outcome


def _config_of(index: Index) -> tuple[int, str, str]:
    return index.dimension, index.metric, index.encoding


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


def _empty_index(dimension: int, metric: str, encoding: str) -> Index:
    # The names come from the driver or a saved manifest as plain strings;
    # the index itself refuses any it does not know.
    return Index(dimension, cast(Metric, metric), cast(Encoding, encoding))


class _Shard:
    """One shard: a native Index behind a read/write lock (the body of the Ray actor)."""

    def __init__(self, dimension: int, metric: str, encoding: str, scans: int = 1) -> None:
        self.index = _empty_index(dimension, metric, encoding)
        self.config = (dimension, metric, encoding)
        # An empty index of the same configuration, on which writes are
        # checked: the dry runs read nothing of the index they run on but
        # its configuration, and this one is never borrowed by a write.
        self.probe = _empty_index(dimension, metric, encoding)
        self.lock = _ReadWriteLock()
        self.pending: dict[int, tuple[str, tuple[Any, ...]]] = {}
        self.combiner = _Combiner(scans)

    def ping(self) -> tuple[int, str, str]:
        return self.config

    def load(self, path: str) -> tuple[bool, Any]:
        """Replaces the index by the one saved in ``path``; returns its configuration."""

        def load() -> tuple[int, str, str]:
            index = Index.load(path)
            config = _config_of(index)
            with self.lock.write():
                self.index = index
                self.config = config
                self.probe = _empty_index(*config)
            return config

        return _outcome(load)

    # -- writes, in two steps: check without changing anything, then apply a prefix

    def prepare(self, token: int, kind: str, args: tuple[Any, ...]) -> tuple[bool, Any]:
        """Checks a batch as an empty index of the same configuration would take it.

        Returns (True, None) when all of it would be added, else (False,
        (rows that would be added first, error)); rows is -1 for an error
        raised before anything is added.
        """
        self.pending[token] = (kind, args)
        check = self.probe._check_add(*args) if kind == "add" else self.probe._check_add_arrays(*args)
        return (True, None) if check is None else (False, check)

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
