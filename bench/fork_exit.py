"""How long a forked child of a busy velmora pool takes to exit.

Forks the process FORKS times while the pool is kept busy; every child does a
little velmora work (spawn and await, velmora.run, an Executor) and then exits
the ordinary way, exit hooks and all. Alternately, a peer child does the same
with asyncio and a ThreadPoolExecutor only. The exit time is from the child's
last statement to the parent's waitpid() returning; the ratio of the two
medians, measured side by side, is the figure that carries over from one
machine to another. The velmora children also time velmora's own exit hooks
(finishing Executor work and stopping the pool), which they run first.

    ./dev run python3.14 bench/fork_exit.py [FORKS]
"""

import asyncio
import concurrent.futures
import os
import statistics
import sys
import threading
import time
import warnings

warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a multi-threaded process

import velmora  # noqa: E402


async def awaited_velmora(x):
    return await velmora.spawn_callable(pow, (x, 2))


async def awaited_peer(x):
    return await asyncio.get_running_loop().run_in_executor(None, pow, x, 2)


def velmora_child(i):
    with velmora.Executor() as executor:
        return [asyncio.run(awaited_velmora(i)), velmora.run(awaited_velmora(i)),
                executor.submit(pow, i, 2).result(timeout=60)]


def peer_child(i):
    with concurrent.futures.ThreadPoolExecutor() as executor:
        return [asyncio.run(awaited_peer(i)), asyncio.run(awaited_peer(i)),
                executor.submit(pow, i, 2).result(timeout=60)]


def velmora_exit_hooks():
    from velmora import executor
    executor._finish_pending_work_at_exit()
    velmora.shutdown()


def exit_time(work, i, hooks_times=None):
    read_end, write_end = os.pipe()
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        ok = work(i) == [i * i] * 3
        exiting = time.monotonic()
        if hooks_times is not None:  # run now, timed; at exit they find nothing left to do
            velmora_exit_hooks()
            os.write(write_end, b"%r " % (time.monotonic() - exiting))
        os.write(write_end, b"%d %r" % (ok, exiting))
        sys.exit(0)
    os.close(write_end)
    report = b""
    while chunk := os.read(read_end, 4096):
        report += chunk
    _, status = os.waitpid(pid, 0)
    exited = time.monotonic()
    os.close(read_end)
    fields = report.split()
    if hooks_times is not None:
        hooks_times.append(float(fields.pop(0)))
    ok, exiting = fields
    assert ok == b"1" and os.waitstatus_to_exitcode(status) == 0, (report, status)
    return exited - float(exiting)


def main():
    forks = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    velmora.configure(4)
    stop = threading.Event()

    def keep_busy():
        while not stop.is_set():
            tasks = [velmora.spawn_callable(sum, ([1] * 200,)) for _ in range(50)]
            for task in tasks:
                while not task.done():
                    time.sleep(0.0005)

    feeder = threading.Thread(target=keep_busy)
    feeder.start()
    times = {"velmora": [], "peer": []}
    hooks = []
    for i in range(forks):
        times["velmora"].append(exit_time(velmora_child, i, hooks))
        times["peer"].append(exit_time(peer_child, i))
    stop.set()
    feeder.join()
    for name, values in times.items():
        print(f"{name:8} children {len(values)}  exit s: median {statistics.median(values):.3f}  "
              f"p90 {statistics.quantiles(values, n=10)[-1]:.3f}  max {max(values):.3f}")
    print(f"velmora's exit hooks: median {statistics.median(hooks) * 1000:.1f} ms  max {max(hooks) * 1000:.1f} ms")
    print(f"median ratio velmora/peer: {statistics.median(times['velmora']) / statistics.median(times['peer']):.2f}")


if __name__ == "__main__":
    main()
