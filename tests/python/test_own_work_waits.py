"""Waits that run their own work: a task that waits for work it spawned always
finishes, at any thread cap, and the work it runs itself runs as on a pool
thread."""

import pytest

from child_interpreter import run_child

AT_THE_CAP = {"VELMORA_WORKERS": "2", "VELMORA_MAX_THREADS": "4"}

# Each waiter spawns its own sub-work and waits for it; more waiters than the
# cap allows threads, so all the threads there can be may block in waits.
WAITERS = {
    "batch.wait": """
        def waiter(i):
            batch = velmora.batch_spawn_callable(leaf, [(i,)] * 8)
            assert batch.wait()
            return sum(batch.result()) // 8
    """,
    "velmora.run": """
        async def fan_out(i):
            return await velmora.spawn_callable(leaf, (i,)) + (await velmora.batch_spawn_callable(leaf, [(i,)]))[0]
        def waiter(i):
            return velmora.run(fan_out(i)) // 2
    """,
    "timed handle.wait": """
        def waiter(i):
            task = velmora.spawn_callable(leaf, (i,))
            assert task.wait(timeout=600)
            return task.result()
    """,
    "velmora.wait": """
        def waiter(i):
            tasks = [velmora.spawn_callable(leaf, (i,)) for _ in range(3)]
            done, _ = velmora.wait(tasks, timeout=600)
            return sum(task.result() for task in done) // 3
    """,
}


@pytest.mark.parametrize("waiter", WAITERS.values(), ids=WAITERS.keys())
def test_tasks_waiting_for_their_own_work_finish_at_the_thread_cap(waiter):
    out = run_child("""
        import time, velmora
        def leaf(i):
            time.sleep(0.01)  # blocks outside any region: keeps its place
            return i
    """ + waiter + """
        tasks = [velmora.spawn_callable(waiter, (i,)) for i in range(6)]
        done, not_done = velmora.wait(tasks, timeout=60)
        print(len(done), sorted(task.result() for task in done) == list(range(6)),
              velmora.stats()["threads"] <= 4)
    """, env=AT_THE_CAP)
    assert out.split() == ["6", "True", "True"]


def test_thousands_of_tasks_each_waiting_on_its_own_batch_finish():
    out = run_child("""
        import velmora
        def waiter(i):
            batch = velmora.batch_spawn_callable(abs, [(-i,)] * 4)
            assert batch.wait()
            return batch.result()[0]
        tasks = [velmora.spawn_callable(waiter, (i,)) for i in range(3000)]
        done, not_done = velmora.wait(tasks, timeout=100)
        print(len(done), sum(task.result() for task in done) == sum(range(3000)))
    """)
    assert out.split() == ["3000", "True"]


def test_work_a_wait_runs_itself_neither_sees_nor_changes_the_waiters_context():
    # One worker: the waiter is the only pool thread, so the work it waits for
    # sits unstarted in its own queue and the wait runs it.
    out = run_child("""
        import contextvars, decimal, velmora
        velmora.configure(1)
        var = contextvars.ContextVar("var", default="unset")
        def sub():
            seen = (decimal.getcontext().prec, var.get())
            decimal.getcontext().prec = 7
            var.set("sub")
            return seen
        async def steps():
            return [sub(), await velmora.spawn_callable(sub), (await velmora.batch_spawn_callable(sub, [()]))[0]]
        waits = {
            "handle.wait": lambda: [(lambda t: t.wait() and t.result())(velmora.spawn_callable(sub))],
            "batch.wait": lambda: (lambda b: b.wait() and b.result())(velmora.batch_spawn_callable(sub, [()] * 3)),
            "velmora.wait": lambda: [(lambda t: velmora.wait([t]) and t.result())(velmora.spawn_callable(sub))],
            "velmora.run": lambda: velmora.run(steps()),
        }
        def waiter(name):
            decimal.setcontext(decimal.Context(prec=5))
            var.set("waiter")
            seen = waits[name]()
            return all(s == (28, "unset") for s in seen), decimal.getcontext().prec, var.get()
        for name in waits:
            task = velmora.spawn_callable(contextvars.copy_context().run, (waiter, name))
            assert task.wait(60)
            print(name, *task.result())
    """)
    assert out.splitlines() == [f"{name} True 5 waiter" for name in
                                ("handle.wait", "batch.wait", "velmora.wait", "velmora.run")]


@pytest.mark.parametrize("used", [True, False], ids=["after use", "before first use"])
def test_stats_count_no_threads_once_they_have_left(used):
    out = run_child(f"""
        import time, velmora
        if {used}:
            assert velmora.spawn_callable(abs, (-1,)).wait(60)
            print(velmora.stats()["threads"] >= 1)
        velmora.shutdown()
        deadline = time.monotonic() + 60
        while velmora.stats()["threads"] and time.monotonic() < deadline:
            time.sleep(0.01)
        print(velmora.stats()["threads"])
    """)
    assert out.split() == (["True", "0"] if used else ["0"])
