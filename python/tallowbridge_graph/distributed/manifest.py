"""The on-disk form of a sharded index: one ``Index`` directory per shard in
a generation directory, and a small manifest published by an atomic rename.

The steps of a save are the engine's own directory primitives, reached
through ``_native``, so this module keeps no copy of them: the save lock, the
generations directory (which must be a real directory: a save refuses a
symbolic link there before it writes or removes anything, and the clean-up
unlinks a link it finds among the generations, never what it points to),
directory syncs and publishing the manifest by temporary file and rename.
What is here is the manifest's format: writing it, reading it and checking
it and the shards it lists. Loads and validations follow links.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
from collections.abc import Iterator, Mapping, Sequence
from typing import Any

from tallowbridge_graph import _native
from tallowbridge_graph._native import PersistenceError

MANIFEST = "manifest.json"
FORMAT = "tallowbridge-sharded"
FORMAT_VERSION = 1
GENERATIONS = ".generations"
ROUTING = "blake2b-64-utf8"


@contextlib.contextmanager
def save_lock(root: str) -> Iterator[None]:
    """Makes ``root`` unless it exists and holds its save lock: one save runs
    per directory at a time, and a second one fails at once."""
    with _native._ShardedSaveLock(root):
        yield


def new_generation(root: str, shard_count: int) -> tuple[str, list[str]]:
    """Makes a fresh generation directory (under the save lock); returns its
    name and the directory each shard saves into."""
    generations = _native._sharded_generations_directory(root)
    generation = _native._sharded_generation_name()
    base = os.path.join(generations, generation)
    os.mkdir(base)
    return generation, [os.path.join(base, f"shard-{i}") for i in range(shard_count)]


def publish_generation(
    root: str, generation: str, config: tuple[int, str, str], active_counts: Sequence[int]
) -> int:
    """Publishes a generation whose shards are saved: flushes it, writes and
    renames in the manifest, then removes older generations and unpublished
    leftovers. Returns the manifest's size in bytes."""
    base = os.path.join(root, GENERATIONS, generation)
    _native._sync_directory(base)
    _native._sync_directory(os.path.dirname(base))
    dimension, metric, encoding = config
    manifest = {
        "format": FORMAT,
        "format_version": FORMAT_VERSION,
        "generation": generation,
        "shard_count": len(active_counts),
        "dimension": dimension,
        "metric": metric,
        "encoding": encoding,
        "routing": ROUTING,
        "shards": [{"directory": f"shard-{i}", "active_chunk_count": c} for i, c in enumerate(active_counts)],
    }
    manifest_bytes = _publish(root, manifest, generation)
    # Older generations and unpublished leftovers are no longer referenced;
    # links among them are unlinked, never followed.
    _native._remove_old_sharded_generations(root, generation)
    return manifest_bytes


def read_manifest(root: str) -> tuple[dict[str, Any], list[str]]:
    """The checked manifest of a saved sharded index and its shard directories."""
    manifest = _read_manifest(root)
    return manifest, _shard_directories(root, manifest)


def validate(root: str) -> None:
    """Verifies a saved sharded index without changing it: the manifest, every
    shard directory (Index.validate) and that the shards' count and
    configuration agree with the manifest."""
    manifest, directories = read_manifest(root)
    for i, directory in enumerate(directories):
        _native.Index.validate(directory)
        config, active = _saved_shard_config(directory)
        check_shard(i, config, active, manifest)


def _publish(root: str, manifest: Mapping[str, Any], tag: str) -> int:
    """Writes the manifest next to its place, flushes it, renames it in, flushes the directory."""
    return int(_native._publish_sharded_manifest(root, json.dumps(manifest, indent=2).encode(), tag))


def _read_manifest(root: str) -> dict[str, Any]:
    path = os.path.join(root, MANIFEST)
    try:
        with open(path, "rb") as f:
            manifest: dict[str, Any] = json.loads(f.read())
    except OSError as error:
        raise PersistenceError(f"cannot read sharded index manifest '{path}': {error}") from None
    except ValueError as error:
        raise _native.CorruptIndexError(f"sharded index manifest '{path}' is not JSON: {error}") from None

    def check(condition: bool, what: str) -> None:
        if not condition:
            raise _native.CorruptIndexError(f"sharded index manifest '{path}': {what}")

    check(isinstance(manifest, dict), "not a JSON object")
    check(manifest.get("format") == FORMAT, f"format is not {FORMAT!r}")
    check(manifest.get("format_version") == FORMAT_VERSION, f"format_version is not {FORMAT_VERSION}")
    generation = manifest.get("generation")
    check(isinstance(generation, str) and re.fullmatch(r"[A-Za-z0-9-]+", generation) is not None,
          "generation must be a safe name")
    shards = manifest.get("shards")
    count = manifest.get("shard_count")
    check(isinstance(count, int) and count >= 1, "shard_count must be a positive integer")
    check(isinstance(shards, list) and len(shards) == count, "shard_count does not match the shards listed")
    for i, entry in enumerate(shards if isinstance(shards, list) else []):
        check(isinstance(entry, dict) and entry.get("directory") == f"shard-{i}", f"shard {i} is misnamed")
        check(isinstance(entry.get("active_chunk_count"), int), f"shard {i} has no active_chunk_count")
    check(isinstance(manifest.get("dimension"), int), "dimension must be an integer")
    check(isinstance(manifest.get("metric"), str) and isinstance(manifest.get("encoding"), str),
          "metric and encoding must be strings")
    check(manifest.get("routing") == ROUTING, "unknown document routing")
    return manifest


def _shard_directories(root: str, manifest: Mapping[str, Any]) -> list[str]:
    base = os.path.join(root, GENERATIONS, manifest["generation"])
    return [os.path.join(base, entry["directory"]) for entry in manifest["shards"]]


_NATIVE_METRICS = {"Cosine": "cosine", "DotProduct": "dot_product"}
_NATIVE_ENCODINGS = {"F32": "f32", "F16": "f16", "BF16": "bf16", "I8ScalarQuantized": "i8"}


def _saved_shard_config(directory: str) -> tuple[tuple[int, str, str], int]:
    """The configuration and live chunk count a validated shard directory records."""
    with open(os.path.join(directory, MANIFEST), "rb") as f:
        manifest = json.loads(f.read())
    config = (
        manifest["dimension"],
        _NATIVE_METRICS.get(manifest["metric"], manifest["metric"]),
        _NATIVE_ENCODINGS.get(manifest["vector_encoding"], manifest["vector_encoding"]),
    )
    return config, manifest["active_chunk_count"]


def check_shard(i: int, config: tuple[int, str, str], active: int, manifest: Mapping[str, Any]) -> None:
    expected = (manifest["dimension"], manifest["metric"], manifest["encoding"])
    if config != expected:
        raise _native.CorruptIndexError(
            f"shard {i} has dimension, metric and encoding {config}, the sharded index {expected}"
        )
    recorded = manifest["shards"][i]["active_chunk_count"]
    if active != recorded:
        raise _native.CorruptIndexError(
            f"shard {i} holds {active} live chunks, the sharded index manifest records {recorded}"
        )
