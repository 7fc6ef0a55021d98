"""What both paper-trading clocks do alike, one table over the two classes, against a real redis-server:
the lazy start, messages that cannot be read, the generator protocol while the body runs, Redis errors."""

import json
import os
import random
import subprocess
import sys
import textwrap
import threading
import time
from dataclasses import dataclass

import pytest
import redis

from orvanta.core.events import EVENT
from orvanta.utils.trading_period import get_trading_period

from clock_support import (DT, INSTRUMENTS, STOCK_HOURS, CalendarSource, ClockDriver, Feed, TickDriver, clock,
                           hours, record, tick)
from orvanta_mod_bellwarth_data.paper_events import PTEventSource
from orvanta_mod_bellwarth_data.tick_paper_events import TickPtEventSource

pytestmark = pytest.mark.usefixtures("watchdog", "hours")
assert hours  # a fixture of clock_support, used through pytestmark

UNIVERSE = ["000001.XSHE", "600000.XSHG", "IF2401", "000009.XSHE"]


@dataclass
class Kind:
    cls: type
    frequency: str
    wrong_frequency: str
    wrong_frequency_text: str
    driver: type
    subscriptions: int  # pub/sub subscriptions of one connection set-up over UNIVERSE


BAR = Kind(PTEventSource, "1m", "tick", "PT event source support 1m only", ClockDriver, 1)
TICK = Kind(TickPtEventSource, "tick", "1m", "Tick event source support tick only", TickDriver, 1 + len(UNIVERSE))
KINDS = [pytest.param(BAR, id="PTEventSource"), pytest.param(TICK, id="TickPtEventSource")]


@pytest.fixture(params=KINDS)
def kind(request):
    return request.param


@pytest.fixture
def env(make_env, kind):
    e = make_env(frequency=kind.frequency, run_type="PAPER_TRADING")
    e.set_data_source(CalendarSource())
    e.update_universe(UNIVERSE)
    return e


def dead_url():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"redis://127.0.0.1:{s.getsockname()[1]}/0"


@pytest.fixture
def feed(feed_client):
    f = feed_client(Feed)
    yield f
    f.client.close()


@pytest.fixture
def driver(kind, feed):
    return kind.driver(feed, UNIVERSE)


@pytest.fixture
def events(env, kind, log, redis_url, driver, sleeps):
    seq = kind.cls(redis_url, log).events(None, None, kind.frequency)
    driver.start(seq)
    yield seq
    seq.close()


def kinds(events):
    return [(e.event_type, e.calendar_dt) for e in events]


# ---------------------------------------------------------------- start

def test_construction_sends_nothing_and_events_start_lazily(env, kind, log):
    src = kind.cls(dead_url(), log)  # nothing listens there: any command would fail
    events = src.events(None, None, kind.wrong_frequency)
    assert src._trading_period is None
    env.update_universe(["RB2405"])  # the source listens to universe changes from its construction on
    assert src._need_night_trading is True
    env.update_universe(UNIVERSE)
    with pytest.raises(RuntimeError, match=f"^{kind.wrong_frequency_text}$"):
        next(events)
    assert src._trading_period == get_trading_period(set(UNIVERSE), env.config.base.accounts)
    assert src._need_night_trading is False
    with pytest.raises(StopIteration):
        next(events)
    assert log.lines == []


# ---------------------------------------------------------------- messages that cannot be read

GOOD_BAR = clock("bar 2024-01-05T10:01:00")

CLOCK_WORDS = [
    b"bar \xff",
    b"\xffbar 2024-01-05T10:01:00",
    "bar 2024-01-05T10:00:00Z",  # aware: the engine cannot compare it with its calendar
    "before_trading 2024-01-05T08:50:00+08:00",
    "bar 2024-13-45T10:00:00",
    "open_auction tomorrow",
    "after_trading 99999999999999999999",
]


@pytest.mark.parametrize("payload", CLOCK_WORDS)
def test_a_clock_message_that_cannot_be_read_is_dropped_with_one_warning(events, driver, log, sleeps, payload):
    got = driver.cycle(events, GOOD_BAR, clock(payload))
    # the good bar before it is not hidden: a dropped message takes no part in the thinning
    assert kinds(got) == [(EVENT.BAR, DT(2024, 1, 5, 10, 1))]
    assert len(log.lines) == 1
    assert log.lines[0].startswith("malformed message on channel market_event dropped: ")
    assert log.lines[0] != "malformed message on channel market_event dropped: "
    assert kinds(driver.cycle(events, clock("bar 2024-01-05T10:02:00"))) == [(EVENT.BAR, DT(2024, 1, 5, 10, 2))]


# ---------------------------------------------------------------- the generator protocol while the body runs

CLOSE_WHILE_RUNNING = textwrap.dedent("""
    import sys, threading
    sys.path.insert(0, {tests!r})
    from clock_support import CalendarSource, ClockDriver, Feed, TickDriver, clock
    from orvanta.environment import Environment
    from orvanta_mod_bellwarth_data.paper_events import PTEventSource
    from orvanta_mod_bellwarth_data.tick_paper_events import TickPtEventSource

    url, name, bad_channel, bad_payload = {url!r}, {name!r}, {bad_channel!r}, {bad_payload!r}
    cls, frequency, Driver = {{"PTEventSource": (PTEventSource, "1m", ClockDriver),
                               "TickPtEventSource": (TickPtEventSource, "tick", TickDriver)}}[name]
    env = Environment({{"base": {{"frequency": frequency, "run_type": "PAPER_TRADING"}}}})
    env.set_data_source(CalendarSource())
    env.update_universe({universe!r})
    import polmexc
    polmexc.get_trading_hours = lambda order_book_id, frequency: {hours!r}

    refused = []
    threads = []

    def attempt(what, *args):
        try:
            getattr(gen, what)(*args)
        except ValueError as e:
            refused.append((what, str(e)))

    def other_thread():
        # runs while the body goes on and waits in Redis with the GIL released: the body cannot give its
        # next event before this thread publishes the sentinel
        for _ in range(20):
            attempt("close")
            threading.Event().wait(0.005)
        driver.feed.publish(driver.sentinel())

    class Logger:
        # called from inside the body
        def warn(self, message):
            if threads is None:
                attempt("close")
                attempt("send", None)
                attempt("throw", KeyError("x"))
                attempt("__next__")
            else:
                threads.append(threading.Thread(target=other_thread))
                threads[-1].start()

    gen = cls(url, Logger()).events(None, None, frequency)
    driver = Driver(Feed(url), {universe!r})
    driver.start(gen)

    threads_in_warn, threads = threads, None
    got = driver.cycle(gen, (bad_channel, bad_payload))
    assert got == [], got
    print("inside", sorted(set(refused)), len(refused))

    refused.clear()
    threads = threads_in_warn
    driver.feed.publish((bad_channel, bad_payload))
    event = next(gen)
    threads[0].join()
    assert len(threads) == 1 and driver.is_sentinel(event, driver.sentinels), event
    print("thread", sorted(set(refused)), len(refused))
    gen.close()
    try:
        next(gen)
    except StopIteration:
        print("closed")
""")


@pytest.mark.parametrize("kind_name, bad", [
    ("PTEventSource", clock(b"bar \xff")),
    ("PTEventSource", clock("bar 2024-01-05T10:00:00Z")),
    ("TickPtEventSource", clock(b"bar \xff")),
    ("TickPtEventSource", tick("000001.XSHE")[:1] + ("{not json",)),
    ("TickPtEventSource", ("tick_000001.XSHE", b"\xff{}")),
    ("TickPtEventSource", tick("000001.XSHE", date=20240106)),
])
def test_a_running_sequence_refuses_every_request(redis_url, feed_client, kind_name, bad):
    # a crash of the process fails this test, not the run
    feed_client(Feed).client.close()
    script = CLOSE_WHILE_RUNNING.format(tests=os.path.dirname(__file__), url=redis_url, name=kind_name,
                                        bad_channel=bad[0], bad_payload=bad[1], universe=UNIVERSE,
                                        hours=STOCK_HOURS)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    executing = "generator already executing"
    lines = done.stdout.splitlines()
    assert lines[0] == "inside " + str(sorted({("__next__", executing), ("close", executing),
                                                ("send", executing), ("throw", executing)})) + " 4"
    assert lines[1] == "thread [('close', 'generator already executing')] 20"
    assert lines[2] == "closed"


def test_generator_protocol_between_events(events, kind, driver, redis_url, log):
    with pytest.raises(TypeError):
        kind.cls(redis_url, log).events(None, None, kind.frequency).send(1)  # a fresh one takes only None
    with pytest.raises(KeyError):
        events.throw(KeyError("x"))
    with pytest.raises(StopIteration):
        next(events)
    closed = kind.cls(redis_url, log).events(None, None, kind.frequency)
    driver.start(closed)
    closed.close()
    with pytest.raises(StopIteration):
        next(closed)


@pytest.mark.parametrize("kept_on", ["source", "environment"])
def test_a_sequence_kept_where_its_source_reaches_it_is_collected(make_env, kind, log, redis_url, driver, sleeps,
                                                                   kept_on):
    # a cycle, as with a generator: the sequence holds its source, which holds the environment
    import gc
    import weakref

    from orvanta.environment import Environment

    env = make_env(frequency=kind.frequency, run_type="PAPER_TRADING")
    env.set_data_source(CalendarSource())
    env.update_universe(UNIVERSE)
    source = kind.cls(redis_url, log)
    events = source.events(None, None, kind.frequency)
    driver.start(events)  # listening: it holds its connections
    setattr(source if kept_on == "source" else env, "kept_events", events)
    refs = [weakref.ref(o) for o in (env, source, events)]
    del env, source, events
    Environment._env = None
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


def test_a_stop_iteration_inside_is_an_error_not_the_end(env, kind, log, redis_url, monkeypatch):
    # as in a generator: passed on as it is, it would end the engine's loop as if the run were over
    import orvanta.utils.trading_period as periods

    monkeypatch.setattr(periods, "get_trading_period", lambda *args: next(iter(())))
    events = kind.cls(redis_url, log).events(None, None, kind.frequency)
    with pytest.raises(RuntimeError, match="^generator raised StopIteration$") as raised:
        next(events)
    assert isinstance(raised.value.__cause__, StopIteration)
    with pytest.raises(StopIteration):
        next(events)
    fresh = kind.cls(redis_url, log).events(None, None, kind.frequency)
    with pytest.raises(RuntimeError, match="^generator raised StopIteration$"):
        fresh.throw(StopIteration)
    with pytest.raises(StopIteration):
        fresh.throw(StopIteration)  # finished: thrown in, raised as it is


# ---------------------------------------------------------------- hostile feeds

def mutated_clock_words(rng, n):
    names = ["bar", "before_trading", "after_trading", "open_auction", "BAR", "tick", ""]
    words = ["2024-01-05T10:01:00", "2024-01-05 10:01", "20240105100100", "10:01", "2024-01-06T10:00:00",
             "2024-01-05T10:00:00Z", "2024-01-05T10:00:00+08:00", "9" * 25, "-1", "2024-02-30T10:00:00",
             "0000-01-01", "tomorrow", "2024-01-05T25:00:00", "\u0663\u0663", "1e400", "nan"]
    out = []
    for _ in range(n):
        text = f"{rng.choice(names)}{rng.choice([' ', '  ', chr(9), ''])}{rng.choice(words)}"
        data = text.encode()
        roll = rng.random()
        if roll < 0.2:  # flip bytes
            data = bytearray(data)
            for _ in range(rng.randint(1, 3)):
                if data:
                    data[rng.randrange(len(data))] = rng.randrange(256)
            data = bytes(data)
        elif roll < 0.3:
            data = data[:rng.randrange(len(data) + 1)]
        elif roll < 0.35:
            data = bytes(rng.randrange(256) for _ in range(rng.randint(0, 20)))
        out.append(data)
    return out


ODD_VALUES = [None, True, False, "", "20240105", 1.5, -1, 0, 10 ** 20, -(10 ** 20), 99999999999999999999999, [],
              {}, [20240105], 20240106, 20241305, 20240230, 100000000, 240000000, 93060000, 145700000,
              20240105000, 20240105100000000, 20240106100000000, 99999999, 1e400]


def mutated_tick_payloads(rng, n):
    out = []
    for _ in range(n):
        r = record(time_=rng.choice([93000000, 100000000, 145800000, 213000000]))
        r["datetime"] = 20240105100000000
        for key in rng.sample(["date", "time", "datetime", "last", "ask", "asks"], rng.randint(0, 3)):
            r[key] = rng.choice(ODD_VALUES)
        for key in rng.sample(["date", "time", "datetime"], rng.randint(0, 2)):
            r.pop(key, None)
        try:
            data = json.dumps(r).encode()
        except ValueError:
            data = b"{}"
        roll = rng.random()
        if roll < 0.15:
            data = bytearray(data)
            for _ in range(rng.randint(1, 4)):
                data[rng.randrange(len(data))] = rng.randrange(256)
            data = bytes(data)
        elif roll < 0.25:
            data = data[:rng.randrange(len(data) + 1)]
        elif roll < 0.3:
            data = rng.choice([b"[1, 2]", b"null", b'"text"', b"[" * 5000, b"1e400", b"{" + b"\xc0\xaf" + b"}"])
        out.append(data)
    return out


def test_hostile_clock_words_never_end_a_clock(events, driver, log, sleeps):
    payloads = mutated_clock_words(random.Random(20240105), 1000)
    for start in range(0, len(payloads), 100):
        driver.cycle(events, *(clock(p) for p in payloads[start:start + 100]))
    assert kinds(driver.cycle(events, clock("bar 2024-01-05T10:03:00"))) == [(EVENT.BAR, DT(2024, 1, 5, 10, 3))]
    assert log.lines and all(line.startswith("malformed message on channel market_event dropped: ")
                             for line in log.lines)


@pytest.mark.parametrize("kind", [TICK], ids=["TickPtEventSource"])
def test_hostile_tick_payloads_never_end_the_clock(kind, make_env, hours, log, redis_url, feed, sleeps):
    channels = [f"{600100 + i}.XSHG" for i in range(40)]
    instruments = dict(INSTRUMENTS, **{oid: ("CS", "XSHG", STOCK_HOURS) for oid in channels})
    hours[0].update({oid: STOCK_HOURS for oid in channels})
    env = make_env(frequency="tick", run_type="PAPER_TRADING")
    env.set_data_source(CalendarSource(instruments))
    env.update_universe(channels + ["000009.XSHE"])
    driver = TickDriver(feed, channels + ["000009.XSHE"])
    events = TickPtEventSource(redis_url, log).events(None, None, "tick")
    driver.start(events)
    payloads = mutated_tick_payloads(random.Random(20240105), 1000)
    handed_out = 0
    for start in range(0, len(payloads), len(channels)):
        batch = payloads[start:start + len(channels)]  # one a channel: every payload is read
        got = driver.cycle(events, *(("tick_" + oid, p) for oid, p in zip(channels, batch)))
        handed_out += len(got)
    assert handed_out > 0
    assert len(log.lines) + handed_out <= len(payloads)
    assert all(line.startswith("malformed message on channel tick_6001") for line in log.lines)
    events.close()


# ---------------------------------------------------------------- Redis errors

def test_reconnects_after_the_server_goes_away(make_env, kind, log, own_redis_server, monkeypatch):
    env = make_env(frequency=kind.frequency, run_type="PAPER_TRADING")
    env.set_data_source(CalendarSource())
    env.update_universe(UNIVERSE)
    slept = []

    def sleep(seconds):
        slept.append(seconds)
        if seconds == 3:
            own_redis_server.start()

    driver = kind.driver(Feed(own_redis_server.url), UNIVERSE)
    events = kind.cls(own_redis_server.url, log).events(None, None, kind.frequency)
    driver.start(events)
    monkeypatch.setattr(time, "sleep", sleep)
    own_redis_server.stop()

    thread = driver.feed.publish_when(driver.listening, GOOD_BAR)
    event = next(events)
    thread.join()
    assert (event.event_type, event.calendar_dt) == (EVENT.BAR, DT(2024, 1, 5, 10, 1))
    assert len(log.lines) == 1 and log.lines[0].startswith("redis error: ")
    assert slept.count(3) == 1


def test_nothing_listens_during_the_pause_after_a_dropped_subscription(events, kind, driver, feed, log,
                                                                       monkeypatch):
    # the client reconnects a pub/sub connection that the server closed, and subscribes it again, before it
    # raises: kept through the pause, it would take in messages that are then dropped with it, while their
    # publisher saw them received
    during_pause = []
    paused = threading.Event()

    def sleep(seconds):
        if seconds == 3:
            # the server sees a closed connection a moment later
            try:
                feed.wait_for(lambda: not feed.subscriptions(), deadline=2.0)
                during_pause.append({})
            except AssertionError:
                during_pause.append(feed.subscriptions())
            paused.set()

    monkeypatch.setattr(time, "sleep", sleep)
    assert feed.client.client_kill_filter(_type="pubsub") >= 1
    thread = feed.publish_when(lambda: paused.is_set() and driver.listening(), GOOD_BAR)
    event = next(events)
    thread.join()
    assert (event.event_type, event.calendar_dt) == (EVENT.BAR, DT(2024, 1, 5, 10, 1))
    assert during_pause == [{}]
    assert len(log.lines) == 1 and log.lines[0].startswith("redis error: ")


def test_redis_error_text_never_shows_the_password(make_env, kind, log, own_redis_server, sleeps):
    env = make_env(frequency=kind.frequency, run_type="PAPER_TRADING")
    env.set_data_source(CalendarSource())
    env.update_universe(UNIVERSE)
    with own_redis_server.client() as admin:
        admin.config_set("requirepass", "s3cr@t:!")
    url = f"redis://:s3cr%40t%3A%21@127.0.0.1:{own_redis_server.port}/0"
    driver = kind.driver(Feed(url), UNIVERSE)
    events = kind.cls(url, log).events(None, None, kind.frequency)
    driver.start(events)
    # a client message that would carry the URL, thrown in where the clock is suspended; the dropped
    # connections may linger on the server for a moment, so publish once the new ones are there
    old = driver.feed.subscriptions()
    thread = driver.feed.publish_when(
        lambda: sum(driver.feed.subscriptions(exclude=old).values()) == kind.subscriptions, GOOD_BAR)
    event = events.throw(redis.ConnectionError(f"lost {url} (password s3cr@t:!)"))
    thread.join()
    assert (event.event_type, event.calendar_dt) == (EVENT.BAR, DT(2024, 1, 5, 10, 1))
    assert log.lines == [f"redis error: lost redis://:***@127.0.0.1:{own_redis_server.port}/0 (password ***)"]
    assert sleeps == [3]
