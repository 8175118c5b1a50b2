"""Coroutine benchmarks: the Level 1 executor against asyncio and uvloop."""

from __future__ import annotations

import asyncio
import importlib.util
import threading
from collections.abc import Callable, Coroutine
from typing import Any

import _velmora_sys as vs

from velmora._bench import Case

YIELDS = 100_000
SPAWNED = 10_000
DEADLINE = 600.0

Main = Callable[[], Coroutine[Any, Any, object]]


async def bare_yields() -> int:
    for _ in range(YIELDS):
        await asyncio.sleep(0)
    return YIELDS


async def leaf() -> int:
    await asyncio.sleep(0)
    return 1


def spawn_all_and_wait() -> None:
    finished: list[object] = []
    all_done = threading.Event()

    def done(result: object, error: BaseException | None) -> None:
        finished.append(result)
        if len(finished) == SPAWNED:
            all_done.set()

    for _ in range(SPAWNED):
        vs.spawn_coroutine(leaf(), done)
    if not all_done.wait(DEADLINE):
        raise RuntimeError(f"only {len(finished)} of {SPAWNED} coroutines completed")


async def gather_all() -> None:
    await asyncio.gather(*(leaf() for _ in range(SPAWNED)))


def peers(main: Main) -> dict[str, Callable[[], None]]:
    """asyncio.run, and uvloop when it is installed, each running `main()`."""

    def on_asyncio() -> None:
        asyncio.run(main())

    runners = {"asyncio": on_asyncio}
    if importlib.util.find_spec("uvloop") is not None:
        import uvloop

        def on_uvloop() -> None:
            uvloop.run(main())

        runners["uvloop"] = on_uvloop
    return runners


def velmora_run_level1() -> None:
    vs.run_level1(bare_yields())


CASES: list[Case] = [
    Case(
        name="coroutine bare yields",
        units=YIELDS,
        unit="steps",
        runners={"velmora run_level1": velmora_run_level1, **peers(bare_yields)},
    ),
    Case(
        name="spawn coroutines",
        units=SPAWNED,
        unit="coroutines",
        runners={"velmora spawn_coroutine": spawn_all_and_wait, **peers(gather_all)},
    ),
]
