"""Writers of the local HDF5 files the stores read: minute-bar files and tick files.

Minute-bar file: "index" (date, line_no) one record per day, "data" one record per 1-minute bar with
`datetime` YYYYMMDDHHMMSS first. Tick file: one dataset per day named by its date number, prices times 10000.
"""

import datetime

import h5py
import numpy as np

MINUTE_DTYPE = np.dtype([
    ("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"), ("low", "<f8"),
    ("volume", "<f8"), ("total_turnover", "<f8"),
])
INDEX_DTYPE = np.dtype([("date", "<u4"), ("line_no", "<u4")])


def write_minute_file(path, days, data=None, index_dtype=INDEX_DTYPE, **create):
    """Writes a minute-bar file.

    ``days`` maps a date number to that day's bar records (a structured array), in date order; or, with
    ``data`` given, ``days`` is a list of (date, line_no) and ``data`` the whole bar array.
    """
    if data is None:
        dates = list(days)
        parts = [np.asarray(days[d]) for d in dates]
        lines = np.cumsum([0] + [len(p) for p in parts[:-1]]).tolist()
        data = np.concatenate(parts) if parts else np.zeros(0, MINUTE_DTYPE)
        index = np.array(list(zip(dates, lines)), dtype=index_dtype)
    else:
        index = np.array(list(days), dtype=index_dtype)
    with h5py.File(path, "w") as f:
        f.create_dataset("index", data=index)
        f.create_dataset("data", data=data, **create)
    return path


def session_minutes(date, sessions=(("09:31", "11:30"), ("13:01", "15:00"))):
    """The datetime numbers of every minute of the sessions of a date number, night sessions ("21:01" to
    "02:30") stamped on the calendar day they fall on: the evening before the date, past midnight on it."""
    day = datetime.datetime.strptime(str(date), "%Y%m%d")
    out = []
    for start, end in sessions:
        h0, m0 = map(int, start.split(":"))
        h1, m1 = map(int, end.split(":"))
        first = day.replace(hour=h0, minute=m0)
        last = day.replace(hour=h1, minute=m1)
        if h0 >= 18:
            first -= datetime.timedelta(days=1)
            last -= datetime.timedelta(days=1)
        if last < first:
            last += datetime.timedelta(days=1)
        t = first
        while t <= last:
            out.append(int(t.strftime("%Y%m%d%H%M%S")))
            t += datetime.timedelta(minutes=1)
    return out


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


TICK_FILE_DTYPE = np.dtype(
    [("date", "<u4"), ("time", "<u4"), ("last", "<i8"), ("high", "<i8"), ("low", "<i8"), ("volume", "<i8"),
     ("open_interest", "<i8"), ("total_turnover", "<f8")]
    + [(f"{side}{i}", "<i8") for i in range(1, 6) for side in "ab"]
    + [(f"{side}{i}_v", "<i4") for i in range(1, 6) for side in "ab"])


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


def write_tick_file(path, days, **create):
    """Writes a tick file: ``days`` maps a date number to its stored tick records."""
    with h5py.File(path, "w") as f:
        for date, ticks in days.items():
            f.create_dataset(str(date), data=ticks, **create)
    return path
