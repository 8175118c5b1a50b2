"""Blocking waits on task handles, shaped like their concurrent.futures namesakes.

`wait` and `as_completed` take any iterable of velmora task handles. They
release the interpreter lock while they wait, wake as soon as a handle
completes (the completing worker tells the waiter directly, without the
interpreter) and can be interrupted with Ctrl-C on the main thread. The
return conditions are the very constants of `concurrent.futures`.
"""

from __future__ import annotations

import time
from collections.abc import Iterable, Iterator
from concurrent.futures import ALL_COMPLETED, FIRST_COMPLETED, FIRST_EXCEPTION
from typing import TYPE_CHECKING, Any, Generic, NamedTuple, TypeVar

from _velmora_sys import BatchCallableTask, BatchNativeTask, CallableTask, NativeTask, TaskCancelled, _CompletionWatch

__all__ = ["ALL_COMPLETED", "FIRST_COMPLETED", "FIRST_EXCEPTION", "DoneAndNotDoneHandles", "as_completed", "wait"]

if TYPE_CHECKING:  # the task classes are generic for the type checker only
    from typing import TypeAlias

    _Handle: TypeAlias = NativeTask | CallableTask[Any] | BatchNativeTask | BatchCallableTask[Any]
_H = TypeVar("_H", bound="_Handle")


class DoneAndNotDoneHandles(NamedTuple, Generic[_H]):
    """What `wait` returns: the handles that completed and those that did not."""

    done: set[_H]
    not_done: set[_H]


def _remaining(deadline: float | None) -> float | None:
    return None if deadline is None else max(0.0, deadline - time.monotonic())


def _failed(handle: _Handle) -> bool:
    """Whether a completed handle failed (cancellation does not count, as in
    concurrent.futures)."""
    try:
        handle.result()
    except TaskCancelled:
        return False
    except BaseException:
        return True
    return False


def wait(handles: Iterable[_H], timeout: float | None = None,
         return_when: str = ALL_COMPLETED) -> DoneAndNotDoneHandles[_H]:
    """Wait for the handles to complete, as ``concurrent.futures.wait`` does.

    Returns a named 2-tuple of sets, ``(done, not_done)``. ``return_when`` is
    FIRST_COMPLETED, FIRST_EXCEPTION (return when a handle fails; with no
    failure the same as ALL_COMPLETED) or ALL_COMPLETED. After ``timeout``
    seconds (None: no limit) it returns whatever has completed by then.
    """
    if return_when not in (FIRST_COMPLETED, FIRST_EXCEPTION, ALL_COMPLETED):
        raise ValueError(f"Invalid return condition: {return_when!r}")
    deadline = None if timeout is None else time.monotonic() + timeout
    not_done = set(handles)
    done: set[_H] = set()
    watch = _CompletionWatch(not_done)
    while not_done:
        completed = watch.wait(_remaining(deadline))
        if not completed:
            break  # timed out
        done.update(completed)
        not_done.difference_update(completed)
        if return_when == FIRST_COMPLETED:
            break
        if return_when == FIRST_EXCEPTION and any(_failed(handle) for handle in completed):
            break
    return DoneAndNotDoneHandles(done, not_done)


def as_completed(handles: Iterable[_H], timeout: float | None = None) -> Iterator[_H]:
    """Yield the handles as they complete, as ``concurrent.futures.as_completed`` does.

    Handles that have completed already come first; a handle given twice is
    yielded once. Raises TimeoutError if some are still running ``timeout``
    seconds (None: no limit) after the call.
    """
    deadline = None if timeout is None else time.monotonic() + timeout
    pending = set(handles)
    total = len(pending)
    watch = _CompletionWatch(pending)
    while pending:
        completed = watch.wait(_remaining(deadline))
        if not completed:
            raise TimeoutError(f"{len(pending)} (of {total}) tasks unfinished")
        for handle in completed:
            pending.discard(handle)
            yield handle
