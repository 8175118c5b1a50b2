"""Typed use of the package, checked by mypy in ./dev test (never run by pytest).

Each assert_type states what a checker must infer from the stubs.
"""

import asyncio
import concurrent.futures
from typing import assert_type

import _velmora_sys
import velmora


def square(x: int) -> int:
    return x * x


async def answer() -> int:
    await asyncio.sleep(0)
    return 42


def typed_calls() -> None:
    assert_type(velmora.worker_count(), int | None)
    assert_type(velmora.configure(4), int)
    assert_type(velmora.native_pipeline_transform(b"abc", rounds=7), bytes)

    task = velmora.spawn_callable(square, (3,))
    assert_type(task, velmora.CallableTask[int])
    assert_type(task.result(), int)
    task.add_done_callback(lambda: None)
    task.add_done_callback(lambda t: print(t.result()))

    batch = velmora.batch_spawn_callable(square, [(1,), (2,)])
    assert_type(batch.result(), list[int])
    assert_type(velmora.spawn_native_pipeline(b"x").result(), bytes)
    assert_type(velmora.batch_spawn_native_pipeline([b"x", bytearray(b"y"), [1, 2]]).result(), list[bytes])

    token = velmora.CancellationToken()
    velmora.spawn_coroutine(answer(), lambda value, error: print(value, error), token)
    assert_type(velmora.run(answer()), int)
    assert_type(velmora.run(answer(), level1=False), int)
    assert_type(_velmora_sys.run_level1(answer()), int)

    with velmora.register_worker("native") as worker:
        assert_type(worker.worker_id(), int)
        assert_type(worker.run_one(), bool)


def waiting() -> None:
    task = velmora.spawn_callable(square, (3,))
    assert_type(task.wait(0.5), bool)
    done, not_done = velmora.wait([task], timeout=1, return_when=velmora.FIRST_COMPLETED)
    assert_type(done, set[velmora.CallableTask[int]])
    for finished in velmora.as_completed([task], timeout=2.5):
        assert_type(finished.result(), int)


async def awaiting() -> None:
    assert_type(await velmora.spawn_callable(square, (2,)), int)
    assert_type(await velmora.batch_spawn_native_pipeline([b"a"]), list[bytes])


def executor_use() -> None:
    with velmora.Executor(max_workers=2) as executor:
        future = executor.submit(square, 5)
        assert_type(future, concurrent.futures.Future[int])
        assert_type(list(executor.map(square, range(10), chunksize=4)), list[int])
    pool: concurrent.futures.Executor = velmora.Executor()
    pool.shutdown(wait=False, cancel_futures=True)
