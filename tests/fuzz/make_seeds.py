#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/).

Small indexes and a retrieval database are saved with the installed
tallowbridge_graph package; their payload files are decompressed and written
as seeds, with the input prefixes some targets expect in front. The seeds are
generated once and committed; rerun this after a change to a file layout.

    python3 tests/fuzz/make_seeds.py [--out tests/fuzz/corpus]
"""

import argparse
import json
import math
import shutil
import struct
import subprocess
import tempfile
from pathlib import Path

import tallowbridge_graph as tg
from tallowbridge_graph import _native
from tallowbridge_graph.graph_types import TimestampMillis

TARGETS = [
    "chunks",
    "tombstones",
    "records",
    "bm25",
    "vectors",
    "manifest",
    "retrieval_records",
    "compressed_payload",
    "filter",
]
ENCODING_NUMBERS = {"F32": 0, "F16": 1, "BF16": 2, "I8ScalarQuantized": 3}
MAX_SEED_BYTES = 4096


def zstd_decompress(data: bytes) -> bytes:
    try:
        import zstandard
    except ImportError:
        zstandard = None
    if zstandard is not None:
        return zstandard.ZstdDecompressor().decompress(data)
    if shutil.which("zstd") is None:
        raise SystemExit("need the zstandard module or the zstd tool (apt-get install -y zstd)")
    return subprocess.run(["zstd", "-d", "-c", "-q"], input=data, stdout=subprocess.PIPE, check=True).stdout


def embedding(seed: int, dim: int) -> list:
    return [((seed * 7 + i * 3) % 11 - 5) / 4.0 for i in range(dim)]


class Saved:
    """A saved index directory: its manifest and its payloads, decompressed."""

    def __init__(self, root: Path):
        self.manifest_text = (root / "manifest.json").read_text()
        self.manifest = json.loads(self.manifest_text)
        snapshot = self.manifest.get("snapshot_id")
        data = root / ".snapshots" / snapshot if snapshot else root
        self.files = {}  # name -> bytes as stored
        self.payloads = {}  # name -> bytes after decompression
        for name, key in [("chunks.bin", "chunk"), ("records.bin", "records"), ("bm25.bin", "bm25")]:
            path = data / name
            if not path.exists():
                continue
            raw = path.read_bytes()
            self.files[name] = raw
            compressed = self.manifest.get(f"{key}_compression") == "zstd"
            self.payloads[name] = zstd_decompress(raw) if compressed else raw
        self.payloads["vectors.vec"] = (data / "vectors.vec").read_bytes()
        self.payloads["tombstones.bin"] = (data / "tombstones.bin").read_bytes()


def build_indexes(work: Path) -> dict:
    saved = {}

    # f32, cosine: metadata of every type on documents and chunks, a deleted
    # and a replaced document, a chunk with non-finite metadata.
    index = tg.Index(4, metric="cosine", encoding="f32")
    index.add([
        {
            "id": "doc-1",
            "metadata": {"lang": "en", "year": 2021, "score": 0.5, "ok": True, "at": TimestampMillis(5)},
            "chunks": [
                {"text": "The railway arrived in 1867.", "embedding": embedding(1, 4)},
                {"text": "The toll house is a museum.", "embedding": embedding(2, 4),
                 "metadata": {"year": 2024, "neg": -0.0, "big": 2**63 - 1}},
            ],
        },
        {"id": "doc-2", "metadata": {"lang": "de"},
         "chunks": [{"text": "Die Brücke über den Fluss.", "embedding": embedding(3, 4)}]},
        {"id": "doc-3", "chunks": [{"text": "Short.", "embedding": embedding(4, 4),
                                    "metadata": {"nan": math.nan, "inf": math.inf}}]},
    ])
    index.add([{"id": "doc-2", "metadata": {"lang": "de", "year": -3},
                "chunks": [{"text": "Neue Brücke.", "embedding": embedding(5, 4)}]}])
    index.delete_document("doc-3")
    index.save(str(work / "f32"))
    saved["f32"] = Saved(work / "f32")

    # f16, dot product: no metadata, nothing deleted.
    index = tg.Index(3, metric="dot_product", encoding="f16")
    index.add([{"id": f"d{i}", "chunks": [{"text": f"word{i} common text", "embedding": embedding(i, 3)}]}
               for i in range(4)])
    index.save(str(work / "f16"))
    saved["f16"] = Saved(work / "f16")

    # bf16, cosine: deletions, then compaction.
    index = tg.Index(5, metric="cosine", encoding="bf16")
    index.add([{"id": f"d{i}", "metadata": {"n": i, "even": i % 2 == 0},
                "chunks": [{"text": f"alpha beta {i}", "embedding": embedding(i, 5)},
                           {"text": "gamma delta", "embedding": embedding(i + 9, 5)}]} for i in range(4)])
    index.delete_document("d1")
    index.compact()
    index.delete_document("d2")
    index.save(str(work / "bf16"))
    saved["bf16"] = Saved(work / "bf16")

    # i8, cosine: tombstones, timestamps, unicode.
    index = tg.Index(8, metric="cosine", encoding="i8")
    index.add([{"id": f"doc-{i}", "metadata": {"t": TimestampMillis(1700000000000 + i), "s": "é" * i},
                "chunks": [{"text": f"ünïcode text number {i}", "embedding": embedding(i, 8)}]} for i in range(6)])
    index.delete_document("doc-0")
    index.delete_document("doc-4")
    index.save(str(work / "i8"))
    saved["i8"] = Saved(work / "i8")

    # An empty index.
    tg.Index(2).save(str(work / "empty"))
    saved["empty"] = Saved(work / "empty")
    return saved


def retrieval_batches() -> list:
    def batch(record_id, chunks, fields=None, projected=None, content=None, record_type="Note"):
        b = {
            "record": {"id": record_id, "record_type": record_type, "fields": fields or {}, "content": content},
            "chunks": [{"key": k, "text": t, "embedding": e, **({"metadata": m} if m else {})}
                       for k, t, e, m in chunks],
        }
        if projected is not None:
            b["projected_metadata"] = projected
        return b

    nested = {
        "year": {"I64": 2024},
        "ratio": {"F64": -0.25},
        "name": {"String": "qu\"ote\\d \u00e9"},
        "flag": {"Bool": False},
        "nothing": "Null",
        "tags": {"List": [{"String": "a"}, {"I64": -1}, {"List": []}]},
        "nested": {"Map": {"inner": {"Map": {"deep": {"F64": 1e-300}}}, "z": "Null"}},
    }
    return [
        [
            batch("r1", [("a", "red apple pie", [1, 0, 0, 0], None),
                         ("b", "green pear", [0, 1, 0, 0], {"year": {"Integer": 2021}})],
                  fields=nested, projected={"lang": {"String": "en"}}, content="r1 body"),
            batch("r2", [("a", "apple cider", [0.5, 0.5, 0, 0], {"at": {"TimestampMillis": 12}})],
                  projected={"lang": {"String": "de"}, "ok": {"Boolean": True}, "w": {"Float": 0.5}}),
        ],
        [batch("pending", []), batch("r", [("k1", "x", [1, 2, 3], None), ("k2", "y", [3, 2, 1], None)])],
        [batch("r1", [("k", "one", [1.5, -2, 1e3, 0], None)]), batch("r1", [("k", "again", [1, 1, 1, 1], None)])],
    ]


def build_database(work: Path) -> tuple:
    texts = []
    builder = _native._RetrievalDatabaseBuilder("notes", metric="dot_product", encoding="f32")
    for batches in retrieval_batches()[:1]:
        text = json.dumps(batches)
        builder.add(text)
        texts.append(text)
    builder.upsert_document("doc", "plain apple text", {"lang": "fr"}, [0, 0, 1, 0])
    database = builder.build()
    database.save(str(work / "db"))
    database.close()
    texts += [json.dumps(b) for b in retrieval_batches()[1:]]
    return Saved(work / "db"), texts


# The filter target reads a tree from bytes; these encode a few trees in
# that form (see FilterReader in filter_fuzz.cpp).
FIELDS = {"a": 0, "b": 1, "c": 2, "d": 3, "missing": 4}
# The value pool in its order; strings other than "x", "y" and "" name special values.
POOL = ["x", "y", "", 0, 1, -1, "int_max", "2^53+1", 0.0, "-0.0", 1.0, 0.5, "2^53", "nan", "inf", "-inf",
        True, False, "ts0", "ts1"]


def value(v) -> bytes:
    if isinstance(v, tuple) and v[0] == "int":
        return bytes([0xFF]) + struct.pack("<q", v[1])
    if isinstance(v, tuple) and v[0] == "float":
        return bytes([0xFE]) + struct.pack("<d", v[1])
    for number, key in enumerate(POOL):
        if type(key) is type(v) and key == v:
            return bytes([number])
    raise ValueError(v)


def node(tree) -> bytes:
    op, *args = tree
    if op in ("eq", "ne"):
        return bytes([0 if op == "eq" else 1, FIELDS[args[0]]]) + value(args[1])
    if op == "in":
        return bytes([2, FIELDS[args[0]], len(args[1])]) + b"".join(value(v) for v in args[1])
    if op == "range":
        field, gte, lte = args
        bits = (1 if gte is not None else 0) | (2 if lte is not None else 0) | 4 | 8
        out = bytes([3, FIELDS[field], bits])
        if gte is not None:
            out += value(gte)
        if lte is not None:
            out += value(lte)
        return out
    if op == "exists":
        return bytes([4, FIELDS[args[0]]])
    children = args[0]
    return bytes([5 if op == "and" else 6, len(children)]) + b"".join(node(c) for c in children)


FILTERS = [
    ("eq", "a", "x"),
    ("ne", "b", 1),
    ("in", "c", ["y", 0.5, True]),
    ("range", "a", 0, 1.0),
    ("range", "d", ("float", -1e300), None),
    ("exists", "missing"),
    ("and", [("exists", "a"), ("range", "b", "-0.0", ("int", 1 << 53)), ("ne", "c", "nan")]),
    ("or", [("eq", "d", "ts1"), ("and", [("in", "a", [False, "inf"]), ("range", "c", None, "x")])]),
    ("or", [("range", "b", "-inf", None), ("eq", "a", "inf"), ("and", [])]),
]


def write(directory: Path, name: str, data: bytes) -> None:
    if len(data) > MAX_SEED_BYTES:
        raise SystemExit(f"seed {directory.name}/{name} is {len(data)} bytes; keep seeds small")
    (directory / name).write_bytes(data)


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
        saved = build_indexes(work)
        database, record_texts = build_database(work)
        saved["db"] = database

        for name, s in saved.items():
            m = s.manifest
            write(dirs["manifest"], f"{name}.json", s.manifest_text.encode())
            write(dirs["chunks"], f"{name}.bin", s.payloads["chunks.bin"])
            if "records.bin" in s.payloads:
                write(dirs["records"], f"{name}.json", s.payloads["records.bin"])
            if "bm25.bin" in s.payloads:
                write(dirs["bm25"], f"{name}.bin", s.payloads["bm25.bin"])

            tombstones = s.payloads["tombstones.bin"]
            if len(tombstones) <= 16:
                flags = sum(1 << i for i, b in enumerate(tombstones) if b == 1)
                write(dirs["tombstones"], f"{name}.bin",
                      bytes([len(tombstones)]) + struct.pack("<H", flags) + tombstones)

            encoding = ENCODING_NUMBERS[m["vector_encoding"]]
            count, dim = m["vector_count"], m["dimension"]
            if count <= 16 and dim <= 32:
                write(dirs["vectors"], f"{name}.bin", bytes([encoding, dim, count]) + s.payloads["vectors.vec"])
                write(dirs["vectors"], f"{name}-rows.bin",
                      bytes([0x80 | encoding, dim, 0]) + s.payloads["vectors.vec"])

            for file_name, raw in s.files.items():
                if raw is s.payloads.get(file_name):
                    continue
                stem = file_name.split(".")[0]
                expected = len(s.payloads[file_name])
                write(dirs["compressed_payload"], f"{name}-{stem}.bin", struct.pack("<I", expected) + raw)
                if name == "f32":
                    write(dirs["compressed_payload"], f"{name}-{stem}-unsized.bin", struct.pack("<I", 0) + raw)

        for i, text in enumerate(record_texts):
            write(dirs["retrieval_records"], f"batches-{i}.json", text.encode())
        write(dirs["retrieval_records"], "empty.json", b"[]")

    for i, tree in enumerate(FILTERS):
        write(dirs["filter"], f"filter-{i}.bin", node(tree))

    total = sum(p.stat().st_size for p in out.rglob("*") if p.is_file())
    print(f"wrote {sum(1 for p in out.rglob('*') if p.is_file())} seed files, {total} bytes, under {out}")


if __name__ == "__main__":
    main()
