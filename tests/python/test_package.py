"""The velmora package: its exports, run() and the exit hook."""

import asyncio
import json
import subprocess
import sys
import threading

import pytest

from child_interpreter import CHECKED_BUILD, child_process, with_pool_thread_names

import _velmora_sys
import velmora
from velmora import _bench
from velmora._bench import harness

DEADLINE = 60.0  # an upper bound for waits, never an expected duration


def test_reexports_the_module_api():
    assert set(_velmora_sys.__all__) <= set(velmora.__all__)
    assert set(velmora.__all__) - set(_velmora_sys.__all__) == {
        "Executor", "ThreadPoolExecutor", "run", "wait", "as_completed",
        "FIRST_COMPLETED", "FIRST_EXCEPTION", "ALL_COMPLETED", "blocking"}
    for name in _velmora_sys.__all__:
        if name != "shutdown":
            assert getattr(velmora, name) is getattr(_velmora_sys, name), name
    assert velmora.shutdown.__doc__ == _velmora_sys.shutdown.__doc__
    assert velmora.__version__ == "0.1.2"


async def where_and_what(value):
    await asyncio.sleep(0)
    return threading.get_ident(), value


async def nested_handle():
    return await velmora.spawn_callable(sum, ([1, 2, 3],))


async def asyncio_timer():
    await asyncio.sleep(0.001)
    return "slept"


class TestRun:
    def test_level1_runs_on_the_pool(self):
        thread, value = velmora.run(where_and_what(7))
        assert value == 7
        assert thread != threading.get_ident()

    def test_level1_false_runs_an_event_loop_here(self):
        thread, value = velmora.run(where_and_what(8), level1=False)
        assert value == 8
        assert thread == threading.get_ident()

    @pytest.mark.parametrize("level1", [True, False])
    def test_awaits_task_handles(self, level1):
        assert velmora.run(nested_handle(), level1=level1) == 6

    @pytest.mark.parametrize("level1", [True, False])
    def test_raises_the_coroutine_exception_itself(self, level1):
        raised = KeyError("k")

        async def fail():
            raise raised

        with pytest.raises(KeyError) as info:
            velmora.run(fail(), level1=level1)
        assert info.value is raised

    def test_asyncio_timers_need_level1_false(self):
        assert velmora.run(asyncio_timer(), level1=False) == "slept"
        with pytest.raises(RuntimeError, match=r"^no running event loop: .*velmora\.run\(coro, level1=False\)") as info:
            velmora.run(asyncio_timer())
        assert str(info.value.__cause__) == "no running event loop"

    def test_a_coroutine_raising_the_same_text_itself_is_not_reworded(self):
        async def fail():
            raise RuntimeError("no running event loop", "mine")

        with pytest.raises(RuntimeError) as info:
            velmora.run(fail())
        assert info.value.args == ("no running event loop", "mine")

    @pytest.mark.parametrize("level1", [True, False])
    def test_refused_inside_a_running_event_loop(self, level1):
        async def outer():
            coro = where_and_what(1)
            try:
                velmora.run(coro, level1=level1)
            finally:
                coro.close()

        with pytest.raises(RuntimeError, match="velmora.run.. cannot be called from a running event loop"):
            asyncio.run(outer())

    @pytest.mark.parametrize("level1", [True, False])
    @pytest.mark.parametrize("argument, message", [
        (where_and_what, r"a coroutine was expected, got <function where_and_what .*>; "
                         r"call the function: velmora\.run\(where_and_what\(\)\)"),
        (42, "a coroutine was expected, got 42$"),
    ])
    def test_needs_a_coroutine(self, level1, argument, message):
        with pytest.raises(TypeError, match=message):
            velmora.run(argument, level1=level1)

    @pytest.mark.parametrize("level1", [True, False])
    def test_awaits_other_awaitables(self, level1):
        assert velmora.run(velmora.spawn_callable(abs, (-5,)), level1=level1) == 5

    def test_level1_is_keyword_only(self):
        coro = where_and_what(1)
        with pytest.raises(TypeError):
            velmora.run(coro, False)
        coro.close()


# Worker threads are named "velmora-worker-{i}"; the kernel keeps the first 15
# bytes of a thread name, which is exactly "velmora-worker-".


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="counts threads through /proc")
def test_exit_hook_stops_the_pool():
    # Hooks run last-registered-first, so this one runs after velmora's own.
    result = child_process(with_pool_thread_names("""
    import atexit, time
    def report():
        deadline = time.monotonic() + 30
        while len(pool_thread_names()) and time.monotonic() < deadline:
            time.sleep(0.01)
        print("after exit hooks:", len(pool_thread_names()))
    atexit.register(report)
    import velmora
    velmora.spawn_callable(int).add_done_callback(lambda: None)
    async def main():
        return await velmora.spawn_callable(int)
    velmora.run(main())
    deadline = time.monotonic() + 30  # threads may name themselves after they start
    while len(pool_thread_names()) != velmora.worker_count() and time.monotonic() < deadline:
        time.sleep(0.01)
    print("running:", len(pool_thread_names()) == velmora.worker_count())
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["running: True", "after exit hooks: 0"]


def test_exit_with_work_in_flight_is_clean():
    result = child_process("""
    import asyncio, concurrent.futures, threading, time, velmora
    never = concurrent.futures.Future()

    class Waits:
        def __await__(self):
            return (yield never)

    async def waits_forever():
        await Waits()

    async def spins():
        while True:
            await asyncio.sleep(0)

    for _ in range(4):
        velmora.spawn_callable(time.sleep, (0.3,))
        velmora.spawn_callable(sum, (range(10**6),)).add_done_callback(lambda task: task.result())
    velmora.batch_spawn_callable(time.sleep, [(0.01,)] * 200)
    velmora.batch_spawn_native_pipeline([b"x" * 4096] * 2000, 10_000)
    velmora.spawn_coroutine(waits_forever(), print)
    velmora.spawn_coroutine(spins(), print)
    print("exiting", flush=True)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "exiting\n"
    assert "Fatal" not in result.stderr and "Traceback" not in result.stderr, result.stderr


class TestCommandLine:
    def test_demo_completes_every_step(self):
        # A checked build times each side once: five runs cost it half a minute.
        rounds = ["--rounds", "1"] if CHECKED_BUILD else []
        result = subprocess.run([sys.executable, "-m", "velmora", "demo", *rounds], capture_output=True, text=True,
                                timeout=300)
        assert result.returncode == 0, result.stderr
        for number in range(1, 5):
            assert f"\n{number}. " in result.stdout
        assert result.stdout.count("same results") == 4
        assert "\r" not in result.stdout  # no progress line when output is not a terminal

    def test_bench_json(self):
        result = subprocess.run([sys.executable, "-m", "velmora", "bench", "--json", "--rounds", "1",
                                 "--only", "Executor.submit"], capture_output=True, text=True, timeout=300)
        assert result.returncode == 0, result.stderr
        report = json.loads(result.stdout)
        assert report["rounds"] == 1 and report["machine"]["velmora_workers"] >= 1
        rows = report["results"]
        assert [row["runner"] for row in rows] == ["velmora", "ThreadPoolExecutor", "InterpreterPoolExecutor"]
        assert rows[0]["velmora_over_peer"] == 1.0
        # Piped, progress is still reported on standard error, a line per case.
        assert result.stderr.splitlines() == ["[1/1] Executor.submit of tiny calls, then wait"]
        for row in rows:
            assert len(row["seconds"]) == 1 and row["median_seconds"] > 0
            assert row["throughput_per_second"] == pytest.approx(row["units"] / row["median_seconds"])

    def test_table_reports_ratios_against_velmora(self):
        own = harness.Measurement("case", "velmora", "calls", 100, [1.0, 2.0, 9.0])
        slower_peer = harness.Measurement("case", "peer", "calls", 100, [4.0, 4.0, 4.0])
        faster_peer = harness.Measurement("case", "fast", "calls", 100, [1.0, 1.0, 1.0])
        table = harness.format_table([own, slower_peer, faster_peer]).splitlines()
        assert table[2].split()[:4] == ["case", "(100", "calls)", "velmora"]
        assert table[3].split()[-3:] == ["0.5", "2.00x", "faster"]
        assert table[4].split()[-3:] == ["2", "2.00x", "slower"]

    def test_runners_may_time_themselves_and_a_peer_may_time_out(self):
        calls = []

        def deadlocked_peer():
            calls.append("peer")
            raise _bench.TimedOut(2.0)

        case = _bench.Case("case", 4, "calls", {"velmora": lambda: 0.5, "peer": deadlocked_peer},
                           notes=lambda: ["peak 6"])
        own, peer = harness.measure(case, rounds=3)
        assert (own.seconds, own.median, own.throughput) == ([0.5] * 3, 0.5, 8.0)
        assert (peer.timed_out_after, peer.seconds, calls) == (2.0, [], ["peer"])  # never run again
        assert harness.ratio(peer, own) is None and harness.verdict(peer, own) == "the peer timed out"
        assert harness.format_table([own, peer]).splitlines()[3].split()[1:] == [
            "timed", "out", "(>", "2", "s)", "-", "-", "the", "peer", "timed", "out"]
        report = json.loads(harness.to_json([own, peer], 3, {"case": ["peak 6"]}))
        assert report["results"][1]["median_seconds"] is None and report["notes"] == {"case": ["peak 6"]}

    def test_version(self):
        result = subprocess.run([sys.executable, "-m", "velmora", "--version"], capture_output=True, text=True,
                                timeout=DEADLINE)
        assert result.returncode == 0, result.stderr
        assert result.stdout == f"velmora {velmora.__version__}\n"

    def test_bench_lists_and_selects_cases(self):
        listed = subprocess.run([sys.executable, "-m", "velmora", "bench", "--list"], capture_output=True,
                                text=True, timeout=DEADLINE)
        assert listed.returncode == 0, listed.stderr
        names = listed.stdout.splitlines()
        assert len(names) == len(harness.discover_cases())
        assert any(name.startswith("Executor.map of tiny calls (") for name in names)
        selected = subprocess.run([sys.executable, "-m", "velmora", "bench", "--list", "--only", "Executor.map"],
                                  capture_output=True, text=True, timeout=DEADLINE)
        assert selected.stdout.splitlines() == [name for name in names if "Executor.map" in name]
        assert subprocess.run([sys.executable, "-m", "velmora", "bench", "--list", "--only", "no such case"],
                              capture_output=True, timeout=DEADLINE).returncode == 1

    def test_unknown_command_is_refused(self):
        result = subprocess.run([sys.executable, "-m", "velmora", "fly"], capture_output=True, text=True,
                                timeout=DEADLINE)
        assert result.returncode == 2 and "invalid choice" in result.stderr
