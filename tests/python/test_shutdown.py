"""After shutdown(): work nobody would run is refused at the call, and exit hooks never hang."""

from child_interpreter import child_process, run_child

REFUSED = "the Velmora worker pool has been shut down"

# Every way of handing work to the pool, run after shutdown() by a thread
# that is not registered (refused) and then by a registered one (accepted;
# its own run_until_idle runs the work).
SPAWNS_AFTER_SHUTDOWN = """
import asyncio, velmora, _velmora_sys as m
m.configure(2)
m.spawn_callable(abs, (-1,))
velmora.shutdown()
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
for name, call in calls.items():
    try:
        call()
    except RuntimeError as error:
        print(name, "refused", REFUSED in str(error) or "after the velmora pool has shut down" in str(error))
print("empty batch", m.batch_spawn_callable(abs, []).result(), "size kept", m.worker_count())
with m.register_worker() as worker:
    handles = [calls[name]() for name in calls if name.startswith(("spawn_", "batch_"))]
    worker.run_until_idle()
    results = [h.result() for h in handles if h is not None]
    print("registered", results == [1, m.native_pipeline_transform(b"x"), [1, 2], [results[1]]], ended,
          m.run_level1(coro()))
"""


def test_spawning_after_shutdown_is_refused_unless_the_caller_is_registered():
    out = run_child(f"REFUSED = {REFUSED!r}\n" + SPAWNS_AFTER_SHUTDOWN)
    assert out.splitlines() == [
        "spawn_callable refused True",
        "spawn_native_pipeline refused True",
        "batch_spawn_callable refused True",
        "batch_spawn_native_pipeline refused True",
        "spawn_coroutine refused True",
        "run_level1 refused True",
        "velmora.run refused True",
        "Executor.submit refused True",
        "empty batch [] size kept 2",
        "registered True ['coro'] coro",
    ]


def test_run_level1_waiting_when_the_pool_shuts_down_raises_instead_of_hanging():
    # The root task waits on a future that completes only after the pool has
    # stopped: its next step is queued where no thread will ever run it.
    out = run_child("""
        import threading, _velmora_sys as m
        m.configure(1)
        waiting = threading.Event()
        class Gate:  # an awaitable that completes through add_done_callback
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
    """)
    assert out.splitlines() == ["the Velmora worker pool was shut down before the coroutine completed"]


def test_exit_hooks_on_either_side_of_the_import_never_hang():
    # Exit hooks run last registered, first run. One registered after the
    # import runs while the pool still runs; one registered before it runs
    # after velmora's own stop and is refused at the call.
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
        velmora.configure(2)
        def after_import_hook():
            with velmora.Executor() as executor:
                print("hook after import:", executor.submit(abs, -7).result(timeout=60), flush=True)
        atexit.register(after_import_hook)
    """)
    assert out.splitlines() == ["hook after import: 7", "hook before import: True"]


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
