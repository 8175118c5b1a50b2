"""velmora.Executor against the standard library's executors, through the same API.

The calls are standard-library functions: an InterpreterPoolExecutor imports
what it runs in each of its interpreters, and the velmora package does not
load into an interpreter with its own GIL.
"""

from __future__ import annotations

import atexit
import concurrent.futures as cf
import functools
import statistics
from collections.abc import Callable
from typing import Any

from velmora._bench import Case
from velmora.executor import Executor

SUBMITS = 5_000
MAPPED = 10_000
CPU_CALLS = 48
CPU_DATA = tuple(range(20_000))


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


CASES: list[Case] = [
    Case("Executor.submit of tiny calls, then wait", SUBMITS, "calls", runners(submit_and_wait)),
    Case("Executor.map of tiny calls", MAPPED, "calls", runners(map_tiny)),
    Case("Executor.map of CPU-bound Python calls", CPU_CALLS, "calls", runners(map_cpu_bound)),
]
