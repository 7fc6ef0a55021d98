"""Random data for the local HDF5 files of the tests and benchmarks; the files are written with the demo's
writers (demo/h5_files.py)."""

import datetime

import numpy as np

from h5_files import MINUTE_DTYPE, TICK_FILE_DTYPE, session_minutes


def random_day(rng, date, price=10.0, sessions=(("09:31", "11:30"), ("13:01", "15:00")), nan_rate=0.0,
               dtype=MINUTE_DTYPE):
    """A day of random 1-minute bars (a random walk); a share ``nan_rate`` of values is NaN."""
    stamps = session_minutes(date, sessions)
    n = len(stamps)
    bars = np.zeros(n, dtype=dtype)
    bars["datetime"] = stamps
    close = price * np.exp(np.cumsum(rng.normal(0, 0.001, n)))
    bars["open"] = close * (1 + rng.normal(0, 0.0005, n))
    bars["close"] = close
    bars["high"] = np.maximum(bars["open"], close) * (1 + np.abs(rng.normal(0, 0.0005, n)))
    bars["low"] = np.minimum(bars["open"], close) * (1 - np.abs(rng.normal(0, 0.0005, n)))
    bars["volume"] = rng.integers(0, 5000, n) * 100.0
    bars["total_turnover"] = bars["volume"] * close
    if nan_rate:
        for name in ("close", "volume", "total_turnover", "high", "low"):
            bars[name][rng.random(n) < nan_rate] = np.nan
    return bars


def trading_days(start, count):
    """``count`` weekdays from the date number ``start`` on, as date numbers."""
    day = datetime.datetime.strptime(str(start), "%Y%m%d")
    out = []
    while len(out) < count:
        if day.weekday() < 5:
            out.append(int(day.strftime("%Y%m%d")))
        day += datetime.timedelta(days=1)
    return out


def random_ticks(rng, date, n, dtype=TICK_FILE_DTYPE):
    """``n`` ticks of a day as stored in a tick file (prices times 10000)."""
    ticks = np.zeros(n, dtype=dtype)
    ticks["date"] = date
    ticks["time"] = 93000000 + np.arange(n) * 3000 % 1_0000000
    price = np.round(10 * np.exp(np.cumsum(rng.normal(0, 0.0005, n))), 2)
    for name in dtype.names:
        if name in ("date", "time"):
            continue
        if name in ("last", "high", "low") or (name[0] in "ab" and not name.endswith("_v")):
            ticks[name] = np.round(price * 10000)
        else:
            ticks[name] = rng.integers(0, 10000, n)
    return ticks
