"""velmora.Executor where libraries expect the standard thread pool: asyncio, dask, dask.distributed."""

import asyncio
import concurrent.futures as cf
import sys
import time

import pytest

import velmora

DEADLINE = 60.0  # an upper bound for waits, never an expected duration

on_linux = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads thread names through /proc")


def on_pool_thread():
    with open("/proc/thread-self/comm") as comm:  # a worker, or a stand-in for a blocked one
        return comm.read().startswith(("velmora-worker", "velmora-standin"))


@pytest.fixture
def executor():
    with velmora.Executor() as ex:
        yield ex


def test_is_a_thread_pool_in_type_and_sized_like_the_pool(executor):
    assert isinstance(executor, cf.ThreadPoolExecutor)
    assert velmora.ThreadPoolExecutor is velmora.Executor
    assert executor._max_workers == velmora.worker_count()
    assert velmora.Executor(max_workers=3)._max_workers == 3


@on_linux
def test_asyncio_default_executor(executor):
    async def main():
        loop = asyncio.get_running_loop()
        loop.set_default_executor(executor)
        return await loop.run_in_executor(None, on_pool_thread), await asyncio.to_thread(on_pool_thread)

    assert asyncio.run(main()) == (True, True)


@on_linux
def test_dask_threaded_scheduler_pool(executor):
    dask = pytest.importorskip("dask")
    graph = {"x": 1, "y": (sum, [2, 3]), "z": (lambda a, b, where: (a + b, where), "x", "y", (on_pool_thread,))}
    assert dask.threaded.get(graph, "z", pool=executor) == (6, True)
    assert dask.delayed(sum)([dask.delayed(abs)(-i) for i in range(10)]).compute(
        scheduler="threads", pool=executor) == 45


def worker_context(x):
    from distributed import get_worker

    return get_worker().address, on_pool_thread(), x * 2


def submits_from_the_task(x):
    from distributed import worker_client

    with worker_client() as client:  # secedes from the pool while it waits, then rejoins
        return client.submit(abs, -x).result() + 1


@on_linux
def test_distributed_worker_runs_tasks_on_the_pool_with_the_worker_context(executor):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(processes=False, n_workers=1, threads_per_worker=2, dashboard_address=None,
                                  executor=executor) as cluster, distributed.Client(cluster) as client:
        [worker_address] = cluster.scheduler_info["workers"]
        results = client.gather(client.map(worker_context, range(4)), errors="raise")
        assert results == [(worker_address, True, x * 2) for x in range(4)]
        assert client.gather(client.map(submits_from_the_task, range(1, 4)), errors="raise") == [2, 3, 4]
        assert client.submit(worker_context, 5, pure=False).result() == (worker_address, True, 10)
    # Every place given up by a seceding call came back (a call gives its place
    # back just after completing its future).
    deadline = time.monotonic() + DEADLINE
    while executor._in_pool and time.monotonic() < deadline:
        time.sleep(0.01)
    assert executor._in_pool == 0 and not executor._rejoin_list
