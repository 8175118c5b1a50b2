"""Runs code in a fresh interpreter: the pool is process-wide and fixed once started."""

import os
import subprocess
import sys
import textwrap

DEADLINE = 120.0  # an upper bound for a child's run, never an expected duration


def run_child(code, env=None):
    """Runs `code` with `sys.executable`; returns its stdout, failing the test on a non-zero exit."""
    child_env = dict(os.environ)
    child_env.pop("VELMORA_WORKERS", None)
    child_env.update(env or {})
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=DEADLINE, env=child_env)
    assert proc.returncode == 0, f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout
