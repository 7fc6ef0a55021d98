"""Tick trading hours, tick time stamps and the tick-level paper-trading clock against a real redis-server."""

import datetime
import json
import threading
import time

import dateutil.parser
import pandas as pd
import polmexc
import pytest
import redis

from orvanta.const import TRADING_CALENDAR_TYPE
from orvanta.core.events import EVENT
from orvanta.interface import AbstractDataSource
from orvanta.model.instrument import Instrument
from orvanta.model.tick import TickObject
from orvanta.utils.trading_period import TimeRange

from clock_support import FeedBase
from orvanta_mod_bellwarth_data.paper_events import PTEventSource
from orvanta_mod_bellwarth_data.tick_paper_events import (
    TickPtEventSource,
    convert_int_to_datetime_with_ms,
    get_tick_trading_period,
)

pytestmark = pytest.mark.usefixtures("watchdog")

DT = datetime.datetime
T = datetime.time
STOCK_HOURS = "09:30-11:30,13:00-15:00"
INSTRUMENTS = {
    "000001.XSHE": ("CS", "XSHE", STOCK_HOURS),
    "600000.XSHG": ("CS", "XSHG", STOCK_HOURS),
    "000009.XSHE": ("CS", "XSHE", STOCK_HOURS),
    "IF2401": ("Future", "CFFEX", STOCK_HOURS),
    "RB2405": ("Future", "SHFE", "21:00-23:00,09:00-10:15,10:30-11:30,13:30-15:00"),
}
SENTINEL = "000009.XSHE"  # its tick closes every batch a test publishes
UNIVERSE = ["000001.XSHE", "600000.XSHG", "IF2401", SENTINEL]


class CalendarSource(AbstractDataSource):
    """Weekdays as trading dates and the instruments above."""

    def __init__(self):
        self._instruments = {
            oid: Instrument({"order_book_id": oid, "symbol": oid, "type": kind, "exchange": exchange,
                             "trading_hours": hours})
            for oid, (kind, exchange, hours) in INSTRUMENTS.items()}

    def get_trading_calendars(self):
        return {TRADING_CALENDAR_TYPE.EXCHANGE: pd.bdate_range("2023-12-01", "2024-03-29")}

    def get_instruments(self, id_or_syms=None, types=None):
        ids = self._instruments if id_or_syms is None else id_or_syms
        return [self._instruments[i] for i in ids if i in self._instruments]


def record(date=20240105, time_=100000000, **fields):
    """A redis tick record; a field given as None is left out."""
    r = {"date": date, "time": time_, "last": 10.0, "volume": 1200, "open": 9.9, "high": 10.2, "low": 9.8,
         "limit_up": 10.9, "limit_down": 8.9}
    r.update(fields)
    return {k: v for k, v in r.items() if v is not None}


def tick(order_book_id, **fields):
    return "tick_" + order_book_id, json.dumps(record(**fields))


def clock(text):
    return "market_event", text


class Feed(FeedBase):
    """The outside publisher of clock and tick messages."""

    def __init__(self, url):
        super().__init__(url)
        self.sentinels = 0

    def subscribed(self, *order_book_ids):
        return all(self.listeners(c) > 0 for c in ["market_event"] + ["tick_" + i for i in order_book_ids])

    def publish(self, *messages):
        # one transaction: the clock finds the whole batch in a single cycle
        with self.client.pipeline(transaction=True) as p:
            for channel, payload in messages:
                p.publish(channel, payload)
            p.execute()

    def sentinel(self):
        self.sentinels += 1
        return tick(SENTINEL, seq=self.sentinels)

    def publish_when(self, condition, *messages):
        def run():
            self.wait_for(condition)
            self.publish(*messages)

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread


def is_sentinel(event):
    return event.event_type == EVENT.TICK and event.tick.order_book_id == SENTINEL


def start(events, feed, universe=UNIVERSE):
    """The first event once the clock listens: the clock is then suspended among the ticks of a cycle."""
    thread = feed.publish_when(lambda: feed.subscribed(*universe), feed.sentinel())
    first = next(events)
    thread.join()
    assert is_sentinel(first)


def cycle(events, feed, *messages):
    """Publishes a batch while the clock is suspended: its next cycle drains it whole. Answers the events
    before the sentinel tick that closes the batch."""
    feed.publish(*messages, feed.sentinel())
    out = []
    for event in events:
        if is_sentinel(event):
            assert event.tick["seq"] == feed.sentinels
            return out
        out.append(event)


@pytest.fixture
def hours(monkeypatch):
    """The data client's tick trading hours, counting the questions per id."""
    asked = []
    answers = {oid: h for oid, (_, _, h) in INSTRUMENTS.items()}

    def get_trading_hours(order_book_id, frequency="1m"):
        assert frequency == "tick"
        asked.append(order_book_id)
        return answers.get(order_book_id)

    monkeypatch.setattr(polmexc, "get_trading_hours", get_trading_hours)
    get_tick_trading_period.cache_clear()
    yield answers, asked
    get_tick_trading_period.cache_clear()


@pytest.fixture
def env(make_env, hours):
    e = make_env(frequency="tick", run_type="PAPER_TRADING")
    e.set_data_source(CalendarSource())
    e.update_universe(UNIVERSE)
    return e


@pytest.fixture
def feed(feed_client):
    f = feed_client(Feed)
    yield f
    f.client.close()


@pytest.fixture
def events(env, log, redis_url, feed, sleeps):
    """A started tick clock over UNIVERSE."""
    seq = TickPtEventSource(redis_url, log).events(None, None, "tick")
    start(seq, feed)
    yield seq
    seq.close()


# ---------------------------------------------------------------- trading hours

@pytest.mark.parametrize("text, periods", [
    ("09:30-11:30,13:00-15:00", [(T(9, 30), T(11, 30)), (T(13), T(15))]),
    ("21:00-02:30,09:00-10:15", [(T(21), T(23, 59)), (T(0), T(2, 30)), (T(9), T(10, 15))]),
    ("10:00-10:00", [(T(10), T(10))]),
    ("9:5-23:59", [(T(9, 5), T(23, 59))]),
])
def test_tick_trading_period(hours, text, periods):
    hours[0]["X"] = text
    got = get_tick_trading_period("X")
    assert got == [TimeRange(*p) for p in periods] and all(isinstance(p, TimeRange) for p in got)


@pytest.mark.parametrize("text, error", [
    ("09:30:00-11:30:00", ValueError),
    ("09:30-11:30,", ValueError),
    ("", ValueError),
    ("09:30-11", ValueError),
    ("24:00-25:00", ValueError),
    ("09:60-10:00", ValueError),
    ("09:3x-11:30", ValueError),
    (None, AttributeError),
])
def test_bad_trading_hours_raise_and_are_not_kept(hours, text, error):
    answers, asked = hours
    answers["X"] = text
    for _ in range(2):
        with pytest.raises(error):
            get_tick_trading_period("X")
    assert asked == ["X", "X"]


def test_trading_period_memo_keeps_128_instruments(hours):
    answers, asked = hours
    answers.update({f"S{i}": STOCK_HOURS for i in range(128)})
    first = get_tick_trading_period("000001.XSHE")
    assert get_tick_trading_period(order_book_id="000001.XSHE") is first
    for i in range(127):
        get_tick_trading_period(f"S{i}")
    assert get_tick_trading_period("000001.XSHE") is first  # still one of the last 128
    for i in range(127, -1, -1):  # 128 others, the last used first
        get_tick_trading_period(f"S{i}")
    assert asked.count("000001.XSHE") == 1
    again = get_tick_trading_period("000001.XSHE")
    assert asked.count("000001.XSHE") == 2 and again == first and again is not first
    info = get_tick_trading_period.cache_info()
    assert (info.maxsize, info.currsize) == (128, 128)


# ---------------------------------------------------------------- time stamps

@pytest.mark.parametrize("date, time_, expected", [
    (20240105, 93000500, DT(2024, 1, 5, 9, 30, 0, 500000)),
    (20240105, 0, DT(2024, 1, 5)),
    (20240229, 235959999, DT(2024, 2, 29, 23, 59, 59, 999000)),
])
def test_convert_tick_datetime(date, time_, expected):
    assert TickPtEventSource._convert_tick_datetime(date, time_) == expected


@pytest.mark.parametrize("date, time_, error", [
    (20240230, 93000000, ValueError),
    (20241301, 93000000, ValueError),
    (20240105, 240000000, ValueError),
    (20240105, 93060000, ValueError),
    (20240105.0, 93000000, TypeError),
    ("20240105", 93000000, TypeError),
])
def test_convert_tick_datetime_errors(date, time_, error):
    with pytest.raises(error):
        TickPtEventSource._convert_tick_datetime(date, time_)


def test_convert_int_to_datetime_with_ms():
    expected = DT(2024, 1, 5, 21, 30, 15, 123000)
    assert convert_int_to_datetime_with_ms(20240105213015123) == expected
    assert convert_int_to_datetime_with_ms("20240105213015123") == expected
    with pytest.raises(ValueError):
        convert_int_to_datetime_with_ms("2024-01-05")
    with pytest.raises(ValueError):
        convert_int_to_datetime_with_ms(20241305213015123)


def test_filter_ticks_keeps_the_newest_text_of_each_channel():
    assert TickPtEventSource._filter_ticks({"tick_B": ["1", "2", "3"], "tick_A": ["4"]}) == {"tick_B": "3",
                                                                                             "tick_A": "4"}
    assert list(TickPtEventSource._filter_ticks({"tick_B": ["1"], "tick_A": ["4"]})) == ["tick_B", "tick_A"]


# ---------------------------------------------------------------- construction

def test_construction(env, log, caplog):
    with caplog.at_level("DEBUG", logger="orvanta.system"):
        src = TickPtEventSource("redis://127.0.0.1:1/0", log)
    assert isinstance(src, PTEventSource)
    assert src._tick_redis is src._redis and src._bar_redis is src._redis
    assert src._logger is log and src._env is env and src._need_night_trading is False
    assert [r.getMessage() for r in caplog.records] == ["You are using tick pt event source"]


def test_events_is_lazy_and_checks_the_frequency_first(env, log):
    src = TickPtEventSource("redis://127.0.0.1:1/0", log)
    events = src.events(None, None, "1m")
    assert src._trading_period is None
    with pytest.raises(RuntimeError, match="^Tick event source support tick only$"):
        next(events)
    assert src._trading_period is not None
    with pytest.raises(StopIteration):
        next(events)


# ---------------------------------------------------------------- ticks to events

def test_ticks_are_conflated_per_channel_in_order_of_first_message(events, feed, hours):
    got = cycle(events, feed, tick("600000.XSHG", last=1.0), tick("000001.XSHE", last=5.0),
                tick("600000.XSHG", last=2.0), tick("600000.XSHG", last=3.0))
    assert [(e.tick.order_book_id, e.tick.last) for e in got] == [("600000.XSHG", 3.0), ("000001.XSHE", 5.0)]
    assert all(isinstance(e.tick, TickObject) and e.event_type == EVENT.TICK for e in got)
    # one question to the data client per instrument, however many ticks
    assert hours[1].count("600000.XSHG") == 1


@pytest.mark.parametrize("fields, stamp", [
    ({"datetime": 20240105110000000}, DT(2024, 1, 5, 10)),
    ({"date": None, "time": None, "datetime": 20240105110000250}, DT(2024, 1, 5, 11, 0, 0, 250000)),
    ({"time": None, "datetime": 20240105110000000}, DT(2024, 1, 5, 11)),
    ({"date": None, "datetime": 20240105110100000}, DT(2024, 1, 5, 11, 1)),
])
def test_tick_time_stamp(events, feed, env, fields, stamp):
    (event,) = cycle(events, feed, tick("000001.XSHE", **fields))
    assert event.calendar_dt == stamp and event.tick.datetime == stamp and event.tick["datetime"] == stamp
    assert event.trading_dt == env.data_proxy.get_trading_dt(stamp)


@pytest.mark.parametrize("order_book_id, date, time_, kept", [
    ("000001.XSHE", 20240105, 145700000, False),
    ("600000.XSHG", 20240105, 150000000, False),
    ("600000.XSHG", 20240105, 145830000, False),
    ("000001.XSHE", 20240105, 145659999, True),
    ("IF2401", 20240105, 145800000, True),
    ("IF2401", 20240105, 150000000, True),
    ("IF2401", 20240105, 150000001, False),  # past the instrument's tick trading hours
    ("000001.XSHE", 20240105, 120000000, False),
    ("000001.XSHE", 20240105, 92959999, False),
    ("000001.XSHE", 20240105, 93000000, True),
])
def test_trading_hours_and_the_closing_auction(events, feed, order_book_id, date, time_, kept):
    got = cycle(events, feed, tick(order_book_id, date=date, time_=time_))
    assert [e.tick.order_book_id for e in got] == ([order_book_id] if kept else [])


def test_night_ticks_follow_the_instrument_hours(env, log, redis_url, feed, sleeps):
    universe = UNIVERSE + ["RB2405"]
    env.update_universe(universe)
    events = TickPtEventSource(redis_url, log).events(None, None, "tick")
    start(events, feed, universe)
    got = cycle(events, feed, tick("RB2405", time_=213000000), tick("IF2401", time_=213000000))
    assert [(e.tick.order_book_id, e.trading_dt) for e in got] == [("RB2405", DT(2024, 1, 8, 21, 30))]


@pytest.mark.parametrize("fields, quotes", [
    ({"ask": [10.1, 10.2], "bid": [10.0], "ask_vol": [5, 6], "bid_vol": [7]},
     {"asks": [10.1, 10.2], "bids": [10.0], "ask_vols": [5, 6], "bid_vols": [7]}),
    ({}, {"asks": [], "bids": [], "ask_vols": [], "bid_vols": []}),
    ({"asks": [9.0], "ask": [10.1], "bids": None, "bid": [10.0], "ask_vols": "kept", "bid_vols": [1]},
     {"asks": [9.0], "bids": [10.0], "ask_vols": "kept", "bid_vols": [1]}),
])
def test_quote_keys(events, feed, fields, quotes):
    (event,) = cycle(events, feed, tick("000001.XSHE", **fields))
    record_ = event.tick._tick_dict
    assert {k: record_[k] for k in quotes} == quotes
    for singular in ("ask", "bid", "ask_vol", "bid_vol"):
        assert (singular in record_) == (singular in fields)


def test_clock_messages_come_first_without_delays(events, feed, sleeps):
    got = cycle(events, feed,
                tick("000001.XSHE"),
                clock("before_trading 2024-01-05T08:50:00"),
                clock("open_auction 2024-01-05T09:25:00"),
                clock("bar 2024-01-05T10:00:00"), clock("bar 2024-01-05T10:01:00"),
                clock("after_trading 2024-01-05T15:30:00"), clock("bar 2024-01-05T12:00:00"),
                clock("before_trading 2024-01-05T20:00:00"), clock("after_trading 2024-01-05T19:59:00"))
    assert [(e.event_type, e.calendar_dt) for e in got] == [
        (EVENT.BEFORE_TRADING, DT(2024, 1, 5, 8, 50)),
        (EVENT.BAR, DT(2024, 1, 5, 10, 1)),
        (EVENT.AFTER_TRADING, DT(2024, 1, 5, 15, 30)),
        (EVENT.AFTER_TRADING, DT(2024, 1, 5, 19, 59)),
        (EVENT.TICK, DT(2024, 1, 5, 10)),
    ]
    assert sleeps == []


# ---------------------------------------------------------------- the universe

def test_tick_channels_follow_the_universe(env, events, feed):
    env.update_universe(UNIVERSE + ["RB2405"])
    # the new channel is subscribed at the end of the running cycle
    thread = feed.publish_when(lambda: feed.subscribed("RB2405"), tick("RB2405", time_=93000000))
    event = next(events)
    thread.join()
    assert event.tick.order_book_id == "RB2405"
    assert cycle(events, feed, tick("RB2405", time_=93100000))[0].tick.order_book_id == "RB2405"

    env.update_universe([SENTINEL])
    thread = feed.publish_when(lambda: feed.listeners("tick_000001.XSHE") == 0 and feed.listeners("tick_RB2405") == 0,
                               tick("000001.XSHE"), tick("RB2405", time_=93000000), feed.sentinel())
    assert is_sentinel(next(events))
    thread.join()
    assert cycle(events, feed, tick("IF2401")) == []

    # back in the universe: subscribed again
    env.update_universe([SENTINEL, "000001.XSHE"])
    thread = feed.publish_when(lambda: feed.subscribed("000001.XSHE"), tick("000001.XSHE"))
    assert next(events).tick.order_book_id == "000001.XSHE"
    thread.join()


def test_an_empty_universe_polls_no_tick_channel(env, log, redis_url, feed, sleeps):
    env.update_universe([])
    events = TickPtEventSource(redis_url, log).events(None, None, "tick")
    thread = feed.publish_when(lambda: feed.subscribed(), clock("before_trading 2024-01-05T08:50:00"))
    assert next(events).event_type == EVENT.BEFORE_TRADING
    thread.join()
    env.update_universe([SENTINEL])
    thread = feed.publish_when(lambda: feed.subscribed(SENTINEL), feed.sentinel())
    assert is_sentinel(next(events))
    thread.join()


# ---------------------------------------------------------------- malformed messages and Redis errors

def error_text(call, *args):
    try:
        call(*args)
    except ValueError as e:
        return str(e)
    raise AssertionError("no error")


def test_malformed_messages_are_dropped_with_one_warning_each(events, feed, log):
    got = cycle(events, feed,
                ("tick_000001.XSHE", b"\xff\xfe{}"),
                ("tick_600000.XSHG", "{not json"),
                tick("IF2401", date=None, time_=None),
                ("tick_IF2401", "[1, 2]"),
                clock("bar 2024-99-99T10:00:00"),
                tick("000001.XSHE", last=7.0))
    # the bad bytes were dropped as they came, so the channel's later tick is the one handled
    assert [(e.tick.order_book_id, e.tick.last) for e in got] == [("000001.XSHE", 7.0)]
    assert log.lines == [
        "malformed message on channel market_event dropped: " + error_text(dateutil.parser.parse,
                                                                          "2024-99-99T10:00:00"),
        "malformed message on channel tick_000001.XSHE dropped: " + error_text(bytes.decode, b"\xff\xfe{}"),
        "malformed message on channel tick_600000.XSHG dropped: " + error_text(json.loads, "{not json"),
        "malformed message on channel tick_IF2401 dropped: tick record without a time stamp",
    ]


def test_other_errors_still_end_the_sequence(events, feed):
    feed.publish(tick("000001.XSHE", date=20240230))
    with pytest.raises(ValueError):
        next(events)
    with pytest.raises(StopIteration):
        next(events)


def test_reconnects_and_subscribes_again(env, log, own_redis_server, monkeypatch):
    slept = []

    def sleep(seconds):
        slept.append(seconds)
        if seconds == 3:
            own_redis_server.start()

    feed = Feed(own_redis_server.url)
    events = TickPtEventSource(own_redis_server.url, log).events(None, None, "tick")
    start(events, feed)
    monkeypatch.setattr(time, "sleep", sleep)
    own_redis_server.stop()

    thread = feed.publish_when(lambda: feed.subscribed(*UNIVERSE), tick("IF2401", last=4.0))
    event = next(events)
    thread.join()
    assert (event.tick.order_book_id, event.tick.last) == ("IF2401", 4.0)
    assert len(log.lines) == 1 and log.lines[0].startswith("redis error: ")
    assert slept.count(3) == 1


def test_redis_error_text_never_shows_the_password(env, log, own_redis_server, sleeps):
    with own_redis_server.client() as admin:
        admin.config_set("requirepass", "pa:ss")
    url = f"redis://:pa%3Ass@127.0.0.1:{own_redis_server.port}/0"
    feed = Feed(url)
    events = TickPtEventSource(url, log).events(None, None, "tick")
    start(events, feed)
    # the dropped connections may linger on the server for a moment: publish once the new ones are there
    old = feed.subscriptions()
    thread = feed.publish_when(lambda: sum(feed.subscriptions(exclude=old).values()) == 1 + len(UNIVERSE),
                               tick("IF2401"))
    event = events.throw(redis.ConnectionError(f"lost {url}, AUTH pa:ss"))
    thread.join()
    assert event.tick.order_book_id == "IF2401"
    assert log.lines == [f"redis error: lost redis://:***@127.0.0.1:{own_redis_server.port}/0, AUTH ***"]
    assert sleeps == [3]
