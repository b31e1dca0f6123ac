"""Graph database directories: save, load and validate, generations and
leases, the single writer, and refusal of damaged directories."""

import fcntl
import hashlib
import importlib.util
import json
import os
import pathlib
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import time

import pytest

import tallowbridge_graph as tg
from tallowbridge_graph import _native
from tallowbridge_graph._native import _testing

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
                "missing_target": "OmitEdge",
                "duplicate_references": "Deduplicate",
                "allow_self_edge": False,
                "inverse_relationship": "linked_from",
            }
        ],
        "chunk_nodes": {"node_type": "Piece", "owns_relationship": "has_piece", "inverse_relationship": "piece_of"},
    }
)
LIMITS = (4, 10_000, 1_000, 1 << 20)
QUERY = ([("Item", "a", None)], [("links", "outgoing", 0, 2), ("has_piece", "outgoing", 0, 1)], LIMITS)


def item(record_id, links=(), group=0, content=None):
    return {
        "id": record_id,
        "record_type": "item",
        "fields": {"links": {"List": [{"String": t} for t in links]}, "group": {"I64": group}},
        "content": content,
    }


def records(*pairs):
    return json.dumps(
        [
            {"record": rec, "chunks": [{"key": k, "text": t, **({"embedding": e} if e else {})} for k, t, e in chunks]}
            for rec, chunks in pairs
        ]
    )


def graph_database():
    b = _native._GraphDatabaseBuilder("items", SCHEMA)
    b.add(records((item("a", ["b", "ghost"]), [("k", "alpha text", None)]), (item("b", ["c"], 1), []), (item("c"), [])))
    b.upsert_record(records((item("d", ["a"], content="delta content"), [])))
    return b.build()


def retrieval_database():
    b = _native._GraphRetrievalDatabaseBuilder("items", SCHEMA, metric="dot_product", encoding="f32")
    b.add(records((item("a", ["b"]), [("k", "alpha river", [1.0, 0.0])]), (item("b", ["c"], 1), [("k", "bridge", [0.0, 1.0])])))
    b.upsert_record(records((item("c", content="stone bridge"), [])), [0.5, 0.5])
    return b.build()


def tree(root):
    """Every file under root with its bytes' digest, links as their targets."""
    out = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                out[rel] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                out[rel] = hashlib.sha256(open(path, "rb").read()).hexdigest()
    return out


def generations(root):
    return sorted(os.listdir(os.path.join(root, ".snapshots")))


def payloads(root):
    """The active generation's payload files by path, without the manifests
    (which name the generation)."""
    (generation,) = generations(root)
    base = os.path.join(root, ".snapshots", generation)
    out = {}
    for directory, _, files in os.walk(base):
        for name in files:
            if name not in ("manifest.json", ".lease"):
                path = os.path.join(directory, name)
                # The retrieval index directory's own snapshot id differs too.
                key = re.sub(r"\.snapshots/[^/]+/", ".snapshots/*/", os.path.relpath(path, base))
                out[key] = open(path, "rb").read()
    return out


def test_save_load_validate_round_trip(tmp_path):
    db = graph_database()
    root = tmp_path / "nested" / "graph"
    sizes = db.save(root)
    assert list(sizes) == ["corpus_bytes", "schema_bytes", "graph_bytes"] and all(v > 0 for v in sizes.values())
    (generation,) = generations(root)
    assert generation.startswith("g")
    assert sorted(os.listdir(root)) == [".snapshots", ".writer.lock", "manifest.json"]
    assert sorted(os.listdir(root / ".snapshots" / generation)) == [".lease", "corpus", "graph"]
    assert sorted(os.listdir(root / ".snapshots" / generation / "graph")) == ["graph.bin", "schema.json"]
    manifest = json.loads((root / "manifest.json").read_text())
    assert list(manifest) == ["format_version", "capability", "snapshot_id", "corpus_id", "generation", "schema_hash",
                              "corpus_bytes", "schema_bytes", "graph_bytes", "checksums"]
    assert (manifest["format_version"], manifest["capability"], manifest["snapshot_id"]) == (2, "graph", generation)
    assert list(manifest["checksums"]) == ["algorithm", "corpus", "schema", "graph"]
    assert not (root / "manifest.json").read_text().endswith("\n")

    before = tree(root)
    assert _native._GraphDatabase.validate(root) is None
    assert tree(root) == before  # validation changes nothing
    loaded = _native._GraphDatabase.load(str(root))
    original = db.query_nodes(*QUERY)
    again = loaded.query_nodes(*QUERY)
    assert again.materialize() == original.materialize()
    # Same corpus and generation: a selection projects through either.
    assert loaded.project_candidates(original) == db.project_candidates(original)
    assert loaded.records_json(["a", "d"]) == db.records_json(["a", "d"])
    # A loaded database saves the same payload bytes.
    loaded.save(tmp_path / "again")
    assert payloads(tmp_path / "again") == payloads(root)
    loaded.close()


def test_retrieval_database_round_trip(tmp_path):
    db = retrieval_database()
    sizes = db.save(tmp_path)
    assert sizes["corpus_bytes"] == 0
    (generation,) = generations(tmp_path)
    assert sorted(os.listdir(tmp_path / ".snapshots" / generation)) == [".lease", "graph", "retrieval"]
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    assert manifest["capability"] == "graph_retrieval" and "corpus_bytes" not in manifest
    loaded = _native._GraphRetrievalDatabase.load(tmp_path)
    selection = loaded.query_nodes([("Item", "a", None)], [("links", "outgoing", 1, 2)], LIMITS)
    assert loaded.search([1.0, 1.0], selection=selection) == db.search([1.0, 1.0], selection=selection)
    assert loaded.hybrid_search("bridge", [0.0, 1.0]) == db.hybrid_search("bridge", [0.0, 1.0])
    loaded.save(tmp_path / "again")
    assert payloads(tmp_path / "again") == payloads(tmp_path)
    # Each capability refuses the other's directory (a graph retrieval
    # manifest lacks the corpus members a graph manifest requires).
    with pytest.raises(tg.GraphError, match="^invalid graph snapshot: could not decode graph manifest: missing field `corpus_bytes`$"):
        _native._GraphDatabase.load(tmp_path)
    graph_root = tmp_path / "g"
    graph_database().save(graph_root)
    with pytest.raises(tg.GraphError, match=r"unsupported graph retrieval capability format version 2 \(graph\)$"):
        _native._GraphRetrievalDatabase.validate(graph_root)


def test_generations_are_removed_only_when_unleased(tmp_path):
    db = graph_database()
    db.save(tmp_path)
    first = generations(tmp_path)
    reader = _native._GraphDatabase.load(tmp_path)  # holds the first generation's lease
    db.save(tmp_path)
    assert len(generations(tmp_path)) == 2 and first[0] in generations(tmp_path)
    assert reader.query_nodes(*QUERY).materialize()["matches"]
    reader.close()
    db.save(tmp_path)
    assert len(generations(tmp_path)) == 1 and first[0] not in generations(tmp_path)
    # Leftovers of crashed saves are cleared by the next save.
    (tmp_path / ".snapshots" / ".staging-g1-1-1").mkdir()
    (tmp_path / "manifest.g1-1-1.tmp").write_text("{}")
    # A link in the snapshots directory is removed as a link, never followed.
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep").write_text("x")
    os.symlink(outside, tmp_path / ".snapshots" / "g0-0-0")
    db.save(tmp_path)
    assert len(generations(tmp_path)) in (1, 2)
    assert ".staging-g1-1-1" not in generations(tmp_path)
    assert not (tmp_path / "manifest.g1-1-1.tmp").exists()
    assert (outside / "keep").read_text() == "x"
    _native._GraphDatabase.validate(tmp_path)


def test_one_writer_at_a_time(tmp_path):
    db = graph_database()
    db.save(tmp_path)
    with open(tmp_path / ".writer.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with pytest.raises(tg.GraphError, match=f"^graph database writer is already active for '{tmp_path}'$"):
            db.save(tmp_path)
    db.save(tmp_path)


def damage(root, change):
    manifest = json.loads((root / "manifest.json").read_text())
    generation = root / ".snapshots" / manifest["snapshot_id"]
    change(root, generation, manifest)


def flip_byte(path, offset=-1):
    data = bytearray(path.read_bytes())
    data[offset] ^= 1
    path.write_bytes(bytes(data))


def rewrite_manifest(**members):
    def change(root, generation, manifest):
        for key, value in members.items():
            if isinstance(value, dict):
                manifest[key].update(value)
            else:
                manifest[key] = value
        (root / "manifest.json").write_text(json.dumps(manifest))
    return change


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda r, g, m: flip_byte(g / "graph" / "graph.bin"), "graph graph checksum mismatch; restore or rebuild the database"),
        (lambda r, g, m: flip_byte(g / "corpus" / "corpus.bin", 5), "graph corpus checksum mismatch; restore or rebuild the database"),
        (lambda r, g, m: (g / "graph" / "schema.json").write_bytes(b"{}"), "graph schema payload size 2 does not match manifest"),
        (rewrite_manifest(snapshot_id="../escape"), "manifest snapshot ID is not a safe path component"),
        (rewrite_manifest(checksums={"algorithm": "sha256"}), "manifest checksum algorithm must be blake3"),
        (rewrite_manifest(checksums={"schema": "ABC"}), "manifest schema checksum must be 64 lowercase hexadecimal characters"),
        (rewrite_manifest(format_version=3), "unsupported graph database capability format version 3 (graph)"),
        (rewrite_manifest(generation=99), "corpus identity or generation does not match the graph manifest"),
        (lambda r, g, m: (r / "manifest.json").write_text("{"), "could not decode graph manifest: "),
        (lambda r, g, m: os.remove(g / "graph" / "graph.bin"), "could not inspect graph graph payload"),
        (lambda r, g, m: (os.remove(g / "graph" / "graph.bin"), os.mkfifo(g / "graph" / "graph.bin")),
         "not a regular file"),
    ],
)
def test_damaged_directories_are_refused(tmp_path, change, message):
    graph_database().save(tmp_path)
    damage(tmp_path, change)
    with pytest.raises(tg.GraphError) as raised:
        _native._GraphDatabase.load(tmp_path)
    assert message in str(raised.value)
    with pytest.raises(tg.GraphError):
        _native._GraphDatabase.validate(tmp_path)
    # A failed load holds no lock: a save goes through and repairs the directory.
    if "manifest" not in message and "format version" not in message:
        graph_database().save(tmp_path)
        _native._GraphDatabase.validate(tmp_path)


def test_save_of_a_closed_database_and_missing_directory(tmp_path):
    db = graph_database()
    db.close()
    with pytest.raises(tg.GraphError, match="^graph database has been closed$"):
        db.save(tmp_path)
    with pytest.raises(tg.GraphError, match="^invalid graph snapshot: could not read graph manifest '.*missing/manifest.json': "):
        _native._GraphDatabase.load(tmp_path / "missing")
    (tmp_path / "empty").mkdir()
    with pytest.raises(tg.GraphError, match="^invalid graph snapshot: could not read graph manifest '.*empty/manifest.json': "):
        _native._GraphDatabase.validate(tmp_path / "empty")


def test_opening_creates_nothing_outside_a_database_and_follows_no_lock_link(tmp_path, monkeypatch):
    # Loads and validations of a directory that holds no database leave it as it was.
    (tmp_path / "plain").mkdir()
    (tmp_path / "plain" / "notes.txt").write_text("mine")
    monkeypatch.chdir(tmp_path / "plain")
    for opener in (_native._GraphDatabase, _native._GraphRetrievalDatabase):
        for root in (tmp_path / "plain", ""):
            for call in (opener.load, opener.validate):
                with pytest.raises(tg.GraphError, match="could not read graph manifest"):
                    call(root)
    assert sorted(os.listdir(tmp_path / "plain")) == ["notes.txt"]

    # A lock or lease that is a symbolic link, even a dangling one, is refused
    # and its target is not created.
    root = tmp_path / "db"
    graph_database().save(root)
    (generation,) = generations(root)
    outside = tmp_path / "outside"
    for link in (root / ".writer.lock", root / ".snapshots" / generation / ".lease"):
        os.replace(link, tmp_path / "kept")
        os.symlink(outside, link)
        with pytest.raises(tg.GraphError, match=f"^invalid graph snapshot: could not open lock file '{link}': "):
            _native._GraphDatabase.load(root)
        assert not outside.exists()
        os.remove(link)
        os.replace(tmp_path / "kept", link)
    assert _native._GraphDatabase.load(root).query_nodes(*QUERY)


def read_only_view(source, target):
    """`source` mounted read-only at `target`, or None where mounting is not allowed."""
    target.mkdir()
    if subprocess.run(["mount", "--bind", str(source), str(target)], capture_output=True).returncode != 0:
        return None
    if subprocess.run(["mount", "-o", "remount,bind,ro", str(target)], capture_output=True).returncode != 0:
        subprocess.run(["umount", str(target)])
        return None
    return target


def test_databases_on_read_only_storage_open(tmp_path):
    for name, database, opener in (
        ("graph", graph_database(), _native._GraphDatabase),
        ("retrieval", retrieval_database(), _native._GraphRetrievalDatabase),
    ):
        root = tmp_path / name
        database.save(root)
        (generation,) = generations(root)
        expected = opener.load(root).query_nodes(*QUERY).materialize()
        # Missing lock files cannot be created there: they are skipped.
        os.remove(root / ".snapshots" / generation / ".lease")
        for missing in (True, False):
            if not missing:
                database.save(root)  # recreates the writer lock and a lease
                (generation,) = generations(root)
            if missing:
                os.remove(root / ".writer.lock")
            view = read_only_view(root, tmp_path / f"{name}-ro-{missing}")
            if view is None:
                pytest.skip("read-only bind mounts are not allowed here")
            try:
                opener.validate(view)
                assert opener.load(view).query_nodes(*QUERY).materialize() == expected
            finally:
                subprocess.run(["umount", str(view)], check=True)


def test_a_save_never_removes_through_a_snapshots_link(tmp_path):
    root = tmp_path / "db"
    graph_database().save(root)
    # The database's generations moved elsewhere, behind a link, beside a foreign folder.
    moved = tmp_path / "elsewhere"
    os.replace(root / ".snapshots", moved)
    os.symlink(moved, root / ".snapshots")
    (moved / "foreign").mkdir()
    (moved / "foreign" / "data.txt").write_text("not ours")
    before = tree(moved)
    # It still loads and validates ...
    _native._GraphDatabase.validate(root)
    expected = _native._GraphDatabase.load(root).query_nodes(*QUERY).materialize()
    # ... but a save refuses it before removing anything.
    with pytest.raises(
        tg.GraphError,
        match=f"^invalid graph snapshot: could not create graph snapshots directory '{root / '.snapshots'}': not a real directory$",
    ):
        graph_database().save(root)
    assert tree(moved) == before
    assert _native._GraphDatabase.load(root).query_nodes(*QUERY).materialize() == expected


CHILD = pathlib.Path(__file__).with_name("graph_save_child.py")
_spec = importlib.util.spec_from_file_location("graph_save_child", CHILD)
child = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(child)


def test_killed_saves_leave_the_old_or_the_new_state(tmp_path):
    fingerprints = [child.fingerprint(s) for s in child.build_states()]
    assert fingerprints[0] != fingerprints[1]
    root = tmp_path / "crash"
    rng = random.Random(3)
    trials = 100
    published = interrupted = 0
    for trial in range(trials):
        proc = subprocess.Popen([sys.executable, str(CHILD), "loop", str(root)], stdout=subprocess.PIPE, text=True)
        try:
            assert proc.stdout.readline().strip() == "saving"
            if trial > 0:
                assert proc.stdout.readline().strip() == "saved"
            time.sleep(rng.uniform(0.0, 0.03))
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            proc.stdout.close()
        try:
            loaded = _native._GraphDatabase.load(root)
        except tg.GraphError as e:
            assert published == 0  # nothing was ever published
            # (or, killed before it made the directory, the lock file)
            assert "could not read graph manifest" in str(e) or "could not open lock file" in str(e)
            continue
        published += 1
        assert child.fingerprint(loaded) in fingerprints, trial
        loaded.close()
        leftovers = [p.name for p in (root / ".snapshots").iterdir()]
        interrupted += any(name.startswith(".staging-") for name in leftovers) or len(leftovers) > 1
    assert published >= trials - 1
    assert interrupted > 0  # kills landed inside saves, not only between them
    child.build_states()[1].save(root)
    assert len(list((root / ".snapshots").iterdir())) == 1
    assert sorted(p.name for p in root.iterdir()) == [".snapshots", ".writer.lock", "manifest.json"]


def test_a_reader_process_keeps_its_generation_while_others_save(tmp_path):
    states = child.build_states()
    states[0].save(tmp_path)
    (first,) = generations(tmp_path)
    reader = subprocess.Popen([sys.executable, str(CHILD), "hold", str(tmp_path)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        held = reader.stdout.readline()
        assert json.loads(held) == json.loads(child.fingerprint(states[0]))
        for i in range(4):
            states[(i + 1) % 2].save(tmp_path)
            assert first in generations(tmp_path)
            reader.stdin.write("query\n")
            reader.stdin.flush()
            assert reader.stdout.readline() == held
    finally:
        reader.stdin.close()
        reader.wait()
        reader.stdout.close()
    states[0].save(tmp_path)
    assert first not in generations(tmp_path) and len(generations(tmp_path)) == 1


def test_two_processes_saving_one_directory(tmp_path):
    proc = subprocess.Popen([sys.executable, str(CHILD), "loop", str(tmp_path)], stdout=subprocess.PIPE, text=True)
    db = child.build_states()[0]  # the same corpus as the child's, so each reads the other's manifest
    refused = saved = 0
    try:
        assert proc.stdout.readline().strip() == "saving"
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not (refused and saved):
            try:
                db.save(tmp_path)
                saved += 1
            except tg.GraphError as e:
                assert str(e) == f"graph database writer is already active for '{tmp_path}'"
                refused += 1
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        proc.stdout.close()
    assert refused > 0
    assert proc.returncode == -signal.SIGKILL  # the child kept saving until killed
    _native._GraphDatabase.validate(tmp_path)


def refresh_manifest(root, payload_sizes_and_checksums):
    manifest = json.loads((root / "manifest.json").read_text())
    for label, path in payload_sizes_and_checksums.items():
        data = path.read_bytes()
        manifest[f"{label}_bytes"] = len(data)
        manifest["checksums"][label] = _testing._blake3_hex(data)
    (root / "manifest.json").write_text(json.dumps(manifest))


@pytest.mark.parametrize("label, relative", [("graph", "graph/graph.bin"), ("schema", "graph/schema.json"),
                                             ("corpus", "corpus/corpus.bin")])
def test_damaged_payloads_reach_the_decoders_and_fail_cleanly(tmp_path, label, relative):
    """Byte flips, cuts and huge declared counts with the manifest's sizes and
    checksums refreshed: every load fails with a graph error or, for a change
    that keeps the payload valid, succeeds; none crashes or hangs."""
    root = tmp_path / "db"
    graph_database().save(root)
    generation = root / ".snapshots" / json.loads((root / "manifest.json").read_text())["snapshot_id"]
    path = generation / relative
    original = path.read_bytes()
    rng = random.Random(label)
    failures = 0
    for trial in range(60):
        data = bytearray(original)
        kind = trial % 3
        if kind == 0:
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        elif kind == 1:
            del data[rng.randrange(len(data)):]
        else:
            at = rng.randrange(max(1, len(data) - 4))
            data[at:at + 4] = b"\xff\xff\xff\x7f"
        path.write_bytes(bytes(data))
        refresh_manifest(root, {label: path})
        try:
            _native._GraphDatabase.load(root).close()
        except tg.GraphError:
            failures += 1
    assert failures >= 40


# ---------------------------------------------------------------- graphs that contradict their corpus

class GraphFile:
    """graph.bin decoded into plain lists, and encoded back."""

    def __init__(self, data):
        self.data, self.pos = data, 0
        corpus_length = struct.unpack_from("<I", data, 8)[0]
        self.header = self._take(8 + 4 + corpus_length + 8 + 32)
        self.nodes = [self._node() for _ in range(self._u32())]
        self.edges = [self._edge() for _ in range(self._u32())]
        self.queryable = [(self._str(), self._path()) for _ in range(self._u32())]
        self.properties = [self._property() for _ in range(self._u32())]
        self.projections = [(self._u32(), [self._u64() for _ in range(self._u32())]) for _ in range(self._u32())]
        self.diagnostics = [self._str() for _ in range(self._u32())]
        assert self.pos == len(data)

    def _take(self, n):
        self.pos += n
        return self.data[self.pos - n:self.pos]

    def _u32(self):
        return struct.unpack("<I", self._take(4))[0]

    def _u64(self):
        return struct.unpack("<Q", self._take(8))[0]

    def _str(self):
        return self._take(self._u32()).decode()

    def _path(self):
        return [self._str() for _ in range(self._u32())]

    def _node(self):
        node_type, tag, record = self._str(), self._take(1)[0], self._str()
        return (node_type, record, self._str() if tag else None)

    def _edge(self):
        e = dict(type=self._str(), s=self._u32(), t=self._u32(), occ=self._u32(), rule=self._u32(), record=self._str())
        e["field"] = self._path() if self._take(1)[0] else None
        e["derived"], e["built_in"] = self._take(1)[0], self._take(1)[0]
        return e

    def _property(self):
        node_type, path, tag = self._str(), self._path(), self._take(1)[0]
        value = (self._str, lambda: struct.unpack("<q", self._take(8))[0], lambda: self._take(1)[0])[tag]()
        return [node_type, path, tag, value, [self._u32() for _ in range(self._u32())]]

    def node(self, *identity):
        """The ordinal of a node given as (type, record) or (type, record, chunk key)."""
        return self.nodes.index(identity if len(identity) == 3 else (*identity, None))

    def chunk_id(self, record, key):
        return dict(self.projections)[self.node("Piece", record, key)][0]

    def add_reference(self, source, target):
        """A links edge from source to target with its derived inverse."""
        forward = next(e for e in self.edges if e["type"] == "links")
        inverse = next(e for e in self.edges if e["type"] == "linked_from")
        s, t = self.node("Item", source), self.node("Item", target)
        self.edges += [{**forward, "s": s, "t": t, "occ": 0, "record": source},
                       {**inverse, "s": t, "t": s, "occ": 0, "record": source}]

    def edge(self, relationship, source, target):
        return next(e for e in self.edges if (e["type"], e["s"], e["t"]) == (relationship, source, target))

    def encode(self):
        out = [self.header]
        u32 = lambda v: out.append(struct.pack("<I", v))  # noqa: E731

        def text(s):
            u32(len(s.encode()))
            out.append(s.encode())

        def path(p):
            u32(len(p))
            for segment in p:
                text(segment)

        u32(len(self.nodes))
        for node_type, record, key in self.nodes:
            text(node_type)
            out.append(bytes([key is not None]))
            text(record)
            if key is not None:
                text(key)
        self.edges.sort(key=lambda e: (e["type"], e["s"], e["t"], e["occ"]))
        u32(len(self.edges))
        for e in self.edges:
            text(e["type"])
            out.append(struct.pack("<IIII", e["s"], e["t"], e["occ"], e["rule"]))
            text(e["record"])
            out.append(bytes([e["field"] is not None]))
            if e["field"] is not None:
                path(e["field"])
            out.append(bytes([e["derived"], e["built_in"]]))
        u32(len(self.queryable))
        for node_type, p in self.queryable:
            text(node_type)
            path(p)
        u32(len(self.properties))
        for node_type, p, tag, value, ordinals in self.properties:
            text(node_type)
            path(p)
            out.append(bytes([tag]))
            if tag == 0:
                text(value)
            else:
                out.append(struct.pack("<q", value) if tag == 1 else bytes([value]))
            u32(len(ordinals))
            out.extend(struct.pack("<I", o) for o in ordinals)
        self.projections.sort()
        u32(len(self.projections))
        for node, chunk_ids in self.projections:
            u32(node)
            u32(len(chunk_ids))
            out.extend(struct.pack("<Q", c) for c in chunk_ids)
        u32(len(self.diagnostics))
        for line in self.diagnostics:
            text(line)
        return b"".join(out)


def twin_database(kind, a_links=("b", "ghost")):
    """Items a (links a_links, chunk k), b (links c, group 1), c, and d
    (links a, its content a chunk): the same graph for either kind."""
    pairs = [(item("a", a_links), [("k", "alpha text", [1.0, 0.0])]), (item("b", ["c"], 1), []), (item("c"), [])]
    last = records((item("d", ["a"], content="delta content"), []))
    if kind == "graph":
        b = _native._GraphDatabaseBuilder("items", SCHEMA)
        b.add(records(*[(r, [(k, t, None) for k, t, _ in chunks]) for r, chunks in pairs]))
        b.upsert_record(last)
    else:
        b = _native._GraphRetrievalDatabaseBuilder("items", SCHEMA, metric="dot_product", encoding="f32")
        b.add(records(*pairs))
        b.upsert_record(last, [0.5, 0.5])
    return b.build()


def rewrite_graph(change):
    def apply(root, generation, kind, twin):
        path = generation / "graph" / "graph.bin"
        graph = GraphFile(path.read_bytes())
        change(graph)
        path.write_bytes(graph.encode())
        refresh_manifest(root, {"graph": path})
    return apply


def replace_corpus(root, generation, kind, twin):
    """The twin's corpus, whose record a references c instead of b (same
    corpus id, generation and chunks)."""
    twin_generation = twin / ".snapshots" / json.loads((twin / "manifest.json").read_text())["snapshot_id"]
    if kind == "graph":
        shutil.copyfile(twin_generation / "corpus" / "corpus.bin", generation / "corpus" / "corpus.bin")
        refresh_manifest(root, {"corpus": generation / "corpus" / "corpus.bin"})
    else:
        shutil.rmtree(generation / "retrieval")
        shutil.copytree(twin_generation / "retrieval", generation / "retrieval")


def retarget(g):
    g.edge("links", g.node("Item", "a"), g.node("Item", "b"))["t"] = g.node("Piece", "a", "k")


def self_reference(g):
    b, c = g.node("Item", "b"), g.node("Item", "c")
    g.edge("links", b, c)["t"] = b
    g.edge("linked_from", c, b)["s"] = b


def drop_inverses(g):
    g.edges = [e for e in g.edges if not e["derived"]]


def group_seven(g):
    (entry,) = [p for p in g.properties if p[3] == 1]
    entry[3] = 7


def project_onto_other_record(g):
    g.projections = [(n, [g.chunk_id("d", "d")] if n == g.node("Item", "a") else ids) for n, ids in g.projections]


def project_chunkless_record(g):
    g.projections.append((g.node("Item", "b"), [g.chunk_id("a", "k")]))


DIFFERS = "graph differs from the graph rebuilt from corpus and schema: "
# (name, change, message after "invalid graph snapshot: ", whether a load refuses it too)
CONTRADICTIONS = [
    ("untouched", None, None, False),
    ("stale checksum", lambda r, g, k, t: flip_byte(g / "graph" / "graph.bin"),
     "graph graph checksum mismatch; restore or rebuild the database", True),
    ("edge to a node of the wrong type", rewrite_graph(retarget),
     "edge 5 target node type does not match relationship 'links'", True),
    ("forbidden self edge", rewrite_graph(self_reference),
     "edge 4 is a self edge but relationship 'linked_from' forbids self edges", True),
    ("edge no field holds", rewrite_graph(lambda g: g.add_reference("c", "a")),
     DIFFERS + "edges (first difference at edge 2: stored linked_from from Item 'a' to Item 'c' occurrence 0, "
     "rule 0, field links, derived inverse, rebuilt linked_from from Item 'a' to Item 'd' occurrence 0, ", False),
    ("derived inverses removed", rewrite_graph(drop_inverses),
     "derived inverse edges of relationship 'linked_from' are not paired with their forward edges", True),
    ("property under the wrong value", rewrite_graph(group_seven),
     DIFFERS + "property index (first difference at entry 1: stored Item group 7 -> nodes [1], "
     "rebuilt Item group 1 -> nodes [1])", False),
    ("projection onto another record's chunks", rewrite_graph(project_onto_other_record),
     "projection of node 0 (Item 'a') targets chunks outside its record", True),
    ("projection of a record without chunks", rewrite_graph(project_chunkless_record),
     "projection of node 1 (Item 'b') targets chunks outside its record", True),
    ("corpus references disagree", replace_corpus,
     DIFFERS + "edges (first difference at edge 3: stored linked_from from Item 'b' to Item 'a' occurrence 0, "
     "rule 0, field links, derived inverse, rebuilt linked_from from Item 'c' to Item 'a' ", False),
]


@pytest.mark.parametrize("kind", ["graph", "retrieval"])
def test_validate_proves_the_graph_against_corpus_and_schema(tmp_path, kind):
    """Each contradiction, with sizes and checksums refreshed, is refused by
    validate with its message; those the load's own checks cover are refused
    by load with the same message, the others load."""
    cls = _native._GraphDatabase if kind == "graph" else _native._GraphRetrievalDatabase
    template, twin = tmp_path / "template", tmp_path / "twin"
    twin_database(kind).save(template)
    twin_database(kind, a_links=("c", "ghost")).save(twin)
    for name, change, message, load_refuses in CONTRADICTIONS:
        root = tmp_path / name.replace(" ", "_").replace("'", "")
        shutil.copytree(template, root)
        if change is not None:
            damage(root, lambda r, g, m: change(r, g, kind, twin))
        outcomes = []
        for operation in (cls.validate, cls.load):
            try:
                result = operation(root)
                outcomes.append(None)
                if result is not None:
                    result.close()
            except tg.GraphError as e:
                outcomes.append(str(e))
        validated, loaded = outcomes
        if message is None:
            assert outcomes == [None, None], name
            continue
        assert validated is not None and validated.startswith("invalid graph snapshot: " + message), (name, validated)
        assert loaded == (validated if load_refuses else None), name
