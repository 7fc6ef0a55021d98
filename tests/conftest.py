"""Shared fixtures: a real redis-server on a free loopback port, and a fresh engine environment per test."""

import faulthandler
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest
import redis


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RedisServer:
    """One redis-server process on 127.0.0.1, started and stopped by its pid."""

    def __init__(self, workdir, port=None):
        self.exe = shutil.which("redis-server")
        if self.exe is None:
            raise RuntimeError("redis-server is not installed; ./run setup installs it")
        self.workdir = str(workdir)
        self.port = port or _free_port()
        self.proc = None

    @property
    def url(self):
        return f"redis://127.0.0.1:{self.port}/0"

    def client(self, **kwargs):
        return redis.Redis(host="127.0.0.1", port=self.port, **kwargs)

    def start(self, deadline=10.0):
        self.proc = subprocess.Popen(
            [self.exe, "--bind", "127.0.0.1", "--port", str(self.port), "--save", "", "--appendonly", "no",
             "--dir", self.workdir, "--daemonize", "no"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        end = time.monotonic() + deadline
        while True:
            try:
                with self.client(socket_connect_timeout=0.2) as c:
                    if c.ping():
                        return self
            except redis.RedisError:
                if self.proc.poll() is not None or time.monotonic() > end:
                    raise RuntimeError(f"redis-server did not start on port {self.port}")
                time.sleep(0.02)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None

    def restart(self):
        self.stop()
        return self.start()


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
