"""A small program over the public API, checked by `mypy --strict` and run
by tests/python/test_typing_example.py: NumPy arrays in (add_arrays,
search_batch, hybrid_search_batch), typed hits out, and the databases
(a retrieval database built from records with NumPy embeddings, a graph
database over the same records) saved, reloaded and closed."""

from __future__ import annotations

import json
import sys
import tempfile
from pathlib import Path

import numpy as np
import numpy.typing as npt

import tallowbridge_graph as tg
from tallowbridge_graph import HybridHit, Index, RecordBatch, SearchHit

DIMENSION = 8
TEXTS = ["stone bridge over the river", "iron railway bridge", "toll house museum", "river ferry"]


def embeddings(count: int, seed: int) -> npt.NDArray[np.float32]:
    rng = np.random.default_rng(seed)
    return rng.standard_normal((count, DIMENSION), dtype=np.float32)


def best_ids(hits: list[SearchHit]) -> list[str]:
    return [hit["document_id"] for hit in hits]


def index_with_arrays(rows: npt.NDArray[np.float32]) -> Index:
    index = tg.Index(DIMENSION, metric="cosine", encoding="f32")
    ids = [f"doc-{i}" for i in range(len(rows))]
    metadatas: list[dict[str, object] | None] = [{"year": 2020 + i} for i in range(len(rows) - 1)]
    metadatas.append(None)
    chunk_ids: list[int] = index.add_arrays(ids, TEXTS, rows, metadatas)
    assert len(chunk_ids) == len(index) == len(rows)
    return index


def batch_searches(index: Index, queries: npt.NDArray[np.float32]) -> None:
    per_query: list[list[SearchHit]] = index.search_batch(queries, limit=2)
    for row, hits in zip(queries, per_query):
        single = index.search(row, limit=2)
        assert [(h["chunk_id"], h["score"]) for h in hits] == [(h["chunk_id"], h["score"]) for h in single]
    filtered = index.search_batch(queries, limit=4, where={"year": {"$gte": 2021}})
    for hits in filtered:
        for hit in hits:
            year = hit["metadata"]["year"]  # a metadata value: str, int, float, bool or TimestampMillis
            assert isinstance(year, int) and year >= 2021

    fused: list[list[HybridHit]] = index.hybrid_search_batch(["bridge", "museum"], queries, limit=3, alpha=0.5)
    for fused_hit in fused[0]:
        keyword_rank: int | None = fused_hit["trace"]["keyword_rank"]
        vector_score: float | None = fused_hit["vector_score"]
        print(f"  {fused_hit['document_id']}: {fused_hit['score']:.3f}", keyword_rank, vector_score)


def records(rows: npt.NDArray[np.float32]) -> list[RecordBatch]:
    out: list[RecordBatch] = []
    for i, (text, row) in enumerate(zip(TEXTS, rows)):
        links = [{"String": f"r{i + 1}"}] if i + 1 < len(TEXTS) else []
        out.append(
            {
                "record": {"id": f"r{i}", "record_type": "note", "fields": {"next": {"List": links}}, "content": None},
                "projected_metadata": {"lang": {"String": "en"}},
                "chunks": [{"key": "body", "text": text, "embedding": row}],
            }
        )
    return out


SCHEMA = {
    "version": 1,
    "record_nodes": [{"record_type": "note", "node_type": "Note", "queryable_fields": []}],
    "relationships": [
        {
            "relationship_type": "next",
            "source_node_type": "Note",
            "target_node_type": "Note",
            "source_field": ["next"],
            "cardinality": "Many",
            "missing_target": "Error",
            "duplicate_references": "Deduplicate",
            "allow_self_edge": False,
            "inverse_relationship": None,
        }
    ],
    "chunk_nodes": None,
}


def databases(rows: npt.NDArray[np.float32], query: npt.NDArray[np.float32], root: Path) -> None:
    builder = tg.RetrievalDatabaseBuilder("notes", metric="cosine", encoding="i8")
    builder.add_records(records(rows))
    with builder.build() as db:
        hits: list[SearchHit] = db.semantic_search(query, limit=2, where={"lang": "en"})
        print("retrieval database:", db, best_ids(hits))
        db.save(root / "notes")
    with tg.RetrievalDatabase.load(root / "notes") as loaded:
        assert len(loaded) == len(TEXTS)
        assert best_ids(loaded.semantic_search(query, limit=2)) == best_ids(hits)

    graph_builder = tg.GraphDatabaseBuilder("notes", json.dumps(SCHEMA))
    graph_builder.add_records(
        [{**batch, "chunks": [{"key": c["key"], "text": c["text"]} for c in batch["chunks"]]} for batch in records(rows)]
    )
    with graph_builder.build() as graph:
        with graph.query_nodes([("Note", "r0", None)], [("next", "outgoing", 1, 2)], (2, 100, 100, 1 << 20)) as chosen:
            reached = [match["node"]["record_id"] for match in chosen.materialize()["matches"]]
            assert reached == ["r1", "r2"], reached
            chunks: int = graph.project_candidates(chosen)["projected_chunks_after_filter"]
            print("graph database:", graph, "reached", reached, "projecting onto", chunks, "chunks")
        # Named steps and limits, limits as keywords.
        named = graph.query_nodes([("Note", "r0")], [tg.Step("next", max_hops=2)], tg.Limits(max_hops=2), max_results=100)
        assert [m["node"]["record_id"] for m in named.materialize()["matches"]] == reached

    # Plain values: a dict schema, one record on its own, a failed build kept.
    plain = tg.GraphDatabaseBuilder("plain", SCHEMA)
    plain.upsert_record({"id": "r0", "record_type": "note", "fields": {"next": ["r1"], "year": 2024}})
    try:
        plain.build()
    except tg.GraphError:
        plain.upsert_record({"id": "r1", "record_type": "note", "content": "second"})
    with plain.build() as small:
        print("plain values:", small)


def main() -> int:
    rows = embeddings(len(TEXTS), seed=1)
    index = index_with_arrays(rows)
    print(repr(index))
    batch_searches(index, embeddings(2, seed=2))
    with tempfile.TemporaryDirectory() as tmp:
        databases(rows, rows[0], Path(tmp))
    return 0


if __name__ == "__main__":
    sys.exit(main())
