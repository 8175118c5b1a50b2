"""Work spawned inside the pool: short native tasks spawned by a pool job or by a
coroutine on the pool, beside the same work run serially and spawned from
outside. On a machine with two or more cores the spawned-inside runners should
approach the spawned-from-outside one: idle workers are woken for local pushes.
"""

from __future__ import annotations

import functools
import os
import threading
from collections.abc import Callable

import _velmora_sys as vs

import velmora
from velmora._bench import Case

TASKS = 16
ROUNDS = 150_000  # about 0.27 ms of native work per task
BATCHES = 10  # fan-outs per timed run
DEADLINE = 600.0


@functools.cache
def payload() -> bytes:
    return os.urandom(1024)


class Countdown:
    """Set once `count` completion callbacks have fired, on whatever thread."""

    def __init__(self, count: int) -> None:
        self._left = count
        self._lock = threading.Lock()
        self._done = threading.Event()

    def finish_one(self, _task: object) -> None:
        with self._lock:
            self._left -= 1
            if self._left == 0:
                self._done.set()

    def wait(self) -> None:
        if not self._done.wait(DEADLINE):
            raise RuntimeError("spawned tasks did not complete")


def spawn_fan_out(countdown: Countdown) -> None:
    for _ in range(TASKS):
        vs.spawn_native_pipeline(payload(), ROUNDS).add_done_callback(countdown.finish_one)


def from_pool_job() -> None:
    for _ in range(BATCHES):
        countdown = Countdown(TASKS)
        vs.spawn_callable(spawn_fan_out, (countdown,))
        countdown.wait()


async def fan_out_and_await() -> None:
    tasks = [vs.spawn_native_pipeline(payload(), ROUNDS) for _ in range(TASKS)]
    for task in tasks:
        await task


def from_coroutine() -> None:
    for _ in range(BATCHES):
        velmora.run(fan_out_and_await())


def from_outside() -> None:
    for _ in range(BATCHES):
        countdown = Countdown(TASKS)
        spawn_fan_out(countdown)
        countdown.wait()


def serial(count: int = BATCHES * TASKS) -> None:
    for _ in range(count):
        vs.native_pipeline_transform(payload(), ROUNDS)


def two_threads() -> None:
    """What this machine allows: the same work on two plain threads (the
    transform releases the interpreter lock)."""
    threads = [threading.Thread(target=serial, args=(BATCHES * TASKS // 2,)) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


class _ThreadPair:
    """Two long-lived plain threads, each running half of every fan-out when
    told: the batches of the pool runners, with threads that wait between
    batches and are woken for each one, as pool threads are."""

    def __init__(self) -> None:
        self._go = [threading.Event() for _ in range(2)]
        self._done = [threading.Event() for _ in range(2)]
        for index in range(2):
            threading.Thread(target=self._serve, args=(index,), daemon=True).start()

    def _serve(self, index: int) -> None:
        while True:
            self._go[index].wait()
            self._go[index].clear()
            serial(TASKS // 2)
            self._done[index].set()

    def run_batches(self) -> None:
        for _ in range(BATCHES):
            for index in range(2):
                self._done[index].clear()
                self._go[index].set()
            for done in self._done:
                if not done.wait(DEADLINE):
                    raise RuntimeError("the thread pair did not finish a batch")


@functools.cache
def thread_pair() -> _ThreadPair:
    return _ThreadPair()


def two_threads_per_batch() -> None:
    """What this machine allows for the batches themselves: two waiting threads
    woken for every fan-out (on a small virtual machine a thread woken on an
    idle processor can take a millisecond to run)."""
    thread_pair().run_batches()


def runners(own_name: str, own: Callable[[], None]) -> dict[str, Callable[[], None]]:
    return {
        own_name: own,
        "serial native_pipeline_transform": serial,
        "spawned from outside": from_outside,
        "two plain threads": two_threads,
        "two plain threads woken per batch": two_threads_per_batch,
    }


CASES: list[Case] = [
    Case(
        name=f"{TASKS} short native tasks spawned from a pool job",
        units=BATCHES * TASKS,
        unit="tasks",
        runners=runners("velmora spawned from a pool job", from_pool_job),
    ),
    Case(
        name=f"{TASKS} short native tasks spawned from a velmora.run coroutine",
        units=BATCHES * TASKS,
        unit="tasks",
        runners=runners("velmora spawned from a coroutine", from_coroutine),
    ),
]
