"""Coroutine benchmarks: the Level 1 executor against asyncio and uvloop."""

from __future__ import annotations

import asyncio
import threading

import _velmora_sys as vs

from velmora._bench import Case

try:
    import uvloop
except ImportError:  # the peer is optional
    uvloop = None

YIELDS = 100_000
SPAWNED = 10_000


async def bare_yields(n: int) -> int:
    for _ in range(n):
        await asyncio.sleep(0)
    return n


async def leaf() -> int:
    await asyncio.sleep(0)
    return 1


def spawn_all_and_wait() -> None:
    finished: list[object] = []
    all_done = threading.Event()

    def done(result, error):
        finished.append(result)
        if len(finished) == SPAWNED:
            all_done.set()

    for _ in range(SPAWNED):
        vs.spawn_coroutine(leaf(), done)
    if not all_done.wait(600):
        raise RuntimeError(f"only {len(finished)} of {SPAWNED} coroutines completed")


async def gather_all() -> None:
    await asyncio.gather(*(leaf() for _ in range(SPAWNED)))


def _with_uvloop(runners: dict, main) -> dict:
    if uvloop is not None:
        runners["uvloop"] = lambda: uvloop.run(main())
    return runners


CASES: list[Case] = [
    Case(
        name="coroutine bare yields",
        units=YIELDS,
        unit="steps",
        runners=_with_uvloop(
            {
                "velmora run_level1": lambda: vs.run_level1(bare_yields(YIELDS)),
                "asyncio.run": lambda: asyncio.run(bare_yields(YIELDS)),
            },
            lambda: bare_yields(YIELDS),
        ),
    ),
    Case(
        name="spawn coroutines",
        units=SPAWNED,
        unit="coroutines",
        runners=_with_uvloop(
            {
                "velmora spawn_coroutine": spawn_all_and_wait,
                "asyncio gather": lambda: asyncio.run(gather_all()),
            },
            gather_all,
        ),
    ),
]
