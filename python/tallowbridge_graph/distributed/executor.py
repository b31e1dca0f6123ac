"""Where the shards run: the seam between the driver and its shards.

An executor starts the shards, submits method calls to them and gathers the
results. A submitted call is a handle that may be passed as an argument of
a later call: the shard then receives the call's result, without a round
through the driver. Two executors implement it:

* ``RayExecutor``: each shard a Ray actor. Every actor must be placed and
  started within the placement timeout; a wait longer than the liveness
  interval asks the shards still working, on a control thread of the actor
  that busy calls do not hold up, whether they are alive; a dead actor is a
  ``ShardUnavailableError``.
* ``InProcessExecutor``: each shard a plain object in this process, its
  calls run on a thread pool (the engine releases the interpreter lock, so
  shards work in parallel). Nothing dies or waits to be placed here.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
from collections.abc import Mapping, Sequence
from typing import Any, Protocol

from tallowbridge_graph._native import TallowbridgeError
from tallowbridge_graph.distributed.shard import _Shard

ray: Any = None
_ACTOR_ERRORS: tuple[type[BaseException], ...] = ()
_UNSCHEDULABLE: tuple[type[BaseException], ...] = ()
_GET_TIMEOUT: tuple[type[BaseException], ...] = ()
try:  # Ray is the optional ``distributed`` extra.
    import ray as _ray  # type: ignore[import-not-found, unused-ignore]
    from ray.exceptions import GetTimeoutError as _GetTimeoutError  # type: ignore[import-not-found, unused-ignore]
    from ray.exceptions import RayActorError as _RayActorError  # type: ignore[import-not-found, unused-ignore]

    ray = _ray
    _UNSCHEDULABLE = tuple(c for c in [getattr(ray.exceptions, "ActorUnschedulableError", None)] if c is not None)
    _ACTOR_ERRORS = (_RayActorError, *_UNSCHEDULABLE)
    _GET_TIMEOUT = (_GetTimeoutError,)
except ImportError:  # pragma: no cover - exercised only without the extra
    pass

_CONTROL = "control"  # the actors' concurrency group for liveness checks


class ShardUnavailableError(TallowbridgeError):
    """A shard's actor died or cannot be reached; nothing partial was returned."""


class ShardExecutor(Protocol):
    """How the driver reaches its shards."""

    @property
    def shard_count(self) -> int: ...

    def start(self, count: int, config: tuple[int, str, str], scans: int) -> None:
        """Starts ``count`` shards, each an empty ``_Shard(*config, scans)``, and
        waits until every one runs; stops them all and raises when that fails."""

    def submit(self, shard: int, method: str, *args: Any) -> Any:
        """Calls ``method`` of shard ``shard`` without waiting; returns a handle.
        Handles among ``args`` reach the shard as their calls' results."""

    def gather(self, calls: Sequence[Any], shards: Sequence[int]) -> list[Any]:
        """The results of ``calls``, ``calls[i]`` a call on shard ``shards[i]``;
        raises ``ShardUnavailableError`` when a shard is gone."""

    def close(self) -> None:
        """Stops the shards; idempotent."""


# ---------------------------------------------------------------- Ray actors


_ACTOR_CLASS: Any = None


def _actor_class() -> Any:
    """The Ray actor class of a shard, made once; its control group has a thread
    of its own, so a liveness check is answered while every other thread is busy."""
    global _ACTOR_CLASS
    if _ACTOR_CLASS is None:
        _ACTOR_CLASS = ray.remote(concurrency_groups={_CONTROL: 1})(_Shard)
    return _ACTOR_CLASS


def _release(actors: list[Any]) -> None:
    """Stops shard actors: on close, when their index is collected, at exit."""
    if ray is None or not ray.is_initialized():
        return
    for actor in actors:
        with contextlib.suppress(Exception):
            ray.kill(actor)


def _dead_shard(actors: Sequence[Any], error: BaseException) -> int | None:
    """The number of the shard whose actor the error names, when it names one."""
    dead = getattr(error, "actor_id", None)
    for i, actor in enumerate(actors):
        with contextlib.suppress(Exception):
            if dead is not None and actor._actor_id.hex() == dead:
                return i
    return None


class RayExecutor:
    """Shards as Ray actors.

    ``actor_options`` go to Ray's ``.options()`` for every actor over the
    defaults (no CPU reserved, up to 8 calls at once, spread over the
    cluster). ``placement_timeout`` is None to wait as long as placing takes.
    """

    def __init__(
        self, actor_options: Mapping[str, Any], placement_timeout: float | None, liveness_interval: float
    ) -> None:
        if ray is None:
            raise ImportError("ShardedIndex needs Ray: pip install 'tallowbridge_graph[distributed]'")
        self.options: dict[str, Any] = {"num_cpus": 0, "max_concurrency": 8, "scheduling_strategy": "SPREAD"}
        self.options.update(actor_options)
        self.placement_timeout = placement_timeout
        self.liveness_interval = liveness_interval
        self.actors: list[Any] = []

    @property
    def shard_count(self) -> int:
        return len(self.actors)

    def start(self, count: int, config: tuple[int, str, str], scans: int) -> None:
        try:
            for _ in range(count):
                self.actors.append(_actor_class().options(**self.options).remote(*config, scans))
            pings = [a.ping.options(concurrency_group=_CONTROL).remote() for a in self.actors]
            _, unplaced = ray.wait(pings, num_returns=len(pings), timeout=self.placement_timeout)
            if unplaced:
                raise ShardUnavailableError(self._unplaced(count - len(unplaced)))
            self.gather(pings, range(count))
        except BaseException:
            self.close()
            raise

    def _unplaced(self, started: int) -> str:
        options = self.options
        asks = f"{float(options.get('num_cpus') or 0):g} CPU"
        asks += "".join(f", {key}={options[key]!r}" for key in ("num_gpus", "memory", "resources") if options.get(key))
        offered = ray.cluster_resources().get("CPU", 0.0)
        free = ray.available_resources().get("CPU", 0.0)
        return (
            f"{len(self.actors)} shards could not all be placed within {self.placement_timeout:g} s "
            f"({started} started): each shard actor reserves {asks}, and Ray offers {offered:g} CPUs "
            f"({free:g} free); reserve less through actor_options, give Ray more CPUs, or allow a "
            "longer placement_timeout"
        )

    def submit(self, shard: int, method: str, *args: Any) -> Any:
        return getattr(self.actors[shard], method).remote(*args)

    def gather(self, calls: Sequence[Any], shards: Sequence[int]) -> list[Any]:
        try:
            return self._wait(list(calls), shards)
        except _ACTOR_ERRORS as error:
            shard = _dead_shard(self.actors, error)
            which = f"shard {shard} of {len(self.actors)}" if shard is not None else "a shard"
            cause = "cannot be placed" if isinstance(error, _UNSCHEDULABLE) else "died"
            raise ShardUnavailableError(
                f"{which} is unavailable (its Ray actor {cause}: {type(error).__name__}); the sharded index "
                "no longer answers: reload it from its last save with ShardedIndex.load"
            ) from error

    def _wait(self, refs: list[Any], shards: Sequence[int]) -> list[Any]:
        """``ray.get`` of ``refs``. After each liveness interval without all
        results, the shards still working are asked, on their control thread,
        whether they are alive: a dead one raises its actor error here, and
        the wait goes on while they are (or while a check is unanswered)."""
        checks: dict[int, Any] = {}
        while True:
            try:
                return list(ray.get(refs, timeout=self.liveness_interval))
            except _GET_TIMEOUT:
                pass
            _, pending = ray.wait(refs, num_returns=len(refs), timeout=0)
            waiting = set(pending)
            for shard in sorted({shards[i] for i, ref in enumerate(refs) if ref in waiting} - checks.keys()):
                checks[shard] = self.actors[shard].ping.options(concurrency_group=_CONTROL).remote()
            if not checks:
                continue
            answered, _ = ray.wait(list(checks.values()), num_returns=len(checks), timeout=self.liveness_interval)
            done = set(answered)
            for shard, check in list(checks.items()):
                if check in done:
                    del checks[shard]
                    ray.get(check)

    def close(self) -> None:
        _release(self.actors)


# ---------------------------------------------------------------- in this process


class InProcessExecutor:
    """Shards as objects of this process; their calls run on a thread pool.

    A call waits in the pool's queue behind every call submitted before it,
    and the calls whose results it takes were submitted before it: so a call
    only ever waits for calls that are already running, and the pool cannot
    fill with calls waiting for queued ones.
    """

    def __init__(self, threads: int | None = None) -> None:
        self.threads = threads
        self.shards: list[_Shard] = []
        self.pool: concurrent.futures.ThreadPoolExecutor | None = None

    @property
    def shard_count(self) -> int:
        return len(self.shards)

    def start(self, count: int, config: tuple[int, str, str], scans: int) -> None:
        self.shards = [_Shard(*config, scans) for _ in range(count)]
        # As many threads as a Ray actor serves calls at once, per shard.
        self.pool = concurrent.futures.ThreadPoolExecutor(
            max_workers=self.threads or 8 * count, thread_name_prefix="tallowbridge-shard"
        )

    def submit(self, shard: int, method: str, *args: Any) -> Any:
        if self.pool is None:
            raise ShardUnavailableError("the sharded index was closed")
        call = getattr(self.shards[shard], method)
        return self.pool.submit(_run, call, args)

    def gather(self, calls: Sequence[Any], shards: Sequence[int]) -> list[Any]:
        return [call.result() for call in calls]

    def close(self) -> None:
        pool, self.pool = self.pool, None
        if pool is not None:
            pool.shutdown(wait=False)


def _run(call: Any, args: tuple[Any, ...]) -> Any:
    return call(*(a.result() if isinstance(a, concurrent.futures.Future) else a for a in args))
