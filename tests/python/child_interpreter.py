"""Runs code in a fresh interpreter: the pool is process-wide and fixed once started."""

import os
import subprocess
import sys
import textwrap

DEADLINE = 120.0  # an upper bound for a child's run, never an expected duration

# Under AddressSanitizer or the debug interpreter a child costs several times
# its release time. There, what a stress loop checks is memory and references
# rather than how often it meets a rare interleaving, so it repeats less.
CHECKED_BUILD = hasattr(sys, "gettotalrefcount") or "libasan" in os.environ.get("LD_PRELOAD", "")


def child_process(code, env=None, timeout=DEADLINE):
    """Runs the dedented `code` with `sys.executable` and returns the completed
    process; VELMORA_WORKERS is removed unless `env` sets it."""
    child_env = dict(os.environ)
    child_env.pop("VELMORA_WORKERS", None)
    child_env.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=child_env)


def run_child(code, env=None, timeout=DEADLINE):
    """As child_process, but fails the test on a non-zero exit; returns stdout."""
    proc = child_process(code, env, timeout)
    assert proc.returncode == 0, f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


# Source of pool_thread_names() for child programs on Linux: the sorted names of
# this process's threads that belong to the pool, read through /proc.
_POOL_THREAD_NAMES = """
import os as _os
def pool_thread_names():
    names = []
    for tid in _os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as comm:
                names.append(comm.read().strip())
        except OSError:  # the thread has just ended (ENOENT or ESRCH)
            pass
    return sorted(name for name in names if name.startswith("velmora-worker"))
"""


def with_pool_thread_names(code):
    """`code`, dedented, after a definition of pool_thread_names()."""
    return _POOL_THREAD_NAMES + textwrap.dedent(code)
