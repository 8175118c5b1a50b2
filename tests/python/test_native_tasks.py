import threading

import pytest

import _velmora_sys as vs
from task_helpers import busy_pool, wait_done


@pytest.mark.parametrize(
    ("payload", "rounds"), [(b"abc", 100), (b"", 100), (b"hello world", 13), (bytes(range(256)) * 5, 1000)]
)
def test_result_equals_the_synchronous_transform(payload, rounds):
    task = wait_done(vs.spawn_native_pipeline(payload, rounds))
    assert task.result() == vs.native_pipeline_transform(payload, rounds)


def test_zero_rounds_and_default_rounds():
    assert wait_done(vs.spawn_native_pipeline(b"abc", 0)).result() == bytes(32)
    assert wait_done(vs.spawn_native_pipeline(payload=b"abc")).result() == vs.native_pipeline_transform(b"abc")


def test_result_is_a_fresh_equal_bytes_each_call():
    task = wait_done(vs.spawn_native_pipeline(b"abc"))
    first, second = task.result(), task.result()
    assert type(first) is bytes and len(first) == 32
    assert first == second


def test_incomplete_task_answers_without_waiting():
    with busy_pool():
        task = vs.spawn_native_pipeline(b"abc")
        assert task.done() is False
        with pytest.raises(RuntimeError) as info:
            task.result()
        assert str(info.value) == "task not completed"
        assert next(task) is None
        assert iter(task) is task
    wait_done(task)
    with pytest.raises(StopIteration) as stop:
        next(task)
    assert stop.value.value == vs.native_pipeline_transform(b"abc")


def test_callback_before_completion_runs_on_a_worker_and_after_on_the_caller():
    main = threading.get_ident()
    seen = []
    finished = threading.Event()
    with busy_pool():
        task = vs.spawn_native_pipeline(b"abc")
        task.add_done_callback(lambda: (seen.append(("before", threading.get_ident())), finished.set()))
    assert finished.wait(60)
    assert seen[0][1] != main
    assert task.add_done_callback(lambda t: seen.append(("after", threading.get_ident(), t))) is None
    assert seen[1] == ("after", main, task)


@pytest.mark.parametrize(("payload", "parameter"), [("abc", "payload"), (bytearray(b"abc"), "payload")])
def test_argument_errors_submit_nothing(payload, parameter):
    with pytest.raises(TypeError) as info:
        vs.spawn_native_pipeline(payload)
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


def test_rounds_errors():
    with pytest.raises(OverflowError) as info:
        vs.spawn_native_pipeline(b"abc", -1)
    assert info.value.__notes__ == ["while processing 'rounds'"]


def test_class_surface():
    task = vs.spawn_native_pipeline(b"")
    assert type(task) is vs.NativeTask
    assert vs.NativeTask.__module__ == "builtins"
    assert vs.NativeTask.add_done_callback.__text_signature__ == "($self, cb)"
    assert vs.NativeTask.done.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        vs.NativeTask()
    with pytest.raises(TypeError) as info:
        task.add_done_callback()
    assert str(info.value) == "NativeTask.add_done_callback() missing 1 required positional argument: 'cb'"
