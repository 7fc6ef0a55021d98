"""The bar-level paper-trading clock against a real redis-server: clock messages in, engine events out."""

import datetime
import json
import random
import socket
import threading
import time

import pandas as pd
import pytest
import redis

from orvanta.const import TRADING_CALENDAR_TYPE
from orvanta.core.events import EVENT
from orvanta.interface import AbstractDataSource
from orvanta.model.instrument import Instrument
from orvanta.utils.trading_period import get_trading_period

from clock_support import FeedBase
from orvanta_mod_bellwarth_data import paper_events
from orvanta_mod_bellwarth_data.paper_events import PTEventSource

pytestmark = pytest.mark.usefixtures("watchdog")

DT = datetime.datetime
INSTRUMENTS = {
    "000001.XSHE": {"type": "CS", "exchange": "XSHE", "trading_hours": "09:31-11:30,13:01-15:00"},
    "RB2405": {"type": "Future", "exchange": "SHFE", "underlying_symbol": "RB",
               "trading_hours": "21:01-23:00,09:01-10:15,10:31-11:30,13:31-15:00"},
}
OPENING = "open_auction 2024-01-05T09:25:00"  # a message that always gives its event
SENTINEL = "open_auction 2024-01-05T09:26:00"


class CalendarSource(AbstractDataSource):
    """Weekdays as trading dates and two instruments: what the clock asks of the engine's data proxy."""

    def __init__(self):
        self._instruments = {oid: Instrument(dict(order_book_id=oid, symbol=oid, **fields))
                             for oid, fields in INSTRUMENTS.items()}

    def get_trading_calendars(self):
        return {TRADING_CALENDAR_TYPE.EXCHANGE: pd.bdate_range("2023-12-01", "2024-03-29")}

    def get_instruments(self, id_or_syms=None, types=None):
        ids = self._instruments if id_or_syms is None else id_or_syms
        return [self._instruments[i] for i in ids if i in self._instruments]


class Feed(FeedBase):
    """The outside publisher: publishes clock messages once the clock listens."""

    def publish(self, *texts, channel="market_event"):
        # one transaction: the clock finds the whole batch in a single drain
        with self.client.pipeline(transaction=True) as p:
            for text in texts:
                p.publish(channel, text)
            p.execute()

    def publish_when_subscribed(self, *texts):
        def run():
            self.wait_for(lambda: self.listeners("market_event") > 0)
            self.publish(*texts)

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread


def start(events, feed):
    """Takes the first event once the clock listens; the clock is then suspended between two messages."""
    thread = feed.publish_when_subscribed(OPENING)
    first = next(events)
    thread.join()
    assert (first.event_type, first.calendar_dt) == (EVENT.OPEN_AUCTION, DT(2024, 1, 5, 9, 25))


def cycle(events, feed, *texts):
    """Publishes a batch while the clock is suspended; answers the events it gives before the sentinel."""
    feed.publish(*texts, SENTINEL)
    out = []
    for event in events:
        if event.event_type == EVENT.OPEN_AUCTION and event.calendar_dt == DT(2024, 1, 5, 9, 26):
            return out
        out.append(event)


@pytest.fixture
def env(make_env):
    e = make_env(frequency="1m", run_type="PAPER_TRADING")
    e.set_data_source(CalendarSource())
    e.update_universe(["000001.XSHE"])
    return e


@pytest.fixture
def feed(feed_client):
    f = feed_client(Feed)
    yield f
    f.client.close()


def dead_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"redis://127.0.0.1:{s.getsockname()[1]}/0"


# ---------------------------------------------------------------- construction and state

def test_construction_sends_nothing_and_listens_to_universe_changes(env, log):
    src = PTEventSource(dead_url(), log)
    assert list(vars(src)) == ["_redis", "_logger", "_trading_period", "_need_night_trading", "_env",
                               "_is_first_before_trading_bar"]
    assert isinstance(src._redis, redis.Redis)
    assert src._logger is log and src._env is env
    assert (src._trading_period, src._need_night_trading, src._is_first_before_trading_bar) == (None, False, True)
    assert (PTEventSource.EVENTS, PTEventSource.EVENT_DELAY_MAX) == (
        {"bar", "before_trading", "after_trading", "open_auction"}, 600)

    env.update_universe(["RB2405"])
    assert src._need_night_trading is True
    assert src._trading_period == get_trading_period({"RB2405"}, env.config.base.accounts)


def test_state_round_trip(env, log):
    src = PTEventSource(dead_url(), log)
    state = src.get_state()
    assert isinstance(state, bytes) and json.loads(state.decode("utf-8")) == {"_need_night_trading": False}

    src._need_night_trading = True
    other = PTEventSource(dead_url(), log)
    assert other.set_state(src.get_state()) is None
    assert other._need_night_trading is True
    assert json.loads(other.get_state()) == {"_need_night_trading": True}


@pytest.mark.parametrize("state, error", [
    (b'{"other": true}', KeyError),
    (b"\xff{}", UnicodeDecodeError),
    (b"not json", ValueError),
])
def test_bad_state_keeps_the_value(env, log, state, error):
    src = PTEventSource(dead_url(), log)
    src._need_night_trading = True
    with pytest.raises(error):
        src.set_state(state)
    assert src._need_night_trading is True


# ---------------------------------------------------------------- filter

BAR = "bar 2024-01-05T10:0{}:00"


@pytest.mark.parametrize("texts, kept", [
    ([BAR.format(1), BAR.format(2), "before_trading 2024-01-05T08:50:00", BAR.format(3), BAR.format(4)], [1, 2, 4]),
    (["after_trading 2024-01-05T15:30:00", BAR.format(1)], [0, 1]),
    ([BAR.format(1)], [0]),
    ([], []),
    # a tab is white space for the words but not for the bar prefix
    (["bar\t2024-01-05T10:01:00", BAR.format(2)], [0, 1]),
    # invalid: one word, three words, capitals, an unknown name, a day the engine cannot map (Saturday)
    (["bar", BAR.format(1) + " extra", "BAR 2024-01-05T10:01:00", "tick 2024-01-05T10:01:00",
      "bar 2024-01-06T10:01:00"], []),
    (["bar", BAR.format(1), "tick 2024-01-05T10:01:00", BAR.format(2)], [3]),
])
def test_filter_bars_drops_invalid_and_thins_runs_of_bars(env, texts, kept):
    before = list(texts)
    assert PTEventSource._filter_bars(texts) == [texts[i] for i in kept]
    assert texts == before


def test_valid_event_leaves_the_parser_error_to_its_caller(env):
    assert PTEventSource._is_valid_event("after_trading 2024-01-05T15:30:00") is True
    with pytest.raises(ValueError):
        PTEventSource._is_valid_event("bar 2024-13-45T10:00:00")


# ---------------------------------------------------------------- the event sequence

def test_events_is_lazy_and_checks_the_frequency_first(env, log):
    src = PTEventSource(dead_url(), log)
    events = src.events(None, None, "tick")  # nothing runs, so no connection is tried
    assert src._trading_period is None
    with pytest.raises(RuntimeError, match="^PT event source support 1m only$"):
        next(events)
    assert src._trading_period == get_trading_period({"000001.XSHE"}, env.config.base.accounts)
    with pytest.raises(StopIteration):
        next(events)
    assert log.lines == []


def kinds(events):
    return [(e.event_type, e.calendar_dt) for e in events]


@pytest.mark.parametrize("universe, texts, expected", [
    # a run of bars thins to its newest; bars outside the trading periods give nothing, open auction does
    (["000001.XSHE"], [BAR.format(1), BAR.format(2), "open_auction 2024-01-05T12:00:00", "bar 2024-01-05T12:00:00"],
     [(EVENT.BAR, DT(2024, 1, 5, 10, 2)), (EVENT.OPEN_AUCTION, DT(2024, 1, 5, 12))]),
    # the night window, 20:00 to 03:59, is closed to a universe without night trading
    (["000001.XSHE"], ["open_auction 2024-01-05T19:59:00", "open_auction 2024-01-05T20:00:00",
                       "open_auction 2024-01-06T03:59:00", "open_auction 2024-01-08T04:00:00"],
     [(EVENT.OPEN_AUCTION, DT(2024, 1, 5, 19, 59)), (EVENT.OPEN_AUCTION, DT(2024, 1, 8, 4))]),
    (["RB2405"], ["open_auction 2024-01-05T20:00:00", "open_auction 2024-01-06T03:59:00"],
     [(EVENT.OPEN_AUCTION, DT(2024, 1, 5, 20)), (EVENT.OPEN_AUCTION, DT(2024, 1, 6, 3, 59))]),
    # invalid messages are dropped without a word
    (["000001.XSHE"], ["bar", "tick 2024-01-05T10:01:00", "bar 2024-01-06T10:01:00"], []),
])
def test_clock_messages_to_events(env, log, redis_url, feed, sleeps, caplog, universe, texts, expected):
    env.update_universe(universe)
    events = PTEventSource(redis_url, log).events(None, None, "1m")
    start(events, feed)
    with caplog.at_level("INFO", logger="orvanta.system"):
        got = cycle(events, feed, *texts)
    assert kinds(got) == expected
    assert all(e.trading_dt == env.data_proxy.get_trading_dt(e.calendar_dt) for e in got)
    # every message that survived the thinning is logged before its checks
    infos = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Event Source: ")]
    assert infos == ["Event Source: " + t for t in PTEventSource._filter_bars(list(texts) + [SENTINEL])]
    assert log.lines == [] and sleeps == []


def test_drain_logs_every_message_at_debug_level(env, log, redis_url, feed, caplog):
    events = PTEventSource(redis_url, log).events(None, None, "1m")
    start(events, feed)
    with caplog.at_level("DEBUG", logger="orvanta.system"):
        cycle(events, feed, "bar")
    debug = [r.getMessage() for r in caplog.records if r.levelname == "DEBUG"]
    # the first message comes from the wait, which logs nothing; the drain logs the others
    assert len(debug) == 1 and debug[0].startswith("redis msg {") and "open_auction 2024-01-05T09:26:00" in debug[0]


@pytest.mark.parametrize("delay_max", [600, 120])
def test_random_delays_before_and_after_trading(env, log, redis_url, feed, sleeps, monkeypatch, delay_max):
    monkeypatch.setattr(paper_events, "random", random.Random(20240105))
    twin = random.Random(20240105)

    class Clock(PTEventSource):
        EVENT_DELAY_MAX = delay_max

    src = Clock(redis_url, log)
    events = src.events(None, None, "1m")
    start(events, feed)
    got = cycle(events, feed, "before_trading 2024-01-05T08:50:00", "before_trading 2024-01-05T08:51:00")
    assert [e.event_type for e in got] == [EVENT.BEFORE_TRADING] * 2
    assert src._is_first_before_trading_bar is False
    short = twin.random() * delay_max // 60
    assert sleeps == [short] and short == int(short) and 0 <= short <= delay_max // 60 - 1

    got = cycle(events, feed, "after_trading 2024-01-05T15:30:00")
    long = twin.random() * delay_max
    assert kinds(got) == [(EVENT.AFTER_TRADING, DT(2024, 1, 5, 15, 30))]
    assert sleeps[1:] == [long] and 0 <= long < delay_max
    assert src._is_first_before_trading_bar is True

    cycle(events, feed, "before_trading 2024-01-08T08:50:00")
    assert sleeps[2:] == [twin.random() * delay_max // 60]


def test_malformed_messages_are_dropped_with_one_warning_each(env, log, redis_url, feed, sleeps):
    events = PTEventSource(redis_url, log).events(None, None, "1m")
    start(events, feed)
    got = cycle(events, feed, b"\xffbar 2024-01-05T10:01:00", "bar 2024-13-45T10:00:00", "open_auction tomorrow",
                BAR.format(2))
    assert kinds(got) == [(EVENT.BAR, DT(2024, 1, 5, 10, 2))]
    assert len(log.lines) == 3
    assert all(line.startswith("malformed message on channel market_event dropped: ") for line in log.lines)
    assert "can't decode byte 0xff" in log.lines[0]


# ---------------------------------------------------------------- Redis errors

def test_reconnects_after_the_server_goes_away(env, log, own_redis_server, monkeypatch):
    slept = []

    def sleep(seconds):
        slept.append(seconds)
        if seconds == 3:
            own_redis_server.start()

    feed = Feed(own_redis_server.url)
    events = PTEventSource(own_redis_server.url, log).events(None, None, "1m")
    start(events, feed)
    monkeypatch.setattr(time, "sleep", sleep)
    own_redis_server.stop()

    thread = feed.publish_when_subscribed("open_auction 2024-01-05T09:27:00")
    event = next(events)
    thread.join()
    assert (event.event_type, event.calendar_dt) == (EVENT.OPEN_AUCTION, DT(2024, 1, 5, 9, 27))
    assert len(log.lines) == 1 and log.lines[0].startswith("redis error: ")
    assert slept.count(3) == 1


def test_redis_error_text_never_shows_the_password(env, log, own_redis_server, sleeps):
    with own_redis_server.client() as admin:
        admin.config_set("requirepass", "s3cr@t!")
    url = f"redis://:s3cr%40t%21@127.0.0.1:{own_redis_server.port}/0"
    feed = Feed(url)
    events = PTEventSource(url, log).events(None, None, "1m")
    start(events, feed)

    # a client message that would carry the URL, thrown in where the clock waits; the dropped connection
    # may linger on the server for a moment, so publish once the new one is there
    old = feed.subscriptions()
    thread = threading.Thread(target=lambda: (feed.wait_for(lambda: feed.subscriptions(exclude=old)),
                                              feed.publish(BAR.format(5))), daemon=True)
    thread.start()
    event = events.throw(redis.ConnectionError(f"lost {url} (password s3cr@t!)"))
    thread.join()
    assert (event.event_type, event.calendar_dt) == (EVENT.BAR, DT(2024, 1, 5, 10, 5))
    assert log.lines == ["redis error: lost redis://:***@127.0.0.1:{}/0 (password ***)".format(own_redis_server.port)]
    assert sleeps == [3]


def test_other_errors_end_the_sequence(env, log, redis_url, feed):
    events = PTEventSource(redis_url, log).events(None, None, "1m")
    start(events, feed)
    with pytest.raises(KeyError):
        events.throw(KeyError("x"))
    with pytest.raises(StopIteration):
        next(events)
    closed = PTEventSource(redis_url, log).events(None, None, "1m")
    start(closed, feed)
    closed.close()
    with pytest.raises(StopIteration):
        next(closed)
