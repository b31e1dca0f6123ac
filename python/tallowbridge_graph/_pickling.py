"""Pickling of the native exception classes.

The classes are registered under the name ``_native.<Class>``, which pickle
cannot import, so an instance would not cross a process boundary (a process
pool's worker raising one, for example). A copyreg reducer rebuilds each
instance from its class name, arguments and attributes instead, leaving the
classes, their names and their messages as they are.
"""

from __future__ import annotations

import copyreg
from typing import Any, Callable, Dict, Optional, Tuple

from tallowbridge_graph import _native

# The native module's __all__ names exactly its exception classes.
ERROR_NAMES = tuple(_native.__all__)


def rebuild_error(name: str, args: Tuple[Any, ...], state: Optional[Dict[str, Any]]) -> BaseException:
    """The exception of the native class ``name`` with these arguments and attributes."""
    cls = getattr(_native, name)
    if name not in ERROR_NAMES or not (isinstance(cls, type) and issubclass(cls, _native.TallowbridgeError)):
        raise TypeError(f"not a tallowbridge exception class: {name!r}")
    error: BaseException = cls(*args)
    if state:
        error.__dict__.update(state)
    return error


def _reduce_error(
    error: BaseException,
) -> Tuple[Callable[..., BaseException], Tuple[str, Tuple[Any, ...], Optional[Dict[str, Any]]]]:
    return rebuild_error, (type(error).__name__, error.args, dict(vars(error)) or None)


def register() -> None:
    for name in ERROR_NAMES:
        copyreg.pickle(getattr(_native, name), _reduce_error)
