import collections
import os
import sys
import threading

import pytest

import _velmora_sys as vs
from child_interpreter import child_process, run_child
from task_helpers import DEADLINE, busy_pool, panic_exception_type, wait_done, wait_until


def test_native_batch_matches_the_transform_in_input_order():
    payloads = [bytes([i % 256]) * i for i in range(300)]
    task = wait_done(vs.batch_spawn_native_pipeline(payloads, 37))
    assert task.result() == [vs.native_pipeline_transform(p, 37) for p in payloads]


def test_native_batch_accepts_bytearray_and_integer_sequences():
    class Small:
        def __index__(self):
            return 99

    expected = vs.native_pipeline_transform(b"abc")
    items = [b"abc", bytearray(b"abc"), [97, 98, 99], (97, 98, Small()), range(97, 100)]
    task = wait_done(vs.batch_spawn_native_pipeline(tuple(items)))
    assert task.result() == [expected] * len(items)


@pytest.mark.parametrize(
    ("payloads", "error", "message"),
    [
        (b"abc", TypeError, "'int' object is not an instance of 'Sequence'"),
        ("abc", TypeError, None),
        ([b"ok", "abc"], TypeError, None),
        ({b"abc"}, TypeError, "'set' object is not an instance of 'Sequence'"),
        ((b for b in [b"abc"]), TypeError, "'generator' object is not an instance of 'Sequence'"),
        (None, TypeError, "'None' is not an instance of 'Sequence'"),
        ([[1, 2, 300]], OverflowError, "out of range integral type conversion attempted"),
        ([[1, -1]], OverflowError, "out of range integral type conversion attempted"),
        ([[1.5]], TypeError, None),
    ],
)
def test_native_batch_conversion_errors(payloads, error, message):
    with pytest.raises(error) as info:
        vs.batch_spawn_native_pipeline(payloads)
    assert info.value.__notes__ == ["while processing 'payloads'"]
    if message is not None:
        assert str(info.value) == message


def test_native_batch_payloads_are_converted_before_rounds():
    with pytest.raises(TypeError) as info:
        vs.batch_spawn_native_pipeline("abc", -1)
    assert info.value.__notes__ == ["while processing 'payloads'"]
    with pytest.raises(OverflowError) as info:
        vs.batch_spawn_native_pipeline([b"abc"], -1)
    assert info.value.__notes__ == ["while processing 'rounds'"]


def test_callable_batch_results_in_input_order():
    task = wait_done(vs.batch_spawn_callable(pow, [(2, i) for i in range(1000)]))
    assert task.result() == [2**i for i in range(1000)]


def test_callable_batch_values_are_the_returned_objects():
    values = [object() for _ in range(20)]
    task = wait_done(vs.batch_spawn_callable(lambda i: values[i], [(i,) for i in range(20)]))
    assert all(a is b for a, b in zip(task.result(), values))
    with pytest.raises(StopIteration) as stop:
        next(task)
    assert all(a is b for a, b in zip(stop.value.value, values))


def test_callable_batch_raises_the_lowest_index_exception():
    errors = {i: ValueError(i) for i in (2, 5)}
    calls = []

    def f(i):
        calls.append(i)
        if i in errors:
            raise errors[i]
        return i

    task = wait_done(vs.batch_spawn_callable(f, [(i,) for i in range(8)]))
    for _ in range(2):
        with pytest.raises(ValueError) as info:
            task.result()
        assert info.value is errors[2]
    assert sorted(calls) == list(range(8))  # a failing item does not stop the others


def test_callable_batch_panic_fails_the_whole_batch():
    panic_type = panic_exception_type()

    def f(i):
        if i == 3:
            raise panic_type("chunk went down")
        return i

    task = wait_done(vs.batch_spawn_callable(f, [(i,) for i in range(10)]))
    with pytest.raises(vs.PanicInTask, match="^chunk went down$"):
        task.result()


@pytest.mark.parametrize(
    ("args_list", "message"),
    [
        ("ab", None),
        ([1, 2], "'int' object is not an instance of 'tuple'"),
        ([(1,), [2]], "'list' object is not an instance of 'tuple'"),
        (5, "'int' object is not an instance of 'Sequence'"),
    ],
)
def test_callable_batch_conversion_errors(args_list, message):
    with pytest.raises(TypeError) as info:
        vs.batch_spawn_callable(print, args_list)
    assert info.value.__notes__ == ["while processing 'args_list'"]
    if message is not None:
        assert str(info.value) == message


def test_callable_batch_iteration_error_propagates():
    class Broken:
        def __len__(self):
            raise RuntimeError("no length")  # only a hint: ignored

        def __getitem__(self, i):
            if i == 2:
                raise KeyError("iteration broke")
            return (i,)

    with pytest.raises(KeyError) as info:
        vs.batch_spawn_callable(print, Broken())
    assert info.value.__notes__ == ["while processing 'args_list'"]


def test_callable_batch_requires_both_arguments():
    with pytest.raises(TypeError) as info:
        vs.batch_spawn_callable(print)
    assert str(info.value) == "batch_spawn_callable() missing 1 required positional argument: 'args_list'"


@pytest.mark.parametrize(
    ("spawn", "message"),
    [
        (lambda: vs.batch_spawn_native_pipeline([b"a", b"b"]), "batch task not completed"),
        (lambda: vs.batch_spawn_callable(abs, [(1,), (2,)]), "batch callable task not completed"),
    ],
)
def test_incomplete_batch_answers_without_waiting(spawn, message):
    fired = []
    with busy_pool():
        task = spawn()
        task.add_done_callback(lambda: fired.append(threading.get_ident()))
        with pytest.raises(RuntimeError) as info:
            task.result()
        assert str(info.value) == message
        assert task.done() is False and next(task) is None
    # done() turns true before the callbacks run: wait for the callback itself.
    wait_until(lambda: fired)
    # Fired once, by the worker that finished the last chunk.
    assert len(fired) == 1 and fired[0] != threading.get_ident()


def test_empty_batches_complete_without_starting_the_pool():
    out = child_process(
        """
        import _velmora_sys as vs
        for task in (vs.batch_spawn_native_pipeline([]), vs.batch_spawn_callable(print, ())):
            assert task.done() is True and task.result() == []
            try:
                next(task)
            except StopIteration as stop:
                assert stop.value == []
            seen = []
            task.add_done_callback(lambda t: seen.append(t))
            assert seen == [task]
        print(vs.worker_count())
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "None"


def test_native_batch_input_may_change_after_the_spawn():
    # Items are captured at call time: later changes to the bytearray or the
    # list, and dropping the caller's references, do not reach the chunks.
    mutable = bytearray(b"abc")
    payloads = [b"x" * 1000, mutable, bytes(range(200))]
    expected = [vs.native_pipeline_transform(bytes(p)) for p in payloads]
    with busy_pool():
        task = vs.batch_spawn_native_pipeline(payloads)
        mutable[:] = b"changed"
        payloads.clear()
        del mutable
    assert wait_done(task).result() == expected


class ClaimsLength(list):
    """A list whose __len__ says anything."""

    def __init__(self, items, length):
        super().__init__(items)
        self.length = length

    def __len__(self):
        return self.length


@pytest.mark.parametrize("length", [sys.maxsize, 2**40, 2**70], ids=["maxsize", "2**40", "overflowing"])
def test_a_claimed_length_is_only_a_hint(length, capfd):
    native = vs.batch_spawn_native_pipeline(ClaimsLength([b"a", ClaimsLength([1, 2, 3], length)], length), 3)
    assert wait_done(native).result() == [vs.native_pipeline_transform(b"a", 3),
                                          vs.native_pipeline_transform(bytes([1, 2, 3]), 3)]
    calls = vs.batch_spawn_callable(lambda *args: args, ClaimsLength([(1,), (2, 3)], length))
    assert wait_done(calls).result() == [(1,), (2, 3)]
    assert capfd.readouterr().err == ""  # no panic report


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's shadow memory does not fit under an address-space limit")
def test_an_allocation_that_fails_is_a_memory_error():
    out = run_child("""
        import resource
        import _velmora_sys as vs
        vs.configure(2)  # the pool threads and their stacks exist before the limit
        payload = bytearray(256 << 20)
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), resource.RLIM_INFINITY))
        try:
            vs.batch_spawn_native_pipeline([payload])  # copies the bytearray
        except MemoryError:
            print("MemoryError")
    """)
    assert out.splitlines() == ["MemoryError"]


# -- a blocked call holds back none of its chunk -----------------------------------

BLOCKED_CHUNK_CALLS = 40  # chunks of at least 2 calls at up to 10 workers: call 1 shares call 0's chunk


def calls_behind_a_blocked_one(outcome_of, release_once=lambda finished: len(finished) == BLOCKED_CHUNK_CALLS - 1):
    """Spawns a batch whose call 0 blocks until `release_once(finished calls)`,
    by default until every other call has finished, those of its own chunk
    included; returns the task and how often each call ran. `outcome_of(i)`
    is call i's return value, or raises."""
    release = threading.Event()
    lock = threading.Lock()
    ran = collections.Counter()
    finished = []

    def call(i):
        with lock:
            ran[i] += 1
        try:
            if i == 0:
                release.wait(DEADLINE)
            return outcome_of(i)
        finally:
            with lock:
                finished.append(i)

    task = vs.batch_spawn_callable(call, [(i,) for i in range(BLOCKED_CHUNK_CALLS)])
    # Polled, not waited: a waiter would run chunks nobody started itself.
    wait_until(lambda: release_once(finished))
    assert not task.done()
    release.set()
    return wait_done(task), ran


def raise_at(*indexes):
    def outcome_of(i):
        if i in indexes:
            raise ValueError(i)
        return i * i
    return outcome_of


def test_calls_behind_a_blocked_call_of_their_chunk_run_elsewhere_each_once_in_order():
    task, ran = calls_behind_a_blocked_one(raise_at())
    assert task.result() == [i * i for i in range(BLOCKED_CHUNK_CALLS)]
    assert ran == dict.fromkeys(range(BLOCKED_CHUNK_CALLS), 1)


def test_errors_of_calls_run_behind_a_blocked_one_keep_input_order():
    task, ran = calls_behind_a_blocked_one(raise_at(1, 7, 25))
    with pytest.raises(ValueError) as info:
        task.result()
    assert info.value.args == (1,)
    assert ran == dict.fromkeys(range(BLOCKED_CHUNK_CALLS), 1)


def test_a_panic_behind_a_blocked_call_fails_the_batch_once_that_call_returns():
    panic_type = panic_exception_type()

    def outcome_of(i):
        if i == 1:
            raise panic_type("went down behind a blocked call")
        return i

    # The panic takes the rest of the chunk, which then never runs.
    task, ran = calls_behind_a_blocked_one(outcome_of, lambda finished: 1 in finished)
    with pytest.raises(vs.PanicInTask, match="^went down behind a blocked call$"):
        task.result()
    assert max(ran.values()) == 1


def test_a_chunk_blocked_at_shutdown_still_runs_each_of_its_calls_once():
    # One thread and no stand-ins: whether or not the runner that the blocked
    # chunk offered ever runs, the chunk's own job takes its calls once call 0
    # returns, and the batch's wait ends (done, or withdrawn).
    out = run_child("""
        import threading, time, velmora
        release, entered, ran = threading.Event(), threading.Event(), []

        def call(i):
            if i == 0:
                entered.set()
                release.wait(60)
            ran.append(i)

        batch = velmora.batch_spawn_callable(call, [(i,) for i in range(40)])  # 4 chunks of 10
        assert entered.wait(60)
        velmora.shutdown()  # the worker is busy: returns after its bound
        release.set()
        deadline = time.monotonic() + 60
        while len(ran) < 10 and time.monotonic() < deadline:
            time.sleep(0.001)
        try:
            batch.wait()
        except RuntimeError:
            pass
        print(sorted(ran)[:10] == list(range(10)), len(ran) == len(set(ran)))
    """, env={"VELMORA_WORKERS": "1", "VELMORA_MAX_THREADS": "1"})
    assert out.split() == ["True", "True"]
