import random
import threading

import pytest

import _velmora_sys as vs

MASK = (1 << 64) - 1


def reference_transform(payload: bytes, rounds: int) -> bytes:
    h = 0xCBF29CE484222325
    for b in payload:
        h = ((h ^ b) * 0x100000001B3) & MASK
    out = [0, 0, 0, 0]
    for i in range(rounds):
        rotated = ((h << 13) | (h >> 51)) & MASK
        h = ((rotated ^ (i * 0x517CC1B727220A95 & MASK)) + 0x9E3779B97F4A7C15) & MASK
        if i % 4 == 0:
            out[(i // 4) % 4] = h
    return b"".join(word.to_bytes(8, "little") for word in out)


ABC_100 = bytes.fromhex("806483d8ba2cd1df3c973ad015ecadb622e6316cc35f8e05f1fb1d5fa14a77e1")


@pytest.mark.parametrize(
    ("payload", "rounds", "expected"),
    [
        (b"abc", 100, ABC_100),
        (b"abc", 97, ABC_100),
        (b"abc", 96, bytes.fromhex("5ffe667c36c3ff82") + ABC_100[8:]),
        (b"abc", 1, bytes.fromhex("f8f833aa619a7a92") + bytes(24)),
        (b"abc", 2, bytes.fromhex("f8f833aa619a7a92") + bytes(24)),
        (b"abc", 3, bytes.fromhex("f8f833aa619a7a92") + bytes(24)),
        (b"abc", 4, bytes.fromhex("f8f833aa619a7a92") + bytes(24)),
        (b"hello world", 13, bytes.fromhex("086ba719015af4eac66d2e68bb4baa77dff8438703ac5958d8020173cae880dc")),
        (b"", 0, bytes(32)),
        (b"", 1, bytes.fromhex("9335afc33d0ad4f1") + bytes(24)),
    ],
)
def test_known_vectors(payload, rounds, expected):
    assert vs.native_pipeline_transform(payload, rounds) == expected
    assert reference_transform(payload, rounds) == expected


def test_default_rounds_and_keywords():
    assert vs.native_pipeline_transform(b"abc") == ABC_100
    assert vs.native_pipeline_transform(rounds=100, payload=b"abc") == ABC_100


def test_random_payloads_match_reference():
    rng = random.Random(20261215)
    for _ in range(200):
        payload = rng.randbytes(rng.randrange(0, 300))
        rounds = rng.choice([0, 1, 5, 16, 17, 64, rng.randrange(0, 400)])
        assert vs.native_pipeline_transform(payload, rounds) == reference_transform(payload, rounds)


def test_bytes_subclass_and_index_rounds():
    class Payload(bytes):
        pass

    class Rounds:
        def __index__(self):
            return 13

    assert vs.native_pipeline_transform(Payload(b"hello world"), Rounds()) == reference_transform(b"hello world", 13)
    assert vs.native_pipeline_transform(b"abc", True) == reference_transform(b"abc", 1)


@pytest.mark.parametrize(
    ("kwargs", "error", "parameter"),
    [
        ({"payload": "abc"}, TypeError, "payload"),
        ({"payload": bytearray(b"abc")}, TypeError, "payload"),
        ({"payload": memoryview(b"abc")}, TypeError, "payload"),
        ({"payload": b"abc", "rounds": -1}, OverflowError, "rounds"),
        ({"payload": b"abc", "rounds": 2**64}, OverflowError, "rounds"),
        ({"payload": b"abc", "rounds": 2.0}, TypeError, "rounds"),
        ({"payload": b"abc", "rounds": None}, TypeError, "rounds"),
        # both invalid: the payload is checked first
        ({"payload": "abc", "rounds": -1}, TypeError, "payload"),
    ],
)
def test_argument_errors_name_the_parameter(kwargs, error, parameter):
    with pytest.raises(error) as info:
        vs.native_pipeline_transform(**kwargs)
    assert type(info.value) is error
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


def test_str_payload_message():
    with pytest.raises(TypeError) as info:
        vs.native_pipeline_transform("abc")
    assert str(info.value) == "'str' object is not an instance of 'bytes'"


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((), {}, "native_pipeline_transform() missing 1 required positional argument: 'payload'"),
        ((b"a", 1, 2), {}, "native_pipeline_transform() takes from 1 to 2 positional arguments but 3 were given"),
        ((b"a",), {"payload": b"b"}, "native_pipeline_transform() got multiple values for argument 'payload'"),
        ((b"a",), {"round": 1}, "native_pipeline_transform() got an unexpected keyword argument 'round'"),
    ],
)
def test_argument_count_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        vs.native_pipeline_transform(*args, **kwargs)
    assert str(info.value) == message


def test_releases_the_interpreter_lock_while_computing():
    # While another thread is inside one long transform, this thread must be
    # able to run Python code; a transform holding the lock would leave it
    # stalled until the call returned.
    started = threading.Event()
    returned = threading.Event()

    def compute():
        started.set()
        vs.native_pipeline_transform(b"x", 1 << 26)
        returned.set()

    thread = threading.Thread(target=compute)
    thread.start()
    started.wait()
    iterations = 0
    while not returned.is_set() and iterations < 1000:
        iterations += 1
    thread.join()
    assert iterations == 1000
