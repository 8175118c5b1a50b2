"""No public API leaks references: the debug interpreter's reference total stays flat.

Runs only under a debug interpreter (python3.14-dbg), whose sys.gettotalrefcount()
counts every reference the interpreter and this module hold. Each case uses one
API a few thousand times, all its work waited for; a reference leaked per call
would grow the total by thousands, while caches filled on first use and
releases still deferred account for a few.
"""

import asyncio
import gc
import sys
import threading

import pytest

import _velmora_sys as m
import velmora

pytestmark = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"),
                                reason="needs a debug interpreter (python3.14-dbg)")

CALLS = 2000
SLACK = 50
WAIT = 60.0


def completed(handle):
    assert handle.wait(WAIT)
    return handle


def raises(error, call):
    try:
        call()
    except error:
        return
    raise AssertionError(f"no {error.__name__}")


async def yields_and_awaits():
    await asyncio.sleep(0)
    return await m.spawn_callable(abs, (-1,))


def each(call):
    """run(n) that makes `call()` n times."""

    def run(n):
        for _ in range(n):
            call()

    return run


def task_protocol():
    gate = threading.Event()
    handle = m.spawn_callable(gate.wait, (WAIT,))
    raises(RuntimeError, handle.result)  # incomplete
    handle.add_done_callback(lambda task: None)
    repr(handle)
    gate.set()
    completed(handle).add_done_callback(lambda: None)  # called at once
    raises(StopIteration, lambda: next(iter(handle)))
    repr(handle)


def coroutine_with_done_callback(token=None):
    ended = threading.Event()
    m.spawn_coroutine(yields_and_awaits(), lambda result, error: ended.set(), token)
    assert ended.wait(WAIT)


def cancellation_token():
    token = m.CancellationToken()
    token.cancel()
    raises(m.TaskCancelled, token.throw_if_cancelled)
    coroutine_with_done_callback(token)


def registered_worker():
    with m.register_worker() as worker:
        handle = m.spawn_callable(abs, (-1,))  # onto this thread's own queue
        worker.run_until_idle()
        completed(handle)


def awaited_in_asyncio(n):
    async def main():
        for _ in range(n):
            await m.spawn_callable(abs, (-1,))
            await m.batch_spawn_native_pipeline([b"x"], 1)

    asyncio.run(main())


def executor(n, **kwargs):
    with velmora.Executor(**kwargs) as pool:
        for _ in range(n):
            pool.submit(abs, -1).result(WAIT)
            assert list(pool.map(abs, range(-3, 0))) == [3, 2, 1]


def executor_errors_and_withdrawals(n):
    """The native path's other outcomes: an error, keyword arguments, a map
    error after values, and a map whose iterator times out (its unstarted
    calls withdrawn) while the pool is held."""
    gate = threading.Event()
    with velmora.Executor() as pool:
        held = [m.spawn_callable(gate.wait, (WAIT,)) for _ in range(m.default_worker_count() + 4)]
        for _ in range(n // 10):
            # A stand-in may start for the held threads and take a chunk, so
            # the calls wait for a release that comes only after the timeout.
            release = threading.Event()
            mapped = pool.map(release.wait, [WAIT] * 5, timeout=0, chunksize=2)
            raises(TimeoutError, lambda: next(mapped))
            release.set()
        gate.set()
        for handle in held:
            completed(handle)
        for _ in range(n):
            raises(ValueError, pool.submit(int, "x").result)
            assert pool.submit(int, "17", base=8).result(WAIT) == 15
            values = pool.map(int, ["1", "x"])
            assert next(values) == 1
            raises(ValueError, lambda: next(values))


# name -> run(n): uses the API n times, waiting for all the work it started.
API_USES = {
    "spawn_callable": each(lambda: completed(m.spawn_callable(abs, (-1,))).result()),
    "spawn_callable with kwargs": each(lambda: completed(m.spawn_callable(int, ("7",), {"base": 8})).result()),
    "spawn_callable raising": each(lambda: raises(ValueError, completed(m.spawn_callable(int, ("x",))).result)),
    "batch_spawn_callable": each(lambda: completed(m.batch_spawn_callable(abs, [(-1,), (-2,), (-3,)])).result()),
    "spawn_native_pipeline": each(lambda: completed(m.spawn_native_pipeline(b"payload", 1)).result()),
    "batch_spawn_native_pipeline": each(
        lambda: completed(m.batch_spawn_native_pipeline([b"a", bytearray(b"b")], 1)).result()),
    "native_pipeline_transform": each(lambda: m.native_pipeline_transform(b"payload", 1)),
    "task handle protocol": each(task_protocol),
    "velmora.wait": each(
        lambda: velmora.wait([m.spawn_callable(abs, (-1,)), m.spawn_native_pipeline(b"x", 1)], timeout=WAIT)),
    "velmora.as_completed": each(lambda: list(velmora.as_completed([m.spawn_callable(abs, (-1,))], timeout=WAIT))),
    "await in asyncio": awaited_in_asyncio,
    "spawn_coroutine": each(coroutine_with_done_callback),
    "run_level1": each(lambda: m.run_level1(yields_and_awaits())),
    "velmora.run": each(lambda: velmora.run(yields_and_awaits())),
    "CancellationToken": each(cancellation_token),
    "register_worker": each(registered_worker),
    "Executor": executor,
    "Executor errors and withdrawals": executor_errors_and_withdrawals,
    "Executor on the Python path": lambda n: executor(n, max_workers=4),
    "argument errors": each(lambda: (raises(TypeError, lambda: m.spawn_callable(abs, -1)),
                                     raises(TypeError, lambda: m.native_pipeline_transform("text")))),
    "configure after start": each(lambda: raises(RuntimeError, lambda: m.configure(2))),
    "pool queries": each(lambda: (m.worker_count(), m.default_worker_count(), m.is_free_threaded())),
}


def total_after(run, n):
    run(n)
    m.worker_count()  # an entry point: drains the releases deferred by pool threads
    gc.collect()
    return sys.gettotalrefcount()


def pool_threads():
    """Which pool threads there are: a thread that starts (a stand-in for one
    blocked by earlier work) or leaves (a spare's idle time ended) holds
    references of its own while it lives, whatever the API under test does,
    and so does the threading.Thread that a pool thread's first Python job
    gives it."""
    stats = velmora.stats()
    return stats["threads"], stats["stand_ins_started"], threading.active_count()


@pytest.mark.parametrize("name", API_USES)
def test_using_an_api_thousands_of_times_leaks_no_reference(name):
    run = API_USES[name]
    # Measured again while the pool's threads came or went: on a loaded
    # machine stand-ins start and spares retire throughout the suite, and a
    # spare's first Python job names its thread (a threading.Thread object).
    for _ in range(10):
        threads = pool_threads()
        before = total_after(run, CALLS // 10)  # caches and first-use state filled
        grown = total_after(run, CALLS) - before
        if pool_threads() == threads:
            break
    assert grown < SLACK, f"{name}: {grown} references more after {CALLS} uses"
