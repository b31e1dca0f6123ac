"""Inputs built to break the engine: mutating sequences, decompression bombs,
files that are not files, deep filters and paths with NUL bytes.

Cases that could take the machine down when they regress (memory, hangs,
crashes) run in a child process under a memory limit and a timeout.
"""

import hashlib
import json
import os
import pathlib
import re
import struct
import subprocess
import sys
import textwrap
import threading

import pytest

import tallowbridge_graph as tg
from tallowbridge_graph import Index

CHILD_MEMORY_LIMIT = 1 << 30  # bytes of address space for a child process
CHILD_TIMEOUT = 120  # seconds


def run_child(code, env=None, memory_limit=CHILD_MEMORY_LIMIT):
    """Runs `code` in a fresh interpreter, after importing the package and
    capping its address space; returns (returncode, stdout, stderr)."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        memory_limit = 0  # AddressSanitizer reserves terabytes of address space
    prologue = textwrap.dedent(
        f"""
        import resource
        import tallowbridge_graph as tg
        from tallowbridge_graph import Index
        if {memory_limit!r}:
            resource.setrlimit(resource.RLIMIT_AS, ({memory_limit!r}, {memory_limit!r}))
        """
    )
    try:
        done = subprocess.run(
            [sys.executable, "-c", prologue + textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=CHILD_TIMEOUT,
            env={**os.environ, **(env or {})},
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"child process did not finish within {CHILD_TIMEOUT} s")
    return done.returncode, done.stdout, done.stderr


# ---------------------------------------------------------------- conversion


def test_embedding_list_changed_during_conversion_is_never_read_after_free():
    # An element whose __float__ empties the list: the rest must come from the
    # contents as they were, not from the list's freed item array. The debug
    # allocator overwrites freed memory, so a stale read shows.
    code = """
        lst = []
        class Clearing:
            def __float__(self):
                lst.clear()
                return 0.5
        def evil():
            lst[:] = [1.0, Clearing(), 2.0, 3.0]
            return lst

        index = Index(4, metric="dot_product", encoding="f32")
        index.add([{"id": "a", "chunks": [{"text": "x", "embedding": [1.0, 1.0, 1.0, 1.0]}]}])
        print(index.search(evil(), limit=1)[0]["score"])
        print(index.hybrid_search("x", evil(), limit=1)[0]["vector_score"])
        index.add([{"id": "b", "chunks": [{"text": "y", "embedding": evil()}]}])
        best = index.search([1.0, 1.0, 1.0, 1.0], limit=1)[0]
        print(best["document_id"], best["score"])
    """
    rc, out, err = run_child(code, env={"PYTHONMALLOC": "debug"}, memory_limit=0)
    assert rc == 0, err
    assert out.split() == ["6.5", "6.5", "b", "6.5"]


# ---------------------------------------------------------------- hostile files


def zstd_rle_frame(content_size, blocks, block_bytes=128 * 1024):
    """A zstd frame of RLE blocks (each `block_bytes` zero bytes, 4 bytes on
    disk) whose header announces `content_size`."""
    frame = b"\x28\xb5\x2f\xfd" + bytes([0xC0, 11 << 3]) + struct.pack("<Q", content_size)
    for i in range(blocks):
        last = 1 if i == blocks - 1 else 0
        header = last | (1 << 1) | (block_bytes << 3)
        frame += header.to_bytes(3, "little") + b"\x00"
    return frame


@pytest.fixture
def saved_root(tmp_path):
    index = Index(4, metric="dot_product")
    index.add([{"id": f"d{i}", "chunks": [{"text": f"text {i}", "embedding": [1.0, i, 0.0, 0.5]}]} for i in range(5)])
    root = tmp_path / "index"
    index.save(root)
    return root


def snapshot_of(root):
    manifest = json.loads((root / "manifest.json").read_text())
    return manifest, root / ".snapshots" / manifest["snapshot_id"]


MANIFEST_KEYS = {  # payload -> (size key, uncompressed size key, checksum key)
    "chunks.bin": ("chunk_bytes", "chunk_uncompressed_bytes", "chunks"),
    "records.bin": ("records_bytes", "records_uncompressed_bytes", "records"),
    "bm25.bin": ("bm25_bytes", "bm25_uncompressed_bytes", "bm25"),
    "tombstones.bin": ("tombstone_bytes", None, "tombstones"),
    "vectors.vec": ("vector_bytes", None, "vectors"),
}


def replace_payload(root, name, data, uncompressed=0):
    """Puts `data` in place of payload `name` with sizes and checksum refreshed,
    so that the decoders are reached."""
    manifest, snapshot = snapshot_of(root)
    size_key, uncompressed_key, checksum_key = MANIFEST_KEYS[name]
    (snapshot / name).write_bytes(data)
    manifest[size_key] = len(data)
    if uncompressed_key:
        manifest[uncompressed_key] = uncompressed
    manifest["checksums"][checksum_key] = hashlib.sha256(data).hexdigest()
    (root / "manifest.json").write_text(json.dumps(manifest, indent=2))


BOMBS = [
    # (frame, manifest's uncompressed size): claims far beyond what the bytes
    # hold, and real frames that expand a thousandfold and more.
    pytest.param(zstd_rle_frame(1 << 32, 35), 0, id="claims-4GiB"),
    pytest.param(zstd_rle_frame(1 << 32, 35), 1 << 32, id="claims-4GiB-as-manifest"),
    pytest.param(zstd_rle_frame(1 << 40, 35), 1 << 40, id="claims-1TiB-as-manifest"),
    pytest.param(zstd_rle_frame(1 << 63, 35), 1 << 63, id="claims-2^63-as-manifest"),
    pytest.param(zstd_rle_frame(1 << 30, 8192), 0, id="expands-to-1GiB"),
    pytest.param(zstd_rle_frame(3 << 30, 24576), 3 << 30, id="expands-to-3GiB-as-manifest"),
]

# The first fault of each payload when it is zeros: a frame whose claim the
# manifest backs is decoded in steps, and its payload's decoder stops it there.
FIRST_FAULT_OF_ZEROS = {
    "chunks.bin": "chunk file has invalid magic",
    "records.bin": "could not decode canonical records: invalid JSON: ",
    "bm25.bin": "bm25 file has invalid magic",
}


@pytest.mark.parametrize("name", ["chunks.bin", "records.bin", "bm25.bin"])
@pytest.mark.parametrize("frame,uncompressed", BOMBS)
def test_decompression_bombs_fail_without_allocating_their_claims(saved_root, name, frame, uncompressed):
    replace_payload(saved_root, name, frame, uncompressed)
    rc, out, err = run_child(
        f"""
        def peak():
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        before = peak()
        for call in (Index.validate, Index.load):
            try:
                call({str(saved_root)!r})
            except tg.UnsupportedFormatError as e:
                print(type(e).__name__, e)
        print(peak() - before)
        """
    )
    assert rc == 0, err
    *lines, grown = out.splitlines()
    assert len(lines) == 2 and lines[0] == lines[1]
    assert lines[0].startswith("UnsupportedFormatError invalid index format: ")
    # A claim beyond what the manifest allows is refused at the frame's
    # header, naming the file; a claim the manifest backs stops at the
    # payload's first fault. Memory follows the few bytes decoded either way.
    assert (FIRST_FAULT_OF_ZEROS[name] if uncompressed else name) in lines[0]
    assert int(grown) < 64 << 20


def make_fifo(path):
    path.unlink()
    os.mkfifo(path)


def make_dev_zero_link(path):
    path.unlink()
    path.symlink_to("/dev/zero")


@pytest.mark.parametrize("make", [make_fifo, make_dev_zero_link], ids=["fifo", "link-to-dev-zero"])
@pytest.mark.parametrize("name", ["manifest.json", "chunks.bin", "tombstones.bin", "vectors.vec"])
def test_files_that_are_not_regular_files_are_refused(saved_root, name, make):
    manifest, snapshot = snapshot_of(saved_root)
    path = saved_root / name if name == "manifest.json" else snapshot / name
    if name != "manifest.json":
        # Sizes of 0 match what stat reports for a device or a FIFO.
        replace_payload(saved_root, name, b"")
    make(path)
    rc, out, err = run_child(
        f"""
        for call in (Index.validate, Index.load):
            try:
                call({str(saved_root)!r})
            except tg.PersistenceError as e:
                print(e)
        """
    )
    assert rc == 0, err
    lines = out.splitlines()
    assert len(lines) == 2 and lines[0] == lines[1]
    assert f"failed for '{path}': not a regular file. " in lines[0]


# ---------------------------------------------------------------- where nesting


def nested_where(levels):
    where = {"n": 1}
    for _ in range(levels):
        where = {"$and": [where]}
    return where


def test_where_nesting_is_capped_whatever_the_stack(saved_root):
    index = Index.load(saved_root)
    index.add([{"id": "n", "metadata": {"n": 1}, "chunks": [{"text": "n", "embedding": [1.0, 0.0, 0.0, 0.0]}]}])
    query = [1.0, 0.0, 0.0, 0.0]
    deepest = nested_where(127)  # 128 dictionaries
    message = "where filter nests more than 128 levels of $and/$or"
    results = {}

    def run():
        # A small thread stack and a huge filter; both must be handled
        # without touching the stack's end.
        results["deepest"] = [h["document_id"] for h in index.search(query, limit=3, where=deepest)]
        with pytest.raises(tg.FilterError, match=re.escape(message)):
            index.search(query, limit=3, where=nested_where(128))
        with pytest.raises(tg.FilterError, match=re.escape(message)):
            index.search(query, limit=3, where=nested_where(980))
        results["done"] = True

    # AddressSanitizer's redzones make every native frame several times larger.
    stack = 4096 * 1024 if "libasan" in os.environ.get("LD_PRELOAD", "") else 512 * 1024
    previous = threading.stack_size(stack)
    try:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(previous)
    assert results == {"deepest": ["n"], "done": True}

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(100_000)
    try:
        with pytest.raises(tg.FilterError, match=re.escape(message)):
            index.keyword_search("n", limit=3, where=nested_where(16_000))
    finally:
        sys.setrecursionlimit(limit)


# ---------------------------------------------------------------- paths


@pytest.mark.parametrize("call", ["save", "load", "validate"])
@pytest.mark.parametrize("as_bytes", [False, True])
def test_paths_with_nul_bytes_are_refused_before_touching_the_disk(tmp_path, call, as_bytes):
    target = str(tmp_path / "target") + "\0suffix"
    path = os.fsencode(target) if as_bytes else target
    index = Index(4)
    with pytest.raises(ValueError, match="embedded null byte"):
        if call == "save":
            index.save(path)
        else:
            getattr(Index, call)(path)
    with pytest.raises(ValueError, match="embedded null byte"):
        getattr(tg._native._RetrievalDatabase, "load" if call == "save" else call)(path)
    assert list(tmp_path.iterdir()) == []
