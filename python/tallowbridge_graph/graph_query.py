"""Graph query arguments with names and defaults, and their checks.

``Step(relationship, direction="outgoing", min_hops=1, max_hops=1)`` is one
traversal step; ``Limits(max_hops, max_visited, max_results,
max_working_bytes)`` bounds a whole query. Plain tuples of the same shape are
accepted wherever these are.
"""

from __future__ import annotations

import json
import os
import re
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, Dict, FrozenSet, List, NamedTuple, Optional, Tuple, Union

from tallowbridge_graph.dicts import Direction
from tallowbridge_graph import _native

__all__ = ["Step", "Limits", "DEFAULT_LIMITS", "LIMIT_CAPS", "MAX_STEPS", "GraphSchemaNames"]


class Step(NamedTuple):
    """One traversal step: follow ``relationship`` (declared, or the name of
    a declared inverse) in ``direction`` ("outgoing" or "incoming") between
    ``min_hops`` and ``max_hops`` times. ``min_hops=0`` keeps the step's
    starting nodes among its results."""

    relationship: str
    direction: Direction = "outgoing"
    min_hops: int = 1
    max_hops: int = 1


class Limits(NamedTuple):
    """The bounds of one graph query; a query that reaches one returns what it
    found and names the limit in its result's ``truncated``.

    - ``max_hops`` (default 16, cap 64): edges on any path, over all steps;
    - ``max_visited`` (default 100,000, cap 1,000,000): states the traversal
      admits, seeds included;
    - ``max_results`` (default 10,000, cap 100,000): matches returned;
    - ``max_working_bytes`` (default 64 MiB, cap 512 MiB): the working-memory
      estimate, 48 bytes plus 4 per path edge for each admitted state.

    Zero ``max_visited``, ``max_results`` or ``max_working_bytes`` is refused
    with ``GraphQueryError``; a query has at most 32 steps.
    """

    max_hops: int = 16
    max_visited: int = 100_000
    max_results: int = 10_000
    max_working_bytes: int = 64 << 20


DEFAULT_LIMITS = Limits()
#: The engine's hard caps, in the order of ``Limits``.
LIMIT_CAPS = Limits(64, 1_000_000, 100_000, 512 << 20)
MAX_STEPS = 32

_QUERY_PREFIX = "invalid graph query: "
_CAP_PREFIX = "graph query limit exceeds the engine safety cap: "
_SEED = re.compile(r"seed node NodeId \{ node_type: NodeType\(\"(.*?)\"\), source: (Record\(RecordId\(\"(.*?)\"\)\)|Chunk\(ChunkIdentity \{ record_id: RecordId\(\"(.*?)\"\), chunk_key: ChunkKey\(\"(.*?)\"\) \}\)) \} is unavailable")


def limits_tuple(
    limits: Any,
    max_hops: Optional[int],
    max_visited: Optional[int],
    max_results: Optional[int],
    max_working_bytes: Optional[int],
) -> Any:
    """What the native query takes as limits: ``limits`` (a ``Limits``, a
    4-tuple or None for the defaults) with any keyword given replacing its
    field. Without keywords ``limits`` is passed on as it is."""
    if limits is None:
        limits = DEFAULT_LIMITS
    if max_hops is None and max_visited is None and max_results is None and max_working_bytes is None:
        return limits
    base = list(Limits(*limits))
    for i, value in enumerate((max_hops, max_visited, max_results, max_working_bytes)):
        if value is not None:
            base[i] = value
    return tuple(base)


def explain_failure(error: BaseException, traversals: Sequence[Any], limits: Sequence[int]) -> None:
    """Raises a clearer error for a native ``GraphQueryError`` when one can be
    said: the seed that does not exist, or the limit above its cap. The native
    error becomes the new one's ``__cause__``; returns when there is nothing
    to add."""
    if not isinstance(error, _native.GraphQueryError):
        return
    text = str(error)
    match = _SEED.search(text)
    if match is not None:
        node_type = match.group(1)
        if match.group(3) is not None:
            what = f"record '{match.group(3)}'"
        else:
            what = f"chunk '{match.group(5)}' of record '{match.group(4)}'"
        raise _native.GraphQueryError(
            f"{_QUERY_PREFIX}seed {what} does not exist as a node of type '{node_type}'"
        ) from error
    if text.startswith(_CAP_PREFIX) and "one or more caller limits" in text:
        over = [
            f"{name} {value:,} exceeds its cap {cap:,}"
            for name, value, cap in zip(Limits._fields, limits, LIMIT_CAPS)
            if value > cap
        ]
        if over:
            raise _native.GraphQueryError(_CAP_PREFIX + "; ".join(over)) from error


class GraphSchemaNames:
    """The names a query may use, read from a schema: node types,
    relationships (inverses included) and queryable fields per node type."""

    __slots__ = ("node_types", "relationships", "record_types", "queryable")

    def __init__(self, schema: Mapping[str, Any]) -> None:
        nodes = schema.get("record_nodes") or []
        self.record_types: FrozenSet[str] = frozenset(n.get("record_type") for n in nodes)
        node_types = [n.get("node_type") for n in nodes]
        relationships: List[str] = []
        for rel in schema.get("relationships") or []:
            relationships.append(rel.get("relationship_type"))
            if rel.get("inverse_relationship"):
                relationships.append(rel["inverse_relationship"])
        chunk_nodes = schema.get("chunk_nodes")
        if isinstance(chunk_nodes, Mapping):
            node_types.append(chunk_nodes.get("node_type"))
            for key in ("owns_relationship", "inverse_relationship"):
                if chunk_nodes.get(key):
                    relationships.append(chunk_nodes[key])
        self.node_types: FrozenSet[str] = frozenset(node_types)
        self.relationships: FrozenSet[str] = frozenset(relationships)

    @classmethod
    def from_json(cls, text: Union[str, bytes]) -> Optional["GraphSchemaNames"]:
        try:
            schema = json.loads(text)
        except ValueError:
            return None
        try:
            return cls(schema)
        except (AttributeError, TypeError, KeyError):  # a shape the engine refuses
            return None

    @classmethod
    def from_directory(cls, path: Any) -> Optional["GraphSchemaNames"]:
        """The names of the schema saved in the active generation of a graph
        directory, or None when it cannot be read."""
        try:
            root = os.fsdecode(os.fspath(path))
            with open(os.path.join(root, "manifest.json"), "rb") as f:
                snapshot = json.load(f)["snapshot_id"]
            with open(os.path.join(root, ".snapshots", snapshot, "graph", "schema.json"), "rb") as f:
                return cls.from_json(f.read())
        except (OSError, ValueError, KeyError, TypeError):
            return None

    def check_node_type(self, node_type: Any) -> None:
        if isinstance(node_type, str) and node_type not in self.node_types:
            raise _native.GraphQueryError(
                f"{_QUERY_PREFIX}node type '{node_type}' is not declared in the schema; "
                f"declared node types: {_listing(self.node_types)}"
            )

    def check_steps(self, traversals: Iterable[Any]) -> None:
        for step in traversals:
            name = step[0] if isinstance(step, (tuple, list)) and step else None
            if isinstance(name, str) and name not in self.relationships:
                raise _native.GraphQueryError(
                    f"{_QUERY_PREFIX}relationship '{name}' is not declared in the schema; "
                    f"declared relationships: {_listing(self.relationships)}"
                )


def _listing(names: Iterable[str]) -> str:
    ordered = sorted(n for n in names if isinstance(n, str))
    return ", ".join(f"'{n}'" for n in ordered) if ordered else "none"
