"""The system under faults: redis-server stopped and restarted on the same port in the middle of a
paper-trading run, at "1m" and at "tick", through the engine stand-in's runner with the real package.

The server keeps the feed's keys in an append-only file, as a publisher's production server does, so that a
restart loses only what could not be written while it was down; one case runs it without persistence, where
the restart also empties the feed. The clock really sleeps its 3 seconds.
"""

import json
import logging
import threading
import time
from dataclasses import dataclass, field

import pytest
import redis
from redis.backoff import NoBackoff
from redis.retry import Retry

from devtools.redis_server import RedisServer
from orvanta import runner

pytestmark = pytest.mark.usefixtures("watchdog")

DAY = 20240103
STOCK, OTHER = "000001.XSHE", "600000.XSHG"
BEFORE, DOWN, AFTER = 4, 2, 4  # steps published before the stop, while the server is down, after the restart
DEADLINE = 20.0


def wait_until(condition, what, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while True:
        try:
            if condition():
                return
        except redis.ConnectionError:
            pass  # a server on its way back
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        threading.Event().wait(0.005)  # not time.sleep: the test wraps it


@pytest.fixture
def keys():
    """Whether the server keeps the feed's keys over a restart: "kept" (an append-only file) or "lost"."""
    return "kept"


@pytest.fixture
def server(tmp_path, keys):
    options = ["--appendonly", "yes", "--appendfsync", "always"] if keys == "kept" else []
    s = RedisServer(tmp_path, options=options).start()
    yield s
    s.stop()


@pytest.fixture
def slept(monkeypatch):
    """time.sleep records what is asked and really sleeps."""
    asked = []
    real = time.sleep

    def sleep(seconds):
        asked.append(seconds)
        real(seconds)

    monkeypatch.setattr(time, "sleep", sleep)
    return asked


# ---------------------------------------------------------------- one step of the feed, per clock


def minute_stamp(step):
    return DAY * 1000000 + 93100 + step * 100  # 09:31 + step minutes


def bar_step(step):
    """A bar of the stock, its snapshot (last = close) and the clock message of its minute."""
    stamp = minute_stamp(step)
    close = round(10.0 + step / 100, 2)
    bar = {"datetime": stamp, "trading_date": DAY, "open": 10.0, "high": close + 0.05, "low": 9.95,
           "close": close, "volume": 1000.0 * (step + 1), "total_turnover": close * 1000}
    snapshot = {"datetime": stamp * 1000, "last": close, "open": 10.0, "high": close + 0.05, "low": 9.95,
                "limit_up": 11.0, "limit_down": 9.0, "ask": [close + 0.01], "bid": [close - 0.01],
                "ask_vol": [300], "bid_vol": [100]}
    writes = [("RPUSH", STOCK, json.dumps(bar)), ("SET", "snapshot:" + STOCK, json.dumps(snapshot))]
    hhmm = str(stamp)[8:12]
    return writes, ("market_event", f"bar 2024-01-03T{hhmm[:2]}:{hhmm[2:]}:00"), close


def tick_step(step):
    """A tick of the stock (kept in its tick list and published on its channel) and a snapshot of the other
    stock, whose price the tick board reads from Redis."""
    time_ = 93100000 + step * 1000  # 09:31:00 + step seconds
    last = round(10.0 + step / 100, 2)
    tick = {"date": DAY, "time": time_, "last": last, "open": 10.0, "high": last + 0.05, "low": 9.95,
            "volume": 1000 * (step + 1), "limit_up": 11.0, "limit_down": 9.0, "ask": [last + 0.01],
            "bid": [last - 0.01], "ask_vol": [300], "bid_vol": [100]}
    other = {"datetime": DAY * 10 ** 9 + time_, "last": round(8.0 + step / 100, 2), "limit_up": 8.8,
             "limit_down": 7.2, "ask": [8.5], "bid": [8.4], "ask_vol": [1], "bid_vol": [1]}
    writes = [("RPUSH", "tick_" + STOCK, json.dumps(tick)), ("SET", "snapshot:" + OTHER, json.dumps(other))]
    return writes, ("tick_" + STOCK, json.dumps(tick)), other["last"]


# ---------------------------------------------------------------- the strategies


class BarStrategy:
    """At each bar: the stock's minute history of the day (from Redis, with older bars from the service),
    and a market order priced by the snapshot board (the Redis snapshot)."""

    def __init__(self, last_step):
        self.last_step = last_step
        self.seen = []  # (step, stamps of the day's bars in the history, fill price)

    def handle_bar(self, context, bar_dict):
        step = (context.now.hour * 60 + context.now.minute) - (9 * 60 + 31)
        bars = context.env.data_proxy.history_bars(STOCK, 240, "1m", ["datetime", "close"], context.now,
                                                   include_now=True)
        today = [int(b) for b in bars["datetime"] if b // 1000000 == DAY]
        order = context.order(STOCK, 100)
        self.seen.append((step, today, order.fill_price))
        if step == self.last_step:
            context.stop()


class TickStrategy:
    """At each tick: the stock's tick history of the day (Redis) and a market order of the other stock, which
    the validator lets through and the tick board prices from its Redis snapshot."""

    def __init__(self, last_step):
        self.last_step = last_step
        self.seen = []  # (step, seconds of the day's ticks in the history, fill price)

    def handle_tick(self, context, tick):
        step = tick.datetime.second
        ticks = context.env.data_proxy.history_ticks(STOCK, 1000, context.now)
        today = [t.datetime.second for t in ticks]
        order = context.order(OTHER, 100)
        self.seen.append((step, today, order.fill_price))
        if step == self.last_step:
            context.stop()


@dataclass
class Clock:
    frequency: str
    step: object
    strategy: type
    channels: tuple  # what the clock subscribes
    stamp: object  # what the strategy records of a step in its history

    def config(self, tmp_path, url):
        return {"base": {"data_bundle_path": str(tmp_path), "run_type": "PAPER_TRADING",
                         "frequency": self.frequency, "universe": [STOCK, OTHER]},
                "mod": {"redis_url": url}}


CLOCKS = [
    pytest.param(Clock("1m", bar_step, BarStrategy, ("market_event",), minute_stamp), id="1m"),
    pytest.param(Clock("tick", tick_step, TickStrategy, ("market_event", "tick_" + STOCK, "tick_" + OTHER),
                       lambda step: step), id="tick"),
]


# ---------------------------------------------------------------- the outside publisher and the outage


@dataclass
class Outage:
    """Publishes the feed step by step (the next once the strategy has seen the last delivered one), stops the
    server, tries to publish while it is down, restarts it, publishes one step before the clock is back, then
    the rest. Times are monotonic seconds from the stop."""

    server: RedisServer
    clock: Clock
    strategy: object
    warnings: list
    failures: int  # failed connections of the clock before the server comes back
    written: list = field(default_factory=list)  # steps whose keys reached Redis
    delivered: list = field(default_factory=list)  # steps whose message had a subscriber
    lost: list = field(default_factory=list)  # steps refused by the stopped server
    times: dict = field(default_factory=dict)
    error: BaseException = None

    def __post_init__(self):
        # no retries of the library's own: a refused write is one refused write
        self.client = redis.Redis(host="127.0.0.1", port=self.server.port, socket_timeout=5,
                                  retry=Retry(NoBackoff(), 0))

    def subscribed(self):
        counts = dict(self.client.pubsub_numsub(*self.clock.channels))
        return all(counts.get(c.encode(), 0) > 0 for c in self.clock.channels)

    def publish(self, step, wait_seen=True):
        writes, (channel, payload), _ = self.clock.step(step)
        with self.client.pipeline(transaction=True) as p:
            for command in writes:
                p.execute_command(*command)
            p.publish(channel, payload)
            receivers = p.execute()[-1]
        self.written.append(step)
        if receivers:
            self.delivered.append(step)
            if wait_seen:
                wait_until(lambda: self.strategy.seen and self.strategy.seen[-1][0] == step, f"step {step}")
        return receivers

    def run(self):
        try:
            wait_until(self.subscribed, "the clock's subscriptions")
            for step in range(BEFORE):
                assert self.publish(step) == 1
            t0 = time.monotonic()
            self.server.stop()
            for step in range(BEFORE, BEFORE + DOWN):
                with pytest.raises(redis.ConnectionError):
                    self.publish(step)
                self.lost.append(step)
            wait_until(lambda: len(self.warnings) >= self.failures, "the clock's warnings")
            self.times["warned"] = self.warnings[0][0] - t0
            self.server.start()
            self.times["restarted"] = time.monotonic() - t0
            gap = BEFORE + DOWN
            # the clock is still in its pause: this step's keys are written, its message reaches no one
            self.publish(gap)
            wait_until(self.subscribed, "the clock's new subscriptions")
            self.times["resubscribed"] = time.monotonic() - t0
            for step in range(gap + 1, gap + 1 + AFTER):
                self.publish(step)
        except BaseException as e:
            self.error = e
            try:  # let the run end: the strategy stops at its last step
                if self.server.proc is None:
                    self.server.start()
                self.publish(self.strategy.last_step, wait_seen=False)
            except BaseException:
                pass


@pytest.mark.parametrize("failures, keys", [
    pytest.param(1, "kept", id="back-within-the-pause"),
    pytest.param(2, "kept", id="down-through-a-reconnection"),
    pytest.param(1, "lost", id="without-persistence"),
])
@pytest.mark.parametrize("clock", CLOCKS)
def test_a_restart_in_the_middle_of_a_run_costs_only_the_outage(tmp_path, server, clock, failures, keys, slept,
                                                                 caplog):
    caplog.set_level(logging.WARNING, logger="orvanta.system")
    warnings = []

    class Keep(logging.Handler):
        def emit(self, record):
            warnings.append((time.monotonic(), record.getMessage()))

    keep = Keep(logging.WARNING)
    logging.getLogger("orvanta.system").addHandler(keep)
    last = BEFORE + DOWN + AFTER
    strategy = clock.strategy(last)
    outage = Outage(server, clock, strategy, warnings, failures)
    thread = threading.Thread(target=outage.run, daemon=True)
    thread.start()
    try:
        summary = runner.run(clock.config(tmp_path, server.url), strategy)
    finally:
        logging.getLogger("orvanta.system").removeHandler(keep)
        thread.join(DEADLINE)
    assert not thread.is_alive()
    if outage.error is not None:
        raise outage.error

    # the run went on to its end, with an event for every step that had a listener
    assert summary["stopped_by"] == "strategy"
    gap = BEFORE + DOWN
    assert outage.lost == list(range(BEFORE, gap))
    assert outage.delivered == list(range(BEFORE)) + list(range(gap + 1, last + 1))
    assert [s[0] for s in strategy.seen] == outage.delivered

    # the clock warned once per failed connection, paused 3 seconds each time and subscribed again
    assert len(warnings) == failures
    assert all(text.startswith("redis error: ") for _, text in warnings)
    assert slept.count(3) == failures
    assert outage.times["resubscribed"] >= 3.0 * failures

    # the store answers through the restart: every step written so far is in the history (without
    # persistence, after the restart, only those written since), the order is priced by the snapshot of the
    # moment, and nothing else is missing
    for step, today, price in strategy.seen:
        first_kept = gap if keys == "lost" and step > gap else 0
        assert today == [clock.stamp(s) for s in outage.written if first_kept <= s <= step]
        assert price == clock.step(step)[2]
    assert all(o.status == "FILLED" for o in summary["orders"])

    # the figures, shown with -s
    unheard = [s for s in outage.written if s not in outage.delivered]
    print(f"\n{clock.frequency}, {failures} failed connection(s), keys {keys}: events {BEFORE} before the stop and "
          f"{len(strategy.seen) - BEFORE} after; lost while down {outage.lost}, unheard before resubscribing "
          f"{unheard}; warnings {[t for _, t in warnings]}, the first {outage.times['warned']:.3f} s after the stop; "
          f"restarted after {outage.times['restarted']:.3f} s, resubscribed after {outage.times['resubscribed']:.3f} s")


# ---------------------------------------------------------------- the store's retry at a restart


class CountingConnection(redis.connection.Connection):
    """A real connection that counts the LRANGE commands it sends."""

    sends = 0

    def send_command(self, *args, **kwargs):
        if args[0] == "LRANGE":
            type(self).sends += 1
        return super().send_command(*args, **kwargs)


def test_a_store_call_in_flight_when_the_server_stops_is_retried_once_then_fails(server):
    from orvanta_mod_bellwarth_data.redis_reader import RedisStore

    record = {"datetime": minute_stamp(0), "close": 10.0}
    with server.client() as feed:
        feed.rpush(STOCK, json.dumps(record))
    store = RedisStore(server.url)
    pool = store._redis.connection_pool
    pool.connection_class, CountingConnection.sends = CountingConnection, 0
    assert store.history(STOCK, 0) == [record]

    # the server holds the command unanswered until it is stopped
    with server.client() as admin:
        admin.execute_command("CLIENT", "PAUSE", 10000, "ALL")
    stopper = threading.Timer(0.2, server.stop)
    stopper.start()
    with pytest.raises(redis.ConnectionError, match="Connection refused"):  # the resend's error, not the first
        store.history(STOCK, 0)
    stopper.join()
    assert CountingConnection.sends == 3  # the first call, then the call in flight and its one resend

    server.start()
    assert store.history(STOCK, 0) == [record]  # the same connection, reconnected by the pool
    assert CountingConnection.sends == 4
    assert not pool._in_use_connections and len(pool._available_connections) == 1
