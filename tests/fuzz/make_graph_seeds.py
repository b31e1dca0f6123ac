#!/usr/bin/env python3
"""Writes the seed corpora of the graph fuzz targets (tests/fuzz/corpus/graph_*/).

Small graph databases and graph retrieval databases are built and saved with
the installed tallowbridge_graph package; their manifests, schema bytes,
corpus and graph files become seeds, with the framing each target expects
(see the comment at the top of each tests/fuzz/graph_*_fuzz.cpp). The seeds
are generated once and committed; rerun this after a change to a file
layout. Manifests name their snapshot, which embeds the save's time, so a
rerun rewrites those seeds with other bytes.

    python3 tests/fuzz/make_graph_seeds.py [--out tests/fuzz/corpus]
"""

import argparse
import json
import shutil
import struct
import tempfile
from pathlib import Path

import tallowbridge_graph as tg

from make_seeds import MAX_SEED_BYTES

# A snapshot seed holds three files (corpus, schema and graph), so it may be
# larger than the index targets' seeds.
MAX_GRAPH_SEED_BYTES = 6144

TARGETS = ["graph_snapshot", "graph_manifest", "graph_schema", "graph_records"]


def relationship(name, source, target, field, inverse=None, cardinality="Many", missing="Error",
                 duplicates="Error", self_edge=False):
    return {"relationship_type": name, "source_node_type": source, "target_node_type": target,
            "source_field": field, "cardinality": cardinality, "missing_target": missing,
            "duplicate_references": duplicates, "allow_self_edge": self_edge,
            "inverse_relationship": inverse}


# Papers and authors: chunk nodes, queryable fields of every scalar kind (one
# nested), a relationship with an inverse, one that omits missing targets and
# deduplicates, an optional self reference.
PAPERS = {
    "version": 1,
    "record_nodes": [
        {"record_type": "paper", "node_type": "Paper",
         "queryable_fields": [["venue"], ["year"], ["meta", "open"]]},
        {"record_type": "author", "node_type": "Author", "queryable_fields": [["name"]]},
    ],
    "relationships": [
        relationship("cites", "Paper", "Paper", ["cites"], "cited_by", missing="OmitEdge",
                     duplicates="Deduplicate"),
        relationship("wrote", "Author", "Paper", ["papers"], "written_by"),
        relationship("mentor", "Author", "Author", ["meta", "mentor"], cardinality="OptionalOne",
                     self_edge=True),
    ],
    "chunk_nodes": {"node_type": "Chunk", "owns_relationship": "has_chunk",
                    "inverse_relationship": "chunk_of"},
}

# One node type, one relationship, no chunk nodes, nothing queryable.
CHAIN = {
    "version": 1,
    "record_nodes": [{"record_type": "n", "node_type": "N", "queryable_fields": []}],
    "relationships": [relationship("next", "N", "N", ["next"], cardinality="One")],
    "chunk_nodes": None,
}

# The papers schema in the other spellings the reader takes: objects as arrays
# of their members' values, enumerations as {"Name": null}, optionals absent,
# unknown members.
PAPERS_SPELLED = {
    "version": 1,
    "comment": "ignored",
    "record_nodes": [
        ["author", "Author", [["name"]]],
        {"record_type": "paper", "node_type": "Paper",
         "queryable_fields": [["year"], ["meta", "open"], ["venue"]]},
    ],
    "relationships": [
        ["wrote", "Author", "Paper", ["papers"], {"Many": None}, "Error", {"Error": None}, False,
         "written_by"],
        {"relationship_type": "mentor", "source_node_type": "Author", "target_node_type": "Author",
         "source_field": ["meta", "mentor"], "cardinality": "OptionalOne", "missing_target": "Error",
         "duplicate_references": "Error", "allow_self_edge": True},
        relationship("cites", "Paper", "Paper", ["cites"], "cited_by", missing={"OmitEdge": None},
                     duplicates="Deduplicate"),
    ],
    "chunk_nodes": ["Chunk", "has_chunk", "chunk_of"],
}

# Schemas validation refuses, one rule each.
INVALID_SCHEMAS = {
    "no-record-nodes": {"version": 1, "record_nodes": [], "relationships": [], "chunk_nodes": None},
    "bad-version": dict(CHAIN, version=2),
    "repeated-name": dict(PAPERS, relationships=PAPERS["relationships"] + [
        relationship("cited_by", "Paper", "Paper", ["refs"])]),
    "bad-identifier": dict(CHAIN, record_nodes=[
        {"record_type": "n", "node_type": "N-1", "queryable_fields": [["a", "b"]]}]),
    "chunk-type-clash": dict(PAPERS, chunk_nodes={"node_type": "Paper", "owns_relationship": "owns",
                                                  "inverse_relationship": None}),
    "unknown-target": dict(CHAIN, relationships=[relationship("next", "N", "M", ["next"])]),
}


def s(text):
    return {"String": text}


def record(record_id, record_type, content=None, **fields):
    return {"id": record_id, "record_type": record_type, "fields": fields, "content": content}


def batch(rec, chunks=(), projected=None):
    out = {"record": rec, "chunks": list(chunks)}
    if projected is not None:
        out["projected_metadata"] = projected
    return out


def paper(record_id, cites=(), venue="ACL", year=2020, open_access=None, content=None):
    fields = {"venue": s(venue), "year": {"I64": year}, "cites": {"List": [s(c) for c in cites]}}
    if open_access is not None:
        fields["meta"] = {"Map": {"open": {"Bool": open_access}}}
    return record(record_id, "paper", content, **fields)


def author(record_id, name, papers, mentor=None):
    meta = {"Map": {"mentor": s(mentor)}} if mentor else {"Map": {}}
    return record(record_id, "author", None, name=s(name), papers={"List": [s(p) for p in papers]},
                  meta=meta)


def chunk(key, text, embedding=None, metadata=None):
    out = {"key": key, "text": text}
    if embedding is not None:
        out["embedding"] = embedding
    if metadata is not None:
        out["metadata"] = metadata
    return out


def papers_batches(embedded):
    def e(i):
        return [1.0, i / 4, -0.5] if embedded else None

    return [
        batch(paper("p1", ["p2", "p3", "p2", "gone"], open_access=True),
              [chunk("intro", "Graphs of citations.", e(1), {"lang": {"String": "en"}}),
               chunk("body", "Über Kanten.", e(2))], {"lang": {"String": "en"}}),
        batch(paper("p2", ["p1"], venue="EMNLP", year=-3, open_access=False),
              [chunk("p2", "Second paper.", e(3))]),
        batch(paper("p3", venue="Zürich ✓", year=2**62)),
        batch(author("ada", "Ada", ["p1", "p2"], mentor="ada")),
        batch(author("bo", "Bo", ["p3"], mentor="ada"), [], {"n": {"Integer": 7}}),
    ]


def chain_batches(length):
    return [batch(record(f"n{i}", "n", f"node {i}", next=s(f"n{(i + 1) % length}")))
            for i in range(length)]


class SavedGraph:
    """A saved graph database directory: its manifest and its payload files."""

    def __init__(self, root: Path):
        self.manifest_text = (root / "manifest.json").read_text()
        manifest = json.loads(self.manifest_text)
        generation = root / ".snapshots" / manifest["snapshot_id"]
        self.schema = (generation / "graph" / "schema.json").read_bytes()
        self.graph = (generation / "graph" / "graph.bin").read_bytes()
        corpus = generation / "corpus" / "corpus.bin"
        self.corpus = corpus.read_bytes() if corpus.exists() else None


def build_graph(work: Path, name: str, schema: dict, batches: list, progressive=()) -> SavedGraph:
    builder = tg.GraphDatabaseBuilder("lib", json.dumps(schema))
    builder.add(json.dumps(batches))
    for rec in progressive:
        builder.upsert_record(json.dumps([batch(rec)]))
    database = builder.build()
    database.save(str(work / name))
    database.close()
    return SavedGraph(work / name)


def build_graph_retrieval(work: Path, name: str, schema: dict, batches: list) -> SavedGraph:
    builder = tg.GraphRetrievalDatabaseBuilder("lib", json.dumps(schema), metric="cosine",
                                               encoding="f32")
    builder.add(json.dumps(batches))
    builder.upsert_record(json.dumps([batch(paper("p9", content="Ninth paper."))]),
                          [0.5, 0.5, 0.5])
    database = builder.build()
    database.save(str(work / name))
    database.close()
    return SavedGraph(work / name)


def write(directory: Path, name: str, data: bytes) -> None:
    limit = MAX_GRAPH_SEED_BYTES if directory.name == "graph_snapshot" else MAX_SEED_BYTES
    if len(data) > limit:
        raise SystemExit(f"seed {directory.name}/{name} is {len(data)} bytes; keep seeds small")
    (directory / name).write_bytes(data)


def snapshot_seed(saved: SavedGraph, refresh=True) -> bytes:
    return (bytes([1 if refresh else 0]) + struct.pack("<H", len(saved.corpus)) + saved.corpus +
            struct.pack("<H", len(saved.schema)) + saved.schema + saved.graph)


def records_seed(schema: dict, batches: list) -> bytes:
    return (json.dumps(schema, separators=(",", ":")).encode() + b"\0" +
            tg.encode_records(batches).encode())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "corpus")
    out = parser.parse_args().out
    dirs = {}
    for target in TARGETS:
        dirs[target] = out / target
        shutil.rmtree(dirs[target], ignore_errors=True)
        dirs[target].mkdir(parents=True)

    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        graphs = {
            "papers": build_graph(work, "papers", PAPERS, papers_batches(False)),
            # Records replaced after the first build of them: other chunk ids,
            # a higher generation, records whose content is their chunk.
            "replaced": build_graph(work, "replaced", PAPERS, papers_batches(False),
                                    progressive=[paper("p1", ["p3"], content="Replaced."),
                                                 paper("p4", ["p1", "p3", "p1"], content="Fourth.")]),
            "chain": build_graph(work, "chain", CHAIN, chain_batches(24)),
            "empty": build_graph(work, "empty", CHAIN, []),
        }
        retrieval = build_graph_retrieval(work, "retrieval", PAPERS, papers_batches(True))

        canonical = set()
        for name, saved in graphs.items():
            write(dirs["graph_snapshot"], f"{name}.bin", snapshot_seed(saved))
            write(dirs["graph_manifest"], f"{name}.json", saved.manifest_text.encode())
            if saved.schema not in canonical:
                canonical.add(saved.schema)
                write(dirs["graph_schema"], f"{name}-canonical.json", saved.schema)
        write(dirs["graph_snapshot"], "papers-declared-hash.bin",
              snapshot_seed(graphs["papers"], refresh=False))
        write(dirs["graph_manifest"], "retrieval.json", retrieval.manifest_text.encode())

    for name, schema in [("papers", PAPERS), ("chain", CHAIN), ("papers-spelled", PAPERS_SPELLED)]:
        write(dirs["graph_schema"], f"{name}.json", json.dumps(schema).encode())
    for name, schema in INVALID_SCHEMAS.items():
        write(dirs["graph_schema"], f"invalid-{name}.json", json.dumps(schema).encode())

    records = {
        "papers": (PAPERS, papers_batches(False)),
        "papers-embedded": (PAPERS_SPELLED, papers_batches(True)),
        "chain": (CHAIN, chain_batches(6)),
        # A reference to a record that is not there, under the Error policy.
        "missing-target": (CHAIN, chain_batches(3)[:2]),
        # A self reference the relationship does not allow.
        "self-edge": (PAPERS, [batch(paper("p1", ["p1"]))]),
        "empty": (CHAIN, []),
    }
    for name, (schema, batches) in records.items():
        write(dirs["graph_records"], f"{name}.bin", records_seed(schema, batches))

    files = [p for t in TARGETS for p in (out / t).iterdir()]
    print(f"wrote {len(files)} seed files, {sum(p.stat().st_size for p in files)} bytes, "
          f"largest {max(p.stat().st_size for p in files)}")


if __name__ == "__main__":
    main()
