"""Side-by-side benchmarks: every case times velmora and its peers in one process.

A module in this package contributes cases by defining ``CASES: list[Case]``.
Each runner does the whole unit of work once; the harness repeats it, keeps the
median and reports every peer as a ratio against the first runner (velmora's).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable


@dataclass(frozen=True)
class Case:
    name: str
    units: int  # work items per run; throughput is units / seconds
    unit: str  # what a unit is: "tasks", "payloads", "steps", ...
    runners: dict[str, Callable[[], None]]  # first entry is velmora's own
