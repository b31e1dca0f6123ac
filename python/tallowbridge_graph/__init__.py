"""tallowbridge_graph: in-process exact vector, keyword and hybrid retrieval."""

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
from tallowbridge_graph.graph_types import TimestampMillis

__version__ = "0.1.0"

__all__ = [
    "__version__",
    "Index",
    "chunk_text",
    "TimestampMillis",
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
