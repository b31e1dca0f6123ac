"""Value types shared between Python callers and the native module."""

from __future__ import annotations

import datetime as _dt

__all__ = ["TimestampMillis"]

_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)


class TimestampMillis:
    """A point in time as a signed 64-bit count of milliseconds since the Unix epoch.

    Metadata values of this type are stored as timestamps (not plain integers);
    the native module reads the count from ``__tallowbridge_timestamp_millis__``.
    """

    __slots__ = ("__tallowbridge_timestamp_millis__",)
    __tallowbridge_timestamp_millis__: int

    def __init__(self, millis: int) -> None:
        if isinstance(millis, bool) or not isinstance(millis, int):
            raise TypeError(f"TimestampMillis expects an int millisecond count, got {type(millis).__name__}")
        if not -(2**63) <= millis < 2**63:
            raise OverflowError("TimestampMillis must fit in a signed 64-bit integer")
        object.__setattr__(self, "__tallowbridge_timestamp_millis__", millis)

    @property
    def millis(self) -> int:
        return self.__tallowbridge_timestamp_millis__

    @classmethod
    def from_datetime(cls, value: _dt.datetime) -> "TimestampMillis":
        if value.tzinfo is None:
            raise ValueError("datetime must be timezone-aware")
        delta = value - _EPOCH
        return cls((delta.days * 86_400 + delta.seconds) * 1000 + delta.microseconds // 1000)

    def to_datetime(self) -> _dt.datetime:
        return _EPOCH + _dt.timedelta(milliseconds=self.millis)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError("TimestampMillis is immutable")

    def __repr__(self) -> str:
        return f"TimestampMillis({self.millis})"

    def __eq__(self, other: object) -> bool:
        if isinstance(other, TimestampMillis):
            return self.millis == other.millis
        return NotImplemented

    def __hash__(self) -> int:
        return hash((TimestampMillis, self.millis))

    def __int__(self) -> int:
        return self.millis

    def __reduce__(self) -> "tuple[type[TimestampMillis], tuple[int]]":
        return (TimestampMillis, (self.millis,))
