"""Typed shapes of the dictionaries the package takes and returns.

These are ``TypedDict`` classes for type checkers; at run time every value is a
plain ``dict``. Keys marked optional may be left out of inputs.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any, Dict, List, Literal, Optional, SupportsFloat, SupportsIndex, TypedDict, Union

from tallowbridge_graph.graph_types import TimestampMillis

__all__ = [
    "Metric",
    "Encoding",
    "Direction",
    "ChunkStrategy",
    "Concurrency",
    "Embedding",
    "MetadataValue",
    "Metadata",
    "InputMetadata",
    "DocumentChunk",
    "Document",
    "AddedDocument",
    "VectorTrace",
    "SearchHit",
    "KeywordHit",
    "HybridTrace",
    "HybridHit",
    "FileSizeReport",
    "CompactionReport",
    "RecordJson",
    "RecordChunk",
    "RecordBatch",
    "Record",
    "PlainRecordBatch",
    "GraphNode",
    "GraphProvenance",
    "GraphPathEdge",
    "GraphMatch",
    "GraphTrace",
    "GraphResult",
    "CandidateIdentity",
    "CandidateProjection",
    "GraphFileSizes",
    "TextChunk",
]

#: How vectors are compared: cosine (rows and queries scaled to unit length)
#: or the plain dot product.
Metric = Literal["cosine", "dot_product"]
#: How vectors are stored: binary32, IEEE half, bfloat16, or one signed byte
#: per dimension with a scale per row (docs/encodings.md).
Encoding = Literal["f32", "f16", "bf16", "i8"]
#: Which way a traversal step follows a relationship.
Direction = Literal["outgoing", "incoming"]
#: How chunk_text cuts: after sentence ends (or whitespace), or at exact counts.
ChunkStrategy = Literal["sentence", "fixed"]
#: What a call does when another thread's call conflicts with it: raise
#: RuntimeError at once, or wait for it to end.
Concurrency = Literal["raise", "wait"]

# The aliases are spelled with typing's generics (not ``X | Y``) because they
# are evaluated at import time on every supported Python.

#: Any iterable of numbers: a list of floats, an ``array.array("f")``, a NumPy
#: array (a contiguous float32 one is copied in one go, others element-wise).
Embedding = Iterable[Union[SupportsFloat, SupportsIndex]]
#: A metadata value as Python passes and receives it.
MetadataValue = Union[str, int, float, bool, TimestampMillis]
#: Metadata as searches return it.
Metadata = Dict[str, MetadataValue]
#: Metadata as callers pass it: a dict whose values are MetadataValues (typed
#: loosely so that a ``dict[str, str]`` passes as well).
InputMetadata = Dict[str, Any]


class _DocumentChunkRequired(TypedDict):
    text: str
    embedding: Embedding


class DocumentChunk(_DocumentChunkRequired, total=False):
    """One chunk of a document given to ``Index.add``."""

    metadata: InputMetadata  # overrides the document's entries for this chunk


class _DocumentRequired(TypedDict):
    id: str
    chunks: List[DocumentChunk]


class Document(_DocumentRequired, total=False):
    """A document given to ``Index.add``."""

    metadata: InputMetadata  # the record's fields and every chunk's default metadata


class AddedDocument(TypedDict):
    """One entry of the list ``Index.add`` returns."""

    id: str
    chunk_ids: List[int]


class VectorTrace(TypedDict):
    vector_score: float


class SearchHit(TypedDict):
    """A hit of a vector search, best first."""

    chunk_id: int
    document_id: str
    text: str
    metadata: Metadata
    score: float
    trace: VectorTrace


class KeywordHit(TypedDict):
    """A hit of a BM25 keyword search."""

    chunk_id: int
    document_id: str
    text: str
    metadata: Metadata
    score: float
    matched_terms: List[str]


class HybridTrace(TypedDict):
    alpha: float
    vector_rank: Optional[int]
    keyword_rank: Optional[int]
    normalized_vector_score: Optional[float]
    normalized_keyword_score: Optional[float]
    matched_terms: List[str]


class HybridHit(TypedDict):
    """A hit of a hybrid search, with the trace of its fusion."""

    chunk_id: int
    document_id: str
    text: str
    metadata: Metadata
    score: float
    vector_score: Optional[float]
    keyword_score: Optional[float]
    matched_terms: List[str]
    trace: HybridTrace


class FileSizeReport(TypedDict):
    """What saving an index or a retrieval database wrote, in bytes."""

    manifest_bytes: int
    vectors_bytes: int
    chunks_bytes: int
    records_bytes: int
    bm25_bytes: int
    tombstones_bytes: int
    total_bytes: int


class CompactionReport(TypedDict):
    chunks_before: int
    chunks_after: int
    chunks_removed: int
    estimated_bytes_before: int
    estimated_bytes_after: int
    estimated_bytes_reclaimed: int


class RecordJson(TypedDict):
    """A canonical record: field values in their tagged JSON form, such as
    ``{"String": "ACL"}``, ``{"I64": 2020}`` or ``{"List": [...]}``."""

    id: str
    record_type: str
    fields: Dict[str, Any]
    content: Optional[str]


class _RecordChunkRequired(TypedDict):
    key: str
    text: str


class RecordChunk(_RecordChunkRequired, total=False):
    """A keyed chunk of a record batch."""

    embedding: Optional[Embedding]  # required by the retrieval builders
    metadata: Dict[str, Any]  # tagged values, such as {"String": "en"}


class _RecordBatchRequired(TypedDict):
    record: RecordJson
    chunks: List[RecordChunk]


class RecordBatch(_RecordBatchRequired, total=False):
    """One element of records JSON, as Python values (see ``encode_records``)."""

    projected_metadata: Dict[str, Any]  # tagged values, such as {"String": "en"}


class _RecordRequired(TypedDict):
    id: str
    record_type: str


class Record(_RecordRequired, total=False):
    """A record as the builders' ``add_records`` and ``upsert_record`` take it:
    field values plain (``"ACL"``, ``2020``, ``["p2"]``) or tagged."""

    fields: Dict[str, Any]
    content: Optional[str]  # None (the default): no content chunk


class _PlainRecordBatchRequired(TypedDict):
    record: Record


class PlainRecordBatch(_PlainRecordBatchRequired, total=False):
    """A record with its keyed chunks; metadata values plain or tagged."""

    chunks: List[RecordChunk]
    projected_metadata: Dict[str, Any]


class GraphNode(TypedDict):
    node_type: str
    record_id: str
    chunk_key: Optional[str]


class GraphProvenance(TypedDict):
    schema_rule_index: int
    source_record_id: str
    source_field: Optional[List[str]]
    derived_inverse: bool
    built_in: bool


class GraphPathEdge(TypedDict):
    relationship: str
    source: GraphNode
    target: GraphNode
    occurrence_ordinal: int
    provenance: GraphProvenance


class GraphMatch(TypedDict):
    node: GraphNode
    depth: int
    path: List[GraphPathEdge]


class GraphTrace(TypedDict):
    seed_count: int
    visited_states: int
    traversed_edges: int
    result_count: int
    diagnostics: int
    projected_chunk_count: int


class GraphResult(TypedDict):
    """What ``GraphSelection.materialize`` returns."""

    corpus_id: str
    generation: int
    matches: List[GraphMatch]
    truncated: Optional[str]  # "MaxHops", "MaxVisited", "MaxResults" or "MaxWorkingBytes"
    trace: GraphTrace


class CandidateIdentity(TypedDict):
    record_id: str
    chunk_key: str


class CandidateProjection(TypedDict):
    """What ``project_candidates`` returns."""

    candidates: List[CandidateIdentity]
    source_nodes: int
    projected_chunks_before_filter: int
    projected_chunks_after_filter: int


class GraphFileSizes(TypedDict):
    """What saving a graph database wrote, in bytes."""

    corpus_bytes: int
    schema_bytes: int
    graph_bytes: int


class TextChunk(TypedDict):
    """One chunk ``chunk_text`` returns: its text and its byte range in the
    UTF-8 encoding of the whole text."""

    text: str
    start_byte: int
    end_byte: int
