"""The writers of the local HDF5 files (demo/h5_files.py): a night session is stamped on the evening of the
trading day before its trading date, and the backtest source serves it on that evening."""

import datetime

import numpy as np
import pytest

from h5_files import MINUTE_DTYPE, TICK_FILE_DTYPE, session_minutes, write_minute_file, write_tick_file
from orvanta.data.base_data_source import write_sample_bundle
from orvanta_mod_bellwarth_data.data_sources import BundleDataSource

DT = datetime.datetime
EVENING = (("21:01", "23:00"), ("09:01", "10:15"), ("10:31", "11:30"), ("13:31", "15:00"))
PAST_MIDNIGHT = (("21:01", "02:30"), ("09:01", "10:15"), ("10:31", "11:30"), ("13:31", "15:00"))


def runs(stamps):
    """The stamps as runs of consecutive minutes: [(first, last), ...]."""
    times = [DT.strptime(str(s), "%Y%m%d%H%M%S") for s in stamps]
    out = []
    for before, t, s in zip([None] + times, times, stamps):
        if before is not None and t - before == datetime.timedelta(minutes=1):
            out[-1] = (out[-1][0], s)
        else:
            out.append((s, s))
    return out


@pytest.mark.parametrize("date, sessions, previous, expected", [
    # a Monday's night: Friday evening, then Saturday past midnight
    (20240108, PAST_MIDNIGHT, None, [(20240105210100, 20240106023000), (20240108090100, 20240108101500),
                                     (20240108103100, 20240108113000), (20240108133100, 20240108150000)]),
    (20240108, EVENING, None, [(20240105210100, 20240105230000), (20240108090100, 20240108101500),
                               (20240108103100, 20240108113000), (20240108133100, 20240108150000)]),
    # after a holiday (2024-01-01) the caller names the trading day before
    (20240102, PAST_MIDNIGHT, 20231229, [(20231229210100, 20231230023000), (20240102090100, 20240102101500),
                                         (20240102103100, 20240102113000), (20240102133100, 20240102150000)]),
], ids=["monday-past-midnight", "monday-evening", "after-a-holiday"])
def test_night_minutes_carry_the_evening_of_the_trading_day_before(date, sessions, previous, expected):
    stamps = session_minutes(date, sessions, previous) if previous else session_minutes(date, sessions)
    assert runs(stamps) == expected


@pytest.fixture
def monday_night(tmp_path, make_env):
    """A futures contract's Friday and Monday, both with a night session past midnight, and Monday's ticks."""
    env = make_env(end_date="2024-01-12")
    path = write_sample_bundle(tmp_path / "bundle", start_date="2024-01-02", end_date="2024-01-12")
    days = {}
    for date in (20240105, 20240108):
        stamps = session_minutes(date, PAST_MIDNIGHT)
        bars = np.zeros(len(stamps), MINUTE_DTYPE)
        bars["datetime"] = stamps
        bars["open"] = bars["close"] = bars["high"] = bars["low"] = 3900 + np.arange(len(stamps))
        days[date] = bars
    (tmp_path / "minbar").mkdir()
    write_minute_file(tmp_path / "minbar" / "RB2405.h5", days)
    # a tick half a minute into every bar of Monday's
    ends = [DT.strptime(str(s), "%Y%m%d%H%M%S") - datetime.timedelta(seconds=30) for s in days[20240108]["datetime"]]
    ticks = np.zeros(len(ends), TICK_FILE_DTYPE)
    ticks["date"] = [int(t.strftime("%Y%m%d")) for t in ends]
    ticks["time"] = [int(t.strftime("%H%M%S")) * 1000 for t in ends]
    ticks["last"] = days[20240108]["close"] * 10000
    (tmp_path / "ticks").mkdir()
    write_tick_file(tmp_path / "ticks" / "RB2405.h5", {20240108: ticks})
    ds = BundleDataSource(str(path), str(tmp_path / "minbar"), str(tmp_path / "ticks"))
    env.set_data_source(ds)
    return ds, env.get_instrument("RB2405")


def test_the_backtest_source_serves_a_mondays_night_on_friday_evening(monday_night):
    ds, ins = monday_night
    monday = ds.get_bar(ins, DT(2024, 1, 8), "1d")
    for at in (DT(2024, 1, 5, 21, 1), DT(2024, 1, 6, 0, 30), DT(2024, 1, 6, 2, 30)):
        bar = ds.get_bar(ins, at, "1m")
        assert bar is not None and bar["datetime"] == int(at.strftime("%Y%m%d%H%M%S"))
        assert bar["limit_up"] == monday["limit_up"]  # Monday's bar
    # Friday's day session runs on into Monday's night, and that night on past midnight
    assert ds.history_bars(ins, 3, "1m", "datetime", DT(2024, 1, 5, 21, 2)).tolist() == [
        20240105150000, 20240105210100, 20240105210200]
    assert ds.history_bars(ins, 3, "1m", "datetime", DT(2024, 1, 6, 0, 1)).tolist() == [
        20240105235900, 20240106000000, 20240106000100]
    tick = ds.current_snapshot(ins, "tick", DT(2024, 1, 5, 21, 30))
    assert tick is not None and tick.datetime == DT(2024, 1, 5, 21, 29, 30)
    assert tick["limit_up"] == monday["limit_up"]
