"""Argument parsing and conversion errors, worded as the interpreter words them."""

import re

import pytest

import _velmora_sys as m

# Python functions with the same parameters: the interpreter's own messages are the reference.
REFERENCE_SOURCE = """
def configure(workers=0): pass
def register_worker(kind="bilingual"): pass
def spawn_coroutine(coro, done_callback=None, cancellation_token=None): pass
def run_level1(main_coro): pass
def native_pipeline_transform(payload, rounds=100): pass
def spawn_native_pipeline(payload, rounds=100): pass
def batch_spawn_native_pipeline(payloads, rounds=100): pass
def spawn_callable(func, args=None, kwargs=None): pass
def batch_spawn_callable(func, args_list): pass
"""
REFERENCE = {}
exec(REFERENCE_SOURCE, REFERENCE)


def type_error_of(fn, args, kwargs):
    with pytest.raises(TypeError) as caught:
        fn(*args, **kwargs)
    message = str(caught.value)
    # The traceback holds this frame, which holds `caught`: without the del,
    # `fn` (a registered worker's method, say) lives on in that cycle until a
    # collection, which may run on a pool thread, where dropping a
    # thread-bound worker is reported as an error.
    del caught
    return message


def without_suggestion(message):
    """The module's wording has no "Did you mean" hint, which the interpreter adds for near misses."""
    return re.sub(r"\. Did you mean '[^']*'\?$", "", message)


def call_module_function(name, args, kwargs):
    """The module's message; skipped while the function is a not-yet-built stand-in."""
    try:
        getattr(m, name)(*args, **kwargs)
    except NotImplementedError:
        pytest.skip(f"{name} is not built yet")
    except TypeError as error:
        return str(error)
    pytest.fail(f"{name}{args} did not raise")


@pytest.mark.parametrize("name, args, kwargs", [
    ("configure", (1, 2), {}),
    ("configure", (), {"extra": 1}),
    ("configure", (1,), {"workers": 1}),
    ("configure", (1, 2, 3), {"bogus": 1}),  # keywords are checked before the count
    ("register_worker", ("native", "x"), {}),
    ("register_worker", (), {"Kind": "native"}),
    ("spawn_coroutine", (), {}),
    ("spawn_coroutine", (None, None, None, None), {}),
    ("spawn_coroutine", (), {"done_callback": None}),
    ("spawn_coroutine", (None,), {"coro": None}),
    ("run_level1", (), {}),
    ("run_level1", (1, 2), {}),
    ("run_level1", (), {"coro": 1}),
    ("native_pipeline_transform", (), {"rounds": 1}),
    ("native_pipeline_transform", (b"", 1, 2), {}),
    ("spawn_native_pipeline", (), {}),
    ("batch_spawn_native_pipeline", ([], 1, 2), {}),
    ("spawn_callable", (), {}),
    ("spawn_callable", (print, (), {}, 1), {}),
    ("spawn_callable", (print,), {"func": print}),
    ("batch_spawn_callable", (), {}),
    ("batch_spawn_callable", (), {"args_list": []}),
    ("batch_spawn_callable", (print, [], 1), {}),
])
def test_module_function_errors_match_the_interpreter(name, args, kwargs):
    expected = without_suggestion(type_error_of(REFERENCE[name], args, kwargs))
    assert call_module_function(name, args, kwargs) == expected


@pytest.mark.parametrize("args, kwargs, message", [
    ((1,), {}, "CancellationToken.__new__() takes 0 positional arguments but 1 was given"),
    ((1, 2), {}, "CancellationToken.__new__() takes 0 positional arguments but 2 were given"),
    ((), {"x": 1}, "CancellationToken.__new__() got an unexpected keyword argument 'x'"),
])
def test_constructor_errors(args, kwargs, message):
    assert type_error_of(m.CancellationToken, args, kwargs) == message


@pytest.mark.parametrize("args, kwargs, message", [
    ((1, 2, 3, 4), {}, "RegisteredWorker.__exit__() takes from 0 to 3 positional arguments but 4 were given"),
    ((None,), {"_exc_type": None}, "RegisteredWorker.__exit__() got multiple values for argument '_exc_type'"),
    ((), {"exc_type": None}, "RegisteredWorker.__exit__() got an unexpected keyword argument 'exc_type'"),
])
def test_method_errors_are_raised_before_anything_runs(args, kwargs, message):
    worker = m.register_worker()
    try:
        assert type_error_of(worker.__exit__, args, kwargs) == message
        assert worker.worker_id() >= 1  # still registered
    finally:
        worker.deregister()


@pytest.mark.parametrize("fn", [m.worker_count, m.default_worker_count, m.shutdown, m.is_free_threaded])
def test_no_argument_functions_reject_arguments(fn):
    assert type_error_of(fn, (1,), {}) == f"_velmora_sys.{fn.__name__}() takes no arguments (1 given)"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("call, error, message, parameter", [
    (lambda: m.configure("x"), TypeError, "'str' object cannot be interpreted as an integer", "workers"),
    (lambda: m.configure(None), TypeError, "'NoneType' object cannot be interpreted as an integer", "workers"),
    (lambda: m.configure(2.0), TypeError, "'float' object cannot be interpreted as an integer", "workers"),
    (lambda: m.configure(-1), OverflowError, "can't convert negative int to unsigned", "workers"),
    (lambda: m.configure(Index(-3)), OverflowError, "can't convert negative int to unsigned", "workers"),
    (lambda: m.configure(workers=2**64), OverflowError, "int too big to convert", "workers"),
    (lambda: m.register_worker(5), TypeError, "'int' object is not an instance of 'str'", "kind"),
    (lambda: m.register_worker(None), TypeError, "'None' is not an instance of 'str'", "kind"),
    (lambda: m.register_worker(b"native"), TypeError, "'bytes' object is not an instance of 'str'", "kind"),
    (lambda: m.spawn_coroutine(None, None, 5), TypeError,
     "'int' object is not an instance of 'CancellationToken'", "cancellation_token"),
])
def test_conversion_errors_keep_their_type_and_gain_a_note(call, error, message, parameter):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{parameter}'"]


def test_tuple_and_dict_conversions_name_their_parameter():
    def f(*args, **kwargs):
        return args, kwargs

    for kwargs, message, parameter in [
        ({"args": [1, 2]}, "'list' object is not an instance of 'tuple'", "args"),
        ({"kwargs": [("x", 1)]}, "'list' object is not an instance of 'dict'", "kwargs"),
    ]:
        try:
            m.spawn_callable(f, **kwargs)
        except NotImplementedError:
            pytest.skip("spawn_callable is not built yet")
        except TypeError as error:
            assert str(error) == message
            assert error.__notes__ == [f"while processing '{parameter}'"]
        else:
            pytest.fail("no TypeError")


def test_qualified_type_names_in_messages():
    class Outer:
        class Inner:
            pass

    with pytest.raises(TypeError) as caught:
        m.register_worker(Outer.Inner())
    assert str(caught.value) == ("'test_qualified_type_names_in_messages.<locals>.Outer.Inner' object "
                                 "is not an instance of 'str'")
