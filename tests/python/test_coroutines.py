"""spawn_coroutine: the Level 1 executor driving coroutines on pool threads."""

import asyncio
import concurrent.futures
import inspect
import textwrap
import threading
import time
import types
import weakref

import pytest

from child_interpreter import run_child
from task_helpers import Awaits, panic_exception_type, unraisable_reports, wait_until

import _velmora_sys as vs

WAIT = 30.0  # generous bound for a shared, noisy 2-core machine

CANNOT_DRIVE = (
    "velmora Level 1 executor cannot drive an awaitable of type '{}': "
    "only objects exposing add_done_callback() \n"
    + " " * 29
    + "(e.g. asyncio.Future) are supported. Use velmora.run(coro) or \n"
    + " " * 29
    + "velmora.run(coro, level1=False) for full asyncio support."
)


class Outcome:
    """A done callback that records every call and the thread it ran on."""

    def __init__(self):
        self.calls = []
        self.threads = []
        self._event = threading.Event()

    def __call__(self, result, error):
        self.calls.append((result, error))
        self.threads.append(threading.get_native_id())
        self._event.set()

    def wait(self):
        assert self._event.wait(WAIT), "done callback never called"
        assert len(self.calls) == 1, self.calls
        return self.calls[0]


def spawn(coro, token=None):
    outcome = Outcome()
    assert vs.spawn_coroutine(coro, outcome, token) is None
    return outcome


# -- how a task ends: the done callback contract -----------------------------


def test_return_value_reaches_callback_once_on_a_pool_thread():
    async def seven():
        return 7

    outcome = spawn(seven())
    assert outcome.wait() == (7, None)
    assert outcome.threads[0] != threading.get_native_id()


def test_raised_exception_instance_reaches_callback():
    error = ValueError("x")

    async def fails():
        raise error

    result, got = spawn(fails()).wait()
    assert result is None and got is error


def test_token_cancelled_before_first_step_never_runs_body():
    ran = []

    async def body():
        ran.append(True)

    token = vs.CancellationToken()
    token.cancel()
    result, error = spawn(body(), token).wait()
    assert result is None
    assert type(error) is vs.TaskCancelled and str(error) == "cancelled"
    assert ran == []


def test_token_cancelled_while_waiting_throws_at_next_step():
    future = concurrent.futures.Future()
    waiting = threading.Event()
    seen = []

    async def body():
        waiting.set()
        try:
            await Awaits(future)
        except vs.TaskCancelled as e:
            seen.append(str(e))
            return "caught it"  # discarded: the task still ends cancelled

    token = vs.CancellationToken()
    outcome = spawn(body(), token)
    assert waiting.wait(WAIT)
    token.cancel()
    future.set_result("unused")
    result, error = outcome.wait()
    assert result is None
    assert type(error) is vs.TaskCancelled and str(error) == "cancelled"
    assert seen == ["coroutine cancelled cooperatively"]


def test_token_shared_by_several_tasks_cancels_each():
    token = vs.CancellationToken()
    token.cancel()

    async def body():
        return 1

    outcomes = [spawn(body(), token) for _ in range(5)]
    assert all(isinstance(o.wait()[1], vs.TaskCancelled) for o in outcomes)


def test_cancel_racing_running_steps_ends_each_task_exactly_once():
    token = vs.CancellationToken()
    started = threading.Barrier(2)

    async def body(i):
        for _ in range(200):
            await asyncio.sleep(0)
        return i

    outcomes = [spawn(body(i), token) for i in range(100)]

    def cancel_soon():
        started.wait()
        token.cancel()

    canceller = threading.Thread(target=cancel_soon)
    canceller.start()
    started.wait()
    canceller.join()
    for i, outcome in enumerate(outcomes):
        result, error = outcome.wait()
        if error is None:
            assert result == i
        else:
            assert result is None and type(error) is vs.TaskCancelled and str(error) == "cancelled"


class RefusesCallback:
    def add_done_callback(self, cb):
        raise OSError("refused")


def yielding(obj):
    @types.coroutine
    def gen():
        yield obj

    return gen()


@pytest.mark.parametrize(
    "coro, type_name",
    [
        (yielding(5), "int"),
        (yielding("text"), "str"),
        (yielding(RefusesCallback()), "RefusesCallback"),
    ],
    ids=["int", "str", "add_done_callback-raises"],
)
def test_awaitable_it_cannot_drive_gives_three_line_type_error(coro, type_name):
    result, error = spawn(coro).wait()
    assert result is None
    assert type(error) is TypeError
    assert str(error) == CANNOT_DRIVE.format(type_name)


def test_object_without_send_fails_at_first_step():
    result, error = spawn(42).wait()
    assert result is None
    assert isinstance(error, AttributeError) and "send" in str(error)


class Panicking:
    """A coroutine-like object whose send raises the binding layer's PanicException."""

    def __init__(self, panic_type, *args):
        self.error = panic_type(*args)

    def send(self, value):
        raise self.error

    def throw(self, error):
        raise error


@pytest.fixture(scope="module")
def panic_exception():
    return panic_exception_type()


@pytest.mark.parametrize(
    "args, message",
    [(("boom",), "boom"), ((), "coroutine panicked during execution")],
    ids=["with-text", "without-text"],
)
def test_panic_while_resuming_reaches_callback_as_panic_in_task(panic_exception, args, message):
    result, error = spawn(Panicking(panic_exception, *args)).wait()
    assert result is None
    assert type(error) is vs.PanicInTask and str(error) == message


# -- what a coroutine may await ----------------------------------------------


def test_bare_yields_continue_in_later_steps():
    async def body():
        total = 0
        for i in range(200):
            await asyncio.sleep(0)
            total += i
        return total

    assert spawn(body()).wait() == (sum(range(200)), None)


def test_awaiting_task_handles_of_this_module():
    def fails():
        raise KeyError("k")

    async def body():
        value = await vs.spawn_callable(lambda a, b: a * b, (6, 7))
        try:
            await vs.spawn_callable(fails, ())
        except KeyError as e:
            return value, e.args

    assert spawn(body()).wait() == ((42, ("k",)), None)


def test_concurrent_future_set_from_another_thread_resumes_with_its_value():
    future = concurrent.futures.Future()
    waiting = threading.Event()

    async def body():
        waiting.set()
        return await Awaits(future)

    outcome = spawn(body())
    assert waiting.wait(WAIT)
    threading.Thread(target=future.set_result, args=("r",)).start()
    assert outcome.wait() == ("r", None)


def test_concurrent_future_exception_is_thrown_into_the_coroutine():
    future = concurrent.futures.Future()
    error = LookupError("from future")

    async def body():
        try:
            await Awaits(future)
        except LookupError as e:
            return e

    outcome = spawn(body())
    threading.Thread(target=future.set_exception, args=(error,)).start()
    assert outcome.wait() == (error, None)


@pytest.fixture
def loop_thread():
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever)
    thread.start()
    yield loop
    loop.call_soon_threadsafe(loop.stop)
    thread.join()
    loop.close()


@pytest.mark.parametrize("how", ["value", "exception", "cancelled"])
def test_asyncio_future_completed_on_its_loop_thread(loop_thread, how):
    future = loop_thread.create_future()
    error = ValueError("loop side")

    async def body():
        try:
            return await future
        except (ValueError, asyncio.CancelledError) as e:
            return e

    outcome = spawn(body())
    # Complete it only once the step registered its ResumeCallback: asyncio
    # schedules callbacks added to a done future with the loop's call_soon,
    # which does not wake a loop from another thread.
    deadline = time.monotonic() + WAIT
    while not future._callbacks:
        assert time.monotonic() < deadline, "the ResumeCallback was never registered"
        time.sleep(0.001)
    complete = {
        "value": (future.set_result, 11),
        "exception": (future.set_exception, error),
        "cancelled": (future.cancel,),
    }[how]
    loop_thread.call_soon_threadsafe(*complete)
    result, got = outcome.wait()
    assert got is None
    if how == "value":
        assert result == 11
    elif how == "exception":
        assert result is error
    else:
        assert type(result) is asyncio.CancelledError


def test_generator_yielding_a_task_handle_gets_its_value():
    @types.coroutine
    def gen():
        handle = vs.spawn_callable(lambda: "handled", ())
        x = yield handle
        return x

    assert spawn(gen()).wait() == ("handled", None)


def test_generator_yielding_a_failed_task_handle_gets_its_error_thrown_in():
    error = ZeroDivisionError("in task")

    def fails():
        raise error

    @types.coroutine
    def gen():
        try:
            yield vs.spawn_callable(fails, ())
        except ZeroDivisionError as e:
            return e
        return "no error"

    assert spawn(gen()).wait() == (error, None)


def test_asyncio_sleep_finds_no_running_loop():
    result, error = spawn(asyncio.sleep(1)).wait()
    assert result is None and type(error) is RuntimeError


@pytest.mark.parametrize("caller", ["this-thread", "another-thread"])
def test_objects_completing_inside_add_done_callback_never_deadlock(caller):
    # The awaited object calls the ResumeCallback before add_done_callback
    # returns, so the next step is queued while the current one still holds
    # the coroutine lock. Called from another Python thread, the next step goes
    # through the injector to an idle worker, which attaches while this step
    # waits in join() and then contends for the coroutine lock: it must wait
    # for it without keeping the interpreter lock from this step. A deadlock
    # would freeze the interpreter, so the case runs in a child interpreter.
    out = run_child(
        f"""
        import threading, time
        import _velmora_sys as vs

        class Completes:
            def __init__(self, value):
                self.value = value

            def add_done_callback(self, cb):
                if {caller!r} == "this-thread":
                    cb()
                    return
                calling = threading.Thread(target=cb)
                calling.start()
                calling.join()
                time.sleep(0.001)  # widens the window in which the next step contends

            def result(self):
                return self.value

        class Awaits:
            def __init__(self, obj):
                self.obj = obj

            def __await__(self):
                return (yield self.obj)

        async def body(seed):
            total = 0
            for i in range(50):
                total += await Awaits(Completes(seed + i))
            return total

        print(vs.run_level1(body(0)), flush=True)
        done = []
        for k in range(4):
            vs.spawn_coroutine(body(k), lambda r, e: done.append((r, e)))
        deadline = time.monotonic() + 60
        while len(done) < 4 and time.monotonic() < deadline:
            time.sleep(0.001)
        print(sorted(done))
        """,
        timeout=90,
    )
    sums = [sum(range(k, k + 50)) for k in range(4)]
    assert out.splitlines() == [str(sums[0]), str(sorted((s, None) for s in sums))]


# -- arguments and done callbacks --------------------------------------------


def test_wrong_token_type_raises_and_spawns_nothing():
    ran = []

    async def body():
        ran.append(True)

    coro = body()
    with pytest.raises(TypeError) as info:
        vs.spawn_coroutine(coro, cancellation_token=5)
    assert str(info.value) == "'int' object is not an instance of 'CancellationToken'"
    assert info.value.__notes__ == ["while processing 'cancellation_token'"]
    assert inspect.getcoroutinestate(coro) == "CORO_CREATED"
    coro.close()
    assert ran == []


class NotCallable:
    pass


def raising_callback():
    def callback(result, error):
        raise ZeroDivisionError("from the done callback")

    return callback


async def returns_one():
    return 1


async def raises_value_error():
    raise ValueError("ended")


@pytest.mark.parametrize(
    "ending, make_callback, reported",
    [
        ("returned", raising_callback, ZeroDivisionError),
        ("raised", raising_callback, ZeroDivisionError),
        ("cannot-drive", raising_callback, ZeroDivisionError),
        ("cancelled", raising_callback, ZeroDivisionError),
        ("returned", NotCallable, TypeError),
    ],
)
def test_done_callback_errors_go_to_the_unraisable_hook(ending, make_callback, reported):
    coro = {"returned": returns_one, "raised": raises_value_error, "cannot-drive": lambda: yielding(5),
            "cancelled": returns_one}[ending]()
    token = vs.CancellationToken()
    if ending == "cancelled":
        token.cancel()
    callback = make_callback()
    with unraisable_reports() as reports:
        vs.spawn_coroutine(coro, callback, token)
        wait_until(lambda: reports)
    [(message, error)] = reports
    assert message == f"Exception ignored in coroutine done callback {callback!r}"
    assert type(error) is reported


def test_coroutine_without_done_callback_runs_to_its_end():
    finished = threading.Event()

    async def body():
        await asyncio.sleep(0)
        finished.set()
        return "dropped"

    assert vs.spawn_coroutine(body()) is None
    assert finished.wait(WAIT)


def test_spawn_after_shutdown_is_refused_unless_a_registered_thread_runs_it():
    out = run_child(
        """
        import _velmora_sys as vs
        vs.configure(1)
        vs.shutdown()
        calls = []
        async def body():
            return 5
        coro = body()
        try:
            vs.spawn_coroutine(coro, lambda r, e: calls.append((r, e)))
        except RuntimeError as error:
            print("refused", "shut down" in str(error))
        worker = vs.register_worker()
        print(vs.spawn_coroutine(coro, lambda r, e: calls.append((r, e))))
        print(calls)
        worker.run_until_idle()
        worker.deregister()
        print(calls)
        """
    )
    assert out.split("\n")[:4] == ["refused True", "None", "[]", "[(5, None)]"]


# A child whose pool is stopped: coroutine steps run only when its registered
# thread runs its queue, so every step happens at a known point. `Awaits(v)`
# yields an object that keeps each done callback in `kept` and whose result
# is `v`.
KEPT_CALLBACKS_CHILD = """
import _velmora_sys as vs
vs.configure(1)
vs.shutdown()
worker = vs.register_worker()

kept = []
class Keeps:
    def __init__(self, value):
        self.value = value
    def add_done_callback(self, cb):
        kept.append(cb)
    def result(self):
        return self.value

class Awaits:
    def __init__(self, value):
        self.value = value
    def __await__(self):
        return (yield Keeps(self.value))
"""


def test_resume_callback_called_again_after_the_end_does_nothing():
    out = run_child(
        KEPT_CALLBACKS_CHILD
        + textwrap.dedent(
            """
            async def body():
                return await Awaits("r")

            calls = []
            vs.spawn_coroutine(body(), lambda r, e: calls.append((r, e)))
            worker.run_until_idle()
            print(len(kept), calls)
            for _ in range(2):
                kept[0]()
                worker.run_until_idle()
                print(calls)
            worker.deregister()
            """
        )
    )
    assert out.splitlines() == ["1 []", "[('r', None)]", "[('r', None)]"]


def test_resume_callback_fires_once():
    # An awaited object that calls back twice: the second call must not resume
    # the coroutine inside its next await.
    out = run_child(
        KEPT_CALLBACKS_CHILD
        + textwrap.dedent(
            """
            async def body():
                return await Awaits("a"), await Awaits("b")

            calls = []
            vs.spawn_coroutine(body(), lambda r, e: calls.append((r, e)))
            worker.run_until_idle()
            kept[0]()
            kept[0]()
            worker.run_until_idle()
            print(len(kept), calls)
            kept[1]()
            worker.run_until_idle()
            print(calls)
            worker.deregister()
            """
        )
    )
    assert out.splitlines() == ["2 []", "[(('a', 'b'), None)]"]
