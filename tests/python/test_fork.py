"""A forked child: a fresh pool of the parent's size, and nothing of the parent's work."""

import textwrap

from child_interpreter import CHECKED_BUILD, run_child, with_pool_thread_names

# Under a leak checker a child forked from a multi-threaded process always
# reports what its vanished threads held (CPython's own threads as much as the
# pool's), so there a child runs the exit hooks and leaves without the final
# leak check; elsewhere it exits the ordinary way, exit hooks and all.
LEAVE_CHILD = """
import atexit as _atexit, os as _os, sys as _sys
UNDER_LEAK_CHECK = "detect_leaks=1" in _os.environ.get("ASAN_OPTIONS", "")
def leave_child():
    if UNDER_LEAK_CHECK:
        _atexit._run_exitfuncs()
        _sys.stdout.flush()
        _os._exit(0)
    _sys.exit(0)
"""

# Holds every pool thread of the parent in a callable until `gate` is set, so
# that what is spawned next stays queued across the fork.
HOLD_THE_POOL = LEAVE_CHILD + """
import asyncio, os, sys, threading, time, traceback, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a multi-threaded process
import velmora
FORKED = "the task was still running when the process forked"
velmora.configure(3)
gate = threading.Event()
running = threading.Semaphore(0)
def hold():
    running.release()
    gate.wait()
    return "held"
held = [velmora.spawn_callable(hold) for _ in range(3)]
for _ in range(3):
    assert running.acquire(timeout=60)

def wait_all(handles):
    end = time.monotonic() + 60
    while not all(handle.done() for handle in handles):
        assert time.monotonic() < end, "parent work did not complete"
        time.sleep(0.0005)

def fork_and_check(in_child):
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        try:
            in_child()
            sys.stdout.flush()
        except BaseException:
            traceback.print_exc()
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(1)
        leave_child()
    _, status = os.waitpid(pid, 0)
    print("child exit status", os.waitstatus_to_exitcode(status))
    gate.set()
"""


def test_parent_work_fails_in_the_child_and_a_fresh_pool_serves_it():
    out = run_child(with_pool_thread_names(HOLD_THE_POOL) + textwrap.dedent("""
    queued = velmora.spawn_callable(str, (1,))
    batch = velmora.batch_spawn_callable(abs, [(-1,), (-2,)])
    native = velmora.spawn_native_pipeline(b"x")
    calls = []
    listened = velmora.spawn_callable(str, (2,))
    listened.add_done_callback(lambda task: calls.append(task is listened))
    ends = []
    async def coro():
        return "coro"
    velmora.spawn_coroutine(coro(), lambda result, error: ends.append((result, type(error).__name__)))
    executor = velmora.Executor()
    future = executor.submit(str, 3)

    def in_child():
        # Settled by the time fork() returned: callbacks and coroutine done
        # callbacks have been called with the fork error.
        print("child callbacks", calls, ends)
        for handle in [held[0], queued, batch, native, listened]:
            assert handle.done()
            with pytest_raises_forked():
                handle.result()
        with pytest_raises_forked():
            future.result(timeout=60)
        # Blocking waits return at once, even on records not looked at yet.
        done, not_done = velmora.wait([held[1], held[2]], timeout=60)
        print("child waits", all(h.wait(60) for h in [queued, batch, native, listened]), len(done), len(not_done),
              [str(h).split()[-1] for h in (held[1], native)])
        print("child size", velmora.worker_count(), len(pool_thread_names()))
        try:
            velmora.configure(5)
        except RuntimeError as error:
            print("child configure", "already started with 3 workers" in str(error))
        async def fresh():
            digests = await velmora.batch_spawn_native_pipeline([b"x"])
            return await velmora.spawn_callable(str, (len(digests),))
        print("child fresh", asyncio.run(fresh()), velmora.run(fresh()),
              velmora.Executor().submit(str, 5).result(timeout=60))
        # Each of the fresh pool's threads was named by its creator before the
        # call that made it returned: the workers, and the monitor a worker
        # started for the Executor call (born with that worker's name).
        print("child threads", len(pool_thread_names()))

    import contextlib
    @contextlib.contextmanager
    def pytest_raises_forked():
        try:
            yield
        except RuntimeError as error:
            assert FORKED in str(error), error
        else:
            raise AssertionError("no fork error")

    fork_and_check(in_child)
    wait_all(held + [queued, batch, native, listened])
    # The coroutine's done callback has no handle to wait on: it runs once the
    # released pool reaches the coroutine.
    end = time.monotonic() + 60
    while not ends and time.monotonic() < end:
        time.sleep(0.001)
    print("parent", [h.result() for h in held], queued.result(), batch.result(), len(native.result()),
          future.result(timeout=60), calls, ends)
    """))
    assert out.splitlines() == [
        "child callbacks [True] [(None, 'RuntimeError')]",
        "child waits True 2 0 ['RuntimeError>', 'RuntimeError>']",
        "child size 3 0",
        "child configure True",
        "child fresh 1 1 5",
        "child threads 3",
        "child exit status 0",
        "parent ['held', 'held', 'held'] 1 [1, 2] 32 3 [True] [('coro', 'NoneType')]",
    ]


def test_an_as_completed_iterator_opened_before_the_fork_yields_every_handle_on_both_sides():
    # The iterator's watch listens on the held handles when the process forks:
    # in the child it is told as they settle with the fork error.
    out = run_child(HOLD_THE_POOL + textwrap.dedent("""
    with velmora.register_worker() as worker:  # every pool thread is held
        finished = velmora.spawn_callable(str, ("finished",))
        worker.run_until_idle()
    handles = [finished, *held]
    pending = velmora.as_completed(handles, timeout=60)
    print("before", next(pending) is finished)

    def in_child():
        rest = list(pending)
        print("child", sorted(map(handles.index, rest)), all(str(h).endswith("RuntimeError>") for h in rest))

    fork_and_check(in_child)
    print("parent", sorted(map(handles.index, pending)), [h.result() for h in held])
    """))
    assert out.splitlines() == [
        "before True", "child [1, 2, 3] True", "child exit status 0", "parent [1, 2, 3] ['held', 'held', 'held']"]


def test_registered_worker_inherited_by_the_child_runs_nothing_of_the_parent():
    out = run_child(HOLD_THE_POOL + textwrap.dedent("""
    worker = velmora.register_worker()
    log = []
    for i in range(3):
        velmora.spawn_callable(log.append, (i,))  # onto this thread's own queue

    def in_child():
        print("child", worker.run_one(), worker.run_until_idle(), log)
        async def fresh():
            return await velmora.spawn_callable(str, ("fresh",))
        print("child", velmora.run(fresh()))
        worker.deregister()

    fork_and_check(in_child)
    worker.run_until_idle()
    worker.deregister()
    print("parent", sorted(log))
    """))
    assert out.splitlines() == ["child False None []", "child fresh", "child exit status 0", "parent [0, 1, 2]"]


def test_multiprocessing_fork_pool_uses_velmora_in_its_workers():
    out = run_child("""
        import multiprocessing, warnings
        warnings.simplefilter("ignore", DeprecationWarning)
        import velmora

        async def square(x):
            return await velmora.spawn_callable(pow, (x, 2))

        def work(x):
            with velmora.Executor() as executor:
                return velmora.run(square(x)) + executor.submit(abs, -x).result(timeout=60)

        busy = velmora.batch_spawn_callable(sum, [([i] * 1000,) for i in range(2000)])
        with multiprocessing.get_context("fork").Pool(2) as pool:
            print(pool.map(work, range(6)))
        """)
    assert out.splitlines() == [str([x * x + x for x in range(6)])]


# Each child spawns, awaits and uses an Executor, then exits the ordinary way.
# A child reports its time just before exiting; the parent measures how long
# the exit took until waitpid() returned.
STRESS = LEAVE_CHILD + """
import asyncio, os, sys, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)
import velmora

FORKS = FORK_COUNT  # set by the test
velmora.configure(4)
stop = threading.Event()
def keep_busy():
    with velmora.Executor() as executor:
        while not stop.is_set():
            tasks = [velmora.spawn_callable(sum, ([1] * 200,)) for _ in range(50)]
            tasks.append(velmora.batch_spawn_native_pipeline([b"x"] * 64, rounds=200))
            executor.submit(time.sleep, 0.001)
            for task in tasks:
                while not task.done():
                    time.sleep(0.0005)
feeder = threading.Thread(target=keep_busy)
feeder.start()

async def awaited(x):
    return await velmora.spawn_callable(pow, (x, 2))

exit_times = []
for i in range(FORKS):
    read_end, write_end = os.pipe()
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            handle = velmora.batch_spawn_callable(abs, [(-1,)] * 50)
            with velmora.Executor() as executor:
                values = [asyncio.run(awaited(i)), velmora.run(awaited(i)),
                          executor.submit(pow, i, 2).result(timeout=60), sum(executor.map(abs, range(-i, 0)))]
            while not handle.done():
                time.sleep(0.0005)
            ok = values == [i * i, i * i, i * i, i * (i + 1) // 2] and handle.result() == [1] * 50
            os.write(write_end, b"%d %r" % (ok, time.monotonic()))
        except BaseException as error:
            os.write(write_end, b"0 %r" % repr(error).encode())
            os._exit(1)
        leave_child()
    os.close(write_end)
    report = b""
    while chunk := os.read(read_end, 4096):
        report += chunk
    _, status = os.waitpid(pid, 0)
    exited = time.monotonic()
    os.close(read_end)
    ok, exiting = report.split(b" ", 1)
    assert ok == b"1" and os.waitstatus_to_exitcode(status) == 0, (i, report, status)
    exit_times.append(exited - float(exiting))
stop.set()
feeder.join()
exit_times.sort()
print("children", len(exit_times))
print(f"exit seconds: median {exit_times[len(exit_times) // 2]:.4f} max {exit_times[-1]:.4f}")
"""


FORKS = 25 if CHECKED_BUILD else 100


def test_many_forks_of_a_busy_pool_each_child_working_and_exiting():
    children, exits = run_child(STRESS.replace("FORK_COUNT", str(FORKS)), timeout=600).splitlines()
    assert children == f"children {FORKS}"
    print(exits)  # the figure, shown with pytest -s
    # A hang bound, not a speed figure: an exit that waits for work nobody
    # runs never ends, a sound one takes a small fraction of this.
    assert float(exits.split()[-1]) < 30


def test_a_child_forked_beside_stand_ins_has_only_its_workers():
    out = run_child(LEAVE_CHILD + textwrap.dedent("""
    import os, threading, time, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a multi-threaded process
    import velmora

    def velmora_threads():  # their kinds: worker, standin, monitor (names are cut at 15 bytes)
        names = []
        for tid in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{tid}/comm") as comm:
                    names.append(comm.read().strip())
            except OSError:  # the thread has just ended
                pass
        return sorted(name.split("-")[1] for name in names if name.startswith("velmora-"))

    def block_every_worker_then_run_more(executor, release):
        started = threading.Semaphore(0)
        def blocker():
            started.release()
            release.wait(60)
        blocked = [executor.submit(blocker) for _ in range(2)]
        for _ in blocked:
            assert started.acquire(timeout=60)
        assert executor.submit(abs, -1).result(timeout=60) == 1  # on a stand-in
        return blocked

    velmora.configure(2)
    release = threading.Event()
    blocked = block_every_worker_then_run_more(velmora.Executor(), release)
    stats = velmora.stats()
    print("parent", stats["stand_ins_started"] >= 1, stats["threads"] > 2, "standin" in velmora_threads())
    pid = os.fork()
    if pid == 0:
        assert velmora.spawn_callable(abs, (-2,)).wait(60)
        stats = velmora.stats()
        print("child", stats["threads"], stats["spares"], stats["blocked"], stats["stand_ins_started"],
              velmora_threads())
        child_release = threading.Event()
        child_blocked = block_every_worker_then_run_more(velmora.Executor(), child_release)
        child_release.set()
        print("child stands in", all(f.result(timeout=60) is None for f in child_blocked),
              velmora.stats()["stand_ins_started"] >= 1)
        leave_child()
    _, status = os.waitpid(pid, 0)
    release.set()
    print("child exit status", os.waitstatus_to_exitcode(status), all(f.result(timeout=60) is None for f in blocked))
    """))
    assert out.splitlines() == [
        "parent True True True",
        "child 2 0 0 0 ['worker', 'worker']",
        "child stands in True True",
        "child exit status 0 True",
    ]
