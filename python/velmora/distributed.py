"""dask.distributed workers whose tasks run on velmora's pool, with one flag.

A worker preload (distributed calls `dask_setup` with the worker after it is
built and before it registers with the scheduler, so no task has run yet)::

    dask worker tcp://scheduler:8786 --nthreads 4 --preload velmora.distributed
    LocalCluster(preload=["velmora.distributed"])
    dask.config.set({"distributed.worker.preload": ["velmora.distributed"]})

For each worker it:

- sizes the process's velmora pool to the worker's ``nthreads`` (unless the
  pool has started already or ``VELMORA_WORKERS`` sets its size), so that
  tasks compute on at most that many threads at once;
- makes the worker's default executor a `velmora.Executor` (an executor the
  user chose for the worker is kept);
- gives the worker more task slots than threads, ``slots-per-thread`` times
  ``nthreads`` (dask config ``velmora.slots-per-thread``, default 4; env
  ``DASK_VELMORA__SLOTS_PER_THREAD``): the tasks beyond the pool's workers wait
  in the pool's queue, so that a task that blocks gives its thread to a
  stand-in that runs the next one, instead of holding one of ``nthreads``
  slots while it waits;
- lets the tasks that block leave their slots: whenever a pool thread gives
  its place to a stand-in, the pool signals the worker's event loop, and a
  task of the worker running on such a thread that has not seceded is
  seceded for it, as distributed's `secede()` would: the worker counts it no
  more among its ``nthreads`` slots and takes more tasks. The task keeps
  running on its thread as before (its own ``secede()``/``rejoin()`` work as
  usual), and a task that computes is never released, so it keeps its slot;
- reports the pool's figures (`velmora.stats()`) among the worker's metrics,
  under ``"velmora"``: ``client.scheduler_info()["workers"][address]["metrics"]``.
"""

from __future__ import annotations

import logging
import os
import time
from typing import TYPE_CHECKING, Any

import velmora
from _velmora_sys import _blocked_threads, _unwatch_blocked_threads, _watch_blocked_threads

if TYPE_CHECKING:
    from _velmora_sys import PoolStats

# distributed's worker logger: these lines join the worker's start-up banner.
_LOGGER = logging.getLogger("distributed.worker")

SLOTS_PER_THREAD_KEY = "velmora.slots-per-thread"
DEFAULT_SLOTS_PER_THREAD = 4
METRIC = "velmora"
# Per worker with a velmora executor: the eventfd its loop watches for pool
# threads that gave their place up, until the worker closes.
_watches: dict[int, int] = {}


def dask_setup(worker: Any) -> None:
    """Puts ``worker`` on velmora's pool; a second call for the same worker does nothing."""
    if METRIC in worker.metrics:
        return
    # Read first: a setting that is wrong changes nothing (distributed logs the
    # error and starts the worker as it is).
    slots_per_thread = _slots_per_thread()
    threads = worker.state.nthreads
    pool_workers = _size_pool(threads)
    _install_executor(worker)
    # The slot count is the worker state machine's bound on tasks executing at
    # once; the scheduler learns it at registration, which comes after this.
    slots = threads * slots_per_thread
    worker.state.nthreads = slots
    worker.metrics[METRIC] = _pool_figures
    if isinstance(worker.executor, velmora.Executor):
        _watch_blocked_tasks(worker)
    _LOGGER.info("velmora: tasks run on a pool of %d workers, %d task slots for %d threads",
                 pool_workers, slots, threads)


def _size_pool(threads: int) -> int:
    """Starts the process's pool with ``threads`` workers unless it has a size already."""
    size = velmora.worker_count()
    if size is not None:
        return size
    try:
        return velmora.configure(0 if "VELMORA_WORKERS" in os.environ else threads)
    except RuntimeError:  # started by another thread in between
        size = velmora.worker_count()
        assert size is not None
        return size


def _install_executor(worker: Any) -> None:
    """A velmora.Executor in place of the thread pool distributed built by default."""
    from distributed.threadpoolexecutor import ThreadPoolExecutor as StockPool

    stock = worker.executors["default"]
    if not isinstance(stock, StockPool):
        if not isinstance(stock, velmora.Executor):
            _LOGGER.info("velmora: the worker keeps the default executor it was given, %r", stock)
        return
    # Nothing has run on it, so it started no thread; shut down, it never will.
    stock.shutdown(wait=False)
    worker.executors["default"] = velmora.Executor(thread_name_prefix=stock._thread_name_prefix)


def _slots_per_thread() -> int:
    import dask.config

    value = dask.config.get(SLOTS_PER_THREAD_KEY, DEFAULT_SLOTS_PER_THREAD)
    if isinstance(value, str) and value.strip().isdigit():
        value = int(value)
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError(f"{SLOTS_PER_THREAD_KEY} must be a whole number of at least 1, not {value!r}")
    return value


def dask_teardown(worker: Any) -> None:
    """The worker closes: its loop stops watching the pool."""
    fd = _watches.pop(id(worker), None)
    if fd is not None:
        worker.loop.asyncio_loop.remove_reader(fd)
        _unwatch_blocked_threads(fd)


def _watch_blocked_tasks(worker: Any) -> None:
    """Secedes the worker's blocked tasks as the pool releases their threads.

    The pool adds one to the eventfd as it releases a thread (its monitor
    runs no Python); the worker's loop reads it and looks. Called on that
    loop, as preloads are.
    """
    fd = _watch_blocked_threads()
    _watches[id(worker)] = fd

    def released() -> None:
        try:
            os.eventfd_read(fd)
        except BlockingIOError:  # woken with nothing to read
            pass
        _secede_blocked_tasks(worker)

    worker.loop.asyncio_loop.add_reader(fd, released)


def _secede_blocked_tasks(worker: Any) -> None:
    """Secedes the worker's executing tasks whose pool threads are blocked.

    Runs on the worker's event loop, where the worker's state changes: a task
    seen executing here is still executing when its secession is handled.
    The pool releases a thread only while work waits for a place, so that a
    task which blocks with nothing behind it keeps its slot.
    """
    state = worker.state
    if not state.executing:
        return
    blocked = set(_blocked_threads())
    if not blocked:
        return
    from distributed.worker_state_machine import SecedeEvent

    for executor in worker.executors.values():
        if not isinstance(executor, velmora.Executor):
            continue
        # The threads running its calls that have not seceded (copied: the
        # pool threads change the set meanwhile).
        for thread in executor._threads.copy():
            if thread.native_id not in blocked:
                continue
            key = worker.active_threads.get(thread.ident)
            task = state.tasks.get(key) if key is not None else None
            if task is None or task.state != "executing":
                continue
            now = time.time()
            worker.handle_stimulus(SecedeEvent(key=key, compute_duration=now - (task.start_time or now),
                                               stimulus_id=f"velmora-blocked-{now}"))


def _pool_figures(worker: Any) -> PoolStats:
    """The worker metric: what `velmora.stats()` says of this process's pool."""
    return velmora.stats()
