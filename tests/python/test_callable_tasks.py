import threading

import pytest

import _velmora_sys as vs
from task_helpers import busy_pool, panic_exception_type, wait_done, wait_until


def record(*args, **kwargs):
    return args, kwargs


@pytest.mark.parametrize(
    ("spawn_args", "spawn_kwargs", "expected"),
    [
        ((record,), {}, ((), {})),
        ((record, (1, 2), {"x": 3}), {}, ((1, 2), {"x": 3})),
        ((record,), {"kwargs": {"x": 3}}, ((), {"x": 3})),
        ((record, (1,)), {}, ((1,), {})),
        ((record, None, None), {}, ((), {})),
        ((), {"func": record, "args": (5,), "kwargs": {"y": 6}}, ((5,), {"y": 6})),
    ],
)
def test_arguments_reach_the_callable(spawn_args, spawn_kwargs, expected):
    task = wait_done(vs.spawn_callable(*spawn_args, **spawn_kwargs))
    assert task.result() == expected


def test_tuple_and_dict_subclasses_are_accepted():
    class Args(tuple):
        pass

    class Kwargs(dict):
        pass

    task = wait_done(vs.spawn_callable(record, Args((1,)), Kwargs(z=2)))
    assert task.result() == ((1,), {"z": 2})


def test_value_is_the_same_object_every_time():
    value = object()
    task = wait_done(vs.spawn_callable(lambda: value))
    assert task.result() is value and task.result() is value
    assert task.done() is True


def test_tuple_value_is_not_spread_into_stop_iteration():
    task = wait_done(vs.spawn_callable(lambda: (1, 2)))
    with pytest.raises(StopIteration) as stop:
        next(task)
    assert stop.value.value == (1, 2)


@pytest.mark.parametrize("error", [ValueError("bad"), KeyboardInterrupt(), SystemExit(3)])
def test_raised_exception_is_stored_and_raised_unchanged(error):
    def fail():
        raise error

    task = wait_done(vs.spawn_callable(fail))
    for _ in range(2):
        with pytest.raises(type(error)) as info:
            task.result()
        assert info.value is error
    with pytest.raises(type(error)) as info:
        next(task)
    assert info.value is error


def test_non_callable_fails_the_task():
    task = wait_done(vs.spawn_callable(42))
    with pytest.raises(TypeError, match="'int' object is not callable"):
        task.result()


def test_panic_exception_from_the_callable_becomes_panic_in_task():
    panic_type = panic_exception_type()

    def panics():
        raise panic_type("boom from python")

    task = wait_done(vs.spawn_callable(panics))
    with pytest.raises(vs.PanicInTask) as info:
        task.result()
    assert str(info.value) == "boom from python"


@pytest.mark.parametrize(
    ("kwargs", "expected", "parameter"),
    [
        ({"args": [1, 2]}, "'list' object is not an instance of 'tuple'", "args"),
        ({"kwargs": [("x", 1)]}, "'list' object is not an instance of 'dict'", "kwargs"),
        ({"args": [1], "kwargs": 5}, "'list' object is not an instance of 'tuple'", "args"),
    ],
)
def test_argument_conversion_errors_call_nothing(kwargs, expected, parameter):
    called = []
    with pytest.raises(TypeError) as info:
        vs.spawn_callable(lambda *a, **k: called.append(1), **kwargs)
    assert str(info.value) == expected
    assert info.value.__notes__ == [f"while processing '{parameter}'"]
    wait_done(vs.spawn_callable(lambda: None))  # anything wrongly queued before it has run by now
    assert called == []


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((), {}, "spawn_callable() missing 1 required positional argument: 'func'"),
        ((len, (), {}, 4), {}, "spawn_callable() takes from 1 to 3 positional arguments but 4 were given"),
        ((len,), {"func": len}, "spawn_callable() got multiple values for argument 'func'"),
        ((len,), {"arg": ()}, "spawn_callable() got an unexpected keyword argument 'arg'"),
    ],
)
def test_argument_count_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        vs.spawn_callable(*args, **kwargs)
    assert str(info.value) == message


def test_incomplete_task_answers_without_waiting():
    with busy_pool():
        task = vs.spawn_callable(lambda: 42)
        with pytest.raises(RuntimeError, match="^task not completed$"):
            task.result()
        assert task.done() is False and next(task) is None
    assert wait_done(task).result() == 42


def test_callback_sees_the_result_on_the_worker_that_ran_the_callable():
    seen = {}
    finished = threading.Event()

    def work():
        seen["work"] = threading.get_ident()
        return "value"

    def callback(task):
        seen["callback"] = threading.get_ident()
        seen["result"] = task.result()
        finished.set()

    with busy_pool():
        task = vs.spawn_callable(work)
        task.add_done_callback(callback)
    assert finished.wait(60)
    assert seen["callback"] == seen["work"] != threading.get_ident()
    assert seen["result"] == "value"


def test_thread_local_data_persists_on_each_worker():
    # Each worker attaches with the same thread state for every task, so its
    # threading.local() keeps counting across tasks.
    local = threading.local()

    def count():
        local.n = getattr(local, "n", 0) + 1
        return threading.get_ident(), local.n

    tasks = [vs.spawn_callable(count) for _ in range(400)]
    per_thread = {}
    for task in tasks:
        ident, n = wait_done(task).result()
        per_thread.setdefault(ident, []).append(n)
    assert max(len(counts) for counts in per_thread.values()) > 1
    for counts in per_thread.values():
        assert sorted(counts) == list(range(1, len(counts) + 1))


def test_outcome_dropped_on_a_worker_is_released_at_a_later_entry():
    # With the handle gone first, the worker drops the last reference to the
    # stored value after it detached: the release is deferred, then done by
    # the next thread that enters the module.
    import weakref

    class Value:
        pass

    refs = []

    def make():
        value = Value()
        refs.append(weakref.ref(value))
        return value

    with busy_pool():
        vs.spawn_callable(make)  # the handle is dropped at once
    wait_until(lambda: refs and (vs.worker_count(), refs[0]())[1] is None)


@pytest.mark.parametrize("kind", ["single", "batch"])
def test_task_spawned_by_a_registered_thread_runs_once(kind):
    # Queued on the registered thread's own queue: its run_until_idle runs it
    # with the interpreter already held, unless a pool thread steals it first.
    calls = []

    def work(i=0):
        calls.append(i)
        return i

    with vs.register_worker() as worker:
        if kind == "single":
            task = vs.spawn_callable(work, (7,))
        else:
            task = vs.batch_spawn_callable(work, [(i,) for i in range(50)])
        worker.run_until_idle()
    wait_done(task)
    assert task.result() == (7 if kind == "single" else list(range(50)))
    assert sorted(calls) == ([7] if kind == "single" else list(range(50)))
