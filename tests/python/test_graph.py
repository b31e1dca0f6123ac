"""The graph database classes: building, queries, selections, projections,
cancellation and time-outs, borrows, and the error conversion."""

import json

import pytest

import tallowbridge_graph as tg
from tallowbridge_graph import _native

Builder = _native._GraphDatabaseBuilder
Database = _native._GraphDatabase
Token = _native._GraphCancellationToken

LIMITS = (8, 1000, 100, 1 << 20)


def relationship(name, source, target, field, inverse=None, cardinality="Many", missing="Error"):
    return {
        "relationship_type": name,
        "source_node_type": source,
        "target_node_type": target,
        "source_field": [field],
        "cardinality": cardinality,
        "missing_target": missing,
        "duplicate_references": "Error",
        "allow_self_edge": False,
        "inverse_relationship": inverse,
    }


SCHEMA = json.dumps(
    {
        "version": 1,
        "record_nodes": [
            {"record_type": "paper", "node_type": "Paper", "queryable_fields": [["venue"], ["year"], ["open"]]},
            {"record_type": "author", "node_type": "Author", "queryable_fields": [["name"]]},
        ],
        "relationships": [
            relationship("cites", "Paper", "Paper", "cites", inverse="cited_by"),
            relationship("wrote", "Author", "Paper", "papers", inverse="written_by"),
        ],
        "chunk_nodes": None,
    }
)


def s(text):
    return {"String": text}


def record(record_id, record_type, content=None, **fields):
    return {"id": record_id, "record_type": record_type, "fields": fields, "content": content}


def paper(record_id, cites=(), venue="ACL", year=2020, content=None):
    return record(
        record_id,
        "paper",
        content,
        cites={"List": [s(c) for c in cites]},
        venue=s(venue),
        year={"I64": year},
        open={"Bool": year >= 2020},
    )


def batch(rec, chunks=(), projected=None):
    out = {"record": rec, "chunks": [dict(c) for c in chunks]}
    if projected is not None:
        out["projected_metadata"] = projected
    return out


def records(*batches):
    return json.dumps(list(batches))


#   ada --wrote--> p1 --cites--> p2 --cites--> p3
#                   \--cites--> p3         p4 (cites p1)
PAPERS = [
    paper("p1", cites=["p2", "p3"], year=2021),
    paper("p2", cites=["p3"], venue="EMNLP", year=2019),
    paper("p3", year=2018),
    paper("p4", cites=["p1"], venue="EMNLP", year=2022),
]


def library(papers=PAPERS):
    b = Builder("lib", SCHEMA)
    chunked = [
        batch(p, [{"key": "abstract", "text": f"abstract of {p['id']}", "metadata": {"part": s("abstract")}},
                  {"key": "body", "text": f"body of {p['id']}"}], projected={"venue": p["fields"]["venue"]})
        for p in papers
    ]
    assert b.add(records(*chunked)) == [[0, 1], [2, 3], [4, 5], [6, 7]]
    assert b.upsert_record(records(batch(record("ada", "author", None, papers={"List": [s("p1")]}, name=s("Ada"))))) == []
    return b.build()


@pytest.fixture
def database():
    db = library()
    assert isinstance(db, Database)
    return db


def node(record_id, node_type="Paper", chunk_key=None):
    return {"node_type": node_type, "record_id": record_id, "chunk_key": chunk_key}


def matched(selection):
    return [(m["node"]["record_id"], m["depth"]) for m in selection.materialize()["matches"]]


def test_two_hop_query_materializes_matches_paths_and_trace(database):
    sel = database.query_nodes([("Author", "ada", None)], [("wrote", "outgoing", 1, 1), ("cites", "Outgoing", 1, 2)], LIMITS)
    out = sel.materialize()
    assert list(out) == ["corpus_id", "generation", "matches", "truncated", "trace"]
    assert out["corpus_id"] == "lib" and out["truncated"] is None
    assert matched(sel) == [("p2", 2), ("p3", 2)]
    first = out["matches"][0]
    assert list(first) == ["node", "depth", "path"]
    assert first["path"][0] == {
        "relationship": "wrote",
        "source": node("ada", "Author"),
        "target": node("p1"),
        "occurrence_ordinal": 0,
        "provenance": {
            "schema_rule_index": 1,
            "source_record_id": "ada",
            "source_field": ["papers"],
            "derived_inverse": False,
            "built_in": False,
        },
    }
    assert [e["relationship"] for e in first["path"]] == ["wrote", "cites"]
    trace = out["trace"]
    assert list(trace) == ["seed_count", "visited_states", "traversed_edges", "result_count", "diagnostics",
                           "projected_chunk_count"]
    assert trace["seed_count"] == 1 and trace["result_count"] == 2 and trace["diagnostics"] == 0
    assert trace["projected_chunk_count"] == sel.projected_chunk_count == 4
    assert sel.materialize() == out


def test_materialized_dicts_and_lists_are_each_their_own(database):
    # p1 and p3 appear in several paths: their node dicts must still be
    # separate objects, so that changing one changes no other entry.
    sel = database.query_nodes([("Author", "ada", None)], [("wrote", "outgoing", 1, 1), ("cites", "outgoing", 0, 2)], LIMITS)
    out = sel.materialize()
    containers = []

    def walk(value):
        if isinstance(value, (dict, list)):
            containers.append(value)
            for child in value.values() if isinstance(value, dict) else value:
                walk(child)
        else:
            assert type(value) in (str, int, bool, type(None))

    walk(out)
    assert len({id(c) for c in containers}) == len(containers)
    expected = sel.materialize()
    out["matches"][0]["path"][0]["target"]["record_id"] = "changed"
    out["matches"][0]["path"][0]["provenance"]["source_field"].append("x")
    assert out["matches"][1:] == expected["matches"][1:]
    assert out["matches"][1]["path"][0] == expected["matches"][1]["path"][0]


def test_incoming_steps_keep_stored_edge_ends(database):
    sel = database.query_nodes([("Paper", "p3", None)], [("cites", "INCOMING", 1, 1)], LIMITS)
    out = sel.materialize()
    assert matched(sel) == [("p1", 1), ("p2", 1)]
    edge = out["matches"][0]["path"][0]
    assert edge["source"] == node("p1") and edge["target"] == node("p3")
    # The derived inverse names the referencing record in its provenance.
    inv = database.query_nodes([("Paper", "p3", None)], [("cited_by", "outgoing", 1, 1)], LIMITS).materialize()
    prov = inv["matches"][0]["path"][0]["provenance"]
    assert prov["derived_inverse"] is True and prov["source_record_id"] == "p1"


def test_equality_seeds_deduplicate_and_mix_kinds(database):
    for values, expected in [
        (["EMNLP"], ["p2", "p4"]),
        (["EMNLP", "EMNLP", "ACL"], ["p1", "p2", "p3", "p4"]),
        ([2019], []),  # another scalar kind than the stored strings selects nothing
        ([], []),
    ]:
        sel = database.query_equals("Paper", ["venue"], values, [], LIMITS)
        assert [r for r, _ in matched(sel)] == expected, values
        assert sel.materialize()["trace"]["seed_count"] == len(expected)
    assert [r for r, _ in matched(database.query_equals("Paper", ["year"], [2019, 2022], [], LIMITS))] == ["p2", "p4"]
    assert [r for r, _ in matched(database.query_equals("Paper", ["open"], [True] * 1000, [], LIMITS))] == ["p1", "p4"]
    with pytest.raises(tg.GraphQueryError, match=r"^invalid graph query: field \[FieldName\(\"content\"\)\] is not declared queryable for node type 'Paper'$"):
        database.query_equals("Paper", ["content"], ["x"], [], LIMITS)


def test_truncation_and_limits(database):
    seeds = [("Paper", p, None) for p in ("p4", "p1")]
    cases = [
        ((0, 1000, 100, 1 << 20), [("cites", "outgoing", 1, 1)], "MaxHops", []),
        ((8, 1, 100, 1 << 20), [], "MaxVisited", [("p1", 0)]),
        ((8, 1000, 1, 1 << 20), [], "MaxResults", [("p1", 0)]),
        ((8, 1000, 100, 47), [], "MaxWorkingBytes", []),
        ((8, 1000, 2, 1 << 20), [], None, [("p1", 0), ("p4", 0)]),  # the limit meets an empty queue
    ]
    for limits, steps, reason, expected in cases:
        sel = database.query_nodes(seeds, steps, limits)
        assert sel.materialize()["truncated"] == reason, limits
        assert matched(sel) == expected, limits
    assert database.query_nodes(seeds, [], (64, 1_000_000, 100_000, 536_870_912)).materialize()["truncated"] is None
    for limits in [(65, 1, 1, 1), (1, 1_000_001, 1, 1), (1, 1, 100_001, 1), (1, 1, 1, 536_870_913), (1, 1, 1, 1 << 70)]:
        with pytest.raises(tg.GraphQueryError, match="^graph query limit exceeds the engine safety cap: one or more caller limits exceed hard safety caps$"):
            database.query_nodes(seeds, [], limits)
    with pytest.raises(tg.GraphQueryError, match="^graph query limit exceeds the engine safety cap: visited, result, and working-byte limits must be positive$"):
        database.query_nodes(seeds, [], (0, 0, 1, 1))
    with pytest.raises(tg.GraphQueryError, match=r"^graph query limit exceeds the engine safety cap: relationship 'cites' has invalid hop bounds 2\.\.1$"):
        database.query_nodes(seeds, [("cites", "outgoing", 2, 1)], LIMITS)
    with pytest.raises(tg.GraphQueryError, match="^graph query limit exceeds the engine safety cap: steps 33 > 32$"):
        database.query_nodes(seeds, [("cites", "outgoing", 0, 1)] * 33, LIMITS)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda db: db.query_nodes([("paper type", "p1", None)], [], LIMITS), tg.InvalidGraphSchemaError,
         "invalid graph schema: node type 'paper type' must match [A-Za-z_][A-Za-z0-9_]{0,63}"),
        (lambda db: db.query_nodes([("Paper", "", None)], [], LIMITS), tg.InvalidIdentityError, None),
        (lambda db: db.query_nodes([("Paper", "p1", "")], [], LIMITS), tg.InvalidIdentityError, None),
        (lambda db: db.query_nodes([("Paper", "p1", None)], [("cites", "sideways", 0, 1)], LIMITS), tg.GraphQueryError,
         "unsupported graph direction 'sideways'"),
        (lambda db: db.query_nodes([("Paper", "p1", None)], [("bad-name", "outgoing", 0, 1)], LIMITS),
         tg.InvalidGraphSchemaError, None),
        (lambda db: db.query_nodes([("Paper", "p1", None)], [("cites", "outgoing", -1, 1)], LIMITS), tg.GraphQueryError,
         "traversal min_hops must be non-negative; received -1; pass zero or a positive integer"),
        (lambda db: db.query_nodes([("Paper", "p1", None)], [], (1, -5, 1, 1)), tg.GraphQueryError,
         "max_visited must be non-negative; received -5; pass zero or a positive integer"),
        (lambda db: db.query_equals("Paper", [], ["x"], [], LIMITS), tg.InvalidGraphSchemaError,
         "invalid graph schema: field paths require at least one segment"),
        (lambda db: db.query_equals("Paper", ["bad name"], ["x"], [], LIMITS), tg.InvalidIdentityError, None),
        (lambda db: db.query_equals("Paper", ["venue"], [1.5], [], LIMITS), TypeError,
         "graph equality values must be str, int, or bool"),
        (lambda db: db.query_equals("Paper", ["venue"], [1 << 64], [], LIMITS), TypeError,
         "graph equality values must be str, int, or bool"),
        (lambda db: db.query_nodes([("Paper", "nope", None)], [], LIMITS), tg.GraphQueryError,
         'invalid graph query: seed node NodeId { node_type: NodeType("Paper"), source: Record(RecordId("nope")) } is unavailable'),
        (lambda db: db.query_nodes([("Paper", 'q"\\', "k")], [], LIMITS), tg.GraphQueryError,
         'invalid graph query: seed node NodeId { node_type: NodeType("Paper"), source: Chunk(ChunkIdentity { '
         'record_id: RecordId("q\\"\\\\"), chunk_key: ChunkKey("k") }) } is unavailable'),
    ],
)
def test_query_argument_errors(database, call, error, message):
    with pytest.raises(error) as raised:
        call(database)
    if message is not None:
        assert str(raised.value) == message


def test_closed_database_after_conversion_and_closed_selection(database):
    sel = database.query_nodes([("Paper", "p1", None)], [], LIMITS)
    database.close()
    database.close()
    assert database.closed
    with pytest.raises(tg.GraphQueryError):  # a malformed argument is reported first
        database.query_nodes([("Paper", "p1", None)], [("cites", "up", 0, 1)], LIMITS)
    for call in (
        lambda: database.query_nodes([("Paper", "p1", None)], [], LIMITS),
        lambda: database.query_equals("Paper", ["venue"], ["ACL"], [], LIMITS),
        lambda: database.records_json(["p1"]),
        lambda: database.chunks_json([]),
    ):
        with pytest.raises(tg.GraphError, match="^graph database has been closed$"):
            call()
    # A selection outlives its database for materialize.
    assert matched(sel) == [("p1", 0)]
    sel.close()
    sel.close()
    assert sel.closed and sel.projected_chunk_count == 2
    with pytest.raises(tg.StaleGraphSelectionError, match="^graph selection has been closed$"):
        sel.materialize()


def test_project_candidates_with_filters(database):
    sel = database.query_nodes([("Author", "ada", None)], [("wrote", "outgoing", 1, 1), ("cites", "outgoing", 0, 1)], LIMITS)
    out = database.project_candidates(sel)
    assert list(out) == ["candidates", "source_nodes", "projected_chunks_before_filter", "projected_chunks_after_filter"]
    assert out["candidates"][:2] == [{"record_id": "p1", "chunk_key": "abstract"}, {"record_id": "p1", "chunk_key": "body"}]
    assert (out["source_nodes"], out["projected_chunks_before_filter"], out["projected_chunks_after_filter"]) == (3, 6, 6)
    # Chunk metadata and the record's projected metadata both filter.
    assert database.project_candidates(sel, where={"part": "abstract"})["projected_chunks_after_filter"] == 3
    emnlp = database.project_candidates(sel, where={"venue": "EMNLP"})
    assert [c["record_id"] for c in emnlp["candidates"]] == ["p2", "p2"]
    none = database.project_candidates(sel, where={"venue": "nowhere"})
    assert none["candidates"] == [] and none["projected_chunks_before_filter"] == 6
    empty = database.query_equals("Paper", ["venue"], ["nowhere"], [], LIMITS)
    assert database.project_candidates(empty)["source_nodes"] == 0
    # Author nodes own no chunks.
    ada = database.query_nodes([("Author", "ada", None)], [], LIMITS)
    assert ada.projected_chunk_count == 0 and database.project_candidates(ada)["source_nodes"] == 1
    with pytest.raises(tg.FilterError):
        database.project_candidates(sel, where={"year": {"$gt": "x"}})
    sel.close()
    with pytest.raises(tg.StaleGraphSelectionError, match="^graph selection has been closed$"):
        database.project_candidates(sel)


def test_selection_from_another_generation_or_corpus_is_stale(database):
    sel = database.query_nodes([("Paper", "p1", None)], [], LIMITS)
    generation = sel.materialize()["generation"]
    b = Builder("lib", SCHEMA)
    b.add(records(*[batch(p) for p in PAPERS]))  # one upsert fewer: another generation
    other = b.build()
    with pytest.raises(tg.StaleGraphSelectionError) as raised:
        other.project_candidates(sel)
    assert str(raised.value) == (
        f"stale graph generation: stale graph result belongs to corpus 'lib' generation {generation}, "
        f"active is 'lib' generation {generation - 1}"
    )
    b = Builder("elsewhere", SCHEMA)
    b.add(records(*[batch(p) for p in PAPERS]))
    b.upsert_record(records(batch(record("x", "author", None, papers={"List": []}, name=s("X")))))
    with pytest.raises(tg.StaleGraphSelectionError, match="corpus 'lib' .* active is 'elsewhere' generation"):
        b.build().project_candidates(sel)


def test_selection_from_a_different_graph_of_the_same_identity_is_stale(database, tmp_path):
    sel = database.query_nodes([("Paper", "p1", None)], [("cites", "outgoing", 1, 1)], LIMITS)
    expected = database.project_candidates(sel)
    # The same graph built again, or saved and loaded again, takes the selection.
    database.save(tmp_path)
    for same in (library(), Database.load(tmp_path)):
        assert same.project_candidates(sel) == expected
    # Same corpus id, same number of upserts, other edges: refused.
    rewired = [paper("p1", cites=["p4"], year=2021), *PAPERS[1:]]
    generation = sel.materialize()["generation"]
    with pytest.raises(tg.StaleGraphSelectionError) as raised:
        library(rewired).project_candidates(sel)
    assert str(raised.value) == (
        f"stale graph generation: stale graph result belongs to corpus 'lib' generation {generation}, "
        f"active is 'lib' generation {generation} (same identity, different graph content)"
    )


def test_records_and_chunks_json(database):
    out = json.loads(database.records_json(["p3", "missing"]))
    assert out[0]["id"] == "p3" and out[0]["fields"]["venue"] == s("ACL") and out[1] is None
    assert database.chunks_json([]) == "[]"
    chunks = json.loads(database.chunks_json([0, 99]))
    assert chunks[0]["text"] == "abstract of p1" and chunks[1] is None
    with pytest.raises(tg.InvalidIdentityError):
        database.records_json([""])


def test_builder_rules():
    b = Builder("lib", SCHEMA)
    with pytest.raises(ValueError, match="^invalid graph records: "):
        b.add("{}")
    with pytest.raises(ValueError, match="missing field `chunks`"):
        b.add(json.dumps([{"record": paper("p9")}]))
    with pytest.raises(ValueError, match="duplicate field `record`"):
        b.add('[{"record": {}, "record": {}, "chunks": []}]')
    for count in (0, 2):
        with pytest.raises(ValueError, match=f"^expected exactly one graph record; received {count}$"):
            b.upsert_record(records(*[batch(paper(f"q{i}")) for i in range(count)]))
    with pytest.raises(ValueError, match="^progressive graph records must not include public chunks$"):
        b.upsert_record(records(batch(paper("q"), [{"key": "k", "text": "t"}])))
    # A failing add keeps the batches before the failing one, and nothing of it.
    with pytest.raises(ValueError, match="^graph-only record 'b2' chunk 'k' must not include an embedding$"):
        b.add(records(batch(paper("b1"), [{"key": "k", "text": "t", "embedding": None}]),
                      batch(paper("b2"), [{"key": "k", "text": "t", "embedding": [1.0]}])))
    # Content becomes one chunk keyed by the record id.
    assert b.upsert_record(records(batch(paper("c1", content="the text")))) == [1]
    assert b.upsert_record(records(batch(paper("c2")))) == []
    db = b.build()
    assert json.loads(db.records_json(["b1", "b2"]))[1] is None
    chunk = json.loads(db.chunks_json([1]))[0]
    assert chunk["document_id"] == "c1" and chunk["text"] == "the text"
    assert db.project_candidates(db.query_nodes([("Paper", "c1", None)], [], LIMITS))["candidates"] == [
        {"record_id": "c1", "chunk_key": "c1"}
    ]
    for call in (lambda: b.build(), lambda: b.add("[]"), lambda: b.upsert_record(records(batch(paper("z"))))):
        with pytest.raises(RuntimeError, match="^graph builder has already been consumed$"):
            call()
    with pytest.raises(ValueError):  # the JSON is parsed before the consumed check
        b.add("not json")


def test_build_errors_and_schema_errors():
    with pytest.raises(tg.InvalidGraphSchemaError, match="^invalid graph schema: "):
        Builder("lib", "{")
    with pytest.raises(tg.InvalidIdentityError):
        Builder("", SCHEMA)
    b = Builder("lib", SCHEMA)
    b.add(records(batch(record("m", "memo"))))
    with pytest.raises(tg.GraphError, match="^invalid graph record 'm': record type 'memo' has no node mapping$"):
        b.build()
    b = Builder("lib", SCHEMA)
    b.add(records(batch(paper("p1", cites=["ghost"]))))
    with pytest.raises(tg.GraphError, match="^relationship 'cites' from record 'p1' references missing target 'ghost'$"):
        b.build()
    with pytest.raises(RuntimeError, match="consumed"):  # consumed even when building failed
        b.build()


def test_cancellation_and_timeouts(database):
    token = Token()
    assert not token.cancelled
    token.cancel()
    assert token.cancelled
    with pytest.raises(tg.GraphCancelledError, match="^graph query was cancelled$"):
        database.query_nodes([("Paper", "p1", None)], [], LIMITS, cancellation=token)
    # With a time-out too: the query itself reads the token at its first state.
    for _ in range(50):
        with pytest.raises(tg.GraphCancelledError, match="^graph query was cancelled$"):
            database.query_nodes([("Paper", "p1", None)], [], LIMITS, cancellation=token, timeout_ms=60_000)
    # No state taken: a set token and a zero time-out both let the query succeed.
    assert matched(database.query_equals("Paper", ["venue"], ["none"], [], LIMITS, cancellation=token)) == []
    assert matched(database.query_equals("Paper", ["venue"], ["none"], [], LIMITS, timeout_ms=0)) == []
    with pytest.raises(tg.GraphTimeoutError, match="^graph operation timed out: graph query exceeded timeout of 0 ms$"):
        database.query_nodes([("Paper", "p1", None)], [], LIMITS, timeout_ms=0)
    # Validation errors stay themselves under a zero time-out.
    with pytest.raises(tg.GraphQueryError, match="is unavailable"):
        database.query_nodes([("Paper", "nope", None)], [], LIMITS, timeout_ms=0)
    assert matched(database.query_nodes([("Paper", "p1", None)], [], LIMITS, timeout_ms=1 << 63)) == [("p1", 0)]
    with pytest.raises(tg.GraphQueryError, match="^timeout_ms must be non-negative"):
        database.query_nodes([("Paper", "p1", None)], [], LIMITS, timeout_ms=-1)
    with pytest.raises(TypeError):
        database.query_nodes([("Paper", "p1", None)], [], LIMITS, cancellation="stop")


def chain_database(length):
    """A single path n0 -> n1 -> ... of `length` papers."""
    b = Builder("chain", SCHEMA)
    b.add(records(*[batch(paper(f"n{i:07d}", cites=[f"n{i + 1:07d}"] if i + 1 < length else [])) for i in range(length)]))
    return b.build()


def test_caller_token_watched_by_the_timer_reports_cancelled():
    db = chain_database(50_000)
    token = Token()
    token.cancel()
    # With a time-out the query runs on a fresh token that the timer sets once
    # it sees the caller's token: Cancelled, not TimedOut.
    with pytest.raises(tg.GraphCancelledError, match="^graph query was cancelled$"):
        db.query_equals("Paper", ["venue"], ["ACL"], [("cites", "outgoing", 0, 64)], (64, 1_000_000, 100_000, 536_870_912),
                        cancellation=token, timeout_ms=60_000)


def test_module_registers_graph_classes_in_order():
    names = [n for n in vars(_native) if n.startswith("_Graph")]
    assert names == [
        "_GraphCancellationToken",
        "_GraphSelection",
        "_GraphDatabaseBuilder",
        "_GraphRetrievalDatabaseBuilder",
        "_GraphDatabase",
        "_GraphRetrievalDatabase",
    ]


def test_index_add_refuses_non_lists():
    index = tg.Index(2)
    for value in (None, {"id": "d"}, "docs"):
        with pytest.raises(TypeError, match="^documents must be a list of document dictionaries$"):
            index.add(value)


def test_cancelled_and_timed_out_queries_leave_no_thread_behind(database):
    def threads():
        import os

        return len(os.listdir("/proc/self/task"))

    token = Token()
    token.cancel()
    before = threads()
    for _ in range(500):
        # A query this short may end before the timer sees the caller's token.
        try:
            database.query_nodes([("Paper", "p1", None)], [], LIMITS, cancellation=token, timeout_ms=10_000)
        except tg.GraphCancelledError:
            pass
        with pytest.raises(tg.GraphTimeoutError):
            database.query_nodes([("Paper", "p1", None)], [], LIMITS, timeout_ms=0)
    assert threads() == before
