import importlib.metadata
import threading

import pytest

import tallowbridge_graph as tg
from tallowbridge_graph import _native
from tallowbridge_graph._native import _testing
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
        _testing._raise_core_error(kind)
    assert type(info.value) is cls
    if cls is ValueError:
        assert not isinstance(info.value, _native.TallowbridgeError)
    if message is not None:
        assert str(info.value) == message


def start_holders(hold, count, gate):
    """Starts `count` threads calling `hold(gate)`; returns them and the list their results go to."""
    results = []
    threads = [threading.Thread(target=lambda: results.append(hold(gate))) for _ in range(count)]
    for thread in threads:
        thread.start()
    return threads, results


@pytest.mark.parametrize(
    "holder, conflicting, message",
    [
        ("hold_shared", "hold_exclusive", "Already borrowed"),  # a writer while a reader holds the object
        ("hold_exclusive", "hold_shared", "Already mutably borrowed"),  # a reader while a writer holds it
        ("hold_exclusive", "hold_exclusive", "Already borrowed"),  # two writers
    ],
)
def test_borrow_conflicts_fail_at_once(holder, conflicting, message):
    probe = _testing._BorrowProbe()
    gate = _testing._Gate()
    threads, results = start_holders(getattr(probe, holder), 1, gate)
    try:
        assert gate.wait_for_arrivals(1)
        # The holder keeps its borrow until the gate opens, which happens only
        # after this call: a conflicting call that waited for the borrow would
        # not raise.
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            getattr(probe, conflicting)()
    finally:
        gate.open()
        for thread in threads:
            thread.join()
    assert results == [True]
    # After everything is released the object is usable again.
    assert probe.hold_exclusive() and probe.hold_shared()


def test_readers_share_and_run_without_the_interpreter_lock():
    probe = _testing._BorrowProbe()
    gate = _testing._Gate()
    threads, results = start_holders(probe.hold_shared, 4, gate)
    try:
        # All four hold the object at once, each waiting at the gate with the
        # interpreter lock released (one keeping it would stop the others from
        # arriving).
        assert gate.wait_for_arrivals(4)
    finally:
        gate.open()
        for thread in threads:
            thread.join()
    assert results == [True] * 4


def waiting_probe():
    probe = _testing._BorrowProbe()
    probe.concurrency = "wait"
    return probe


def until(condition):
    """Polls `condition` until it holds; a generous bound turns a hang into a failure."""
    for _ in range(60_000):
        if condition():
            return
        threading.Event().wait(0.001)
    raise AssertionError("condition never held")


def start_thread(target):
    thread = threading.Thread(target=target)
    thread.start()
    return thread


@pytest.mark.parametrize(
    "holder, conflicting",
    [("hold_shared", "hold_exclusive"), ("hold_exclusive", "hold_shared"), ("hold_exclusive", "hold_exclusive")],
)
def test_waiting_borrow_blocks_until_the_conflicting_one_ends(holder, conflicting):
    probe = waiting_probe()
    gate = _testing._Gate()
    order = []
    first = start_thread(lambda: getattr(probe, holder)(gate, then=lambda: order.append("holder")))
    try:
        assert gate.wait_for_arrivals(1)
        second = start_thread(lambda: getattr(probe, conflicting)(then=lambda: order.append("conflicting")))
        until(lambda: probe.waiting == 1)  # blocked, not refused
    finally:
        gate.open()
        first.join()
    second.join()
    assert order == ["holder", "conflicting"] and probe.waiting == 0


def test_waiting_readers_share_but_queue_behind_a_waiting_writer():
    probe = waiting_probe()
    gate = _testing._Gate()
    order, nested = [], []

    def read_then_read_again():
        # Once through the gate each reader, still holding its borrow, reads
        # again: a thread already reading passes the waiting writer instead of
        # deadlocking behind it.
        probe.hold_shared(gate, then=lambda: nested.append(probe.hold_shared()))

    readers = [start_thread(read_then_read_again) for _ in range(3)]
    try:
        assert gate.wait_for_arrivals(3)  # reads never wait for reads
        writer = start_thread(lambda: probe.hold_exclusive(then=lambda: order.append("writer")))
        until(lambda: probe.waiting == 1)
        late_reader = start_thread(lambda: probe.hold_shared(then=lambda: order.append("reader")))
        until(lambda: probe.waiting == 2)
    finally:
        gate.open()
        for thread in readers:
            thread.join()
    writer.join()
    late_reader.join()
    assert nested == [True] * 3 and order == ["writer", "reader"]


@pytest.mark.parametrize("mode", ["raise", "wait"])
@pytest.mark.parametrize(
    "outer, inner, message",
    [
        ("hold_shared", "hold_exclusive", "Already borrowed"),
        ("hold_exclusive", "hold_shared", "Already mutably borrowed"),
        ("hold_exclusive", "hold_exclusive", "Already borrowed"),
    ],
)
def test_a_thread_never_waits_for_its_own_borrow(mode, outer, inner, message):
    probe = _testing._BorrowProbe()
    probe.concurrency = mode

    def nested():
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            getattr(probe, inner)()

    assert getattr(probe, outer)(then=nested)
    assert probe.hold_shared(then=probe.hold_shared)  # nested reads share
    assert probe.hold_exclusive()


def test_concurrency_mode_is_checked_and_changes_only_when_free():
    probe = _testing._BorrowProbe()
    assert probe.concurrency == "raise"
    with pytest.raises(ValueError, match="^unsupported concurrency 'block'; expected 'raise' or 'wait'$"):
        probe.concurrency = "block"

    def switch():
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            probe.concurrency = "wait"

    probe.hold_shared(then=switch)
    assert probe.concurrency == "raise"


NATIVE_NAMES = {"chunk_text", *EXCEPTION_ORDER}
# Public names of the underscore classes (test_public.py checks what they are).
GRAPH_AND_DATABASE_NAMES = {
    "RetrievalDatabaseBuilder",
    "RetrievalDatabase",
    "GraphDatabaseBuilder",
    "GraphDatabase",
    "GraphRetrievalDatabaseBuilder",
    "GraphRetrievalDatabase",
    "GraphSelection",
    "GraphCancellationToken",
}
TYPED_DICT_NAMES = {
    "Document", "DocumentChunk", "AddedDocument", "SearchHit", "KeywordHit", "HybridHit", "RecordBatch", "TextChunk"
}
PUBLIC_NAMES = {
    "__version__",
    "Index",
    "TimestampMillis",
    "encode_records",
    "Step",
    "Limits",
    *NATIVE_NAMES,
    *GRAPH_AND_DATABASE_NAMES,
    *TYPED_DICT_NAMES,
}


def test_package_exports_the_public_names_and_no_test_hooks():
    assert len(tg.__all__) == len(set(tg.__all__)) and set(tg.__all__) == PUBLIC_NAMES
    namespace = {}
    exec("from tallowbridge_graph import *", namespace)
    assert set(namespace) - {"__builtins__"} == PUBLIC_NAMES
    for name in NATIVE_NAMES:
        assert getattr(tg, name) is getattr(_native, name)
    assert tg.Index.__mro__[1] is _native.Index  # only the default mode differs
    for name in TYPED_DICT_NAMES:
        assert getattr(tg, name) is getattr(tg.dicts, name)
    assert tg.__version__ == importlib.metadata.version("tallowbridge_graph")
    # The hooks live only in the private submodule.
    hooks = {name for name in vars(_testing) if not name.startswith("__")}
    assert hooks >= {"_raise_core_error", "_describe_where", "_BorrowProbe"}
    assert not hooks & (set(vars(_native)) | set(vars(tg)))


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
