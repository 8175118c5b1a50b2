"""Telling the pool that code may block, so that other work keeps running.

A pool thread that blocks (on I/O, a lock, a sleep, another thread) runs
nothing while it waits. velmora notices this by itself for its own waits and
for every call of an `Executor`: such a thread, once its CPU clock shows it
blocked while work waits, hands its place in the pool to a stand-in thread.
`blocking()` says so up front for any other code, such as the body of a
`spawn_callable` task: inside it the thread hands its place over as soon as
work waits. Outside a pool thread it does nothing.
"""

from __future__ import annotations

from types import TracebackType

from _velmora_sys import _enter_blocking_region, _leave_blocking_region

__all__ = ["blocking"]


class blocking:  # noqa: N801 - used like a function: ``with velmora.blocking():``
    """Context manager: the code inside may block; on a pool thread, a stand-in
    runs the pool's other work meanwhile.

    Regions nest; a region left open when its task ends is closed with it.
    Work that keeps its processor busy gains nothing from it: the pool keeps
    as many threads running work as it has workers.
    """

    __slots__ = ("_tokens",)

    def __init__(self) -> None:
        self._tokens: list[int] = []

    def __enter__(self) -> None:
        self._tokens.append(_enter_blocking_region(True))

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 traceback: TracebackType | None) -> None:
        _leave_blocking_region(self._tokens.pop())
