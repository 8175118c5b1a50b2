"""configure, worker_count, default_worker_count, shutdown and is_free_threaded, each in a fresh interpreter."""

import os
import sys

import pytest

import _velmora_sys as m
from child_interpreter import child_process, run_child, with_pool_thread_names

ALREADY_STARTED = ("the Velmora worker pool has already started with {} workers, and its size is fixed once it "
                   "has been used. Set VELMORA_WORKERS before the first Velmora call (or before importing) to "
                   "change it")


def default_count():
    n = os.cpu_count() or 4
    return max(n, min(n, 28) + 4)


def test_default_worker_count_is_the_processor_formula():
    assert m.default_worker_count() == default_count()


def test_configure_starts_once_and_then_reports_the_running_size():
    out = run_child("""
        import _velmora_sys as m
        assert m.worker_count() is None
        assert m.configure(3) == 3
        assert m.worker_count() == 3
        for again in (3, 0, 7):
            try:
                m.configure(again)
            except RuntimeError as e:
                print(e)
        m.shutdown()
        assert m.worker_count() == 3
        try:
            m.configure()
        except RuntimeError as e:
            print(e)
    """)
    assert out.splitlines() == [ALREADY_STARTED.format(3)] * 4


def test_environment_variable_sizes_an_unconfigured_pool():
    out = run_child("""
        import _velmora_sys as m
        print(m.configure(), m.default_worker_count())
    """, env={"VELMORA_WORKERS": "5"})
    assert out.split() == ["5", str(default_count())]


def test_explicit_count_wins_over_the_environment():
    out = run_child("""
        import _velmora_sys as m
        print(m.configure(workers=2))
    """, env={"VELMORA_WORKERS": "9"})
    assert out.split() == ["2"]


def test_configure_after_another_operation_started_the_pool():
    out = run_child("""
        import _velmora_sys as m
        m.register_worker().deregister()
        try:
            m.configure(2)
        except RuntimeError as e:
            print(e)
    """)
    assert out.strip() == ALREADY_STARTED.format(default_count())


def test_rejected_counts_leave_the_pool_unstarted():
    out = run_child("""
        import _velmora_sys as m
        for bad in (-1, None, 2.0, "3", 2**64):
            try:
                m.configure(bad)
            except (TypeError, OverflowError) as e:
                print(type(e).__name__)
        print(m.worker_count())
        print(m.configure(2))
    """)
    assert out.split() == ["OverflowError", "TypeError", "TypeError", "TypeError", "OverflowError", "None", "2"]


def max_count():
    return max(1024, default_count())


def test_unreasonable_counts_are_refused_before_any_thread_starts():
    out = run_child("""
        import _velmora_sys as m
        for n in (5000, 2**40, 2**64 - 1):
            try:
                m.configure(n)
            except ValueError as e:
                print(e, "|", *e.__notes__)
        print(m.worker_count())
    """)
    assert out.splitlines() == [f"workers must be at most {max_count()}, got {n} | while processing 'workers'"
                                for n in (5000, 2**40, 2**64 - 1)] + ["None"]


def test_an_unreasonable_environment_count_warns_and_uses_the_default():
    proc = child_process("""
        import _velmora_sys as m
        print(m.configure())
    """, env={"VELMORA_WORKERS": "5000"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == [str(default_count())]
    assert proc.stderr == (f'velmora: ignoring VELMORA_WORKERS="5000"; expected a positive integer of at most '
                           f'{max_count()} (using the default worker count)\n')


def test_index_objects_are_accepted():
    out = run_child("""
        import _velmora_sys as m
        class Two:
            def __index__(self):
                return 2
        print(m.configure(Two()))
    """)
    assert out.split() == ["2"]


def test_shutdown_before_start_stops_the_pool_for_good_without_starting_a_thread():
    # As after stopping a running pool: the size is fixed (the one the first
    # use would have given it) and configure() is refused.
    out = run_child(with_pool_thread_names("""
        import _velmora_sys as m
        print(m.shutdown(), m.worker_count(), m.shutdown())
        try:
            m.configure(3)
        except RuntimeError as error:
            print(error)
        print(pool_thread_names())
    """), env={"VELMORA_WORKERS": "2"})
    assert out.splitlines() == [
        "None 2 None",
        "the Velmora worker pool has already started with 2 workers, and its size is fixed once it has been used. "
        "Set VELMORA_WORKERS before the first Velmora call (or before importing) to change it",
        "[]",
    ]


def test_shutdown_stops_the_pool_threads_and_keeps_the_runtime():
    out = run_child(with_pool_thread_names("""
        import os, time, _velmora_sys as m
        def wait_for(count):
            deadline = time.monotonic() + 60
            while len(pool_thread_names()) != count and time.monotonic() < deadline:
                time.sleep(0.01)
            return pool_thread_names()
        print(m.configure(3))
        print(wait_for(3))
        print(m.shutdown(), m.shutdown())
        print(wait_for(0), m.worker_count())
    """))
    # Linux thread names are cut at 15 bytes.
    assert out.splitlines() == ["3", str(["velmora-worker-"] * 3), "None None", "[] 3"]


def test_shutdown_releases_the_interpreter_for_its_whole_wait():
    # A registered thread keeps shutdown() waiting its full bound; a sleeping
    # Python thread wakes up repeatedly meanwhile only if the lock is free.
    out = run_child("""
        import threading, time, _velmora_sys as m
        worker = m.register_worker()
        stamps, stop = [], threading.Event()
        def ticker():
            while not stop.is_set():
                time.sleep(0.005)
                stamps.append(time.monotonic())
        t = threading.Thread(target=ticker)
        t.start()
        while not stamps:
            time.sleep(0.001)
        start = time.monotonic()
        m.shutdown()
        end = time.monotonic()
        stop.set()
        t.join()
        print(sum(start < s < end for s in stamps))
        worker.deregister()
    """)
    assert int(out) >= 3


def test_racing_configure_calls_publish_exactly_one_pool():
    out = run_child(with_pool_thread_names("""
        import os, threading, time, _velmora_sys as m
        barrier = threading.Barrier(2)
        results = {}
        def configure(n):
            barrier.wait()
            try:
                results[n] = m.configure(n)
            except RuntimeError as e:
                results[n] = str(e)
        threads = [threading.Thread(target=configure, args=(n,)) for n in (2, 3)]
        for t in threads: t.start()
        for t in threads: t.join()
        winner = m.worker_count()
        deadline = time.monotonic() + 60
        while len(pool_thread_names()) != winner and time.monotonic() < deadline:
            time.sleep(0.01)
        print(repr(results))
        print(winner, len(pool_thread_names()))
    """))
    results_line, counts_line = out.splitlines()
    results = eval(results_line)
    winner, threads = map(int, counts_line.split())
    assert results[winner] == winner
    assert results[5 - winner] == ALREADY_STARTED.format(winner)
    assert threads == winner  # the loser's threads did not survive


def test_is_free_threaded_mirrors_the_interpreter():
    assert m.is_free_threaded() is (not sys._is_gil_enabled())


@pytest.mark.parametrize("replacement", ["lambda: 1", "lambda: 1/0", "None"])
def test_is_free_threaded_never_raises(replacement):
    out = run_child(f"""
        import sys, _velmora_sys as m
        sys._is_gil_enabled = {replacement}
        print(m.is_free_threaded())
    """)
    assert out.split() == ["False"]
