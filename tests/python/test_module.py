import threading
import time

import pytest

import tallowbridge_graph as tg
from tallowbridge_graph import _native
from tallowbridge_graph.graph_types import TimestampMillis

EXCEPTION_ORDER = [
    "TallowbridgeError",
    "DimensionMismatchError",
    "PersistenceError",
    "FilterError",
    "UnsupportedFormatError",
    "CorruptIndexError",
    "InvalidIdentityError",
    "RetrievalCapabilityUnavailableError",
    "GraphError",
    "InvalidGraphSchemaError",
    "GraphQueryError",
    "GraphCancelledError",
    "GraphTimeoutError",
    "StaleGraphSelectionError",
]

GRAPH_CHILDREN = {
    "InvalidGraphSchemaError",
    "GraphQueryError",
    "GraphCancelledError",
    "GraphTimeoutError",
    "StaleGraphSelectionError",
}


def test_exception_classes_hierarchy_names_and_registration_order():
    registered = [name for name in vars(_native) if name in EXCEPTION_ORDER]
    assert registered == EXCEPTION_ORDER
    names = list(vars(_native))
    assert names.index("chunk_text") < names.index("TallowbridgeError")
    for name in EXCEPTION_ORDER:
        cls = getattr(_native, name)
        assert cls.__module__ == "_native" and cls.__name__ == name
        assert cls.__doc__ is None
        if name == "TallowbridgeError":
            expected_base = Exception
        elif name in GRAPH_CHILDREN:
            expected_base = _native.GraphError
        else:
            expected_base = _native.TallowbridgeError
        assert cls.__bases__ == (expected_base,)
    assert issubclass(tg.FilterError, tg.TallowbridgeError)
    assert issubclass(tg.GraphTimeoutError, tg.GraphError)
    assert issubclass(tg.GraphError, tg.TallowbridgeError)


@pytest.mark.parametrize(
    "kind, cls_name, message",
    [
        (0, "InvalidIdentityError", "invalid RecordId '': must contain 1-512 UTF-8 bytes"),
        (1, "TallowbridgeError", "invalid canonical record value at 'x': non-finite floating-point values are not canonical"),
        (2, "TallowbridgeError", "invalid candidate scope chunk ID 7: the ID is unavailable in this generation"),
        (3, "TallowbridgeError", None),
        (4, "DimensionMismatchError", "invalid vector dimension: expected 4, got 3; use the same embedding model for indexing and queries"),
        (5, "TallowbridgeError", "missing embedding: m"),
        (6, "FilterError", "invalid range filter for metadata field 'year'"),
        (7, "UnsupportedFormatError", "unsupported vector encoding 'BinaryQuantized'"),
        (8, "RetrievalCapabilityUnavailableError", "hybrid retrieval state is unavailable; rebuild or reload the database from its canonical corpus"),
        (9, "PersistenceError", None),
        (10, ValueError, "invalid query parameter 'alpha': m"),
        (11, "UnsupportedFormatError", "invalid index format: m"),
        (12, "CorruptIndexError", None),
    ],
)
def test_core_error_kinds_map_to_their_exception_class(kind, cls_name, message):
    cls = cls_name if isinstance(cls_name, type) else getattr(_native, cls_name)
    with pytest.raises(Exception) as info:
        _native._raise_core_error(kind)
    assert type(info.value) is cls
    if cls is ValueError:
        assert not isinstance(info.value, _native.TallowbridgeError)
    if message is not None:
        assert str(info.value) == message


def _run_concurrently(first, second, delay=0.05):
    """Starts `first` in a thread, then calls `second` while `first` holds its borrow."""
    thread = threading.Thread(target=first)
    thread.start()
    time.sleep(delay)
    try:
        return second()
    finally:
        thread.join()


def test_borrow_conflicts_fail_at_once():
    probe = _native._BorrowProbe()
    # A writer while a reader holds the object.
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        _run_concurrently(lambda: probe.hold_shared(0.5), lambda: probe.hold_exclusive(0))
    # A reader while a writer holds the object.
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        _run_concurrently(lambda: probe.hold_exclusive(0.5), lambda: probe.hold_shared(0))
    # Two writers.
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        _run_concurrently(lambda: probe.hold_exclusive(0.5), lambda: probe.hold_exclusive(0))
    # The failing calls did not wait for the holders to finish each time.
    assert time.monotonic() - started < 3 * 0.5 + 1.0
    # After everything is released the object is usable again.
    probe.hold_exclusive(0)
    probe.hold_shared(0)


def test_readers_share_and_run_without_the_interpreter_lock():
    probe = _native._BorrowProbe()
    threads = [threading.Thread(target=probe.hold_shared, args=(0.3,)) for _ in range(4)]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # Four readers holding for 0.3 s each overlap (serialised they would take 1.2 s).
    assert time.monotonic() - started < 1.0


def test_timestamp_millis():
    t = TimestampMillis(1_700_000_000_123)
    assert t.__tallowbridge_timestamp_millis__ == 1_700_000_000_123
    assert t.millis == 1_700_000_000_123
    assert repr(t) == "TimestampMillis(1700000000123)"
    assert t == TimestampMillis(1_700_000_000_123) and t != TimestampMillis(0)
    assert t != 1_700_000_000_123
    assert hash(t) == hash(TimestampMillis(1_700_000_000_123))
    assert TimestampMillis(-5).millis == -5
    assert TimestampMillis.from_datetime(t.to_datetime()) == t
    with pytest.raises(TypeError):
        TimestampMillis(1.5)
    with pytest.raises(TypeError):
        TimestampMillis(True)
    with pytest.raises(OverflowError):
        TimestampMillis(2**63)
    with pytest.raises(AttributeError):
        t.millis = 3
    assert tg.TimestampMillis is TimestampMillis
