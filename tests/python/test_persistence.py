import fcntl
import importlib.util
import json
import os
import pathlib
import random
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

import tallowbridge_graph as tg
from tallowbridge_graph import Index

CHILD = pathlib.Path(__file__).with_name("save_loop_child.py")
_spec = importlib.util.spec_from_file_location("save_loop_child", CHILD)
child = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(child)

ADVICE_PERSISTENCE = (
    ". Check that the index path exists and is readable when loading, "
    "or that its parent directory is writable when saving"
)
ADVICE_CORRUPT = ". Restore the index from a known-good copy, or rebuild and replace the index directory"
PAYLOADS = ["vectors.vec", "chunks.bin", "records.bin", "bm25.bin", "tombstones.bin"]


def snapshot_dir(root):
    manifest = json.loads((root / "manifest.json").read_text())
    return root / ".snapshots" / manifest["snapshot_id"]


@pytest.fixture
def saved(tmp_path):
    state = child.build_states()[0]
    root = tmp_path / "index"
    report = state.save(root)
    return state, root, report


def test_save_load_validate_round_trip(saved, tmp_path):
    state, root, report = saved
    assert list(report) == [
        "manifest_bytes",
        "vectors_bytes",
        "chunks_bytes",
        "records_bytes",
        "bm25_bytes",
        "tombstones_bytes",
        "total_bytes",
    ]
    assert report["total_bytes"] == sum(v for k, v in report.items() if k != "total_bytes")
    assert report["manifest_bytes"] == (root / "manifest.json").stat().st_size
    assert report["tombstones_bytes"] == state.total_chunk_count

    for path in (root, str(root), os.fsencode(root)):
        loaded = Index.load(path)
        assert isinstance(loaded, Index)
        assert child.fingerprint(loaded) == child.fingerprint(state)
        assert Index.validate(path) is None
    loaded = Index.load(root)
    assert loaded.dimension == 8
    # A loaded index saves the same payload bytes.
    loaded.save(tmp_path / "again")
    for name in PAYLOADS:
        assert (snapshot_dir(tmp_path / "again") / name).read_bytes() == (snapshot_dir(root) / name).read_bytes()
    # Same filtered and hybrid results, and the loaded index stays usable.
    q = [0.1] * 8
    assert loaded.search(q, where={"n": {"$gte": 20}}) == state.search(q, where={"n": {"$gte": 20}})
    assert loaded.hybrid_search("passage 7", q) == state.hybrid_search("passage 7", q)
    loaded.add([{"id": "new", "chunks": [{"text": "fresh", "embedding": q}]}])
    assert loaded.keyword_search("fresh")[0]["document_id"] == "new"

    # Saving without the keyword index: same keyword hits after loading.
    other = tmp_path / "no-bm25"
    report = state.save(other, include_bm25=False)
    assert report["bm25_bytes"] == 0
    assert not (snapshot_dir(other) / "bm25.bin").exists()
    assert child.fingerprint(Index.load(other)) == child.fingerprint(state)


def test_validate_changes_nothing(saved):
    _, root, _ = saved

    def listing():
        return sorted((str(p), p.read_bytes() if p.is_file() else None) for p in root.rglob("*"))

    before = listing()
    Index.validate(root)
    Index.load(root)
    assert listing() == before


def test_load_errors(tmp_path):
    missing = tmp_path / "nothing"
    with pytest.raises(tg.PersistenceError) as info:
        Index.load(missing)
    assert str(info.value) == (
        f"persistence read failed for '{missing}/manifest.json': No such file or directory" + ADVICE_PERSISTENCE
    )
    with pytest.raises(TypeError):
        Index.load(5)
    with pytest.raises(TypeError):
        Index(2).save(None)


def test_save_while_another_save_holds_the_lock(saved):
    state, root, _ = saved
    with open(root / ".save.lock", "r+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with pytest.raises(tg.PersistenceError) as info:
            state.save(root)
        assert str(info.value).startswith(
            "persistence acquire exclusive save lock because another save may already be running "
            f"failed for '{root}/.save.lock': "
        )
    state.save(root)


@pytest.mark.parametrize("name", PAYLOADS + ["manifest.json"])
def test_damaged_files_give_the_specified_errors(saved, name):
    state, root, _ = saved
    path = root / name if name == "manifest.json" else snapshot_dir(root) / name
    original = path.read_bytes()
    rng = random.Random(name)
    expected = child.fingerprint(state)
    cases = [("flip", rng.randrange(len(original)), rng.randrange(1, 256)) for _ in range(40)]
    cases += [("truncate", rng.randrange(len(original)), 0) for _ in range(15)]
    for kind, position, mask in cases:
        if kind == "flip":
            damaged = bytearray(original)
            damaged[position] ^= mask
        else:
            damaged = original[:position]
        path.write_bytes(bytes(damaged))
        try:
            loaded = Index.load(root)
        except tg.CorruptIndexError as e:
            message = str(e)
            assert message.startswith("corrupt index file '") and message.endswith(ADVICE_CORRUPT)
            if name != "manifest.json":
                assert f"{name}': SHA-256 checksum mismatch: expected " in message
                assert kind == "flip"
        except tg.UnsupportedFormatError as e:
            message = str(e)
            assert message.startswith("invalid index format: ")
            if name != "manifest.json":
                assert kind == "truncate"
                if name == "vectors.vec":
                    assert f"manifest vector bytes {len(original)} do not match" in message
                else:
                    assert f"manifest file size {len(original)} does not match '{path}' size {position}" in message
        except tg.PersistenceError as e:
            # A damaged snapshot id names a directory that does not exist.
            assert name == "manifest.json"
            assert str(e).startswith("persistence stat failed for ")
        else:
            # Only the manifest has bytes whose change is not detectable
            # (say, the generation number or the informational normalization).
            assert name == "manifest.json", (kind, position, mask)
            assert loaded.total_chunk_count == state.total_chunk_count
        path.write_bytes(original)
    assert child.fingerprint(Index.load(root)) == expected


def published_files(root):
    """The manifest and every file of the snapshot it names, with their bytes."""
    paths = [root / "manifest.json", *snapshot_dir(root).iterdir()]
    return {path: path.read_bytes() for path in paths}


@pytest.mark.parametrize("failing_write", ["payload", "temporary manifest"])
def test_failed_save_changes_nothing_published_and_the_next_save_cleans_up(saved, tmp_path, failing_write):
    # The failing save runs in a child process that may not grow any file past
    # `cap` bytes (RLIMIT_FSIZE binds root too): a cap of 0 fails the first
    # payload; the small state's payloads all fit under the second cap, and
    # only the temporary manifest written before the publishing rename does not.
    state, root, _ = saved
    if failing_write == "payload":
        cap, failed_path = 0, r"\.snapshots/(?P<id>[^/]+)/vectors\.vec"
    else:
        sizes = child.small_state().save(tmp_path / "small")
        largest_payload = max(size for name, size in sizes.items() if name not in ("manifest_bytes", "total_bytes"))
        assert 2 * largest_payload < sizes["manifest_bytes"]
        cap, failed_path = (largest_payload + sizes["manifest_bytes"]) // 2, r"manifest\.(?P<id>[^/]+)\.tmp"
    before = published_files(root)

    done = subprocess.run(
        [sys.executable, str(CHILD), "capped", str(root), str(cap)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    message = done.stdout.strip()
    match = re.fullmatch(
        re.escape(f"persistence write failed for '{root}/")
        + failed_path
        + re.escape("': File too large" + ADVICE_PERSISTENCE),
        message,
    )
    assert match, message
    # The failed save got as far as its own snapshot directory, and changed
    # nothing that was published.
    assert match["id"] != snapshot_dir(root).name
    assert (root / ".snapshots" / match["id"]).is_dir()
    assert published_files(root) == before
    Index.validate(root)
    assert child.fingerprint(Index.load(root)) == child.fingerprint(state)

    # With the cap gone the next save publishes and removes every leftover.
    other = child.build_states()[1]
    other.save(root)
    assert child.fingerprint(Index.load(root)) == child.fingerprint(other)
    assert len(list((root / ".snapshots").iterdir())) == 1
    assert sorted(p.name for p in root.iterdir()) == [".save.lock", ".snapshots", "manifest.json"]


def test_killed_saves_leave_the_old_or_the_new_state(tmp_path):
    fingerprints = [child.fingerprint(s) for s in child.build_states()]
    assert fingerprints[0] != fingerprints[1]
    root = tmp_path / "crash"
    rng = random.Random(1)
    trials = 120
    published = interrupted = 0
    for trial in range(trials):
        proc = subprocess.Popen(
            [sys.executable, str(CHILD), "loop", str(root)],
            stdout=subprocess.PIPE,
            text=True,
        )
        try:
            assert proc.stdout.readline().strip() == "saving"
            if trial > 0:
                # Later children first finish one save, however slow the
                # machine, so that every later kill finds a published state.
                assert proc.stdout.readline().strip() == "saved"
            # The child saves without pause: a kill at a random moment
            # mostly lands inside a save.
            time.sleep(rng.uniform(0.0, 0.03))
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            proc.stdout.close()
        try:
            loaded = Index.load(root)
        except tg.PersistenceError as e:
            # Nothing was ever published.
            assert published == 0
            assert str(e).startswith(f"persistence read failed for '{root}/manifest.json'")
            continue
        published += 1
        assert child.fingerprint(loaded) in fingerprints, trial
        if len(list((root / ".snapshots").iterdir())) > 1:
            interrupted += 1
    assert published >= trials - 1
    # Kills landed inside saves, not only between them.
    assert interrupted > 0
    # The next save removes every leftover.
    child.build_states()[1].save(root)
    assert len(list((root / ".snapshots").iterdir())) == 1
    assert sorted(p.name for p in root.iterdir()) == [".save.lock", ".snapshots", "manifest.json"]


def test_two_processes_saving_one_directory(tmp_path):
    root = tmp_path / "shared"
    rows = 60000
    proc = subprocess.Popen(
        [sys.executable, str(CHILD), "once", str(root), str(rows)],
        stdout=subprocess.PIPE,
        text=True,
    )
    mine = child.build_states()[0]
    try:
        assert proc.stdout.readline().strip() == "saving"
        # The snapshot directory appears once the first save holds the lock.
        deadline = time.monotonic() + 60
        while not (root / ".snapshots").is_dir() or not any((root / ".snapshots").iterdir()):
            assert time.monotonic() < deadline
            time.sleep(0.0005)
        # Freeze the first save where it is, holding the lock, for as long as
        # the second one takes. Should the second one wait for the lock, the
        # first resumes after a minute and the test fails instead of hanging.
        os.kill(proc.pid, signal.SIGSTOP)
        resume = threading.Timer(60, os.kill, (proc.pid, signal.SIGCONT))
        resume.start()
        try:
            assert not (root / "manifest.json").exists()
            # Non-blocking: it fails while the first save is still running
            # (a blocking lock would wait and then succeed).
            with pytest.raises(tg.PersistenceError) as info:
                mine.save(root)
        finally:
            resume.cancel()
            os.kill(proc.pid, signal.SIGCONT)
        assert "acquire exclusive save lock because another save may already be running" in str(info.value)
        assert proc.stdout.readline().strip() == str(rows)
        assert proc.wait(timeout=120) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
    assert Index.load(root).total_chunk_count == rows
