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

from tallowbridge_graph import _native, _pickling

# The exception classes: the native module's __all__ lists exactly them.
from tallowbridge_graph._native import *  # noqa: F403
from tallowbridge_graph._native import chunk_text
from tallowbridge_graph._native import _GraphCancellationToken as GraphCancellationToken
from tallowbridge_graph._native import _GraphSelection as GraphSelection
from tallowbridge_graph._native import _RetrievalDatabase as RetrievalDatabase
from tallowbridge_graph.databases import GraphDatabase, GraphRetrievalDatabase
from tallowbridge_graph.dicts import (
    AddedDocument,
    Document,
    DocumentChunk,
    HybridHit,
    KeywordHit,
    RecordBatch,
    SearchHit,
    TextChunk,
)
from tallowbridge_graph.graph_query import Limits, Step
from tallowbridge_graph.graph_types import TimestampMillis
from tallowbridge_graph.index import Index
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
    "Step",
    "Limits",
    "TextChunk",
    "TimestampMillis",
    "Document",
    "DocumentChunk",
    "AddedDocument",
    "SearchHit",
    "KeywordHit",
    "HybridHit",
    "RecordBatch",
]
__all__ += _native.__all__

_pickling.register()
