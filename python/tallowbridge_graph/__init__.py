"""tallowbridge_graph: in-process exact vector, keyword and hybrid retrieval."""

from tallowbridge_graph import _native
from tallowbridge_graph._native import (  # noqa: F401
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
from tallowbridge_graph.graph_types import TimestampMillis  # noqa: F401

__all__ = [name for name in dir(_native) if not name.startswith("__")] + ["TimestampMillis"]
