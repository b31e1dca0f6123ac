"""The native file-system steps of a sharded index save."""

import errno
import fcntl
import os
import re

import pytest

import tallowbridge_graph as tg
from tallowbridge_graph import _native


def test_save_lock_is_exclusive_and_released(tmp_path):
    root = tmp_path / "made" / "root"
    busy = (
        f"cannot save '{root}': another save of this sharded index is running "
        f"([Errno {errno.EWOULDBLOCK}] {os.strerror(errno.EWOULDBLOCK)})"
    )
    with _native._ShardedSaveLock(root):
        assert os.listdir(root) == [".save.lock"]
        with pytest.raises(tg.PersistenceError) as info:
            _native._ShardedSaveLock(str(root))
        assert str(info.value) == busy
    lock = _native._ShardedSaveLock(root)
    lock.release()
    lock.release()
    # A save lock taken by another holder of the same file counts too.
    with open(root / ".save.lock", "a+b") as held:
        fcntl.flock(held.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        with pytest.raises(tg.PersistenceError, match=re.escape(busy)):
            _native._ShardedSaveLock(root)
    # Failures of the system are the os module's errors.
    (tmp_path / "file").write_text("")
    with pytest.raises(OSError):
        _native._ShardedSaveLock(tmp_path / "file")


def test_generations_directory_must_be_real(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    generations = root / ".generations"
    assert _native._sharded_generations_directory(root) == str(generations)
    assert _native._sharded_generations_directory(root) == str(generations)
    assert generations.is_dir()

    outside = tmp_path / "outside"
    outside.mkdir()
    other = tmp_path / "other"
    other.mkdir()
    (other / ".generations").write_text("not a directory")
    generations.rmdir()
    generations.symlink_to(outside)
    dangling = tmp_path / "dangling"
    dangling.mkdir()
    (dangling / ".generations").symlink_to(tmp_path / "nowhere")
    for directory in (root, other, dangling):
        with pytest.raises(tg.PersistenceError) as info:
            _native._sharded_generations_directory(directory)
        assert str(info.value) == (
            f"cannot save '{directory}': generations directory '{directory / '.generations'}' "
            "is not a real directory"
        )
    assert os.listdir(outside) == [] and not (tmp_path / "nowhere").exists()
    with pytest.raises(FileNotFoundError):
        _native._sharded_generations_directory(tmp_path / "missing")


def test_generation_names_are_unique_safe_names():
    names = [_native._sharded_generation_name() for _ in range(3)]
    assert len(set(names)) == 3
    for name in names:
        assert re.fullmatch(rf"\d+-{os.getpid()}-\d+", name)


def test_publish_replaces_the_manifest_and_syncs(tmp_path):
    for data in (b'{"a": 1}', b"{}"):
        assert _native._publish_sharded_manifest(tmp_path, data, "g1") == len(data)
        assert (tmp_path / "manifest.json").read_bytes() == data
        assert os.listdir(tmp_path) == ["manifest.json"]
    _native._sync_directory(tmp_path)
    with pytest.raises(FileNotFoundError) as info:
        _native._sync_directory(tmp_path / "missing")
    assert info.value.filename == str(tmp_path / "missing")
    with pytest.raises(FileNotFoundError):
        _native._publish_sharded_manifest(tmp_path / "missing", b"{}", "g1")


def test_removal_of_old_generations_never_follows_links(tmp_path):
    root = tmp_path / "root"
    generations = root / ".generations"
    (generations / "keep" / "shard-0").mkdir(parents=True)
    (generations / "old" / "shard-0").mkdir(parents=True)
    foreign = tmp_path / "foreign"
    (foreign / "folder").mkdir(parents=True)
    (foreign / "folder" / "file").write_text("kept")
    (generations / "old" / "shard-0" / "link").symlink_to(foreign)
    (generations / "linked").symlink_to(foreign)
    (generations / "stray").write_text("")
    for name in ("manifest.g0.tmp", "manifest.json", "notes.tmp"):
        (root / name).write_text("")
    _native._remove_old_sharded_generations(root, "keep")
    assert os.listdir(generations) == ["keep"]
    assert os.listdir(generations / "keep") == ["shard-0"]
    assert sorted(os.listdir(root)) == [".generations", "manifest.json", "notes.tmp"]
    assert (foreign / "folder" / "file").read_text() == "kept"
