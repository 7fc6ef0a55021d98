"""Tick trading hours, tick time stamps and the tick-level paper-trading clock against a real redis-server."""

import datetime

import pytest

from orvanta.core.events import EVENT
from orvanta.model.tick import TickObject
from orvanta.utils.datetime_func import convert_ms_int_to_datetime
from orvanta.utils.trading_period import TimeRange

from clock_support import DT, STOCK_HOURS, CalendarSource, Feed, TickDriver, clock, hours, tick
from orvanta_mod_bellwarth_data.paper_events import PTEventSource
from orvanta_mod_bellwarth_data.tick_paper_events import (
    TickPtEventSource,
    convert_int_to_datetime_with_ms,
    get_tick_trading_period,
)

pytestmark = pytest.mark.usefixtures("watchdog")
assert hours  # a fixture of clock_support

T = datetime.time
SENTINEL = "000009.XSHE"  # its tick closes every batch a test publishes
UNIVERSE = ["000001.XSHE", "600000.XSHG", "IF2401", SENTINEL]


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
def driver(feed):
    return TickDriver(feed, UNIVERSE)


@pytest.fixture
def events(env, log, redis_url, driver, sleeps):
    """A started tick clock over UNIVERSE."""
    seq = TickPtEventSource(redis_url, log).events(None, None, "tick")
    driver.start(seq)
    yield seq
    seq.close()


# ---------------------------------------------------------------- trading hours

@pytest.mark.parametrize("text, periods", [
    ("09:30-11:30,13:00-15:00", [(T(9, 30), T(11, 30)), (T(13), T(15))]),
    ("21:00-02:30,09:00-10:15", [(T(21), T(23, 59)), (T(0), T(2, 30)), (T(9), T(10, 15))]),
    ("10:00-10:00", [(T(10), T(10))]),
    ("9:5-23:59", [(T(9, 5), T(23, 59))]),
    # fields as int() reads them: other digits and blanks than ASCII's too
    (" 09:30-11:30\t", [(T(9, 30), T(11, 30))]),
    ("２１:００-０２:３０", [(T(21), T(23, 59)), (T(0), T(2, 30))]),
    ("\xa009:30-11:30\u3000", [(T(9, 30), T(11, 30))]),
    ("٠٩:30-11:30", [(T(9, 30), T(11, 30))]),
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
    ("\x1c9:30-11:30", ValueError),  # str.isspace() says blank, int() does not take it
    ("9:30-11:30\x1f", ValueError),
    ("９:３x-11:30", ValueError),
    ("９９９９９９９９９９９９９９９９９９９９９:00-10:00", ValueError),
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
    assert get_tick_trading_period("000001.XSHE") is first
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

def test_construction_shares_one_client_and_says_so(env, log, caplog):
    with caplog.at_level("DEBUG", logger="orvanta.system"):
        src = TickPtEventSource("redis://127.0.0.1:1/0", log)
    assert isinstance(src, PTEventSource)
    assert src._tick_redis is src._redis and src._bar_redis is src._redis
    assert [r.getMessage() for r in caplog.records] == ["You are using tick pt event source"]


# ---------------------------------------------------------------- ticks to events

def test_ticks_are_conflated_per_channel_in_order_of_first_message(events, driver, hours):
    got = driver.cycle(events, tick("600000.XSHG", last=1.0), tick("000001.XSHE", last=5.0),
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
def test_tick_time_stamp(events, driver, env, fields, stamp):
    (event,) = driver.cycle(events, tick("000001.XSHE", **fields))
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
def test_trading_hours_and_the_closing_auction(events, driver, order_book_id, date, time_, kept):
    got = driver.cycle(events, tick(order_book_id, date=date, time_=time_))
    assert [e.tick.order_book_id for e in got] == ([order_book_id] if kept else [])


def test_night_ticks_follow_the_instrument_hours(env, log, redis_url, feed, sleeps):
    universe = ["RB2405"] + UNIVERSE
    env.update_universe(universe)
    events = TickPtEventSource(redis_url, log).events(None, None, "tick")
    driver = TickDriver(feed, universe)
    driver.start(events)
    got = driver.cycle(events, tick("RB2405", time_=213000000), tick("IF2401", time_=213000000))
    assert [(e.tick.order_book_id, e.trading_dt) for e in got] == [("RB2405", DT(2024, 1, 8, 21, 30))]


@pytest.mark.parametrize("text, time_, kept", [
    # a session across midnight is listed as 21:00-23:59 and 00:00-02:30; its last minute before
    # midnight is still session time
    ("21:00-02:30,09:00-10:15", 235900000, True),
    ("21:00-02:30,09:00-10:15", 235900001, True),
    ("21:00-02:30,09:00-10:15", 235930000, True),
    ("21:00-02:30,09:00-10:15", 235959999, True),
    ("21:00-02:30,09:00-10:15", 0, True),
    ("21:00-02:30,09:00-10:15", 23000000, True),
    ("21:00-02:30,09:00-10:15", 23000001, False),
    ("21:00-02:30,09:00-10:15", 205959999, False),
    # a session that ends at 23:59 ends there
    ("21:00-23:59,09:00-10:15", 235900000, True),
    ("21:00-23:59,09:00-10:15", 235900001, False),
    ("09:00-01:00", 235930000, True),
])
def test_night_session_across_midnight(env, log, redis_url, feed, sleeps, hours, text, time_, kept):
    hours[0]["RB2405"] = text
    universe = ["RB2405"] + UNIVERSE
    env.update_universe(universe)
    events = TickPtEventSource(redis_url, log).events(None, None, "tick")
    driver = TickDriver(feed, universe)
    driver.start(events)
    got = driver.cycle(events, tick("RB2405", time_=time_))
    assert [e.tick.order_book_id for e in got] == (["RB2405"] if kept else [])


@pytest.mark.parametrize("fields, quotes", [
    ({"ask": [10.1, 10.2], "bid": [10.0], "ask_vol": [5, 6], "bid_vol": [7]},
     {"asks": [10.1, 10.2], "bids": [10.0], "ask_vols": [5, 6], "bid_vols": [7]}),
    ({}, {"asks": [], "bids": [], "ask_vols": [], "bid_vols": []}),
    ({"asks": [9.0], "ask": [10.1], "bids": None, "bid": [10.0], "ask_vols": "kept", "bid_vols": [1]},
     {"asks": [9.0], "bids": [10.0], "ask_vols": "kept", "bid_vols": [1]}),
])
def test_quote_keys(events, driver, fields, quotes):
    (event,) = driver.cycle(events, tick("000001.XSHE", **fields))
    record_ = event.tick._tick_dict
    assert {k: record_[k] for k in quotes} == quotes
    for singular in ("ask", "bid", "ask_vol", "bid_vol"):
        assert (singular in record_) == (singular in fields)


def test_clock_messages_come_first_without_delays(events, driver, sleeps):
    got = driver.cycle(events,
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


def test_a_clock_backlog_longer_than_a_drain_still_comes_before_later_ticks(events, driver):
    # more clock messages than one drain reads in its time budget, then a tick and a last clock message
    backlog = [clock(f"before_trading 2024-01-05T08:{i // 60 % 60:02d}:{i % 60:02d}.{i:06d}") for i in range(4000)]
    got = driver.cycle(events, *backlog, tick("000001.XSHE"), clock("after_trading 2024-01-05T15:30:00"))
    kinds = [e.event_type for e in got]
    first_tick = kinds.index(EVENT.TICK)
    assert kinds[:first_tick] == [EVENT.BEFORE_TRADING] * 4000 + [EVENT.AFTER_TRADING]
    assert set(kinds[first_tick:]) == {EVENT.TICK}


# ---------------------------------------------------------------- the universe

def test_tick_channels_follow_the_universe(env, events, driver):
    feed = driver.feed
    env.update_universe(UNIVERSE + ["RB2405"])
    # the new channel is subscribed at the end of the running cycle
    thread = feed.publish_when(lambda: feed.subscribed("RB2405"), tick("RB2405", time_=93000000))
    event = next(events)
    thread.join()
    assert event.tick.order_book_id == "RB2405"
    assert driver.cycle(events, tick("RB2405", time_=93100000))[0].tick.order_book_id == "RB2405"

    env.update_universe([SENTINEL])
    thread = feed.publish_when(lambda: feed.listeners("tick_000001.XSHE") == 0 and feed.listeners("tick_RB2405") == 0,
                               tick("000001.XSHE"), tick("RB2405", time_=93000000), driver.sentinel())
    assert driver.is_sentinel(next(events), driver.sentinels)
    thread.join()
    assert driver.cycle(events, tick("IF2401")) == []

    # back in the universe: subscribed again
    env.update_universe([SENTINEL, "000001.XSHE"])
    thread = feed.publish_when(lambda: feed.subscribed("000001.XSHE"), tick("000001.XSHE"))
    assert next(events).tick.order_book_id == "000001.XSHE"
    thread.join()


def test_an_empty_universe_polls_no_tick_channel(env, log, redis_url, driver, sleeps):
    feed = driver.feed
    env.update_universe([])
    events = TickPtEventSource(redis_url, log).events(None, None, "tick")
    thread = feed.publish_when(lambda: feed.subscribed(), clock("before_trading 2024-01-05T08:50:00"))
    assert next(events).event_type == EVENT.BEFORE_TRADING
    thread.join()
    env.update_universe([SENTINEL])
    thread = feed.publish_when(lambda: feed.subscribed(SENTINEL), driver.sentinel())
    assert driver.is_sentinel(next(events), driver.sentinels)
    thread.join()


# ---------------------------------------------------------------- messages that cannot be read

def warned_channels(log):
    prefix = "malformed message on channel "
    assert all(line.startswith(prefix) and " dropped: " in line for line in log.lines), log.lines
    return [line[len(prefix):].split(" dropped: ")[0] for line in log.lines]


def test_malformed_messages_are_dropped_with_one_warning_each(events, driver, log):
    got = driver.cycle(events,
                       ("tick_000001.XSHE", b"\xff\xfe{}"),
                       ("tick_600000.XSHG", "{not json"),
                       tick("IF2401", date=None, time_=None),
                       ("tick_IF2401", "[1, 2]"),
                       clock("bar 2024-99-99T10:00:00"),
                       tick("000001.XSHE", last=7.0))
    assert [(e.tick.order_book_id, e.tick.last) for e in got] == [("000001.XSHE", 7.0)]
    # clock messages are read first; bytes that are not UTF-8 are dropped as they come; a channel's messages
    # are read from the newest until one can be
    assert warned_channels(log) == ["market_event", "tick_000001.XSHE", "tick_600000.XSHG", "tick_IF2401",
                                    "tick_IF2401"]
    assert log.lines[-1].endswith(" dropped: tick record without a time stamp")


HOSTILE = [
    ("date", {"date": "", "time": ""}),
    ("null datetime", {"date": None, "time": None, "datetime": None}),
    ("month 13", {"date": 20241305, "time": 100000000}),
    ("Saturday", {"date": 20240106, "time": 100000000}),
    ("huge datetime", {"date": None, "datetime": 99999999999999999999999}),
    ("float date", {"date": 20240105.0}),
    ("negative time", {"time": -1}),
    ("datetime text", {"date": None, "datetime": "2024-01-05 10:00"}),
    ("no time stamp", {"date": None, "time": None}),
]


@pytest.mark.parametrize("fields", [f for _, f in HOSTILE], ids=[name for name, _ in HOSTILE])
def test_a_tick_that_cannot_be_read_gives_way_to_the_older_one(events, driver, log, fields):
    got = driver.cycle(events, tick("000001.XSHE", last=5.0), tick("000001.XSHE", last=6.0, **fields))
    # the newest message that can be read is the channel's event
    assert [(e.tick.order_book_id, e.tick.last) for e in got] == [("000001.XSHE", 5.0)]
    assert warned_channels(log) == ["tick_000001.XSHE"]
    got = driver.cycle(events, tick("000001.XSHE", last=7.0, **fields))
    assert got == [] and warned_channels(log) == ["tick_000001.XSHE"] * 2


@pytest.mark.parametrize("payload", [b"\xff{}", b"[" * 100000, b"null", b"1e400", b'"text"'])
def test_undecodable_payloads(events, driver, log, payload):
    assert driver.cycle(events, ("tick_IF2401", payload)) == []
    assert warned_channels(log) == ["tick_IF2401"]


@pytest.mark.parametrize("ms", [
    20240105103000123, 20240105000, 20240105235959999, 2024010510, 20240105000000000, 1, -5, 99999999,
    20240199000, 100000000000, 20240105246000000, 202401051030001234, 9223372036854775807,
    -9223372036854775808, 99999999999999999999999,
])
def test_datetime_is_read_as_the_engine_reads_it(events, driver, hours, log, ms):
    hours[0]["IF2401"] = "00:00-23:59"
    try:
        expected = convert_ms_int_to_datetime(ms)
    except Exception as e:  # noqa: BLE001 - whatever the engine raises is the reason given
        expected = e
    got = driver.cycle(events, tick("IF2401", date=None, time_=None, datetime=ms))
    if isinstance(expected, Exception):
        assert got == [] and log.lines == [f"malformed message on channel tick_IF2401 dropped: {expected}"]
    else:
        in_hours = expected.time() <= T(23, 59)
        assert [e.calendar_dt for e in got] == ([expected] if in_hours else []) and log.lines == []


def test_errors_outside_the_message_still_end_the_sequence(events, driver, env, monkeypatch):
    def instruments(order_book_id):
        raise LookupError("the engine lost its instruments")

    monkeypatch.setattr(env.data_proxy, "instruments", instruments)
    driver.feed.publish(tick("000001.XSHE"))
    with pytest.raises(LookupError):
        next(events)
    with pytest.raises(StopIteration):
        next(events)


def test_keyboard_interrupt_is_not_a_malformed_message(events, driver, env, log, monkeypatch):
    def get_trading_dt(calendar_dt):
        raise KeyboardInterrupt

    monkeypatch.setattr(env.data_proxy, "get_trading_dt", get_trading_dt)
    driver.feed.publish(tick("000001.XSHE"))
    with pytest.raises(KeyboardInterrupt):
        next(events)
    assert log.lines == []
