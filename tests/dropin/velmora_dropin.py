"""A pytest plugin that runs other projects' test suites with velmora.Executor
in place of the standard thread pool (``pytest -p velmora_dropin``).

Where the suites build a thread pool, they get a velmora.Executor:
``concurrent.futures.ThreadPoolExecutor`` is replaced before any test module is
imported (CPython's executor tests, dask's threaded scheduler, asyncio's default
executor), and a dask.distributed worker built without an executor of its own
runs its tasks on one (as the README sets a worker up). ``--executor=standard``
leaves everything as it is, for a run beside it.

The tests that do not apply to a shared pool are listed in KNOWN_DIFFERENCES,
each with its reason, and skipped: some of them leave calls blocked for ever
once their first assertion fails, which on a shared pool would hold pool
threads for the rest of the run.
"""

from __future__ import annotations

import concurrent.futures
import functools
import signal
import site
import sysconfig
import threading

import pytest

import velmora

_COUNTS_THREADS = ("reads the standard pool's own threads (`_threads`): a velmora.Executor starts none, "
                   "its calls run on the shared pool's threads")
_POOL_SIZE_PER_CALL = ("expects 30 calls of an executor made with max_workers=3 to run on exactly 3 distinct "
                       "threads: a velmora.Executor runs at most 3 at a time, on whichever pool threads are free")
_ONE_THREAD = ("expects the calls of an executor made with max_workers=1 to run on one and the same thread: "
               "a velmora.Executor runs them one at a time, on whichever pool thread is free (it passed by "
               "chance before, and failed now and then on a loaded machine)")
_THREAD_NAMES = ("expects each executor's calls on threads named after its thread_name_prefix: the shared pool's "
                 "threads keep their own names")
_ISOLATED_CHILD = ("runs the standard pool in a child interpreter started in isolated mode, which nothing can "
                   "plug velmora into; tests/python/test_executor.py checks the same exit behaviour")

_SIZED_FOR_STAND_INS = ("expects the standard pool's default size in `_max_workers`: velmora's is the pool's "
                        "thread cap, the calls that can make progress at once with stand-ins, so that callers "
                        "that keep that many in flight leave work behind a blocked call (README, velmora.Executor)")

# Test file (in the folder it is installed in) :: test name -> why it does not apply.
KNOWN_DIFFERENCES: dict[str, str] = {
    "test/test_concurrent_futures/test_thread_pool.py::ThreadPoolExecutorTest::test_saturation": _COUNTS_THREADS,
    "test/test_concurrent_futures/test_thread_pool.py::ThreadPoolExecutorTest::test_idle_thread_reuse": _COUNTS_THREADS,
    "test/test_concurrent_futures/test_thread_pool.py::ThreadPoolExecutorTest::test_default_workers":
        _SIZED_FOR_STAND_INS,
    "test/test_concurrent_futures/test_shutdown.py::ThreadPoolShutdownTest::test_threads_terminate": _COUNTS_THREADS,
    "test/test_concurrent_futures/test_shutdown.py::ThreadPoolShutdownTest::test_interpreter_shutdown": _ISOLATED_CHILD,
    "test/test_concurrent_futures/test_shutdown.py::ThreadPoolShutdownTest::test_submit_after_interpreter_shutdown":
        _ISOLATED_CHILD,
    "test/test_concurrent_futures/test_shutdown.py::ThreadPoolShutdownTest::test_hang_gh83386": _ISOLATED_CHILD,
    "test/test_concurrent_futures/test_shutdown.py::ThreadPoolShutdownTest::test_cancel_futures_wait_false":
        _ISOLATED_CHILD,
    "dask/tests/test_threaded.py::test_pool_kwarg[ThreadPoolExecutor]": _POOL_SIZE_PER_CALL,
    "distributed/tests/test_worker.py::test_Executor": _COUNTS_THREADS,
    "distributed/tests/test_worker.py::test_multiple_executors": _THREAD_NAMES,
    "distributed/tests/test_worker.py::test_executor_offload": _ONE_THREAD,
}


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption("--executor", choices=("velmora", "standard"), default="velmora",
                     help="the thread pool the suites get (default: velmora.Executor)")
    parser.addoption("--distributed-fixtures", action="store_true",
                     help="provide the fixtures of dask.distributed's own test configuration")


def pytest_configure(config: pytest.Config) -> None:
    # A shell that starts a command in the background without job control
    # makes it ignore SIGINT, and Python then keeps ignoring it: the suites'
    # Ctrl-C tests (dask's test_interrupt) would wait for ever, whichever pool
    # they run on.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    if config.getoption("executor") == "velmora":
        _start_pool_known_to_threading()
        # Before the suites import what they test, which may bind the name.
        concurrent.futures.ThreadPoolExecutor = velmora.Executor  # type: ignore[misc]
    if config.getoption("distributed_fixtures"):
        import distributed_fixtures

        config.pluginmanager.register(distributed_fixtures)
        if config.getoption("executor") == "velmora":
            _give_distributed_workers_velmora()


def _start_pool_known_to_threading() -> None:
    """Starts the pool and has each of its threads ask for `threading.current_thread()`.

    A pool thread becomes a `threading` (dummy) thread the first time one of
    its calls asks: the suites that look for leaked threads must find every
    pool thread there before their first test. A barrier as wide as the pool
    holds each call until all have started, so each runs on its own thread.
    """
    workers = velmora.configure(0)
    arrived = threading.Barrier(workers, timeout=60)

    def meet() -> None:
        threading.current_thread()
        arrived.wait()

    calls = [velmora.spawn_callable(meet) for _ in range(workers)]
    for call in calls:
        call.wait()
        call.result()  # raises BrokenBarrierError if the calls did not meet


def _give_distributed_workers_velmora() -> None:
    from dask.system import CPU_COUNT
    from distributed import worker

    original_init = worker.Worker.__init__

    @functools.wraps(original_init)
    def __init__(self, *args, executor=None, nthreads=None, **kwargs):
        if executor is None or (isinstance(executor, dict) and "default" not in executor):
            default = velmora.Executor(nthreads or CPU_COUNT, thread_name_prefix="Dask-Default-Threads")
            executor = default if executor is None else {**executor, "default": default}
        original_init(self, *args, executor=executor, nthreads=nthreads, **kwargs)

    worker.Worker.__init__ = __init__


def _test_name(item: pytest.Item) -> str:
    """The test's file relative to the library folder it was installed in, and its name."""
    path = item.path.resolve()
    for folder in (*site.getsitepackages(), sysconfig.get_path("stdlib")):
        if path.is_relative_to(folder):
            path = path.relative_to(folder)
            break
    return path.as_posix() + "::" + item.nodeid.split("::", 1)[1]


@pytest.hookimpl(tryfirst=True)  # before -k deselects anything
def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    if config.getoption("executor") != "velmora":
        return
    named = {_test_name(item): item for item in items}
    for name, reason in KNOWN_DIFFERENCES.items():
        if name in named:
            named[name].add_marker(pytest.mark.skip(reason=f"known difference: {reason}"))
    # A renamed test must not silently run again or leave a stale entry.
    collected_files = {name.split("::")[0] for name in named}
    stale = [name for name in KNOWN_DIFFERENCES if name.split("::")[0] in collected_files and name not in named]
    if stale:
        raise pytest.UsageError(f"known differences that name no collected test: {stale}")
