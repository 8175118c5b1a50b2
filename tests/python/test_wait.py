"""Blocking waits from synchronous code: handle.wait, velmora.wait, velmora.as_completed."""

import re
import threading

import pytest

import _velmora_sys as vs
import velmora
from child_interpreter import run_child
from task_helpers import DEADLINE, busy_pool, wait_done

KINDS = [
    pytest.param(lambda: vs.spawn_native_pipeline(b"abc", 0), bytes(32), id="native"),
    pytest.param(lambda: vs.spawn_callable(divmod, (7, 2)), (3, 1), id="callable"),
    pytest.param(lambda: vs.batch_spawn_native_pipeline([b"", b""], 0), [bytes(32)] * 2, id="batch-native"),
    pytest.param(lambda: vs.batch_spawn_callable(divmod, [(7, 2), (9, 4)]), [(3, 1), (2, 1)], id="batch-callable"),
]


@pytest.fixture
def gates():
    """gated(): a callable task that runs until its gate is set; every gate is
    set when the test ends, so no task outlives it."""
    opened = []

    def gated(value=None):
        gate = threading.Event()
        opened.append(gate)

        def body():
            assert gate.wait(DEADLINE)
            return value

        return vs.spawn_callable(body), gate

    yield gated
    for gate in opened:
        gate.set()


def fail_with(error):
    def body():
        raise error
    return body


@pytest.mark.parametrize(("spawn", "expected"), KINDS)
def test_wait_times_out_while_pending_then_returns_true(spawn, expected):
    with busy_pool():
        task = spawn()
        assert task.wait(0.01) is False
        assert task.wait(0) is False
        assert not task.done()
    assert task.wait() is True
    assert task.result() == expected
    assert task.wait(0) is True


def test_every_thread_waiting_on_one_handle_wakes(gates):
    task, gate = gates("shared")
    woke = []
    waiters = [threading.Thread(target=lambda: woke.append(task.wait(DEADLINE))) for _ in range(8)]
    for waiter in waiters:
        waiter.start()
    gate.set()
    for waiter in waiters:
        waiter.join(DEADLINE)
    assert woke == [True] * 8


def test_a_timed_out_wait_leaves_later_waits_and_callbacks_working(gates):
    task, gate = gates("late")
    for _ in range(100):
        assert task.wait(0.0001) is False
    called = threading.Event()
    task.add_done_callback(called.set)
    gate.set()
    assert task.wait(DEADLINE)
    assert called.wait(DEADLINE)


@pytest.mark.parametrize(("timeout", "error", "message"), [
    ("soon", TypeError, "must be real number, not str"),
    (float("nan"), ValueError, "timeout must not be NaN"),
])
def test_wait_rejects_a_bad_timeout_even_when_complete(timeout, error, message):
    task = wait_done(vs.spawn_callable(int))
    with pytest.raises(error, match=message) as info:
        task.wait(timeout)
    if error is TypeError:
        assert info.value.__notes__ == ["while processing 'timeout'"]


def test_negative_and_huge_timeouts(gates):
    task, gate = gates()
    assert task.wait(-5) is False
    gate.set()
    assert task.wait(1e300) is True


def test_module_wait_return_conditions(gates):
    quick = wait_done(vs.spawn_callable(int))
    slow, _ = gates()
    failed = wait_done(vs.spawn_callable(fail_with(ValueError("x"))))
    token = vs.CancellationToken()
    token.cancel()
    cancelled = wait_done(vs.spawn_callable(token.throw_if_cancelled))

    assert velmora.wait([quick, slow], return_when=velmora.FIRST_COMPLETED) == ({quick}, {slow})
    assert velmora.wait([quick, slow], timeout=0.01) == ({quick}, {slow})
    assert velmora.wait([failed, slow], return_when=velmora.FIRST_EXCEPTION) == ({failed}, {slow})
    # Cancellation is not a failure: FIRST_EXCEPTION waits on, here until the timeout.
    assert velmora.wait([cancelled, slow], timeout=0.01, return_when=velmora.FIRST_EXCEPTION) == (
        {cancelled}, {slow})
    assert velmora.wait([]) == (set(), set())


def test_module_wait_for_all_wakes_on_the_last_completion(gates):
    first, first_gate = gates(1)
    second, second_gate = gates(2)
    threading.Timer(0.05, first_gate.set).start()
    threading.Timer(0.1, second_gate.set).start()
    done, not_done = velmora.wait([first, second, first, vs.batch_spawn_native_pipeline([b"x"], 0)])
    assert len(done) == 3 and not not_done
    assert (first.result(), second.result()) == (1, 2)


@pytest.mark.parametrize(("call", "error", "message"), [
    (lambda: velmora.wait([vs.spawn_callable(int), 1]), TypeError, "expected velmora task handles, got 'int' object"),
    (lambda: velmora.wait([], return_when="SOMETIMES"), ValueError, "Invalid return condition: 'SOMETIMES'"),
    (lambda: next(velmora.as_completed(5)), TypeError, "'int' object is not iterable"),
])
def test_module_wait_argument_errors(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()


def test_as_completed_yields_in_completion_order_finished_first(gates):
    finished = wait_done(vs.spawn_callable(int))
    a, gate_a = gates("a")
    b, gate_b = gates("b")
    c, gate_c = gates("c")
    stream = velmora.as_completed([a, b, c, finished, a], timeout=DEADLINE)
    assert next(stream) is finished
    for gate, task in ((gate_b, b), (gate_c, c), (gate_a, a)):
        gate.set()
        assert next(stream) is task
    assert list(stream) == []


def test_as_completed_times_out_after_yielding_what_finished(gates):
    finished = wait_done(vs.spawn_callable(int))
    slow, _ = gates()
    stream = velmora.as_completed([slow, finished], timeout=0.05)
    assert next(stream) is finished
    with pytest.raises(TimeoutError, match=re.escape("1 (of 2) tasks unfinished")):
        next(stream)


WAITS = {
    "handle.wait": "task.wait()",
    "velmora.wait": "velmora.wait([task])",
    "as_completed": "list(velmora.as_completed([task]))",
}


@pytest.mark.parametrize("registered", [False, True], ids=["plain", "registered"])
@pytest.mark.parametrize("wait_call", WAITS.values(), ids=WAITS.keys())
def test_ctrl_c_interrupts_a_wait_on_the_main_thread(wait_call, registered):
    # On one worker a second task stays queued (in the main thread's own queue
    # when it is registered): a wait that ran it would hand it the
    # KeyboardInterrupt as its outcome instead of raising it.
    out = run_child(f"""
        import contextlib, os, signal, threading, velmora, _velmora_sys as vs
        signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started with SIGINT ignored
        gate = threading.Event()
        with vs.register_worker() if {registered} else contextlib.nullcontext():
            task = vs.spawn_callable(gate.wait)
            queued = vs.spawn_callable(gate.wait, (60,))
            threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
            try:
                {wait_call}
            except KeyboardInterrupt:
                print("interrupted", task.done())
            gate.set()
            print(task.wait(60), queued.wait(60), queued.result())
    """, env={"VELMORA_WORKERS": "1"})
    assert out.split() == ["interrupted", "False", "True", "True", "True"]


def test_a_wait_for_a_queued_task_inside_the_pool_does_not_deadlock():
    # One worker: the inner task sits in the outer task's own queue, and the
    # registered thread's task in the main thread's queue.
    out = run_child("""
        import _velmora_sys as vs
        outer = vs.spawn_callable(lambda: vs.spawn_callable(lambda: 42).wait() and "inner ran")
        print(outer.wait(60), outer.result())
        with vs.register_worker():
            own = vs.spawn_callable(lambda: "own queue")
            print(own.wait(60), own.result())
    """, env={"VELMORA_WORKERS": "1"})
    assert out.splitlines() == ["True inner ran", "True own queue"]


def test_repr_shows_the_class_and_state(gates):
    pending, _ = gates()
    token = vs.CancellationToken()
    token.cancel()
    cases = [
        (pending, "CallableTask", "pending"),
        (vs.spawn_callable(int), "CallableTask", "done"),
        (vs.spawn_callable(fail_with(KeyError("k"))), "CallableTask", "failed raised KeyError"),
        (vs.spawn_callable(token.throw_if_cancelled), "CallableTask", "cancelled"),
        (vs.spawn_native_pipeline(b"", 0), "NativeTask", "done"),
        (vs.batch_spawn_native_pipeline([b""], 0), "BatchNativeTask", "done"),
        (vs.batch_spawn_callable(divmod, [(1, 1), (1, 0)]), "BatchCallableTask", "failed raised ZeroDivisionError"),
    ]
    for task, cls, state in cases:
        if state != "pending":
            wait_done(task)
        assert re.fullmatch(rf"<velmora\.{cls} at 0x[0-9a-f]+ state={state}>", repr(task)), repr(task)
