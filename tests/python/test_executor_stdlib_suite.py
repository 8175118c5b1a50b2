"""CPython's own executor tests (test.test_concurrent_futures) run against velmora.Executor.

The generic test mixins are combined with an executor mixin exactly as CPython
combines them with its own executors (create_executor_tests), so every test of
the executor, wait, as_completed and shutdown mixins runs here unchanged, with
these exceptions, which cannot apply to velmora.Executor:

- test_interpreter_shutdown, test_submit_after_interpreter_shutdown and
  test_hang_gh83386 start a child interpreter (in isolated mode) that imports
  the executor class by name from concurrent.futures; velmora's is not there.
  test_executor.py's TestInterpreterExit checks the same behaviours at exit.
"""

import threading
import unittest

import pytest

import velmora

pytest.importorskip("test.test_concurrent_futures", reason="CPython's test suite is not installed")
from test.test_concurrent_futures import util  # noqa: E402
from test.test_concurrent_futures.executor import ExecutorTest  # noqa: E402
from test.test_concurrent_futures.test_as_completed import AsCompletedTests  # noqa: E402
from test.test_concurrent_futures.test_shutdown import ExecutorShutdownTest  # noqa: E402
from test.test_concurrent_futures.test_wait import WaitTests  # noqa: E402

IMPORTS_THE_EXECUTOR_FROM_CONCURRENT_FUTURES = (
    "test_interpreter_shutdown",
    "test_submit_after_interpreter_shutdown",
    "test_hang_gh83386",
)


class VelmoraMixin(util.ExecutorMixin):
    executor_type = velmora.Executor

    def create_event(self):
        return threading.Event()


class ShutdownTests(ExecutorShutdownTest):
    pass


for _name in IMPORTS_THE_EXECUTOR_FROM_CONCURRENT_FUTURES:
    setattr(ShutdownTests, _name, unittest.skip("imports the executor from concurrent.futures in a child")(
        getattr(ExecutorShutdownTest, _name)))

for _mixin in (ExecutorTest, WaitTests, AsCompletedTests, ShutdownTests):
    util.create_executor_tests(globals(), _mixin, executor_mixins=(VelmoraMixin,))
del _mixin, _name
