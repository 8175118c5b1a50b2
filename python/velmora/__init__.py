"""velmora: one process-wide work-stealing pool of native threads for Python.

Python callables, native compute and coroutines run on the pool; every
submission returns at once with a handle that can be polled, given done
callbacks and awaited from asyncio. The pool starts on first use, keeps its
size for the life of the process, and is stopped at interpreter exit.

The native module is `_velmora_sys`; this package re-exports its API and adds
`run` (drive a coroutine to completion) and `Executor` (a
`concurrent.futures.ThreadPoolExecutor` that runs on the shared pool, also
named `ThreadPoolExecutor`).
"""

from __future__ import annotations

import asyncio
import atexit
import inspect
from collections.abc import Awaitable
from typing import Any, TypeVar, cast

import _velmora_sys

# The native module's __all__ (its stub, checked against the module by
# stubtest) is the one list of what it exports; the package re-exports it.
from _velmora_sys import *

from . import executor as _executor
from .blocking import blocking
from .executor import Executor, ThreadPoolExecutor
from .waiting import ALL_COMPLETED, FIRST_COMPLETED, FIRST_EXCEPTION, as_completed, wait

__all__ = ["Executor", "ThreadPoolExecutor", "run", "wait", "as_completed", "FIRST_COMPLETED", "FIRST_EXCEPTION",
           "ALL_COMPLETED", "blocking"]
__all__ += _velmora_sys.__all__

_T = TypeVar("_T")


def run(coro: Awaitable[_T], *, level1: bool = True) -> _T:
    """Run a coroutine to completion and return its result (or raise its error).

    With ``level1=True`` (the default) the coroutine is driven on the pool by the
    native Level 1 executor (`run_level1`): it may await velmora task handles,
    objects that offer ``add_done_callback()`` (futures completed by other
    threads) and bare yields such as ``asyncio.sleep(0)``, but not the asyncio
    event loop's own timers and I/O. With ``level1=False`` it runs under
    ``asyncio.run`` with full asyncio support on the calling thread; velmora
    handles are awaitable there too. Another awaitable is awaited by a
    coroutine made for it. Like ``asyncio.run``, it cannot be called from a
    running event loop: there, await the coroutine instead.
    """
    if _event_loop_running():
        raise RuntimeError("velmora.run() cannot be called from a running event loop; await the coroutine instead")
    main = _as_coroutine(coro, generators_too=level1)
    if not level1:
        return cast(_T, asyncio.run(main))
    try:
        return cast(_T, run_level1(main))
    except RuntimeError as error:
        if type(error) is RuntimeError and error.args == ("no running event loop",):
            raise RuntimeError(_NO_EVENT_LOOP) from error
        raise


_NO_EVENT_LOOP = (
    "no running event loop: velmora.run(coro) drives the coroutine on the pool without an asyncio event "
    "loop, so asyncio timers, I/O and tasks (asyncio.sleep with a delay, streams, create_task) are not "
    "available; use velmora.run(coro, level1=False), which runs it under asyncio.run")


def _event_loop_running() -> bool:
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return False
    return True


def _as_coroutine(candidate: object, generators_too: bool) -> Any:
    """``candidate`` if it is a coroutine (or a generator the Level 1 executor
    drives), a coroutine awaiting it if it is another awaitable; else TypeError."""
    if inspect.iscoroutine(candidate) or (generators_too and inspect.isgenerator(candidate)):
        return candidate
    if inspect.isawaitable(candidate):
        return _await(candidate)
    hint = ""
    if inspect.iscoroutinefunction(candidate):
        hint = f"; call the function: velmora.run({getattr(candidate, '__name__', 'main')}())"
    raise TypeError(f"a coroutine was expected, got {candidate!r}{hint}")


async def _await(awaitable: Awaitable[_T]) -> _T:
    return await awaitable


# Takes the place of the module's shutdown among the names re-exported above.
def shutdown() -> None:  # type: ignore[no-redef]
    # The native stop, and executors refuse work from now on: no pool thread
    # would ever run it, and the exit hook must not wait for it.
    _executor._refuse_work_after_pool_shutdown()
    _velmora_sys.shutdown()


shutdown.__doc__ = _velmora_sys.shutdown.__doc__


# atexit runs the most recently registered hook first: work submitted through
# an Executor finishes while the pool still runs, then the pool is stopped so
# that no worker touches the interpreter while it finalizes.
#
# The order at interpreter exit, as CPython 3.14 runs it:
#   1. threading's exit: non-daemon threads are joined, then the
#      threading._register_atexit callbacks run (ThreadPoolExecutor's join);
#   2. atexit hooks, last registered first: every hook registered after this
#      import runs while the pool still runs; then these two; then the hooks
#      registered before this import, which find the pool stopped and get a
#      RuntimeError from any spawn (never a hang);
#   3. finalization: from here on a thread that tries to attach to the
#      interpreter blocks for ever;
#   4. the C-level exit callbacks (Py_AtExit, PyUnstable_AtExit), after the
#      modules have been torn down.
# Nothing runs between 2 and 3, so the pool cannot stop later than here and
# still stop before the interpreter finalizes: import velmora before
# registering exit hooks that use it.
atexit.register(shutdown)
atexit.register(_executor._finish_pending_work_at_exit)
