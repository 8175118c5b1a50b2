"""Waiting for work from synchronous code and awaiting finished work.

- A blocked waiter's wake-up: each unit runs a 1 ms sleep on the pool while
  the caller blocks in handle.wait(), against concurrent.futures'
  Future.result() on a ThreadPoolExecutor and the hand-written event plus done
  callback. Everything above 1 ms per unit is spawn, hand-over and wake-up.
- A wait round trip: a no-op task spawned and waited for, the same three ways.
- Awaiting a finished handle from asyncio, against a finished asyncio future.
"""

from __future__ import annotations

import asyncio
import atexit
import concurrent.futures as cf
import functools
import threading
import time
from collections.abc import Callable

import _velmora_sys as vs

from velmora._bench import Case

WAKE_UPS = 200
SLEEP = 0.001
ROUND_TRIPS = 2_000
AWAITS = 100_000


@functools.cache
def thread_pool() -> cf.ThreadPoolExecutor:
    pool = cf.ThreadPoolExecutor()
    atexit.register(pool.shutdown)
    return pool


def noop() -> None:
    pass


def runners(count: int, func: Callable[..., object], *args: object) -> dict[str, Callable[[], None]]:
    def velmora_wait() -> None:
        for _ in range(count):
            vs.spawn_callable(func, args).wait()

    def future_result() -> None:
        pool = thread_pool()
        for _ in range(count):
            pool.submit(func, *args).result()

    def event_and_callback() -> None:
        for _ in range(count):
            done = threading.Event()
            vs.spawn_callable(func, args).add_done_callback(done.set)
            done.wait()

    return {
        "velmora handle.wait": velmora_wait,
        "ThreadPoolExecutor Future.result": future_result,
        "velmora Event + add_done_callback": event_and_callback,
    }


def await_finished_handle() -> None:
    handle = vs.spawn_callable(noop)
    handle.wait()

    async def main() -> None:
        for _ in range(AWAITS):
            await handle

    asyncio.run(main())


def await_finished_future() -> None:
    async def main() -> None:
        future = asyncio.get_running_loop().create_future()
        future.set_result(None)
        for _ in range(AWAITS):
            await future

    asyncio.run(main())


CASES: list[Case] = [
    Case(name="blocked waiter wake-up (1 ms task)", units=WAKE_UPS, unit="waits",
         runners=runners(WAKE_UPS, time.sleep, SLEEP)),
    Case(name="wait round trip (no-op task)", units=ROUND_TRIPS, unit="waits", runners=runners(ROUND_TRIPS, noop)),
    Case(name="await a finished handle", units=AWAITS, unit="awaits",
         runners={"velmora handle": await_finished_handle, "asyncio finished future": await_finished_future}),
]
