"""After shutdown(): work nobody would run is refused at the call, and exit hooks never hang."""

import textwrap

import pytest

from child_interpreter import child_process, run_child

REFUSED = "the Velmora worker pool has been shut down"
NEVER_RUN = "the Velmora worker pool was shut down before the awaited work completed, and no thread is left to run it"

# Every way of handing work to the pool, as `calls`: name -> a call that
# hands over one piece of work.
CALLS = """
import asyncio, velmora, _velmora_sys as m
async def coro():
    await asyncio.sleep(0)
    return "coro"
ended = []
calls = {
    "spawn_callable": lambda: m.spawn_callable(abs, (-1,)),
    "spawn_native_pipeline": lambda: m.spawn_native_pipeline(b"x"),
    "batch_spawn_callable": lambda: m.batch_spawn_callable(abs, [(-1,), (-2,)]),
    "batch_spawn_native_pipeline": lambda: m.batch_spawn_native_pipeline([b"x"]),
    "spawn_coroutine": lambda: m.spawn_coroutine(coro(), lambda result, error: ended.append(result)),
    "run_level1": lambda: m.run_level1(coro()),
    "velmora.run": lambda: velmora.run(coro()),
    "Executor.submit": lambda: velmora.Executor().submit(abs, -1),
}
def refused(call):
    try:
        call()
    except RuntimeError as error:
        return REFUSED in str(error) or "after the velmora pool has shut down" in str(error)
    return False
"""
EVERY_CALL_REFUSED = [f"{name} refused True" for name in [
    "spawn_callable", "spawn_native_pipeline", "batch_spawn_callable", "batch_spawn_native_pipeline",
    "spawn_coroutine", "run_level1", "velmora.run", "Executor.submit"]]

# Each call made after shutdown() by a thread that is not registered (refused)
# and then by a registered one (accepted; its own run_until_idle runs the work).
SPAWNS_AFTER_SHUTDOWN = CALLS + """
velmora.shutdown()
for name, call in calls.items():
    print(name, "refused", refused(call))
print("empty batch", m.batch_spawn_callable(abs, []).result(), "size kept", m.worker_count())
with m.register_worker() as worker:
    handles = [calls[name]() for name in calls if name.startswith(("spawn_", "batch_"))]
    worker.run_until_idle()
    results = [h.result() for h in handles if h is not None]
    print("registered", results == [1, m.native_pipeline_transform(b"x"), [1, 2], [results[1]]], ended,
          m.run_level1(coro()))
"""


@pytest.mark.parametrize("prelude", ["import velmora; velmora.spawn_callable(abs, (-1,))", ""],
                         ids=["after use", "before first use"])
def test_spawning_after_shutdown_is_refused_unless_the_caller_is_registered(prelude):
    out = run_child(f"REFUSED = {REFUSED!r}\n{prelude}\n" + SPAWNS_AFTER_SHUTDOWN, env={"VELMORA_WORKERS": "2"})
    assert out.splitlines() == EVERY_CALL_REFUSED + [
        "empty batch [] size kept 2",
        "registered True ['coro'] coro",
    ]


def test_a_task_still_running_after_shutdown_has_what_it_spawns_refused():
    # The pool thread leaves once the task ends: whatever the task queued on
    # its own queue would then wait in the injector, run by nobody.
    out = run_child(f"REFUSED = {REFUSED!r}\n" + CALLS + """
import threading
m.configure(1)
started, stopped = threading.Event(), threading.Event()
def task():
    started.set()
    assert stopped.wait(60)
    outcomes = [f"{name} refused {refused(call)}" for name, call in calls.items()]
    spawns = sum(refused(calls["spawn_callable"]) for _ in range(40))
    return outcomes + [f"{spawns} of 40 refused"]
running = m.spawn_callable(task)
assert started.wait(60)
velmora.shutdown()  # the worker is busy in the task: returns after its bound
stopped.set()
print("\\n".join(next(velmora.as_completed([running], timeout=60)).result()))
""", timeout=60)
    assert out.splitlines() == EVERY_CALL_REFUSED + ["40 of 40 refused"]


def test_every_wait_on_work_queued_when_the_pool_stops_raises_at_once():
    # Work queued behind the only worker when the pool stops is never run:
    # every wait on it raises while that worker is still busy (it is released
    # only afterwards), also the awaits that were already pending.
    out = run_child("""
        import asyncio, threading, velmora
        try:
            import trio
        except ImportError:
            trio = None
        velmora.configure(1)
        release, holding = threading.Event(), threading.Event()
        held = velmora.spawn_callable(lambda: holding.set() or release.wait(60))
        assert holding.wait(60)
        queued = velmora.spawn_callable(abs, (-1,))
        batch = velmora.batch_spawn_callable(abs, [(-1,), (-2,), (-3,)])

        async def awaited(handle, started=None):
            if started:
                started.set()
            return await handle

        def outcome(wait):
            try:
                return f"returned {wait()}"
            except RuntimeError as error:
                return str(error)

        pending, threads = {}, []
        def await_in_thread(name, run):
            started = threading.Event()
            thread = threading.Thread(target=lambda: pending.__setitem__(name, outcome(lambda: run(started))))
            thread.start()
            assert started.wait(60)
            threads.append(thread)
        await_in_thread("pending asyncio await", lambda started: asyncio.run(awaited(queued, started)))
        if trio:
            await_in_thread("pending trio await", lambda started: trio.run(awaited, batch, started))
        velmora.shutdown()  # the worker is busy: returns after its bound
        for thread in threads:
            thread.join(60)
        for name in sorted(pending):
            print(name, pending[name])
        waits = {
            "handle.wait": queued.wait,
            "timed handle.wait": lambda: queued.wait(60),
            "batch.wait": batch.wait,
            "velmora.wait": lambda: velmora.wait([queued, held]),
            "as_completed": lambda: list(velmora.as_completed([batch, held])),
            "await in asyncio": lambda: asyncio.run(awaited(queued)),
            "result": queued.result,
        }
        for name, wait in waits.items():
            print(name, outcome(wait))
        release.set()
        print("held", held.wait(60), held.result(), "queued", queued.done(), batch.done())
    """, timeout=60)
    pending = ["pending asyncio await"] + (["pending trio await"] if trio_installed() else [])
    names = ("handle.wait", "timed handle.wait", "batch.wait", "velmora.wait", "as_completed", "await in asyncio",
             "result")
    assert out.splitlines() == ([f"{name} {NEVER_RUN}" for name in pending + list(names)] +
                                ["held True True queued True True"])


# An awaitable that completes through add_done_callback; `waiting` is set once
# a coroutine waits on it. Child code that uses it starts unindented.
GATE = """
import threading
waiting = threading.Event()
class Gate:
    callbacks, value = [], None
    def add_done_callback(self, callback):
        self.callbacks.append(callback)
        waiting.set()
    def result(self):
        return self.value
    def __await__(self):
        return (yield self)
    def set_result(self, value):
        self.value = value
        for callback in self.callbacks:
            callback(self)
gate = Gate()
"""


def trio_installed():
    try:
        import trio  # noqa: F401
    except ImportError:
        return False
    return True


def test_a_pool_threads_own_run_ends_after_the_pool_stops():
    # The coroutine of a run on a pool thread is resumed by a completion that
    # comes after the stop: the waiting thread runs its steps itself.
    out = run_child(GATE + textwrap.dedent("""
        import velmora
        velmora.configure(1)
        async def main():
            return await gate
        task = velmora.spawn_callable(velmora.run, (main(),))
        assert waiting.wait(60)
        velmora.shutdown()  # the worker is busy in the run: returns after its bound
        gate.set_result("resumed after the stop")
        print(task.wait(60), task.result())
    """))
    assert out.splitlines() == ["True resumed after the stop"]


def test_run_level1_waiting_when_the_pool_shuts_down_raises_instead_of_hanging():
    # The root task waits on a future that completes only after the pool has
    # stopped: its next step is queued where no thread will ever run it.
    out = run_child(GATE + textwrap.dedent("""
        import threading, _velmora_sys as m
        m.configure(1)
        async def main():
            return await gate
        def stop_then_complete():
            assert waiting.wait(60)
            m.shutdown()
            gate.set_result("too late")
        threading.Thread(target=stop_then_complete).start()
        try:
            print(m.run_level1(main()))
        except RuntimeError as error:
            print(error)
    """))
    assert out.splitlines() == [NEVER_RUN]


@pytest.mark.parametrize("stop_then_resume", [False, True], ids=["queued before the stop", "queued after the stop"])
def test_a_run_whose_next_step_is_queued_raises_while_the_only_worker_is_still_busy(stop_then_resume):
    # The root task's next step waits behind the only worker, which computes
    # (so no stand-in takes its place) until the main thread has its outcome.
    out = run_child(f"stop_then_resume = {stop_then_resume}\n" + GATE + """
import threading, time, velmora
velmora.configure(1)
busy, release, computed = threading.Event(), threading.Event(), threading.Event()
async def main():
    return await gate
def compute():
    busy.set()
    deadline = time.monotonic() + 30
    while not release.is_set() and time.monotonic() < deadline:
        pass
    computed.set()
def stop():
    assert waiting.wait(60)
    held = velmora.spawn_callable(compute)
    assert busy.wait(60)
    if not stop_then_resume:
        gate.set_result("never sent in")
    velmora.shutdown()  # the worker is busy: returns after its bound
    if stop_then_resume:
        gate.set_result("never sent in")
stopper = threading.Thread(target=stop)
stopper.start()
try:
    print("returned", velmora.run(main()))
except RuntimeError as error:
    print(error)
print("worker still busy", not computed.is_set())
release.set()
stopper.join(60)
""", timeout=60)
    assert out.splitlines() == [NEVER_RUN, "worker still busy True"]


AFTER_IMPORT_HOOK = """
velmora.configure(2)
def after_import_hook():
    with velmora.Executor() as executor:
        print("hook after import:", executor.submit(abs, -7).result(timeout=60), flush=True)
atexit.register(after_import_hook)
"""


@pytest.mark.parametrize("after_import, expected", [
    (AFTER_IMPORT_HOOK, ["hook after import: 7", "hook before import: True"]),
    ("# the program never uses the pool", ["hook before import: True"]),
], ids=["pool in use", "pool never used"])
def test_exit_hooks_on_either_side_of_the_import_never_hang(after_import, expected):
    # Exit hooks run last registered, first run. One registered after the
    # import runs while the pool still runs; one registered before it runs
    # after velmora's own stop and is refused at the call, even when nothing
    # had started the pool.
    out = run_child("""
import atexit
def before_import_hook():
    import velmora
    try:
        velmora.spawn_callable(print, ("never",))
    except RuntimeError as error:
        print("hook before import:", "shut down" in str(error), flush=True)
atexit.register(before_import_hook)
import velmora
""" + after_import)
    assert out.splitlines() == expected


def test_shutdown_with_a_call_still_blocked_returns_and_the_process_exits_cleanly():
    # The blocked call is released only by an exit hook, as the interpreter
    # finalizes: its thread must then leave without touching it.
    proc = child_process("""
        import atexit, threading, velmora
        velmora.configure(1)
        release = threading.Event()
        entered = threading.Event()
        def blocked():
            entered.set()
            release.wait(60)
        future = velmora.Executor().submit(blocked)
        assert entered.wait(60)
        later = velmora.spawn_callable(abs, (-1,))  # runs on a stand-in
        print(later.wait(60), velmora.stats()["stand_ins_started"] >= 1)
        atexit.register(release.set)
        velmora.shutdown()
        print("shut down", future.done(), flush=True)
    """)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.splitlines() == ["True True", "shut down False"]
