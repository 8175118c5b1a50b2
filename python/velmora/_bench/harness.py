"""Runs the benchmark cases and reports medians, throughput and ratios.

Runners of one case take turns in every round, so that a burst of noise on the
shared machine hits all of them alike; each runs once untimed first (pool
start-up, imports, caches). Every peer is reported against velmora's own runner
of the same case as the ratio velmora time / peer time: below 1, velmora is
faster. A runner that timed out is reported as such and not run again; the
notes of a case (figures that are not times) follow the table.
"""

from __future__ import annotations

import importlib
import json
import math
import os
import pkgutil
import platform
import statistics
import sys
import time
from collections.abc import Iterable
from dataclasses import asdict, dataclass
from typing import Any, TextIO

import _velmora_sys

from velmora import _bench
from velmora._bench import Case, TimedOut


@dataclass(frozen=True)
class Measurement:
    case: str
    runner: str
    unit: str
    units: int
    seconds: list[float]  # one per round
    timed_out_after: float | None = None  # the bound of a runner that did not finish

    @property
    def median(self) -> float:
        return math.inf if self.timed_out_after is not None else statistics.median(self.seconds)

    @property
    def throughput(self) -> float:
        return self.units / self.median


def discover_cases() -> list[Case]:
    """CASES of every module of velmora._bench, in module name order."""
    cases: list[Case] = []
    for module_info in sorted(pkgutil.iter_modules(_bench.__path__), key=lambda m: m.name):
        if module_info.name == "harness":
            continue
        module = importlib.import_module(f"{_bench.__name__}.{module_info.name}")
        cases.extend(getattr(module, "CASES", []))
    return cases


def measure(case: Case, rounds: int, progress: TextIO | None = None) -> list[Measurement]:
    seconds: dict[str, list[float]] = {name: [] for name in case.runners}
    timed_out: dict[str, float] = {}

    def run_once(name: str) -> float | None:
        start = time.perf_counter()
        try:
            own_timing = case.runners[name]()
        except TimedOut as error:
            timed_out[name] = error.bound
            return None
        return time.perf_counter() - start if own_timing is None else own_timing

    for name in case.runners:
        run_once(name)
    for round_index in range(rounds):
        if progress is not None:
            progress.write(f"\r  {case.name}: round {round_index + 1}/{rounds}\033[K")
            progress.flush()
        for name in case.runners:
            if name not in timed_out and (taken := run_once(name)) is not None:
                seconds[name].append(taken)
    if progress is not None:
        progress.write("\r\033[K")
    return [Measurement(case.name, name, case.unit, case.units, seconds[name], timed_out.get(name))
            for name in case.runners]


def ratio(measurement: Measurement, own: Measurement) -> float | None:
    """velmora time / peer time; None when either timed out."""
    if measurement.timed_out_after is not None or own.timed_out_after is not None:
        return None
    return own.median / measurement.median


def machine() -> dict[str, Any]:
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            model = next(line.split(":", 1)[1].strip() for line in cpuinfo if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return {
        "cpu": model,
        "logical_cpus": os.cpu_count(),
        "system": platform.platform(),
        "python": sys.version.split()[0],
        "free_threaded": _velmora_sys.is_free_threaded(),
        "velmora": _velmora_sys.__version__,
        "velmora_workers": _velmora_sys.worker_count(),
    }


def _human_time(seconds: float) -> str:
    for scale, suffix in ((1.0, "s"), (1e-3, "ms"), (1e-6, "us")):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {suffix}"
    return f"{seconds / 1e-9:.3g} ns"


def _human_rate(rate: float) -> str:
    for scale, suffix in ((1e6, "M"), (1e3, "k")):
        if rate >= scale:
            return f"{rate / scale:.3g} {suffix}"
    return f"{rate:.3g} "


def verdict(measurement: Measurement, own: Measurement) -> str:
    if measurement is own:
        return ""
    r = ratio(measurement, own)
    if r is None:
        return "the peer timed out" if measurement.timed_out_after is not None else "velmora timed out"
    return f"{1 / r:.2f}x faster" if r < 1 else f"{r:.2f}x slower"


def format_table(measurements: list[Measurement]) -> str:
    rows = [("case", "runner", "median", "throughput", "velmora/peer", "velmora is")]
    own: Measurement | None = None
    for m in measurements:
        first = own is None or own.case != m.case
        if first:
            own = m
        assert own is not None
        r = ratio(m, own)
        finished = m.timed_out_after is None
        rows.append((
            f"{m.case} ({m.units} {m.unit})" if first else "",
            m.runner,
            _human_time(m.median) if finished else f"timed out (> {m.timed_out_after:g} s)",
            f"{_human_rate(m.throughput)}{m.unit}/s" if finished else "-",
            "" if m is own else "-" if r is None else f"{r:.3g}",
            verdict(m, own),
        ))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    lines = ["  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip() for row in rows]
    lines.insert(1, "  ".join("-" * width for width in widths))
    return "\n".join(lines)


def to_json(measurements: list[Measurement], rounds: int, notes: dict[str, list[str]] | None = None) -> str:
    own: dict[str, Measurement] = {}
    results = []
    for m in measurements:
        own.setdefault(m.case, m)
        finished = m.timed_out_after is None
        results.append({
            **asdict(m),
            "median_seconds": m.median if finished else None,
            "throughput_per_second": m.throughput if finished else None,
            "velmora_over_peer": ratio(m, own[m.case]),
        })
    return json.dumps({"machine": machine(), "rounds": rounds, "results": results, "notes": notes or {}}, indent=2)


def format_notes(notes: dict[str, list[str]]) -> str:
    return "\n".join(f"{case}:\n" + "\n".join(f"  {line}" for line in lines) for case, lines in notes.items())


def selected_cases(only: Iterable[str] = ()) -> list[Case]:
    """Every case whose name contains one of ``only`` (all of them when it is empty)."""
    filters = list(only)
    return [case for case in discover_cases() if not filters or any(f in case.name for f in filters)]


def list_cases(only: Iterable[str] = (), out: TextIO = sys.stdout) -> int:
    """The `bench --list` command: the names of the cases `run` would measure."""
    cases = selected_cases(only)
    if not cases:
        print("no benchmark case matches", file=sys.stderr)
        return 1
    for case in cases:
        what = f"{case.units} {case.unit}; {', '.join(case.runners)}" if case.runners else "notes only"
        print(f"{case.name} ({what})", file=out)
    return 0


def run(rounds: int, only: Iterable[str] = (), as_json: bool = False, out: TextIO = sys.stdout) -> int:
    """The `bench` command: measures every case whose name contains one of ``only``.

    Progress goes to standard error, one line per case as it starts (and, on a
    terminal, the round being timed), so that a piped run shows it is alive.
    """
    cases = selected_cases(only)
    if not cases:
        print("no benchmark case matches", file=sys.stderr)
        return 1
    rounds_progress = sys.stderr if sys.stderr.isatty() else None
    measurements: list[Measurement] = []
    notes: dict[str, list[str]] = {}
    for index, case in enumerate(cases, 1):
        print(f"[{index}/{len(cases)}] {case.name}", file=sys.stderr, flush=True)
        measurements.extend(measure(case, rounds, rounds_progress))
        if case.notes is not None:
            notes[case.name] = case.notes()
    if as_json:
        print(to_json(measurements, rounds, notes), file=out)
    else:
        info = machine()
        print(f"{info['cpu']}, {info['logical_cpus']} logical CPUs, {info['system']}", file=out)
        print(f"Python {info['python']} (free-threaded: {info['free_threaded']}), velmora {info['velmora']} "
              f"with {info['velmora_workers']} workers; median of {rounds} round{'' if rounds == 1 else 's'}", file=out)
        print(file=out)
        if measurements:
            print(format_table(measurements), file=out)
        if notes:
            print(file=out)
            print(format_notes(notes), file=out)
    return 0
