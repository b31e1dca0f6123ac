"""Plain values in the public builders, named query arguments, and the
errors the public layer raises before (or instead of) the native ones."""

import datetime as dt
import json
import os

import pytest

import tallowbridge_graph as tg
from tallowbridge_graph.values import tagged_value

UTC = dt.timezone.utc

SCHEMA = {
    "version": 1,
    "record_nodes": [
        {"record_type": "paper", "node_type": "Paper", "queryable_fields": [["venue"]]},
        {"record_type": "author", "node_type": "Author", "queryable_fields": []},
    ],
    "relationships": [
        {"relationship_type": "cites", "source_node_type": "Paper", "target_node_type": "Paper",
         "source_field": ["cites"], "cardinality": "Many", "missing_target": "OmitEdge",
         "duplicate_references": "Deduplicate", "allow_self_edge": False, "inverse_relationship": "cited_by"},
        {"relationship_type": "wrote", "source_node_type": "Author", "target_node_type": "Paper",
         "source_field": ["papers"], "cardinality": "Many", "missing_target": "Error",
         "duplicate_references": "Error", "allow_self_edge": False, "inverse_relationship": None},
    ],
    "chunk_nodes": None,
}


@pytest.mark.parametrize(
    "plain, tagged",
    [
        ("ACL", {"String": "ACL"}),
        ("Null", {"String": "Null"}),  # a str is always a String
        (None, "Null"),
        (True, {"Bool": True}),  # bool before int
        (2020, {"I64": 2020}),
        (1.5, {"F64": 1.5}),
        (["p2", 3], {"List": [{"String": "p2"}, {"I64": 3}]}),
        (("p2",), {"List": [{"String": "p2"}]}),
        ({"a": [None]}, {"Map": {"a": {"List": ["Null"]}}}),
        ({"I64": 5}, {"I64": 5}),  # already tagged
        ({"List": ["x"]}, {"List": [{"String": "x"}]}),  # tagged, items mapped
        ({"Map": {"I64": 5}}, {"Map": {"I64": {"I64": 5}}}),  # a plain map of the tagged shape
        ({"I64": 5, "n": 1}, {"Map": {"I64": {"I64": 5}, "n": {"I64": 1}}}),  # two keys: a map
        ({"Integer": 5}, {"Map": {"Integer": {"I64": 5}}}),  # not a field tag
        (tg.TimestampMillis(-1500), {"I64": -1500}),
        (dt.datetime(1970, 1, 1, 1, 0, 1, tzinfo=dt.timezone(dt.timedelta(hours=1))), {"I64": 1000}),
    ],
)
def test_plain_field_values_map_to_tagged_ones(plain, tagged):
    assert tagged_value(plain) == tagged


def plain_records():
    stamp = dt.datetime(2024, 5, 1, 12, 0, tzinfo=UTC)
    return [
        {"id": "ada", "record_type": "author", "fields": {"papers": ["p1", "p2"], "born": None}},
        {"record": {"id": "p1", "record_type": "paper", "content": "Attention over graphs",
                    "fields": {"venue": "ACL", "cites": ["p2"], "year": 2020, "score": 0.5,
                               "open": True, "at": stamp, "meta": {"pages": 12}}},
         "projected_metadata": {"lang": "en", "year": 2020, "open": True, "score": 0.5,
                                "at": tg.TimestampMillis(1714564800000)},
         "chunks": [{"key": "abs", "text": "graph attention", "metadata": {"part": "abstract", "at": stamp}}]},
        {"id": "p2", "record_type": "paper", "content": "Message passing", "fields": {"venue": {"String": "ICML"}}},
    ]


def tagged_records():
    return [
        {"record": {"id": "ada", "record_type": "author", "content": None,
                    "fields": {"papers": {"List": [{"String": "p1"}, {"String": "p2"}]}, "born": "Null"}},
         "chunks": []},
        {"record": {"id": "p1", "record_type": "paper", "content": "Attention over graphs",
                    "fields": {"venue": {"String": "ACL"}, "cites": {"List": [{"String": "p2"}]},
                               "year": {"I64": 2020}, "score": {"F64": 0.5}, "open": {"Bool": True},
                               "at": {"I64": 1714564800000}, "meta": {"Map": {"pages": {"I64": 12}}}}},
         "projected_metadata": {"lang": {"String": "en"}, "year": {"Integer": 2020}, "open": {"Boolean": True},
                                "score": {"Float": 0.5}, "at": {"TimestampMillis": 1714564800000}},
         "chunks": [{"key": "abs", "text": "graph attention",
                     "metadata": {"part": {"String": "abstract"}, "at": {"TimestampMillis": 1714564800000}}}]},
        {"record": {"id": "p2", "record_type": "paper", "content": "Message passing",
                    "fields": {"venue": {"String": "ICML"}}}, "chunks": []},
    ]


def snapshot_files(root):
    """The saved files by path inside their snapshot (snapshot names hold times)."""
    out = {}
    for directory, _, names in os.walk(os.path.join(root, ".snapshots")):
        for name in names:
            if name != ".lease":
                path = os.path.join(directory, name)
                inner = os.path.relpath(path, root).split(os.sep, 2)[2]
                with open(path, "rb") as f:
                    out[inner] = f.read()
    return out


def test_plain_records_and_schema_save_the_bytes_of_their_tagged_equivalents(tmp_path):
    plain = tg.GraphDatabaseBuilder("papers", SCHEMA)  # the schema as a dict
    plain.add_records(plain_records()[:2])
    plain.upsert_record(plain_records()[2])  # one record on its own
    tagged = tg.GraphDatabaseBuilder("papers", json.dumps(SCHEMA))
    tagged.add(json.dumps(tagged_records()[:2]))
    tagged.upsert_record(json.dumps(tagged_records()[2:]))
    plain.build().save(tmp_path / "plain")
    tagged.build().save(tmp_path / "tagged")
    files = snapshot_files(tmp_path / "plain")
    assert files and files == snapshot_files(tmp_path / "tagged")


def test_naive_datetimes_and_unknown_types_are_refused():
    builder = tg.GraphDatabaseBuilder("papers", SCHEMA)
    with pytest.raises(ValueError, match=r"record 'p1' fields\['at'\] is a naive datetime"):
        builder.add_records({"id": "p1", "record_type": "paper", "fields": {"at": dt.datetime(2024, 1, 1)}})
    with pytest.raises(ValueError, match=r"chunk 'k' metadata\['at'\] is a naive datetime"):
        builder.add_records({"record": {"id": "p1", "record_type": "paper"},
                             "chunks": [{"key": "k", "text": "t", "metadata": {"at": dt.datetime(2024, 1, 1)}}]})
    with pytest.raises(TypeError, match=r"fields\['x'\] has type object"):
        builder.add_records({"id": "p1", "record_type": "paper", "fields": {"x": object()}})
    assert len(builder.build()) == 0


def database():
    builder = tg.GraphDatabaseBuilder("papers", SCHEMA)
    builder.add_records(plain_records())
    return builder.build()


def test_steps_and_limits_have_names_and_defaults():
    db = database()
    assert tg.Step("cites") == ("cites", "outgoing", 1, 1)
    assert tg.Limits() == (16, 100_000, 10_000, 64 << 20)
    by_tuple = db.query_nodes([("Author", "ada", None)], [("wrote", "outgoing", 1, 1), ("cites", "outgoing", 0, 2)],
                              (3, 100_000, 1_000, 1 << 24)).materialize()
    by_name = db.query_nodes([("Author", "ada")], [tg.Step("wrote"), tg.Step("cites", min_hops=0, max_hops=2)],
                             tg.Limits(max_results=1_000), max_hops=3).materialize()
    assert by_name == by_tuple and by_tuple["trace"]["result_count"] == 2
    # A keyword limit replaces its field: one result at most.
    assert db.query_nodes([("Author", "ada")], [tg.Step("wrote")], max_results=1).materialize()["truncated"] == "MaxResults"
    assert db.query_equals("Paper", "venue", "ACL").materialize()["trace"]["result_count"] == 1
    # One seed and one step need no list.
    one = db.query_nodes(("Author", "ada"), tg.Step("wrote")).materialize()
    assert one == db.query_nodes([("Author", "ada", None)], [tg.Step("wrote")]).materialize()
    assert one["trace"]["result_count"] == 2


DECLARED = "declared relationships: 'cited_by', 'cites', 'wrote'"


@pytest.mark.parametrize(
    "query, message, cause",
    [
        (lambda db: db.query_nodes([("Author", "ada")], [tg.Step("wrote"), tg.Step("citez")]),
         f"invalid graph query: relationship 'citez' is not declared in the schema; {DECLARED}", None),
        (lambda db: db.query_equals("Paper", "venue", "ACL", [("cited", "incoming", 1, 1)]),
         f"invalid graph query: relationship 'cited' is not declared in the schema; {DECLARED}", None),
        (lambda db: db.query_nodes([("Modul", "p1")], []),
         "invalid graph query: node type 'Modul' is not declared in the schema; "
         "declared node types: 'Author', 'Paper'", None),
        (lambda db: db.query_equals("Modul", "venue", "ACL"),
         "invalid graph query: node type 'Modul' is not declared in the schema; "
         "declared node types: 'Author', 'Paper'", None),
        (lambda db: db.query_nodes([("Paper", "ada")], []),
         "invalid graph query: seed record 'ada' does not exist as a node of type 'Paper'", "is unavailable"),
        (lambda db: db.query_nodes([("Paper", "p1", "abs")], []),
         "invalid graph query: seed chunk 'abs' of record 'p1' does not exist as a node of type 'Paper'",
         "is unavailable"),
        (lambda db: db.query_nodes([("Paper", "p1")], [], max_hops=65, max_results=200_000),
         "graph query limit exceeds the engine safety cap: max_hops 65 exceeds its cap 64; "
         "max_results 200,000 exceeds its cap 100,000", "one or more caller limits exceed hard safety caps"),
    ],
)
def test_queries_fail_early_and_say_what_is_wrong(tmp_path, query, message, cause):
    built = database()
    built.save(tmp_path / "db")
    # A loaded database knows its schema as well.
    for db in (built, tg.GraphDatabase.load(tmp_path / "db")):
        with pytest.raises(tg.GraphQueryError) as raised:
            query(db)
        assert str(raised.value) == message
        if cause is None:
            assert raised.value.__cause__ is None
        else:
            assert type(raised.value.__cause__) is tg.GraphQueryError and cause in str(raised.value.__cause__)


def test_strict_false_runs_the_native_query_unchecked():
    db = database()
    selection = db.query_nodes([("Author", "ada")], [tg.Step("citez")], strict=False)
    assert selection.materialize()["matches"] == []
    with pytest.raises(tg.GraphQueryError, match=r"^invalid graph query: seed node NodeId .* is unavailable$"):
        db.query_nodes([("Paper", "ada")], [], strict=False)
    # Zero limits keep the native error.
    with pytest.raises(tg.GraphQueryError, match="limits must be positive"):
        db.query_nodes([("Paper", "p1")], [], max_visited=0)


def test_add_records_refuses_an_unmapped_record_type_before_adding_anything():
    builder = tg.GraphDatabaseBuilder("papers", SCHEMA)
    records = plain_records()[2:] + [{"id": "q", "record_type": "poster"}]
    with pytest.raises(tg.GraphError) as raised:
        builder.add_records(records)
    assert type(raised.value) is tg.GraphError
    assert str(raised.value) == "invalid graph record 'q': record type 'poster' has no node mapping"
    assert len(builder.build()) == 0


@pytest.mark.parametrize("embedded", [False, True])
def test_a_failed_build_keeps_every_record(embedded):
    make = (lambda: tg.GraphRetrievalDatabaseBuilder("papers", SCHEMA, encoding="f32")) if embedded else (
        lambda: tg.GraphDatabaseBuilder("papers", SCHEMA))

    def upsert(builder, record):
        if not embedded:
            return builder.upsert_record(record)
        return builder.upsert_record(record, [0.1, 0.2, 0.3] if record.get("content") else None)

    builder = make()
    upsert(builder, {"id": "ada", "record_type": "author", "fields": {"papers": ["p1", "p9"]}})
    upsert(builder, {"id": "p1", "record_type": "paper", "content": "graphs", "fields": {"venue": "ACL"}})
    with pytest.raises(tg.GraphError, match="references missing target 'p9'"):
        builder.build()
    with pytest.raises(tg.GraphError, match="references missing target 'p9'"):
        builder.build()  # the same records, the same error
    upsert(builder, {"id": "ada", "record_type": "author", "fields": {"papers": ["p1"]}})
    db = builder.build()
    assert len(db) == 1 and json.loads(db.records_json(["ada"]))[0]["fields"]["papers"] == {"List": [{"String": "p1"}]}
    with pytest.raises(RuntimeError, match="already been consumed"):
        builder.build()


def test_a_failed_build_keeps_what_a_failed_add_left():
    builder = tg.GraphRetrievalDatabaseBuilder("papers", SCHEMA, encoding="f32")
    paper = {"id": "p1", "record_type": "paper", "chunks": [{"key": "k", "text": "graphs", "embedding": [1.0, 0.0]}]}
    short = {"id": "p2", "record_type": "paper", "chunks": [{"key": "k", "text": "passing", "embedding": [1.0]}]}
    with pytest.raises(tg.DimensionMismatchError):
        builder.add_records([paper, short])  # adds p1, then refuses p2
    builder.upsert_record({"id": "ada", "record_type": "author", "fields": {"papers": ["p9"]}})
    with pytest.raises(tg.GraphError, match="missing target 'p9'"):
        builder.build()
    builder.upsert_record({"id": "ada", "record_type": "author", "fields": {"papers": ["p1"]}})
    assert repr(builder.build()).endswith("records=2, chunks=1, nodes=2, edges=1)")


def test_retrieval_builder_takes_plain_records():
    builder = tg.RetrievalDatabaseBuilder("notes", encoding="f32")
    builder.add_records({"id": "r1", "record_type": "Note", "fields": {"year": 2024}})  # no chunks
    builder.add_records({"record": {"id": "r2", "record_type": "Note"}, "projected_metadata": {"lang": "en"},
                         "chunks": [{"key": "b", "text": "the bridge", "embedding": [1.0, 0.0]}]})
    builder.add_records([{"id": "r3", "record_type": "Note", "projected_metadata": {"lang": "de"},  # chunks beside
                          "chunks": [{"key": "b", "text": "die Brücke", "embedding": [0.0, 1.0]}]}])
    db = builder.build()
    hits = [db.semantic_search(q, limit=1)[0] for q in ([1.0, 0.0], [0.0, 1.0])]
    assert [(h["document_id"], h["metadata"]) for h in hits] == [("r2", {"lang": "en"}), ("r3", {"lang": "de"})]
