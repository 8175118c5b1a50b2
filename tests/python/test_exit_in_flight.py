"""A child interpreter that exits with thousands of tasks in flight must end
cleanly: no crash, no hang, whichever way the pool is stopped."""

import pytest

from child_interpreter import child_process


IN_FLIGHT = r"""
import atexit, sys, _velmora_sys as vs
if sys.argv[-1] == "shutdown-at-exit":
    atexit.register(vs.shutdown)

def work(i):
    return sum(range(i % 500))

def callback(task):
    task.done()

tasks = []
for i in range(3000):
    t = vs.spawn_callable(work, (i,))
    t.add_done_callback(callback)
    tasks.append(t)
    n = vs.spawn_native_pipeline(bytes(64), 2000)
    n.add_done_callback(callback)
    tasks.append(n)
tasks.append(vs.batch_spawn_callable(work, [(i,) for i in range(5000)]))
tasks.append(vs.batch_spawn_native_pipeline([bytes(256)] * 5000))
for t in tasks[-2:]:
    t.add_done_callback(callback)
print("spawned", flush=True)
"""


@pytest.mark.parametrize("mode", ["shutdown-at-exit", "no-shutdown"])
def test_exit_with_tasks_in_flight(mode):
    for _ in range(5):
        out = child_process(IN_FLIGHT.replace("sys.argv[-1]", repr(mode)), timeout=60)
        assert out.returncode == 0, out.stderr
        assert out.stdout == "spawned\n"
        assert "Fatal" not in out.stderr and "Segmentation" not in out.stderr


def test_callable_spawned_during_finalization_stays_incomplete():
    # A module global's __del__ runs while the interpreter is finalizing.
    out = child_process(
        r"""
        import _velmora_sys as vs

        class SpawnsWhenCollected:
            def __del__(self):
                vs.spawn_callable(print, ("must not print during finalization",))

        keeper = SpawnsWhenCollected()
        """,
        timeout=60,
    )
    assert out.returncode == 0, out.stderr
    assert "must not print" not in out.stdout
    # The worker that took the job (if one did before the process ended)
    # refused to attach and said why.
    for line in out.stderr.splitlines():
        assert line.endswith("panicked: Cannot attach to the Python interpreter while it is finalizing.")
