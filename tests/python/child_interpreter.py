"""Runs code in a fresh interpreter: the pool is process-wide and fixed once started."""

import os
import subprocess
import sys
import textwrap

DEADLINE = 120.0  # an upper bound for a child's run, never an expected duration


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
