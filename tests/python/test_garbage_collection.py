"""Reference cycles through task handles and waiting coroutines are collected once nothing can use them."""

import concurrent.futures
import gc
import threading
import weakref

import pytest

import _velmora_sys as vs
import velmora
from task_helpers import DEADLINE, Awaits, wait_done, wait_until


class Marker:
    """Something held inside the cycle, watched through a weak reference."""


def collected(ref):
    gc.collect()
    return ref() is None


@pytest.mark.parametrize(
    "spawn, value_of",
    [(lambda f: vs.spawn_callable(f), lambda result: result),
     (lambda f: vs.batch_spawn_callable(f, [()]), lambda result: result[0])],
    ids=["CallableTask", "BatchCallableTask"],
)
def test_value_that_refers_to_its_own_handle(spawn, value_of):
    def make():
        box = [Marker()]
        task = spawn(lambda: box)
        box.append(task)
        wait_done(task)
        gc.collect()  # a live handle keeps its outcome
        assert value_of(task.result()) is box
        return weakref.ref(box[0])

    ref = make()
    wait_until(lambda: collected(ref))


def test_error_whose_frame_refers_to_its_own_handle():
    def make():
        cell = []
        marker = Marker()
        handle_stored = threading.Event()

        def fails():
            handle_stored.wait(DEADLINE)
            own_handle, kept = cell[0], marker  # noqa: F841 (held by the frame)
            raise ValueError("the traceback's frame holds the handle")

        cell.append(vs.spawn_callable(fails))
        handle_stored.set()
        wait_done(cell[0])
        return weakref.ref(marker)

    ref = make()
    wait_until(lambda: collected(ref))


def test_coroutine_parked_on_an_object_only_its_frame_refers_to():
    parked = threading.Event()
    calls = []

    class Never:
        """Keeps its callbacks and never calls them."""

        def __init__(self):
            self.callbacks = []

        def add_done_callback(self, cb):
            self.callbacks.append(cb)
            parked.set()

        def __await__(self):
            return (yield self)

    async def waits_for_ever(marker):
        await Never()

    async def waits_for_the_future(future):
        return await Awaits(future)

    # The control: a coroutine waiting on an object that is referenced from
    # outside stays alive through collections and finishes when it completes.
    future = concurrent.futures.Future()
    finished = threading.Event()
    vs.spawn_coroutine(waits_for_the_future(future), lambda r, e: (calls.append((r, e)), finished.set()))

    marker = Marker()
    ref = weakref.ref(marker)
    vs.spawn_coroutine(waits_for_ever(marker), lambda r, e: calls.append((r, e)))
    del marker
    assert parked.wait(DEADLINE)
    wait_until(lambda: collected(ref))

    future.set_result("kept")
    assert finished.wait(DEADLINE)
    assert calls == [("kept", None)]  # the collected coroutine never ended


def test_a_waiting_generator_that_its_own_handle_refers_to():
    def make():
        box = [Marker()]
        task = vs.spawn_callable(lambda: box)
        waiting = velmora.as_completed([task])
        assert next(waiting) is task  # the generator now holds its watch
        box.append(waiting)
        return weakref.ref(box[0])

    ref = make()
    wait_until(lambda: collected(ref))
