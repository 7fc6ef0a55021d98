"""PolmexDataSource: the minute-bar day cache and its batch prefetch."""

import datetime

import numpy as np
import pandas as pd
import pytest

from polmex_support import instrument, minute_frame, patch_client, source, stock_minutes, ts  # noqa: F401

STOCK = instrument()
JAN = pd.bdate_range("2024-01-02", "2024-01-31")  # 22 trading days of the stand-in's calendar


def day_bars_answer(order_book_id, start, end, frequency, adjust_type):
    """Three bars on each trading day of the span (a stock), as the service would answer."""
    days = pd.bdate_range(pd.Timestamp(start).normalize(), pd.Timestamp(end).normalize())
    stamps = [d + pd.Timedelta(minutes=m) for d in days for m in (571, 572, 900)]
    return minute_frame(order_book_id, stamps) if stamps else None


@pytest.fixture
def service(monkeypatch):
    return patch_client(monkeypatch, "get_price",
                        lambda oid, start, end, frequency, adjust_type: day_bars_answer(oid, start, end, frequency,
                                                                                        adjust_type))


def test_a_day_is_fetched_once_and_cached(source, service):
    bars = source._get_minute_bars_of_day("000001.XSHE", ts("2024-01-05"), "pre")
    assert service.calls == [(("000001.XSHE", ts("2024-01-05"), ts("2024-01-05")),
                              {"frequency": "1m", "adjust_type": "pre"})]
    assert bars.dtype.names == ("datetime", "open", "close", "volume")
    assert bars["datetime"].tolist() == [20240105093100, 20240105093200, 20240105150000]
    # a datetime finds the Timestamp's entry: both hash and compare alike
    assert source._get_minute_bars_of_day("000001.XSHE", datetime.datetime(2024, 1, 5), "pre") is bars
    assert len(service.calls) == 1
    (key,) = source._minute_bar_cache.keys()
    assert key == ("000001.XSHE", ts("2024-01-05"), "pre") and isinstance(key[1], pd.Timestamp)
    # another adjust type is another entry
    source._get_minute_bars_of_day("000001.XSHE", ts("2024-01-05"), "none")
    assert len(service.calls) == 2


@pytest.mark.parametrize("answer", [None, minute_frame("000001.XSHE", [])], ids=["none", "empty"])
def test_a_day_without_bars_is_cached_as_none(source, monkeypatch, answer):
    service = patch_client(monkeypatch, "get_price", lambda *a, **k: answer)
    for _ in range(3):
        assert source._get_minute_bars_of_day("000001.XSHE", ts("2024-01-06"), "pre") is None
    assert len(service.calls) == 1 and len(source._minute_bar_cache) == 1


def test_the_513th_day_drops_the_least_recently_used(source, service):
    days = pd.date_range("2020-01-01", periods=513)
    for day in days[:512]:
        source._get_minute_bars_of_day("000001.XSHE", day, "pre")
    source._get_minute_bars_of_day("000001.XSHE", days[0], "pre")  # used again: days[1] is now the oldest
    source._get_minute_bars_of_day("000001.XSHE", days[512], "pre")
    assert len(service.calls) == 513
    source._get_minute_bars_of_day("000001.XSHE", days[0], "pre")
    assert len(service.calls) == 513
    source._get_minute_bars_of_day("000001.XSHE", days[1], "pre")
    assert len(service.calls) == 514


def offered(source, days, cached):
    for i in cached:
        source._minute_bar_cache["000001.XSHE", days[i], "pre"] = None
    return list(days)


@pytest.mark.parametrize("days, cached, span", [
    (JAN[:2], [], None),                                    # 2 missing of 2
    (JAN[:20], range(17), None),                            # 3 of 20 (0.15)
    (JAN[:20], range(16), (JAN[16], JAN[19])),              # 4 of 20 (exactly 0.2), 4 trading days
    (JAN[:10], [i for i in range(10) if i not in (0, 3, 6)], None),      # 3 missing over 7 trading days
    (JAN[:10], [i for i in range(10) if i not in (0, 3, 5)], (JAN[0], JAN[5])),  # over 6: exactly 2.0
    ([], [], None),
])
def test_prefetch_thresholds(source, service, days, cached, span):
    source._prepare_for(STOCK, offered(source, days, cached), "pre")
    if span is None:
        assert service.calls == []
    else:
        assert service.calls == [(("000001.XSHE",) + span, {"frequency": "1m", "adjust_type": "pre"})]


def test_prefetch_stores_the_missing_days_only(source, service):
    days = offered(source, JAN[:5], [2])
    kept = source._minute_bar_cache["000001.XSHE", JAN[2], "pre"]
    source._prepare_for(STOCK, days, "pre")
    assert len(service.calls) == 1
    cache = source._minute_bar_cache
    assert cache["000001.XSHE", JAN[2], "pre"] is kept  # already cached: not replaced
    for day in (0, 1, 3, 4):
        bars = cache["000001.XSHE", JAN[day], "pre"]
        assert bars.flags.owndata and bars.base is None
        assert bars["datetime"].tolist() == [int(JAN[day].strftime("%Y%m%d")) * 1000000 + t
                                             for t in (93100, 93200, 150000)]
    assert all(isinstance(k[1], pd.Timestamp) for k in cache.keys())


def test_prefetch_leaves_days_the_answer_lacks_to_the_per_day_read(source, monkeypatch):
    def answer(oid, start, end, frequency, adjust_type):
        return day_bars_answer(oid, JAN[0], JAN[1], frequency, adjust_type)  # nothing for JAN[2]

    service = patch_client(monkeypatch, "get_price", answer)
    source._prepare_for(STOCK, list(JAN[:3]), "pre")
    assert ("000001.XSHE", JAN[2], "pre") not in source._minute_bar_cache
    assert len(source._minute_bar_cache) == 2
    service.answer = lambda *a, **k: None
    assert source._get_minute_bars_of_day("000001.XSHE", JAN[2], "pre") is None
    assert len(service.calls) == 2


def test_prefetch_of_a_future_splits_by_trading_date_as_it_shows(source, monkeypatch):
    future = instrument("RB2405", "Future", "2023-05-16", "SHFE")
    days = list(JAN[4:8])
    frame = minute_frame("RB2405", [day + pd.Timedelta("09:01:00") for day in days])
    frame["trading_date"] = pd.DatetimeIndex(days).tz_localize("Asia/Shanghai")  # held in UTC: the day before
    patch_client(monkeypatch, "get_price", lambda *a, **k: frame)
    source._prepare_for(future, days, "pre")
    for day in days:
        bars = source._minute_bar_cache["RB2405", day, "pre"]
        assert bars["datetime"].tolist() == [int(day.strftime("%Y%m%d")) * 1000000 + 90100]


def test_prefetch_without_an_answer_stores_nothing(source, monkeypatch):
    service = patch_client(monkeypatch, "get_price", lambda *a, **k: None)
    source._prepare_for(STOCK, list(JAN[:5]), "pre")
    assert len(service.calls) == 1 and len(source._minute_bar_cache) == 0


def test_prefetch_membership_does_not_refresh_the_order(source, service):
    cache = source._minute_bar_cache
    for day in JAN[:3]:
        cache["000001.XSHE", day, "pre"] = None
    before = cache.keys()
    source._prepare_for(STOCK, list(JAN[:3]), "pre")
    assert cache.keys() == before and service.calls == []


def test_futures_night_bars_belong_to_the_next_trading_day(source, monkeypatch):
    future = instrument("RB2405", "Future", "2023-05-16", "SHFE")
    friday, monday, tuesday = ts("2024-01-05"), ts("2024-01-08"), ts("2024-01-09")
    stamps = [friday + pd.Timedelta("21:01:00"), friday + pd.Timedelta("22:59:00"), monday + pd.Timedelta("09:01:00"),
              monday + pd.Timedelta("21:01:00"), tuesday + pd.Timedelta("09:01:00"),
              tuesday + pd.Timedelta("14:59:00")]
    trading = [monday, monday, monday, tuesday, tuesday, tuesday]
    frame = minute_frame("RB2405", stamps, trading_date=trading)
    patch_client(monkeypatch, "get_price", lambda *a, **k: frame)
    source._prepare_for(future, [friday, monday, tuesday], "pre")
    cache = source._minute_bar_cache
    assert ("RB2405", friday, "pre") not in cache
    mon = cache["RB2405", monday, "pre"]
    assert mon["datetime"].tolist() == [20240105210100, 20240105225900, 20240108090100]
    assert mon.dtype.names == ("datetime", "open", "close", "volume", "trading_date")
    assert cache["RB2405", tuesday, "pre"]["datetime"].tolist() == [20240108210100, 20240109090100,
                                                                    20240109145900]


def test_a_stocks_bars_go_by_their_calendar_date_even_out_of_order(source, monkeypatch):
    stamps = [ts("2024-01-03 09:31"), ts("2024-01-02 09:31"), ts("2024-01-03 09:32"), ts("2024-01-04 09:31")]
    frame = minute_frame("000001.XSHE", stamps)
    patch_client(monkeypatch, "get_price", lambda *a, **k: frame)
    source._prepare_for(STOCK, list(JAN[:3]), "pre")
    cache = source._minute_bar_cache
    assert cache["000001.XSHE", JAN[0], "pre"]["open"].tolist() == [11.0]
    assert cache["000001.XSHE", JAN[1], "pre"]["open"].tolist() == [10.0, 12.0]
    assert cache["000001.XSHE", JAN[2], "pre"]["open"].tolist() == [13.0]
