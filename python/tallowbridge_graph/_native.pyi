import os
from collections.abc import Sequence
from typing import Any, Literal, TypeAlias, TypedDict, TypeVar

import numpy.typing as npt

from tallowbridge_graph.dicts import (
    AddedDocument,
    ChunkStrategy,
    Encoding,
    Metric,
    CandidateProjection,
    CompactionReport,
    Document,
    Embedding,
    FileSizeReport,
    GraphFileSizes,
    GraphResult,
    HybridHit,
    HybridTrace,
    InputMetadata,
    KeywordHit,
    SearchHit,
    TextChunk,
)

# Any sequence or iterable of numbers, NumPy arrays included (a contiguous
# float32 array is copied in one go).
_Embedding: TypeAlias = Embedding
# A 2-D array of numbers, one row per embedding or query: a C-contiguous
# float32 array (NumPy's, or any buffer) is read in place; other dtypes,
# layouts and nested sequences are converted once by NumPy.
_Matrix: TypeAlias = npt.ArrayLike
# A str, bytes or os.PathLike path.
_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]
Where: TypeAlias = dict[str, Any]
_Concurrency: TypeAlias = Literal["raise", "wait"]
_IndexT = TypeVar("_IndexT", bound="Index")

class KeywordStatistics(TypedDict):
    active_chunks: int
    total_active_length: int
    document_frequencies: dict[str, int]

class FusedCandidate(TypedDict):
    key: int
    score: float
    vector_score: float | None
    keyword_score: float | None
    trace: HybridTrace

class Index:
    def __init__(
        self, dimension: int, metric: Metric = "cosine", encoding: Encoding = "i8", *, concurrency: _Concurrency = "raise"
    ) -> None: ...
    @property
    def concurrency(self) -> _Concurrency: ...
    @concurrency.setter
    def concurrency(self, value: _Concurrency) -> None: ...
    @property
    def dimension(self) -> int: ...
    @property
    def metric(self) -> Metric: ...
    @property
    def encoding(self) -> Encoding: ...
    @property
    def active_chunk_count(self) -> int: ...
    @property
    def total_chunk_count(self) -> int: ...
    @property
    def tombstoned_chunk_count(self) -> int: ...
    def add(self, documents: list[Document]) -> list[AddedDocument]: ...
    def delete_document(self, document_id: str) -> int: ...
    def compact(self) -> CompactionReport: ...
    def search(self, embedding: _Embedding, *, limit: int = 10, where: Where | None = None) -> list[SearchHit]: ...
    def keyword_search(self, text: str, *, limit: int = 10, where: Where | None = None) -> list[KeywordHit]: ...
    def hybrid_search(
        self,
        text: str,
        embedding: _Embedding,
        *,
        limit: int = 10,
        where: Where | None = None,
        vector_candidates: int | None = None,
        keyword_candidates: int | None = None,
        alpha: float = 0.6,
    ) -> list[HybridHit]: ...
    def keyword_statistics(self, text: str) -> KeywordStatistics:
        """The BM25 collection statistics for the terms of `text`: active_chunks, total_active_length and document_frequencies."""
    def keyword_search_with_statistics(
        self, text: str, statistics: KeywordStatistics, *, limit: int = 10, where: Where | None = None
    ) -> list[KeywordHit]:
        """keyword_search scored with the given collection statistics (for example those of several indexes summed) instead of this index's own."""
    def add_arrays(
        self,
        ids: Sequence[str],
        texts: Sequence[str],
        embeddings: _Matrix,
        metadatas: Sequence[InputMetadata | None] | None = None,
    ) -> list[int]:
        """Adds one single-chunk document per row of a 2-D float32 array; returns the new chunk ids in row order."""
    def _check_add(self, documents: list[Document]) -> tuple[int, Exception] | None:
        """What add(documents) would do on an empty index of this configuration, without doing it: None when it adds every document, else (documents added before the error or -1, the error add raises)."""
    def _check_add_arrays(
        self,
        ids: Sequence[str],
        texts: Sequence[str],
        embeddings: _Matrix,
        metadatas: Sequence[InputMetadata | None] | None = None,
    ) -> tuple[int, Exception] | None:
        """The dry run of add_arrays, as _check_add is that of add, counting rows."""
    def search_batch(
        self, queries: _Matrix, *, limit: int = 10, where: Where | None = None
    ) -> list[list[SearchHit]]:
        """Exact vector search for each row of a 2-D array; one hit list per row."""
    def hybrid_search_batch(
        self,
        texts: Sequence[str],
        queries: _Matrix,
        *,
        limit: int = 10,
        where: Where | None = None,
        vector_candidates: int | None = None,
        keyword_candidates: int | None = None,
        alpha: float = 0.6,
    ) -> list[list[HybridHit]]:
        """Hybrid search for each (text, row) pair; one hit list per query."""
    def save(self, path: _Path, *, include_bm25: bool = True) -> FileSizeReport: ...
    @staticmethod
    def load(path: _Path, *, concurrency: _Concurrency = "raise") -> Index: ...
    @staticmethod
    def _load_as(cls: type[_IndexT], path: _Path, *, concurrency: _Concurrency = "raise") -> _IndexT: ...
    @staticmethod
    def validate(path: _Path) -> None:
        """Verifies a saved index without changing it."""
    def __len__(self) -> int: ...
    def __repr__(self) -> str: ...

class _RetrievalDatabaseBuilder:
    def __init__(
        self, corpus_id: str, metric: Metric = "cosine", encoding: Encoding = "i8", *, concurrency: _Concurrency = "raise"
    ) -> None: ...
    @property
    def concurrency(self) -> _Concurrency: ...
    @concurrency.setter
    def concurrency(self, value: _Concurrency) -> None: ...
    def upsert_document(
        self, document_id: str, text: str, metadata: InputMetadata, embedding: _Embedding
    ) -> list[int]: ...
    def add(self, records_json: str) -> list[list[int]]: ...
    def build(self) -> _RetrievalDatabase: ...
    @property
    def dimension(self) -> int | None: ...

class _RetrievalDatabase:
    @property
    def concurrency(self) -> _Concurrency: ...
    @concurrency.setter
    def concurrency(self, value: _Concurrency) -> None: ...
    @staticmethod
    def load(path: _Path, *, concurrency: _Concurrency = "raise") -> _RetrievalDatabase: ...
    @staticmethod
    def validate(path: _Path) -> None: ...
    def save(self, path: _Path) -> FileSizeReport: ...
    def semantic_search(
        self, embedding: _Embedding, *, limit: int = 10, where: Where | None = None
    ) -> list[SearchHit]: ...
    def search(
        self, embedding: _Embedding, *, limit: int = 10, where: Where | None = None
    ) -> list[SearchHit]: ...
    def hybrid_search(
        self,
        text: str,
        embedding: _Embedding,
        *,
        limit: int = 10,
        where: Where | None = None,
        vector_candidates: int | None = None,
        keyword_candidates: int | None = None,
        alpha: float = 0.6,
    ) -> list[HybridHit]: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def __len__(self) -> int: ...
    def __repr__(self) -> str: ...
    def __enter__(self) -> _RetrievalDatabase: ...
    def __exit__(self, *args: object) -> None: ...

# (node type, record id, chunk key or None)
_GraphNode: TypeAlias = tuple[str, str, str | None]
# (relationship, "outgoing" or "incoming", min_hops, max_hops)
_GraphTraversal: TypeAlias = tuple[str, str, int, int]
# (max_hops, max_visited, max_results, max_working_bytes)
_GraphLimits: TypeAlias = tuple[int, int, int, int]

class _GraphCancellationToken:
    def __init__(self) -> None: ...
    def cancel(self) -> None: ...
    @property
    def cancelled(self) -> bool: ...

class _GraphSelection:
    def materialize(self) -> GraphResult: ...
    @property
    def projected_chunk_count(self) -> int: ...
    def __len__(self) -> int: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> _GraphSelection: ...
    def __exit__(self, *args: object) -> None: ...

class _GraphDatabaseBuilder:
    def __init__(self, corpus_id: str, schema_json: str, *, concurrency: _Concurrency = "raise") -> None: ...
    @property
    def concurrency(self) -> _Concurrency: ...
    @concurrency.setter
    def concurrency(self, value: _Concurrency) -> None: ...
    def add(self, records_json: str) -> list[list[int]]: ...
    def upsert_record(self, record_json: str) -> list[int]: ...
    def build(self) -> _GraphDatabase: ...

class _GraphDatabase:
    @property
    def concurrency(self) -> _Concurrency: ...
    @concurrency.setter
    def concurrency(self, value: _Concurrency) -> None: ...
    @staticmethod
    def load(path: _Path, *, concurrency: _Concurrency = "raise") -> _GraphDatabase: ...
    @staticmethod
    def validate(path: _Path) -> None: ...
    def save(self, path: _Path) -> GraphFileSizes: ...
    def query_nodes(
        self,
        nodes: list[_GraphNode],
        traversals: list[_GraphTraversal],
        limits: _GraphLimits,
        *,
        cancellation: _GraphCancellationToken | None = None,
        timeout_ms: int | None = None,
    ) -> _GraphSelection: ...
    def query_equals(
        self,
        node_type: str,
        field: list[str],
        values: list[str | int | bool],
        traversals: list[_GraphTraversal],
        limits: _GraphLimits,
        *,
        cancellation: _GraphCancellationToken | None = None,
        timeout_ms: int | None = None,
    ) -> _GraphSelection: ...
    def project_candidates(
        self, selection: _GraphSelection, *, where: Where | None = None
    ) -> CandidateProjection: ...
    def records_json(self, record_ids: list[str]) -> str: ...
    def chunks_json(self, chunk_ids: list[int]) -> str: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def __len__(self) -> int: ...
    def __repr__(self) -> str: ...
    def __enter__(self) -> _GraphDatabase: ...
    def __exit__(self, *args: object) -> None: ...

class _GraphRetrievalDatabaseBuilder:
    def __init__(
        self,
        corpus_id: str,
        schema_json: str,
        metric: Metric = "cosine",
        encoding: Encoding = "i8",
        *,
        concurrency: _Concurrency = "raise",
    ) -> None: ...
    @property
    def concurrency(self) -> _Concurrency: ...
    @concurrency.setter
    def concurrency(self, value: _Concurrency) -> None: ...
    def add(self, records_json: str) -> list[list[int]]: ...
    def upsert_record(self, record_json: str, embedding: _Embedding | None) -> list[int]: ...
    def build(self) -> _GraphRetrievalDatabase: ...
    @property
    def dimension(self) -> int | None: ...

class _GraphRetrievalDatabase:
    @property
    def concurrency(self) -> _Concurrency: ...
    @concurrency.setter
    def concurrency(self, value: _Concurrency) -> None: ...
    @staticmethod
    def load(path: _Path, *, concurrency: _Concurrency = "raise") -> _GraphRetrievalDatabase: ...
    @staticmethod
    def validate(path: _Path) -> None: ...
    def save(self, path: _Path) -> GraphFileSizes: ...
    def query_nodes(
        self,
        nodes: list[_GraphNode],
        traversals: list[_GraphTraversal],
        limits: _GraphLimits,
        *,
        cancellation: _GraphCancellationToken | None = None,
        timeout_ms: int | None = None,
    ) -> _GraphSelection: ...
    def query_equals(
        self,
        node_type: str,
        field: list[str],
        values: list[str | int | bool],
        traversals: list[_GraphTraversal],
        limits: _GraphLimits,
        *,
        cancellation: _GraphCancellationToken | None = None,
        timeout_ms: int | None = None,
    ) -> _GraphSelection: ...
    def project_candidates(
        self, selection: _GraphSelection, *, where: Where | None = None
    ) -> CandidateProjection: ...
    def records_json(self, record_ids: list[str]) -> str: ...
    def chunks_json(self, chunk_ids: list[int]) -> str: ...
    def search(
        self,
        embedding: _Embedding,
        *,
        limit: int = 10,
        where: Where | None = None,
        selection: _GraphSelection | None = None,
    ) -> list[SearchHit]: ...
    def hybrid_search(
        self,
        text: str,
        embedding: _Embedding,
        *,
        limit: int = 10,
        where: Where | None = None,
        selection: _GraphSelection | None = None,
        vector_candidates: int | None = None,
        keyword_candidates: int | None = None,
        alpha: float = 0.6,
    ) -> list[HybridHit]: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def __len__(self) -> int: ...
    def __repr__(self) -> str: ...
    def __enter__(self) -> _GraphRetrievalDatabase: ...
    def __exit__(self, *args: object) -> None: ...

def fuse_hybrid(
    vector_candidates: Sequence[tuple[int, float]],
    keyword_candidates: Sequence[tuple[int, float, list[str]]],
    *,
    limit: int = 10,
    alpha: float = 0.6,
) -> list[FusedCandidate]:
    """Fuses a vector candidate list [(key, score), ...] and a keyword candidate list [(key, score, matched_terms), ...], each best first, as Index.hybrid_search does; returns the best `limit` as dictionaries with key, score, vector_score, keyword_score and trace."""

def chunk_text(
    text: str, *, max_characters: int, overlap_characters: int = 0, strategy: ChunkStrategy = "sentence"
) -> list[TextChunk]: ...

# The names `from _native import *` brings: the exception classes, in order.
__all__ = [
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

class TallowbridgeError(Exception): ...
class DimensionMismatchError(TallowbridgeError): ...
class PersistenceError(TallowbridgeError): ...
class FilterError(TallowbridgeError): ...
class UnsupportedFormatError(TallowbridgeError): ...
class CorruptIndexError(TallowbridgeError): ...
class InvalidIdentityError(TallowbridgeError): ...
class RetrievalCapabilityUnavailableError(TallowbridgeError): ...
class GraphError(TallowbridgeError): ...
class InvalidGraphSchemaError(GraphError): ...
class GraphQueryError(GraphError): ...
class GraphCancelledError(GraphError): ...
class GraphTimeoutError(GraphError): ...
class StaleGraphSelectionError(GraphError): ...

# The file-system steps of a sharded index save. OSError for failures of the
# system, PersistenceError for a refused directory.
class _ShardedSaveLock:
    def __init__(self, root: _Path) -> None:
        """Makes `root` and takes its save lock without waiting (PersistenceError while another save holds it)."""
    def release(self) -> None: ...
    def __enter__(self) -> _ShardedSaveLock: ...
    def __exit__(self, *args: object) -> None: ...

def _sharded_generations_directory(root: _Path) -> str:
    """Makes root/.generations unless it exists and returns its path; PersistenceError unless it is a real directory."""
def _sharded_generation_name() -> str:
    """A new generation name: nanoseconds since the epoch, process id and a process-wide counter."""
def _sync_directory(path: _Path) -> None: ...
def _publish_sharded_manifest(root: _Path, data: bytes, tag: str) -> int:
    """Writes `data` to root/manifest.{tag}.tmp, flushes it, renames it over root/manifest.json and flushes root; returns len(data)."""
def _remove_old_sharded_generations(root: _Path, keep: str) -> None:
    """Removes every entry of root/.generations but `keep`, and leftover manifest.*.tmp files, never through a link."""
