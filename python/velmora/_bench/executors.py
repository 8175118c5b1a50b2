"""velmora.Executor against the standard library's executors, through the same API.

The calls are standard-library functions: an InterpreterPoolExecutor imports
what it runs in each of its interpreters, and the velmora package does not
load into an interpreter with its own GIL.

- Per call: many `submit`s then one wait; sequential `submit(f).result()`
  (the `to_thread` round trips are blocking.py's), also beside busy
  processes (one CPU-bound process per processor at the lowest priority).
- Blocking calls in `map`: 200 `time.sleep(0.1)` through `map(chunksize=1)`,
  `map()` and `submit` (the last two also as the first calls of a fresh
  process), and `map()` of an `Executor(64)` (a cap: the Python path), with
  `ThreadPoolExecutor(64)` beside them.
- dask's threaded scheduler with `pool=velmora.Executor()` on a graph of
  queue waits and computes, against `ThreadPoolExecutor(64)`.
"""

from __future__ import annotations

import atexit
import concurrent.futures as cf
import functools
import os
import queue
import statistics
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from typing import Any

from velmora._bench import WIDE_POOL, Case, timed_in_a_fresh_process
from velmora.executor import Executor

SUBMITS = 5_000
ROUND_TRIPS = 2_000
MAPPED = 10_000
CPU_CALLS = 48
CPU_DATA = tuple(range(20_000))
SLEEPS = 200
SLEEP = 0.1
DASK_WAITS = 150
DASK_WAIT = 0.02
DASK_COMPUTES = 40


@functools.cache
def executor(kind: str) -> cf.Executor:
    made: cf.Executor
    if kind == "velmora":
        made = Executor()
    elif kind == "ThreadPoolExecutor":
        made = cf.ThreadPoolExecutor()
    else:
        made = cf.InterpreterPoolExecutor()
    atexit.register(made.shutdown)
    return made


def submit_and_wait(kind: str) -> None:
    pool = executor(kind)
    futures = [pool.submit(abs, -i) for i in range(SUBMITS)]
    cf.wait(futures)


def map_tiny(kind: str) -> None:
    for _ in executor(kind).map(abs, range(MAPPED)):
        pass


def map_cpu_bound(kind: str) -> None:
    for _ in executor(kind).map(statistics.pvariance, [CPU_DATA] * CPU_CALLS):
        pass


def runners(body: Callable[[str], None]) -> dict[str, Callable[[], Any]]:
    kinds = ("velmora", "ThreadPoolExecutor", "InterpreterPoolExecutor")
    return {kind: functools.partial(body, kind) for kind in kinds}


def round_trips(kind: str) -> float:
    pool = executor(kind)
    start = time.perf_counter()
    for i in range(ROUND_TRIPS):
        pool.submit(abs, -i).result()
    return time.perf_counter() - start


BUSY_PROCESS = "import os\nos.nice(19)\nwhile True:\n    pass\n"


def round_trips_beside_busy_processes(kind: str) -> float:
    """The round trips while one CPU-bound process per processor runs at the
    lowest priority (a background job): a pool thread waiting for the next
    call must not wait behind them."""
    busy = [subprocess.Popen([sys.executable, "-c", BUSY_PROCESS]) for _ in range(os.cpu_count() or 1)]
    try:
        time.sleep(0.05)  # spinning before the timing
        return round_trips(kind)
    finally:
        for process in busy:
            process.kill()
        for process in busy:
            process.wait()


@functools.cache
def wide_pool() -> cf.ThreadPoolExecutor:
    made = cf.ThreadPoolExecutor(WIDE_POOL)
    atexit.register(made.shutdown)
    return made


@functools.cache
def capped_executor() -> Executor:
    """A cap, as a program written for the standard pool would set one: the Python path."""
    made = Executor(WIDE_POOL)
    atexit.register(made.shutdown)
    return made


def sleeps_through(how: str, pool: Callable[[], cf.Executor]) -> None:
    calls = [SLEEP] * SLEEPS
    if how == "submit":
        cf.wait([pool().submit(time.sleep, seconds) for seconds in calls])
    else:
        results = (pool().map(time.sleep, calls, chunksize=1) if how == "map(chunksize=1)"
                   else pool().map(time.sleep, calls))
        for _ in results:
            pass


def sleeps_in_a_fresh_process(how: str) -> float:
    calls = {"map()": f"for _ in velmora.Executor().map(time.sleep, [{SLEEP}] * {SLEEPS}): pass",
             "submit": f"ex = velmora.Executor(); cf.wait([ex.submit(time.sleep, {SLEEP}) for _ in range({SLEEPS})])"}
    return timed_in_a_fresh_process("concurrent.futures as cf, velmora", calls[how])


def dask_graph() -> tuple[dict[str, Any], list[str]]:
    """Queue waits (a reply that another thread puts after a moment) and computes."""
    graph: dict[str, Any] = {}
    for i in range(DASK_WAITS):
        graph[f"wait-{i}"] = (wait_for_a_reply, i)
    for i in range(DASK_COMPUTES):
        graph[f"compute-{i}"] = (statistics.pvariance, CPU_DATA[:5_000])
    return graph, list(graph)


def wait_for_a_reply(i: int) -> int:
    replies: queue.Queue[int] = queue.Queue()
    timer = threading.Timer(DASK_WAIT, replies.put, (i,))
    timer.start()
    return replies.get()


def dask_threaded(pool: Callable[[], cf.Executor]) -> None:
    import dask.threaded

    graph, keys = dask_graph()
    dask.threaded.get(graph, keys, pool=pool())


def dask_cases() -> list[Case]:
    try:
        import dask.threaded  # noqa: F401
    except ImportError:
        return []
    return [Case(f"dask.threaded.get: {DASK_WAITS} queue waits of {DASK_WAIT * 1000:g} ms and "
                 f"{DASK_COMPUTES} computes", DASK_WAITS + DASK_COMPUTES, "tasks",
                 {"pool=velmora.Executor()": functools.partial(dask_threaded, functools.partial(executor, "velmora")),
                  f"ThreadPoolExecutor({WIDE_POOL})": functools.partial(dask_threaded, wide_pool)})]


def sleep_runners() -> dict[str, Callable[[], Any]]:
    velmora_pool = functools.partial(executor, "velmora")
    return {
        "velmora map(chunksize=1)": functools.partial(sleeps_through, "map(chunksize=1)", velmora_pool),
        "velmora map()": functools.partial(sleeps_through, "map()", velmora_pool),
        "velmora submit": functools.partial(sleeps_through, "submit", velmora_pool),
        "velmora map(), first calls of a fresh process": functools.partial(sleeps_in_a_fresh_process, "map()"),
        "velmora submit, first calls of a fresh process": functools.partial(sleeps_in_a_fresh_process, "submit"),
        f"velmora Executor({WIDE_POOL}).map()": functools.partial(sleeps_through, "map()", capped_executor),
        f"ThreadPoolExecutor({WIDE_POOL}).map": functools.partial(sleeps_through, "map()", wide_pool),
    }


CASES: list[Case] = [
    Case("Executor.submit of tiny calls, then wait", SUBMITS, "calls", runners(submit_and_wait)),
    Case("Executor sequential submit(f).result()", ROUND_TRIPS, "calls",
         {kind: functools.partial(round_trips, kind) for kind in ("velmora", "ThreadPoolExecutor")}),
    Case("Executor sequential submit(f).result() beside busy processes", ROUND_TRIPS, "calls",
         {kind: functools.partial(round_trips_beside_busy_processes, kind) for kind in ("velmora", "ThreadPoolExecutor")}),
    Case("Executor.map of tiny calls", MAPPED, "calls", runners(map_tiny)),
    Case("Executor.map of CPU-bound Python calls", CPU_CALLS, "calls", runners(map_cpu_bound)),
    Case(f"Executor: {SLEEPS} time.sleep({SLEEP:g}) calls", SLEEPS, "calls", sleep_runners()),
    *dask_cases(),
]
