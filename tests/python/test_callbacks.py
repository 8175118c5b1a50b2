import gc
import threading

import pytest

import _velmora_sys as vs
from child_interpreter import child_process
from task_helpers import busy_pool, unraisable_reports, wait_done, wait_until


def spawn_each_kind():
    return [
        vs.spawn_native_pipeline(b"x"),
        vs.spawn_callable(int),
        vs.batch_spawn_native_pipeline([b"x", b"y"]),
        vs.batch_spawn_callable(int, [(), ()]),
    ]


@pytest.mark.parametrize("completed_first", [False, True], ids=["pending", "completed"])
def test_callback_signatures(completed_first):
    calls = []

    def no_parameters():
        calls.append("none")

    def one_parameter(task):
        calls.append(task)

    def any_arguments(*args, **kwargs):
        calls.append((args, kwargs))

    def run(tasks):
        for task in tasks:
            for cb in (no_parameters, one_parameter, any_arguments):
                assert task.add_done_callback(cb=cb) is None

    if completed_first:
        tasks = [wait_done(t) for t in spawn_each_kind()]
        run(tasks)
    else:
        with busy_pool():
            tasks = spawn_each_kind()
            run(tasks)
        wait_until(lambda: len(calls) == 3 * len(tasks))
    expected = []
    for task in tasks:
        expected += ["none", task, ((), {})]
    if completed_first:
        assert calls == expected
    else:
        # per task, in registration order (tasks may complete in any order)
        for task in tasks:
            own = [c for c in calls if c is task]
            assert own == [task]
        assert sorted(map(repr, calls)) == sorted(map(repr, expected))


def test_registration_order_and_exactly_once_before_completion():
    order = []
    with busy_pool():
        task = vs.spawn_callable(int)
        for i in range(50):
            task.add_done_callback(lambda i=i: order.append(i))
    wait_until(lambda: len(order) == 50)
    wait_done(vs.spawn_callable(int))
    assert order == list(range(50))


def test_completed_task_calls_back_on_the_calling_thread_before_returning():
    task = wait_done(vs.spawn_callable(int))
    where = []
    task.add_done_callback(lambda: where.append(threading.get_ident()))
    assert where == [threading.get_ident()]


def test_pending_callback_keeps_the_handle_alive():
    received = []
    with busy_pool():
        task = vs.spawn_callable(lambda: "kept")
        task.add_done_callback(lambda t: received.append(t.result()))
        del task
        gc.collect()
    wait_until(lambda: received == ["kept"])


def test_exactly_once_while_tasks_complete_under_racing_registrations():
    threads, per_thread, tasks_count = 4, 20, 200
    counts = {}
    lock = threading.Lock()

    def bump(key):
        with lock:
            counts[key] = counts.get(key, 0) + 1

    tasks = [vs.spawn_native_pipeline(bytes(i), 200) for i in range(tasks_count)]
    start = threading.Barrier(threads)

    def register(t):
        start.wait()
        for k in range(per_thread):
            for n, task in enumerate(tasks):
                task.add_done_callback(lambda n=n, k=k: bump((n, t, k)))

    workers = [threading.Thread(target=register, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for task in tasks:
        wait_done(task)
    total = threads * per_thread * tasks_count
    wait_until(lambda: len(counts) == total)
    assert set(counts.values()) == {1}


CALLBACK_ERRORS = r"""
import threading, time, _velmora_sys as vs

def wait(task):
    while not task.done():
        time.sleep(0.001)

release = threading.Event()
blockers = []
def hold():
    release.wait(60)
# a pending task whose callbacks fire on a worker thread
first = vs.spawn_callable(int); wait(first)
blockers = [vs.spawn_callable(hold) for _ in range(vs.worker_count())]
time.sleep(0)
task = vs.spawn_callable(lambda: 7)

def value_error():
    raise ValueError("callback failed on purpose")

def looks_like_missing_argument():
    raise TypeError("f() missing 1 required positional argument: 'x'")

def needs_two(a, b):
    pass

def exits():
    raise SystemExit(5)

def interrupts():
    raise KeyboardInterrupt("from a callback")

survivors = []
for cb in (value_error, lambda: survivors.append("after value error"), looks_like_missing_argument,
           42, needs_two, exits, interrupts, lambda: survivors.append("after exit")):
    assert task.add_done_callback(cb) is None
release.set()
for b in blockers:
    wait(b)
wait(task)
deadline = time.monotonic() + 60
while len(survivors) < 2 and time.monotonic() < deadline:
    time.sleep(0.001)
# a completed task calls back on this thread, before add_done_callback returns
task.add_done_callback(interrupts)
task.add_done_callback(exits)
print(survivors, task.result())
"""


def test_callback_errors_are_reported_and_the_program_ends_normally():
    out = child_process(CALLBACK_ERRORS)
    # Neither the SystemExit nor the KeyboardInterrupt of a callback is obeyed
    # or left behind as an unhandled interrupt (which would end the process by
    # SIGINT at exit).
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['after value error', 'after exit'] 7"
    err = out.stderr
    assert err.count("Exception ignored in done callback") == 8
    assert "ValueError: callback failed on purpose" in err
    # retried with the handle: the retry's error is reported, naming the first
    assert "looks_like_missing_argument() takes 0 positional arguments but 1 was given" in err
    assert ("after calling it without arguments raised TypeError: f() missing 1 required positional argument: "
            "'x'") in err
    assert "'int' object is not callable" in err
    assert "needs_two() missing 1 required positional argument: 'b'" in err
    assert err.count("SystemExit: 5") == 2
    assert err.count("KeyboardInterrupt: from a callback") == 2


def helper(x):
    pass


def calls_helper_wrongly():
    helper()


@pytest.mark.parametrize("completed_first", [False, True], ids=["fired-by-the-job", "called-at-once"])
def test_callback_errors_go_to_the_unraisable_hook(completed_first):
    def fails():
        raise ValueError("from the callback")

    with unraisable_reports() as reports:
        if completed_first:
            task = wait_done(vs.spawn_callable(int))
            task.add_done_callback(fails)
            task.add_done_callback(calls_helper_wrongly)
        else:
            with busy_pool():
                task = vs.spawn_callable(int)
                task.add_done_callback(fails)
                task.add_done_callback(calls_helper_wrongly)
            wait_until(lambda: len(reports) == 2)
    (message, error), (retry_message, retry_error) = reports
    assert message == f"Exception ignored in done callback {fails!r}"
    assert type(error) is ValueError
    # The body's own TypeError triggered the retry with the handle; the retry's
    # error carries it as its context, and the report names it.
    assert str(retry_error) == "calls_helper_wrongly() takes 0 positional arguments but 1 was given"
    body_error = retry_error.__context__
    assert type(body_error) is TypeError
    assert str(body_error) == "helper() missing 1 required positional argument: 'x'"
    assert retry_message == (f"Exception ignored in done callback {calls_helper_wrongly!r}, called with the task "
                             f"after calling it without arguments raised TypeError: {body_error}")
