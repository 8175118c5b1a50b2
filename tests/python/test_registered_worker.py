"""register_worker and RegisteredWorker: ids, running queued work by hand, deregistration, thread binding."""

import threading

import pytest

import _velmora_sys as m
from child_interpreter import run_child

UNSENDABLE = "velmora_sys::PyRegisteredWorker is unsendable, but sent to another thread"
DROPPED = "velmora_sys::PyRegisteredWorker is unsendable, but is being dropped on another thread"


@pytest.fixture
def worker():
    w = m.register_worker()
    yield w
    w.deregister()


def on_another_thread(fn):
    """Calls fn on a new thread; returns ("value", v) or ("error", type, text).

    Only the error's type and text come back: the exception's traceback would
    keep `fn` (and so the worker) alive until a garbage collection on some
    other thread, which would then drop the worker there.
    """
    outcome = []

    def run():
        try:
            outcome.append(("value", fn()))
        except BaseException as error:  # PanicException derives from BaseException
            outcome.append(("error", type(error), str(error)))

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return outcome[0]


@pytest.mark.parametrize("kind", ["native", "NATIVE", "Bilingual", "bilingual"])
def test_kinds_are_matched_after_lower_casing(kind):
    w = m.register_worker(kind)
    assert w.worker_id() >= 1
    w.deregister()


def test_invalid_kind_raises_and_does_not_start_the_pool():
    out = run_child("""
        import _velmora_sys as m
        for kind in ("Foo", "NATİVE"):
            try:
                m.register_worker(kind)
            except m.RegistrationError as e:
                print(e)
        print(m.worker_count())
    """)
    assert out.splitlines() == [
        "invalid worker kind: 'foo', expected 'bilingual' or 'native'",
        "invalid worker kind: 'nati̇ve', expected 'bilingual' or 'native'",  # full Unicode lower-casing
        "None",
    ]


def test_register_worker_starts_the_pool():
    out = run_child("""
        import _velmora_sys as m
        w = m.register_worker(kind="native")
        print(m.worker_count() == m.default_worker_count())
        w.deregister()
    """)
    assert out.split() == ["True"]


def test_ids_are_distinct_and_positive(worker):
    other = m.register_worker()
    try:
        ids = worker.worker_id(), other.worker_id()
        assert all(isinstance(i, int) and i >= 1 for i in ids)
        assert ids[0] != ids[1]
    finally:
        other.deregister()


def test_idle_worker_finds_nothing(worker):
    assert worker.run_one() is False
    assert worker.run_until_idle() is None


def test_deregistered_state():
    w = m.register_worker()
    assert w.deregister() is None
    assert w.deregister() is None
    for method in (w.worker_id, w.run_one, w.run_until_idle):
        with pytest.raises(m.RegistrationError, match="^worker has already been deregistered$"):
            method()


def test_with_statement_binds_the_object_and_deregisters():
    w = m.register_worker()
    with w as bound:
        assert bound is w
        assert w.worker_id() >= 1
    with pytest.raises(m.RegistrationError):
        w.run_one()
    w2 = m.register_worker()
    with pytest.raises(ValueError, match="inside"):
        with w2:
            raise ValueError("inside")
    with pytest.raises(m.RegistrationError):
        w2.worker_id()


@pytest.mark.parametrize("method", ["worker_id", "run_one", "run_until_idle", "deregister", "__enter__", "__exit__"])
def test_use_from_another_thread_is_a_panic(worker, method):
    kind, error_type, text = on_another_thread(getattr(worker, method))
    assert kind == "error"
    assert error_type.__name__ == "PanicException"
    assert error_type.__bases__ == (BaseException,)
    assert UNSENDABLE in text
    assert worker.worker_id() >= 1  # untouched, still registered


def test_drop_on_another_thread_reports_and_leaves_the_worker_registered():
    # While the leaked registration stays in the registry, shutdown() waits
    # its full bound (a lower bound on time, robust on a slow machine).
    out = run_child("""
        import sys, threading, time, _velmora_sys as m
        reports = []
        sys.unraisablehook = lambda u: reports.append((u.exc_type.__name__, str(u.exc_value)))
        holder = [m.register_worker()]
        t = threading.Thread(target=holder.clear)
        t.start()
        t.join()
        print(reports)
        start = time.monotonic()
        m.shutdown()
        print(time.monotonic() - start >= 0.45)
    """)
    assert out.splitlines() == [repr([("RuntimeError", DROPPED)]), "True"]


# Jobs queued on this thread's own queue: with the pool shut down, nobody
# steals them, so only run_one/run_until_idle of this thread can run them.
QUEUE_BY_HAND = """
    import _velmora_sys as m
    worker = m.register_worker()
    m.shutdown()
    log = []
    async def job(i):
        return i
    def done(result, error):
        log.append((result, error))
"""


def test_running_queued_work_by_hand():
    out = run_child(QUEUE_BY_HAND + """
    for i in range(3):
        m.spawn_coroutine(job(i), done)
    print(log)
    print(worker.run_one(), log)
    print(worker.run_until_idle(), log)
    print(worker.run_one())
    worker.deregister()
    """)
    assert out.splitlines() == [
        "[]",
        "True [(0, None)]",
        "None [(0, None), (1, None), (2, None)]",
        "False",
    ]


def test_deregistering_with_queued_jobs_hands_them_on():
    out = run_child(QUEUE_BY_HAND + """
    for i in range(2):
        m.spawn_coroutine(job(i), done)
    worker.deregister()
    print(log)
    successor = m.register_worker()
    successor.run_until_idle()
    print(sorted(log))
    successor.deregister()
    """)
    assert out.splitlines() == ["[]", "[(0, None), (1, None)]"]


def test_deregister_from_inside_a_job_run_by_the_same_object_is_already_borrowed():
    out = run_child(QUEUE_BY_HAND + """
    async def deregisters():
        for call in (worker.deregister, lambda: worker.__exit__(None, None, None)):
            try:
                call()
            except RuntimeError as e:
                log.append(str(e))
        return worker.worker_id()
    m.spawn_coroutine(deregisters(), done)
    print(worker.run_one())
    print(log[:2], log[2][0] >= 1)
    worker.deregister()
    """)
    assert out.splitlines() == ["True", "['Already borrowed', 'Already borrowed'] True"]


def test_ctrl_c_while_running_jobs_by_hand_reaches_the_caller():
    # The signal is raised inside each job, as Ctrl-C arriving while it runs;
    # the job keeps the KeyboardInterrupt as its outcome, and the call that
    # ran it raises it too. run_until_idle stops at the interrupted job.
    out = run_child(QUEUE_BY_HAND + """
    import signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started with SIGINT ignored

    def interrupted(*args):
        signal.raise_signal(signal.SIGINT)
        return "not reached"

    async def interrupted_coroutine():
        return interrupted()

    def by_hand(run):
        try:
            run()
            return "returned"
        except KeyboardInterrupt:
            return "KeyboardInterrupt"

    def outcome(task):
        try:
            return task.result()
        except KeyboardInterrupt:
            return "KeyboardInterrupt"

    task = m.spawn_callable(interrupted)
    print("callable", by_hand(worker.run_one), outcome(task))

    batch = m.batch_spawn_callable(interrupted, [()])
    print("batch", by_hand(worker.run_one), outcome(batch))

    m.spawn_coroutine(interrupted_coroutine(), done)
    print("coroutine", by_hand(worker.run_one), type(log.pop()[1]).__name__)

    sys.unraisablehook = lambda report: log.append(type(report.exc_value).__name__)
    fired = m.spawn_callable(int)
    fired.add_done_callback(interrupted)
    print("callback", by_hand(worker.run_one), log.pop())

    first, second = m.spawn_callable(interrupted), m.spawn_callable(int)
    print("run_until_idle", by_hand(worker.run_until_idle), first.done(), second.done())
    print("again", by_hand(worker.run_until_idle), second.result())
    worker.deregister()
    """)
    assert out.splitlines() == [
        "callable KeyboardInterrupt KeyboardInterrupt",
        "batch KeyboardInterrupt KeyboardInterrupt",
        "coroutine KeyboardInterrupt KeyboardInterrupt",
        "callback KeyboardInterrupt KeyboardInterrupt",
        "run_until_idle KeyboardInterrupt True False",
        "again returned 0",
    ]


def test_worker_of_a_thread_that_ended_registered_is_not_fooled_by_a_reused_thread_id():
    # The only pool thread is held, so the ended thread's ten tasks can run only
    # once it is released: they must not be stranded by the drop in between.
    out = run_child("""
        import sys, threading, time, _velmora_sys as m
        reports = []
        sys.unraisablehook = lambda u: reports.append(str(u.exc_value))
        m.configure(1)
        gate = threading.Event()
        held = m.spawn_callable(gate.wait)
        holder, log, idents = [], [], []
        def register_spawn_and_end():
            idents.append(threading.get_ident())
            holder.append(m.register_worker())
            for i in range(10):
                m.spawn_callable(log.append, (i,))
        def use_then_drop():
            idents.append(threading.get_ident())  # often the ended thread's id again
            try:
                holder[0].worker_id()
            except BaseException as error:
                print(type(error).__name__, "sent to another thread" in str(error))
            holder.clear()
        for body in (register_spawn_and_end, use_then_drop):
            thread = threading.Thread(target=body)
            thread.start()
            thread.join()
        gate.set()
        end = time.monotonic() + 60
        while len(log) < 10 and time.monotonic() < end:
            time.sleep(0.001)
        print(sorted(log), reports)
    """)
    assert out.splitlines() == ["PanicException True", f"{list(range(10))} []"]
