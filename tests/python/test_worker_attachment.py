"""Pool threads attach to the interpreter for Python work, keeping one thread state each."""

from child_interpreter import run_child


def test_a_pool_thread_keeps_its_thread_state_between_jobs():
    # One worker runs every job: its threading.local() data and identity persist.
    out = run_child("""
        import threading, time, _velmora_sys as m
        m.configure(1)
        local = threading.local()
        def job(i):
            local.seen = getattr(local, "seen", []) + [i]
            return threading.get_ident(), list(local.seen)
        results = []
        for i in range(3):
            task = m.spawn_callable(job, (i,))
            deadline = time.monotonic() + 60
            while not task.done() and time.monotonic() < deadline:
                time.sleep(0.001)
            results.append(task.result())
        idents = {ident for ident, _ in results}
        print(len(idents), idents != {threading.get_ident()}, results[-1][1])
    """)
    assert out.split() == ["1", "True", "[0,", "1,", "2]"]


def test_references_dropped_by_a_detached_worker_are_released_by_the_next_entry():
    out = run_child("""
        import gc, time, weakref, _velmora_sys as m
        class Payload:
            pass
        payload = Payload()
        ref = weakref.ref(payload)
        task = m.spawn_callable(lambda p: None, (payload,))
        del payload
        deadline = time.monotonic() + 60
        while ref() is not None and time.monotonic() < deadline:
            m.worker_count()  # any entry point drains what workers deferred
            gc.collect()
            time.sleep(0.001)
        print(task.done(), ref() is None)
    """)
    assert out.split() == ["True", "True"]
