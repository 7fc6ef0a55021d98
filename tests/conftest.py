"""Shared fixtures: a real redis-server on a free loopback port, and a fresh engine environment per test."""

import faulthandler
import pathlib
import sys
import time

import pytest

# the repository root (devtools) and demo/ (the writers of the local HDF5 files)
ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT), str(ROOT / "demo")]

from devtools.redis_server import RedisServer  # noqa: E402


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    server = RedisServer(tmp_path_factory.mktemp("redis")).start()
    yield server
    server.stop()


@pytest.fixture
def redis_url(redis_server):
    """The session server's URL, with an empty database for this test."""
    with redis_server.client() as c:
        c.flushall()
    return redis_server.url


@pytest.fixture
def own_redis_server(tmp_path):
    """A server of this test's own, for tests that stop or restart it."""
    server = RedisServer(tmp_path).start()
    yield server
    server.stop()


@pytest.fixture
def make_env():
    """Builds a fresh engine environment (the stand-in's) from base settings; it becomes the current one."""
    from orvanta.environment import Environment

    def make(**base):
        return Environment({"base": base})

    return make


@pytest.fixture
def engine_env(make_env):
    """A fresh engine environment with the stand-in's default settings."""
    return make_env()


# ---- paper-trading clocks

@pytest.fixture
def watchdog():
    # a clock that never yields would hang the run: end the process with its stacks instead
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture
def sleeps(monkeypatch):
    """time.sleep records its delays instead of waiting."""
    slept = []
    monkeypatch.setattr(time, "sleep", slept.append)
    return slept


@pytest.fixture
def log():
    """The logger handed to a paper-trading clock."""
    from clock_support import WarnLog

    return WarnLog()


@pytest.fixture
def feed_client(redis_url):
    """Waits until no clock of an earlier test is still subscribed (it would look like this test's)."""

    def make(feed_class):
        feed = feed_class(redis_url)
        feed.wait_for(lambda: not feed.subscriptions())
        return feed

    return make
