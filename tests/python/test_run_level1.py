"""run_level1: running a root coroutine to completion on the pool."""

import asyncio
import concurrent.futures
import signal
import subprocess
import sys
import textwrap
import threading
import types

import pytest

from child_interpreter import run_child

import _velmora_sys as vs


async def returns(value):
    return value


async def raises(error):
    raise error


class Drops:
    """Awaited object that drops the callable it is given without calling it."""

    def add_done_callback(self, cb):
        pass


@types.coroutine
def awaits(obj):
    return (yield obj)


def test_returns_the_coroutine_value_itself():
    value = (1, [2], "three")
    assert vs.run_level1(returns(value)) is value
    assert vs.run_level1(main_coro=returns(42)) == 42


def test_raises_the_coroutine_exception_instance():
    error = KeyError("k")
    with pytest.raises(KeyError) as info:
        vs.run_level1(raises(error))
    assert info.value is error


def test_awaits_task_handles():
    async def main():
        handles = [vs.spawn_callable(pow, (2, n)) for n in range(20)]
        return [await h for h in handles]

    assert vs.run_level1(main()) == [2**n for n in range(20)]


class CountingAwait:
    """Awaits `handle`, counting what the handle's await yields to the executor."""

    def __init__(self, handle):
        self.handle = handle
        self.yields = 0

    def __await__(self):
        iterator = self.handle.__await__()
        while True:
            try:
                item = next(iterator)
            except StopIteration as stop:
                return stop.value
            self.yields += 1
            yield item


def gated(outcome):
    """A callable task that ends with `outcome()` once the returned gate is set."""
    gate = threading.Event()

    def body():
        assert gate.wait(60)
        return outcome()

    return vs.spawn_callable(body), gate


@pytest.mark.parametrize("pending", [True, False], ids=["pending", "finished"])
def test_awaiting_a_handle_parks_the_coroutine_until_it_completes(pending):
    handle, gate = gated(lambda: "opened")
    counting = CountingAwait(handle)

    async def main():
        return await counting

    if pending:
        threading.Timer(0.1, gate.set).start()
    else:
        gate.set()
        assert handle.wait(60)
    assert vs.run_level1(main()) == "opened"
    # One yield (the executor parks on it) however long the task runs; none
    # when it has finished already.
    assert counting.yields == (1 if pending else 0)


def test_a_parked_await_raises_the_task_error_instance():
    error = ValueError("from the task")

    def fail():
        raise error

    handle, gate = gated(fail)

    async def main():
        try:
            await handle
        except ValueError as caught:
            return caught

    threading.Timer(0.05, gate.set).start()
    assert vs.run_level1(main()) is error


def test_a_token_cancelled_while_parked_throws_once_the_handle_completes():
    handle, gate = gated(lambda: "unused")
    parked = threading.Event()
    seen = []
    outcome = []
    ended = threading.Event()

    async def body():
        parked.set()
        try:
            await handle
        except vs.TaskCancelled as e:
            seen.append(str(e))

    token = vs.CancellationToken()
    vs.spawn_coroutine(body(), lambda result, error: (outcome.append(error), ended.set()), token)
    assert parked.wait(60)
    token.cancel()
    gate.set()
    assert ended.wait(60)
    assert seen == ["coroutine cancelled cooperatively"]
    assert type(outcome[0]) is vs.TaskCancelled


def test_asyncio_run_inside_a_step_awaits_handles_through_its_loop():
    async def inner():
        handle, gate = gated(lambda: "via asyncio")
        asyncio.get_running_loop().call_later(0.05, gate.set)
        return await handle

    async def main():
        return asyncio.run(inner())

    assert vs.run_level1(main()) == "via asyncio"


def test_thousand_bare_yields():
    async def main():
        for _ in range(1000):
            await asyncio.sleep(0)
        return "done"

    assert vs.run_level1(main()) == "done"


def test_coroutine_awaiting_another_coroutine():
    async def inner(x):
        await asyncio.sleep(0)
        return x * 2

    async def main():
        return await inner(await inner(5))

    assert vs.run_level1(main()) == 20


@pytest.mark.parametrize(
    "make, error_type, text",
    [
        (lambda: asyncio.sleep(1), RuntimeError, "no running event loop"),
        (lambda: 42, AttributeError, "send"),
        (lambda: awaits(3.5), TypeError, "cannot drive an awaitable of type 'float'"),
    ],
    ids=["asyncio-sleep", "not-a-coroutine", "cannot-drive"],
)
def test_failures(make, error_type, text):
    with pytest.raises(error_type) as info:
        vs.run_level1(make())
    assert text in str(info.value)


def test_dropped_resume_callback_disconnects_the_channel():
    with pytest.raises(RuntimeError) as info:
        vs.run_level1(awaits(Drops()))
    assert str(info.value) == "coroutine channel disconnected before completion"


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"coro": 1})])
def test_argument_errors(args, kwargs):
    with pytest.raises(TypeError, match=r"run_level1\(\)"):
        vs.run_level1(*args, **kwargs)


def test_concurrent_future_from_another_thread():
    future = concurrent.futures.Future()

    async def main():
        threading.Timer(0.01, future.set_result, ("late",)).start()
        return await awaits(future)

    assert vs.run_level1(main()) == "late"


def test_many_coroutines_from_several_python_threads():
    def one_thread(seed):
        async def main(i):
            total = 0
            for k in range(10):
                await asyncio.sleep(0)
                total += await vs.spawn_callable(lambda a, b: a + b, (i, k))
            return total

        return [vs.run_level1(main(seed * 100 + i)) for i in range(25)]

    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        results = list(pool.map(one_thread, range(6)))
    for seed, got in enumerate(results):
        assert got == [10 * (seed * 100 + i) + 45 for i in range(25)]


def child_lines(code):
    return run_child(code).splitlines()


def test_sigint_interrupts_a_never_ending_wait_on_the_main_thread():
    code = textwrap.dedent(
        """
        import concurrent.futures, signal, sys, time, types
        import _velmora_sys as vs
        signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started with SIGINT ignored

        @types.coroutine
        def never():
            print("waiting", flush=True)
            yield concurrent.futures.Future()

        try:
            vs.run_level1(never())
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        """
    )
    child = subprocess.Popen(
        [sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        assert child.stdout.readline().strip() == "waiting"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
        child.wait()
    assert out.strip() == "interrupted", err
    assert child.returncode == 0, err


# -- run_level1 on a thread that takes part in the pool -----------------------
# The waiting thread runs queued jobs while it waits, so the root task cannot
# starve behind it, even when no other worker exists.


def test_inside_a_callable_on_a_pool_of_one_worker():
    assert child_lines(
        """
        import asyncio, time
        import _velmora_sys as vs
        vs.configure(1)

        async def leaf(x):
            await asyncio.sleep(0)
            return await vs.spawn_callable(lambda: x + 1, ())

        def on_worker():
            return vs.run_level1(leaf(41))

        handle = vs.spawn_callable(on_worker, ())
        deadline = time.monotonic() + 60
        while not handle.done() and time.monotonic() < deadline:
            time.sleep(0.001)
        print(handle.result())
        """
    ) == ["42"]


def test_nested_inside_a_coroutine_step_on_a_pool_of_one_worker():
    assert child_lines(
        """
        import asyncio
        import _velmora_sys as vs
        vs.configure(1)

        async def inner():
            for _ in range(10):
                await asyncio.sleep(0)
            return "inner"

        async def outer():
            await asyncio.sleep(0)
            return vs.run_level1(inner()) + "+outer"

        print(vs.run_level1(outer()))
        """
    ) == ["inner+outer"]


def test_registered_thread_runs_its_own_root_task_after_shutdown():
    assert child_lines(
        """
        import asyncio
        import _velmora_sys as vs
        vs.configure(1)
        vs.shutdown()

        async def main():
            for _ in range(5):
                await asyncio.sleep(0)
            return "ran here"

        with vs.register_worker():
            print(vs.run_level1(main()))
        """
    ) == ["ran here"]
