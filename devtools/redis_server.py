"""A throwaway redis-server on a free loopback port: the one launcher of the tests, the benchmarks and the demo.

The server runs without persistence in a working folder of the caller's, is ready when `start` returns (it
answered a ping within the deadline) and is stopped by its pid: SIGTERM, then SIGKILL when it does not end in
time. Debian's binary from PATH; `./run setup` installs it.

    server = RedisServer(workdir).start()      # or: with RedisServer(workdir) as server:
    client = server.client(); url = server.url
    server.stop()
"""

import os
import shutil
import signal
import socket
import subprocess
import threading
import time

import redis


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RedisServer:
    """One redis-server process on 127.0.0.1; `options` are extra command-line options of the server."""

    def __init__(self, workdir, port=None, options=()):
        self.exe = shutil.which("redis-server")
        if self.exe is None:
            raise RuntimeError("redis-server is not installed; ./run setup installs it")
        self.workdir = str(workdir)
        self.port = port or free_port()
        self.options = list(options)
        self.proc = None

    @property
    def url(self):
        return f"redis://127.0.0.1:{self.port}/0"

    def client(self, **kwargs):
        return redis.Redis(host="127.0.0.1", port=self.port, **kwargs)

    def start(self, deadline=10.0):
        self.proc = subprocess.Popen(
            [self.exe, "--bind", "127.0.0.1", "--port", str(self.port), "--save", "", "--appendonly", "no",
             "--dir", self.workdir, "--daemonize", "no", *self.options],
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
                    self.stop()
                    raise RuntimeError(f"redis-server did not start on port {self.port}") from None
                # not time.sleep: tests replace it
                threading.Event().wait(0.02)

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

    def __enter__(self):
        return self if self.proc is not None else self.start()

    def __exit__(self, *exc):
        self.stop()
