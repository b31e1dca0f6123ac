"""The public graph database classes.

Each holds the native database and the names its schema declares. Queries
take ``Step`` and ``Limits`` (or plain tuples), limits as keywords, and are
checked against the schema before they run unless ``strict=False``. Every
other method is the native database's own bound method, so searches pay
nothing for this layer.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import Any, List, Optional, Tuple, Union

from tallowbridge_graph import _native
from tallowbridge_graph.dicts import CandidateProjection, Concurrency, Direction, GraphFileSizes, HybridHit, SearchHit
from tallowbridge_graph.graph_query import GraphSchemaNames, Step, explain_failure, limits_tuple

__all__ = ["GraphDatabase", "GraphRetrievalDatabase"]

#: A seed: (node type, record id) or (node type, record id, chunk key or None).
Seed = Union[Tuple[str, str], Tuple[str, str, Optional[str]]]
#: A traversal step: a Step or a (relationship, direction, min_hops, max_hops) tuple.
StepLike = Union[Step, Tuple[str, Direction, int, int]]
#: Query limits: a Limits, a 4-tuple or None for the defaults.
LimitsLike = Optional[Tuple[int, int, int, int]]

_PASSED = ("save", "project_candidates", "records_json", "chunks_json", "close")


def _seed(node: Any) -> Any:
    if type(node) is tuple and len(node) == 2:
        return (node[0], node[1], None)
    return node


def _seeds(nodes: Any) -> List[Any]:
    # One seed tuple on its own, or any iterable of them.
    if type(nodes) is tuple and nodes and type(nodes[0]) is str:
        return [_seed(nodes)]
    return [node if type(node) is tuple and len(node) == 3 else _seed(node) for node in nodes]


def _steps(traversals: Any) -> List[Any]:
    # One step on its own, or any iterable of them.
    if isinstance(traversals, tuple) and traversals and isinstance(traversals[0], str):
        return [traversals]
    return list(traversals)


class _GraphDatabaseBase:
    _native_class: Any = None
    _passed: Tuple[str, ...] = _PASSED

    def __init__(self, native: Any, names: Optional[GraphSchemaNames]) -> None:
        if not isinstance(native, self._native_class):
            raise TypeError(f"{type(self).__name__} wraps a native database; use build() or load()")
        self._db = native
        self._names = names
        # The native bound methods themselves, so calls go straight through.
        for name in self._passed:
            setattr(self, name, getattr(native, name))

    @classmethod
    def load(cls, path: Any, *, concurrency: Concurrency = "wait") -> Any:
        """Loads a saved database (see ``docs/persistence.md``); by default its
        calls wait for conflicting ones in other threads."""
        return cls(cls._native_class.load(path, concurrency=concurrency), GraphSchemaNames.from_directory(path))

    @classmethod
    def validate(cls, path: Any) -> None:
        """Verifies a saved database without changing it."""
        cls._native_class.validate(path)

    def query_nodes(
        self,
        nodes: Union[Seed, Iterable[Seed]],
        traversals: Union[StepLike, Iterable[StepLike]] = (),
        limits: LimitsLike = None,
        *,
        max_hops: Optional[int] = None,
        max_visited: Optional[int] = None,
        max_results: Optional[int] = None,
        max_working_bytes: Optional[int] = None,
        strict: bool = True,
        cancellation: Optional[_native._GraphCancellationToken] = None,
        timeout_ms: Optional[int] = None,
    ) -> _native._GraphSelection:
        """The nodes reached from the seed ``nodes`` (one ``(node type,
        record id[, chunk key])`` or a list) by the ``traversals`` (one
        ``Step`` or a list), run in order, each from the previous step's
        results.

        ``limits`` is a ``Limits`` (defaults: ``Limits()``); a keyword limit
        replaces its field. With ``strict`` (the default) the seeds' node
        types and the steps' relationships are checked against the schema
        first, and a seed that does not exist or a limit above its cap is
        named in the error; ``strict=False`` runs the native query as is.
        """
        seeds = _seeds(nodes)
        steps = _steps(traversals)
        bounds = limits_tuple(limits, max_hops, max_visited, max_results, max_working_bytes)
        names = self._names
        if strict and names is not None:
            node_types = names.node_types
            for seed in seeds:
                if type(seed) is tuple and seed and seed[0] not in node_types:
                    names.check_node_type(seed[0])
            names.check_steps(steps)
        return self._run(self._db.query_nodes, strict, steps, bounds, seeds, steps, bounds,
                         cancellation=cancellation, timeout_ms=timeout_ms)

    def query_equals(
        self,
        node_type: str,
        field: Union[str, Sequence[str]],
        values: Union[str, int, bool, Sequence[Union[str, int, bool]]],
        traversals: Union[StepLike, Iterable[StepLike]] = (),
        limits: LimitsLike = None,
        *,
        max_hops: Optional[int] = None,
        max_visited: Optional[int] = None,
        max_results: Optional[int] = None,
        max_working_bytes: Optional[int] = None,
        strict: bool = True,
        cancellation: Optional[_native._GraphCancellationToken] = None,
        timeout_ms: Optional[int] = None,
    ) -> _native._GraphSelection:
        """``query_nodes`` seeded by the nodes of ``node_type`` whose queryable
        ``field`` (a name or a path of names) equals any of ``values`` (one
        value or a list)."""
        path = [field] if isinstance(field, str) else list(field)
        wanted = [values] if isinstance(values, (str, int, bool)) else list(values)
        steps = _steps(traversals)
        bounds = limits_tuple(limits, max_hops, max_visited, max_results, max_working_bytes)
        if strict and self._names is not None:
            self._names.check_node_type(node_type)
            self._names.check_steps(steps)
        return self._run(self._db.query_equals, strict, steps, bounds, node_type, path, wanted, steps,
                         bounds, cancellation=cancellation, timeout_ms=timeout_ms)

    @staticmethod
    def _run(query: Any, strict: bool, steps: List[Any], bounds: Any, *args: Any,
             **controls: Any) -> _native._GraphSelection:
        """Runs the native query; with ``strict``, a refusal the engine words
        tersely (a missing seed, a limit above its cap) is explained."""
        try:
            return query(*args, **controls)  # type: ignore[no-any-return]
        except _native.GraphQueryError as error:
            if strict:
                explain_failure(error, steps, bounds)
            raise

    # Documentation and types of the methods __init__ binds to the native ones.
    def save(self, path: Any) -> GraphFileSizes:
        """Saves a new generation to the directory ``path``; returns the file sizes."""
        return self._db.save(path)  # type: ignore[no-any-return]

    def project_candidates(self, selection: _native._GraphSelection, *, where: Optional[dict[str, Any]] = None) -> CandidateProjection:
        """The chunks the selection's nodes project onto, filtered by ``where``."""
        return self._db.project_candidates(selection, where=where)  # type: ignore[no-any-return]

    def records_json(self, record_ids: List[str]) -> str:
        """The records of these ids, as records JSON text."""
        return self._db.records_json(record_ids)  # type: ignore[no-any-return]

    def chunks_json(self, chunk_ids: List[int]) -> str:
        """The chunks of these ids, as JSON text."""
        return self._db.chunks_json(chunk_ids)  # type: ignore[no-any-return]

    def close(self) -> None:
        """Releases the database and its lease; later calls raise."""
        self._db.close()

    @property
    def closed(self) -> bool:
        return bool(self._db.closed)

    @property
    def concurrency(self) -> Concurrency:
        """``"wait"`` or ``"raise"``: what a call that conflicts with another
        thread's does (``load`` and the public builders default to waiting)."""
        return self._db.concurrency  # type: ignore[no-any-return]

    def __len__(self) -> int:
        return len(self._db)

    def __repr__(self) -> str:
        return repr(self._db)

    def __enter__(self) -> Any:
        return self

    def __exit__(self, *args: object) -> None:
        self._db.close()


class GraphDatabase(_GraphDatabaseBase):
    """A graph over records, built by ``GraphDatabaseBuilder`` or loaded;
    ``len()`` is its number of chunks."""

    _native_class = _native._GraphDatabase

    def __enter__(self) -> "GraphDatabase":
        return self

    @classmethod
    def load(cls, path: Any, *, concurrency: Concurrency = "wait") -> "GraphDatabase":
        """Loads a saved graph database (see ``docs/persistence.md``)."""
        return cls(cls._native_class.load(path, concurrency=concurrency), GraphSchemaNames.from_directory(path))


class GraphRetrievalDatabase(_GraphDatabaseBase):
    """A graph over records whose chunks carry embeddings: searches, and
    searches restricted to a selection's chunks. ``semantic_search`` is
    another name of ``search``."""

    _native_class = _native._GraphRetrievalDatabase
    _passed = _PASSED + ("search", "hybrid_search")

    def __init__(self, native: Any, names: Optional[GraphSchemaNames]) -> None:
        super().__init__(native, names)
        setattr(self, "semantic_search", native.search)

    def __enter__(self) -> "GraphRetrievalDatabase":
        return self

    @classmethod
    def load(cls, path: Any, *, concurrency: Concurrency = "wait") -> "GraphRetrievalDatabase":
        """Loads a saved graph retrieval database (see ``docs/persistence.md``)."""
        return cls(cls._native_class.load(path, concurrency=concurrency), GraphSchemaNames.from_directory(path))

    def search(
        self,
        embedding: Any,
        *,
        limit: int = 10,
        where: Optional[dict[str, Any]] = None,
        selection: Optional[_native._GraphSelection] = None,
    ) -> List[SearchHit]:
        """Exact vector search, best first; with ``selection`` only among the
        chunks its nodes project onto."""
        return self._db.search(embedding, limit=limit, where=where, selection=selection)  # type: ignore[no-any-return]

    def semantic_search(
        self,
        embedding: Any,
        *,
        limit: int = 10,
        where: Optional[dict[str, Any]] = None,
        selection: Optional[_native._GraphSelection] = None,
    ) -> List[SearchHit]:
        """Another name of ``search``."""
        return self._db.search(embedding, limit=limit, where=where, selection=selection)  # type: ignore[no-any-return]

    def hybrid_search(
        self,
        text: str,
        embedding: Any,
        *,
        limit: int = 10,
        where: Optional[dict[str, Any]] = None,
        selection: Optional[_native._GraphSelection] = None,
        vector_candidates: Optional[int] = None,
        keyword_candidates: Optional[int] = None,
        alpha: float = 0.6,
    ) -> List[HybridHit]:
        """Vector and BM25 search fused (``alpha`` 1: vector only, 0: BM25
        only); ``selection`` restricts both sides."""
        return self._db.hybrid_search(  # type: ignore[no-any-return]
            text, embedding, limit=limit, where=where, selection=selection,
            vector_candidates=vector_candidates, keyword_candidates=keyword_candidates, alpha=alpha)
