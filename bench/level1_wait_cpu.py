"""Process CPU time of a coroutine that awaits a 2 s task under the Level 1
executor, beside the same process idling for 2 s with its pool started (the
pool's own idle cost). Run: ./dev run env PYTHONPATH=python:build/root-release/python
python3.14 bench/level1_wait_cpu.py
"""

import resource
import time

import _velmora_sys as vs


def cpu_ms() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return 1000 * (usage.ru_utime + usage.ru_stime)


async def main() -> None:
    await vs.spawn_callable(time.sleep, (2,))


vs.spawn_callable(int)  # starts the pool
time.sleep(0.2)
for label, body in (("idle pool, caller sleeps 2 s", lambda: time.sleep(2)),
                    ("run_level1 awaiting a 2 s task", lambda: vs.run_level1(main()))):
    start = cpu_ms()
    body()
    print(f"{label}: {cpu_ms() - start:.0f} ms CPU ({vs.worker_count()} workers)")
