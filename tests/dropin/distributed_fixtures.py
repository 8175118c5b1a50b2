"""The fixtures dask.distributed's own test configuration provides, which its
installed package does not ship (``pytest -p distributed_fixtures``)."""

from distributed.utils_test import a, b, cleanup, client, cluster_fixture, loop, loop_in_thread, s  # noqa: F401


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: a long test (dask.distributed's own marker)")
