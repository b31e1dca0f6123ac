"""Plain Python values in the tagged form that records JSON uses.

Record fields, chunk metadata and projected metadata are written in records
JSON as tagged values (``{"String": "ACL"}``, ``{"I64": 2020}``, ``"Null"``).
The public builders take plain values as well and map them here:

=====================================  ===================================
Python value                           tagged value
=====================================  ===================================
``None``                               ``"Null"``
``bool`` (tested before ``int``)       ``{"Bool": ...}``
``int``                                ``{"I64": ...}``
``float``                              ``{"F64": ...}``
``str`` (always)                       ``{"String": ...}``
``TimestampMillis``, aware datetime    ``{"I64": milliseconds}``
list, tuple                            ``{"List": [...]}``
dict                                   ``{"Map": {...}}``
=====================================  ===================================

Chunk metadata and projected metadata are flat, and their tagged values use
the metadata names: a str is ``{"String": ...}``, a bool ``{"Boolean": ...}``,
an int ``{"Integer": ...}``, a float ``{"Float": ...}``, and a
``TimestampMillis`` or an aware datetime ``{"TimestampMillis": ...}``; a dict
whose single key is one of those five is already tagged.

In record fields, a dict whose single key is ``Bool``, ``I64``, ``F64``, ``String``, ``List``
or ``Map`` is read as a value that is already tagged (the items of its list
or map are mapped in turn); a plain map of that shape must be written
``{"Map": {...}}``. Naive datetimes are refused: they name no point in time.
"""

from __future__ import annotations

import datetime as _dt
import json
from collections.abc import Iterable, Mapping
from typing import Any, Dict, List, Union

from tallowbridge_graph.graph_types import TimestampMillis

__all__ = ["tagged_value", "tagged_fields", "tagged_metadata", "record_batches", "schema_json", "TAGS"]

#: The keys that mark a single-key dict as an already tagged value.
TAGS = frozenset(("Bool", "I64", "F64", "String", "List", "Map"))


def tagged_value(value: Any, where: str = "value") -> Any:
    """The tagged form of one plain value; ``where`` names it in errors."""
    if value is None:
        return "Null"
    if isinstance(value, str):
        return {"String": value}
    if isinstance(value, bool):
        return {"Bool": value}
    if isinstance(value, int):
        return {"I64": value}
    if isinstance(value, float):
        return {"F64": value}
    if isinstance(value, TimestampMillis):
        return {"I64": value.millis}
    if isinstance(value, _dt.datetime):
        return {"I64": _aware_millis(value, where)}
    if isinstance(value, Mapping):
        if len(value) == 1:
            ((tag, inner),) = value.items()
            if tag in TAGS:
                if tag == "List" and isinstance(inner, (list, tuple)):
                    return {"List": [tagged_value(item, f"{where}[{i}]") for i, item in enumerate(inner)]}
                if tag == "Map" and isinstance(inner, Mapping):
                    return {"Map": _tagged_map(inner, where)}
                return {tag: inner}
        return {"Map": _tagged_map(value, where)}
    if isinstance(value, (list, tuple)):
        return {"List": [tagged_value(item, f"{where}[{i}]") for i, item in enumerate(value)]}
    tolist = getattr(value, "tolist", None)  # NumPy scalars and arrays
    if tolist is not None:
        return tagged_value(tolist(), where)
    raise TypeError(f"{where} has type {type(value).__name__}, which no record value takes")

#: The keys that mark a single-key dict as an already tagged metadata value.
METADATA_TAGS = frozenset(("String", "Integer", "Float", "Boolean", "TimestampMillis"))


def _aware_millis(value: _dt.datetime, where: str) -> int:
    if value.tzinfo is None or value.utcoffset() is None:
        raise ValueError(
            f"{where} is a naive datetime; record values need a timezone-aware datetime "
            "(for example datetime(..., tzinfo=timezone.utc)) or a TimestampMillis"
        )
    return TimestampMillis.from_datetime(value).millis


def tagged_metadata(values: Mapping[str, Any], where: str) -> Dict[str, Any]:
    """Flat metadata with each plain value tagged; anything else is kept for
    the native reader to judge."""
    if not isinstance(values, Mapping):
        raise TypeError(f"{where} must be a dict, not {type(values).__name__}")
    out: Dict[str, Any] = {}
    for key, value in values.items():
        if isinstance(value, str):
            value = {"String": value}
        elif isinstance(value, bool):
            value = {"Boolean": value}
        elif isinstance(value, int):
            value = {"Integer": value}
        elif isinstance(value, float):
            value = {"Float": value}
        elif isinstance(value, TimestampMillis):
            value = {"TimestampMillis": value.millis}
        elif isinstance(value, _dt.datetime):
            value = {"TimestampMillis": _aware_millis(value, f"{where}[{key!r}]")}
        out[key] = value
    return out


def _tagged_map(values: Mapping[Any, Any], where: str) -> Dict[str, Any]:
    out: Dict[str, Any] = {}
    for key, item in values.items():
        if not isinstance(key, str):
            raise TypeError(f"{where} has a key of type {type(key).__name__}; map keys must be str")
        out[key] = tagged_value(item, f"{where}[{key!r}]")
    return out


def tagged_fields(values: Mapping[str, Any], where: str) -> Dict[str, Any]:
    """A dict of plain or tagged values with each value tagged."""
    if not isinstance(values, Mapping):
        raise TypeError(f"{where} must be a dict, not {type(values).__name__}")
    return _tagged_map(values, where)


def _batch(item: Any) -> Dict[str, Any]:
    """One record batch with plain values tagged. A record may be given on
    its own (a dict with ``id`` and ``record_type`` but no ``record``, with
    ``chunks`` and ``projected_metadata`` beside its fields when it has them);
    ``fields``, ``content`` and ``chunks`` may be left out."""
    if not isinstance(item, Mapping):
        raise TypeError(f"a record must be a dict, not {type(item).__name__}")
    if "record" in item:
        batch = dict(item)
        record = batch["record"]
    else:
        # A record on its own, its chunks and projected metadata beside its fields.
        record = {k: v for k, v in item.items() if k not in ("chunks", "projected_metadata")}
        batch = {k: item[k] for k in ("chunks", "projected_metadata") if k in item}
    if not isinstance(record, Mapping):
        raise TypeError(f"a record must be a dict, not {type(record).__name__}")
    record = dict(record)
    name = f"record {record.get('id')!r}"
    record["fields"] = tagged_fields(record.get("fields", {}), f"{name} fields")
    record.setdefault("content", None)
    batch["record"] = record
    batch.setdefault("chunks", [])
    if batch.get("projected_metadata") is not None:
        batch["projected_metadata"] = tagged_metadata(batch["projected_metadata"], f"{name} projected_metadata")
    chunks = batch["chunks"]
    if isinstance(chunks, (list, tuple)):
        mapped = []
        for chunk in chunks:
            if isinstance(chunk, Mapping) and chunk.get("metadata") is not None:
                chunk = dict(chunk)
                chunk["metadata"] = tagged_metadata(chunk["metadata"], f"{name} chunk {chunk.get('key')!r} metadata")
            mapped.append(chunk)
        batch["chunks"] = mapped
    return batch


def record_batches(records: Any) -> List[Dict[str, Any]]:
    """One record (a dict) or many as a list of record batches with tagged values."""
    if isinstance(records, Mapping):
        return [_batch(records)]
    if isinstance(records, (str, bytes)):
        raise TypeError("records must be dicts; pass records JSON text to add() instead")
    return [_batch(item) for item in records]


def schema_json(schema: Union[str, Mapping[str, Any]]) -> str:
    """The schema as JSON text: a dict is written with ``json.dumps``, text is kept."""
    if isinstance(schema, str):
        return schema
    if isinstance(schema, Mapping):
        return json.dumps(schema, ensure_ascii=False, separators=(",", ":"))
    raise TypeError(f"schema must be a dict or JSON text, not {type(schema).__name__}")
