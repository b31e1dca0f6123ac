"""Records JSON from Python values, and the public builders that take them.

The native builders read records JSON text. ``encode_records`` writes that
text from Python records (dicts in the records JSON shape) whose embeddings may
be NumPy arrays or any other iterable of numbers; the builders' ``add_records``
takes records with plain values (see ``tallowbridge_graph.values``).

A public builder keeps what it was given until ``build()`` succeeds: the
records JSON text of every ``add``/``add_records`` and the arguments of every
upsert (embeddings copied), about the size of the records JSON, on top of the
native builder's own copy. When ``build()`` fails, it replays them into a new
native builder, so a corrected record can be upserted and ``build()`` called
again; after a successful build the builder is consumed and the kept records
are released.
"""

from __future__ import annotations

import json
from collections.abc import Iterable
from collections.abc import Mapping
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

from tallowbridge_graph import _native
from tallowbridge_graph.databases import GraphDatabase, GraphRetrievalDatabase
from tallowbridge_graph.dicts import Concurrency, Encoding, Metric, Embedding, InputMetadata, PlainRecordBatch, Record, RecordBatch
from tallowbridge_graph.graph_query import GraphSchemaNames
from tallowbridge_graph.values import record_batches, schema_json

__all__ = [
    "encode_records",
    "RetrievalDatabaseBuilder",
    "GraphDatabaseBuilder",
    "GraphRetrievalDatabaseBuilder",
]


def _plain(value: Any) -> Any:
    """JSON's fallback for what it cannot write: NumPy arrays and scalars,
    ``array.array`` and ``memoryview`` become lists or numbers through
    ``tolist``; any other iterable (a tuple is already a JSON array) becomes a
    list."""
    tolist = getattr(value, "tolist", None)
    if tolist is not None:
        return tolist()
    if isinstance(value, (str, bytes, bytearray, dict)):
        raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")
    try:
        return list(value)
    except TypeError:
        raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable") from None


def encode_records(records: Iterable[RecordBatch]) -> str:
    """The records JSON text of ``records``: a list (or any iterable) of record
    batches, each ``{"record": ..., "chunks": [...], "projected_metadata": ...}``
    exactly as in records JSON, except that an ``embedding`` may be any
    iterable of numbers, such as a NumPy array of any float dtype.

    NaN and infinite embedding values are written as JSON's ``NaN`` and
    ``Infinity`` extensions, which the native reader refuses, as it would the
    same text written by hand.
    """
    if not isinstance(records, (list, tuple)):
        records = list(records)
    return json.dumps(records, default=_plain, ensure_ascii=False, separators=(",", ":"))



#: One record (a record batch, or a bare record with ``id``, ``record_type``,
#: ``fields`` and ``content``) or many, with plain or tagged values.
Records = Union[Record, PlainRecordBatch, RecordBatch, Iterable[Union[Record, PlainRecordBatch, RecordBatch]]]
#: A graph schema: a dict in the schema's JSON shape, or its JSON text.
Schema = Union[str, Mapping[str, Any]]


def _stable_embedding(embedding: Any) -> Any:
    """An embedding that reads the same when replayed: a copy of an array or a
    sequence, a list of anything else iterable."""
    if embedding is None:
        return None
    copy = getattr(embedding, "copy", None)
    if copy is not None and hasattr(embedding, "__array_interface__"):
        return copy()
    return list(embedding)


class _Builder:
    """Applies each call to a native builder and keeps it for a replay."""

    def __init__(self, make: Callable[[], Any]) -> None:
        self._make = make
        self._native = make()
        # (method, arguments, whether it raised): a call that raised may have
        # added the batches before the one it refused, and replaying it does
        # the same again.
        self._log: List[Tuple[str, Tuple[Any, ...], bool]] = []

    def _apply(self, method: str, *args: Any) -> Any:
        try:
            result = getattr(self._native, method)(*args)
        except Exception:
            self._log.append((method, args, True))
            raise
        self._log.append((method, args, False))
        return result

    def _build(self) -> Any:
        try:
            built = self._native.build()
        except BaseException:
            native = self._make()
            for method, args, raised in self._log:
                try:
                    getattr(native, method)(*args)
                except Exception:
                    if not raised:
                        raise
            self._native = native
            raise
        self._log = []
        return built

    def add(self, records_json: str) -> List[List[int]]:
        """Adds records JSON text; returns the new chunk ids of each batch."""
        return self._apply("add", records_json)  # type: ignore[no-any-return]

    @property
    def concurrency(self) -> Concurrency:
        """``"wait"`` (the default) or ``"raise"``: what a call that conflicts
        with another thread's does; the built database keeps it."""
        return self._native.concurrency  # type: ignore[no-any-return]

    def __repr__(self) -> str:
        return f"{type(self).__name__}(corpus_id={self._corpus_id!r}, kept_calls={len(self._log)})"

    _corpus_id: str = ""


class RetrievalDatabaseBuilder(_Builder):
    """Builds a ``RetrievalDatabase`` from records under a named corpus.

    ``RetrievalDatabaseBuilder(corpus_id, metric="cosine", encoding="i8")``;
    ``add_records(records)`` takes one record or many with plain values,
    ``add(records_json)`` records JSON text, ``upsert_document`` one document,
    and a successful ``build()`` consumes the builder.
    """

    def __init__(
        self, corpus_id: str, metric: Metric = "cosine", encoding: Encoding = "i8", *, concurrency: Concurrency = "wait"
    ) -> None:
        self._corpus_id = corpus_id
        super().__init__(
            lambda: _native._RetrievalDatabaseBuilder(corpus_id, metric, encoding, concurrency=concurrency)
        )

    def add_records(self, records: Records) -> List[List[int]]:
        """Adds one record or many (plain values mapped to tagged ones);
        returns the new chunk ids of each batch."""
        return self.add(encode_records(record_batches(records)))  # type: ignore[arg-type]

    def upsert_document(
        self, document_id: str, text: str, metadata: InputMetadata, embedding: Embedding
    ) -> List[int]:
        """Adds or replaces a one-chunk document; returns its chunk ids."""
        kept = dict(metadata) if isinstance(metadata, Mapping) else metadata
        return self._apply(  # type: ignore[no-any-return]
            "upsert_document", document_id, text, kept, _stable_embedding(embedding))

    @property
    def dimension(self) -> Optional[int]:
        return self._native.dimension  # type: ignore[no-any-return]

    def build(self) -> _native._RetrievalDatabase:
        """The database; the builder is consumed unless the build fails."""
        return self._build()  # type: ignore[no-any-return]


class _GraphBuilder(_Builder):
    _names: Optional[GraphSchemaNames] = None

    def _start(self, corpus_id: str, text: str, make: Callable[[], Any]) -> None:
        # The native builder judges the schema first, with its own errors.
        self._corpus_id = corpus_id
        super().__init__(make)
        self._names = GraphSchemaNames.from_json(text)

    def _batches(self, records: Records) -> List[Dict[str, Any]]:
        batches = record_batches(records)
        if self._names is not None:
            mapped = self._names.record_types
            for batch in batches:
                record = batch["record"]
                record_type = record.get("record_type")
                if isinstance(record_type, str) and record_type not in mapped:
                    raise _native.GraphError(
                        f"invalid graph record '{record.get('id')}': record type '{record_type}' has no node mapping"
                    )
        return batches

    def add_records(self, records: Records) -> List[List[int]]:
        """Adds one record or many (plain values mapped to tagged ones) after
        checking that the schema maps every record type; returns the new chunk
        ids of each batch."""
        return self.add(encode_records(self._batches(records)))  # type: ignore[arg-type]


class GraphDatabaseBuilder(_GraphBuilder):
    """Builds a ``GraphDatabase`` from records under a graph schema (a dict
    or JSON text).

    ``GraphDatabaseBuilder(corpus_id, schema)``; chunks of a graph-only
    database carry no embedding.
    """

    def __init__(self, corpus_id: str, schema: Schema, *, concurrency: Concurrency = "wait") -> None:
        text = schema_json(schema)
        self._start(corpus_id, text, lambda: _native._GraphDatabaseBuilder(corpus_id, text, concurrency=concurrency))

    def upsert_record(self, record: Union[str, Records]) -> List[int]:
        """Adds or replaces a record (its ``content`` becomes one chunk keyed
        by its id): a dict with plain or tagged values, or records JSON text;
        returns its chunk ids."""
        text = record if isinstance(record, str) else encode_records(self._batches(record))  # type: ignore[arg-type]
        return self._apply("upsert_record", text)  # type: ignore[no-any-return]

    def build(self) -> GraphDatabase:
        """The database; the builder is consumed unless the build fails."""
        return GraphDatabase(self._build(), self._names)


class GraphRetrievalDatabaseBuilder(_GraphBuilder):
    """Builds a ``GraphRetrievalDatabase``: a graph over records whose chunks
    carry embeddings.

    ``GraphRetrievalDatabaseBuilder(corpus_id, schema, metric="cosine",
    encoding="i8")``; every chunk given to ``add_records`` needs an
    ``embedding``.
    """

    def __init__(
        self,
        corpus_id: str,
        schema: Schema,
        metric: Metric = "cosine",
        encoding: Encoding = "i8",
        *,
        concurrency: Concurrency = "wait",
    ) -> None:
        text = schema_json(schema)
        self._start(
            corpus_id,
            text,
            lambda: _native._GraphRetrievalDatabaseBuilder(corpus_id, text, metric, encoding, concurrency=concurrency),
        )

    def upsert_record(self, record: Union[str, Records], embedding: Optional[Embedding] = None) -> List[int]:
        """Adds or replaces a record whose ``content`` becomes one chunk keyed
        by its id, embedded by ``embedding`` (None for a record without
        content); returns its chunk ids."""
        text = record if isinstance(record, str) else encode_records(self._batches(record))  # type: ignore[arg-type]
        return self._apply("upsert_record", text, _stable_embedding(embedding))  # type: ignore[no-any-return]

    @property
    def dimension(self) -> Optional[int]:
        return self._native.dimension  # type: ignore[no-any-return]

    def build(self) -> GraphRetrievalDatabase:
        """The database; the builder is consumed unless the build fails."""
        return GraphRetrievalDatabase(self._build(), self._names)
