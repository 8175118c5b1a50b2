"""velmora.Executor's two paths: native calls and the Python work items behave alike.

A call that needs no cap, initializer or dask.distributed bookkeeping goes to
the pool natively; every other call takes the Python path. Each case runs on
both paths (the Python one forced on an executor that would go native) and
must see the same thing; the features that need the Python path must take it.
"""

import concurrent.futures as cf
import threading
import time

import pytest

from child_interpreter import child_process

import velmora
import velmora.executor as executor_module

DEADLINE = 60.0  # an upper bound for waits, never an expected duration


def make_executor(path, **kwargs):
    ex = velmora.Executor(**kwargs)
    if path == "python":
        ex._native = False
    return ex


@pytest.fixture(params=["native", "python"])
def path(request):
    return request.param


@pytest.fixture
def hold_every_worker():
    """Occupies every pool thread that can run work with a job outside any
    blocking region (so no stand-in starts): calls submitted meanwhile wait in
    the pool's queue. More holders queue than there are threads, and the
    fixture waits until every thread but the parked spares holds one: a
    thread that earlier tests left busy or blocked would otherwise come free
    later and could take the test's call ahead of the holders still queued."""
    release = threading.Event()
    started = threading.Semaphore(0)

    def hold():
        started.release()
        release.wait(DEADLINE)

    velmora.spawn_callable(int).wait(DEADLINE)  # the pool has started
    for _ in range(max(velmora.stats()["threads"], velmora.worker_count()) + 2):
        velmora.spawn_callable(hold)
    held = 0
    deadline = time.monotonic() + DEADLINE
    while True:
        # Re-read each time: a stand-in may give its surplus place up and park.
        stats = velmora.stats()
        if held >= max(velmora.worker_count(), stats["threads"] - stats["spares"]):
            break
        if started.acquire(timeout=0.01):
            held += 1
        assert time.monotonic() < deadline, "the pool's threads never all took a holder"
    yield release
    release.set()


def fail_at_two(i):
    if i == 2:
        raise ValueError(i)
    return i * 10


def outcomes(ex):
    values = [ex.submit(pow, 2, 5).result(DEADLINE), ex.submit(int, "12", base=8).result(DEADLINE)]
    raised = ex.submit(fail_at_two, 2).exception(DEADLINE)
    mapped = []
    try:
        for value in ex.map(fail_at_two, range(5), chunksize=2):
            mapped.append(value)
    except ValueError as error:
        mapped.append(f"raised {error}")
    return values, type(raised).__name__, mapped


def test_values_and_errors(path):
    with make_executor(path) as ex:
        assert outcomes(ex) == ([32, 10], "ValueError", [0, 10, "raised 2"])


def test_cancelled_before_start_never_runs(path, hold_every_worker):
    ran = []
    with make_executor(path) as ex:
        future = ex.submit(ran.append, "single")
        assert future.cancel() and future.cancelled()
        blocks = ex.map(ran.append, ["mapped"] * 3, timeout=0.05, chunksize=1)
        with pytest.raises(TimeoutError):
            next(blocks)  # which cancels the calls not started
        hold_every_worker.set()
        # As in the standard pool, waiters learn of a cancelled call once a
        # thread reaches it.
        assert not cf.wait([future], timeout=DEADLINE).not_done
        assert ex.submit(ran.append, "after").result(DEADLINE) is None
    assert ran == ["after"]


def test_shut_down_refuses_new_work_and_waits_for_running_calls(path):
    gate = threading.Event()
    ex = make_executor(path)
    running = ex.submit(gate.wait, DEADLINE)
    stopper = threading.Thread(target=ex.shutdown)
    stopper.start()
    with pytest.raises(RuntimeError, match="cannot schedule new futures after shutdown"):
        ex.submit(abs, 1)
    with pytest.raises(RuntimeError, match="cannot schedule new futures after shutdown"):
        ex.map(abs, [1])
    stopper.join(0.05)
    assert stopper.is_alive()
    gate.set()
    stopper.join(DEADLINE)
    assert not stopper.is_alive() and running.result() is True


class Interrupted:
    """Ctrl-C that lands right after the pool took the call."""

    def __init__(self, calls):
        self._calls = calls

    def submit(self, *args):
        self._calls.submit(*args)
        raise KeyboardInterrupt

    def __getattr__(self, name):
        return getattr(self._calls, name)


def test_ctrl_c_once_the_pool_took_a_call_withdraws_it(path, monkeypatch, hold_every_worker):
    ran = []
    ex = make_executor(path)
    real_spawn = executor_module.spawn_callable

    def interrupted(*args):
        real_spawn(*args)
        raise KeyboardInterrupt

    with monkeypatch.context() as interrupting:
        if path == "native":
            interrupting.setattr(ex, "_calls", Interrupted(ex._calls))
        else:
            interrupting.setattr(executor_module, "spawn_callable", interrupted)
        with pytest.raises(KeyboardInterrupt):
            ex.submit(ran.append, "withdrawn")
    assert ex._outstanding_futures() == []
    hold_every_worker.set()
    assert ex.submit(ran.append, "after").result(DEADLINE) is None
    ex.shutdown()
    assert ran == ["after"]


@pytest.mark.parametrize("kwargs", [{"max_workers": 2}, {"initializer": int}])
def test_a_cap_or_an_initializer_takes_the_python_path(kwargs):
    gate = threading.Event()
    with velmora.Executor(**kwargs) as ex:
        running = ex.submit(gate.wait, DEADLINE)
        assert ex._calls.outstanding() == [] and ex._outstanding_futures() == [running]
        assert outcomes(ex) == ([32, 10], "ValueError", [0, 10, "raised 2"])
        gate.set()


@pytest.mark.parametrize("which, kwargs, most_at_once", [
    ("native", {}, None), ("python", {}, None), ("python", {"max_workers": 2}, 2), ("python", {"initializer": int}, None),
], ids=["native", "python", "python capped", "python initializer"])
def test_calls_behind_a_blocked_call_of_their_block_run_elsewhere_within_the_cap(which, kwargs, most_at_once,
                                                                                 monkeypatch):
    monkeypatch.setattr(executor_module, "_DISTRIBUTED_POOL", "not imported by these cases")
    # One block of 10 calls: call 0 waits until the 9 others have finished.
    lock = threading.Lock()
    running, peak, finished = [0], [0], []
    nine_finished = threading.Event()

    def call(i):
        with lock:
            running[0] += 1
            peak[0] = max(peak[0], running[0])
        try:
            if i == 0:
                assert nine_finished.wait(DEADLINE)
            elif i == 5:
                raise ValueError(i)
            return i * i
        finally:
            with lock:
                running[0] -= 1
                finished.append(i)
                if len(finished) == 9 and 0 not in finished:
                    nine_finished.set()

    with make_executor(which, **kwargs) as ex:
        mapped = ex.map(call, range(10), chunksize=10)
        values = []
        with pytest.raises(ValueError, match="^5$"):
            for value in mapped:
                values.append(value)
    assert values == [0, 1, 4, 9, 16]
    assert sorted(finished) == list(range(10))
    if most_at_once is not None:
        assert peak[0] <= most_at_once


def test_a_broken_executor_fails_calls_as_the_standard_pool_does():
    def fail():
        raise OSError("no connection")

    with velmora.Executor(initializer=fail) as ex:
        with pytest.raises(cf.BrokenExecutor):
            ex.submit(abs, -1).result(DEADLINE)
        with pytest.raises(cf.BrokenExecutor):
            ex.submit(abs, -1)
    with velmora.Executor(initializer=fail) as ex:
        with pytest.raises(cf.BrokenExecutor):
            list(ex.map(abs, range(6), chunksize=2))


def test_shutdown_cancelling_futures_cancels_the_blocks_of_a_queued_map():
    gate = threading.Event()
    ex = velmora.Executor(max_workers=1)
    holding = ex.submit(gate.wait, DEADLINE)  # the only place
    mapped = ex.map(abs, range(6), chunksize=2)
    ex.shutdown(wait=False, cancel_futures=True)
    with pytest.raises(cf.CancelledError):
        next(mapped)
    gate.set()
    assert holding.result(DEADLINE) is True
    ex.shutdown()


def test_pool_shutdown_cancels_the_calls_of_both_paths_not_started():
    result = child_process("""
        import os
        os.environ["VELMORA_MAX_THREADS"] = "1"  # no stand-ins: the workers only
        import concurrent.futures as cf, threading, velmora
        gate = threading.Event()
        native, python = velmora.Executor(), velmora.Executor()
        python._native = False
        velmora.configure(2)
        held = [velmora.spawn_callable(gate.wait, (30,)) for _ in range(2)]
        queued = [ex.submit(abs, -1) for ex in (native, python)]
        maps = [ex.map(abs, range(10), chunksize=2) for ex in (native, python)]
        velmora.shutdown()
        gate.set()
        print([f.cancelled() for f in queued], not cf.wait(queued, timeout=30).not_done)
        for mapped in maps:
            try:
                list(mapped)
            except cf.CancelledError:
                print("map cancelled")
        native.shutdown()
        python.shutdown()
    """, timeout=DEADLINE)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n") == ["[True, True] True", "map cancelled", "map cancelled", ""]


def test_shutdown_inside_an_own_map_call_raises_instead_of_waiting_for_itself():
    with velmora.Executor() as ex:
        def shuts_down(_):
            try:
                ex.shutdown(wait=True)
            except RuntimeError:
                return "refused"

        assert list(ex.map(shuts_down, [1])) == ["refused"]
