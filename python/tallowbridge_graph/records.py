"""Records JSON from Python values, and the public builders that take them.

The native builders read records JSON text. ``encode_records`` writes that
text from Python records (dicts in the records JSON shape) whose embeddings may
be NumPy arrays or any other iterable of numbers; the builders' ``add_records``
is ``add(encode_records(records))``.
"""

from __future__ import annotations

import json
from collections.abc import Iterable
from typing import Any, List, Literal

from tallowbridge_graph import _native
from tallowbridge_graph.dicts import RecordBatch

Concurrency = Literal["raise", "wait"]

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


class RetrievalDatabaseBuilder(_native._RetrievalDatabaseBuilder):
    """Builds a ``RetrievalDatabase`` from records under a named corpus.

    ``RetrievalDatabaseBuilder(corpus_id, metric="cosine", encoding="i8")``;
    ``add(records_json)`` takes records JSON text, ``add_records(records)``
    the same records as Python values, ``upsert_document`` one document, and
    ``build()`` consumes the builder. Like every public builder it waits for
    conflicting calls by default (``concurrency="wait"``), and so does the
    database it builds.
    """

    def __init__(
        self, corpus_id: str, metric: str = "cosine", encoding: str = "i8", *, concurrency: Concurrency = "wait"
    ) -> None:
        super().__init__(corpus_id, metric, encoding, concurrency=concurrency)

    def add_records(self, records: Iterable[RecordBatch]) -> List[List[int]]:
        """``add`` of the records JSON that ``encode_records`` writes: returns
        the new chunk ids of each batch."""
        return self.add(encode_records(records))


class GraphDatabaseBuilder(_native._GraphDatabaseBuilder):
    """Builds a ``GraphDatabase`` from records under a graph schema (JSON text).

    ``GraphDatabaseBuilder(corpus_id, schema_json)``; chunks of a graph-only
    database carry no embedding.
    """

    def __init__(self, corpus_id: str, schema_json: str, *, concurrency: Concurrency = "wait") -> None:
        super().__init__(corpus_id, schema_json, concurrency=concurrency)

    def add_records(self, records: Iterable[RecordBatch]) -> List[List[int]]:
        """``add`` of the records JSON that ``encode_records`` writes."""
        return self.add(encode_records(records))


class GraphRetrievalDatabaseBuilder(_native._GraphRetrievalDatabaseBuilder):
    """Builds a ``GraphRetrievalDatabase``: a graph over records whose chunks
    carry embeddings.

    ``GraphRetrievalDatabaseBuilder(corpus_id, schema_json, metric="cosine",
    encoding="i8")``.
    """

    def __init__(
        self,
        corpus_id: str,
        schema_json: str,
        metric: str = "cosine",
        encoding: str = "i8",
        *,
        concurrency: Concurrency = "wait",
    ) -> None:
        super().__init__(corpus_id, schema_json, metric, encoding, concurrency=concurrency)

    def add_records(self, records: Iterable[RecordBatch]) -> List[List[int]]:
        """``add`` of the records JSON that ``encode_records`` writes; every
        chunk needs an ``embedding``."""
        return self.add(encode_records(records))
