"""The benchmark scripts' view of the one redis-server launcher (devtools/redis_server.py)."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from devtools.redis_server import RedisServer  # noqa: E402


def start_server(workdir, *options):
    """Starts redis-server without persistence in `workdir`, with extra command-line `options`; answers
    (server, port) once it answers a ping."""
    server = RedisServer(workdir, options=options).start()
    return server, server.port


def stop_process(server):
    """Stops a server started here, by its pid, unless it has already ended."""
    server.stop()
