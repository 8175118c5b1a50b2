"""Stress: blocked calls, waits for own work and retiring spares, every call counted.

Runs rounds until SECONDS have passed. Each round mixes, at random:
  - tasks that block inside `velmora.blocking()` (sleeps);
  - `Executor` calls that sleep, and calls that wait on an event another call sets;
  - tasks that wait for a batch they spawned, for a task they spawned (with and
    without a timeout) and for a coroutine they run with `velmora.run`, all of
    which the waiting thread runs itself when nobody has started them;
and every other round pauses a little longer than the spares' idle time
(shortened for the run), so that spares retire while regions open. The pool's
threads are capped (VELMORA_MAX_THREADS, default 8 here), so waits at the cap
happen. Every call gets an id; at the end each id must have run exactly once
and returned itself. A round that does not finish within ROUND_DEADLINE is a
freeze: the threads' stacks are dumped and the run fails.

    ./dev run python3.14 bench/waits_stress.py [SECONDS] [--workers N] [--max-threads N]
"""

import argparse
import collections
import faulthandler
import os
import random
import sys
import threading
import time

ROUND_DEADLINE = 120.0
SPARE_IDLE = 0.05


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("seconds", nargs="?", type=float, default=60.0)
    parser.add_argument("--workers", type=int, default=None)
    parser.add_argument("--max-threads", type=int, default=8)
    parser.add_argument("--seed", type=int, default=None)
    return parser.parse_args()


ARGS = parse_arguments()
os.environ["VELMORA_MAX_THREADS"] = str(ARGS.max_threads)
if ARGS.workers:
    os.environ["VELMORA_WORKERS"] = str(ARGS.workers)

import velmora  # noqa: E402  (after the environment is set)
import _velmora_sys  # noqa: E402


class Ledger:
    """Ids handed out and the calls that ran them."""

    def __init__(self):
        self.lock = threading.Lock()
        self.issued = 0
        self.runs = collections.Counter()
        self.ran_on = {}
        self.claimed = 0  # sub-calls that their waiter ran on its own thread
        self.wrong_results = 0
        self.kinds = collections.Counter()

    def new_id(self, kind):
        with self.lock:
            self.issued += 1
            self.kinds[kind] += 1
            return self.issued

    def ran(self, call_id):
        with self.lock:
            self.runs[call_id] += 1
            self.ran_on[call_id] = threading.get_ident()
        return call_id

    def count_claims(self, ids):
        me = threading.get_ident()
        with self.lock:
            self.claimed += sum(self.ran_on.get(i) == me for i in ids)

    def check(self, call_id, returned):
        if returned != call_id:
            with self.lock:
                self.wrong_results += 1


LEDGER = Ledger()


def leaf(call_id, pause=0.0):
    if pause:
        time.sleep(pause)
    return LEDGER.ran(call_id)


def in_region(call_id, pause):
    with velmora.blocking():
        time.sleep(pause)
    return LEDGER.ran(call_id)


def waits_for_event(call_id, event):
    assert event.wait(ROUND_DEADLINE)
    return LEDGER.ran(call_id)


def sets_event(call_id, event, pause):
    time.sleep(pause)
    event.set()
    return LEDGER.ran(call_id)


def waits_for_batch(call_id, ids):
    batch = velmora.batch_spawn_callable(leaf, [(i, 0.001 * (i % 3)) for i in ids])
    assert batch.wait()
    for i, returned in zip(ids, batch.result()):
        LEDGER.check(i, returned)
    LEDGER.count_claims(ids)
    return LEDGER.ran(call_id)


def waits_for_task(call_id, sub_id, timeout):
    task = velmora.spawn_callable(leaf, (sub_id, 0.002))
    assert task.wait(timeout)
    LEDGER.check(sub_id, task.result())
    LEDGER.count_claims([sub_id])
    return LEDGER.ran(call_id)


async def fan_out(ids):
    return [await velmora.spawn_callable(leaf, (i,)) for i in ids]


def runs_coroutine(call_id, ids):
    for i, returned in zip(ids, velmora.run(fan_out(ids))):
        LEDGER.check(i, returned)
    LEDGER.count_claims(ids)
    return LEDGER.ran(call_id)


def one_round(rng, executor):
    """Starts a mix of calls; returns (handle or future, expected id) pairs."""
    started = []

    def spawn(kind, func, *args):
        call_id = LEDGER.new_id(kind)
        started.append((velmora.spawn_callable(func, (call_id, *args)), call_id))

    def submit(kind, func, *args):
        call_id = LEDGER.new_id(kind)
        started.append((executor.submit(func, call_id, *args), call_id))

    event_pairs = 0  # a call waiting on an event its round has not started yet holds a thread: at most two
    for _ in range(rng.randrange(4, 16)):
        choice = rng.randrange(7)
        if choice == 2 and event_pairs == 2:
            choice = 1
        if choice == 0:
            spawn("blocking region", in_region, rng.uniform(0.001, 0.02))
        elif choice == 1:
            submit("executor sleep", leaf, rng.uniform(0.001, 0.02))
        elif choice == 2:
            event_pairs += 1
            event = threading.Event()
            submit("executor event set", sets_event, event, rng.uniform(0.0, 0.01))
            submit("executor event wait", waits_for_event, event)
        elif choice == 3:
            spawn("batch wait in task", waits_for_batch, [LEDGER.new_id("batch item") for _ in range(rng.randrange(1, 12))])
        elif choice == 4:
            spawn("task wait in task", waits_for_task, LEDGER.new_id("awaited task"), None)
        elif choice == 5:
            spawn("timed task wait in task", waits_for_task, LEDGER.new_id("awaited task"), ROUND_DEADLINE)
        else:
            spawn("run in task", runs_coroutine, [LEDGER.new_id("coroutine task") for _ in range(rng.randrange(1, 4))])
    return started


def finish_round(started):
    deadline = time.monotonic() + ROUND_DEADLINE
    for handle, call_id in started:
        remaining = max(0.0, deadline - time.monotonic())
        if hasattr(handle, "done") and hasattr(handle, "wait"):
            finished = handle.wait(remaining)
            returned = handle.result() if finished else None
        else:
            returned = handle.result(timeout=remaining)
            finished = True
        if not finished:
            return False
        LEDGER.check(call_id, returned)
    return True


def main():
    seed = ARGS.seed if ARGS.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    velmora.spawn_callable(abs, (0,)).wait()  # starts the pool
    _velmora_sys._set_spare_idle_time(SPARE_IDLE)
    print(f"seed {seed}, workers {velmora.worker_count()}, thread cap {ARGS.max_threads}, "
          f"spare idle {SPARE_IDLE} s, {ARGS.seconds:.0f} s", flush=True)
    executor = velmora.Executor()
    end = time.monotonic() + ARGS.seconds
    rounds = peak_threads = 0
    while time.monotonic() < end:
        faulthandler.dump_traceback_later(ROUND_DEADLINE + 30, exit=True)
        if not finish_round(one_round(rng, executor)):
            print(f"FREEZE in round {rounds}: a call did not finish within {ROUND_DEADLINE} s", flush=True)
            faulthandler.dump_traceback(all_threads=True)
            return 1
        faulthandler.cancel_dump_traceback_later()
        rounds += 1
        peak_threads = max(peak_threads, velmora.stats()["threads"])
        if rounds % 2 == 0:
            time.sleep(SPARE_IDLE * rng.uniform(1.0, 1.5))  # spares retire while the next regions open
    executor.shutdown(wait=True)
    stats = velmora.stats()
    lost = [i for i in range(1, LEDGER.issued + 1) if LEDGER.runs[i] == 0]
    twice = [i for i, n in LEDGER.runs.items() if n > 1]
    print(f"rounds {rounds}, calls {LEDGER.issued}, ran {sum(LEDGER.runs.values())}, lost {len(lost)}, "
          f"run twice {len(twice)}, wrong results {LEDGER.wrong_results}, run by their waiter {LEDGER.claimed}")
    print("by kind:", ", ".join(f"{kind} {n}" for kind, n in sorted(LEDGER.kinds.items())))
    print(f"peak threads seen {peak_threads}, stand-ins started {stats['stand_ins_started']}, "
          f"jobs run {stats['jobs_run']}")
    return 0 if not lost and not twice and not LEDGER.wrong_results else 1


if __name__ == "__main__":
    sys.exit(main())
