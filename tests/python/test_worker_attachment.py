"""Pool threads attach to the interpreter for Python work, keeping one thread state each."""

import re

import pytest

from child_interpreter import run_child


def test_a_pool_thread_keeps_its_thread_state_between_jobs():
    # One worker runs every job: its threading.local() data and identity persist.
    out = run_child("""
        import threading, time, _velmora_sys as m
        m.configure(1)
        local = threading.local()
        def job(i):
            local.seen = getattr(local, "seen", []) + [i]
            return threading.get_ident(), list(local.seen)
        results = []
        for i in range(3):
            task = m.spawn_callable(job, (i,))
            deadline = time.monotonic() + 60
            while not task.done() and time.monotonic() < deadline:
                time.sleep(0.001)
            results.append(task.result())
        idents = {ident for ident, _ in results}
        print(len(idents), idents != {threading.get_ident()}, results[-1][1])
    """)
    assert out.split() == ["1", "True", "[0,", "1,", "2]"]


def test_references_dropped_by_a_detached_worker_are_released_by_the_next_entry():
    out = run_child("""
        import gc, time, weakref, _velmora_sys as m
        class Payload:
            pass
        payload = Payload()
        ref = weakref.ref(payload)
        task = m.spawn_callable(lambda p: None, (payload,))
        del payload
        deadline = time.monotonic() + 60
        while ref() is not None and time.monotonic() < deadline:
            m.worker_count()  # any entry point drains what workers deferred
            gc.collect()
            time.sleep(0.001)
        print(task.done(), ref() is None)
    """)
    assert out.split() == ["True", "True"]


# A pool thread stays attached between back-to-back Python jobs. The main
# thread counts its own turns at the interpreter while the pool's only worker
# runs a native job that a Python job spawned onto its local queue just before.
@pytest.mark.parametrize("spawn", [
    'm.spawn_native_pipeline(b"", 60_000_000)',
    'm.batch_spawn_native_pipeline([b""], 60_000_000)',
])
def test_a_native_job_after_a_python_job_computes_without_the_interpreter(spawn):
    # about 0.1 s of mixing rounds over an empty payload
    out = run_child(f"""
        import time, _velmora_sys as m
        m.configure(1)
        outer = m.spawn_callable(lambda: {spawn}, ())
        while not outer.done():
            time.sleep(0.0005)
        native = outer.result()
        turns = 0
        while not native.done():
            turns += 1
        print(turns > 1000)
    """)
    assert out.split() == ["True"]


def test_back_to_back_builtin_jobs_still_let_other_threads_in():
    # int() runs no bytecode, so the interpreter never asks the worker to let
    # go of the lock: the worker must hand it over on its own.
    out = run_child("""
        import time, _velmora_sys as m
        m.configure(1)
        def spawn_many():
            for _ in range(600_000):
                last = m.spawn_callable(int, ())
            return last
        outer = m.spawn_callable(spawn_many, ())
        while not outer.done():
            time.sleep(0.0005)
        last = outer.result()
        turns = 0
        while not last.done():
            time.sleep(0.0005)
            turns += 1
        print(turns >= 5)
    """)
    assert out.split() == ["True"]


def test_pool_threads_are_named_and_the_kernel_keeps_15_bytes():
    # One worker, blocked in a region while a stand-in runs the second job.
    # Python (threading, and so logging's threadName) knows the full names.
    out = run_child("""
        import threading, velmora
        velmora.configure(1)
        def names():
            with open("/proc/thread-self/comm") as comm:
                return comm.read().strip(), threading.current_thread().name
        entered, release = threading.Event(), threading.Event()
        def held():
            with velmora.blocking():
                entered.set()
                release.wait(60)
            return names()
        holder = velmora.spawn_callable(held)
        assert entered.wait(60)
        on_stand_in = velmora.spawn_callable(names)
        assert on_stand_in.wait(60)
        release.set()
        assert holder.wait(60)
        print(*holder.result(), *on_stand_in.result())
    """)
    worker_kernel, worker_python, stand_in_kernel, stand_in_python = out.split()
    # The kernel keeps 15 bytes of "velmora-worker-0" and "velmora-standin-N".
    assert (worker_kernel, stand_in_kernel) == ("velmora-worker-", "velmora-standin")
    assert worker_python == "velmora-worker-0"
    assert re.fullmatch(r"velmora-standin-\d+", stand_in_python)
