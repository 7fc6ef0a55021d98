"""LazyTick against the engine stand-in: daily fields come from the day bar, asked for once, on first use."""

import datetime

import pytest

from orvanta.data.base_data_source import BaseDataSource, write_sample_bundle
from orvanta.model.tick import TickObject

from orvanta_mod_bellwarth_data.data_sources.deferred_tick import LazyTick

DAILY = ("open", "prev_close", "prev_settlement", "limit_up", "limit_down")


@pytest.fixture
def env(engine_env, tmp_path):
    """The stand-in engine over a small bundle, its data proxy's get_bar counted."""
    engine_env.set_data_source(BaseDataSource(write_sample_bundle(tmp_path / "bundle")))
    proxy = engine_env.data_proxy
    real_get_bar = proxy.get_bar
    engine_env.get_bar_calls = []

    def counting_get_bar(order_book_id, dt, frequency="1d"):
        engine_env.get_bar_calls.append((order_book_id, dt, frequency))
        return real_get_bar(order_book_id, dt, frequency=frequency)

    proxy.get_bar = counting_get_bar
    return engine_env


def make_tick(env, order_book_id="000001.XSHE", trading_date=datetime.date(2024, 1, 10), **fields):
    instrument = env.data_proxy.instrument(order_book_id)
    raw = {"datetime": 20240110093000000, "last": 10.5, "open": -1.0, "limit_up": -1.0, "volume": 300.0}
    raw.update(fields)
    return LazyTick(instrument, raw, trading_date)


def test_is_an_engine_tick(env):
    tick = make_tick(env)
    assert isinstance(tick, TickObject)
    assert tick.order_book_id == "000001.XSHE"
    assert tick.last == 10.5 and tick.volume == 300.0 and tick["open"] == -1.0
    assert tick._trading_date == datetime.date(2024, 1, 10)
    assert vars(tick)["_LazyTick__bar"] is None


def test_construction_asks_nothing(env):
    tick = make_tick(env)
    assert tick.last == 10.5 and tick.datetime.year == 2024
    assert env.get_bar_calls == []


def test_daily_fields_come_from_the_day_bar_asked_once(env):
    tick = make_tick(env)
    bar = env.data_proxy._data_source.get_bar(tick.instrument, datetime.datetime(2024, 1, 10), "1d")
    for name in DAILY:
        assert getattr(tick, name) == bar[name]
    assert tick.open != -1.0 and tick.limit_up != -1.0  # not the tick's own values
    assert env.get_bar_calls == [("000001.XSHE", datetime.datetime(2024, 1, 10, 23, 59, 59), "1d")]
    assert tick._bar is vars(tick)["_LazyTick__bar"]


def test_query_uses_the_trading_date_not_the_tick_time(env):
    # a night-session tick stamped the evening before its trading date, the date given with a time of day
    tick = make_tick(env, "RB2405", trading_date=datetime.datetime(2024, 1, 10, 8, 0), datetime=20240109210100000)
    assert tick._bar is not None
    assert env.get_bar_calls == [("RB2405", datetime.datetime(2024, 1, 10, 23, 59, 59), "1d")]


def test_missing_day_bar_is_asked_again_until_there_is_one(env):
    tick = make_tick(env, trading_date=datetime.date(2030, 1, 2))  # no bar that day
    for name in ("open", "limit_down"):
        with pytest.raises(AttributeError):
            getattr(tick, name)
    assert tick._bar is None
    assert len(env.get_bar_calls) == 3
    tick._trading_date = datetime.date(2024, 1, 10)
    assert tick.prev_close > 0  # a bar now: held from here on
    assert tick.limit_up > tick.open > tick.limit_down
    assert len(env.get_bar_calls) == 4


def test_subclass_and_super(env):
    class Marked(LazyTick):
        def __init__(self, *args):
            super().__init__(*args)
            self.marked = True

    tick = Marked(env.data_proxy.instrument("000001.XSHE"), {"last": 1.0}, datetime.date(2024, 1, 10))
    assert tick.marked and tick.last == 1.0 and env.get_bar_calls == []
