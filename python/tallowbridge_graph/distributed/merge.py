"""Routing, the global order of hits, and the merge of the shards' lists.

Every shard returns its best hits plus every further hit tied with the last
of them; the merge orders all of them by score (binary32 total order),
then document id, then position in the document, and cuts once. BM25
collection statistics of several shards are summed here too.
"""

from __future__ import annotations

import hashlib
import struct
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any

ShardedChunkId = tuple[int, int]
Hit = dict[str, Any]
Where = dict[str, Any]


def shard_of(document_id: str, shard_count: int) -> int:
    """The shard a document id belongs to among ``shard_count`` shards."""
    digest = hashlib.blake2b(document_id.encode("utf-8", "surrogatepass"), digest_size=8).digest()
    return int.from_bytes(digest, "little") % shard_count


def _order_key(score: float) -> int:
    """The binary32 total order of a score (NaN above +inf, -0 below +0) as an int."""
    bits: int = struct.unpack("<I", struct.pack("<f", score))[0]
    return (~bits & 0xFFFFFFFF) if bits & 0x80000000 else bits | 0x80000000


def _global_key(shard_hit: tuple[int, Hit]) -> tuple[int, str, int]:
    """Sort key of the merged order: score descending, document id, position."""
    _, hit = shard_hit
    return (-_order_key(hit["score"]), hit["document_id"], hit["chunk_id"])


def _merge(per_shard: Iterable[tuple[int, list[Hit]]], limit: int) -> list[tuple[int, Hit]]:
    """The best ``limit`` (shard, hit) pairs of the shards' lists."""
    pairs = [(shard, hit) for shard, hits in per_shard for hit in hits]
    pairs.sort(key=_global_key)
    return pairs[:limit]


def _cut_with_ties(hits: Sequence[Any], limit: int) -> list[Hit] | None:
    """``hits`` (a search's best ``limit + 1`` or more) cut to the best ``limit``
    plus every further hit tied with the last; None when the list may have
    been cut inside that tie and a longer one is needed."""
    if len(hits) <= limit:
        return list(hits)
    boundary = _order_key(hits[limit - 1]["score"])
    if _order_key(hits[-1]["score"]) != boundary:
        return [h for i, h in enumerate(hits) if i < limit or _order_key(h["score"]) == boundary]
    return None


def _top_with_ties(search: Callable[[int], Sequence[Any]], limit: int) -> list[Hit]:
    """The best ``limit`` hits of ``search`` plus every further hit tied with the last.

    A shard cuts its list with its own tie rule (the smaller chunk id); the
    tied hits beyond the cut let the merge apply the global one instead.
    """
    want = limit + 1
    while True:
        hits: list[Hit] = list(search(want))
        if len(hits) < want:
            return hits
        cut = _cut_with_ties(hits, limit)
        if cut is not None:
            return cut
        want *= 2


def _sum_statistics(parts: Sequence[Mapping[str, Any]]) -> dict[str, Any]:
    """The collection statistics of several shards summed (counts are integers: exact in any order)."""
    frequencies: dict[str, int] = {}
    for part in parts:
        for term, df in part["document_frequencies"].items():
            frequencies[term] = frequencies.get(term, 0) + df
    return {
        "active_chunks": sum(p["active_chunks"] for p in parts),
        "total_active_length": sum(p["total_active_length"] for p in parts),
        "document_frequencies": frequencies,
    }


def _gathered(statistics: Any, parts: Sequence[tuple[bool, Any]]) -> Any:
    """``statistics``, or the sum of every shard's ``keyword_statistics`` outcome
    when they are given instead; raises the first shard's error."""
    if not parts:
        return statistics
    values = []
    for ok, value in parts:
        if not ok:
            raise value
        values.append(value)
    return _sum_statistics(values)


def _f32(value: float) -> float:
    return float(struct.unpack("<f", struct.pack("<f", value))[0])
