"""PolmexDataSource: the day-bar history cache and its window in the trading calendar."""

import datetime

import pandas as pd
import pytest

import polmexc
from orvanta.core.events import EVENT, Event

from orvanta_mod_bellwarth_data.data_sources.polmex_source import PolmexDataSource

from polmex_support import day_frame, instrument, patch_client, source, ts  # noqa: F401

STOCK = instrument()
D = ts("2024-01-31")


@pytest.fixture
def service(monkeypatch):
    """The stand-in's own day bars, with the requests recorded."""
    real = polmexc.get_price
    return patch_client(monkeypatch, "get_price", lambda *a, **k: real(*a, **k))


def trading(source, day, n=0):
    """The trading date n trading dates before the last one not after `day`."""
    cal = source._trading_dates
    return cal[cal.searchsorted(ts(day), side="right") - 1 - n]


@pytest.mark.parametrize("dt, count, expected", [
    (ts("2024-01-05"), 1, "2024-01-05"),
    (datetime.date(2024, 1, 5), 2, "2024-01-04"),
    (ts("2024-01-06 13:00"), 1, "2024-01-05"),     # a Saturday counts from the Friday before
    (datetime.datetime(2024, 1, 8, 9, 30), 3, "2024-01-04"),
    ("2005-01-07", 10, "2005-01-04"),               # never before the calendar's first date
])
def test_n_trading_days_before(source, dt, count, expected):
    assert source._n_trading_days_before(dt, count) == ts(expected)


def test_first_request_then_the_cache_then_growth(source, service):
    bars = source._get_day_bars(STOCK, 20, D, "pre")
    start = trading(source, D, 20)
    assert service.calls == [(("000001.XSHE", start, D), {"frequency": "1d", "adjust_type": "pre"})]
    assert len(bars) == 21 and bars.index[0] == start and bars.index[-1] == D
    assert list(bars.columns)[-3:] == ["limit_up", "limit_down", "prev_close"]
    assert source._get_day_bars(STOCK, 20, D, "pre") is bars
    assert source._get_day_bars(STOCK, 5, D + pd.Timedelta(days=3), "pre") is bars  # a later dt: no newer row
    assert len(service.calls) == 1

    grown = source._get_day_bars(STOCK, 30, D, "pre")
    end = trading(source, start - pd.Timedelta(days=1))
    assert service.calls[1] == (("000001.XSHE", trading(source, end, 9), end),  # 30 - 21 + 1 rows
                                {"frequency": "1d", "adjust_type": "pre"})
    assert len(grown) == 31 and grown.index.is_monotonic_increasing and grown.index[-1] == D
    assert source._history_cache["000001.XSHE", "pre"] is grown
    # another adjust type is its own entry
    source._get_day_bars(STOCK, 20, D, "none")
    assert len(service.calls) == 3 and len(source._history_cache) == 2


def test_growth_stops_at_the_listing(source, service):
    # listed on Monday 2026-09-14: the first request gets the listing week only
    new = instrument("688123.XSHG", listed_date="2026-09-14", exchange="XSHG")
    first = source._get_day_bars(new, 20, ts("2026-09-18"), "pre")
    assert list(first.index) == list(pd.bdate_range("2026-09-14", "2026-09-18"))
    assert source._get_day_bars(new, 30, ts("2026-09-18"), "pre") is first
    assert len(service.calls) == 1


def test_growth_never_adds_the_listing_day(source, service):
    new = instrument("688123.XSHG", listed_date="2026-09-14", exchange="XSHG")
    first = source._get_day_bars(new, 3, ts("2026-09-18"), "pre")
    assert first.index[0] == ts("2026-09-15")
    assert source._get_day_bars(new, 10, ts("2026-09-18"), "pre") is first
    assert len(service.calls) == 1


def test_growth_stops_at_the_calendars_first_date(source, service):
    # the trading date before the calendar's first cannot be named: the frame stays as it is
    early = source._get_day_bars(STOCK, 10, ts("2005-01-10"), "pre")
    assert early.index[0] == ts("2005-01-04")
    assert source._get_day_bars(STOCK, 30, ts("2005-01-10"), "pre") is early
    assert len(service.calls) == 1


def test_pre_before_trading_empties_the_cache(source, service, engine_env):
    first = source._get_day_bars(STOCK, 5, D, "pre")
    engine_env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    again = source._get_day_bars(STOCK, 5, D, "pre")
    assert again is not first and len(service.calls) == 2


def test_a_key_error_of_the_growth_fetches_afresh(source, monkeypatch):
    def answer(oid, start, end, frequency, adjust_type):
        if end != D:
            raise KeyError("growth")
        return day_frame(oid, pd.bdate_range(end=D, periods=3))

    service = patch_client(monkeypatch, "get_price", answer)
    first = source._get_day_bars(STOCK, 2, D, "pre")
    again = source._get_day_bars(STOCK, 10, D, "pre")
    assert [c[0][2] for c in service.calls] == [D, trading(source, D, 3), D]
    assert again is not first and len(again) == 3 and source._history_cache["000001.XSHE", "pre"] is again


def test_no_answer_is_an_empty_frame_that_stays(source, monkeypatch):
    service = patch_client(monkeypatch, "get_price", lambda *a, **k: None)
    empty = source._get_day_bars(STOCK, 5, D, "pre")
    assert isinstance(empty, pd.DataFrame) and len(empty) == 0
    assert source._get_day_bars(STOCK, 50, D, "pre") is empty and len(service.calls) == 1
    # with or without suspended days skipped: no rows, no bars
    for skip_suspended in (False, True):
        assert source.history_bars(STOCK, 5, "1d", "close", D, skip_suspended=skip_suspended) is None


@pytest.mark.parametrize("empty", [day_frame("000001.XSHE", pd.bdate_range(end=D, periods=3))[:0], pd.DataFrame()],
                         ids=["no-rows", "bare"])
def test_no_rows_answer_no_bars(source, monkeypatch, empty):
    patch_client(monkeypatch, "get_price", lambda *a, **k: empty)
    for skip_suspended in (True, False):
        assert source.history_bars(STOCK, 5, "1d", ["close"], D, skip_suspended=skip_suspended) is None
    future = instrument("RB2405", "Future", "2023-05-16", "SHFE")
    assert source.history_bars(future, 5, "1d", ["close"], D) is None
    assert len(source._get_day_bars(future, 5, D, "pre")) == 0


def test_growth_that_fetches_nothing_keeps_the_frame(source, monkeypatch):
    def answer(oid, start, end, frequency, adjust_type):
        return day_frame(oid, pd.bdate_range(end=D, periods=3)) if end == D else None

    service = patch_client(monkeypatch, "get_price", answer)
    first = source._get_day_bars(STOCK, 2, D, "pre")
    assert source._get_day_bars(STOCK, 10, D, "pre") is first
    assert len(service.calls) == 2 and source._history_cache["000001.XSHE", "pre"] is first


def test_the_window_fetch_is_a_private_method(source, service):
    assert "_PolmexDataSource__get_day_bars" in vars(PolmexDataSource)
    method = vars(PolmexDataSource)["_PolmexDataSource__get_day_bars"]
    assert method.__name__ == "__get_day_bars" and method.__qualname__ == "PolmexDataSource.__get_day_bars"
    bars = source._PolmexDataSource__get_day_bars("000001.XSHE", 4, D, "post")
    assert len(bars) == 5 and bars.index.name == "date"
    assert service.calls[0][1] == {"frequency": "1d", "adjust_type": "post"}
    assert source._history_cache == {}
