"""PolmexDataSource.history_bars: minute history over the day cache, daily history over the day-bar cache."""

import datetime

import numpy as np
import pandas as pd
import pytest

import polmexc

from orvanta_mod_bellwarth_data.data_sources.bar_resampler import resample_bars

from polmex_support import day_frame, instrument, minute_frame, patch_client, source, stock_minutes, ts  # noqa: F401

STOCK = instrument()
DT = ts("2024-01-05 15:00")


@pytest.fixture
def service(monkeypatch):
    real = polmexc.get_price
    return patch_client(monkeypatch, "get_price", lambda *a, **k: real(*a, **k))


def small_days(bars_per_day):
    """A service whose minute answer holds bars_per_day.get(day, 3) bars on each weekday of the span."""
    def answer(oid, start, end, frequency, adjust_type, **kwargs):
        days = pd.bdate_range(pd.Timestamp(start).normalize(), pd.Timestamp(end).normalize())
        stamps = [s for d in days for s in stock_minutes(d, bars_per_day.get(d, 3))]
        return minute_frame(oid, stamps) if stamps else None
    return answer


def requested_days(service):
    return [(pd.Timestamp(a[1]).date(), pd.Timestamp(a[2]).date()) for a, k in service.calls]


@pytest.mark.parametrize("frequency, error", [("1w", NotImplementedError), ("tick", ValueError), ("m", ValueError)])
def test_unsupported_frequencies(source, service, frequency, error):
    with pytest.raises(error) as info:
        source.history_bars(STOCK, 5, frequency, "close", DT)
    if error is NotImplementedError:
        assert info.value.args == ()
    assert service.calls == []


@pytest.mark.parametrize("frequency", ["1d", "5m", "1m"])
@pytest.mark.parametrize("bar_count", [0, -3])
def test_no_bars_asked_is_none_without_a_request(source, service, monkeypatch, frequency, bar_count):
    flags = patch_client(monkeypatch, "is_suspended", lambda *a: None)
    assert source.history_bars(STOCK, bar_count, frequency, None, DT) is None
    assert service.calls == [] and flags.calls == []


def test_one_minute_bars_of_one_day(source, service):
    bars = source.history_bars(STOCK, 240, "1m", ["datetime", "close", "volume"], DT, skip_suspended=False)
    # n_days 2: both offered days are missing, too few for the prefetch; the day of dt has 240 bars
    assert requested_days(service) == [(DT.date(), DT.date())]
    day = source._minute_bar_cache["000001.XSHE", ts("2024-01-05"), "pre"]
    assert np.array_equal(bars, day[["datetime", "close", "volume"]])
    assert bars.dtype == np.dtype([("datetime", "<u8"), ("close", "<f8"), ("volume", "<f8")])
    assert bars.flags.owndata


def test_each_day_is_resampled_on_its_own(source, service):
    bars = source.history_bars(STOCK, 60, "5m", ["close", "datetime", "high"], DT, skip_suspended=False)
    assert requested_days(service) == [(DT.date(), DT.date()), (datetime.date(2024, 1, 4),) * 2]
    cache = source._minute_bar_cache
    fields = ["close", "datetime", "high"]
    older = resample_bars(STOCK, cache["000001.XSHE", ts("2024-01-04"), "pre"], fields, 5)
    newer = resample_bars(STOCK, cache["000001.XSHE", ts("2024-01-05"), "pre"], fields, 5)
    assert np.array_equal(bars, np.hstack([older[-12:], newer]))
    assert bars["datetime"][11] == 20240104150000 and bars["datetime"][12] == 20240105093500
    assert bars.dtype.names == ("close", "datetime", "high") and bars.dtype.itemsize == 24


def test_a_day_without_bars_is_skipped(source, monkeypatch):
    service = patch_client(monkeypatch, "get_price", small_days({ts("2024-01-04"): 0}))
    bars = source.history_bars(STOCK, 7, "1m", "datetime", DT, skip_suspended=False)
    assert requested_days(service) == [(d, d) for d in (datetime.date(2024, 1, 5), datetime.date(2024, 1, 4),
                                                        datetime.date(2024, 1, 3), datetime.date(2024, 1, 2))]
    assert [b // 1000000 for b in bars] == [20240102] * 1 + [20240103] * 3 + [20240105] * 3
    assert source.history_bars(STOCK, 7, "1m", "datetime", DT, skip_suspended=False).tolist() == bars.tolist()
    assert len(service.calls) == 4  # the day without bars is cached as such


def test_a_young_instrument_answers_every_bar_it_has(source, monkeypatch):
    service = patch_client(monkeypatch, "get_price", small_days({}))
    young = instrument("300999.XSHE", listed_date="2024-01-03")
    bars = source.history_bars(young, 1000, "1m", "close", DT, skip_suspended=False)
    # n_days 5 offers the three listed days, all missing: one request for their span, then cache hits
    assert requested_days(service) == [(datetime.date(2024, 1, 3), DT.date())]
    assert len(bars) == 9


@pytest.mark.parametrize("listed, oldest", [("2019-01-02", "2023-01-05"), ("2023-12-28", "2023-12-28")])
def test_futures_use_the_calendar_window(source, monkeypatch, listed, oldest):
    patch_client(monkeypatch, "is_suspended", lambda *a: pytest.fail("flags asked"))
    service = patch_client(monkeypatch, "get_price", lambda *a, **k: None)
    future = instrument("RB2405", "Future", listed, "SHFE")
    assert source.history_bars(future, 5, "1m", None, DT, skip_suspended=True) is None
    days = requested_days(service)
    # every day of the window down to the later of the listing and 365 days before dt, newest first
    assert days[0] == (DT.date(), DT.date()) and days[-1] == (ts(oldest).date(),) * 2
    assert len(days) == len(source.get_trading_dates(oldest, DT))


def test_a_walk_keeps_its_calendar_while_the_service_uses_another_source(source, monkeypatch):
    # code the service runs may ask another source, of another calendar, for trading days meanwhile
    from orvanta_mod_bellwarth_data.data_sources.polmex_source import PolmexDataSource

    other = PolmexDataSource()
    other._trading_dates = pd.date_range("2020-01-01", "2025-12-31")  # every day, weekends too

    def answer(*args, **kwargs):
        other._n_trading_days_before(DT, 1)
        return None

    service = patch_client(monkeypatch, "get_price", answer)
    future = instrument("RB2405", "Future", "2023-06-01", "SHFE")
    assert source.history_bars(future, 5, "1m", None, DT) is None
    days = [first for first, _ in requested_days(service)]
    assert days == [d.date() for d in reversed(source.get_trading_dates("2024-01-05", DT))] + \
        [d.date() for d in reversed(source.get_trading_dates("2023-06-01", "2024-01-04"))]


def test_the_newest_day_is_taken_whole(source, service):
    bars = source.history_bars(STOCK, 5, "1m", "datetime", ts("2024-01-05 10:00"), skip_suspended=False)
    assert bars.tolist() == [20240105145600, 20240105145700, 20240105145800, 20240105145900, 20240105150000]


@pytest.mark.parametrize("dt", [ts("2024-01-05 10:00"), datetime.datetime(2024, 1, 5, 10), datetime.date(2024, 1, 5),
                                np.datetime64("2024-01-05T10:00"), "2024-01-05 10:00"])
def test_dt_of_any_date_type(source, service, dt):
    bars = source.history_bars(STOCK, 3, "1m", "datetime", dt, skip_suspended=True)
    assert bars.tolist() == [20240105145800, 20240105145900, 20240105150000]
    assert service.calls[0][0][1:] == (pd.Timestamp("2024-01-05"),) * 2


@pytest.mark.parametrize("fields, dtype", [
    (None, [("datetime", "<u8"), ("open", "<f8"), ("high", "<f8"), ("low", "<f8"), ("close", "<f8"),
            ("volume", "<f8"), ("total_turnover", "<f8")]),
    ("close", "<f8"),
    (["close", "datetime"], [("close", "<f8"), ("datetime", "<u8")]),
    (["volume"], [("volume", "<f8")]),
])
@pytest.mark.parametrize("frequency", ["1m", "15m"])
def test_answer_forms(source, service, fields, dtype, frequency):
    bars = source.history_bars(STOCK, 10, frequency, fields, DT)
    assert bars.dtype == np.dtype(dtype) and bars.shape == (10,) and bars.flags.owndata
    day = source._minute_bar_cache["000001.XSHE", ts("2024-01-05"), "pre"]
    full = day if frequency == "1m" else resample_bars(STOCK, day, None, 15)
    expected = full[-10:] if fields is None else full[fields][-10:]
    assert bars.tolist() == expected.tolist()


def test_a_field_the_service_lacks_is_an_error(source, service):
    with pytest.raises((KeyError, ValueError)):
        source.history_bars(STOCK, 5, "1m", ["close", "settlement"], DT)


def test_suspended_days_are_left_out_of_a_stocks_minutes(source, service):
    # 000002.XSHE is suspended from 2024-04-08 to 2024-04-10
    dt = ts("2024-04-11 15:00")
    bars = source.history_bars(instrument("000002.XSHE"), 300, "1m", "datetime", dt)
    assert sorted({b // 1000000 for b in bars}) == [20240405, 20240411]
    plain = source.history_bars(instrument("000002.XSHE"), 300, "1m", "datetime", dt, skip_suspended=False)
    assert sorted({b // 1000000 for b in plain}) == [20240405, 20240411]
    assert ("000002.XSHE", ts("2024-04-10"), "pre") in source._minute_bar_cache  # read, found without bars


def all_suspended(oid, *args):
    return pd.DataFrame({oid: [True, True]}, index=pd.DatetimeIndex(["2024-01-04", "2024-01-05"]))


@pytest.mark.parametrize("flags", [all_suspended, lambda *a: None, lambda *a: pd.DataFrame()],
                         ids=["never-traded", "no-flags", "empty-table"])
@pytest.mark.parametrize("frequency", ["1d", "5m"])
def test_no_traded_day_is_none(source, service, monkeypatch, flags, frequency):
    patch_client(monkeypatch, "is_suspended", flags)
    assert source.history_bars(STOCK, 5, frequency, "close", DT) is None
    assert service.calls == []


def test_nullable_flags_read_as_booleans(source, service, monkeypatch):
    # pandas' nullable booleans; a missing flag selects no day
    def flags(oid, *args):
        return pd.DataFrame({oid: pd.array([False, None, True, False], dtype="boolean")},
                            index=pd.DatetimeIndex(["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"]))

    patch_client(monkeypatch, "is_suspended", flags)
    bars = source.history_bars(STOCK, 5, "1d", "datetime", ts("2024-01-05"))
    assert bars.tolist() == [20240102000000, 20240105000000]


# ---- daily

def test_daily_stock_history_skips_suspended_days(source, service):
    dt = ts("2024-04-12")
    bars = source.history_bars(instrument("000002.XSHE"), 5, "1d", ["close", "datetime"], dt)
    assert bars["datetime"].tolist() == [20240403000000, 20240404000000, 20240405000000, 20240411000000,
                                         20240412000000]
    assert bars.dtype.names == ("close", "datetime") and bars.flags.owndata
    frame = source._history_cache["000002.XSHE", "pre"]
    assert bars["close"].tolist() == frame.loc[pd.DatetimeIndex(["2024-04-03", "2024-04-04", "2024-04-05",
                                                                 "2024-04-11", "2024-04-12"]), "close"].tolist()


@pytest.mark.parametrize("fields, expected", [
    ("close", [4.0, 5.0]),
    (["datetime"], [(20240202000000,), (20240205000000,)]),
    (None, [(20240202000000, 4.0, 4.1, 3.9), (20240205000000, 5.0, 5.1, 4.9)]),
])
def test_daily_history_answers_the_cached_tail_not_cut_at_dt(source, fields, expected):
    # the cache holds rows after dt (a live service would not have them yet): they are answered
    frame = day_frame("000001.XSHE", pd.bdate_range("2024-01-30", periods=5)).droplevel(0)
    source._history_cache["000001.XSHE", "pre"] = frame
    bars = source._history_day_bars(STOCK, 2, fields, ts("2024-01-30"), False, "pre")
    assert bars.tolist() == expected


def test_a_chosen_day_missing_from_the_day_bars_is_a_key_error(source, monkeypatch):
    days = pd.bdate_range(end="2024-04-12", periods=12).drop(ts("2024-04-11"))
    patch_client(monkeypatch, "get_price", lambda oid, *a, **k: day_frame(oid, days))
    with pytest.raises(KeyError):
        source.history_bars(STOCK, 3, "1d", "close", ts("2024-04-12"))


def test_daily_flags_window_counts_flag_dates_to_the_end(source, monkeypatch, service):
    # the window of the day-bar request runs from the first chosen day to the last flag date
    flags = pd.DataFrame({"000001.XSHE": False}, index=pd.bdate_range("2024-01-02", "2024-01-31"))
    patch_client(monkeypatch, "is_suspended", lambda oid, *a: flags)
    bars = source.history_bars(STOCK, 3, "1d", "datetime", ts("2024-01-10"))
    assert bars.tolist() == [20240108000000, 20240109000000, 20240110000000]
    (args, kwargs), = service.calls
    assert args[1:] == (source._n_trading_days_before(ts("2024-01-10"), len(flags.loc["2024-01-05":]) + 1),
                        ts("2024-01-10"))


def test_the_paper_source_calls_through_the_stand_in_environment(source, engine_env):
    stock = engine_env.get_instrument("000001.XSHE")
    assert list(source.is_suspended("000002.XSHE", [20240105])) == [False]
    assert source.get_previous_trading_date("20240105") == ts("2024-01-04")
    assert source.get_future_trading_date(ts("2024-01-05 21:30")) == ts("2024-01-08")
    frame = source._get_day_bars(stock, 0, DT, "pre")
    assert list(frame.index) == [ts("2024-01-05")] and {"limit_up", "limit_down"} <= set(frame.columns)
    bars = source.history_bars(stock, 10, "5m", ["datetime", "close"], DT, skip_suspended=True, include_now=False,
                               adjust_type="pre", adjust_orig=None)
    assert len(bars) == 10 and bars["datetime"][-1] == 20240105150000
    daily = source.history_bars(stock, 3, "1d", "close", ts("2024-01-04"), skip_suspended=True, include_now=True,
                                adjust_type="none", adjust_orig=DT)
    assert daily.shape == (3,)


def test_days_of_other_record_types_join_by_the_chosen_fields(source, monkeypatch):
    def answer(oid, start, end, frequency, adjust_type):
        day = pd.Timestamp(start).normalize()
        extra = {"open_interest": np.arange(3.0)} if day == ts("2024-01-04") else {}
        return minute_frame(oid, stock_minutes(day, 3), **extra)

    patch_client(monkeypatch, "get_price", answer)
    bars = source.history_bars(STOCK, 5, "1m", ["close", "datetime"], DT, skip_suspended=False)
    assert bars.dtype == np.dtype([("close", "<f8"), ("datetime", "<u8")])
    assert bars["datetime"].tolist() == [20240104093200, 20240104093300, 20240105093100, 20240105093200,
                                         20240105093300]
    assert bars["close"].tolist() == [11.5, 12.5, 10.5, 11.5, 12.5]
