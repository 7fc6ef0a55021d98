"""PTDataSource: its class, the simple operations, continuous contracts, limit prices and tick history.

The wrapped PolmexDataSource is real (calendar and instruments of the polmexc stand-in); operations it does
not have yet, and answers a case needs, are replaced on the instance by recorders that keep every call, so
calls are checked exactly as made. Redis is a real server.
"""

import datetime
import json
import math

import numpy as np
import pandas as pd
import pytest
import redis

import polmexc
from orvanta.data.base_data_source import BaseDataSource
from orvanta.model.instrument import Instrument
from orvanta.model.tick import TickObject
from orvanta_mod_bellwarth_data.data_sources import paper_source
from orvanta_mod_bellwarth_data.data_sources.paper_source import PTDataSource
from orvanta_mod_bellwarth_data.redis_reader import RedisStore
from paper_support import TRADING_DT, Recorder, env, feed  # noqa: F401 (fixtures)

STOCK = "600000.XSHG"
FUTURE = "RB2405"
DT = datetime.datetime(2024, 1, 3, 9, 48)
NAN = float("nan")


@pytest.fixture
def ds(redis_url, env):
    source = PTDataSource(RedisStore(redis_url), {"RB": {"open_commission_ratio": 1.0}})
    env.set_data_source(source)
    return source


@pytest.fixture
def dominant(monkeypatch):
    """polmexc.get_dominant_future answering `answer` (a contract id, or anything the client may answer)."""
    rec = Recorder()

    def set_answer(answer):
        rec.answer = (lambda *a: pd.Series([answer], index=pd.DatetimeIndex(["2024-01-03"], name="date"))) \
            if isinstance(answer, str) else answer
        return rec

    monkeypatch.setattr(polmexc, "get_dominant_future", rec)
    return set_answer


def instrument(ds, order_book_id):
    return next(iter(ds.get_instruments([order_book_id])))


def nan_equal(a, b):
    return all((x == y) or (isinstance(x, float) and isinstance(y, float) and math.isnan(x) and math.isnan(y))
               for x, y in zip(a, b, strict=True))


# ---------------------------------------------------------------- the class

def test_namespace_follows_the_operations_order():
    names = [n for n in vars(PTDataSource) if not n.startswith("__") or n == "__init__"]
    assert names[:names.index("_abc_impl")] == [
        "future_min_field_type_list", "__init__", "get_dividend", "get_trading_minutes_for", "get_yield_curve",
        "get_bar", "OPEN_AUCTION_BAR_FIELDS", "get_open_auction_bar", "get_settle_price", "_filter_out",
        "_get_item", "_append_snapshot", "_redis_history", "_redis_ticks_history", "_convert_tick_datetime",
        "history_ticks", "history_bars", "_history_bars", "_dominant_future", "current_snapshot", "get_split",
        "available_data_range", "get_commission_info", "get_share_transformation", "add_limit_fields",
        "get_futures_trading_parameters"]
    assert not PTDataSource.__abstractmethods__


def test_constants():
    assert PTDataSource.future_min_field_type_list == [
        ("datetime", "<u8"), ("low", "<f8"), ("open", "<f8"), ("high", "<f8"), ("volume", "<f8"),
        ("close", "<f8"), ("limit_up", "<f8"), ("limit_down", "<f8")]
    assert PTDataSource.OPEN_AUCTION_BAR_FIELDS == BaseDataSource.OPEN_AUCTION_BAR_FIELDS + ["last"]
    assert "last" not in BaseDataSource.OPEN_AUCTION_BAR_FIELDS
    assert PTDataSource._dominant_future.cache_info().maxsize == 512


def test_construction_keeps_its_parts_and_hands_four_operations_on(ds, redis_url):
    assert list(vars(ds))[:3] == ["_polmex_source", "_redis_reader", "_customized_future_info"]
    for name in ("is_st_stock", "is_suspended", "get_instruments", "get_trading_calendars"):
        assert getattr(ds, name) == getattr(ds._polmex_source, name)
        assert name in vars(ds)
    assert type(ds._polmex_source).__name__ == "PolmexDataSource"


# ---------------------------------------------------------------- forwarded operations

@pytest.mark.parametrize("call, name, passed", [
    (lambda ds, i: ds.get_dividend(i), "get_dividend", lambda i: ((i,), {})),
    (lambda ds, i: ds.get_split(i), "get_split", lambda i: ((i,), {})),
    (lambda ds, i: ds.get_yield_curve("a", "b"), "get_yield_curve", lambda i: (("a", "b", None), {})),
    (lambda ds, i: ds.get_yield_curve("a", "b", tenor="1Y"), "get_yield_curve", lambda i: (("a", "b", "1Y"), {})),
    (lambda ds, i: ds.get_share_transformation("x"), "get_share_transformation", lambda i: (("x",), {})),
    (lambda ds, i: ds.get_futures_trading_parameters(i, DT), "get_futures_trading_parameters",
     lambda i: ((i, DT), {})),
])
def test_forwards_reach_the_wrapped_source_at_call_time(ds, call, name, passed):
    ins = instrument(ds, STOCK)
    answer = object()
    setattr(ds._polmex_source, name, Recorder(answer))
    assert call(ds, ins) is answer
    assert getattr(ds._polmex_source, name).calls == [passed(ins)]


def test_available_data_range_and_trading_minutes(ds):
    for frequency in ("1d", "1m", "tick"):
        assert ds.available_data_range(frequency) == (datetime.date(2005, 1, 4), datetime.date(9999, 12, 31))
    with pytest.raises(NotImplementedError) as info:
        ds.get_trading_minutes_for(instrument(ds, STOCK), DT)
    assert info.value.args == ()


class Refusing(dict):
    def __getitem__(self, key):
        raise TypeError("bad lookup")


@pytest.mark.parametrize("custom, expected", [
    ({"RB": {"mine": 1}}, {"mine": 1}),
    ({FUTURE: {"mine": 1}}, "service"),
    ({}, "service"),
    (Refusing(), TypeError),
])
def test_commission_info(ds, custom, expected):
    ds._customized_future_info = custom
    ds._polmex_source.get_commission_info = Recorder("service")
    ins = instrument(ds, FUTURE)
    if expected is TypeError:
        with pytest.raises(TypeError):
            ds.get_commission_info(ins)
    else:
        assert ds.get_commission_info(ins) == expected
        assert ds._polmex_source.get_commission_info.calls == ([((ins,), {})] if expected == "service" else [])


# ---------------------------------------------------------------- continuous contracts

@pytest.mark.parametrize("answer, expected", [
    (pd.Series(["RB2405"], index=pd.DatetimeIndex(["2024-01-03"])), "RB2405"),
    (pd.Series(["RB2405", "RB2410"]), None),
    (pd.Series([], dtype=object), None),
    (pd.DataFrame({"dominant": ["RB2405"]}), None),
    (["RB2405"], None),
    ("RB2405", None),
    (None, None),
])
def test_dominant_future(ds, dominant, answer, expected):
    rec = dominant(lambda *a: answer)
    assert ds._dominant_future("RB", DT) == expected
    assert ds._dominant_future("RB", DT) == expected
    assert rec.calls == [(("RB", DT, DT), {})]  # memoised per (instance, symbol, date)


def test_dominant_memo_is_keyed_by_the_date_as_passed(ds, dominant):
    rec = dominant("RB2405")
    ds._dominant_future("RB", DT)
    ds._dominant_future("RB", DT.date())
    ds._dominant_future("RB", DT + datetime.timedelta(minutes=1))
    assert len(rec.calls) == 3


def test_only_futures_ending_in_88_are_continuous(ds, feed, dominant):
    rec = dominant("RB2405")
    odd = Instrument({"order_book_id": "000088.XSHE", "type": "CS", "underlying_symbol": "RB"})
    feed.rpush("000088.XSHE", json.dumps({"datetime": 20240103094800, "close": 1.0}))
    assert ds.get_bar(odd, DT, "1m") == {"datetime": 20240103094800, "close": 1.0}
    mid = Instrument({"order_book_id": "RB88X", "type": "Future", "underlying_symbol": "RB"})
    assert ds.get_bar(mid, DT, "1m") is None
    assert rec.calls == []


def no_dominant_reads_nothing(ds, feed, dominant):
    dominant(None)
    feed.rpush("RB88", b"not json")
    feed.set("snapshot:RB88", b"not json")
    feed.hset("settlement", "RB88", "oops")
    return instrument(ds, "RB88")


def test_continuous_contract_without_dominant(ds, feed, dominant):
    ins = no_dominant_reads_nothing(ds, feed, dominant)
    assert ds.get_bar(ins, DT, "1m") is None
    assert ds.current_snapshot(ins, "1m", DT) is None
    assert math.isnan(ds.get_settle_price(ins, DT))
    assert ds.history_ticks(ins, 10, DT) == []
    assert ds.get_open_auction_bar(ins, DT) == pytest.approx(
        {k: NAN for k in PTDataSource.OPEN_AUCTION_BAR_FIELDS}, nan_ok=True)


def test_continuous_contract_reads_its_dominant(ds, feed, dominant):
    rec = dominant(FUTURE)
    ins = instrument(ds, "RB88")
    feed.rpush(FUTURE, json.dumps({"datetime": 20240103094800, "close": 3.0}))
    feed.set("snapshot:" + FUTURE, json.dumps({"last": 3.5, "datetime": 20240103094800000}))
    feed.hset("settlement", FUTURE, "3.25")
    assert ds.get_bar(ins, DT, "1m") == {"datetime": 20240103094800, "close": 3.0}
    snap = ds.current_snapshot(ins, "5m", DT)
    assert isinstance(snap, TickObject) and snap.instrument is ins and snap.last == 3.5
    assert ds.get_settle_price(ins, DT.date()) == 3.25
    assert rec.calls == [(("RB", DT, DT), {}), (("RB", DT.date(), DT.date()), {})]


# ---------------------------------------------------------------- current bar, snapshot, settlement

@pytest.mark.parametrize("records, dt, frequency, expected", [
    ([{"datetime": 20240103094800, "close": 1.0}], DT, "1d", RuntimeError),
    ([{"datetime": 20240103094800, "close": 1.0}], DT, None, RuntimeError),
    ([{"datetime": 20240103094700}, {"datetime": 20240103094800, "close": 1.0, "extra": [1]}], DT, "1m",
     {"datetime": 20240103094800, "close": 1.0, "extra": [1]}),
    ([{"datetime": 20240103094900, "close": 1.0}], DT, "5m", {"datetime": 20240103094900, "close": 1.0}),
    ([{"datetime": 20240103094700, "close": 1.0}], DT, "1m", None),
    ([], DT, "1m", None),
    ([{}], DT, "1m", None),
    ([{"close": 1.0}], DT, "1m", KeyError),
])
def test_get_bar(ds, feed, records, dt, frequency, expected):
    if records:
        feed.rpush(STOCK, *[json.dumps(r) for r in records])
    ins = instrument(ds, STOCK)
    call = (lambda: ds.get_bar(ins, dt)) if frequency is None else (lambda: ds.get_bar(ins, dt, frequency))
    if isinstance(expected, type):
        with pytest.raises(expected) as info:
            call()
        if expected is RuntimeError:
            assert str(info.value) == "get current day bar in pt"
    else:
        assert call() == expected


@pytest.mark.parametrize("stored, expected", [(None, NAN), ("12.5", 12.5), (" 7 ", 7.0)])
def test_get_settle_price(ds, feed, stored, expected):
    if stored is not None:
        feed.hset("settlement", STOCK, stored)
    got = ds.get_settle_price(instrument(ds, STOCK), DT.date())
    assert got == expected or (math.isnan(got) and math.isnan(expected))


def test_current_snapshot(ds, feed):
    ins = instrument(ds, STOCK)
    assert ds.current_snapshot(ins, "1m", DT) is None
    feed.set("snapshot:" + STOCK, json.dumps({"last": 9.0, "ask": [9.1]}))
    snap = ds.current_snapshot(ins, "tick", DT)
    assert isinstance(snap, TickObject) and snap.instrument is ins
    assert snap._tick_dict == {"last": 9.0, "ask": [9.1], "asks": [9.1], "bids": [], "ask_vols": [], "bid_vols": []}


def test_open_auction_bar(ds, feed, env):
    ins = instrument(ds, STOCK)
    record = {name: float(i) for i, name in enumerate(PTDataSource.OPEN_AUCTION_BAR_FIELDS)}
    feed.set("snapshot:" + STOCK, json.dumps(record))
    asked = []
    real = ds.current_snapshot
    ds.current_snapshot = lambda *a: asked.append(a) or real(*a)
    got = ds.get_open_auction_bar(ins, DT)
    assert list(got) == PTDataSource.OPEN_AUCTION_BAR_FIELDS
    assert got == {name: getattr(TickObject(ins, record), name) for name in PTDataSource.OPEN_AUCTION_BAR_FIELDS}
    assert asked == [(ins, "1m", DT)]


def test_open_auction_bar_without_snapshot_is_all_nan(ds):
    got = ds.get_open_auction_bar(instrument(ds, STOCK), DT)
    assert list(got) == PTDataSource.OPEN_AUCTION_BAR_FIELDS
    assert all(math.isnan(v) for v in got.values())


# ---------------------------------------------------------------- ticks

def tick(**fields):
    return dict({"last": 1.0, "volume": 10}, **fields)


@pytest.mark.parametrize("date, time, expected", [
    (20240103, 93000500, datetime.datetime(2024, 1, 3, 9, 30, 0, 500000)),
    (20240103, 0, datetime.datetime(2024, 1, 3)),
    (20231231, 235959999, datetime.datetime(2023, 12, 31, 23, 59, 59, 999000)),
    (20241303, 0, ValueError),
    (20240103, 240000000, ValueError),
    (20240103, 93000500.0, TypeError),
    ("20240103", 93000500, TypeError),
])
def test_convert_tick_datetime(date, time, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            PTDataSource._convert_tick_datetime(date, time)
    else:
        assert PTDataSource._convert_tick_datetime(date, time) == expected


@pytest.mark.parametrize("record, stamp", [
    (tick(date=20240103, time=93000500, datetime=20240101000000000), datetime.datetime(2024, 1, 3, 9, 30, 0, 500000)),
    (tick(date=20240103, datetime=20240103093001250), datetime.datetime(2024, 1, 3, 9, 30, 1, 250000)),
    (tick(datetime=20240103093001250), datetime.datetime(2024, 1, 3, 9, 30, 1, 250000)),
])
def test_tick_time_stamps(ds, feed, record, stamp):
    feed.rpush("tick_" + STOCK, json.dumps(record))
    (t,) = ds.history_ticks(instrument(ds, STOCK), 5, DT)
    assert t.datetime == stamp and t["datetime"] == stamp


@pytest.mark.parametrize("record, error", [
    (tick(date=20240103, time=93000500.5), TypeError),
    (tick(date=20240103, time=990000000), ValueError),
    (tick(date=2 ** 40, time=93000500), ValueError),  # a year past the calendar's
    (tick(date=20240103, time=2 ** 64), OverflowError),  # beyond 64 bits
    (tick(date=20240103), KeyError),
    (tick(), KeyError),
])
def test_tick_time_stamp_errors(ds, feed, record, error):
    feed.rpush("tick_" + STOCK, json.dumps(record))
    with pytest.raises(error):
        ds.history_ticks(instrument(ds, STOCK), 5, DT)


def test_tick_quote_lists(ds, feed):
    records = [tick(datetime=20240103093000000, ask=[1.0, 1.1], bid=[0.9], ask_vol=[5], bid_vol=[6]),
               tick(datetime=20240103093001000, asks=[2.0]),
               tick(datetime=20240103093002000), tick(datetime=20240103093003000)]
    feed.rpush("tick_" + STOCK, *[json.dumps(r) for r in records])
    ins = instrument(ds, STOCK)
    a, b, c, d = ds.history_ticks(ins, 10, DT)
    assert (a.asks, a.bids, a.ask_vols, a.bid_vols) == ([1.0, 1.1], [0.9], [5], [6])
    assert a["ask"] == [1.0, 1.1] and a["asks"] is a["ask"]
    assert b.asks == [] and c.asks == [] and c["asks"] is not d["asks"]
    assert all(t.instrument is ins for t in (a, b, c, d))


@pytest.mark.parametrize("order_book_id, records, dt, kept_positions", [
    # futures keep the trading day's ticks: the last 5 of this list hold 2 of the previous day
    (FUTURE, [tick(datetime=20240102145900000 + i, trading_date=20240102) for i in range(4)]
     + [tick(datetime=20240102210000000 + i, trading_date=20240103) for i in range(3)], DT, [4, 5, 6]),
    # other instruments: by date for date/time records, by midnight for millisecond stamps
    (STOCK, [tick(date=20240102, time=145900000), tick(date=20240103, time=93000000),
             tick(datetime=20240102145959999), tick(datetime=20240103000000000), tick(date=20240104, time=1)], DT,
     [1, 3, 4]),
])
def test_ticks_of_the_current_day(ds, feed, order_book_id, records, dt, kept_positions):
    for i, r in enumerate(records):
        r["seq"] = i
    feed.rpush("tick_" + order_book_id, *[json.dumps(r) for r in records])
    got = ds.history_ticks(instrument(ds, order_book_id), 5, dt)
    assert [t["seq"] for t in got] == kept_positions


def test_ticks_without_a_time_stamp_key_fail_the_day_filter(ds, feed):
    feed.rpush("tick_" + STOCK, json.dumps(tick(date=20240103)))
    with pytest.raises(KeyError, match="datetime"):
        ds.history_ticks(instrument(ds, STOCK), 5, DT)


@pytest.mark.parametrize("count, expected", [(0, 4), (2, 2), (10, 4)])
def test_tick_count_reads_the_tail(ds, feed, count, expected):
    feed.rpush("tick_" + STOCK, *[json.dumps(tick(datetime=20240103093000000 + i)) for i in range(4)])
    got = ds.history_ticks(instrument(ds, STOCK), count, DT)
    assert [t["last"] for t in got] == [1.0] * expected
    assert got[-1].datetime == datetime.datetime(2024, 1, 3, 9, 30, 0, 3000)


def test_ticks_of_a_continuous_contract(ds, feed, dominant):
    dominant(FUTURE)
    feed.rpush("tick_" + FUTURE, json.dumps(tick(datetime=20240103093000000, trading_date=20240103)))
    ins = instrument(ds, "RB88")
    (t,) = ds.history_ticks(ins, 3, DT)
    assert t.instrument is ins and t.last == 1.0
    assert ds.history_ticks(instrument(ds, STOCK), 3, DT) == []


def test_tick_object_is_looked_up_at_call_time(ds, feed, monkeypatch):
    made = []
    monkeypatch.setattr(paper_source, "TickObject", lambda ins, d: made.append(d) or ("tick", d["last"]))
    feed.rpush("tick_" + STOCK, json.dumps(tick(datetime=20240103093000000)))
    assert ds.history_ticks(instrument(ds, STOCK), 3, DT) == [("tick", 1.0)]


# ---------------------------------------------------------------- limit prices

LIMIT_NAMES = [n for n, _ in PTDataSource.future_min_field_type_list]


def minute_bars(stamps, names=("datetime", "low", "open", "high", "volume", "close")):
    dtype = [(n, "<u8" if n == "datetime" else ("<i8" if n == "volume" else "<f8")) for n in names]
    rows = [tuple(s if n == "datetime" else (i * 10 + k) for k, n in enumerate(names)) for i, s in enumerate(stamps)]
    return np.array(rows, dtype=dtype)


def day_bars(rows):
    """A day-bar table keyed by date: rows of (date text, limit_up, limit_down)."""
    return pd.DataFrame({"limit_up": [r[1] for r in rows], "limit_down": [r[2] for r in rows],
                         "close": [1.0] * len(rows)},
                        index=pd.DatetimeIndex([r[0] for r in rows], name="date"))


@pytest.fixture
def limits(ds, feed):
    ds._polmex_source._get_day_bars = Recorder(day_bars([("2024-01-02", 11.0, 9.0), ("2024-01-03", 12.0, 8.0)]))
    feed.set("snapshot:" + STOCK, json.dumps({"limit_up": 13.0, "limit_down": 7.0}))
    return ds


def test_limits_of_past_days_from_day_bars_and_of_today_from_the_snapshot(limits, feed):
    ins = instrument(limits, STOCK)
    bars = minute_bars([20240102145900, 20240102150000, 20240103093100])
    got = limits.add_limit_fields(ins, DT, "pre", bars)
    assert got.dtype == np.dtype(PTDataSource.future_min_field_type_list)
    assert got[["limit_up", "limit_down"]].tolist() == [(11.0, 9.0), (11.0, 9.0), (13.0, 7.0)]
    for name in ("datetime", "low", "open", "high", "volume", "close"):
        assert got[name].tolist() == bars[name].astype(got.dtype[name]).tolist()
    assert limits._polmex_source._get_day_bars.calls == [((ins, 2, DT, "pre"), {})]


def test_past_days_only_read_no_snapshot(limits):
    limits.current_snapshot = Recorder(None)
    got = limits.add_limit_fields(instrument(limits, STOCK), DT, "none", minute_bars([20240102145900]))
    assert got[["limit_up", "limit_down"]].tolist() == [(11.0, 9.0)]
    assert limits.current_snapshot.calls == []


def test_fields_in_another_order_give_the_fixed_layout(limits):
    bars = minute_bars([20240103093100], names=("close", "total_turnover", "volume", "datetime", "high", "open", "low"))
    got = limits.add_limit_fields(instrument(limits, STOCK), DT, "pre", bars)
    assert got.dtype.names == tuple(LIMIT_NAMES) and got.dtype["volume"] == np.float64
    assert got.tolist() == [(20240103093100, 6.0, 5.0, 4.0, 2.0, 0.0, 13.0, 7.0)]


@pytest.mark.parametrize("n", [1, 3])
def test_packed_bars_with_a_narrow_first_field(limits, n):
    # a 4-byte field first puts every other one off its 8-byte alignment; a single row is contiguous as it is
    bars = np.zeros(n, dtype=[("volume", "<f4"), ("low", "<f8"), ("open", "<f8"), ("high", "<f8"), ("close", "<f8"),
                              ("datetime", "<u8")])
    bars["datetime"] = [20240102093100 + 100 * i for i in range(n)]
    bars["close"] = 10.5
    got = limits.add_limit_fields(instrument(limits, STOCK), DT, "pre", bars)
    assert got[["datetime", "close", "limit_up", "limit_down"]].tolist() == \
        [(20240102093100 + 100 * i, 10.5, 11.0, 9.0) for i in range(n)]


def test_empty_bars_still_ask_for_day_bars(limits):
    ins = instrument(limits, STOCK)
    got = limits.add_limit_fields(ins, DT, "pre", minute_bars([]))
    assert len(got) == 0 and got.dtype == np.dtype(PTDataSource.future_min_field_type_list)
    assert limits._polmex_source._get_day_bars.calls == [((ins, 0, DT, "pre"), {})]


def test_no_bars_give_none_without_day_bars(limits):
    assert limits.add_limit_fields(instrument(limits, STOCK), DT, "pre", None) is None
    assert limits._polmex_source._get_day_bars.calls == []


def test_today_without_snapshot_has_nan_limits(limits, feed):
    feed.delete("snapshot:" + STOCK)
    got = limits.add_limit_fields(instrument(limits, STOCK), DT, "pre", minute_bars([20240103093100]))
    assert all(math.isnan(v) for v in got[["limit_up", "limit_down"]].tolist()[0])


def test_day_bars_keyed_by_zoned_dates_give_each_day_its_limits(limits):
    table = day_bars([("2024-01-02", 11.0, 9.0), ("2024-01-03", 12.0, 8.0)])
    table.index = table.index.tz_localize("Asia/Shanghai")  # midnight there is the day before in UTC
    limits._polmex_source._get_day_bars = Recorder(table)
    limits.current_snapshot = Recorder(None)
    got = limits.add_limit_fields(instrument(limits, STOCK), DT, "pre", minute_bars([20240102145900]))
    assert got[["limit_up", "limit_down"]].tolist() == [(11.0, 9.0)]


def test_day_bars_with_a_limit_column_twice_are_refused(limits):
    table = day_bars([("2024-01-02", 11.0, 9.0), ("2024-01-03", 12.0, 8.0)])
    limits._polmex_source._get_day_bars = Recorder(pd.concat([table, table[["limit_up"]]], axis=1))
    with pytest.raises(ValueError, match="limit_up"):
        limits.add_limit_fields(instrument(limits, STOCK), DT, "pre", minute_bars([20240102145900]))


def test_a_date_without_day_bar_fails_with_that_date(limits):
    with pytest.raises(KeyError) as info:
        limits.add_limit_fields(instrument(limits, STOCK), DT, "pre", minute_bars([20231229100000, 20240102100000]))
    assert info.value.args == (datetime.date(2023, 12, 29),)


def test_day_bars_reach_back_over_suspended_days(limits, env):
    """A stock's minute history skips suspended days: the day bars must cover every trading day back to the
    oldest bar, not only as many days as there are distinct dates."""
    limits._polmex_source._get_day_bars.answer = day_bars(
        [("2023-12-27", 10.0, 8.0), ("2023-12-28", 0, 0), ("2023-12-29", 0, 0), ("2024-01-02", 0, 0)])
    proxy = Recorder(env.data_proxy.get_previous_trading_date)
    env.data_proxy.get_previous_trading_date = proxy
    ins = instrument(limits, STOCK)
    got = limits.add_limit_fields(ins, DT, "pre", minute_bars([20231227100000, 20240103100000]))
    assert got[["limit_up", "limit_down"]].tolist() == [(10.0, 8.0), (13.0, 7.0)]
    span = len(limits._polmex_source.get_trading_dates(datetime.date(2023, 12, 27), DT))
    assert span == 5
    assert limits._polmex_source._get_day_bars.calls == [((ins, span, DT, "pre"), {})]
    assert sorted(proxy.calls) == [(("20231227000000",), {"n": 0}), (("20240103000000",), {"n": 0})]


def test_night_session_bars_take_the_limits_of_their_trading_day(limits, feed):
    feed.set("snapshot:" + FUTURE, json.dumps({"limit_up": 13.0, "limit_down": 7.0}))
    real = limits._polmex_source.get_future_trading_date
    asked = Recorder(real)
    limits._polmex_source.get_future_trading_date = asked
    ins = instrument(limits, FUTURE)
    stamps = [20240102145900, 20240102210000, 20240102210100, 20240102225900, 20240103090000]
    got = limits.add_limit_fields(ins, DT, "pre", minute_bars(stamps))
    assert got[["limit_up", "limit_down"]].tolist() == [(11.0, 9.0)] + [(13.0, 7.0)] * 4
    assert sorted(c[0][0] for c in asked.calls) == [datetime.datetime(2024, 1, 2, h) for h in (14, 21, 22)] + [
        datetime.datetime(2024, 1, 3, 9)]


def test_continuous_contract_limits(limits, feed, dominant):
    dominant(FUTURE)
    feed.set("snapshot:" + FUTURE, json.dumps({"limit_up": 20.0, "limit_down": 5.0}))
    ins = instrument(limits, "RB88")
    got = limits.add_limit_fields(ins, DT, "pre", minute_bars([20240102100000, 20240103100000]))
    assert got[["limit_up", "limit_down"]].tolist() == [(11.0, 9.0), (20.0, 5.0)]
    assert limits._polmex_source._get_day_bars.calls[0][0][0] is ins


@pytest.mark.parametrize("fields, answer_names", [
    (["close", "limit_up"], LIMIT_NAMES),
    (["limit_down"], LIMIT_NAMES),
    (("open", "limit_up", "limit_down", "total_turnover"), LIMIT_NAMES),
    ("limit_up", None),
])
def test_history_with_limit_fields(limits, fields, answer_names):
    bars = minute_bars([20240103093100, 20240103093200])
    limits._history_bars = Recorder(bars)
    ins = instrument(limits, STOCK)
    got = limits.history_bars(ins, 2, "1m", fields, DT, False, True, "post", "x")
    assert limits._history_bars.calls == [
        ((ins, 2, "1m", ["datetime", "low", "open", "high", "volume", "close"], DT, False, True, "post", "x"), {})]
    if answer_names is None:
        assert got.tolist() == [13.0, 13.0] and got.ndim == 1
    else:
        assert list(got.dtype.names) == answer_names


def test_history_limit_path_without_bars(limits):
    limits._history_bars = Recorder(None)
    assert limits.history_bars(instrument(limits, STOCK), 2, "1m", ["limit_up"], DT) is None
    assert limits._polmex_source._get_day_bars.calls == []


def test_limit_names_are_not_read_as_substrings(limits):
    limits._history_bars = Recorder("plain")
    assert limits.history_bars(instrument(limits, STOCK), 2, "1m", "limit", DT) == "plain"
    assert limits.history_bars(instrument(limits, STOCK), 2, "5m", ["limit_up"], DT) == "plain"
