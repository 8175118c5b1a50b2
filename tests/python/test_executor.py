"""velmora.Executor: the concurrent.futures executor protocol over the shared pool."""

import asyncio
import concurrent.futures as cf
import logging
import threading
import time

import pytest

from child_interpreter import child_process

import velmora

DEADLINE = 60.0  # an upper bound for waits, never an expected duration


@pytest.fixture
def executor():
    with velmora.Executor() as ex:
        yield ex


class Gate:
    """Calls that block until released, counting how many have started."""

    def __init__(self):
        self.release = threading.Event()
        self._started = 0
        self._cond = threading.Condition()

    def wait(self, value=None):
        with self._cond:
            self._started += 1
            self._cond.notify_all()
        assert self.release.wait(DEADLINE)
        return value

    def wait_started(self, count):
        with self._cond:
            assert self._cond.wait_for(lambda: self._started >= count, DEADLINE)


class ConcurrencyMeter:
    """A call that holds on for a moment and counts how many run at once."""

    def __init__(self, pause):
        self.pause = pause
        self.peak = 0
        self._active = 0
        self._lock = threading.Lock()

    def __call__(self, value=None):
        with self._lock:
            self._active += 1
            self.peak = max(self.peak, self._active)
        time.sleep(self.pause)
        with self._lock:
            self._active -= 1
        return value


@pytest.fixture
def gate():
    g = Gate()
    yield g
    g.release.set()


def add(x, y, *, z=0):
    return x + y + z


class TestSubmit:
    def test_value_with_positional_and_keyword_arguments(self, executor):
        assert executor.submit(add, 1, 2, z=3).result(DEADLINE) == 6

    def test_runs_off_the_calling_thread(self, executor):
        assert executor.submit(threading.get_ident).result(DEADLINE) != threading.get_ident()

    @pytest.mark.parametrize("exc_type", [ValueError, KeyboardInterrupt, SystemExit])
    def test_exception_is_stored_in_the_future(self, executor, exc_type):
        raised = exc_type("boom")

        def fail():
            raise raised

        future = executor.submit(fail)
        assert future.exception(DEADLINE) is raised
        with pytest.raises(exc_type) as info:
            future.result()
        assert info.value is raised

    @pytest.mark.parametrize("where", ["behind max_workers", "in the pool's queue"])
    def test_cancel_before_start_is_honoured(self, gate, where):
        calls = []
        if where == "behind max_workers":
            ex = velmora.Executor(max_workers=1)
            blockers = [ex.submit(gate.wait)]
        else:
            ex = velmora.Executor()
            velmora.spawn_callable(int)  # make sure the pool has started
            blockers = [velmora.spawn_callable(gate.wait) for _ in range(velmora.worker_count())]
        gate.wait_started(len(blockers))

        future = ex.submit(calls.append, "ran")
        assert future.cancel()
        assert future.cancelled()
        gate.release.set()
        after = ex.submit(calls.append, "after")
        after.result(DEADLINE)
        ex.shutdown()
        assert calls == ["after"]

    def test_a_running_future_cannot_be_cancelled(self, executor, gate):
        future = executor.submit(gate.wait, 5)
        gate.wait_started(1)
        assert future.running()
        assert not future.cancel()
        gate.release.set()
        assert future.result(DEADLINE) == 5

    def test_max_workers_bounds_concurrency(self):
        track = ConcurrencyMeter(pause=0.005)
        with velmora.Executor(max_workers=2) as ex:
            futures = [ex.submit(track, i) for i in range(16)]
            assert [f.result(DEADLINE) for f in futures] == list(range(16))
            assert list(ex.map(track, range(16))) == list(range(16))
        assert 1 <= track.peak <= 2

    @pytest.mark.parametrize("max_workers", [0, -1])
    def test_max_workers_must_be_positive(self, max_workers):
        with pytest.raises(ValueError, match="max_workers must be greater than 0"):
            velmora.Executor(max_workers=max_workers)


def scrambled_square(i, n=12):
    time.sleep((n - i) * 0.001)  # later items tend to finish first
    return i * i


class TestMap:
    @pytest.mark.parametrize("chunksize", [None, 1, 5])
    @pytest.mark.parametrize("buffersize", [None, 2])
    def test_results_in_input_order(self, executor, chunksize, buffersize):
        results = executor.map(scrambled_square, range(12), chunksize=chunksize, buffersize=buffersize)
        assert list(results) == [i * i for i in range(12)]

    def test_several_iterables_stop_at_the_shortest(self, executor):
        assert list(executor.map(add, range(5), range(10, 13))) == [10, 12, 14]

    def test_empty_input(self, executor):
        assert list(executor.map(add, [], [])) == []

    @pytest.mark.parametrize("chunksize", [None, 1, 2, 4, 100])
    def test_exception_raised_at_its_position(self, executor, chunksize):
        def fail_at_three(i):
            if i == 3:
                raise ValueError(i)
            return i

        seen = []
        with pytest.raises(ValueError) as info:
            for value in executor.map(fail_at_three, range(8), chunksize=chunksize):
                seen.append(value)
        assert seen == [0, 1, 2]
        assert info.value.args == (3,)

    def test_timeout_counts_from_the_call_and_cancels_the_rest(self, executor, gate):
        results = executor.map(gate.wait, range(3), timeout=0.05, chunksize=1)
        with pytest.raises(TimeoutError):
            next(results)
        gate.release.set()
        with pytest.raises(StopIteration):
            next(results)

    def test_buffersize_pulls_input_lazily(self, executor):
        pulled = []

        def source():
            for i in range(10):
                pulled.append(i)
                yield i

        results = executor.map(abs, source(), buffersize=2)
        assert len(pulled) == 2
        assert next(results) == 0
        assert len(pulled) == 3
        assert list(results) == list(range(1, 10))

    def test_closing_the_iterator_cancels_unstarted_work(self, gate):
        calls = []
        with velmora.Executor(max_workers=1) as ex:
            results = ex.map(lambda i: calls.append(i) or (gate.wait(i) if i == 1 else i), range(5), chunksize=1)
            assert next(results) == 0
            gate.wait_started(1)
            results.close()
            gate.release.set()
        assert calls == [0, 1]

    @pytest.mark.parametrize("kwargs, error, message", [
        ({"buffersize": 0}, ValueError, "buffersize must be None or > 0"),
        ({"buffersize": "2"}, TypeError, "buffersize must be an integer or None"),
        ({"chunksize": 0}, ValueError, "chunksize must be >= 1"),
    ])
    def test_invalid_arguments(self, executor, kwargs, error, message):
        with pytest.raises(error, match=message):
            executor.map(abs, range(3), **kwargs)


class TestShutdown:
    def test_wait_returns_after_running_work_finished(self, gate):
        ex = velmora.Executor()
        future = ex.submit(gate.wait, "done")
        gate.wait_started(1)
        waiter = threading.Thread(target=ex.shutdown)
        waiter.start()
        waiter.join(0.05)
        assert waiter.is_alive()
        gate.release.set()
        waiter.join(DEADLINE)
        assert not waiter.is_alive()
        assert future.done() and future.result() == "done"

    def test_without_wait_returns_at_once_and_work_still_completes(self, gate):
        ex = velmora.Executor()
        future = ex.submit(gate.wait, "done")
        ex.shutdown(wait=False)
        assert not future.done()
        gate.release.set()
        assert future.result(DEADLINE) == "done"

    def test_cancel_futures_cancels_only_unstarted_work(self, gate):
        ex = velmora.Executor(max_workers=1)
        running = ex.submit(gate.wait, "ran")
        gate.wait_started(1)
        queued = [ex.submit(abs, -i) for i in range(5)]
        stopper = threading.Thread(target=ex.shutdown, kwargs={"cancel_futures": True})
        stopper.start()
        deadline = time.monotonic() + DEADLINE
        while not all(f.cancelled() for f in queued) and time.monotonic() < deadline:
            time.sleep(0.001)
        assert all(f.cancelled() for f in queued)
        assert not cf.wait(queued, timeout=DEADLINE).not_done  # waiters learn of the cancellation
        assert not running.done()
        gate.release.set()
        stopper.join(DEADLINE)
        assert running.result() == "ran"

    @pytest.mark.parametrize("call", [lambda ex: ex.submit(abs, 1), lambda ex: ex.map(abs, [1])])
    def test_no_new_work_after_shutdown(self, call):
        ex = velmora.Executor()
        ex.shutdown()
        ex.shutdown()  # a second call is harmless
        with pytest.raises(RuntimeError, match="cannot schedule new futures after shutdown"):
            call(ex)

    def test_only_this_executor_stops(self):
        first, second = velmora.Executor(), velmora.Executor()
        first.shutdown()
        assert second.submit(abs, -3).result(DEADLINE) == 3
        assert velmora.spawn_callable(abs, (-4,)) is not None
        second.shutdown()

    def test_waiting_inside_an_own_call_raises_instead_of_waiting_for_itself(self):
        # In a child: a wait for itself would hang the call and then the exit.
        result = child_process("""
            import velmora
            ex = velmora.Executor()
            def shuts_its_executor_down():
                try:
                    ex.shutdown(wait=True)
                except RuntimeError as error:
                    return str(error)
            print(ex.submit(shuts_its_executor_down).result(timeout=30))
            try:
                ex.submit(abs, -1)
            except RuntimeError as error:
                print(error)
        """, timeout=DEADLINE)
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == [
            "cannot wait for the executor's shutdown from inside one of its own calls, which would wait for itself; "
            "use shutdown(wait=False) there",
            "cannot schedule new futures after shutdown",
        ]

    @pytest.mark.parametrize("lands", ["once the call is accepted", "as it goes to the pool", "once the pool took it"])
    def test_ctrl_c_inside_submit_leaves_nothing_to_wait_for_and_the_cap_intact(self, monkeypatch, lands):
        # Ctrl-C raises KeyboardInterrupt at the next bytecode boundary, which
        # may fall between any two steps of submit: the call must neither stay
        # pending for ever (shutdown and the exit hook would wait for it) nor
        # give its place back twice (the cap would stop holding).
        import velmora.executor as executor_module

        real_spawn = executor_module.spawn_callable

        def interrupted(*args):
            if lands == "once the pool took it":
                real_spawn(*args)
            raise KeyboardInterrupt

        ex = velmora.Executor(max_workers=1)
        if lands == "once the call is accepted":
            monkeypatch.setattr(velmora.Executor, "_start", interrupted)
        else:
            monkeypatch.setattr(executor_module, "spawn_callable", interrupted)
        with pytest.raises(KeyboardInterrupt):
            ex.submit(abs, -1)
        monkeypatch.undo()
        assert not cf.wait(ex._outstanding_futures(), timeout=DEADLINE).not_done
        counted = ConcurrencyMeter(pause=0.001)
        futures = [ex.submit(counted) for _ in range(8)]
        assert not cf.wait(futures, timeout=DEADLINE).not_done
        assert counted.peak == 1
        ex.shutdown(wait=True)
        assert ex._in_pool == 0

    def test_context_manager_waits_on_exit(self, gate):
        with velmora.Executor() as ex:
            future = ex.submit(gate.wait, 1)
            threading.Timer(0.05, gate.release.set).start()
        assert future.done()
        with pytest.raises(RuntimeError):
            ex.submit(abs, 1)


class TestInitializer:
    def test_runs_once_per_thread_before_the_first_call_of_its_executor(self):
        # Two executors on the shared pool: each initializes, once, every pool
        # thread that runs one of its calls, before that call. A thread may be
        # initialized and then find no call left (a map runner that started
        # as the others took the last calls), as the standard pool initializes
        # every thread it starts.
        initialized = []
        ready = threading.local()

        def initialize(tag):
            initialized.append((tag, threading.get_ident()))
            setattr(ready, tag, True)

        def call(tag):
            time.sleep(0.001)
            return tag, getattr(ready, tag, False), threading.get_ident()

        with velmora.Executor(None, "", initialize, ("a",)) as a, \
                velmora.Executor(2, "pool-b", initialize, ("b",)) as b:
            futures = [a.submit(call, "a") for _ in range(40)] + [b.submit(call, "b") for _ in range(40)]
            results = [f.result(DEADLINE) for f in futures] + list(b.map(call, ["b"] * 40))
        assert all(ready_here for _, ready_here, _ in results)
        assert len(initialized) == len(set(initialized))
        assert {(tag, ident) for tag, _, ident in results} <= set(initialized)

    @pytest.mark.parametrize("max_workers", [1, 3])
    def test_an_initializer_that_raises_breaks_the_executor(self, caplog, gate, max_workers):
        def initialize():
            gate.wait()
            raise ValueError("no connection")

        ex = velmora.Executor(max_workers=max_workers, initializer=initialize)
        futures = [ex.submit(abs, -1)]
        gate.wait_started(1)
        futures += [ex.submit(abs, -i) for i in range(2, 6)]  # in the pool or queued behind the first
        with caplog.at_level(logging.CRITICAL, logger="concurrent.futures"):
            gate.release.set()
            for future in futures:
                with pytest.raises(cf.BrokenExecutor, match="^A thread initializer failed, the thread pool is not "
                                                           "usable anymore$"):
                    future.result(DEADLINE)
        assert "Exception in initializer:" in caplog.text and "ValueError: no connection" in caplog.text
        with pytest.raises(cf.thread.BrokenThreadPool):
            ex.submit(abs, 1)
        ex.shutdown()
        assert velmora.Executor().submit(abs, -6).result(DEADLINE) == 6  # only this executor broke

    @pytest.mark.parametrize("kwargs, message", [
        ({"initializer": 3}, "initializer must be a callable"),
        ({"mp_context": None}, "unexpected keyword argument 'mp_context'"),
    ])
    def test_constructor_arguments_are_checked(self, kwargs, message):
        with pytest.raises(TypeError, match=message):
            velmora.Executor(**kwargs)


class TestFutureInterop:
    def test_wait_and_as_completed(self, executor):
        futures = [executor.submit(scrambled_square, i) for i in range(12)]
        done, not_done = cf.wait(futures, timeout=DEADLINE)
        assert not not_done and done == set(futures)
        assert sorted(f.result() for f in cf.as_completed(futures, DEADLINE)) == sorted(
            i * i for i in range(12))

    def test_first_exception(self, executor, gate):
        blocked = executor.submit(gate.wait)
        failing = executor.submit(int, "not a number")
        done, not_done = cf.wait([blocked, failing], timeout=DEADLINE, return_when=cf.FIRST_EXCEPTION)
        assert done == {failing} and not_done == {blocked}

    def test_done_callback_may_submit_to_the_same_executor(self, executor):
        chained = cf.Future()
        executor.submit(abs, -1).add_done_callback(
            lambda f: chained.set_result(executor.submit(abs, -f.result() - 1)))
        assert chained.result(DEADLINE).result(DEADLINE) == 2

    def test_asyncio_wrap_future_and_run_in_executor(self, executor):
        async def main():
            loop = asyncio.get_running_loop()
            wrapped = await asyncio.wrap_future(executor.submit(add, 1, 2))
            in_executor = await loop.run_in_executor(executor, add, 3, 4)
            return wrapped, in_executor

        assert asyncio.run(main()) == (3, 7)


class TestInterpreterExit:
    def test_submitted_work_finishes_before_exit(self):
        result = child_process("""
            import time, velmora
            def slow():
                time.sleep(0.2)
                print("finished", flush=True)
            ex = velmora.Executor(max_workers=1)
            for _ in range(3):
                ex.submit(slow)
        """)
        assert result.returncode == 0, result.stderr
        assert result.stdout.split() == ["finished"] * 3

    def test_work_running_after_shutdown_without_wait_finishes_before_exit(self):
        result = child_process("""
            import time, velmora
            def slow():
                time.sleep(0.2)
                print("finished", flush=True)
            ex = velmora.Executor()
            ex.submit(slow)
            ex.shutdown(wait=False)
        """)
        assert (result.returncode, result.stdout, result.stderr) == (0, "finished\n", "")

    def test_submit_from_a_later_exit_hook_is_refused(self):
        # Hooks run last-registered-first: this one runs after velmora's own.
        result = child_process("""
            import atexit
            @atexit.register
            def run_last():
                try:
                    ex.submit(abs, -1)
                except RuntimeError as error:
                    print(error)
            import velmora
            ex = velmora.Executor()
            assert ex.submit(abs, -1).result(30) == 1
        """)
        assert result.returncode == 0, result.stderr
        assert result.stdout == "cannot schedule new futures after interpreter shutdown\n"

    def test_no_new_work_once_the_pool_is_shut_down(self):
        result = child_process("""
            import velmora
            ex = velmora.Executor()
            assert ex.submit(abs, -1).result(30) == 1
            velmora.shutdown()
            try:
                ex.submit(abs, -1)
            except RuntimeError as error:
                print(error)
        """)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "cannot schedule new futures after the velmora pool has shut down"

    def test_calls_not_started_when_the_pool_shuts_down_are_cancelled(self):
        # No pool thread will start them: waiting for them, or for the
        # executor's shutdown, must not last for ever.
        result = child_process("""
            import os
            os.environ["VELMORA_MAX_THREADS"] = "1"  # no stand-ins: the workers only
            import concurrent.futures as cf, threading, velmora
            gate, started = threading.Event(), threading.Barrier(2)
            def held():
                started.wait(30)
                return gate.wait(30)
            capped = velmora.Executor(max_workers=1)
            running = capped.submit(held)
            started.wait(30)
            in_backlog = [capped.submit(abs, -i) for i in range(3)]
            # More calls than places: the last ones wait in the pool's queues.
            uncapped = velmora.Executor()
            blocked = [uncapped.submit(gate.wait, 30) for _ in range(velmora.worker_count() + 4)]
            velmora.shutdown()
            gate.set()
            print(running.result(30), all(f.cancelled() for f in in_backlog))
            done, not_done = cf.wait(blocked, timeout=30)
            print(len(not_done), all(f.cancelled() or f.result() for f in done))
            capped.shutdown(wait=True)
            uncapped.shutdown(wait=True)
            print("shut down")
        """, timeout=DEADLINE)
        assert result.returncode == 0, result.stderr
        assert result.stdout.split("\n") == ["True True", "0 True", "shut down", ""]
