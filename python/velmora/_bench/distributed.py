"""dask.distributed: two worker processes with the velmora preload beside two
stock workers, the same ``nthreads``, one scheduler each on 127.0.0.1.

The mixed graph: 40 computes of about 20 ms, 30 sleeps of 100 ms, 30 waits
on a distributed `Event` that a task sets after 100 ms, `worker_client()`
fan-outs and tasks that secede and rejoin around a wait. The compute-only
graph: 40 computes. The clusters start on first use and stop at exit.
"""

from __future__ import annotations

import atexit
import functools
import importlib.util
import itertools
import time
from typing import Any

from velmora._bench import Case

THREADS = 2  # per worker process, for both clusters
COMPUTES = 40
COMPUTE_SECONDS = 0.02
SLEEPS = 30
WAITS = 30
BLOCK_SECONDS = 0.1
FAN_OUTS = 4
SECEDED = 6


@functools.cache
def loop_length() -> int:
    """How many steps of `spin` take about COMPUTE_SECONDS here."""
    steps = 20_000
    while True:
        start = time.perf_counter()
        spin(steps)
        elapsed = time.perf_counter() - start
        if elapsed > 0.005:
            return int(steps * COMPUTE_SECONDS / elapsed)
        steps *= 4


def spin(steps: int) -> int:
    total = 0
    for i in range(steps):
        total += i * i
    return total


def sleeper(seconds: float) -> None:
    time.sleep(seconds)


def waiter(name: str) -> bool:
    from distributed import Event

    return Event(name).wait(timeout=60)


def gate(name: str, seconds: float) -> None:
    from distributed import Event

    time.sleep(seconds)
    Event(name).set()


def fan_out(steps: int) -> int:
    from distributed import worker_client

    with worker_client() as client:
        return sum(client.gather(client.map(spin, [steps] * 2, pure=False)))


def seceding(seconds: float) -> None:
    from distributed import rejoin, secede

    secede()
    time.sleep(seconds)
    rejoin()


@functools.cache
def client(kind: str) -> Any:
    from distributed import Client, LocalCluster

    extra = {"preload": ["velmora.distributed"]} if kind == "velmora" else {}
    cluster = LocalCluster(n_workers=2, threads_per_worker=THREADS, processes=True, host="127.0.0.1",
                           dashboard_address=":0", silence_logs=50, **extra)
    made = Client(cluster)

    def stop() -> None:
        made.close()
        cluster.close()

    atexit.register(stop)
    return made


_gates = itertools.count()


def mixed(kind: str) -> None:
    from distributed import wait

    c = client(kind)
    steps = loop_length()
    name = f"gate-{next(_gates)}"
    futures = [c.submit(gate, name, BLOCK_SECONDS, pure=False)]
    futures += c.map(waiter, [name] * WAITS, pure=False)
    futures += c.map(spin, [steps] * COMPUTES, pure=False)
    futures += c.map(sleeper, [BLOCK_SECONDS] * SLEEPS, pure=False)
    futures += c.map(fan_out, [steps] * FAN_OUTS, pure=False)
    futures += c.map(seceding, [BLOCK_SECONDS] * SECEDED, pure=False)
    wait(futures, timeout=120)
    assert all(future.status == "finished" for future in futures)
    assert all(c.gather(futures[1:1 + WAITS]))


def compute_only(kind: str) -> None:
    c = client(kind)
    c.gather(c.map(spin, [loop_length()] * COMPUTES, pure=False))


def runners(body: Any) -> dict[str, Any]:
    return {kind: functools.partial(body, kind) for kind in ("velmora", "stock")}


CASES: list[Case] = [] if importlib.util.find_spec("distributed") is None else [
    Case("dask.distributed, 2 worker processes of 2 threads: mixed graph", 1 + WAITS + COMPUTES + SLEEPS + FAN_OUTS
         + SECEDED, "tasks", runners(mixed)),
    Case("dask.distributed, 2 worker processes of 2 threads: compute only", COMPUTES, "tasks",
         runners(compute_only)),
]
