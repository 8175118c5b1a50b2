"""The tour behind ``python -m velmora demo``: real work on the pool, each step
timed beside the standard library's way of doing the same thing on this machine.
"""

from __future__ import annotations

import asyncio
import concurrent.futures as cf
import itertools
import os
import statistics
import sys
import threading
import time
import types
from collections.abc import Callable, Generator
from dataclasses import dataclass
from typing import Any, Protocol, TypeVar

import velmora

ROUNDS = 5  # timed runs per side by default; the median is shown
DEADLINE = 300.0  # seconds; only a guard against a hung pool


@dataclass(frozen=True)
class Step:
    title: str
    how: str  # one line on what velmora does differently here
    units: int
    unit: str
    ours: tuple[str, Callable[[], Any]]
    theirs: tuple[str, Callable[[], Any]]


_T = TypeVar("_T")
_T_co = TypeVar("_T_co", covariant=True)


class Handle(Protocol[_T_co]):
    def wait(self, timeout: float | None = None) -> bool: ...
    def result(self) -> _T_co: ...


def wait_for(handle: Handle[_T]) -> _T:
    """Blocks until a task handle completes (the interpreter lock released)."""
    if not handle.wait(DEADLINE):
        raise TimeoutError("the pool did not finish the work in time")
    return handle.result()


# Step 1: a batch of native transforms --------------------------------------

PAYLOADS = [os.urandom(1024) for _ in range(20_000)]
MIXING_ROUNDS = 2_000


def native_batch() -> list[bytes]:
    return wait_for(velmora.batch_spawn_native_pipeline(PAYLOADS, MIXING_ROUNDS))


def native_threads(pool: cf.ThreadPoolExecutor) -> list[bytes]:
    return list(pool.map(velmora.native_pipeline_transform, PAYLOADS, itertools.repeat(MIXING_ROUNDS)))


# Step 2: a batch of Python callables ---------------------------------------

NUMBERS = range(1, 20_001)


def collatz_steps(n: int) -> int:
    steps = 0
    while n != 1:
        n = 3 * n + 1 if n % 2 else n // 2
        steps += 1
    return steps


def callable_batch() -> list[int]:
    return wait_for(velmora.batch_spawn_callable(collatz_steps, [(n,) for n in NUMBERS]))


def callable_threads(pool: cf.ThreadPoolExecutor) -> list[int]:
    return list(pool.map(collatz_steps, NUMBERS))


# Step 3: coroutines under run() --------------------------------------------

COROUTINES = 5_000
YIELDS = 10


async def yielding(steps: int) -> int:
    for _ in range(steps):
        await asyncio.sleep(0)
    return steps


@types.coroutine
def until_done(future: cf.Future[None]) -> Generator[Any, Any, None]:
    """Suspends the coroutine until ``future`` completes; the Level 1 executor
    resumes it from the future's done callback, so no thread waits meanwhile."""
    yield future


async def fan_out(count: int, steps: int) -> int:
    all_done: cf.Future[None] = cf.Future()
    results: list[int] = []
    lock = threading.Lock()

    def finished(result: int | None, error: BaseException | None) -> None:
        with lock:
            results.append(-1 if result is None else result)
            last = len(results) == count
        if last:
            all_done.set_result(None)

    for _ in range(count):
        velmora.spawn_coroutine(yielding(steps), finished)
    await until_done(all_done)
    return sum(results)


async def gathered(count: int, steps: int) -> int:
    return sum(await asyncio.gather(*(yielding(steps) for _ in range(count))))


# Step 4: awaiting handles from asyncio -------------------------------------

AWAITED = 5_000


async def await_handles() -> int:
    return sum(await asyncio.gather(*(velmora.spawn_callable(collatz_steps, (n,)) for n in range(1, AWAITED + 1))))


async def await_executor() -> int:
    loop = asyncio.get_running_loop()
    return sum(await asyncio.gather(*(loop.run_in_executor(None, collatz_steps, n) for n in range(1, AWAITED + 1))))


# Running and printing -------------------------------------------------------


def steps(pool: cf.ThreadPoolExecutor, threads: str) -> list[Step]:
    return [
        Step(f"Native transform: {len(PAYLOADS)} payloads of 1 KiB, {MIXING_ROUNDS} mixing rounds each",
             "One submission cut into chunks per worker, computed with no interpreter lock held.",
             len(PAYLOADS), "payloads",
             ("velmora batch_spawn_native_pipeline", native_batch),
             (threads, lambda: native_threads(pool))),
        Step(f"Python callables: Collatz lengths of {len(NUMBERS)} numbers",
             "One submission for the whole batch; each chunk takes the interpreter lock once for all its calls.",
             len(NUMBERS), "calls",
             ("velmora batch_spawn_callable", callable_batch),
             (threads, lambda: callable_threads(pool))),
        Step(f"Coroutines: {COROUTINES} coroutines of {YIELDS} yields each",
             "No event loop: every yield is one step on the pool, and waiting for the last one costs no thread.",
             COROUTINES * YIELDS, "steps",
             ("velmora.run + spawn_coroutine", lambda: velmora.run(fan_out(COROUTINES, YIELDS))),
             ("asyncio.run + gather", lambda: asyncio.run(gathered(COROUTINES, YIELDS)))),
        Step(f"asyncio awaiting {AWAITED} calls run off the event loop",
             "A finished handle hands its result to the loop with one thread-safe call; nothing polls.",
             AWAITED, "calls",
             ("await velmora.spawn_callable", lambda: asyncio.run(await_handles())),
             ("await loop.run_in_executor", lambda: asyncio.run(await_executor()))),
    ]


class Progress:
    """A one-line progress indicator, shown only when standard output is a terminal."""

    def __init__(self) -> None:
        self.enabled = sys.stdout.isatty()

    def show(self, text: str) -> None:
        if self.enabled:
            sys.stdout.write(f"\r   {text}\033[K")
            sys.stdout.flush()

    def clear(self) -> None:
        if self.enabled:
            sys.stdout.write("\r\033[K")


def timed(label: str, body: Callable[[], Any], rounds: int, progress: Progress) -> tuple[float, Any]:
    seconds = []
    result = None
    for run in range(rounds):
        progress.show(f"{label}: run {run + 1}/{rounds}")
        start = time.perf_counter()
        result = body()
        seconds.append(time.perf_counter() - start)
    progress.clear()
    return statistics.median(seconds), result


def show_step(number: int, step: Step, rounds: int, progress: Progress) -> float:
    print(f"{number}. {step.title}\n   {step.how}")
    (our_label, ours), (their_label, theirs) = step.ours, step.theirs
    our_time, our_result = timed(our_label, ours, rounds, progress)
    their_time, their_result = timed(their_label, theirs, rounds, progress)
    if our_result != their_result:
        raise AssertionError(f"step {number}: velmora and the standard library disagree")
    width = max(len(our_label), len(their_label))
    for label, seconds in ((our_label, our_time), (their_label, their_time)):
        print(f"   {label:<{width}}  {seconds * 1e3:9.1f} ms  {step.units / seconds / 1e3:9.1f} k {step.unit}/s")
    ratio = their_time / our_time
    comparison = f"{ratio:.2f}x faster" if ratio >= 1 else f"{1 / ratio:.2f}x slower"
    print(f"   -> velmora {comparison} (velmora/stdlib time {our_time / their_time:.2f}); same results\n")
    return ratio


def main(first_steps: int | None = None, rounds: int = ROUNDS) -> int:
    """Runs the tour, or only its first ``first_steps`` steps, timing each side
    of a step ``rounds`` times."""
    started = time.perf_counter()
    progress = Progress()
    print(f"velmora {velmora.__version__} on Python {sys.version.split()[0]}, {os.cpu_count()} logical CPUs, "
          f"free-threaded: {velmora.is_free_threaded()}")
    # The standard library's default thread count, spelled out to print it.
    thread_count = min(32, (os.process_cpu_count() or 1) + 4)
    with cf.ThreadPoolExecutor(thread_count) as pool:
        velmora.spawn_callable(int)  # start the pool before anything is timed
        print(f"shared pool: {velmora.worker_count()} workers; each figure is the median of {rounds} runs\n")
        threads = f"ThreadPoolExecutor.map ({thread_count} threads)"
        for number, step in enumerate(steps(pool, threads)[:first_steps], 1):
            show_step(number, step, rounds, progress)
    print(f"tour done in {time.perf_counter() - started:.1f} s")
    return 0
