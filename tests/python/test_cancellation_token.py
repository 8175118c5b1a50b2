"""CancellationToken: a cooperative flag shared across threads."""

import gc
import threading
import weakref

import pytest

import _velmora_sys as m


def test_new_token_is_not_cancelled():
    token = m.CancellationToken()
    assert token.is_cancelled() is False
    assert token.throw_if_cancelled() is None


def test_cancel_from_another_thread_is_seen_and_sticks():
    token = m.CancellationToken()
    t = threading.Thread(target=token.cancel)
    t.start()
    t.join()
    assert token.is_cancelled() is True
    with pytest.raises(m.TaskCancelled) as caught:
        token.throw_if_cancelled()
    assert str(caught.value) == "operation was cancelled"
    assert token.cancel() is None
    assert token.is_cancelled() is True


def test_tokens_are_independent():
    first, second = m.CancellationToken(), m.CancellationToken()
    first.cancel()
    assert (first.is_cancelled(), second.is_cancelled()) == (True, False)


def test_weak_reference_is_cleared_with_the_last_strong_reference():
    token = m.CancellationToken()
    called = []
    ref = weakref.ref(token, called.append)
    assert ref() is token
    del token
    gc.collect()
    assert ref() is None
    assert called == [ref]


def test_concurrent_cancel_and_query():
    tokens = [m.CancellationToken() for _ in range(50)]
    seen = []
    barrier = threading.Barrier(4)

    def cancel_all():
        barrier.wait()
        for token in tokens:
            token.cancel()

    def watch():
        barrier.wait()
        # A token seen cancelled never reads as uncancelled later.
        for token in tokens:
            first = token.is_cancelled()
            seen.append(not first or token.is_cancelled())

    threads = [threading.Thread(target=cancel_all), *(threading.Thread(target=watch) for _ in range(3))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(seen)
    assert all(token.is_cancelled() for token in tokens)
