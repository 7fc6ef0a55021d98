"""The main job, end to end on this machine: the engine (stand-in) loads the plug-in and runs

1. a backtest over a small data bundle made here, whose tick directory still lies in "h5";
2. paper trading against a real redis-server started on a free loopback port, fed by a publisher process.

It prints what the plug-in installed and what the strategies saw.
"""

import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import redis
from orvanta import runner
from orvanta.data.base_data_source import write_sample_bundle
from orvanta.environment import Environment


def installed(env):
    def name(obj):
        return type(obj).__name__ if obj is not None else "-"

    return {
        "data source": name(env.data_source),
        "price board": name(env.price_board),
        "event source": name(env.event_source),
        "validators": [name(v) for v in env.frontend_validators] or "-",
    }


def show(title, env, summary):
    print(f"\n== {title}")
    for key, value in installed(env).items():
        print(f"   {key:13}{value}")
    print(f"   events       {dict(summary['events'])} ({summary['stopped_by']})")


class BacktestStrategy:
    def __init__(self):
        self.days = []

    def init(self, context):
        context.update_universe(["000001.XSHE"])

    def after_trading(self, context):
        self.days.append(context.trading_dt.date())


def backtest(workdir):
    bundle = workdir / "bundle"
    write_sample_bundle(bundle, start_date="2024-01-02", end_date="2024-01-12")
    # the bundle's tick files still lie in "h5"; start-up moves them up
    (bundle / "h5" / "ticks").mkdir(parents=True)
    (bundle / "h5" / "ticks" / "000001.XSHE.h5").write_bytes(b"")
    strategy = BacktestStrategy()
    config = {
        "base": {"data_bundle_path": str(bundle), "run_type": "BACKTEST", "frequency": "1d",
                 "start_date": "2024-01-02", "end_date": "2024-01-12"},
        "mod": {"h5_minbar_path": str(bundle / "h5" / "minbar"), "h5_tick_path": str(bundle / "ticks")},
    }
    summary = runner.run(config, strategy)
    show("backtest at 1d", Environment.get_instance(), summary)
    print(f"   trading days {strategy.days[0]} .. {strategy.days[-1]} ({len(strategy.days)})")
    print(f"   tick files   moved to {bundle / 'ticks'}: {sorted(os.listdir(bundle / 'ticks'))}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RedisServer:
    def __init__(self, workdir):
        self.port = free_port()
        self.proc = subprocess.Popen(
            [shutil.which("redis-server"), "--bind", "127.0.0.1", "--port", str(self.port), "--save", "",
             "--appendonly", "no", "--dir", str(workdir)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.url = f"redis://127.0.0.1:{self.port}/0"
        deadline = time.monotonic() + 10
        while True:
            try:
                if redis.Redis(port=self.port).ping():
                    break
            except redis.ConnectionError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def paper_trading(workdir):
    server = RedisServer(workdir)
    try:
        for frequency in ("1m", "tick"):
            config = {
                "base": {"data_bundle_path": str(workdir / "bundle"), "run_type": "PAPER_TRADING",
                         "frequency": frequency},
                "mod": {"redis_url": server.url},
            }
            summary = runner.run(config, object(), max_events=0)
            show(f"paper trading at {frequency} (redis on port {server.port})", Environment.get_instance(), summary)
    finally:
        server.stop()


def main():
    with tempfile.TemporaryDirectory(prefix="bellwarth-demo-") as tmp:
        workdir = pathlib.Path(tmp)
        backtest(workdir)
        paper_trading(workdir)
    print("\ndemo finished")
    return 0


if __name__ == "__main__":
    sys.exit(main())
