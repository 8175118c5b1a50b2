"""Awaiting task handles from trio, and from anyio on either backend."""

import threading

import pytest

import _velmora_sys as vs
from child_interpreter import run_child
from task_helpers import DEADLINE, wait_done

trio = pytest.importorskip("trio")
anyio = pytest.importorskip("anyio")

KINDS = [
    pytest.param(lambda: vs.spawn_native_pipeline(b"abc", 0), bytes(32), id="native"),
    pytest.param(lambda: vs.spawn_callable(divmod, (7, 2)), (3, 1), id="callable"),
    pytest.param(lambda: vs.batch_spawn_native_pipeline([b"", b""], 0), [bytes(32)] * 2, id="batch-native"),
    pytest.param(lambda: vs.batch_spawn_callable(divmod, [(7, 2), (9, 4)]), [(3, 1), (2, 1)], id="batch-callable"),
]


def gated(outcome):
    gate = threading.Event()

    def body():
        assert gate.wait(DEADLINE)
        return outcome()

    return vs.spawn_callable(body), gate


@pytest.mark.parametrize(("spawn", "expected"), KINDS)
def test_trio_awaits_every_class(spawn, expected):
    async def main():
        return await spawn()

    assert trio.run(main) == expected


def test_trio_await_suspends_until_completion_and_raises_the_error_instance():
    error = ValueError("from the pool")

    def fail():
        raise error

    async def main():
        handle, gate = gated(fail)
        trio.lowlevel.current_trio_token().run_sync_soon(gate.set)
        with pytest.raises(ValueError) as info:
            await handle
        return info.value

    assert trio.run(main) is error


def test_trio_cancellation_leaves_the_task_running_and_delivers_nothing(capfd):
    handle, gate = gated(lambda: "finished anyway")

    async def main():
        with trio.move_on_after(0.05) as scope:
            await handle
        return scope.cancelled_caught

    assert trio.run(main) is True
    assert not handle.done()
    gate.set()  # completes after the run has ended: the wake-up is dropped quietly
    wait_done(handle)
    assert handle.result() == "finished anyway"
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("backend", ["trio", "asyncio"])
def test_anyio_awaits_on_either_backend(backend):
    async def main():
        handle, gate = gated(lambda: backend)
        threading.Timer(0.05, gate.set).start()
        return await handle

    assert anyio.run(main, backend=backend) == backend


def test_asyncio_users_never_import_trio():
    out = run_child("""
        import asyncio, sys, _velmora_sys as vs
        async def main():
            return await vs.spawn_callable(int)
        print(asyncio.run(main()), vs.run_level1(main()), "trio" in sys.modules)
    """)
    assert out.split() == ["0", "0", "False"]
