"""Task benchmarks: batches, single tasks and awaiting handles, each beside its
usual peer (the raw native transform loop, ThreadPoolExecutor, run_in_executor).

Inputs are built on first use and kept, so the import stays cheap and every
round of every runner sees the same data.
"""

from __future__ import annotations

import asyncio
import ctypes
import functools
import os
import threading
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import _velmora_sys as vs

from velmora._bench import Case

PAYLOADS = 100_000
PAYLOAD_SIZE = 1024
ROUNDS = 100
PEER_THREADS = 2
TASKS = 100_000
AWAITS = 10_000
DEADLINE = 600.0


def noop(*args: object) -> None:
    return None


@functools.cache
def payloads() -> list[bytes]:
    return [os.urandom(PAYLOAD_SIZE) for _ in range(PAYLOADS)]


@functools.cache
def joined_payloads() -> bytes:
    return b"".join(payloads())


@functools.cache
def argument_tuples() -> list[tuple[int]]:
    return [(i,) for i in range(TASKS)]


@functools.cache
def executor() -> ThreadPoolExecutor:
    return ThreadPoolExecutor(6)


def wait_for(
    task: vs.NativeTask | vs.CallableTask[Any] | vs.BatchNativeTask | vs.BatchCallableTask[Any],
) -> None:
    """Blocks (interpreter released) until `task` completes, told by a callback."""
    if task.done():
        return
    finished = threading.Event()
    task.add_done_callback(finished.set)
    if not finished.wait(DEADLINE):
        raise RuntimeError("task did not complete")


def velmora_batch_transform() -> None:
    wait_for(vs.batch_spawn_native_pipeline(payloads(), ROUNDS))


def native_peer() -> Callable[[], None] | None:
    """The raw C++ loop over the same payloads on plain threads, loaded with
    ctypes (which releases the interpreter during the call); None if absent."""
    path = os.path.join(os.path.dirname(vs.__file__), "libvelmora_native_peer.so")
    if not os.path.exists(path):
        return None
    peer = ctypes.CDLL(path).velmora_peer_transform
    peer.restype = None
    peer.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_uint64, ctypes.c_uint,
                     ctypes.c_char_p]
    digests = ctypes.create_string_buffer(32 * PAYLOADS)

    def run() -> None:
        peer(joined_payloads(), PAYLOAD_SIZE, PAYLOADS, ROUNDS, PEER_THREADS, digests)

    return run


def velmora_spawn_callables() -> None:
    tasks = [vs.spawn_callable(noop) for _ in range(TASKS)]
    for task in tasks:
        wait_for(task)


def velmora_spawn_natives() -> None:
    # The same road without the interpreter. These workers never wait for the
    # lock that the spawning thread holds, so they keep up with the spawns one
    # by one, each job made on this thread and freed on a worker (callables
    # queue up behind the lock instead, and run in bursts).
    tasks = [vs.spawn_native_pipeline(b"", 0) for _ in range(TASKS)]
    for task in tasks:
        wait_for(task)


def executor_submit_result() -> None:
    pool = executor()
    futures = [pool.submit(noop) for _ in range(TASKS)]
    for future in futures:
        future.result()


def velmora_batch_callables() -> None:
    wait_for(vs.batch_spawn_callable(noop, argument_tuples()))


def executor_map() -> None:
    for _ in executor().map(noop, range(TASKS)):
        pass


async def await_native_tasks() -> None:
    for _ in range(AWAITS):
        await vs.spawn_native_pipeline(b"", 0)


async def await_run_in_executor() -> None:
    loop = asyncio.get_running_loop()
    for _ in range(AWAITS):
        await loop.run_in_executor(None, noop)


def _batch_transform_runners() -> dict[str, Callable[[], None]]:
    runners: dict[str, Callable[[], None]] = {"velmora batch_spawn_native_pipeline": velmora_batch_transform}
    peer = native_peer()
    if peer is not None:
        runners[f"raw C++ loop, {PEER_THREADS} threads"] = peer
    return runners


CASES: list[Case] = [
    Case(name="batch native pipeline", units=PAYLOADS, unit="payloads", runners=_batch_transform_runners()),
    Case(
        name="spawn single tasks",
        units=TASKS,
        unit="tasks",
        runners={
            "velmora spawn_callable": velmora_spawn_callables,
            "velmora spawn_native_pipeline": velmora_spawn_natives,
            "ThreadPoolExecutor(6) submit/result": executor_submit_result,
        },
    ),
    Case(
        name="batch callables",
        units=TASKS,
        unit="calls",
        runners={
            "velmora batch_spawn_callable": velmora_batch_callables,
            "ThreadPoolExecutor(6).map": executor_map,
        },
    ),
    Case(
        name="await a task",
        units=AWAITS,
        unit="awaits",
        runners={
            "velmora await NativeTask": lambda: asyncio.run(await_native_tasks()),
            "await run_in_executor": lambda: asyncio.run(await_run_in_executor()),
        },
    ),
]
