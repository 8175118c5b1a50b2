"""Blocking calls on the shared pool, beside the standard library's answers.

- The blocking mix: a small compute job (200 native transforms of 1 KiB and
  one callable, waited) timed while 12 `time.sleep` calls submitted a moment
  before block: on `velmora.Executor` (they get stand-ins), on a
  `ThreadPoolExecutor` (their own threads), and the job alone.
- The same under asyncio: a `velmora.run` coroutine doing that compute beside
  50 `asyncio.to_thread(time.sleep, 0.2)` on a loop whose default executor is
  `velmora.Executor`, against asyncio's own default executor and alone.
- Waits inside tasks: fib(20) where every task waits for its two children,
  and a chain of 64 calls each waiting for the call submitted after it. A
  thread pool of the pool's size deadlocks on both: reported as timed out.
- No over-subscription: CPU-bound Python calls in one batch, with the peak of
  threads running work read from `stats()` in a fresh process.
- Blocked calls in one batch: 200 `time.sleep(0.1)` through
  `batch_spawn_callable` (also as the first calls of a fresh process), with
  `ThreadPoolExecutor(64).map` beside it.
- After the blocking: the idle pool's CPU per second and its thread count once
  the spares' idle time has passed, at the default size and at 64 workers.
- Futex mixes: the compute job timed right after 12 calls of `Event.wait`
  were submitted (waits in a futex, as on a lock, queue or future), with
  nothing else running, while another Python thread computes, and with CPU-bound
  Python calls on the same executor; `ThreadPoolExecutor(16)` beside it.
- Round trips: sequential and concurrent (`gather`) `asyncio.to_thread` of a
  no-op with `velmora.Executor` as the loop's default executor, against
  asyncio's own default executor.
"""

from __future__ import annotations

import asyncio
import concurrent.futures as cf
import contextlib
import functools
import json
import os
import statistics
import subprocess
import sys
import textwrap
import threading
import time
from collections.abc import Callable

import _velmora_sys as vs

import velmora
from velmora._bench import CHILD_DEADLINE, WIDE_POOL, Case, TimedOut, timed_in_a_fresh_process

COMPUTE_PAYLOADS = 200
PAYLOAD_SIZE = 1024
SLEEPS = 12
SLEEP = 0.3
TO_THREAD_SLEEPS = 50
TO_THREAD_SLEEP = 0.2
FIB_N = 20
FIB_TASKS = 21_891  # tasks in the tree of fib(20)
CHAIN = 64
CPU_CALLS = 48
CPU_DATA = tuple(range(20_000))
EVENT_WAITS = 12
EVENT_WAIT = 0.5
MIX_CPU_CALLS = 4
BATCH_SLEEPS = 200
BATCH_SLEEP = 0.1
ROUND_TRIPS = 3000
PEER_BOUND = 2.0  # how long a peer that deadlocks is given (seconds)
DEADLINE = 600.0  # an upper bound for velmora's own runs, never an expected duration


@functools.cache
def compute_payloads() -> list[bytes]:
    return [os.urandom(PAYLOAD_SIZE) for _ in range(COMPUTE_PAYLOADS)]


@functools.cache
def velmora_executor() -> velmora.Executor:
    return velmora.Executor()


@functools.cache
def thread_pool() -> cf.ThreadPoolExecutor:
    """The standard pool at its default size, as a user would make it."""
    return cf.ThreadPoolExecutor()


def compute_job() -> float:
    """The small compute job, waited from this thread; returns its seconds."""
    start = time.perf_counter()
    batch = vs.batch_spawn_native_pipeline(compute_payloads())
    single = vs.spawn_callable(sum, (range(100),))
    if not (batch.wait(DEADLINE) and single.wait(DEADLINE)):
        raise RuntimeError("the compute job did not finish")
    return time.perf_counter() - start


def compute_beside_sleeps(executor: cf.Executor | None) -> float:
    """Submits the sleeps to `executor` (None: none), then times the compute job."""
    sleeps = [executor.submit(time.sleep, SLEEP) for _ in range(SLEEPS)] if executor else []
    seconds = compute_job()
    cf.wait(sleeps)
    return seconds


async def compute_coroutine() -> None:
    await vs.batch_spawn_native_pipeline(compute_payloads())
    await vs.spawn_callable(sum, (range(100),))


def coroutine_beside_to_thread_sleeps(executor: Callable[[], cf.Executor] | None, sleeps: bool = True) -> float:
    """Runs an asyncio loop on its own thread that sends the sleeps through
    to_thread (its default executor made by `executor`, else asyncio's own);
    once they are submitted, times velmora.run of the compute coroutine. The
    loop ends only after the timing, in every variant."""
    submitted = threading.Event()
    loop_and_stop: list[tuple[asyncio.AbstractEventLoop, asyncio.Future[None]]] = []

    async def to_thread_sleeps() -> None:
        loop = asyncio.get_running_loop()
        if executor is not None:
            loop.set_default_executor(executor())
        tasks = [asyncio.create_task(asyncio.to_thread(time.sleep, TO_THREAD_SLEEP))
                 for _ in range(TO_THREAD_SLEEPS if sleeps else 0)]
        await asyncio.sleep(0)  # every task has handed its call to the executor
        stop = loop.create_future()
        loop_and_stop.append((loop, stop))
        submitted.set()
        await asyncio.gather(*tasks, stop)

    loop_thread = threading.Thread(target=asyncio.run, args=(to_thread_sleeps(),))
    loop_thread.start()
    submitted.wait(DEADLINE)
    start = time.perf_counter()
    velmora.run(compute_coroutine())
    seconds = time.perf_counter() - start
    loop, stop = loop_and_stop[0]
    loop.call_soon_threadsafe(stop.set_result, None)
    loop_thread.join()
    return seconds


def fib_on_velmora(n: int) -> int:
    if n < 2:
        return n
    left, right = vs.spawn_callable(fib_on_velmora, (n - 1,)), vs.spawn_callable(fib_on_velmora, (n - 2,))
    left.wait()
    right.wait()
    return left.result() + right.result()


def fib_on_thread_pool(pool: cf.ThreadPoolExecutor, n: int, end: float) -> int:
    # Every wait ends at `end`: a deadlocked tree then unwinds, and the tasks
    # still queued give up at once instead of spawning their subtrees.
    if time.monotonic() > end:
        raise TimeoutError
    if n < 2:
        return n
    left = pool.submit(fib_on_thread_pool, pool, n - 1, end)
    right = pool.submit(fib_on_thread_pool, pool, n - 2, end)
    return left.result(max(0.0, end - time.monotonic())) + right.result(max(0.0, end - time.monotonic()))


def fib_velmora() -> None:
    root = vs.spawn_callable(fib_on_velmora, (FIB_N,))
    if not root.wait(DEADLINE) or root.result() != 6765:
        raise RuntimeError("fib did not finish")


def fib_thread_pool() -> None:
    with cf.ThreadPoolExecutor(vs.worker_count()) as pool:
        try:
            if pool.submit(fib_on_thread_pool, pool, FIB_N, time.monotonic() + PEER_BOUND).result() != 6765:
                raise RuntimeError("fib computed a wrong value")
        except TimeoutError:
            raise TimedOut(PEER_BOUND) from None


def chain(executor: cf.Executor, bound: float) -> None:
    """Call i ends after call i + 1 has ended: all of them must be in flight at once."""
    ended = [threading.Event() for _ in range(CHAIN)]

    def call(i: int) -> None:
        if i + 1 < CHAIN:
            ended[i + 1].wait(bound)
        ended[i].set()

    futures = [executor.submit(call, i) for i in range(CHAIN)]
    _, not_done = cf.wait(futures, bound)
    for event in ended:  # frees a chain that is stuck
        event.set()
    cf.wait(futures)
    if not_done:
        raise TimedOut(bound)


def chain_thread_pool() -> None:
    with cf.ThreadPoolExecutor(vs.worker_count()) as pool:
        chain(pool, PEER_BOUND)


def cpu_batch_velmora() -> None:
    vs.batch_spawn_callable(statistics.pvariance, [(CPU_DATA,)] * CPU_CALLS).wait(DEADLINE)


def cpu_map_thread_pool() -> None:
    for _ in thread_pool().map(statistics.pvariance, [CPU_DATA] * CPU_CALLS):
        pass


def sleeps_in_one_batch() -> None:
    if not vs.batch_spawn_callable(time.sleep, [(BATCH_SLEEP,)] * BATCH_SLEEPS).wait(DEADLINE):
        raise RuntimeError("the batch of sleeps did not finish")


def sleeps_in_one_batch_of_a_fresh_process() -> float:
    return timed_in_a_fresh_process(
        "_velmora_sys as vs", f"vs.batch_spawn_callable(time.sleep, [({BATCH_SLEEP},)] * {BATCH_SLEEPS}).wait()")


def sleeps_on_a_wide_pool() -> None:
    with cf.ThreadPoolExecutor(WIDE_POOL) as pool:
        for _ in pool.map(time.sleep, [BATCH_SLEEP] * BATCH_SLEEPS):
            pass


@functools.cache
def thread_pool_16() -> cf.ThreadPoolExecutor:
    return cf.ThreadPoolExecutor(16)


def spin_python(seconds: float) -> None:
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        sum(range(100))


class ComputingThread:
    """Another Python thread computing for as long as the context lasts."""

    def __enter__(self) -> None:
        self.stop = False
        self.thread = threading.Thread(target=self._compute)
        self.thread.start()

    def _compute(self) -> None:
        while not self.stop:
            sum(range(1000))

    def __exit__(self, *exc: object) -> None:
        self.stop = True
        self.thread.join()


def compute_beside_event_waits(executor: cf.Executor | None, beside: str) -> float:
    """Submits the event waits (and, for `beside == "cpu calls"`, CPU-bound
    calls first) to `executor` (None: none), then times the compute job; with
    `beside == "computing thread"` another Python thread computes meanwhile."""
    event = threading.Event()
    with ComputingThread() if beside == "computing thread" else contextlib.nullcontext():
        calls: list[cf.Future[object]] = []
        if executor is not None:
            if beside == "cpu calls":
                calls += [executor.submit(spin_python, 0.05) for _ in range(MIX_CPU_CALLS)]
            calls += [executor.submit(event.wait, EVENT_WAIT) for _ in range(EVENT_WAITS)]
        seconds = compute_job()
        event.set()
        cf.wait(calls)
    return seconds


def futex_mix(beside: str) -> Case:
    return Case(f"futex mix ({beside}): compute job beside {EVENT_WAITS} Event.wait calls", 1, "jobs", {
        "waits on velmora.Executor": lambda: compute_beside_event_waits(velmora_executor(), beside),
        "alone": lambda: compute_beside_event_waits(None, beside),
        "waits on ThreadPoolExecutor(16)": lambda: compute_beside_event_waits(thread_pool_16(), beside),
    })


def nothing() -> None:
    pass


def round_trips(executor: Callable[[], cf.Executor] | None, concurrent: bool) -> float:
    """ROUND_TRIPS `asyncio.to_thread` calls of a no-op, one after another or
    all at once, on a fresh loop whose default executor `executor` makes
    (None: asyncio's own); returns the seconds of the calls alone."""
    async def main() -> float:
        if executor is not None:
            asyncio.get_running_loop().set_default_executor(executor())
        await asyncio.to_thread(nothing)  # the executor's threads exist before the timing
        start = time.perf_counter()
        if concurrent:
            await asyncio.gather(*(asyncio.to_thread(nothing) for _ in range(ROUND_TRIPS)))
        else:
            for _ in range(ROUND_TRIPS):
                await asyncio.to_thread(nothing)
        return time.perf_counter() - start

    return asyncio.run(main())


def round_trip_case(concurrent: bool) -> Case:
    how = "concurrent (gather)" if concurrent else "sequential"
    return Case(f"round trips: {ROUND_TRIPS} {how} to_thread of a no-op", ROUND_TRIPS, "calls", {
        "default executor velmora.Executor": functools.partial(round_trips, velmora.Executor, concurrent),
        "asyncio's default executor": functools.partial(round_trips, None, concurrent),
    })


def run_children(code: str, env_per_child: list[dict[str, str]]) -> list[dict[str, float]]:
    """Runs `code` in one fresh interpreter per environment, side by side; each
    prints a JSON object as its last line."""
    children = []
    for extra in env_per_child:
        env = {k: v for k, v in os.environ.items() if k != "VELMORA_WORKERS"}
        env.update(extra)
        children.append(subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env,
                                         stdout=subprocess.PIPE, text=True))
    results = []
    for child in children:
        out, _ = child.communicate(timeout=CHILD_DEADLINE)
        if child.returncode != 0:
            raise RuntimeError(f"a benchmark child failed ({child.returncode})")
        results.append(json.loads(out.splitlines()[-1]))
    return results


PEAK_RUNNING = """
import json, statistics, velmora
data = tuple(range(20_000))
with velmora.Executor() as executor:
    list(executor.map(statistics.pvariance, [data] * 48))
map_stats = velmora.stats()
velmora.batch_spawn_callable(statistics.pvariance, [(data,)] * 48).wait()
batch_stats = velmora.stats()
print(json.dumps({"workers": map_stats["workers"], "map_peak": map_stats["peak_running"],
                  "map_stand_ins": map_stats["stand_ins_started"], "batch_peak": batch_stats["peak_running"],
                  "batch_stand_ins": batch_stats["stand_ins_started"]}))
"""


def peak_running_notes() -> list[str]:
    (r,) = run_children(PEAK_RUNNING, [{}])
    return [f"in a fresh process of {r['workers']} workers: Executor.map of {CPU_CALLS} calls ran at most "
            f"{r['map_peak']} threads at once ({r['map_stand_ins']} stand-ins started); batch_spawn_callable "
            f"after it, {r['batch_peak']} ({r['batch_stand_ins'] - r['map_stand_ins']} more)"]


AFTER_BLOCKING = """
import json, time, velmora
def cpu_ms_per_s(seconds):
    time.sleep(0.5)  # threads that just ran work go to sleep first
    start_cpu, start = time.process_time(), time.monotonic()
    time.sleep(seconds)
    return 1000 * (time.process_time() - start_cpu) / (time.monotonic() - start)
velmora.spawn_callable(int).wait()
idle = cpu_ms_per_s(2)
with velmora.Executor() as executor:
    sleeps = [executor.submit(time.sleep, 0.3) for _ in range(12)]
    velmora.batch_spawn_native_pipeline([bytes(1024)] * 200).wait()
ended = time.monotonic()
peak_threads = velmora.stats()["threads"]
after = cpu_ms_per_s(2)
spares = velmora.stats()["spares"]
time.sleep(max(0.0, ended + 10.5 - time.monotonic()))
print(json.dumps({"workers": velmora.worker_count(), "idle": idle, "after": after, "spares": spares,
                  "peak_threads": peak_threads, "threads": velmora.stats()["threads"]}))
"""


def after_blocking_notes() -> list[str]:
    lines = []
    for r in run_children(AFTER_BLOCKING, [{}, {"VELMORA_WORKERS": "64"}]):
        lines.append(f"{r['workers']} workers: idle pool {r['idle']:.3f} ms CPU/s; after 12 blocked Executor "
                     f"sleeps ({r['peak_threads']} threads), {r['after']:.3f} ms CPU/s with {r['spares']} spares "
                     f"parked; 10.5 s after the blocking ends, {r['threads']} threads")
    return lines


CASES: list[Case] = [
    Case(f"blocking mix: compute job beside {SLEEPS} sleeps of {SLEEP:g} s submitted just before", 1, "jobs", {
        "sleeps on velmora.Executor": lambda: compute_beside_sleeps(velmora_executor()),
        "alone": lambda: compute_beside_sleeps(None),
        "sleeps on ThreadPoolExecutor": lambda: compute_beside_sleeps(thread_pool()),
    }),
    Case(f"blocking mix under asyncio: velmora.run compute beside {TO_THREAD_SLEEPS} to_thread sleeps", 1,
         "coroutines", {
             "default executor velmora.Executor": functools.partial(coroutine_beside_to_thread_sleeps,
                                                                    velmora.Executor),
             "alone": functools.partial(coroutine_beside_to_thread_sleeps, None, sleeps=False),
             "asyncio's default executor": functools.partial(coroutine_beside_to_thread_sleeps, None),
         }),
    Case(f"blocking waits: fib({FIB_N}), each task waiting for its two", FIB_TASKS, "tasks", {
        "velmora handle.wait": fib_velmora,
        "ThreadPoolExecutor of the pool's size": fib_thread_pool,
    }),
    Case(f"blocking chain: {CHAIN} calls, each waiting for the next", CHAIN, "calls", {
        "velmora.Executor": lambda: chain(velmora_executor(), DEADLINE),
        "ThreadPoolExecutor of the pool's size": chain_thread_pool,
    }),
    Case(f"no over-subscription: {CPU_CALLS} CPU-bound Python calls in one batch", CPU_CALLS, "calls", {
        "batch_spawn_callable": cpu_batch_velmora,
        "ThreadPoolExecutor().map": cpu_map_thread_pool,
    }, notes=peak_running_notes),
    Case(f"blocked calls in one batch: {BATCH_SLEEPS} time.sleep({BATCH_SLEEP:g})", BATCH_SLEEPS, "calls", {
        "batch_spawn_callable": sleeps_in_one_batch,
        "batch_spawn_callable, first calls of a fresh process": sleeps_in_one_batch_of_a_fresh_process,
        f"ThreadPoolExecutor({WIDE_POOL}).map": sleeps_on_a_wide_pool,
    }),
    Case("after blocking: idle CPU and threads", 0, "", {}, notes=after_blocking_notes),
    futex_mix("nothing else running"),
    futex_mix("computing thread"),
    futex_mix("cpu calls"),
    round_trip_case(concurrent=False),
    round_trip_case(concurrent=True),
]
