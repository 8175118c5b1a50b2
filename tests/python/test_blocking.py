"""Blocking on the pool: waits run only what they wait for, blocked threads get
stand-ins, computing threads do not, and stats() shows it.

Every case runs in a fresh child interpreter: each needs a pool of a known
size whose counters start at zero.
"""

import textwrap

import pytest

import _velmora_sys as vs
import velmora
from child_interpreter import CHECKED_BUILD, child_process, run_child

PRELUDE = """
import sys, threading, time
import velmora, _velmora_sys as vs
DEADLINE = 60.0  # an upper bound for waits, never an expected duration

def wait_until(predicate):
    end = time.monotonic() + DEADLINE
    while not predicate():
        assert time.monotonic() < end, "condition not reached in time"
        time.sleep(0.0005)
"""


def child(code, workers=None):
    """Runs `code` after PRELUDE in a child with a pool of `workers` (None: the
    default size); returns its standard output."""
    env = {"VELMORA_WORKERS": str(workers)} if workers else None
    return run_child(PRELUDE + textwrap.dedent(code), env=env)


# -- Waits run only what they wait for ------------------------------------------


@pytest.mark.parametrize("workers", [1, None], ids=["one worker", "default pool"])
def test_fork_join_waits_nest_only_along_their_own_tree(workers):
    # A wait whose task has not started runs it inline; one that ran any queued
    # job instead nested unrelated subtrees without bound (RecursionError).
    out = child("""
        depths = []

        def stack_depth():
            frame, depth = sys._getframe(1), 0
            while frame is not None:
                frame, depth = frame.f_back, depth + 1
            return depth

        def fib(n):
            depths.append(stack_depth())
            if n < 2:
                return n
            left, right = vs.spawn_callable(fib, (n - 1,)), vs.spawn_callable(fib, (n - 2,))
            assert left.wait() and right.wait()
            return left.result() + right.result()

        root = vs.spawn_callable(fib, (20,))
        print(root.wait(DEADLINE), root.result(), max(depths))
    """, workers)
    done, value, deepest = out.split()
    assert (done, value) == ("True", "6765")
    assert int(deepest) <= 20  # the tree's depth: one frame per level, each over its parent's


# The waiter queues an unrelated job that blocks, then waits 0.1 s for a task
# that cannot finish in time: the wait must time out on its own stack while
# the unrelated job runs (if at all) on another thread.
TIMED_WAIT_BESIDE_QUEUED_WORK = """
    gate = threading.Event()
    ran_on = []

    def unrelated():
        ran_on.append(threading.get_ident())
        return gate.wait(DEADLINE)

    def wait_beside_queued_work():
        queued = vs.spawn_callable(unrelated)  # into this thread's own queue
        awaited = vs.spawn_callable(gate.wait, (DEADLINE,))
        return threading.get_ident(), TIMED_WAIT(awaited), [queued, awaited]

    if WHERE == "pool thread":
        waiter = vs.spawn_callable(wait_beside_queued_work)
        assert waiter.wait(DEADLINE)
        me, returned, tasks = waiter.result()
    else:
        outcome = []

        def registered():
            with vs.register_worker():
                outcome.append(wait_beside_queued_work())
                gate.wait(DEADLINE)  # stays registered until the tasks are released

        thread = threading.Thread(target=registered)
        thread.start()
        wait_until(lambda: outcome)
        me, returned, tasks = outcome[0]
    print(returned, me not in ran_on)
    gate.set()
    print(all(task.wait(DEADLINE) for task in tasks))
"""


TIMED_WAITS = {
    "handle.wait": "lambda task: task.wait(0.1)",
    "velmora.wait": "lambda task: bool(velmora.wait([task], timeout=0.1).done)",
}


@pytest.mark.parametrize("timed_wait", TIMED_WAITS.values(), ids=TIMED_WAITS.keys())
@pytest.mark.parametrize("where", ["pool thread", "registered thread"])
def test_a_timed_wait_keeps_its_timeout_and_runs_no_other_job(where, timed_wait):
    out = child(f"WHERE = {where!r}\nTIMED_WAIT = {timed_wait}\n" + textwrap.dedent(TIMED_WAIT_BESIDE_QUEUED_WORK),
                workers=1)
    assert out.split() == ["False", "True", "True"]


@pytest.mark.parametrize("lock_type", ["Lock", "RLock"])
def test_a_task_waiting_while_it_holds_a_lock_never_runs_the_locks_other_users(lock_type):
    # Each user waits, holding the lock, for a task that runs on another
    # thread. A wait that ran queued jobs ran the next user on the holder's own
    # stack: a deadlock with a Lock, two holders at once with an RLock.
    out = child(f"""
        lock = threading.{lock_type}()
        gate = threading.Event()
        slow_started = threading.Event()

        def slow():
            slow_started.set()
            return gate.wait(DEADLINE)

        awaited = vs.spawn_callable(slow)
        assert slow_started.wait(DEADLINE)
        started, holders, overlaps = [], [0], []

        def user(i):
            started.append(i)
            with lock:
                holders[0] += 1
                if holders[0] > 1:
                    overlaps.append(i)
                awaited.wait()
                holders[0] -= 1
            return i

        users = [vs.spawn_callable(user, (i,)) for i in range(4)]
        wait_until(lambda: len(started) >= 2)  # a second user has reached the lock
        gate.set()
        print([user.wait(DEADLINE) for user in users], overlaps)
    """, workers=2)
    assert out == "[True, True, True, True] []\n"


# -- Stand-ins ----------------------------------------------------------------------

BLOCKING_CALLS = {
    "Event.wait": "release.wait(DEADLINE)",
    "time.sleep": "while not release.is_set(): time.sleep(0.005)",
}


@pytest.mark.parametrize("block", BLOCKING_CALLS.values(), ids=BLOCKING_CALLS.keys())
def test_blocked_executor_calls_get_stand_ins_that_run_the_waiting_work(block):
    out = child(f"""
        vs.spawn_callable(int).wait(DEADLINE)
        workers = vs.worker_count()
        executor = velmora.Executor()
        release = threading.Event()
        started = []

        def blocker():
            started.append(threading.get_ident())
            {block}

        blocked = [executor.submit(blocker) for _ in range(workers)]
        wait_until(lambda: len(started) == workers)  # every place is held by a blocked call
        later = vs.spawn_callable(sum, ([1, 2],))
        print(later.wait(DEADLINE) and later.result(), executor.submit(abs, -4).result(DEADLINE))
        stats = vs.stats()
        print(not any(future.done() for future in blocked), stats["blocked"] >= 1,
              stats["stand_ins_started"] >= 1, stats["threads"] > workers)
        release.set()
        print(all(future.result(DEADLINE) is None for future in blocked))
    """)
    assert out.split() == ["3", "4", "True", "True", "True", "True", "True"]


# Futex waits of every kind that libraries make, while another thread computes
# Python (and so hands the interpreter lock around). The cautious rule for
# waits that cannot be told from a turn of that lock is made endless here: the
# stand-ins can come only from knowing where the lock's waiters sleep.
FUTEX_WAITS = {
    "Event.wait": ("release = threading.Event()", "release.wait(DEADLINE)", "release.set()"),
    "Queue.get": ("import queue; release = queue.Queue()", "release.put(release.get(timeout=DEADLINE))",
                  "release.put(None)"),
    "Lock.acquire": ("release = threading.Lock(); release.acquire()",
                     "release.acquire(timeout=DEADLINE); release.release()", "release.release()"),
    "Future.result": ("import concurrent.futures as cf; release = cf.Future()", "release.result(DEADLINE)",
                      "release.set_result(None)"),
}


@pytest.mark.parametrize("make, wait, release", FUTEX_WAITS.values(), ids=FUTEX_WAITS.keys())
def test_futex_waits_in_executor_calls_get_stand_ins_while_python_computes(make, wait, release):
    out = child(f"""
        vs.spawn_callable(int).wait(DEADLINE)
        vs._set_cautious_stall(3600)
        workers = vs.worker_count()
        executor = velmora.Executor()
        {make}
        started = []
        stop = False

        def compute():
            while not stop:
                sum(range(1000))

        computing = threading.Thread(target=compute)
        computing.start()

        def waiter():
            started.append(1)
            {wait}

        waiting = [executor.submit(waiter) for _ in range(workers)]
        wait_until(lambda: len(started) == workers)
        later = vs.spawn_callable(sum, ([1, 2],))
        print(later.wait(DEADLINE) and later.result(), vs.stats()["stand_ins_started"] >= 1)
        {release}
        print(all(future.result(DEADLINE) is None for future in waiting))
        stop = True
        computing.join()
    """)
    assert out.split() == ["3", "True", "True"]


def test_the_interpreter_locks_waiters_sleep_on_the_learned_words_and_other_waits_do_not():
    # Four threads computing Python with forced switches wait for the lock
    # between their turns; every such wait must fall on the words learned at
    # import, and an Event's never.
    out = child("""
        words = vs._lock_handover_words()
        sys.setswitchinterval(1e-5)
        stop = False
        computing_ids, waiting_ids = [], []

        def compute():
            computing_ids.append(threading.get_native_id())
            while not stop:
                pass

        event = threading.Event()
        threads = [threading.Thread(target=compute) for _ in range(4)]
        threads.append(threading.Thread(target=lambda: (waiting_ids.append(threading.get_native_id()), event.wait())))
        for thread in threads:
            thread.start()
        wait_until(lambda: len(computing_ids) == 4 and waiting_ids)

        def futex_word(tid):
            try:
                with open(f"/proc/self/task/{tid}/syscall") as f:
                    fields = f.read().split()
            except OSError:
                return None
            return int(fields[1], 16) if fields and fields[0] == "202" else None  # futex on x86-64

        def on_lock_words(word):
            return any(begin <= word < end for begin, end in words)

        computing_words, waiting_words = set(), set()
        for _ in range(400):
            computing_words.update(w for w in map(futex_word, computing_ids) if w is not None)
            waiting_words.update(w for w in map(futex_word, waiting_ids) if w is not None)
        stop = True
        event.set()
        for thread in threads:
            thread.join()
        print(len(words), bool(computing_words), all(map(on_lock_words, computing_words)),
              bool(waiting_words), any(map(on_lock_words, waiting_words)))
    """)
    assert out.split() == ["1", "True", "True", "True", "False"]


# A known region hands its place over whatever its CPU clock shows: even a
# region that keeps its processor busy.
REGION_BODIES = {
    "blocked": "release.wait(DEADLINE)",
    "busy": "while not release.is_set(): pass",
}


@pytest.mark.parametrize("body", REGION_BODIES.values(), ids=REGION_BODIES.keys())
def test_a_blocking_region_in_a_task_gets_a_stand_in(body):
    out = child(f"""
        release = threading.Event()
        entered = threading.Event()

        def marked():
            with velmora.blocking():
                entered.set()
                {body}
            return "left"

        holder = vs.spawn_callable(marked)
        assert entered.wait(DEADLINE)
        later = vs.spawn_callable(sum, ([1, 2],))
        print(later.wait(DEADLINE), holder.done(), vs.stats()["stand_ins_started"] >= 1)
        release.set()
        print(holder.wait(DEADLINE) and holder.result())
    """, workers=1)
    assert out.split() == ["True", "False", "True", "left"]


def test_a_blocking_region_off_the_pool_does_nothing():
    before = vs.stats()["blocked"]
    with velmora.blocking():
        with velmora.blocking():  # nests
            assert vs.stats()["blocked"] == before
    assert vs._enter_blocking_region(True) == 0  # no region opened on this thread
    vs._leave_blocking_region(0)


# A job that leaves a blocking region open must not leave its thread in it.
EARLIER_JOBS = {"plain": "pass", "after a region left open": "velmora.blocking().__enter__()"}


@pytest.mark.parametrize("earlier", EARLIER_JOBS.values(), ids=EARLIER_JOBS.keys())
def test_unmarked_blocking_work_on_one_worker_keeps_the_worker(earlier):
    # Unmarked work keeps its meaning: one worker runs one job at a time, so
    # the later job runs only once the blocked one has ended.
    out = child(f"""
        def earlier():
            {earlier}

        vs.spawn_callable(earlier).wait(DEADLINE)
        release = threading.Event()
        entered = threading.Event()
        order = []

        def unmarked():
            entered.set()
            release.wait(DEADLINE)
            order.append("unmarked")

        first = vs.spawn_callable(unmarked)
        assert entered.wait(DEADLINE)
        second = vs.spawn_callable(order.append, ("later",))
        # Time for a stand-in to show up if one were wrongly started; not an
        # expected duration of anything.
        ran_early = second.wait(0.5)
        release.set()
        stats = vs.stats()
        print(ran_early, first.wait(DEADLINE) and second.wait(DEADLINE), order,
              stats["threads"], stats["stand_ins_started"])
    """, workers=1)
    assert out == "False True ['unmarked', 'later'] 1 0\n"


def test_a_chain_of_executor_calls_each_waiting_for_the_next_completes():
    # Call i ends only after call i + 1 has ended: all 64 must be in flight at
    # once. A thread pool of the pool's size never gets there.
    out = child("""
        import concurrent.futures as cf
        CALLS = 64

        def chain(executor, timeout):
            ended = [threading.Event() for _ in range(CALLS)]

            def call(i):
                next_ended = i + 1 == CALLS or ended[i + 1].wait(DEADLINE)
                ended[i].set()
                return next_ended

            futures = [executor.submit(call, i) for i in range(CALLS)]
            finished, _ = cf.wait(futures, timeout)
            for event in ended:  # frees a chain that is stuck
                event.set()
            return len(finished) == CALLS and all(future.result() for future in futures)

        print(chain(velmora.Executor(), DEADLINE), vs.stats()["stand_ins_started"] > 0)
        with cf.ThreadPoolExecutor(vs.worker_count()) as peer:
            print(chain(peer, 0.5))  # it deadlocks: any bound shows it
    """)
    assert out.split() == ["True", "True", "False"]


# A checked build runs Python several times slower: a third of the steps make
# calls about as long as the release build's.
SPINS = 300_000 if CHECKED_BUILD else 1_000_000


@pytest.mark.parametrize("beside", ["nothing", "a computing thread"])
def test_cpu_bound_calls_start_no_stand_ins(beside):
    # Threads that wait for the interpreter lock are not blocked: with calls
    # long enough that some wait for it well past the monitor's patience, a
    # pool that took them for blocked would run more threads than workers.
    # Another thread computing Python takes the lock from them as well.
    out = child(f"""
        stop = False

        def compute():
            while not stop:
                sum(range(1000))

        computing = threading.Thread(target=compute)
        if {beside == "a computing thread"}:
            computing.start()

        def spin(n):
            total = 0
            for i in range(n):
                total += i
            return total

        with velmora.Executor() as executor:
            assert len(list(executor.map(spin, [{SPINS}] * 24))) == 24
        assert vs.batch_spawn_callable(spin, [({SPINS},)] * 24).wait(DEADLINE)
        stats = vs.stats()
        stop = True
        if computing.is_alive():
            computing.join()
        print(stats["peak_running"] - stats["workers"], stats["stand_ins_started"])
    """)
    surplus, stand_ins = map(int, out.split())
    assert surplus <= 1, f"{stand_ins} stand-ins started for CPU-bound calls"


def test_regions_opening_while_spares_retire_never_freeze():
    # A pool thread entering blocking() holds the interpreter lock; a stand-in
    # that retires may need that lock to end. Nobody may wait for the other:
    # bursts of regions spaced about one spare idle time apart make regions
    # open while spares leave, again and again.
    out = child("""
        vs._set_spare_idle_time(0.02)

        def blocked():
            with velmora.blocking():
                time.sleep(0.002)

        rounds = 0
        end = time.monotonic() + 3.0
        while time.monotonic() < end:
            assert vs.batch_spawn_callable(blocked, [()] * 16).wait(DEADLINE)
            time.sleep(0.02 + 0.005 * (rounds % 4))
            rounds += 1
        print(rounds > 10, vs.stats()["stand_ins_started"] > 0)
    """, workers=2)
    assert out.split() == ["True", "True"]


# The setting, the cap it gives, and the quoted value its warning shows.
THREAD_CAPS = [("6", 6, ""), (" +6 ", 6, ""), (" -5", 512, '" -5"'), ("6 threads", 512, '"6 threads"')]


@pytest.mark.parametrize("raw, cap, quoted", THREAD_CAPS, ids=[raw for raw, _, _ in THREAD_CAPS])
def test_the_thread_cap_is_read_as_strictly_as_the_worker_count(raw, cap, quoted):
    # With every place blocked in a known region, stand-ins start up to the
    # cap and no further.
    proc = child_process(PRELUDE + textwrap.dedent("""
        release = threading.Event()
        entered = []

        def blocked():
            with velmora.blocking():
                entered.append(1)
                release.wait(DEADLINE)

        tasks = [vs.spawn_callable(blocked) for _ in range(8)]
        wait_until(lambda: len(entered) == min(8, CAP))
        print(vs.stats()["threads"])
        release.set()
        assert all(task.wait(DEADLINE) for task in tasks)
    """).replace("CAP", str(cap)), env={"VELMORA_WORKERS": "1", "VELMORA_MAX_THREADS": raw})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == [str(min(8, cap))]
    warning = (f"velmora: ignoring VELMORA_MAX_THREADS={quoted}; expected a positive integer "
               "(using the default of 512)\n") if quoted else ""
    assert proc.stderr == warning


# -- stats() ----------------------------------------------------------------------

FIELDS = ["workers", "threads", "spares", "blocked", "queued", "peak_running", "jobs_run", "steals", "sleeps",
          "wakes", "stand_ins_started"]


def test_stats_are_zero_before_the_pool_starts_then_describe_it():
    out = child("""
        before = vs.stats()
        print(list(before), any(before.values()), vs.worker_count())
        assert vs.batch_spawn_callable(abs, [(-i,) for i in range(1000)]).wait(DEADLINE)
        after = vs.stats()
        print({type(value).__name__ for value in after.values()}, after["workers"] == vs.worker_count(),
              after["threads"] >= after["workers"], after["jobs_run"] >= 1, after["blocked"], after["spares"],
              velmora.stats is vs.stats)
    """, workers=3)
    first, second = out.splitlines()
    assert first == f"{FIELDS} False None"
    assert second == "{'int'} True True True 0 0 True"
