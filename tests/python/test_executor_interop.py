"""velmora.Executor where libraries expect the standard thread pool: asyncio, dask, dask.distributed."""

import asyncio
import concurrent.futures as cf
import sys
import threading
import time

import pytest

import velmora
from child_interpreter import run_child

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


@pytest.mark.parametrize(("max_threads", "expected"), [("40", "40 3"), ("2", "4 3"), (None, "512 3")])
def test_max_workers_counts_the_threads_the_pool_may_run(max_threads, expected):
    # Without a cap, callers that keep _max_workers calls in flight (dask's
    # threaded scheduler) leave work queued behind blocked calls, so stand-ins
    # start for them: the number is the thread cap, never below the workers.
    env = {"VELMORA_WORKERS": "4"} | ({"VELMORA_MAX_THREADS": max_threads} if max_threads else {})
    out = run_child("""
        import velmora
        print(velmora.Executor()._max_workers, velmora.Executor(max_workers=3)._max_workers)
    """, env=env)
    assert out.strip() == expected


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


def rejoins_each_time(x):
    import dask
    from distributed import get_worker, worker_client

    executor = get_worker().executor
    in_executor_threads = []
    for _ in range(2):
        with worker_client() as client:
            x = client.submit(abs, -x).result() + 1
        in_executor_threads.append(threading.current_thread() in executor._threads)
    # compute() inside a task secedes and rejoins through an implicit worker client.
    x = dask.delayed(abs)(-x).compute() + dask.delayed(abs)(-x).compute()
    in_executor_threads.append(threading.current_thread() in executor._threads)
    return x, in_executor_threads


@on_linux
def test_distributed_worker_runs_tasks_on_the_pool_with_the_worker_context(executor):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(processes=False, n_workers=1, threads_per_worker=2, dashboard_address=None,
                                  executor=executor) as cluster, distributed.Client(cluster) as client:
        [worker_address] = cluster.scheduler_info["workers"]
        results = client.gather(client.map(worker_context, range(4)), errors="raise")
        assert results == [(worker_address, True, x * 2) for x in range(4)]
        assert client.gather(client.map(submits_from_the_task, range(1, 4)), errors="raise") == [2, 3, 4]
        # A rejoined call holds a place again: distributed finds its thread
        # among the executor's, and it can secede again.
        assert client.gather(client.map(rejoins_each_time, [1, 2]), errors="raise") == [
            (6, [True, True, True]), (8, [True, True, True])]
        assert client.submit(worker_context, 5, pure=False).result() == (worker_address, True, 10)
    # Every place given up by a seceding call came back (a call gives its place
    # back just after completing its future).
    deadline = time.monotonic() + DEADLINE
    while executor._in_pool and time.monotonic() < deadline:
        time.sleep(0.01)
    assert executor._in_pool == 0 and not executor._rejoin_list


@pytest.fixture
def secession():
    """dask.distributed's secede() and rejoin(), as worker_client() calls them inside a task."""
    return pytest.importorskip("distributed.threadpoolexecutor")


def test_a_call_secedes_and_rejoins_again_and_again(secession):
    with velmora.Executor(max_workers=1) as ex:
        def task():
            in_executor_threads = []
            for i in range(3):
                secession.secede()
                # The place given up runs this; the rejoin waits for it back.
                assert ex.submit(abs, -i).result(DEADLINE) == i
                secession.rejoin()
                in_executor_threads.append(threading.current_thread() in ex._threads)
            return in_executor_threads

        assert ex.submit(task).result(DEADLINE) == [True, True, True]
    assert (ex._in_pool, ex._threads, ex._rejoin_list) == (0, set(), [])


@pytest.mark.parametrize("pattern", ["secede(adjust=False), rejoin()", "rejoin() alone"])
def test_a_call_that_kept_its_place_rejoins_without_losing_one(secession, pattern):
    # dask.distributed's own pool runs both patterns; each must give back the
    # one place its call holds, or Executor(2) hangs on the second call.
    def task(i):
        if pattern.startswith("secede"):
            secession.secede(adjust=False)
        secession.rejoin()
        return i

    with velmora.Executor(max_workers=2) as ex:
        assert [ex.submit(task, i).result(DEADLINE) for i in range(4)] == list(range(4))
        assert ex.submit(abs, -5).result(DEADLINE) == 5
    assert (ex._in_pool, ex._threads, ex._placeless, ex._rejoin_list) == (0, set(), set(), [])


def test_a_forked_child_renews_the_secession_bookkeeping():
    out = run_child("""
        import os, threading, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a multi-threaded process
        import velmora
        ex = velmora.Executor()
        ex._threads.add(threading.current_thread())
        ex._rejoin_list.append((threading.current_thread(), threading.Event()))
        ex._rejoin_lock.acquire()  # as a thread that does not survive the fork may hold it
        pid = os.fork()
        if pid == 0:
            print(ex._rejoin_lock.acquire(timeout=5), ex._threads, ex._rejoin_list, flush=True)
            os._exit(0)
        os.waitpid(pid, 0)
    """)
    assert out.split("\n") == ["True set() []", ""]


def test_a_rejoin_refused_after_shutdown_takes_no_place(secession):
    # The seceded call's place runs `first`, `second` queues behind it; the
    # executor shuts down and the rejoin is refused. When `first` ends, its
    # place must go to `second`, not to the call whose rejoin failed.
    release = threading.Event()
    ex = velmora.Executor(max_workers=1)

    def task():
        secession.secede()
        queued = [ex.submit(release.wait, DEADLINE), ex.submit(abs, -2)]
        ex.shutdown(wait=False)
        with pytest.raises(RuntimeError, match="cannot schedule new futures after shutdown"):
            secession.rejoin()
        return queued

    first, second = ex.submit(task).result(DEADLINE)
    release.set()
    assert first.result(DEADLINE) is True and second.result(DEADLINE) == 2
    ex.shutdown()
    assert (ex._in_pool, ex._rejoin_list) == (0, [])


def test_worker_client_tasks_as_many_as_the_pool_threads_and_more():
    # The README's setup: a worker with as many threads as the pool. Each task
    # waits inside worker_client() for a task it submitted to the same worker:
    # first as many tasks as there are pool threads, then twice as many. The
    # waiting calls are blocked Executor calls: stand-ins run the tasks they
    # wait for.
    pytest.importorskip("distributed")
    out = run_child("""
        import os, distributed, velmora
        velmora.configure(6)
        def task(x):
            with distributed.worker_client() as client:
                return client.submit(abs, -x).result()
        with distributed.LocalCluster(processes=False, n_workers=1, threads_per_worker=6, dashboard_address=None,
                                      executor=velmora.Executor()) as cluster, distributed.Client(cluster) as client:
            for tasks in (6, 12):
                futures = client.map(task, range(tasks))
                try:
                    distributed.wait(futures, timeout=15)
                except TimeoutError:
                    print(tasks, "tasks hung", flush=True)
                    os._exit(0)  # pool threads stay blocked: a normal exit would wait for them
                print(client.gather(futures) == list(range(tasks)), flush=True)
        # distributed's daemon threads (its event loop, its sampling profiler)
        # may still be running and hold frames here, which the sanitizer
        # build's leak checker reports now and then at a normal exit.
        os._exit(0)
    """)
    assert out.split() == ["True", "True"]
