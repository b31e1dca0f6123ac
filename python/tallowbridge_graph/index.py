"""The public ``Index``: the native index whose calls wait for each other.

It differs from the native class only in its default concurrency mode:
``"wait"``, so a thread that adds while others search waits for them
instead of raising ``RuntimeError``. ``concurrency="raise"`` restores the
native behaviour.
"""

from __future__ import annotations

import os
from typing import Union

from tallowbridge_graph.dicts import Concurrency, Encoding, Metric
from tallowbridge_graph import _native

__all__ = ["Index"]

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class Index(_native.Index):
    """Exact vector, keyword and hybrid search over documents of fixed dimension.

    ``Index(dimension, metric="cosine", encoding="i8", *, concurrency="wait")``.
    With ``concurrency="wait"`` a call that conflicts with another thread's
    (an ``add`` during a ``search``, a ``search`` during an ``add``) waits for
    it to end; reads never wait for reads, and a waiting writer holds back new
    reads. ``concurrency="raise"`` raises ``RuntimeError`` instead.
    """

    __slots__ = ()

    def __init__(
        self,
        dimension: int,
        metric: Metric = "cosine",
        encoding: Encoding = "i8",
        *,
        concurrency: Concurrency = "wait",
    ) -> None:
        super().__init__(dimension, metric, encoding, concurrency=concurrency)

    @classmethod
    def load(cls, path: _Path, *, concurrency: Concurrency = "wait") -> Index:
        """Loads a saved index."""
        return _native.Index._load_as(cls, path, concurrency=concurrency)
