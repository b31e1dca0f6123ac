"""What travels between the driver and its shards: query embeddings in a
compact form, and results as (ok, value) outcomes that carry errors as values."""

from __future__ import annotations

import copy
from collections.abc import Callable
from typing import Any


def _to_wire(embedding: Any) -> Any:
    """A query embedding as it travels to the shards.

    A one-dimensional C-contiguous float32 buffer (a NumPy row) travels as its
    bytes, which Ray passes far more cheaply than an array; the shard reads
    the same values back through ``_from_wire``. Anything else travels as it
    is and is converted by the shard's Index exactly as one Index would.
    Bytes are never an embedding themselves (the Index refuses them, and every
    query is checked before it is sent), so they mark this form.
    """
    if isinstance(embedding, (str, bytes, bytearray)):
        return embedding
    try:
        view = memoryview(embedding)
    except TypeError:
        return embedding
    with view:
        if view.format in ("f", "<f", "=f") and view.ndim == 1 and view.c_contiguous:
            return view.tobytes()
    return embedding


def _from_wire(embedding: Any) -> Any:
    if isinstance(embedding, bytes):
        return memoryview(embedding).cast("f")
    return embedding


def _outcome(call: Callable[[], Any]) -> tuple[bool, Any]:
    """(True, result) or (False, the exception): errors travel as values, with their class."""
    try:
        return True, call()
    except Exception as error:  # noqa: BLE001 - handed to the caller as is
        return False, error


def _fresh(error: BaseException) -> BaseException:
    """A shard's error as a new exception of its class, to raise in this process.

    The original stays in the outcome lists held by the frames the raise
    passes through; raising it would link it to those frames through its
    traceback, a reference cycle that keeps the index (and so its shards and
    their CPUs) after its last use until the cyclic collector runs.
    """
    try:
        fresh = copy.copy(error)
    except Exception:  # noqa: BLE001 - then the original is raised
        return error
    return fresh if type(fresh) is type(error) and str(fresh) == str(error) else error
