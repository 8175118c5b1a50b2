"""A `concurrent.futures.ThreadPoolExecutor` that runs on velmora's shared pool.

Code written for `ThreadPoolExecutor` switches with one line: `submit`, `map`,
`shutdown` and the context-manager protocol behave as the standard library's
executors do, and the futures are ordinary `concurrent.futures.Future` objects
(usable with `concurrent.futures.wait`, `as_completed` and `asyncio.wrap_future`).
The class is a `ThreadPoolExecutor` in type, so libraries that accept only the
standard thread pool (asyncio's `set_default_executor`, dask's threaded
scheduler, dask.distributed workers) accept it; none of the standard pool's
threads, queue or semaphores exist: every call runs on the process-wide pool.

By default every call is handed to the pool at once: the pool runs as many
as it has workers, and a call that blocks (on I/O, a lock, a sleep, another
call) gives its place to a stand-in thread, so that calls which wait for
each other all get to run. ``max_workers`` caps how many calls of one
executor are in the pool at a time, as in the standard pool; the rest wait in
the executor's own queue, from which each finishing call hands its place to
the next. `shutdown(cancel_futures=True)` cancels what is still in that
queue. A future cancelled before its call starts is skipped.
`map` hands its results back in a few blocks per worker, so that neither a
future nor a hand-over of the interpreter lock is paid per call, while the
pool's threads take its calls one by one: a call that blocks holds none of
the others back.

``initializer(*initargs)`` runs once in each pool thread before the first call
of this executor that the thread runs; one that raises breaks the executor as
it breaks the standard pool (`BrokenThreadPool`). ``thread_name_prefix`` is
accepted and kept: the shared pool's threads keep their own names.

Shutting an executor down stops only that executor: the pool is process-wide
and stays up for everyone else.
"""

from __future__ import annotations

import collections
import itertools
import logging
import os
import sys
import threading
import time
import weakref
from collections.abc import Callable, Iterable, Iterator
from concurrent import futures
from concurrent.futures.thread import BrokenThreadPool
from typing import TYPE_CHECKING, Any, ParamSpec, TypeVar

from _velmora_sys import (
    _FORKED_AWAY_MESSAGE,
    _enter_blocking_region,
    _ExecutorCalls,
    _executor_submit,
    _leave_blocking_region,
    _thread_cap,
    batch_spawn_callable,
    configure,
    default_worker_count,
    spawn_callable,
    worker_count,
)

# Where the standard pool reports an initializer that failed.
_LOGGER = logging.getLogger("concurrent.futures")

_P = ParamSpec("_P")
_T = TypeVar("_T")

# Executors with work that must finish before the interpreter exits.
_live_executors: weakref.WeakSet[ThreadPoolExecutor] = weakref.WeakSet()

# Why no executor accepts new work any more, once the interpreter exits or the
# pool has been shut down; None while work is accepted. A plain global: it only
# ever changes from None to a message, and reading it is atomic.
_closed_reason: str | None = None
_pool_stopped = False

# Where dask.distributed keeps its per-thread pool state; once imported, the
# calls of an executor that a worker of this process uses record it (and go
# the Python way).
_DISTRIBUTED_POOL = "distributed.threadpoolexecutor"
_DISTRIBUTED_WORKER = "distributed.worker"


def _complete(future: futures.Future[Any], fn: Callable[..., Any], args: tuple[Any, ...],
              kwargs: dict[str, Any]) -> None:
    if not future.set_running_or_notify_cancel():
        return
    try:
        result = fn(*args, **kwargs)
    except BaseException as exc:
        future.set_exception(exc)
        # The traceback keeps this frame alive; dropping the future here breaks
        # the cycle exception -> traceback -> frame -> future -> exception.
        future = None  # type: ignore[assignment]
    else:
        future.set_result(result)


class _WorkItem:
    """One submitted call; `run` executes on a pool thread."""

    __slots__ = ("future", "fn", "args", "kwargs", "owner", "runner")

    def __init__(self, owner: ThreadPoolExecutor, fn: Callable[..., Any], args: tuple[Any, ...],
                 kwargs: dict[str, Any]) -> None:
        self.future: futures.Future[Any] = futures.Future()
        self.fn = fn
        self.args = args
        self.kwargs = kwargs
        self.owner = owner
        self.runner: int | None = None  # the thread running it, once started

    def withdrawn(self) -> None:
        """Taken back before it started: it never will."""
        _notify_withdrawn(self.future)

    def broken(self, reason: str) -> None:
        """Never run: the executor broke first."""
        _fail_broken(self.future, reason)

    def own_futures(self) -> list[futures.Future[Any]]:
        """The futures that this item completes."""
        return [self.future]

    def run(self) -> None:
        owner = self.owner
        with owner._lock:
            if self not in owner._pending:
                return  # withdrawn before it started (its submit failed, the pool stopped)
            self.runner = threading.get_ident()
        # Every call may block: once the thread's CPU clock shows it blocked
        # while work waits, a stand-in takes its place in the pool. A call that
        # computes keeps its place and gets none.
        region = _enter_blocking_region(False)
        try:
            self._run()
        finally:
            _leave_blocking_region(region)

    def _run(self) -> None:
        owner = self.owner
        if owner._initializer is not None and (broken := owner._prepare_thread()) is not None:
            self.broken(broken)
            owner._item_finished(self, holds_place=True)
            return
        state = _distributed_thread_state()
        if state is None:
            try:
                _complete(self.future, self.fn, self.args, self.kwargs)
            finally:
                owner._item_finished(self, holds_place=True)
            return
        # What dask.distributed's own pool threads record, so that its
        # secede() and rejoin() (behind worker_client) work inside the call.
        # `owner._threads` holds the threads whose calls are in the executor:
        # secede() takes the thread out, rejoin() puts it back. Whether the
        # call still holds its place is kept apart (`owner._placeless`): a
        # secede(adjust=False) leaves the executor but keeps the place.
        thread = threading.current_thread()
        state.executor, state.proceed = owner, True
        owner._threads.add(thread)
        try:
            _complete(self.future, self.fn, self.args, self.kwargs)
        finally:
            owner._threads.discard(thread)
            holds_place = thread not in owner._placeless
            owner._placeless.discard(thread)
            del state.executor, state.proceed
            owner._item_finished(self, holds_place=holds_place)


def _fail_broken(future: futures.Future[Any], reason: str) -> None:
    """What the standard pool does with the calls it never ran once broken."""
    if future.set_running_or_notify_cancel():
        future.set_exception(BrokenThreadPool(reason))


def _distributed_thread_state() -> Any:
    """dask.distributed's per-thread pool state, once distributed is imported; else None."""
    module = sys.modules.get(_DISTRIBUTED_POOL)
    return getattr(module, "thread_state", None)


def _notify_withdrawn(future: futures.Future[Any]) -> None:
    """Cancels the future of a call taken back before it started."""
    future.cancel()
    # What the call's job would have done on reaching it: waiters of
    # `concurrent.futures.wait` learn of a cancellation only here.
    future.set_running_or_notify_cancel()


_BlockOutcome = tuple[list[Any], BaseException | None]


class _MapRun:
    """A `map` on the Python path: its calls, in blocks, taken one by one by
    runners, as the native runners take theirs.

    A runner is one of the executor's work items (`_MapRunner`), so it holds
    one of its places while it runs: the cap bounds how many calls run at
    once, one per runner. A runner first offers one more runner while calls
    are left for it, then takes the next call until none is left: a call that
    blocks holds back none of the others, which the other runners take (the
    offered one waits for a stand-in in the pool, or for a place in the
    executor's queue).

    Blocks open in input order, under the lock: a block opens started (its
    future running) unless it was cancelled before (its map's iterator was
    closed) or ended (a runner was withdrawn before it started, by a shutdown
    with cancel_futures or the pool's, or found the executor broken: every
    block not open yet then ends). Within the open block, calls are handed
    out and counted finished by deque pops, which are atomic, so a call pays
    no lock: whoever pops a block's last count (0) completes its future with
    (values, error), as on the native path.
    """

    def __init__(self, owner: ThreadPoolExecutor, fn: Callable[..., Any],
                 calls: list[tuple[Any, ...]] | tuple[tuple[Any, ...], ...], size: int) -> None:
        self._owner = owner
        self._fn = fn
        self._calls = calls
        self._size = size
        count = -(-len(calls) // size)
        self.blocks: list[futures.Future[_BlockOutcome]] = [futures.Future() for _ in range(count)]
        self._values: list[Any] = [None] * len(calls)  # slot i written by the runner of call i
        # Per open block: its calls still to finish, popped from the right
        # (n - 1 first, 0 by whoever finishes the last).
        self._counts: list[collections.deque[int]] = [collections.deque() for _ in range(count)]
        # Guards the fields below. No future is completed or cancelled while
        # it is held (that runs its callbacks); taking one to running runs none.
        self._lock = threading.Lock()
        self._opened = 0  # blocks opened or skipped, in order
        self._ended: set[int] = set()  # blocks ended before they opened
        self._errors: dict[int, tuple[int, BaseException]] = {}  # block -> its first error and where
        # The open block and its calls not taken yet; replaced whole, under the lock.
        self._open: tuple[int, collections.deque[int]] = (-1, collections.deque())

    def take_calls(self) -> None:
        """A runner's work: offers the next runner, then runs calls until none is left."""
        fn, calls, values, counts = self._fn, self._calls, self._values, self._counts
        if self._opened < len(self.blocks) or len(self._open[1]) > 1:  # calls left for another runner
            try:
                self._owner._submit([_MapRunner(self._owner, self)])
            except Exception:
                pass  # refused (shut down, broken): this runner takes the calls alone
        b, left = self._open
        while True:
            try:
                i = left.popleft()
            except IndexError:
                opened = self._open_next(left)
                if opened is None:
                    return
                b, left = opened
                continue
            try:
                values[i] = fn(*calls[i])
            except BaseException as exc:
                self._record_error(b, i, exc)
            if not counts[b].pop():
                self._complete(b)

    def end_unstarted(self, reason: str | None) -> None:
        """Ends the blocks not opened yet: cancelled, or failed as broken for `reason`."""
        with self._lock:
            ended = [b for b in range(self._opened, len(self.blocks)) if b not in self._ended]
            self._ended.update(ended)
        for b in ended:
            if reason is None:
                _notify_withdrawn(self.blocks[b])
            else:
                _fail_broken(self.blocks[b], reason)

    def _open_next(self, emptied: collections.deque[int]) -> tuple[int, collections.deque[int]] | None:
        """The block to take calls from once `emptied` ran out: one another
        runner opened meanwhile, else the next block that starts; None once
        no block is left."""
        with self._lock:
            if self._open[1] is not emptied:
                return self._open
            while self._opened < len(self.blocks):
                b = self._opened
                self._opened += 1
                if b in self._ended or not self.blocks[b].set_running_or_notify_cancel():
                    continue
                start, end = b * self._size, min((b + 1) * self._size, len(self._calls))
                self._counts[b].extend(range(end - start))
                self._open = (b, collections.deque(range(start, end)))
                return self._open
            return None

    def _record_error(self, b: int, i: int, error: BaseException) -> None:
        # Without this frame, the traceback holds nothing of the map.
        error = error.with_traceback(error.__traceback__.tb_next if error.__traceback__ else None)
        with self._lock:
            if b not in self._errors or i < self._errors[b][0]:
                self._errors[b] = (i, error)

    def _complete(self, b: int) -> None:
        """Completes block b, whose calls have all finished."""
        start, end = b * self._size, min((b + 1) * self._size, len(self._calls))
        with self._lock:
            first_error, error = self._errors.pop(b, (end, None))
        values = self._values[start:first_error]
        self._values[start:end] = [None] * (end - start)
        self.blocks[b].set_result((values, error))


class _MapRunner(_WorkItem):
    """A runner of a `_MapRun`: ending its blocks not started is what
    withdrawing it or breaking the executor does to the calls it would run."""

    __slots__ = ("map_run",)

    def __init__(self, owner: ThreadPoolExecutor, map_run: _MapRun) -> None:
        super().__init__(owner, map_run.take_calls, (), {})
        self.map_run = map_run

    def withdrawn(self) -> None:
        super().withdrawn()
        self.map_run.end_unstarted(None)

    def broken(self, reason: str) -> None:
        super().broken(reason)
        self.map_run.end_unstarted(reason)

    def own_futures(self) -> list[futures.Future[Any]]:
        return [self.future, *self.map_run.blocks]


def _withdraw(ledger: _ExecutorCalls, pending: Iterable[futures.Future[Any]]) -> None:
    """Cancels these futures' calls that have not started, on either path."""
    pending = list(pending)
    if not pending:
        return
    for future in ledger.withdraw(pending):
        _notify_withdrawn(future)
    for future in pending:
        future.cancel()  # the Python path's; nothing for those done or running


def _block_values(ledger: _ExecutorCalls, future: futures.Future[_BlockOutcome],
                  timeout: float | None) -> _BlockOutcome:
    try:
        try:
            return future.result(timeout)
        except BaseException:
            _withdraw(ledger, [future])
            raise
    finally:
        del future


def _pool_size() -> int:
    """The shared pool's worker count, starting the pool if it has not started.

    `configure(0)` starts it with the size the first spawn would give it (the
    configured size, else ``VELMORA_WORKERS``, else the processor formula); it
    raises only when someone else started the pool first, which is answered by
    `worker_count`.
    """
    size = worker_count()
    if size is None:
        try:
            size = configure(0)
        except RuntimeError:
            size = worker_count()
    assert size is not None
    return size


def _default_chunksize(calls: int) -> int:
    """Calls per work item so that a map makes at most four items per worker."""
    workers = worker_count() or default_worker_count()
    return max(1, -(-calls // (4 * workers)))


class ThreadPoolExecutor(futures.ThreadPoolExecutor):
    """Runs calls on velmora's shared pool behind `concurrent.futures` futures.

    ``max_workers`` caps how many calls of this executor are handed to the
    pool at the same time; the others wait in this executor's queue. None (the
    default) caps nothing: the pool runs as many calls as it has workers, with
    stand-in threads for those that block. The pool itself is process-wide;
    its size is set with `velmora.configure` or ``VELMORA_WORKERS``. Also
    importable as `velmora.Executor`.

    A call that needs no cap, initializer or dask.distributed bookkeeping goes
    to the pool natively (`_ExecutorCalls`): a future and one job, nothing
    else; the others take the Python path (`_WorkItem`) with the executor's
    queue.
    """

    # The standard pool's constructor is not called: it would make threads,
    # a queue and semaphores that nothing here uses.
    def __init__(self, max_workers: int | None = None, thread_name_prefix: str = "",
                 initializer: Callable[..., object] | None = None, initargs: tuple[Any, ...] = ()) -> None:
        if max_workers is not None and max_workers <= 0:
            raise ValueError("max_workers must be greater than 0")
        if initializer is not None and not callable(initializer):
            raise TypeError("initializer must be a callable")
        self._limit = max_workers  # None: no cap of its own
        # Whether calls may skip this executor's queue: no cap, no initializer.
        # Read by the native submit too, so kept apart from the cap.
        self._native = max_workers is None and initializer is None
        # Kept for code that reads it; the pool's threads keep their own names.
        self._thread_name_prefix = thread_name_prefix
        self._initializer = initializer
        self._initargs = initargs
        # The calls that take the native path; it refuses new ones once this
        # executor or the process no longer takes work.
        self._calls = _ExecutorCalls()
        # Per pool thread: whether this executor's initializer has run there.
        self._initialized_here = threading.local()
        # Guards the five fields below it. No future is completed or cancelled
        # while it is held: that runs the future's done callbacks, user code
        # that may call back into this executor.
        self._lock = threading.Lock()
        self._shutdown = False
        # False, or why the executor is broken (an initializer raised): it only
        # ever changes from False to a message, as in the standard pool (whose
        # type stub says bool).
        self._broken: str | bool = False  # type: ignore[assignment]
        self._pending: set[_WorkItem] = set()  # accepted and not yet finished
        self._backlog: collections.deque[_WorkItem] = collections.deque()  # waiting for a place
        self._in_pool = 0  # handed to the pool, not finished and not seceded
        # dask.distributed's secede/rejoin protocol, used only while it is
        # imported: the threads whose calls are among this executor's, those
        # whose calls gave their place up, and the seceded calls waiting to
        # rejoin.
        self._threads: set[threading.Thread] = set()
        self._placeless: set[threading.Thread] = set()
        self._rejoin_lock = threading.Lock()
        self._rejoin_list: list[tuple[threading.Thread, threading.Event]] = []
        self._worker_seen = False  # a dask.distributed worker of this process uses it
        _live_executors.add(self)

    @property
    def _max_workers(self) -> int:
        """How many calls can make progress at once: the cap, else the most
        threads the pool runs, stand-ins included (``VELMORA_MAX_THREADS``).

        Libraries that keep this many calls in flight (dask's threaded
        scheduler) then leave queued work behind a blocked call, which is what
        starts a stand-in; the pool itself still runs only as many calls as it
        has workers while they compute.
        """
        if self._limit is not None:
            return self._limit
        _pool_size()
        cap = _thread_cap()
        assert cap is not None
        return cap

    @_max_workers.setter
    def _max_workers(self, value: int) -> None:
        if value <= 0:
            raise ValueError("max_workers must be greater than 0")
        self._limit = value
        self._native = False

    def __reduce__(self) -> tuple[type[ThreadPoolExecutor], tuple[Any, ...]]:
        """Pickles as a fresh executor made with the same arguments: what it
        holds (calls, futures, its state) belongs to this process's pool.
        Another process (a dask.distributed worker spawned with it) gets an
        executor of its own, on its own pool. An initializer or initargs that
        do not pickle fail here, with pickle's own error."""
        return type(self), (self._limit, self._thread_name_prefix, self._initializer, self._initargs)

    if TYPE_CHECKING:
        def submit(self, fn: Callable[_P, _T], /, *args: _P.args, **kwargs: _P.kwargs) -> futures.Future[_T]: ...
    else:
        # One native call: the future, then the call listed and handed to the
        # pool, with no Python frame in between. An executor with a cap or an
        # initializer, and any executor once dask.distributed is imported, goes
        # on to _submit_slow, where _fast_path() decides.
        submit = _executor_submit

    def _submit_slow(self, fn: Callable[_P, _T], /, *args: _P.args, **kwargs: _P.kwargs) -> futures.Future[_T]:
        if self._fast_path():
            future: futures.Future[_T] = futures.Future()
            try:
                self._calls.submit(future, fn, args, kwargs)
            except BaseException:
                # Refused, or Ctrl-C once the pool took the call: not started,
                # it never will be; started, it finishes as usual.
                _withdraw(self._calls, [future])
                raise
            return future
        if self._rejoin_list:
            self._rejoin_at_once()
        item = _WorkItem(self, fn, args, kwargs)
        self._submit([item])
        return item.future

    def _fast_path(self) -> bool:
        """Whether calls may take the native path: no cap, no initializer, no
        dask.distributed bookkeeping, and work still accepted (the native
        ledger refuses too once shut down, but the Python path words why)."""
        return (self._native and _closed_reason is None
                and (_DISTRIBUTED_POOL not in sys.modules or not self._serves_a_worker()))

    def _serves_a_worker(self) -> bool:
        """Whether a dask.distributed worker of this process runs its tasks
        here: only their calls may secede() and rejoin(), which need the
        per-thread state that the Python path records. Once true it stays so
        (the executor's calls then all take the Python path); until then it is
        asked again at each call, since a worker may be given the executor
        later. A process without workers (a client, say) answers at once."""
        if self._worker_seen:
            return True
        workers = getattr(getattr(sys.modules.get(_DISTRIBUTED_WORKER), "Worker", None), "_instances", None)
        if not workers:
            return False
        self._worker_seen = any(self in worker.executors.values() for worker in list(workers))
        return self._worker_seen

    def _map_blocks(self, fn: Callable[..., Any], calls: list[tuple[Any, ...]] | tuple[tuple[Any, ...], ...],
                    size: int) -> list[futures.Future[_BlockOutcome]]:
        """Hands `calls` to the pool in blocks of `size`; one future per block."""
        if not calls:
            return []
        if self._fast_path():
            blocks: list[futures.Future[_BlockOutcome]] = [futures.Future() for _ in range(-(-len(calls) // size))]
            try:
                self._calls.map(fn, calls, size, blocks)
            except BaseException:
                _withdraw(self._calls, blocks)
                raise
            return blocks
        run = _MapRun(self, fn, calls, size)
        self._submit([_MapRunner(self, run)])
        return run.blocks

    def map(self, fn: Callable[..., _T], *iterables: Iterable[Any], timeout: float | None = None,
            chunksize: int | None = None, buffersize: int | None = None) -> Iterator[_T]:
        """Returns an iterator equivalent to map(fn, *iterables), computed on the pool.

        Results come in input order. ``timeout`` (seconds) bounds the whole
        iteration from this call on: `TimeoutError` is raised by ``__next__``
        when the next result is not ready by then. An exception raised by ``fn``
        is raised when its position is reached; closing the iterator early
        cancels the work not yet started.

        Results are handed back in blocks of ``chunksize`` calls (by default
        a few blocks per pool worker): one future per call would cost more
        than a small call itself. Which thread runs which call is not tied to
        the blocks: the pool's threads take the calls one by one, so a call
        that blocks holds back none of the others. ``buffersize`` bounds how
        many blocks are submitted ahead of the consumer (default: all, at
        once); with it the input is read lazily, one call per block unless
        ``chunksize`` says otherwise.
        """
        if buffersize is not None and not isinstance(buffersize, int):
            raise TypeError("buffersize must be an integer or None")
        if buffersize is not None and buffersize < 1:
            raise ValueError("buffersize must be None or > 0")
        if chunksize is not None and chunksize < 1:
            raise ValueError("chunksize must be >= 1.")
        end_time = None if timeout is None else timeout + time.monotonic()

        if buffersize is None:
            calls = list(zip(*iterables))
            pending = collections.deque(self._map_blocks(fn, calls, chunksize or _default_chunksize(len(calls))))
            chunks: Iterator[tuple[tuple[Any, ...], ...]] = iter(())
        else:
            chunks = itertools.batched(zip(*iterables), chunksize or 1)
            pending = collections.deque()
            for chunk in itertools.islice(chunks, buffersize):
                pending.extend(self._map_blocks(fn, chunk, len(chunk)))
        # The iterator must not keep the executor alive on its own.
        executor_ref = weakref.ref(self)
        ledger = self._calls

        def result_iterator() -> Iterator[_T]:
            try:
                while pending:
                    if buffersize and (executor := executor_ref()) and (chunk := next(chunks, None)):
                        pending.extend(executor._map_blocks(fn, chunk, len(chunk)))
                        del executor
                    remaining = None if end_time is None else end_time - time.monotonic()
                    values, error = _block_values(ledger, pending.popleft(), remaining)
                    # Popped before it is yielded: once the consumer drops a
                    # result, nothing here keeps it alive.
                    values.reverse()
                    while values:
                        yield values.pop()
                    if error is not None:
                        raise error
            finally:
                _withdraw(ledger, pending)

        return result_iterator()

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        """Stop accepting work; optionally cancel what is queued; optionally wait.

        ``cancel_futures`` cancels the calls still waiting in this executor's
        queue; those already handed to the pool run. Only this executor
        stops; the shared pool keeps running. It is safe to call this several
        times. Inside one of this executor's own calls ``wait=True`` raises
        `RuntimeError` once the executor is shut down, as the standard pool
        does: that call would wait for itself.
        """
        with self._lock:
            self._shutdown = True
            self._calls.refuse("cannot schedule new futures after shutdown")
            dropped: list[_WorkItem] = []
            if cancel_futures:
                dropped.extend(self._backlog)
                self._backlog.clear()
                self._pending.difference_update(dropped)
            outstanding = list(self._pending)
        for item in dropped:
            item.withdrawn()
        if wait:
            me = threading.get_ident()
            if self._calls.running_here() or any(item.runner == me for item in outstanding):
                raise RuntimeError("cannot wait for the executor's shutdown from inside one of its own calls, "
                                   "which would wait for itself; use shutdown(wait=False) there")
            futures.wait([item.future for item in outstanding] + self._calls.outstanding())

    def _submit(self, items: list[_WorkItem]) -> None:
        """Accepts ``items`` and hands those that may start to the pool.

        Whatever interrupts it (a refusal, a pool that stopped, or Ctrl-C
        between any two of its steps, even right after the pool took the
        work) withdraws the items, so that no accepted item is left that
        nothing will finish, and no place is given back twice.
        """
        try:
            self._start(self._accept(items))
        except BaseException:
            self._withdraw(items)
            raise

    def _accept(self, items: list[_WorkItem]) -> list[_WorkItem]:
        """Records ``items`` as pending; returns those that may start now."""
        limit = self._limit
        with self._lock:
            refusal = self._refusal()
            if refusal is None:
                self._pending.update(items)
                startable = items if limit is None else items[:max(limit - self._in_pool, 0)]
                self._backlog.extend(items[len(startable):])
                self._in_pool += len(startable)
                return startable
        # A seceded call whose rejoin() submits here gets this error too, after
        # it entered the rejoin list: its entry goes, or the next call to end
        # would hand its place to a thread that no longer waits for one.
        self._forget_rejoin(threading.current_thread())
        raise refusal

    def _refusal(self) -> Exception | None:
        """Why no new work is accepted (called with the lock held), or None."""
        if self._broken:
            return self.BROKEN(self._broken)
        if self._shutdown:
            return RuntimeError("cannot schedule new futures after shutdown")
        if _closed_reason is not None:
            return RuntimeError(_closed_reason)
        return None

    def _start(self, items: list[_WorkItem]) -> None:
        """Hands accepted items to the pool."""
        if len(items) == 1:
            spawn_callable(items[0].run)
        elif items:
            batch_spawn_callable(_WorkItem.run, [(item,) for item in items])

    def _withdraw(self, items: list[_WorkItem], hand_on: bool = True) -> None:
        """Takes back the items that have not started; safe to repeat.

        Each is cancelled and forgotten here, and the place it held goes to the
        next queued item (``hand_on``) or just back. Should the pool run its
        job after all, the job finds it no longer pending and does nothing.
        An item that started finishes as usual: whether it started is decided
        under the lock, by whichever of the job and the withdrawal comes first.
        """
        withdrawn = []
        places = 0
        with self._lock:
            for item in items:
                if item.runner is not None or item not in self._pending:
                    continue  # started, or withdrawn before, or forgotten
                self._pending.remove(item)
                withdrawn.append(item)
                if item in self._backlog:
                    self._backlog.remove(item)
                elif hand_on:
                    places += 1
                else:
                    self._in_pool -= 1
        # Outside the lock: cancelling runs the futures' done callbacks.
        for item in withdrawn:
            item.withdrawn()
        for _ in range(places):
            self._release_place()

    def _cancel_unstarted(self) -> None:
        """Cancels every call of this executor that has not started, queued
        here or in the pool; new work is refused by then."""
        with self._lock:
            items = list(self._pending)
        self._withdraw(items, hand_on=False)
        for future in self._calls.withdraw_unstarted():
            _notify_withdrawn(future)

    def _prepare_thread(self) -> str | None:
        """Runs the initializer on this pool thread unless it ran here before.

        Returns None when the thread may run this executor's calls, else why
        the executor is broken (its initializer failed here or elsewhere).
        """
        if self._broken:
            return str(self._broken)
        if getattr(self._initialized_here, "done", False):
            return None
        assert self._initializer is not None
        try:
            self._initializer(*self._initargs)
        except BaseException:
            _LOGGER.critical("Exception in initializer:", exc_info=True)
            return self._break("A thread initializer failed, the thread pool is not usable anymore")
        self._initialized_here.done = True
        return None

    def _break(self, reason: str) -> str:
        """Refuses new work from now on and fails the calls still in the queue;
        those already handed to the pool fail as they reach a thread. Returns
        ``reason``."""
        with self._lock:
            self._broken = reason
            queued = list(self._backlog)
            self._backlog.clear()
            self._pending.difference_update(queued)
        for item in queued:
            item.broken(reason)
        return reason

    def _item_finished(self, item: _WorkItem, holds_place: bool) -> None:
        with self._lock:
            self._pending.discard(item)
        if holds_place:
            self._release_place()

    def _release_place(self) -> None:
        """A call left the pool: its place goes to a rejoining call, else to the next queued one."""
        # Read unlocked first: rejoin() appends before it submits the call
        # whose end hands a place over, so that end sees the entry.
        if self._rejoin_list:
            with self._rejoin_lock:
                rejoining = self._rejoin_list.pop() if self._rejoin_list else None
            if rejoining is not None:
                thread, rejoined = rejoining
                # Back among the executor's threads before it wakes: a later
                # secede() in the same call takes it out again.
                self._threads.add(thread)
                if thread in self._placeless:
                    # The place goes to it; the call's end gives it back.
                    self._placeless.discard(thread)
                    rejoined.set()
                    return
                # It kept its place (it never seceded, or with adjust=False):
                # this one is free as usual.
                rejoined.set()
        with self._lock:
            self._in_pool -= 1
            if not self._backlog:
                return
            next_item = self._backlog.popleft()
            self._in_pool += 1
        try:
            self._start([next_item])
        except BaseException:
            # The pool refused it (it stopped), as it would the rest.
            self._withdraw([next_item], hand_on=False)
            raise

    def _rejoin_at_once(self) -> None:
        """rejoin() of a call that kept its place: it needs none, so it waits for none."""
        thread = threading.current_thread()
        if thread in self._placeless:
            return
        with self._rejoin_lock:
            entries = [entry for entry in self._rejoin_list if entry[0] is thread]
            self._rejoin_list[:] = [entry for entry in self._rejoin_list if entry[0] is not thread]
        for _, rejoined in entries:
            self._threads.add(thread)
            rejoined.set()

    def _forget_rejoin(self, thread: threading.Thread) -> None:
        if self._rejoin_list:
            with self._rejoin_lock:
                self._rejoin_list[:] = [entry for entry in self._rejoin_list if entry[0] is not thread]

    def _adjust_thread_count(self) -> None:
        """dask.distributed's secede(): the seceding call gives its place up."""
        self._placeless.add(threading.current_thread())
        self._release_place()

    def _outstanding_futures(self) -> list[futures.Future[Any]]:
        with self._lock:
            pending = [item.future for item in self._pending]
        return pending + self._calls.outstanding()


# The name velmora has always used; the class name is what libraries that look
# for a thread pool by name (dask.distributed) recognise.
Executor = ThreadPoolExecutor


def _finish_pending_work_at_exit() -> None:
    """Interpreter exit: refuse new work and let accepted work finish.

    As with the standard library's executors, work already submitted runs to
    completion before the interpreter goes on finalizing. When the pool was shut
    down by hand there is nobody left to run it, so nothing is awaited.
    """
    global _closed_reason
    if _closed_reason is None:
        _closed_reason = "cannot schedule new futures after interpreter shutdown"
    for executor in list(_live_executors):
        executor._calls.refuse(_closed_reason)
    if _pool_stopped:
        return
    for executor in list(_live_executors):
        futures.wait(executor._outstanding_futures())


def _refuse_work_after_pool_shutdown() -> None:
    """The pool is about to stop: no new work, and no call that has not started
    will ever start, so those are cancelled (their waiters, and shutdown with
    ``wait=True``, would otherwise wait for ever). Calls already running finish."""
    global _closed_reason, _pool_stopped
    _pool_stopped = True
    if _closed_reason is None:
        _closed_reason = "cannot schedule new futures after the velmora pool has shut down"
    for executor in list(_live_executors):
        executor._calls.refuse(_closed_reason)
        executor._cancel_unstarted()


def _fail_parent_work_in_child() -> None:
    """A forked child: no work item of the parent ever runs here.

    velmora's pool does not survive a fork, so every future that was still
    pending in the parent fails with RuntimeError in the child, and the
    executors forget the work (shutdown and the exit hook do not wait for it)
    and the parent's threads (dask.distributed's bookkeeping). A thread that
    did not survive the fork may have held an executor's locks or a future's
    condition: they are made anew first.
    """
    for executor in list(_live_executors):
        executor._lock._at_fork_reinit()  # type: ignore[attr-defined]
        executor._rejoin_lock._at_fork_reinit()  # type: ignore[attr-defined]
        parent_futures = [future for item in executor._pending for future in item.own_futures()]
        parent_futures += executor._calls.forget_after_fork()
        executor._pending.clear()
        executor._backlog.clear()
        executor._in_pool = 0
        executor._threads.clear()
        executor._placeless.clear()
        executor._rejoin_list.clear()
        for future in parent_futures:
            future._condition._at_fork_reinit()  # type: ignore[attr-defined]
            if not future.done():
                future.set_exception(RuntimeError(_FORKED_AWAY_MESSAGE))


os.register_at_fork(after_in_child=_fail_parent_work_in_child)
