"""Shared fixtures of the task suites: bounded waits, a pool held busy."""

import contextlib
import sys
import threading
import time

import _velmora_sys as vs

DEADLINE = 60.0  # an upper bound for waits, never an expected duration


def wait_done(task, deadline=DEADLINE):
    """Polls done() until true; fails the test when the bound passes."""
    end = time.monotonic() + deadline
    while not task.done():
        assert time.monotonic() < end, "task did not complete in time"
        time.sleep(0.0005)
    return task


def wait_until(predicate, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while not predicate():
        assert time.monotonic() < end, "condition not reached in time"
        time.sleep(0.0005)


@contextlib.contextmanager
def busy_pool():
    """Holds every pool thread inside a callable task until the block ends, so
    work spawned inside the block stays queued and incomplete."""
    first = vs.spawn_callable(lambda: None)  # starts the pool if needed
    wait_done(first)
    workers = vs.worker_count()

    def threads_that_take_work():
        # Besides the workers, a stand-in still holding a place (its
        # released thread came back) takes work until its next pass.
        counts = vs.stats()
        return max(workers, counts["threads"] - counts["spares"])

    release = threading.Event()
    started = []
    lock = threading.Lock()

    def hold():
        with lock:
            started.append(threading.get_ident())
        release.wait(DEADLINE)

    blockers = [vs.spawn_callable(hold) for _ in range(threads_that_take_work())]
    try:
        # Not len(blockers): a stand-in may leave meanwhile, its blocker queued.
        wait_until(lambda: len(started) >= threads_that_take_work())
        yield
    finally:
        release.set()
        for blocker in blockers:
            wait_done(blocker)


def panic_exception_type():
    """The binding layer's PanicException, found by provoking one: a
    RegisteredWorker used from a thread other than its creator."""
    worker = vs.register_worker()
    caught = []

    def other_thread():
        try:
            worker.worker_id()
        except BaseException as error:  # PanicException derives from BaseException
            caught.append(type(error))

    thread = threading.Thread(target=other_thread)
    thread.start()
    thread.join()
    worker.deregister()
    # Dropped here, on its owner thread: the failed call can leave a reference
    # cycle through other_thread's frame, and a worker freed by a later garbage
    # collection on another thread reports an unraisable error.
    del worker
    assert caught and not issubclass(caught[0], Exception)
    return caught[0]


@contextlib.contextmanager
def unraisable_reports():
    """Replaces sys.unraisablehook for the block; yields the list of
    (err_msg, exc_value) pairs it receives, in order."""
    reports = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda report: reports.append((report.err_msg, report.exc_value))
    try:
        yield reports
    finally:
        sys.unraisablehook = previous


class Awaits:
    """An awaitable whose __await__ yields one object and returns what is sent back."""

    def __init__(self, obj):
        self.obj = obj

    def __await__(self):
        return (yield self.obj)
