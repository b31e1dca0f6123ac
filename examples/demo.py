"""Demonstration of tallowbridge on the bundled sample text.

The engine takes embeddings from the caller's own model. To stay
self-contained, this demo embeds text with a tiny hashed bag-of-words model
(good enough to show the machinery, not a real semantic model).
"""

import hashlib
import json
import math
import tempfile
from pathlib import Path

import tallowbridge_graph as tg

SAMPLE = Path(__file__).parent / "data" / "sample.txt"
DIMENSION = 64


def toy_embedding(text: str) -> list[float]:
    vector = [0.0] * DIMENSION
    for word in text.lower().split():
        word = word.strip(".,:;!?'\"()")
        if not word:
            continue
        digest = hashlib.blake2b(word.encode(), digest_size=8).digest()
        slot = int.from_bytes(digest[:4], "little") % DIMENSION
        vector[slot] += 1.0 if digest[4] & 1 else -1.0
    return vector


def preview(text: str, width: int = 70) -> str:
    text = text.replace("\n", " ")
    return text if len(text) <= width else text[: width - 3] + "..."


def show_chunks(title: str, chunks: list[dict], text: str) -> None:
    data = text.encode()
    print(f"\n== {title}: {len(chunks)} chunks")
    for i, chunk in enumerate(chunks):
        # The byte range slices the original UTF-8 text back to the chunk.
        assert data[chunk["start_byte"] : chunk["end_byte"]].decode() == chunk["text"]
        print(f"  [{i:2}] bytes {chunk['start_byte']:4}-{chunk['end_byte']:4}  {preview(chunk['text'])}")


def show_hits(title: str, hits: list[dict]) -> None:
    print(f"\n== {title}")
    for hit in hits:
        print(f"  #{hit['chunk_id']:<2} {hit['score']:.4f}  {preview(hit['text'], 60)}")
        print(f"       metadata={hit['metadata']}")
        if "trace" in hit:
            print(f"       trace={hit['trace']}")
        elif "matched_terms" in hit:
            print(f"       matched_terms={hit['matched_terms']}")


def main() -> None:
    text = SAMPLE.read_text(encoding="utf-8")
    print(f"sample text: {SAMPLE.name}, {len(text)} characters, {len(text.encode())} bytes")

    chunks = tg.chunk_text(text, max_characters=240)
    show_chunks("sentence strategy, at most 240 characters", chunks, text)
    show_chunks(
        "fixed strategy, 400 characters, windows reaching back 40 characters",
        tg.chunk_text(text, max_characters=400, overlap_characters=40, strategy="fixed"),
        text,
    )
    try:
        tg.chunk_text(text, max_characters=10, overlap_characters=10)
    except ValueError as error:
        print(f"\ninvalid options are refused: {error}")

    # One document per paragraph, its chunks embedded by the toy model.
    paragraphs = [p for p in text.split("\n\n")[1:] if p.strip()]
    index = tg.Index(DIMENSION, metric="cosine", encoding="i8")
    documents = []
    for number, paragraph in enumerate(paragraphs, start=1):
        documents.append(
            {
                "id": f"paragraph-{number}",
                "metadata": {"paragraph": number, "era": "modern" if number >= 4 else "historic"},
                "chunks": [
                    {"text": c["text"], "embedding": toy_embedding(c["text"]), "metadata": {"start_byte": c["start_byte"]}}
                    for c in tg.chunk_text(paragraph, max_characters=240)
                ],
            }
        )
    added = index.add(documents)
    print(f"\nindexed {index.active_chunk_count} chunks of {len(added)} documents (dimension {index.dimension}, i8)")

    question = "when did the railway bridge open"
    show_hits(f"vector search: {question!r}", index.search(toy_embedding(question), limit=3))
    show_hits("keyword search: 'toll house museum'", index.keyword_search("toll house museum", limit=3))
    show_hits(
        f"hybrid search (alpha 0.5): {question!r}",
        index.hybrid_search(question, toy_embedding(question), limit=3, alpha=0.5),
    )
    show_hits(
        "filtered keyword search: 'bridge' where era = historic and paragraph >= 2",
        index.keyword_search("bridge", limit=3, where={"era": "historic", "paragraph": {"$gte": 2}}),
    )

    removed = index.delete_document("paragraph-1")
    report = index.compact()
    print(f"\ndeleted paragraph-1 ({removed} chunks); compaction: {report}")

    # A crash-safe, checksummed snapshot: save, verify, load, search again.
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "demo-index"
        sizes = index.save(path)
        print(f"\nsaved to {path.name}: {sizes}")
        tg.Index.validate(path)
        loaded = tg.Index.load(path)
        print(f"validated and loaded: {loaded.active_chunk_count} live chunks")
        show_hits(
            "loaded index, keyword search: 'toll house museum'",
            loaded.keyword_search("toll house museum", limit=2),
        )

    # A record database: canonical records with keyed, embedded chunks, given
    # as records JSON, built once under a named corpus, then searched.
    batches = []
    for number, paragraph in enumerate(paragraphs, start=1):
        pieces = tg.chunk_text(paragraph, max_characters=240)
        batches.append(
            {
                "record": {
                    "id": f"paragraph-{number}",
                    "record_type": "Paragraph",
                    "fields": {"number": {"I64": number}},
                    "content": None,
                },
                "projected_metadata": {"paragraph": {"Integer": number}},
                "chunks": [
                    {"key": f"piece-{i}", "text": piece["text"], "embedding": toy_embedding(piece["text"])}
                    for i, piece in enumerate(pieces)
                ],
            }
        )
    builder = tg.RetrievalDatabaseBuilder("bridge-history", metric="cosine", encoding="f16")
    chunk_ids = builder.add_records(batches)  # records JSON as Python values
    print(f"\nretrieval database: {len(batches)} records, chunk ids per record {chunk_ids}, dimension {builder.dimension}")
    database = builder.build()
    print(database)
    show_hits(
        f"retrieval database, hybrid search: {question!r}",
        database.hybrid_search(question, toy_embedding(question), limit=2, where={"paragraph": {"$gte": 2}}),
    )
    with tempfile.TemporaryDirectory() as directory:
        database.save(directory)
        with tg.RetrievalDatabase.load(directory) as reopened:
            same = reopened.semantic_search(toy_embedding(question)) == database.semantic_search(toy_embedding(question))
        print(f"saved and reloaded the database: same hits = {same}")
    database.close()

    graph_demo(paragraphs)


# Places the sample text talks about, and which of them stand next to which.
PLACES = {
    "river": ("water", []),
    "stone-bridge": ("crossing", ["river", "toll-house"]),
    "toll-house": ("building", ["stone-bridge"]),
    "railway-bridge": ("crossing", ["river"]),
    "market-square": ("square", ["stone-bridge"]),
}
MENTIONS = {
    "stone-bridge": ["stone", "arches", "piers"],
    "toll-house": ["toll house"],
    "railway-bridge": ["railway", "lattice"],
    "river": ["river"],
    "market-square": ["market"],
}


def graph_demo(paragraphs: list[str]) -> None:
    """A typed property graph over paragraphs and the places they mention."""

    def many(ids: list[str]) -> dict:
        return {"List": [{"String": i} for i in ids]}

    def relationship(name: str, source: str, target: str, field: str, inverse: str | None) -> dict:
        return {
            "relationship_type": name,
            "source_node_type": source,
            "target_node_type": target,
            "source_field": [field],
            "cardinality": "Many",
            "missing_target": "Error",
            "duplicate_references": "Deduplicate",
            "allow_self_edge": False,
            "inverse_relationship": inverse,
        }

    schema = {
        "version": 1,
        "record_nodes": [
            {"record_type": "paragraph", "node_type": "Paragraph", "queryable_fields": [["number"]]},
            {"record_type": "place", "node_type": "Place", "queryable_fields": [["kind"]]},
        ],
        "relationships": [
            relationship("mentions", "Paragraph", "Place", "mentions", "mentioned_in"),
            relationship("next_to", "Place", "Place", "next_to", None),
        ],
        "chunk_nodes": None,
    }
    builder = tg.GraphDatabaseBuilder("bridge-graph", json.dumps(schema))
    for place, (kind, near) in PLACES.items():
        builder.upsert_record(json.dumps([{"record": {
            "id": place, "record_type": "place", "content": None,
            "fields": {"kind": {"String": kind}, "next_to": many(near)}}, "chunks": []}]))
    for number, paragraph in enumerate(paragraphs, start=1):
        lower = paragraph.lower()
        mentioned = [place for place, words in MENTIONS.items() if any(w in lower for w in words)]
        # A record with content gets one chunk, keyed by the record id.
        builder.upsert_record(json.dumps([{
            "record": {"id": f"paragraph-{number}", "record_type": "paragraph", "content": paragraph,
                       "fields": {"number": {"I64": number}, "mentions": many(mentioned)}},
            "projected_metadata": {"paragraph": {"Integer": number}},
            "chunks": []}]))
    graph = builder.build()
    print(f"\ngraph database: {len(PLACES)} places, {len(paragraphs)} paragraphs")

    def show(title: str, selection) -> None:
        result = selection.materialize()
        print(f"\n== {title}: {len(result['matches'])} matches, truncated={result['truncated']}")
        print(f"   trace={result['trace']}")
        for match in result["matches"]:
            steps = " ; ".join(
                f"{e['source']['record_id']} -{e['relationship']}-> {e['target']['record_id']}" for e in match["path"]
            )
            print(f"  {match['node']['node_type']:9} {match['node']['record_id']:15} depth {match['depth']}  {steps}")

    # Two hops: the paragraphs that mention the toll house, then every place
    # those paragraphs mention.
    show(
        "places mentioned alongside the toll house",
        graph.query_nodes(
            [("Place", "toll-house", None)],
            [("mentions", "incoming", 1, 1), ("mentions", "outgoing", 1, 1)],
            (2, 10_000, 100, 1 << 20),
            timeout_ms=1_000,
        ),
    )
    # Seeds chosen by a queryable field, then up to two next_to hops.
    crossings = graph.query_equals(
        "Place", ["kind"], ["crossing"], [("next_to", "outgoing", 0, 2)], (2, 10_000, 100, 1 << 20)
    )
    show("places within two next_to hops of a crossing", crossings)
    # The paragraphs that mention the railway bridge, as chunks to search.
    railway = graph.query_nodes([("Place", "railway-bridge", None)], [("mentioned_in", "outgoing", 1, 1)], (1, 100, 100, 1 << 16))
    projected = graph.project_candidates(railway, where={"paragraph": {"$gte": 3}})
    print(f"\nchunks of paragraphs that mention the railway bridge (paragraph >= 3): {projected}")
    try:
        graph.query_nodes([("Place", "railway-bridge", None)], [("mentions", "sideways", 1, 1)], (1, 1, 1, 64))
    except tg.GraphQueryError as error:
        print(f"bad queries are refused: {error}")
    graph.close()

    # The same graph over a retrieval database: paragraph chunks carry
    # embeddings, and a traversal's result restricts the next search.
    retrieval = tg.GraphRetrievalDatabaseBuilder("bridge-graph-search", json.dumps(schema), metric="cosine", encoding="f32")
    for place, (kind, near) in PLACES.items():
        retrieval.upsert_record(json.dumps([{"record": {
            "id": place, "record_type": "place", "content": None,
            "fields": {"kind": {"String": kind}, "next_to": many(near)}}, "chunks": []}]), None)
    for number, paragraph in enumerate(paragraphs, start=1):
        lower = paragraph.lower()
        mentioned = [place for place, words in MENTIONS.items() if any(w in lower for w in words)]
        pieces = tg.chunk_text(paragraph, max_characters=240)
        retrieval.add(json.dumps([{
            "record": {"id": f"paragraph-{number}", "record_type": "paragraph", "content": None,
                       "fields": {"number": {"I64": number}, "mentions": many(mentioned)}},
            "projected_metadata": {"paragraph": {"Integer": number}},
            "chunks": [{"key": f"piece-{i}", "text": p["text"], "embedding": toy_embedding(p["text"])}
                       for i, p in enumerate(pieces)]}]))
    searchable = retrieval.build()
    near_railway = searchable.query_nodes(
        [("Place", "railway-bridge", None)], [("mentioned_in", "outgoing", 1, 1)], (1, 1000, 100, 1 << 16))
    print(f"\nneighbourhood of the railway bridge: {near_railway.projected_chunk_count} chunks")
    question = "what does the museum collection hold"
    show_hits(
        f"hybrid search restricted to it: {question!r}",
        searchable.hybrid_search(question, toy_embedding(question), limit=2, selection=near_railway, alpha=0.5),
    )
    with tempfile.TemporaryDirectory() as directory:
        sizes = searchable.save(directory)
        tg.GraphRetrievalDatabase.validate(directory)
        reopened = tg.GraphRetrievalDatabase.load(directory)
        again = reopened.query_nodes(
            [("Place", "railway-bridge", None)], [("mentioned_in", "outgoing", 1, 1)], (1, 1000, 100, 1 << 16))
        same = reopened.hybrid_search(question, toy_embedding(question), limit=2, selection=again, alpha=0.5) == \
            searchable.hybrid_search(question, toy_embedding(question), limit=2, selection=near_railway, alpha=0.5)
        print(f"\nsaved the graph retrieval database ({sizes}), validated and reloaded it: same hits = {same}")
        reopened.close()
    searchable.close()


if __name__ == "__main__":
    main()
