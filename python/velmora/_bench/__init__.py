"""Side-by-side benchmarks: every case times velmora and its peers in one process.

A module in this package contributes cases by defining ``CASES: list[Case]``.
Each runner does the whole unit of work once; the harness repeats it, keeps the
median and reports every peer as a ratio against the first runner (velmora's).
A runner that times only part of its work itself returns those seconds; one
whose work cannot finish (a peer that deadlocks) raises `TimedOut`.
"""

from __future__ import annotations

import subprocess
import sys
from dataclasses import dataclass
from collections.abc import Callable, Mapping

WIDE_POOL = 64  # the standard pool's size for blocking work, as users size it
CHILD_DEADLINE = 120.0  # an upper bound for a child process, never an expected duration


@dataclass(frozen=True)
class Case:
    name: str
    units: int  # work items per run; throughput is units / seconds
    unit: str  # what a unit is: "tasks", "payloads", "steps", ...
    # First entry is velmora's own. A runner returns None (the harness times
    # the whole call) or the seconds it timed itself.
    runners: Mapping[str, Callable[[], float | None]]
    # Figures that are not times (thread counts, CPU per second), gathered once
    # after the runners; a case may have only these.
    notes: Callable[[], list[str]] | None = None


class TimedOut(Exception):
    """Raised by a runner whose work did not finish within ``bound`` seconds;
    the runner has freed whatever it left blocked. It is not run again."""

    def __init__(self, bound: float) -> None:
        super().__init__(f"did not finish within {bound:g} s")
        self.bound = bound


def timed_in_a_fresh_process(imports: str, statement: str) -> float:
    """Seconds that ``statement`` takes as the first work of a fresh
    interpreter (its pool just started, with no spare threads yet), after
    ``import time, <imports>``; the child times it itself, leaving its start-up
    out."""
    code = f"import time, {imports}\nstart = time.perf_counter()\n{statement}\nprint(time.perf_counter() - start)\n"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         timeout=CHILD_DEADLINE)
    return float(out.stdout)
