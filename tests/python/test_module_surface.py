"""The module as the interpreter sees it: __all__, exception types, class flags, docstrings."""

import weakref

import pytest

import _velmora_sys as m
from child_interpreter import run_child

EXPORTS = [
    "PanicInTask", "TaskCancelled", "RegistrationError",
    "CancellationToken", "RegisteredWorker", "NativeTask", "CallableTask", "BatchNativeTask", "BatchCallableTask",
    "is_free_threaded", "register_worker", "spawn_coroutine", "run_level1", "native_pipeline_transform",
    "spawn_native_pipeline", "batch_spawn_native_pipeline", "spawn_callable", "batch_spawn_callable", "configure",
    "worker_count", "default_worker_count", "shutdown", "stats",
    "__version__",
]


def test_all_lists_every_name_in_exec_order_and_version_last():
    assert m.__all__ == EXPORTS
    assert m.__version__ == "0.1.2"
    assert m.__doc__ == "Python extension module definition."
    for name in EXPORTS:
        assert hasattr(m, name), name


def test_a_second_import_reuses_the_types_and_rebuilds_all():
    out = run_child("""
        import importlib, sys, _velmora_sys as first
        del sys.modules["_velmora_sys"]
        second = importlib.import_module("_velmora_sys")
        print(second is not first, second.__all__ == first.__all__)
        print(all(getattr(second, n) is getattr(first, n) for n in first.__all__ if n[0].isupper()))
    """)
    assert out.split() == ["True", "True", "True"]


def test_panic_exception_is_not_a_module_attribute():
    assert not hasattr(m, "PanicException")


def test_import_does_not_start_the_pool():
    out = run_child("""
        import _velmora_sys as m
        print(m.worker_count())
    """)
    assert out.split() == ["None"]


@pytest.mark.parametrize("name, doc", [
    ("PanicInTask", "Raised when an in-flight native task panics inside Velmora's shared executor."),
    ("TaskCancelled", "Raised when a task is cancelled cooperatively."),
    ("RegistrationError", "Raised when worker registration fails or is invoked with invalid state."),
])
def test_exception_types(name, doc):
    exc = getattr(m, name)
    assert exc.__module__ == "velmora"
    assert exc.__name__ == name
    assert exc.__bases__ == (Exception,)
    assert exc.__doc__ == doc
    assert str(exc("message")) == "message"


CLASSES = {
    "NativeTask": "An awaitable native task handle driven directly by Velmora's work-stealing pool.",
    "CallableTask": "An awaitable generic Python callable task executed on Velmora's work-stealing pool.",
    "BatchNativeTask": "An awaitable batch of native tasks executed in parallel across Velmora workers.",
    "RegisteredWorker": "A registered worker handle exposed to Python.",
    "BatchCallableTask": "An awaitable batch of Python callables executed in parallel across Velmora workers.",
    "CancellationToken": "A flag for cooperative cancellation, shared across threads.",
}
HAVE_GC = 1 << 14
# Task handles take part in garbage collection: a cycle through a task's value
# or error and its own handle is collected once the task has ended.
COLLECTABLE = {"NativeTask", "CallableTask", "BatchNativeTask", "BatchCallableTask"}


@pytest.mark.parametrize("name", CLASSES)
def test_class_flags(name):
    cls = getattr(m, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    assert cls.__dictoffset__ == 0
    assert bool(cls.__flags__ & HAVE_GC) == (name in COLLECTABLE)
    assert (cls.__weakrefoffset__ != 0) == (name == "CancellationToken")
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    if name != "CancellationToken":
        with pytest.raises(TypeError, match="cannot create"):
            cls()


@pytest.mark.parametrize("name", CLASSES)
def test_class_docstrings(name):
    cls = getattr(m, name)
    assert cls.__doc__.split("\n\n")[0] == CLASSES[name]
    if name == "CancellationToken":
        assert cls.__text_signature__ == "()"


def test_instances_have_no_dict_and_only_tokens_take_weak_references():
    token = m.CancellationToken()
    with pytest.raises(AttributeError):
        token.extra = 1
    assert weakref.ref(token)() is token
    worker = m.register_worker()
    try:
        with pytest.raises(AttributeError):
            worker.extra = 1
        with pytest.raises(TypeError):
            weakref.ref(worker)
    finally:
        worker.deregister()


FUNCTIONS = {
    "is_free_threaded": ("()", "Check whether the active Python runtime has free-threading (PEP 779 / No-GIL) enabled."),
    "register_worker": ('(kind="bilingual")', "Register the current Python thread into Velmora's work-stealing pool."),
    "spawn_coroutine": ("(coro, done_callback=None, cancellation_token=None)",
                        "Spawn a Python coroutine into Velmora's shared work-stealing pool."),
    "run_level1": ("(main_coro)",
                   "Velmora Level 1 native executor entry point: runs a root coroutine to completion."),
    "native_pipeline_transform": ("(payload, rounds=100)", None),
    "spawn_native_pipeline": ("(payload, rounds=100)",
                              "Spawn a native compute pipeline task directly onto Velmora's work-stealing pool,\n"
                              "returning an awaitable NativeTask."),
    "batch_spawn_native_pipeline": ("(payloads, rounds=100)",
                                    "Vectorized batch dispatch of multiple native compute tasks across Velmora "
                                    "workers."),
    "spawn_callable": ("(func, args=None, kwargs=None)",
                       "Spawn any arbitrary Python callable directly onto Velmora's work-stealing pool."),
    "batch_spawn_callable": ("(func, args_list)",
                             "Vectorized batch dispatch of multiple Python callables across Velmora workers."),
    "configure": ("(workers=0)",
                  "Set the size of Velmora's shared worker pool.\n\n"
                  "`workers = 0` selects the automatic count (one worker per logical CPU plus a small\n"
                  "blocking headroom). The pool is process-wide and its size is fixed once it starts,\n"
                  "so this must run before any Velmora operation; otherwise a `RuntimeError` reports\n"
                  "the size that is actually running, and `VELMORA_WORKERS` is the way to configure a\n"
                  "pool that something else started first."),
    "worker_count": ("()", "Number of workers in the shared pool, or `None` if the pool has not started."),
    "default_worker_count": ("()", "The worker count that `configure(0)` would choose on this machine."),
    "shutdown": ("()",
                 "Stop Velmora's background workers before the interpreter shuts down.\n\n"
                 "Registered as an `atexit` hook by the `velmora` package. Deliberately does not\n"
                 "join worker threads, because a worker blocked on the interpreter lock cannot exit\n"
                 "while the caller holds it; instead it flips the stop flag and waits briefly for\n"
                 "workers to observe it, so they cannot touch the interpreter mid-finalization."),
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_signatures_and_docstrings(name):
    fn = getattr(m, name)
    signature, doc = FUNCTIONS[name]
    assert type(fn).__name__ == "builtin_function_or_method"
    assert fn.__name__ == name
    assert fn.__module__ == "_velmora_sys"
    assert fn.__self__ is m
    assert fn.__text_signature__ == signature
    if doc is None:  # two lines whose wording is not fixed
        assert len(fn.__doc__.splitlines()) == 2 and "GIL" in fn.__doc__
    else:
        assert fn.__doc__ == doc


@pytest.mark.parametrize("cls, method, signature, doc", [
    ("CancellationToken", "cancel", "($self)", "Trigger cancellation across all threads watching this token."),
    ("CancellationToken", "is_cancelled", "($self)", "Check whether cancellation was requested."),
    ("CancellationToken", "throw_if_cancelled", "($self)", "Raise `TaskCancelled` if this token has been cancelled."),
    ("RegisteredWorker", "worker_id", "($self)", None),
    ("RegisteredWorker", "run_one", "($self)", None),
    ("RegisteredWorker", "run_until_idle", "($self)", None),
    ("RegisteredWorker", "deregister", "($self)", None),
    ("RegisteredWorker", "__enter__", "($self)", None),
    ("RegisteredWorker", "__exit__", "($self, _exc_type=None, _exc_val=None, _exc_tb=None)", None),
])
def test_method_signatures_and_docstrings(cls, method, signature, doc):
    fn = getattr(getattr(m, cls), method)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc


@pytest.mark.parametrize("cls", ["NativeTask", "CallableTask", "BatchNativeTask", "BatchCallableTask"])
@pytest.mark.parametrize("method, signature, summary", [
    ("done", "($self)", "Return True if the task has completed (returned or failed); never blocks."),
    ("result", "($self)", "Return the task's result, or raise the exception it failed with."),
    ("add_done_callback", "($self, cb)", "Call cb() once the task completes, or cb(task) if cb requires one argument."),
    ("wait", "($self, timeout=None)", "Block until the task completes or `timeout` seconds pass; return done()."),
])
def test_task_methods_are_documented(cls, method, signature, summary):
    fn = getattr(getattr(m, cls), method)
    assert fn.__text_signature__ == signature
    assert fn.__doc__.split("\n\n")[0] == summary


def test_the_private_completion_watch_is_not_exported():
    assert "_CompletionWatch" not in m.__all__
    with pytest.raises(TypeError):
        type("Sub", (m._CompletionWatch,), {})
