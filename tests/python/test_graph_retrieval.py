"""The graph retrieval database: graph queries restricting semantic and hybrid
search, its builder, and its errors."""

import json
import random
import shutil

import pytest

import tallowbridge_graph as tg
from tallowbridge_graph import _native

Builder = _native._GraphRetrievalDatabaseBuilder
Database = _native._GraphRetrievalDatabase
LIMITS = (8, 100_000, 10_000, 1 << 24)

SCHEMA = json.dumps(
    {
        "version": 1,
        "record_nodes": [{"record_type": "item", "node_type": "Item", "queryable_fields": [["group"]]}],
        "relationships": [
            {
                "relationship_type": "links",
                "source_node_type": "Item",
                "target_node_type": "Item",
                "source_field": ["links"],
                "cardinality": "Many",
                "missing_target": "Error",
                "duplicate_references": "Deduplicate",
                "allow_self_edge": True,
                "inverse_relationship": "linked_from",
            }
        ],
        "chunk_nodes": None,
    }
)
WORDS = ["river", "bridge", "stone", "toll", "rail", "market", "arch", "iron"]


def item(record_id, links=(), group=0, content=None):
    return {
        "id": record_id,
        "record_type": "item",
        "fields": {"links": {"List": [{"String": t} for t in links]}, "group": {"I64": group}},
        "content": content,
    }


def random_database(rng, records=40, dimension=6):
    """Items with 0-3 embedded chunks each and random links; f32 dot products,
    so scores are exact. Returns the database, the record ids and each chunk's
    (record id, key) -> its "cid" metadata number."""
    builder = Builder("items", SCHEMA, metric="dot_product", encoding="f32")
    batches, cids = [], {}
    ids = [f"i{n:03d}" for n in range(records)]
    for n, record_id in enumerate(ids):
        chunks = []
        for k in range(rng.randrange(4)):
            cids[(record_id, f"k{k}")] = len(cids)
            chunks.append(
                {
                    "key": f"k{k}",
                    "text": " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 6))),
                    "embedding": [rng.choice([-1.0, -0.5, 0.0, 0.5, 1.0]) for _ in range(dimension)],
                    "metadata": {"cid": {"Integer": cids[(record_id, f"k{k}")]}},
                }
            )
        links = rng.sample(ids, rng.randrange(4))
        batches.append({"record": item(record_id, links, group=n % 3), "chunks": chunks})
    builder.add(json.dumps(batches))
    return builder.build(), ids, cids


def test_restricted_searches_equal_unrestricted_ones_cut_to_the_projection():
    rng = random.Random(7)
    for _ in range(12):
        state = rng.getstate()
        db, ids, cids = random_database(rng)
        # The same database built again: it searches a selection of the first
        # one afresh, without what the first one kept with the selection.
        twin_rng = random.Random()
        twin_rng.setstate(state)
        twin = random_database(twin_rng)[0]
        for _ in range(5):
            seeds = [("Item", i, None) for i in rng.sample(ids, rng.randrange(1, 4))]
            steps = [("links", rng.choice(["outgoing", "incoming"]), 0, rng.randrange(3))]
            selection = db.query_nodes(seeds, steps, LIMITS)
            projected = db.project_candidates(selection)
            selected = sorted(cids[(c["record_id"], c["chunk_key"])] for c in projected["candidates"])
            assert selection.projected_chunk_count == len(selected)
            query = [rng.choice([-1.0, 0.0, 1.0]) for _ in range(6)]
            everything = [h for h in db.search(query, limit=len(cids) + 1) if h["metadata"]["cid"] in selected]
            assert db.search(query, limit=5, selection=selection) == everything[:5]
            assert twin.search(query, limit=5, selection=selection) == everything[:5]
            # The query's own filter applies inside the selection.
            narrowed = db.search(query, limit=len(cids), where={"cid": {"$gte": 10}}, selection=selection)
            assert narrowed == [h for h in everything if h["metadata"]["cid"] >= 10]
            # Hybrid: the same as a where that selects exactly the projected
            # chunks (each search normalises over its own candidates).
            text = " ".join(rng.sample(WORDS, 2))
            for alpha in (0.0, 0.5, 1.0):
                got = db.hybrid_search(text, query, limit=4, selection=selection, alpha=alpha)
                want = db.hybrid_search(text, query, limit=4, where={"cid": {"$in": selected}}, alpha=alpha) if selected else []
                assert got == want
                assert twin.hybrid_search(text, query, limit=4, selection=selection, alpha=alpha) == want


def paper_database():
    b = Builder("papers", SCHEMA, metric="cosine", encoding="f32")
    assert b.dimension is None
    assert b.upsert_record(json.dumps([{"record": item("a", ["b"], content="stone bridge over the river"), "chunks": []}]), [1, 0, 0]) == [0]
    assert b.dimension == 3
    assert b.upsert_record(json.dumps([{"record": item("b", content="the railway arrived"), "chunks": []}]), [0, 1, 0]) == [1]
    assert b.upsert_record(json.dumps([{"record": item("c", ["a"]), "chunks": []}]), None) == []
    return b


def test_builder_rules_and_hit_dictionaries():
    b = paper_database()
    with pytest.raises(tg.GraphError) as raised:
        b.upsert_record(json.dumps([{"record": item("d"), "chunks": []}]), [1, 1, 1])
    assert str(raised.value) == "missing embedding: record 'd' has no content to pair with the embedding"
    assert type(raised.value) is tg.GraphError
    batches = [
        {"record": item("e"), "chunks": [{"key": "x", "text": "t", "embedding": [0, 0, 1]}]},
        {"record": item("f"), "chunks": [{"key": "y", "text": "t", "embedding": None}]},
    ]
    with pytest.raises(ValueError, match="^record 'f' chunk 'y' is missing an embedding$"):
        b.add(json.dumps(batches))
    with pytest.raises(tg.DimensionMismatchError):
        b.add(json.dumps([{"record": item("g"), "chunks": [{"key": "z", "text": "t", "embedding": [1, 2]}]}]))
    db = b.build()
    assert isinstance(db, Database) and b.dimension is None
    for call in (lambda: b.build(), lambda: b.add("[]"), lambda: b.upsert_record(json.dumps([{"record": item("z"), "chunks": []}]), None)):
        with pytest.raises(RuntimeError, match="^graph retrieval builder has already been consumed$"):
            call()
    assert json.loads(db.records_json(["e", "f"]))[1] is None  # the failing batch left nothing
    selection = db.query_nodes([("Item", "c", None)], [("links", "outgoing", 1, 2)], LIMITS)
    assert [m["node"]["record_id"] for m in selection.materialize()["matches"]] == ["a", "b"]
    hits = db.search([1, 0, 0], selection=selection)
    assert [h["document_id"] for h in hits] == ["a", "b"]
    assert list(hits[0]) == ["chunk_id", "document_id", "text", "metadata", "score", "trace"]
    hybrid = db.hybrid_search("railway", [1, 0, 0], selection=selection, alpha=0.5)
    assert list(hybrid[0]) == ["chunk_id", "document_id", "text", "metadata", "score", "vector_score", "keyword_score",
                               "matched_terms", "trace"]
    with pytest.raises(tg.DimensionMismatchError):
        db.search([1, 0], selection=selection)
    with pytest.raises(ValueError):
        db.hybrid_search("x", [1, 0, 0], alpha=2.0)
    with pytest.raises(TypeError, match="selection must be a _GraphSelection or None"):
        db.search([1, 0, 0], selection="all")


def test_closed_database_closed_and_stale_selections():
    db = paper_database().build()
    selection = db.query_nodes([("Item", "c", None)], [("links", "outgoing", 1, 1)], LIMITS)
    other = paper_database()
    other.upsert_record(json.dumps([{"record": item("h"), "chunks": []}]), None)
    other = other.build()
    with pytest.raises(tg.StaleGraphSelectionError, match="^stale graph generation: stale graph result belongs to corpus 'papers' generation"):
        other.search([1, 0, 0], selection=selection)
    with pytest.raises(tg.StaleGraphSelectionError):
        other.hybrid_search("stone", [1, 0, 0], selection=selection)
    selection.close()
    with pytest.raises(tg.StaleGraphSelectionError, match="^graph selection has been closed$"):
        db.search([1, 0, 0], selection=selection)
    db.close()
    with pytest.raises(tg.FilterError):  # arguments convert first
        db.search([1, 0, 0], where={"a": {"$gt": "x"}})
    for call in (
        lambda: db.search([1, 0, 0]),
        lambda: db.hybrid_search("stone", [1, 0, 0]),
        lambda: db.query_nodes([("Item", "a", None)], [], LIMITS),
        lambda: db.records_json([]),
    ):
        with pytest.raises(tg.GraphError, match="^graph retrieval database has been closed$"):
            call()


def test_core_errors_in_graph_operations_raise_the_graph_class(tmp_path):
    """A core error met inside a graph operation raises the class of its graph
    kind (plain GraphError here), not the class the core error raises alone."""

    def repeated_chunk_key():
        chunk = {"key": "k", "text": "t", "embedding": [1, 0, 0]}
        Builder("papers", SCHEMA).add(json.dumps([{"record": item("a"), "chunks": [chunk, chunk]}]))

    def index_directory_gone():
        paper_database().build().save(tmp_path / "db")
        for generation in (tmp_path / "db" / ".snapshots").iterdir():
            shutil.rmtree(generation / "retrieval")
        Database.load(tmp_path / "db")

    cases = [
        (repeated_chunk_key, "invalid ChunkKey 'k': must be unique within one record generation"),
        (index_directory_gone, None),
    ]
    for call, core_text in cases:
        with pytest.raises(tg.GraphError) as raised:
            call()
        assert type(raised.value) is tg.GraphError
        assert str(raised.value).startswith("Tallowbridge core operation failed: ")
        if core_text is not None:
            assert str(raised.value) == "Tallowbridge core operation failed: " + core_text
