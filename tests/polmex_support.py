"""Helpers of the PolmexDataSource tests: a source over the stand-ins, tiny service frames, a call log."""

import datetime

import numpy as np
import pandas as pd
import pytest

import polmexc
from orvanta.model.instrument import Instrument

from orvanta_mod_bellwarth_data.data_sources import polmex_source
from orvanta_mod_bellwarth_data.data_sources.polmex_source import PolmexDataSource


@pytest.fixture
def source(engine_env):
    """A fresh source over the stand-in client, installed in a fresh engine environment."""
    polmex_source._is_suspended.cache_clear()
    PolmexDataSource._get_future_info.cache_clear()
    src = PolmexDataSource()
    engine_env.set_data_source(src)
    return src


def instrument(order_book_id="000001.XSHE", type_="CS", listed_date="1991-04-03", exchange="XSHE"):
    return Instrument({"order_book_id": order_book_id, "type": type_, "listed_date": listed_date,
                       "exchange": exchange, "symbol": order_book_id})


def ts(text):
    return pd.Timestamp(text)


def minute_frame(order_book_id, stamps, close=None, trading_date=None, **columns):
    """A price frame of minute bars indexed by (order_book_id, datetime)."""
    stamps = pd.DatetimeIndex(stamps).as_unit("ns")
    n = len(stamps)
    data = {"open": np.arange(n, dtype="f8") + 10.0,
            "close": np.asarray(close if close is not None else np.arange(n) + 10.5, dtype="f8"),
            "volume": np.arange(n, dtype="f8") * 100.0 + 100.0}
    data.update(columns)
    if trading_date is not None:
        data["trading_date"] = pd.DatetimeIndex(trading_date).as_unit("ns").values
    index = pd.MultiIndex.from_arrays([np.full(n, order_book_id, dtype=object), stamps],
                                      names=["order_book_id", "datetime"])
    return pd.DataFrame(data, index=index)


def day_frame(order_book_id, dates, **columns):
    """A price frame of day bars indexed by (order_book_id, date)."""
    dates = pd.DatetimeIndex(dates).as_unit("ns")
    n = len(dates)
    data = {"close": np.arange(n, dtype="f8") + 1.0, "limit_up": np.arange(n, dtype="f8") + 1.1,
            "limit_down": np.arange(n, dtype="f8") + 0.9}
    data.update(columns)
    index = pd.MultiIndex.from_arrays([np.full(n, order_book_id, dtype=object), dates],
                                      names=["order_book_id", "date"])
    return pd.DataFrame(data, index=index)


def stock_minutes(day, count=240):
    """Stamps of a stock day's minute bars (09:31-11:30, 13:01-15:00), the first `count` of them."""
    day = pd.Timestamp(day)
    morning = pd.date_range(day + pd.Timedelta("09:31:00"), periods=120, freq="min")
    afternoon = pd.date_range(day + pd.Timedelta("13:01:00"), periods=120, freq="min")
    return morning.append(afternoon)[:count]


class Recorder:
    """Records the calls of one client function and answers them with `answer(*args, **kwargs)`."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.answer(*args, **kwargs)


def patch_client(monkeypatch, name, answer, module=None):
    recorder = Recorder(answer)
    monkeypatch.setattr(module or polmexc, name, recorder)
    return recorder


def dt_number(value):
    """The engine's datetime number of a date-time, for expectations."""
    from orvanta.utils.datetime_func import convert_dt_to_int
    return convert_dt_to_int(pd.Timestamp(value).to_pydatetime())


__all__ = ["source", "instrument", "ts", "minute_frame", "day_frame", "stock_minutes", "Recorder",
           "patch_client", "dt_number", "datetime"]
