"""Conversions shared by the classes: metadata values, embeddings and `where` filters."""

import array

import pytest

from tallowbridge_graph import FilterError
from tallowbridge_graph._native import _testing
from tallowbridge_graph.graph_types import TimestampMillis

np = pytest.importorskip("numpy")


class Stamp:
    """Any object carrying the timestamp attribute counts as a timestamp."""

    __tallowbridge_timestamp_millis__ = 1234


class Broken:
    @property
    def __tallowbridge_timestamp_millis__(self):
        raise RuntimeError("lookup fails")


def test_metadata_values_round_trip_with_their_kinds():
    back = _testing._roundtrip_metadata(
        {"z": True, "a": 1, "m": 1.0, "é": "x", "b": TimestampMillis(5), "s": Stamp(), "big": 2**63 - 1}
    )
    assert list(back) == ["a", "b", "big", "m", "s", "z", "é"]  # byte-wise key order
    assert back["z"] is True
    assert type(back["a"]) is int and type(back["m"]) is float
    assert back["b"] == TimestampMillis(5) and back["s"] == TimestampMillis(1234)
    assert back["big"] == 2**63 - 1


@pytest.mark.parametrize(
    "metadata, error, message",
    [
        ([("a", 1)], TypeError, "metadata must be a dictionary"),
        ({1: "a"}, TypeError, "metadata keys must be strings"),
        ({"a": None}, TypeError, "metadata values must be str, int, float, bool, or TimestampMillis"),
        ({"a": [1]}, TypeError, "metadata values must be str, int, float, bool, or TimestampMillis"),
        ({"a": Broken()}, TypeError, "metadata values must be str, int, float, bool, or TimestampMillis"),
        ({"a": 2**63}, OverflowError, None),
    ],
)
def test_metadata_conversion_errors(metadata, error, message):
    with pytest.raises(error) as info:
        _testing._roundtrip_metadata(metadata)
    if message:
        assert str(info.value) == message


def test_embeddings_from_sequences_and_buffers():
    assert _testing._parse_embedding([1, 2.5, np.float64(3)]) == [1.0, 2.5, 3.0]
    assert _testing._parse_embedding((0.1,)) == [pytest.approx(0.1)]
    assert _testing._parse_embedding(np.array([1, 2], dtype=np.float32)) == [1.0, 2.0]
    assert _testing._parse_embedding(np.array([1, 2], dtype=np.float64)) == [1.0, 2.0]
    assert _testing._parse_embedding(np.arange(6, dtype=np.float32)[::2]) == [0.0, 2.0, 4.0]
    assert _testing._parse_embedding(array.array("f", [7.0])) == [7.0]
    assert _testing._parse_embedding([]) == []
    complex_inputs = [
        np.ones(4, dtype=np.complex64),  # imaginary parts would be dropped silently
        np.ones(8, dtype=np.complex64)[::2],
        np.ones(4, dtype=np.complex128),
        [np.complex64(1), np.complex64(2)],
        [1j],
    ]
    for bad in ["1, 2", b"12", 3, [1, "2"], [None], object(), *complex_inputs]:
        with pytest.raises(TypeError, match=r"^'embedding' must be a sequence of floats$"):
            _testing._parse_embedding(bad)


@pytest.mark.parametrize(
    "where, parsed",
    [
        (None, None),
        ({"lang": "en"}, ("Eq", "lang", "en")),
        ({"lang": {"$eq": "en"}}, ("Eq", "lang", "en")),
        ({"a": 1, "b": True}, ("And", [("Eq", "a", 1), ("Eq", "b", True)])),
        (
            {"tags": {"$in": ["x", "y"], "$exists": True}},
            ("And", [("In", "tags", ["x", "y"]), ("Exists", "tags")]),
        ),
        ({"y": {"$lte": 2022, "$gte": 2020}}, ("Range", "y", 2020, 2022)),
        ({"y": {"$gte": 1.5, "$ne": 3}}, ("And", [("Ne", "y", 3), ("Range", "y", 1.5, None)])),
        ({"$or": []}, ("Or", [])),
        ({"$and": [{"a": 1}, {"$or": [{"b": 2}]}]}, ("And", [("Eq", "a", 1), ("Or", [("Eq", "b", 2)])])),
        ({"$nor": 1}, ("Eq", "$nor", 1)),  # other $-keys are field names at the top level
        ({"t": TimestampMillis(9)}, ("Eq", "t", TimestampMillis(9))),
        ({"y": {"$gte": "2020"}}, ("Range", "y", "2020", None)),  # rejected at search time
        ({"t": {"$in": []}}, ("In", "t", [])),
    ],
)
def test_where_grammar(where, parsed):
    assert _testing._describe_where(where) == parsed


@pytest.mark.parametrize(
    "where, error, message",
    [
        ([], TypeError, "where must be a dictionary"),
        ({}, FilterError, "where filter cannot be empty"),
        ({1: 2}, TypeError, "filter keys must be strings"),
        ({"$and": {"a": 1}}, FilterError, "$and must be a list"),
        ({"$or": ({"a": 1},)}, FilterError, "$or must be a list"),
        ({"$and": [1]}, TypeError, "where must be a dictionary"),
        ({"$or": [{}]}, FilterError, "where filter cannot be empty"),
        ({"a": {}}, FilterError, "field filter cannot be empty"),
        ({"a": {1: 2}}, TypeError, "filter operators must be strings"),
        ({"a": {"$gt": 2}}, FilterError, "unsupported filter operator '$gt'"),
        ({"a": {"$exists": 1}}, FilterError, "$exists value must be a boolean"),
        ({"a": {"$exists": False}}, FilterError, "$exists: false is not supported by Tallowbridge V1 filters"),
        ({"a": {"$in": ("x",)}}, FilterError, "$in value must be a list"),
        ({"a": None}, TypeError, "metadata values must be str, int, float, bool, or TimestampMillis"),
        ({"a": {"$and": [{"b": 1}]}}, FilterError, "unsupported filter operator '$and'"),
    ],
)
def test_where_errors(where, error, message):
    with pytest.raises(error) as info:
        _testing._describe_where(where)
    assert type(info.value) is error
    assert str(info.value) == message


def test_deeply_nested_where_raises_instead_of_crashing():
    where = {"a": 1}
    for _ in range(100_000):
        where = {"$and": [where]}
    with pytest.raises(FilterError, match="nests more than 128 levels"):
        _testing._describe_where(where)
