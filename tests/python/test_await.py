import asyncio
import threading

import pytest

import _velmora_sys as vs
from task_helpers import busy_pool, wait_done, wait_until

LOOP_FACTORIES = [pytest.param(asyncio.new_event_loop, id="asyncio")]
try:
    import uvloop

    LOOP_FACTORIES.append(pytest.param(uvloop.new_event_loop, id="uvloop"))
except ImportError:
    pass


@pytest.fixture(params=LOOP_FACTORIES)
def run(request):
    def run(coro):
        loop = request.param()
        try:
            return loop.run_until_complete(coro)
        finally:
            loop.close()

    return run


KINDS = [
    (lambda: vs.spawn_native_pipeline(b"abc", 0), bytes(32)),
    (lambda: vs.spawn_callable(divmod, (7, 2)), (3, 1)),
    (lambda: vs.batch_spawn_native_pipeline([b"", b""], 0), [bytes(32)] * 2),
    (lambda: vs.batch_spawn_callable(divmod, [(7, 2), (9, 4)]), [(3, 1), (2, 1)]),
]


@pytest.mark.parametrize(("spawn", "expected"), KINDS)
def test_await_every_class(run, spawn, expected):
    async def main():
        return await spawn()

    assert run(main()) == expected


@pytest.mark.parametrize(("spawn", "expected"), KINDS)
def test_await_an_already_completed_task(run, spawn, expected):
    task = wait_done(spawn())

    async def main():
        return await task

    assert run(main()) == expected


@pytest.mark.parametrize(("spawn", "expected"), KINDS)
def test_awaiting_a_finished_task_never_suspends(spawn, expected):
    task = wait_done(spawn())

    async def main():
        return await task

    coro = main()
    with pytest.raises(StopIteration) as stop:
        coro.send(None)  # the await ends within the first step: no loop round trip
    assert stop.value.value == expected


def test_awaiting_a_finished_failed_task_raises_within_the_first_step():
    error = KeyError("k")

    def fail():
        raise error

    task = wait_done(vs.spawn_callable(fail))

    async def main():
        return await task

    with pytest.raises(KeyError) as info:
        main().send(None)
    assert info.value is error


def test_await_a_pending_task(run):
    async def main():
        with busy_pool():
            task = vs.spawn_callable(lambda: "late")
            waiter = asyncio.ensure_future(_await(task))
            await asyncio.sleep(0)  # suspended on the bridge's future
            assert not waiter.done()
        return await waiter

    assert run(main()) == "late"


async def _await(task):
    return await task


def test_await_raises_the_same_exception_instance(run):
    error = ValueError("from the pool")

    def fail():
        raise error

    async def main():
        with pytest.raises(ValueError) as info:
            await vs.spawn_callable(fail)
        return info.value

    assert run(main()) is error


def test_two_awaiters_both_receive_the_result(run):
    async def main():
        with busy_pool():
            task = vs.spawn_callable(lambda: "shared")
            first = asyncio.ensure_future(_await(task))
            second = asyncio.ensure_future(_await(task))
            await asyncio.sleep(0)  # both futures registered while the task is pending
        return await asyncio.gather(first, second)

    assert run(main()) == ["shared", "shared"]


def test_wait_for_timeout_cancels_the_future_and_the_task_still_completes(run):
    handler_calls = []

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: handler_calls.append(context))
        with busy_pool():
            task = vs.spawn_callable(lambda: "done anyway")
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(_await(task), 0.01)
        wait_done(task)
        for _ in range(10):
            await asyncio.sleep(0)  # run anything the bridge might have scheduled
        return task.result()

    assert run(main()) == "done anyway"
    assert handler_calls == []


def test_await_without_a_running_loop_returns_the_handle():
    task = vs.spawn_callable(int)
    assert task.__await__() is task


def test_driving_the_coroutine_by_hand_yields_until_complete():
    async def main(task):
        return await task

    with busy_pool():
        task = vs.spawn_callable(lambda: ("a", 1))
        coro = main(task)
        assert coro.send(None) is None
        assert coro.send(None) is None
    wait_done(task)
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == ("a", 1)


def test_loop_closed_before_completion_delivers_nothing(capsys):
    after_bridge = threading.Event()
    loop = asyncio.new_event_loop()
    with busy_pool():
        task = vs.spawn_callable(lambda: "too late")

        async def start_awaiting():
            asyncio.ensure_future(_await(task))
            await asyncio.sleep(0)  # the awaiting task registers its bridge

        loop.run_until_complete(start_awaiting())
        assert len(asyncio.all_tasks(loop)) == 1  # suspended on the bridge's future
        task.add_done_callback(after_bridge.set)  # runs after the bridge, in order
        loop.close()
    assert after_bridge.wait(60)
    wait_done(task)
    assert task.result() == "too late"
    assert capsys.readouterr().err == ""
