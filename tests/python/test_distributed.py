"""dask.distributed clusters of worker processes on velmora's pool: the
``velmora.distributed`` preload (through LocalCluster, dask's setting and the
``dask worker`` command), and a pickled `velmora.Executor`."""

import os
import pickle
import signal
import subprocess
import sys
import textwrap

import pytest

import velmora
from child_interpreter import run_child

pytest.importorskip("distributed")
pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads thread names through /proc")

BOUND = 150.0  # seconds for a whole cluster's life, start to stop; never an expected duration

# Run in a child of its own process group, so that a cluster that hangs is
# killed with every process it started. Defines the tasks and `run_graph`,
# which prints "ok" once every check passed.
GRAPH = """
import sys, time
import distributed
from distributed import Client, Event, LocalCluster, get_worker, rejoin, secede, worker_client

import velmora

def where():
    with open("/proc/thread-self/comm") as comm:
        return get_worker().address, comm.read().startswith(("velmora-worker", "velmora-standin"))

def compute(n):
    return sum(i * i for i in range(n)), where()

def sleeper(seconds):
    time.sleep(seconds)
    return None, where()

def fan_out(n):
    with worker_client() as client:  # secedes while it waits, rejoins after
        parts = client.gather(client.map(compute, [n, n + 1, n + 2], pure=False))
    return sum(value for value, _ in parts), [place for _, place in parts] + [where()]

def seceding(n):
    secede()
    time.sleep(0.01)
    rejoin()
    return n, where()

def waiter(name):
    return Event(name).wait(timeout=60), where()

def setter(name):
    Event(name).set()
    return None, where()

def squares(n):
    return sum(i * i for i in range(n))

def run_graph(client, waiters):
    addresses = sorted(client.scheduler_info()["workers"])
    assert len(addresses) == 2, addresses
    # The waiters are submitted first and so run first: the event is set only
    # once one of them gives its slot or thread up.
    waits = client.map(waiter, ["gate"] * waiters, pure=False)
    computes = [client.submit(compute, 20_000 + i, workers=[addresses[i % 2]], pure=False) for i in range(8)]
    sleeps = client.map(sleeper, [0.05] * 6, pure=False)
    fans = [client.submit(fan_out, 1_000 * (i + 1), workers=[addresses[i % 2]], pure=False) for i in range(2)]
    seceded = client.map(seceding, range(4), pure=False)
    gate = client.submit(setter, "gate", pure=False)
    places = []
    for future, expected in [*((f, True) for f in waits), *((f, squares(20_000 + i)) for i, f in enumerate(computes)),
                             *((f, None) for f in sleeps), *((f, None) for f in [gate]),
                             *((f, i) for i, f in enumerate(seceded))]:
        value, place = future.result(timeout=60)
        assert value == expected, (value, expected)
        places.append(place)
    for i, future in enumerate(fans):
        value, fan_places = future.result(timeout=60)
        n = 1_000 * (i + 1)
        assert value == squares(n) + squares(n + 1) + squares(n + 2)
        places.extend(fan_places)
    assert all(on_pool for _, on_pool in places), places
    assert sorted({address for address, _ in places}) == addresses, places
    print("ok", flush=True)
"""


def run_bounded(code):
    """Runs ``code`` after GRAPH in a child; kills its whole process group past BOUND."""
    child = subprocess.Popen([sys.executable, "-c", GRAPH + textwrap.dedent(code)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True,
                             env={k: v for k, v in os.environ.items() if k != "VELMORA_WORKERS"})
    try:
        out, err = child.communicate(timeout=BOUND)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
        pytest.fail(f"the cluster did not finish within {BOUND:g} s:\n{out}\n{err}")
    finally:
        # Worker processes left behind by a child that failed.
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    assert child.returncode == 0, f"child failed ({child.returncode}):\n{out}\n{err}"
    return out


CLUSTER = """
with LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1", dashboard_address=":0",
                  {route}) as cluster, Client(cluster) as client:
    {body}
"""


def test_preload_puts_each_worker_process_on_a_pool_sized_by_its_threads():
    # Six waiters on one event set by a later task: the two workers' four
    # threads would all be held by waiters, and the setter would never run.
    body = textwrap.indent(textwrap.dedent("""
        run_graph(client, waiters=6)
        assert client.run(velmora.worker_count) == dict.fromkeys(client.scheduler_info()["workers"], 2)
        # Four slots per thread: the tasks past the pool's workers wait in its queue.
        assert client.nthreads() == dict.fromkeys(client.scheduler_info()["workers"], 8)
        for info in client.scheduler_info()["workers"].values():
            figures = info["metrics"]["velmora"]
            assert figures["workers"] == 2 and figures["threads"] >= 2, figures
            assert {"blocked", "queued", "stand_ins_started"} <= figures.keys(), figures
        # Three waiters or more on one worker's two pool threads: a blocked one gave its thread up.
        started = client.run(lambda: velmora.stats()["stand_ins_started"])
        assert sum(started.values()) >= 1, started
    """), " " * 4).strip()
    assert run_bounded(CLUSTER.format(route='preload=["velmora.distributed"]', body=body)).split() == ["ok"]


def test_a_velmora_executor_passed_to_worker_processes_runs_their_tasks():
    # Pickled into each worker process: a fresh executor there, on that
    # process's pool. Without the preload a worker keeps its own slot count,
    # so no task waits on another that might not get a slot.
    body = "run_graph(client, waiters=0)"
    assert run_bounded(CLUSTER.format(route="executor=velmora.Executor()", body=body)).split() == ["ok"]


def initialize(*args):
    pass


@pytest.mark.parametrize("arguments", [
    {},
    {"max_workers": 3, "thread_name_prefix": "Dask-Default-Threads"},
    {"max_workers": 1, "initializer": initialize, "initargs": (1, "two")},
])
def test_pickles_as_a_fresh_executor_with_the_same_arguments(arguments):
    original = velmora.Executor(**arguments)
    original.submit(abs, -1).result()
    copy = pickle.loads(pickle.dumps(original))
    assert type(copy) is velmora.Executor and copy is not original
    assert (copy._limit, copy._thread_name_prefix, copy._initializer, copy._initargs) == (
        arguments.get("max_workers"), arguments.get("thread_name_prefix", ""), arguments.get("initializer"),
        arguments.get("initargs", ()))
    assert copy.submit(abs, -2).result() == 2 and not copy._pending
    original.shutdown()
    assert copy.submit(abs, -3).result() == 3  # shutting the original down stops only it


@pytest.mark.parametrize("arguments", [
    {"initializer": lambda: None},
    {"initializer": initialize, "initargs": (lambda: None,)},
])
def test_an_argument_that_does_not_pickle_fails_the_pickling(arguments):
    with pytest.raises(pickle.PicklingError, match="lambda"):
        pickle.dumps(velmora.Executor(**arguments))


@pytest.mark.parametrize(("env", "arguments", "expected"), [
    # pool workers, task slots, the default executor's module and cap
    ({}, 'preload=["velmora.distributed"]', "2 8 velmora.executor None"),
    ({"DASK_DISTRIBUTED__WORKER__PRELOAD": '["velmora.distributed"]'}, "", "2 8 velmora.executor None"),
    ({"VELMORA_WORKERS": "3"}, 'preload=["velmora.distributed"]', "3 8 velmora.executor None"),
    ({"DASK_VELMORA__SLOTS_PER_THREAD": "1"}, 'preload=["velmora.distributed"]', "2 2 velmora.executor None"),
    ({}, 'preload=["velmora.distributed"], executor=velmora.Executor(5)', "2 8 velmora.executor 5"),
    # A wrong setting changes nothing: distributed logs the error and starts the worker as it is.
    ({"DASK_VELMORA__SLOTS_PER_THREAD": "0"}, 'preload=["velmora.distributed"]',
     "None 2 distributed.threadpoolexecutor None"),
])
def test_the_preload_in_one_process(env, arguments, expected):
    out = run_child(f"""
        import distributed, velmora
        with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False, dashboard_address=":0",
                                      {arguments}) as cluster, distributed.Client(cluster) as client:
            [worker] = cluster.workers.values()
            executor = worker.executor
            print(velmora.worker_count(), *client.nthreads().values(), type(executor).__module__,
                  getattr(executor, "_limit", None))
    """, env=env, timeout=BOUND)
    assert out.split() == expected.split()


def test_tasks_that_block_leave_their_slots():
    # One thread, so four task slots: twelve waiters on an event that a task
    # submitted after them sets. Each waiter that blocks while others wait in
    # the pool's queue leaves its slot, so the setter gets one; without that
    # the waiters would hold all four until they time out.
    out = run_child("""
        import distributed, velmora
        from distributed import Event

        def waiter(name):
            return Event(name).wait(timeout=30)

        def setter(name):
            Event(name).set()

        with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False, dashboard_address=":0",
                                      preload=["velmora.distributed"]) as cluster, \\
                distributed.Client(cluster) as client:
            waits = client.map(waiter, ["gate"] * 12, pure=False)
            client.submit(setter, "gate", pure=False).result(60)
            print(client.gather(waits), velmora.stats()["stand_ins_started"] > 0)
    """, timeout=BOUND)
    assert out.split("\n") == [f"{[True] * 12} True", ""]


def test_dask_worker_command_with_the_preload_flag():
    body = """
        import subprocess, sys, time
        with LocalCluster(n_workers=0, processes=True, host="127.0.0.1", dashboard_address=":0") as cluster, \\
                Client(cluster) as client:
            worker = subprocess.Popen([sys.executable, "-m", "dask", "worker", cluster.scheduler_address, "--nthreads",
                                       "3", "--no-dashboard", "--preload", "velmora.distributed"])
            try:
                client.wait_for_workers(1, timeout=60)
                [address] = client.scheduler_info()["workers"]
                assert client.gather(client.map(sleeper, [0.01] * 4, pure=False)) == [(None, (address, True))] * 4
                assert (client.nthreads(), client.run(velmora.worker_count)) == ({address: 12}, {address: 3})
            finally:
                # Retiring a worker is refused while it holds results whose
                # release has not reached the scheduler yet: wait until it holds none.
                deadline = time.monotonic() + 60
                while any(client.run(lambda dask_worker: len(dask_worker.data)).values()):
                    assert time.monotonic() < deadline, "the worker keeps its results"
                    time.sleep(0.05)
                client.retire_workers(close_workers=True)
                worker.wait(timeout=60)
        print("ok")
    """
    assert run_bounded(body).split() == ["ok"]


def test_only_the_executors_of_workers_leave_the_native_path_once_distributed_is_imported():
    # An executor records dask.distributed's per-thread state (the Python
    # path) once a worker of the process uses it, even after native calls;
    # the others keep the native path beside that worker.
    out = run_child("""
        import threading
        import distributed
        from distributed import get_worker, rejoin, secede, worker_client
        import velmora

        def path(ex):
            gate = threading.Event()
            future = ex.submit(gate.wait, 60)
            native = ex._calls.outstanding() == [future]
            gate.set()
            assert future.result(60)
            return "native" if native else "python"

        shared, other = velmora.Executor(), velmora.Executor()
        print(path(shared))

        def task(n):
            in_python_path = bool(get_worker().executor._pending)  # `shared` itself would be pickled
            secede()
            rejoin()
            with worker_client() as client:
                return in_python_path, client.submit(abs, -n).result()

        with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False, dashboard_address=":0",
                                      executor=shared) as cluster, distributed.Client(cluster) as client:
            print(client.gather(client.map(task, range(3))))
            print(path(shared), path(other))
    """, timeout=BOUND)
    assert out.split("\n") == ["native", "[(True, 0), (True, 1), (True, 2)]", "python native", ""]
