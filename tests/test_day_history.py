"""Day history in minute and tick backtests: a day's bar is not handed out before its close; with include_now
the newest bar is the current trading day's bar so far, made from its 1-minute bars."""

import datetime

import h5py
import numpy as np
import pytest

from h5_files import MINUTE_DTYPE, write_minute_file
from h5_fixtures import random_day
from orvanta.const import RUN_TYPE
from orvanta.data.base_data_source import DAY_BAR_DTYPE, write_sample_bundle
from orvanta.runner import run
from orvanta_mod_bellwarth_data.data_sources import BundleDataSource

DT = datetime.datetime
STOCK, FUTURE = "000001.XSHE", "RB2405"
DAYS = [20240102, 20240103, 20240104, 20240105, 20240108]  # minute bars; the bundle runs to the 12th
NIGHT = (("21:01", "23:00"), ("09:01", "10:15"), ("10:31", "11:30"), ("13:31", "15:00"))
FUTURE_MINUTE_DTYPE = np.dtype(MINUTE_DTYPE.descr + [("open_interest", "<f8")])


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("day_history")
    bundle = write_sample_bundle(root / "bundle", start_date="2024-01-02", end_date="2024-01-12")
    rng = np.random.default_rng(11)
    minutes = {STOCK: {d: random_day(rng, d) for d in DAYS}, FUTURE: {}}
    for d in DAYS:
        bars = random_day(rng, d, 3900.0, NIGHT, dtype=FUTURE_MINUTE_DTYPE)
        bars["open_interest"] = rng.integers(1000, 2000, len(bars))
        minutes[FUTURE][d] = bars
    (root / "minbar").mkdir()
    for oid, days in minutes.items():
        write_minute_file(root / "minbar" / f"{oid}.h5", days)
    stored = {}
    for oid, name in ((STOCK, "stocks.h5"), (FUTURE, "futures.h5")):
        with h5py.File(root / "bundle" / name, "r") as f:
            stored[oid] = f[oid][:]
    return root, minutes, stored


@pytest.fixture
def backtest(files, make_env):
    """The environment of a backtest at a frequency, its clock at a calendar and a trading date-time."""
    root = files[0]

    def make(frequency, calendar_dt, trading_dt):
        env = make_env(frequency=frequency, data_bundle_path=str(root / "bundle"), end_date="2024-01-12")
        env.set_data_source(BundleDataSource(str(root / "bundle"), str(root / "minbar"), str(root / "ticks")))
        env.calendar_dt, env.trading_dt = calendar_dt, trading_dt
        return env

    return make


def stored_days(stored, oid, dates):
    bars = stored[oid]
    return bars[np.isin(bars["datetime"] // 1000000, dates)]


def day_so_far(files, oid, trading_date, calendar_dt, minute_dates):
    """The reference: the trading date's bar from the 1-minute bars written for it up to the clock."""
    _, minutes, stored = files
    bars = np.concatenate([minutes[oid][d] for d in minute_dates])
    stamp = int(calendar_dt.strftime("%Y%m%d%H%M%S"))
    bars = bars[bars["datetime"] <= stamp]
    record = stored_days(stored, oid, [trading_date])[0]
    day = np.zeros(1, DAY_BAR_DTYPE)
    for name in DAY_BAR_DTYPE.names[1:]:
        day[name] = np.nan  # settlement stays so: there is none before the close
    day["datetime"] = trading_date * 1000000
    day["open"], day["close"] = bars["open"][0], bars["close"][-1]
    day["high"], day["low"] = bars["high"].max(), bars["low"].min()
    day["volume"], day["total_turnover"] = bars["volume"].sum(), bars["total_turnover"].sum()
    for name in ("limit_up", "limit_down", "prev_close", "prev_settlement"):
        day[name] = record[name]
    if "open_interest" in bars.dtype.names:
        day["open_interest"] = bars["open_interest"][-1]
    return day


def assert_bars_equal(got, expected):
    assert got.dtype == expected.dtype and len(got) == len(expected)
    for name in expected.dtype.names:
        np.testing.assert_allclose(got[name], expected[name], rtol=1e-12, equal_nan=True, err_msg=name)


# (frequency, instrument, calendar clock, trading clock (None: the same), bar_count, stored days of the answer,
#  and for include_now: the stored days, then the day so far as (trading date, its minute files' days) or None)
CASES = [
    ("1m", STOCK, DT(2024, 1, 4, 10), None, 2,
     [20240102, 20240103], ([20240103], (20240104, [20240104]))),
    ("tick", STOCK, DT(2024, 1, 4, 10, 0, 5), None, 2,
     [20240102, 20240103], ([20240103], (20240104, [20240104]))),
    ("1m", STOCK, DT(2024, 1, 4, 15), None, 2,  # the last minute: the close is the day's, the day is not over
     [20240102, 20240103], ([20240103], (20240104, [20240104]))),
    ("1m", STOCK, DT(2024, 1, 3, 10), None, 5,  # fewer stored days than asked for: the day so far is added
     [20240102], ([20240102], (20240103, [20240103]))),
    ("1m", STOCK, DT(2024, 1, 4, 9), None, 2,  # before the first minute bar
     [20240102, 20240103], ([20240102, 20240103], None)),
    ("1m", STOCK, DT(2024, 1, 9, 10), None, 2,  # a day without minute bars
     [20240105, 20240108], ([20240105, 20240108], None)),
    ("1m", FUTURE, DT(2024, 1, 4, 21, 30), DT(2024, 1, 5, 21, 30), 2,  # the night session opens the 5th
     [20240103, 20240104], ([20240104], (20240105, [20240105]))),
    ("1m", FUTURE, DT(2024, 1, 5, 9, 30), None, 2,  # the 5th so far: its night session and its morning
     [20240103, 20240104], ([20240104], (20240105, [20240105]))),
    ("1m", FUTURE, DT(2024, 1, 4, 14), None, 2,  # the 4th so far opens with the night session before it
     [20240102, 20240103], ([20240103], (20240104, [20240104]))),
    ("1d", STOCK, DT(2024, 1, 4, 15), None, 2,  # a day run: the day's bar at its close, include_now ignored
     [20240103, 20240104], ([20240103, 20240104], None)),
]


@pytest.mark.parametrize("frequency, oid, calendar_dt, trading_dt, count, before, with_now", CASES, ids=[
    "1m", "tick", "last-minute", "short-history", "before-the-bars", "no-minute-bars",
    "night-session", "night-and-morning", "day-after-night", "day-run"])
def test_day_history_ends_before_the_current_trading_day(files, backtest, frequency, oid, calendar_dt,
                                                          trading_dt, count, before, with_now):
    env = backtest(frequency, calendar_dt, trading_dt or calendar_dt)
    stored = files[2]
    got = env.data_proxy.history_bars(oid, count, "1d", None, calendar_dt)
    assert_bars_equal(got, stored_days(stored, oid, before))
    dates, now = with_now
    expected = stored_days(stored, oid, dates)
    if now is not None:
        expected = np.concatenate([expected, day_so_far(files, oid, now[0], calendar_dt, now[1])])
    got = env.data_proxy.history_bars(oid, count, "1d", None, calendar_dt, include_now=True)
    assert_bars_equal(got, expected)


def test_fields_of_the_day_so_far(files, backtest):
    env = backtest("1m", DT(2024, 1, 4, 10), DT(2024, 1, 4, 10))
    whole = env.data_proxy.history_bars(STOCK, 3, "1d", None, DT(2024, 1, 4, 10), include_now=True)
    picked = env.data_proxy.history_bars(STOCK, 3, "1d", ["settlement", "close", "datetime"], DT(2024, 1, 4, 10),
                                         include_now=True)
    assert picked.dtype.names == ("settlement", "close", "datetime")
    for name in picked.dtype.names:
        np.testing.assert_array_equal(picked[name], whole[name])
    assert np.isnan(picked["settlement"][-1]) and not np.isnan(picked["settlement"][:-1]).any()
    closes = env.data_proxy.history_bars(STOCK, 3, "1d", "close", DT(2024, 1, 4, 10), include_now=True)
    np.testing.assert_array_equal(closes, whole["close"])


def test_a_strategy_in_a_minute_backtest_sees_no_day_bar_before_its_close(files):
    root, _, stored = files
    seen = {}

    class Strategy:
        def handle_bar(self, context, bar_dict):
            if context.now.time() == datetime.time(10):
                proxy = context.env.data_proxy
                seen["closed"] = proxy.history_bars(STOCK, 2, "1d", "datetime", context.now)
                seen["now"] = proxy.history_bars(STOCK, 2, "1d", "close", context.now, include_now=True)
                context.stop()

    config = {"base": {"data_bundle_path": str(root / "bundle"), "run_type": RUN_TYPE.BACKTEST, "frequency": "1m",
                       "start_date": "2024-01-04", "end_date": "2024-01-04"},
              "mod": {"h5_minbar_path": str(root / "minbar"), "h5_tick_path": str(root / "ticks")}}
    assert run(config, Strategy())["stopped_by"] == "strategy"
    assert (seen["closed"] // 1000000).tolist() == [20240102, 20240103]
    assert seen["now"][0] == stored_days(stored, STOCK, [20240103])["close"][0]
    assert seen["now"][1] == day_so_far(files, STOCK, 20240104, DT(2024, 1, 4, 10), [20240104])["close"][0]
