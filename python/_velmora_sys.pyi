"""Type stub of the native module `_velmora_sys` (wrapped by the `velmora` package).

The task classes are generic here so that a checker knows what `result()` and
`await` give; at run time they are plain classes and cannot be subscripted, so
write `CallableTask[int]` only in annotations.
"""

from collections.abc import Callable, Coroutine, Generator, Iterable, Sequence
from concurrent.futures import Future
from typing import Any, Generic, Self, SupportsIndex, TypedDict, TypeVar, final, type_check_only

_T = TypeVar("_T")
_T_co = TypeVar("_T_co", covariant=True)

__all__ = [
    "PanicInTask",
    "TaskCancelled",
    "RegistrationError",
    "CancellationToken",
    "RegisteredWorker",
    "NativeTask",
    "CallableTask",
    "BatchNativeTask",
    "BatchCallableTask",
    "is_free_threaded",
    "register_worker",
    "spawn_coroutine",
    "run_level1",
    "native_pipeline_transform",
    "spawn_native_pipeline",
    "batch_spawn_native_pipeline",
    "spawn_callable",
    "batch_spawn_callable",
    "configure",
    "worker_count",
    "default_worker_count",
    "shutdown",
    "stats",
    "__version__",
]
__version__: str

class PanicInTask(Exception):
    """Raised when an in-flight native task panics inside the shared executor."""

class TaskCancelled(Exception):
    """Raised when a task is cancelled cooperatively."""

class RegistrationError(Exception):
    """Raised when worker registration fails or is invoked with invalid state."""

@type_check_only
class _TaskHandle(Generic[_T_co]):
    """The protocol shared by the four task classes (not a run-time base class)."""

    def done(self) -> bool:
        """Return True if the task has completed (returned or failed); never blocks."""
    def result(self) -> _T_co:
        """Return the task's result, or raise the exception it failed with.

        Never blocks: raises RuntimeError while the task is not complete.
        """
    def add_done_callback(self, cb: Callable[[], object] | Callable[[Self], object]) -> None:
        """Call ``cb()`` (or ``cb(task)``) once the task completes; at once if it has."""
    def wait(self, timeout: float | None = None) -> bool:
        """Block until the task completes or `timeout` seconds pass; return done()."""
    def __await__(self) -> Generator[Any, None, _T_co]: ...
    def __iter__(self) -> Self: ...
    def __next__(self) -> None: ...

@final
class NativeTask(_TaskHandle[bytes]):
    """An awaitable native task handle driven directly by Velmora's work-stealing pool."""

@final
class CallableTask(_TaskHandle[_T_co]):
    """An awaitable generic Python callable task executed on Velmora's work-stealing pool."""

@final
class BatchNativeTask(_TaskHandle[list[bytes]]):
    """An awaitable batch of native tasks executed in parallel across Velmora workers."""

@final
class BatchCallableTask(_TaskHandle[list[_T_co]]):
    """An awaitable batch of Python callables executed in parallel across Velmora workers."""

@final
class RegisteredWorker:
    """A registered worker handle exposed to Python."""

    def worker_id(self) -> int: ...
    def run_one(self) -> bool: ...
    def run_until_idle(self) -> None: ...
    def deregister(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(self, _exc_type: object = None, _exc_val: object = None, _exc_tb: object = None) -> None: ...

@final
class CancellationToken:
    """A flag for cooperative cancellation, shared across threads."""

    def __new__(cls) -> Self: ...
    def cancel(self) -> None:
        """Trigger cancellation across all threads watching this token."""
    def is_cancelled(self) -> bool:
        """Check whether cancellation was requested."""
    def throw_if_cancelled(self) -> None:
        """Raise `TaskCancelled` if this token has been cancelled."""

@final
class _CompletionWatch:
    """Waits on many velmora task handles at once (velmora.wait, velmora.as_completed)."""

    def __new__(cls, handles: Iterable[_TaskHandle[Any]]) -> Self: ...
    def wait(self, timeout: float | None = None) -> list[Any]:
        """Return the handles completed since the last call, waiting up to `timeout` seconds for one."""

@final
class _ExecutorCalls:
    """The calls of one velmora.Executor that run on the pool without its Python queue."""

    def __new__(cls) -> Self: ...
    def submit(self, future: Future[Any], fn: Callable[..., Any], args: tuple[Any, ...],
               kwargs: dict[str, Any]) -> None: ...
    def map(self, fn: Callable[..., Any], calls: Sequence[tuple[Any, ...]], chunksize: int,
            futures: list[Future[tuple[list[Any], BaseException | None]]]) -> None: ...
    def withdraw(self, futures: list[Future[Any]]) -> list[Future[Any]]: ...
    def withdraw_unstarted(self) -> list[Future[Any]]: ...
    def refuse(self, message: str) -> None: ...
    def outstanding(self) -> list[Future[Any]]: ...
    def running_here(self) -> bool: ...
    def forget_after_fork(self) -> list[Future[Any]]: ...

def _thread_cap() -> int | None: ...
# velmora.Executor.submit: binds to the executor as a Python function does.
def _executor_submit(executor: Any, fn: Callable[..., Any], /, *args: Any, **kwargs: Any) -> Future[Any]: ...

# The pool threads that gave their place to a stand-in (native ids), and an
# eventfd signalled whenever one more does (velmora.distributed).
def _blocked_threads() -> list[int]: ...
def _watch_blocked_threads() -> int: ...
def _unwatch_blocked_threads(fd: int) -> None: ...

# The RuntimeError text of work a forked child inherited from its parent.
_FORKED_AWAY_MESSAGE: str

_Awaitable = Coroutine[Any, Any, _T] | Generator[Any, Any, _T]
_Payload = bytes | bytearray | Sequence[SupportsIndex]

def is_free_threaded() -> bool:
    """Check whether the active Python runtime has free-threading (PEP 779 / No-GIL) enabled."""

def register_worker(kind: str = "bilingual") -> RegisteredWorker:
    """Register the current Python thread into Velmora's work-stealing pool."""

def spawn_coroutine(
    coro: _Awaitable[_T],
    done_callback: Callable[[_T | None, BaseException | None], object] | None = None,
    cancellation_token: CancellationToken | None = None,
) -> None:
    """Spawn a Python coroutine into Velmora's shared work-stealing pool."""

def run_level1(main_coro: _Awaitable[_T]) -> _T:
    """Velmora Level 1 native executor entry point: runs a root coroutine to completion."""

def native_pipeline_transform(payload: bytes, rounds: SupportsIndex = 100) -> bytes:
    """CPU-intensive native computation step (cryptographic mixing and hashing).
    Releases the GIL during execution to simulate a real-world native compute task."""

def spawn_native_pipeline(payload: bytes, rounds: SupportsIndex = 100) -> NativeTask:
    """Spawn a native compute pipeline task directly onto Velmora's work-stealing pool,
    returning an awaitable NativeTask."""

def batch_spawn_native_pipeline(payloads: Sequence[_Payload], rounds: SupportsIndex = 100) -> BatchNativeTask:
    """Vectorized batch dispatch of multiple native compute tasks across Velmora workers."""

def spawn_callable(
    func: Callable[..., _T], args: tuple[Any, ...] | None = None, kwargs: dict[str, Any] | None = None
) -> CallableTask[_T]:
    """Spawn any arbitrary Python callable directly onto Velmora's work-stealing pool."""

def batch_spawn_callable(func: Callable[..., _T], args_list: Sequence[tuple[Any, ...]]) -> BatchCallableTask[_T]:
    """Vectorized batch dispatch of multiple Python callables across Velmora workers."""

def configure(workers: SupportsIndex = 0) -> int:
    """Set the size of Velmora's shared worker pool (before first use); returns it."""

def worker_count() -> int | None:
    """Number of workers in the shared pool, or `None` if the pool has not started."""

def default_worker_count() -> int:
    """The worker count that `configure(0)` would choose on this machine."""

def shutdown() -> None:
    """Stop Velmora's background workers before the interpreter shuts down."""

@type_check_only
class PoolStats(TypedDict):
    """What `stats()` returns."""

    workers: int
    threads: int
    spares: int
    blocked: int
    queued: int
    peak_running: int
    jobs_run: int
    steals: int
    sleeps: int
    wakes: int
    stand_ins_started: int

def stats() -> PoolStats:
    """A snapshot of the shared pool: its workers, the threads alive and blocked, the jobs queued, and counters."""

def _enter_blocking_region(known: bool) -> int:
    """Open a blocking region on the calling pool thread (nothing elsewhere); returns the token that closes it."""

def _leave_blocking_region(token: int) -> None:
    """Close the blocking region that `token` names, if it is still open."""

def _lock_handover_words() -> list[tuple[int, int]] | None:
    """The futex words on which threads wait for the interpreter lock, as (begin, end) ranges."""

def _set_spare_idle_time(seconds: float) -> None:
    """For tests: how long a spare stand-in stays idle before it leaves."""

def _set_cautious_stall(seconds: float) -> None:
    """For tests: how long a futex wait not told from an interpreter-lock turn must last to count as blocked."""
