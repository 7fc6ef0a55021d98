"""PolmexDataSource: corporate actions, futures fees, yield curve, data range and unsupported queries."""

import datetime
import logging

import numpy as np
import pandas as pd
import pytest

import polmexc
import polmexc.futures
from orvanta.const import COMMISSION_TYPE
from orvanta.data.storages import FuturesTradingParameters

from orvanta_mod_bellwarth_data.data_sources.polmex_source import PolmexDataSource

from polmex_support import instrument, patch_client, source, ts  # noqa: F401

STOCK = instrument()
FUTURE = instrument("RB2405", "Future", "2023-05-16", "SHFE")
DIVIDEND_DTYPE = np.dtype([("announcement_date", "<u4"), ("book_closure_date", "<u4"), ("ex_dividend_date", "<u4"),
                           ("payable_date", "<u4"), ("dividend_cash_before_tax", "<f8"), ("round_lot", "<u4")])


def dividends(announced, closure=None):
    n = len(announced)
    closure = closure if closure is not None else ["2024-06-14"] * n
    return pd.DataFrame({
        "book_closure_date": pd.DatetimeIndex(closure).as_unit("ns"),
        "ex_dividend_date": pd.DatetimeIndex(["2024-06-17"] * n).as_unit("ns"),
        "payable_date": pd.DatetimeIndex(["1969-12-31"] * n).as_unit("ns"),
        "dividend_cash_before_tax": np.arange(n) + 1.5,
        "round_lot": np.full(n, 10.0),
    }, index=pd.DatetimeIndex(announced, name="declaration_announcement_date").as_unit("ns"))


def test_dividends_up_to_now(source, monkeypatch):
    today = pd.Timestamp(datetime.date.today())
    table = dividends([today - pd.Timedelta(days=400), today, today + pd.Timedelta(days=1)],
                      closure=["2024-06-14", None, "2024-06-14"])
    client = patch_client(monkeypatch, "get_dividend", lambda *a, **k: table)
    answer = source.get_dividend(STOCK)
    assert client.calls == [(("000001.XSHE",), {"adjusted": False})]
    assert answer.dtype == DIVIDEND_DTYPE and len(answer) == 2  # announced at midnight today: in; tomorrow: out
    first = today - pd.Timedelta(days=400)
    assert answer["announcement_date"].tolist() == [first.year * 10000 + first.month * 100 + first.day,
                                                    today.year * 10000 + today.month * 100 + today.day]
    assert answer["book_closure_date"].tolist() == [20240614, 0]   # no date in the cell: 0
    assert answer["ex_dividend_date"].tolist() == [20240617] * 2
    assert answer["payable_date"].tolist() == [19691231] * 2
    assert answer["dividend_cash_before_tax"].tolist() == [1.5, 2.5] and answer["round_lot"].tolist() == [10, 10]


def test_dividend_dates_in_a_time_zone_are_its_calendar_days(source, monkeypatch):
    # the columns' values are kept in UTC, the day before in Shanghai: the number is the day the cell shows
    table = dividends(["2024-05-06"])
    for name in ("book_closure_date", "ex_dividend_date", "payable_date"):
        table[name] = table[name].dt.tz_localize("Asia/Shanghai")
    table.index = table.index.tz_localize("Asia/Shanghai")
    patch_client(monkeypatch, "get_dividend", lambda *a, **k: table)
    answer = source.get_dividend(STOCK)
    assert answer[["announcement_date", "book_closure_date", "ex_dividend_date", "payable_date"]].tolist() == [
        (20240506, 20240614, 20240617, 19691231)]


@pytest.mark.parametrize("table, expected", [
    (None, None),
    (dividends([]), None),
    (dividends(["2099-01-01"]), 0),
])
def test_dividends_without_rows(source, monkeypatch, table, expected):
    patch_client(monkeypatch, "get_dividend", lambda *a, **k: table)
    answer = source.get_dividend(STOCK)
    if expected is None:
        assert answer is None
    else:
        assert answer.dtype == DIVIDEND_DTYPE and len(answer) == 0


def test_splits(source, monkeypatch):
    table = pd.DataFrame({"split_coefficient_from": [10.0, 10.0], "split_coefficient_to": [15.0, 12.0]},
                         index=pd.DatetimeIndex(["2016-06-16", "2099-07-25"], name="ex_dividend_date"))
    client = patch_client(monkeypatch, "get_split", lambda *a: table)
    answer = source.get_split(STOCK)
    assert client.calls == [(("000001.XSHE",), {})]
    assert answer.dtype == np.dtype([("ex_date", "<i8"), ("split_factor", "<f8")])
    assert answer["ex_date"].tolist() == [20160616000000, 20990725000000]  # a split after today is kept
    assert answer["split_factor"].tolist() == [1.5, 1.2]


@pytest.mark.parametrize("table", [None, pd.DataFrame({"split_coefficient_from": [], "split_coefficient_to": []})])
def test_splits_without_rows(source, monkeypatch, table):
    patch_client(monkeypatch, "get_split", lambda *a: table)
    assert source.get_split(STOCK) is None


def transformation(index):
    return pd.DataFrame({"successor": ["000001.XSHE", "600000.XSHG"], "share_conversion_ratio": [0.8, 1.2]},
                        index=index)


@pytest.mark.parametrize("table, expected", [
    (transformation([1, 0]), ("600000.XSHG", 1.2)),       # the row labelled 0
    (transformation([5, 6]), ("000001.XSHE", 0.8)),       # no label 0: the first row
    (None, None),
    (transformation([0, 1]).iloc[:0], None),
])
def test_share_transformation(source, monkeypatch, table, expected):
    patch_client(monkeypatch, "get_share_transformation", lambda oid: table)
    assert source.get_share_transformation("000005.XSHE") == expected


def missing_api(oid):
    raise AttributeError("module 'polmexc' has no attribute 'share_transformation_v2'")


@pytest.mark.parametrize("how", ["missing", "raising"])
def test_share_transformation_without_the_api_logs_and_answers_none(source, monkeypatch, caplog, how):
    if how == "missing":
        monkeypatch.delattr(polmexc, "get_share_transformation")
    else:
        monkeypatch.setattr(polmexc, "get_share_transformation", missing_api)
    with caplog.at_level(logging.DEBUG, logger="orvanta.system"):
        assert source.get_share_transformation("000005.XSHE") is None
        assert source.get_share_transformation("000005.XSHE") is None
    lines = [r.getMessage() for r in caplog.records if r.name == "orvanta.system"]
    assert lines == ["polmexc no api get_share_transformation for get 000005.XSHE"] * 2
    assert all(r.levelno == logging.DEBUG for r in caplog.records)


# ---- futures fees

def commission_table(kinds):
    return pd.DataFrame({"order_book_id": ["RB2405"] * len(kinds), "commission_type": kinds,
                         "open_commission_ratio": [1e-4 * (i + 1) for i in range(len(kinds))],
                         "close_commission_ratio": [2e-4] * len(kinds), "close_commission_today_ratio": [3e-4] * len(kinds),
                         "long_margin_ratio": [0.1] * len(kinds), "short_margin_ratio": [0.12] * len(kinds),
                         "hedge_flag": ["speculation"] * len(kinds)})


@pytest.mark.parametrize("kinds, expected", [
    (["by_money"], COMMISSION_TYPE.BY_MONEY),
    (["by_volume"], COMMISSION_TYPE.BY_VOLUME),
    (["BY_MONEY"], COMMISSION_TYPE.BY_VOLUME),
    ([""], COMMISSION_TYPE.BY_VOLUME),
    ([None], COMMISSION_TYPE.BY_VOLUME),
    ([np.nan], COMMISSION_TYPE.BY_VOLUME),
    (["by_money", "by_volume"], COMMISSION_TYPE.BY_MONEY),   # the first row
])
def test_commission_info(source, monkeypatch, kinds, expected):
    client = patch_client(monkeypatch, "future_commission_margin", lambda oid, hedge_flag: commission_table(kinds))
    info = source.get_commission_info(FUTURE)
    assert client.calls == [(("RB2405",), {"hedge_flag": "speculation"})]
    assert list(info) == ["close_commission_ratio", "close_commission_today_ratio", "open_commission_ratio",
                          "commission_type", "short_margin_ratio", "long_margin_ratio"]
    assert info["commission_type"] is expected
    assert [info[k] for k in ("close_commission_ratio", "close_commission_today_ratio", "open_commission_ratio",
                              "short_margin_ratio", "long_margin_ratio")] == [2e-4, 3e-4, 1e-4, 0.12, 0.1]


def test_commission_info_is_memoised_none_included(source, monkeypatch):
    client = patch_client(monkeypatch, "future_commission_margin",
                          lambda oid, hedge_flag: None if oid == "NONE" else commission_table(["by_money"]))
    first = source.get_commission_info(FUTURE)
    assert source.get_commission_info(FUTURE) is first and len(client.calls) == 1
    nothing = instrument("NONE", "Future")
    assert source.get_commission_info(nothing) is None and source.get_commission_info(nothing) is None
    assert len(client.calls) == 2
    others = [instrument(f"X{i}", "Future") for i in range(128)]
    for other in others:
        source.get_commission_info(other)
    source.get_commission_info(FUTURE)
    assert [c[0][0] for c in client.calls].count("RB2405") == 2
    assert source._get_future_info(FUTURE, "hedge") is not None  # its own key
    assert client.calls[-1] == (("RB2405",), {"hedge_flag": "hedge"})


def parameters_table(oid, start, end):
    return pd.DataFrame({"long_margin_ratio": [0.1, 0.2], "short_margin_ratio": [0.11, 0.2],
                         "commission_type": ["by_money", "by_volume"], "open_commission": [1e-4, 1.0],
                         "close_commission": [2e-4, 1.0], "close_commission_today": [3e-4, 1.0]},
                        index=pd.MultiIndex.from_arrays([[oid] * 2, pd.DatetimeIndex([start, start])],
                                                        names=["order_book_id", "trading_date"]))


def test_futures_trading_parameters(source, monkeypatch):
    client = patch_client(monkeypatch, "get_trading_parameters", parameters_table, module=polmexc.futures)
    dt = datetime.datetime(2024, 1, 5, 14, 30)
    answer = source.get_futures_trading_parameters(FUTURE, dt)
    assert client.calls == [(("RB2405", dt, dt), {})]
    assert answer == FuturesTradingParameters(long_margin_ratio=0.1, short_margin_ratio=0.11,
                                              commission_type=COMMISSION_TYPE.BY_MONEY, open_commission_ratio=1e-4,
                                              close_commission_ratio=2e-4, close_commission_today_ratio=3e-4)


@pytest.mark.parametrize("table", [None, parameters_table("RB2405", "2024-01-05", "2024-01-05").iloc[:0]])
def test_futures_trading_parameters_without_rows(source, monkeypatch, table):
    patch_client(monkeypatch, "get_trading_parameters", lambda *a: table, module=polmexc.futures)
    assert source.get_futures_trading_parameters(FUTURE, ts("2024-01-05")) is None


def test_futures_trading_parameters_outside_the_contract_life(source):
    assert source.get_futures_trading_parameters(FUTURE, ts("2030-01-07")) is None


@pytest.mark.parametrize("args, sent", [
    (("2024-01-02", "2024-01-05"), ("2024-01-02", "2024-01-05", None)),
    (("2024-01-02", "2024-01-05", "1Y"), ("2024-01-02", "2024-01-05", "1Y")),
])
def test_yield_curve_is_passed_on(source, monkeypatch, args, sent):
    client = patch_client(monkeypatch, "get_yield_curve", lambda *a: "curve")
    assert source.get_yield_curve(*args) == "curve"
    assert client.calls == [(sent, {})]


# ---- data range

def closing(end, multi):
    days = pd.bdate_range(end=end, periods=3)
    if multi:
        index = pd.MultiIndex.from_arrays([["000001.XSHG"] * 3, days], names=["order_book_id", "date"])
    else:
        index = days
    return pd.DataFrame({"ClosingPx": [1.0, 2.0, 3.0]}, index=index)


@pytest.mark.parametrize("misses, multi", [(0, True), (0, False), (2, True)])
def test_available_data_range(source, monkeypatch, misses, multi):
    today = datetime.date.today()
    yesterday = today - datetime.timedelta(days=1)
    answers = [None, closing(yesterday, multi).iloc[:0]][:misses] + [closing(yesterday, multi)]
    client = patch_client(monkeypatch, "get_price", lambda *a, **k: answers[len(client.calls) - 1])
    assert source.available_data_range("1d") == (datetime.date(2005, 1, 4), yesterday)
    start = source.get_previous_trading_date(today) - datetime.timedelta(days=7)
    assert [c[0] for c in client.calls] == [("000001.XSHG", start - datetime.timedelta(days=30 * i), today)
                                            for i in range(misses + 1)]
    assert client.calls[0][1] == {"fields": "ClosingPx", "frequency": "1d", "adjust_type": "internal"}


def test_available_data_range_ends_before_the_first_date(source, monkeypatch):
    client = patch_client(monkeypatch, "get_price", lambda *a, **k: None)
    with pytest.raises(RuntimeError, match="2005-01-04"):
        source.available_data_range("1m")
    starts = [pd.Timestamp(c[0][1]) for c in client.calls]
    assert starts[-1] < pd.Timestamp("2005-01-04") <= starts[-2]


# ---- unsupported

@pytest.mark.parametrize("name, args", [
    ("get_trading_minutes_for", (FUTURE, ts("2024-01-05"))),
    ("get_bar", (FUTURE, ts("2024-01-05"), "1d")),
    ("get_last_price", (FUTURE, ts("2024-01-05"))),
    ("current_snapshot", (FUTURE, "1m", ts("2024-01-05"))),
    ("get_settle_price", (FUTURE, datetime.date(2024, 1, 5))),
])
def test_unsupported_queries(source, name, args):
    method = getattr(source, name)
    with pytest.raises(NotImplementedError) as info:
        method(*args)
    assert info.value.args == ()
    with pytest.raises(TypeError):
        method(*args, None)
    with pytest.raises(TypeError):
        method(*args[:-1])
