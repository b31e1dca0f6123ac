"""tallowbridge_graph: in-process exact vector, keyword and hybrid retrieval.

Public names: ``Index``; the record databases ``RetrievalDatabase``,
``GraphDatabase`` and ``GraphRetrievalDatabase`` with their builders;
``GraphSelection`` and ``GraphCancellationToken`` of graph queries;
``chunk_text``; ``encode_records`` (records JSON from Python values);
``TimestampMillis``; the exception classes rooted in ``TallowbridgeError``;
and the typed dictionary shapes of ``tallowbridge_graph.dicts``.

The databases and selections are context managers (``with ... as db:``
closes on exit); ``len()`` of an index or a database is its number of live
chunks. Exceptions pickle, so they cross process pools.
"""

from tallowbridge_graph import _pickling
from tallowbridge_graph._native import (
    CorruptIndexError,
    DimensionMismatchError,
    FilterError,
    GraphCancelledError,
    GraphError,
    GraphQueryError,
    GraphTimeoutError,
    Index,
    InvalidGraphSchemaError,
    InvalidIdentityError,
    PersistenceError,
    RetrievalCapabilityUnavailableError,
    StaleGraphSelectionError,
    TallowbridgeError,
    UnsupportedFormatError,
    chunk_text,
)
from tallowbridge_graph._native import _GraphCancellationToken as GraphCancellationToken
from tallowbridge_graph._native import _GraphDatabase as GraphDatabase
from tallowbridge_graph._native import _GraphRetrievalDatabase as GraphRetrievalDatabase
from tallowbridge_graph._native import _GraphSelection as GraphSelection
from tallowbridge_graph._native import _RetrievalDatabase as RetrievalDatabase
from tallowbridge_graph.dicts import (
    AddedDocument,
    Document,
    DocumentChunk,
    HybridHit,
    KeywordHit,
    RecordBatch,
    SearchHit,
)
from tallowbridge_graph.graph_types import TimestampMillis
from tallowbridge_graph.records import (
    GraphDatabaseBuilder,
    GraphRetrievalDatabaseBuilder,
    RetrievalDatabaseBuilder,
    encode_records,
)

__version__ = "0.1.0"

__all__ = [
    "__version__",
    "Index",
    "RetrievalDatabaseBuilder",
    "RetrievalDatabase",
    "GraphDatabaseBuilder",
    "GraphDatabase",
    "GraphRetrievalDatabaseBuilder",
    "GraphRetrievalDatabase",
    "GraphSelection",
    "GraphCancellationToken",
    "chunk_text",
    "encode_records",
    "TimestampMillis",
    "Document",
    "DocumentChunk",
    "AddedDocument",
    "SearchHit",
    "KeywordHit",
    "HybridHit",
    "RecordBatch",
    "TallowbridgeError",
    "DimensionMismatchError",
    "PersistenceError",
    "FilterError",
    "UnsupportedFormatError",
    "CorruptIndexError",
    "InvalidIdentityError",
    "RetrievalCapabilityUnavailableError",
    "GraphError",
    "InvalidGraphSchemaError",
    "GraphQueryError",
    "GraphCancelledError",
    "GraphTimeoutError",
    "StaleGraphSelectionError",
]

_pickling.register()
