"""The bar-level paper-trading clock against a real redis-server: clock messages in, engine events out."""

import json
import random

import pytest

from orvanta.core.events import EVENT
from orvanta.utils.trading_period import get_trading_period

from clock_support import DT, CalendarSource, ClockDriver, Feed
from orvanta_mod_bellwarth_data import paper_events
from orvanta_mod_bellwarth_data.paper_events import PTEventSource

pytestmark = pytest.mark.usefixtures("watchdog")

DEAD_URL = "redis://127.0.0.1:1/0"  # nothing listens there: construction and state send nothing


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


@pytest.fixture
def driver(feed):
    return ClockDriver(feed, [])


# ---------------------------------------------------------------- construction and state

def test_class_constants_and_the_state_at_construction(env, log):
    src = PTEventSource(DEAD_URL, log)
    # the engine's state tools and debuggers see the attributes in the order the constructor sets them
    assert list(vars(src)) == ["_redis", "_logger", "_trading_period", "_need_night_trading", "_env",
                               "_is_first_before_trading_bar"]
    assert (PTEventSource.EVENTS, PTEventSource.EVENT_DELAY_MAX) == (
        {"bar", "before_trading", "after_trading", "open_auction"}, 600)
    assert (src._trading_period, src._need_night_trading, src._is_first_before_trading_bar) == (None, False, True)
    env.update_universe(["RB2405"])
    assert src._need_night_trading is True
    assert src._trading_period == get_trading_period({"RB2405"}, env.config.base.accounts)


def test_state_round_trip(env, log):
    src = PTEventSource(DEAD_URL, log)
    state = src.get_state()
    assert isinstance(state, bytes) and json.loads(state.decode("utf-8")) == {"_need_night_trading": False}

    src._need_night_trading = True
    other = PTEventSource(DEAD_URL, log)
    assert other.set_state(src.get_state()) is None
    assert other._need_night_trading is True
    assert json.loads(other.get_state()) == {"_need_night_trading": True}


@pytest.mark.parametrize("state, error", [
    (b'{"other": true}', KeyError),
    (b"\xff{}", UnicodeDecodeError),
    (b"not json", ValueError),
])
def test_bad_state_keeps_the_value(env, log, state, error):
    src = PTEventSource(DEAD_URL, log)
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
def test_clock_messages_to_events(env, log, redis_url, driver, sleeps, caplog, universe, texts, expected):
    env.update_universe(universe)
    events = PTEventSource(redis_url, log).events(None, None, "1m")
    driver.start(events)
    with caplog.at_level("INFO", logger="orvanta.system"):
        got = driver.cycle(events, *(("market_event", t) for t in texts))
    assert kinds(got) == expected
    assert all(e.trading_dt == env.data_proxy.get_trading_dt(e.calendar_dt) for e in got)
    # every message that survived the thinning is logged before its checks
    infos = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Event Source: ")]
    assert infos == ["Event Source: " + t for t in PTEventSource._filter_bars(list(texts) + [driver.last_sentinel()[1]])]
    assert log.lines == [] and sleeps == []


def test_drain_logs_every_message_at_debug_level(env, log, redis_url, driver, caplog):
    events = PTEventSource(redis_url, log).events(None, None, "1m")
    driver.start(events)
    with caplog.at_level("DEBUG", logger="orvanta.system"):
        driver.cycle(events, ("market_event", "bar"))
    debug = [r.getMessage() for r in caplog.records if r.levelname == "DEBUG"]
    # the first message comes from the wait, which logs nothing; the drain logs the others
    assert len(debug) == 1 and debug[0].startswith("redis msg {") and driver.last_sentinel()[1] in debug[0]


@pytest.mark.parametrize("delay_max", [600, 120])
def test_random_delays_before_and_after_trading(env, log, redis_url, driver, sleeps, monkeypatch, delay_max):
    monkeypatch.setattr(paper_events, "random", random.Random(20240105))
    twin = random.Random(20240105)

    class Clock(PTEventSource):
        EVENT_DELAY_MAX = delay_max

    src = Clock(redis_url, log)
    events = src.events(None, None, "1m")
    driver.start(events)
    got = driver.cycle(events, ("market_event", "before_trading 2024-01-05T08:50:00"),
                       ("market_event", "before_trading 2024-01-05T08:51:00"))
    assert [e.event_type for e in got] == [EVENT.BEFORE_TRADING] * 2
    assert src._is_first_before_trading_bar is False
    short = twin.random() * delay_max // 60
    assert sleeps == [short] and short == int(short) and 0 <= short <= delay_max // 60 - 1

    got = driver.cycle(events, ("market_event", "after_trading 2024-01-05T15:30:00"))
    long = twin.random() * delay_max
    assert kinds(got) == [(EVENT.AFTER_TRADING, DT(2024, 1, 5, 15, 30))]
    assert sleeps[1:] == [long] and 0 <= long < delay_max
    assert src._is_first_before_trading_bar is True

    driver.cycle(events, ("market_event", "before_trading 2024-01-08T08:50:00"))
    assert sleeps[2:] == [twin.random() * delay_max // 60]
