"""The main job, end to end on this machine: the engine (stand-in) loads the plug-in and runs

1. a backtest over a small data bundle made here, whose tick directory still lies in "h5";
2. paper trading against a real redis-server started on a free loopback port, fed by a publisher process.

It prints what the plug-in installed and what the strategies saw.
"""

import json
import os
import pathlib
import sys
import tempfile
import threading
import time

import redis
from orvanta import runner
from orvanta.data.base_data_source import write_sample_bundle
from orvanta.environment import Environment

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from devtools.redis_server import RedisServer  # noqa: E402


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


class MinuteAlgoStrategy:
    """At 1m: counts the minute bars it sees and, each evening, reads the day's 09:30-10:00 algo window."""

    def __init__(self):
        self.bars = 0
        self.windows = []

    def init(self, context):
        context.update_universe(["000001.XSHE"])

    def handle_bar(self, context, bar_dict):
        if not bar_dict["000001.XSHE"].isnan:
            self.bars += 1

    def after_trading(self, context):
        proxy = context.env.data_proxy
        record = proxy.get_algo_bar("000001.XSHE", 930, 1000, context.trading_dt)
        five = proxy.history_bars("000001.XSHE", 3, "5m", ["datetime", "close"], context.trading_dt)
        self.windows.append((context.trading_dt.date(), record, five[-1]["datetime"] if len(five) else None))


def minute_backtest(workdir):
    """A 1m backtest over minute-bar files written here, with an algo window read each evening."""
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
    import numpy as np
    from h5_fixtures import random_day, write_minute_file

    bundle = workdir / "bundle_1m"
    write_sample_bundle(bundle, start_date="2024-01-02", end_date="2024-01-05")
    minbar = bundle / "h5" / "minbar"
    minbar.mkdir(parents=True)
    rng = np.random.default_rng(11)
    write_minute_file(minbar / "000001.XSHE.h5",
                      {d: random_day(rng, d, 9.4) for d in (20240102, 20240103, 20240104, 20240105)})
    strategy = MinuteAlgoStrategy()
    config = {
        "base": {"data_bundle_path": str(bundle), "run_type": "BACKTEST", "frequency": "1m",
                 "start_date": "2024-01-02", "end_date": "2024-01-05"},
        "mod": {"h5_minbar_path": str(minbar), "h5_tick_path": str(bundle / "ticks")},
    }
    summary = runner.run(config, strategy)
    show("backtest at 1m with an algo window", Environment.get_instance(), summary)
    print(f"   minute bars  {strategy.bars}")
    for day, record, last_5m in strategy.windows:
        print(f"   {day} 09:30-10:00 VWAP {record['VWAP']:.4f} TWAP {record['TWAP']:.4f} "
              f"volume {int(record['volume'])}; last 5m bar {last_5m}")
    print(f"   algo files   {sorted(os.listdir(bundle / 'algo'))}")


class Publisher(threading.Thread):
    """The outside feed: announces the market clock on "market_event" and publishes ticks on "tick_<id>";
    before a message it writes the feed's keys that go with it (`writes`: message index -> Redis commands)."""

    def __init__(self, url, messages, pause=0.25, writes=None):
        super().__init__(daemon=True)
        self.client = redis.Redis.from_url(url)
        self.messages = messages
        self.pause = pause
        self.writes = writes or {}

    def wait_for_subscribers(self, channels, deadline=30.0):
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            counts = dict(self.client.pubsub_numsub(*channels))
            if all(counts.get(c.encode(), 0) > 0 for c in channels):
                return
            time.sleep(0.05)
        raise RuntimeError("the event source did not subscribe")

    def run(self):
        channels = sorted({channel for channel, _ in self.messages})
        self.wait_for_subscribers(channels)
        for i, (channel, payload) in enumerate(self.messages):
            for command in self.writes.get(i, ()):
                self.client.execute_command(*command)
            self.client.publish(channel, payload)
            time.sleep(self.pause)


def tick_record(order_book_id, minute, last):
    ms = 500 + minute
    return json.dumps({"date": 20240103, "time": 93000000 + minute * 100000 + ms, "last": last,
                       "high": last + 0.1, "low": last - 0.1, "volume": 1000 * (minute + 1),
                       "ask": [last + 0.01, last + 0.02], "bid": [last - 0.01, last - 0.02],
                       "ask_vol": [300, 200], "bid_vol": [100, 400], "limit_up": 11.0, "limit_down": 9.0})


def minute_feed(minute):
    """Redis writes of the publisher for the bar of 09:31 + `minute`: each instrument's 1-minute bar, its
    snapshot and its settlement price."""
    stamp = 20240103093100 + minute * 100
    commands = []
    for oid, base in (("000001.XSHE", 10.0), ("600000.XSHG", 8.0), ("RB2405", 3500.0)):
        close = round(base * (1 + minute / 1000), 2)
        bar = {"datetime": stamp, "trading_date": 20240103, "open": base, "high": close + 0.05,
               "low": base - 0.05, "close": close, "volume": 1000.0 * (minute + 1), "total_turnover": close * 1000}
        snapshot = {"datetime": stamp * 1000, "last": close, "open": base, "high": close + 0.05,
                    "low": base - 0.05, "limit_up": round(base * 1.1, 2), "limit_down": round(base * 0.9, 2),
                    "ask": [close + 0.01], "bid": [close - 0.01], "ask_vol": [300], "bid_vol": [100]}
        commands += [("RPUSH", oid, json.dumps(bar)), ("SET", "snapshot:" + oid, json.dumps(snapshot)),
                     ("HSET", "settlement", oid, str(close))]
    return commands


class PaperStrategy:
    def __init__(self):
        self.seen = []

    def before_trading(self, context):
        self.seen.append(f"before trading {context.now:%H:%M:%S}")

    def handle_bar(self, context, bar_dict):
        self.seen.append(f"bar {context.now:%H:%M}")
        proxy = context.env.data_proxy
        for oid in ("000001.XSHE", "RB88"):
            try:
                bars = proxy.history_bars(oid, 2, "5m", ["datetime", "close", "volume"], context.now,
                                          include_now=True)
                shown = bars.tolist() if bars is not None else None
            except NotImplementedError:
                shown = "older bars need the service source's history"
            self.seen.append(f"  history_bars({oid}, 2, 5m) {shown}")
        snap = proxy.current_snapshot("000001.XSHE", "1m", context.now)
        self.seen.append(f"  snapshot 000001.XSHE {snap.datetime:%H:%M} last {snap.last} "
                         f"limits {snap.limit_down}..{snap.limit_up} ask1 {snap.asks[0]} bid1 {snap.bids[0]}")

    def handle_tick(self, context, tick):
        self.seen.append(f"tick {tick.order_book_id} {tick.datetime:%H:%M:%S.%f} last {tick.last} "
                         f"ask1 {tick.asks[0]} bid1 {tick.bids[0]}")


def paper_run(workdir, server, frequency, messages, max_events, writes=None):
    config = {
        "base": {"data_bundle_path": str(workdir / "bundle"), "run_type": "PAPER_TRADING", "frequency": frequency,
                 "universe": ["000001.XSHE", "600000.XSHG"]},
        "mod": {"redis_url": server.url},
    }
    publisher = Publisher(server.url, messages, writes=writes)
    publisher.start()
    strategy = PaperStrategy()
    summary = runner.run(config, strategy, max_events=max_events)
    publisher.join(timeout=30)
    show(f"paper trading at {frequency} (redis-server on port {server.port})", Environment.get_instance(), summary)
    for line in strategy.seen:
        print(f"   strategy     {line}")


def paper_trading(workdir):
    server = RedisServer(workdir).start()
    try:
        clock = [("market_event", "open_auction 2024-01-03T09:25:00")]
        clock += [("market_event", f"bar 2024-01-03T09:{m:02d}:00") for m in range(31, 35)]
        writes = {i + 1: minute_feed(i) for i in range(4)}
        paper_run(workdir, server, "1m", clock, max_events=len(clock), writes=writes)

        feed = [("market_event", "before_trading 2024-01-03T09:00:00")]
        for minute in range(4):
            feed.append(("tick_000001.XSHE", tick_record("000001.XSHE", minute, 10.0 + minute / 100)))
            feed.append(("tick_600000.XSHG", tick_record("600000.XSHG", minute, 8.0 + minute / 100)))
        paper_run(workdir, server, "tick", feed, max_events=len(feed))
    finally:
        server.stop()


def main():
    with tempfile.TemporaryDirectory(prefix="bellwarth-demo-") as tmp:
        workdir = pathlib.Path(tmp)
        backtest(workdir)
        minute_backtest(workdir)
        paper_trading(workdir)
    print("\ndemo finished")
    return 0


if __name__ == "__main__":
    sys.exit(main())
