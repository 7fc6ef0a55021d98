"""Writers of the local HDF5 files that backtests read: minute-bar files and tick files.

Minute-bar file "<order_book_id>.h5", one per instrument, anywhere under the minute-bar root:
- "index": records (date <u4, line_no <u4), one per trading day, ascending by date; line_no is the day's first
  row in "data", and the day runs to the next day's first row (the last day to the end);
- "data": records of MINUTE_DTYPE, one per 1-minute bar, grouped by trading day in the order of "index";
  datetime is YYYYMMDDHHMMSS of the minute the bar ends, on the calendar day it falls on (a night session's
  bars belong to the next trading day but are traded on the evening of the trading day before it: a Monday's
  carry Friday's date, and past midnight Saturday's).

Tick file "<order_book_id>.h5", one per instrument, directly in the tick directory: one dataset per trading day
named by its date number ("20240105"), records of TICK_FILE_DTYPE in time order; date (YYYYMMDD) and time
(HHMMSSmmm) are the tick's calendar time, the prices (last, high, low, a1..a5, b1..b5) are stored times 10000
as integers, the other fields as they are.
"""

import datetime

import h5py
import numpy as np

MINUTE_DTYPE = np.dtype([
    ("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"), ("low", "<f8"),
    ("volume", "<f8"), ("total_turnover", "<f8"),
])
INDEX_DTYPE = np.dtype([("date", "<u4"), ("line_no", "<u4")])

TICK_FILE_DTYPE = np.dtype(
    [("date", "<u4"), ("time", "<u4"), ("last", "<i8"), ("high", "<i8"), ("low", "<i8"), ("volume", "<i8"),
     ("open_interest", "<i8"), ("total_turnover", "<f8")]
    + [(f"{side}{i}", "<i8") for i in range(1, 6) for side in "ab"]
    + [(f"{side}{i}_v", "<i4") for i in range(1, 6) for side in "ab"])


def write_minute_file(path, days, data=None, index_dtype=INDEX_DTYPE, **create):
    """Writes a minute-bar file.

    ``days`` maps a trading date number to that day's bar records (a structured array), in date order; or,
    with ``data`` given, ``days`` is a list of (date, line_no) and ``data`` the whole bar array. ``create``
    goes to h5py's create_dataset of "data" (chunks, compression).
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


def write_tick_file(path, days, **create):
    """Writes a tick file: ``days`` maps a trading date number to its ticks as stored (TICK_FILE_DTYPE)."""
    with h5py.File(path, "w") as f:
        for date, ticks in days.items():
            f.create_dataset(str(date), data=ticks, **create)
    return path


def session_minutes(date, sessions=(("09:31", "11:30"), ("13:01", "15:00")), previous_date=None):
    """The datetime numbers of every minute of the sessions of a trading date number, each the minute a bar
    ends. A night session (one starting at 18:00 or later, "21:01" to "02:30") is traded on the evening of the
    trading date before, ``previous_date`` (a date number; the weekday before ``date`` when not given, so give
    it after a holiday): its minutes carry that evening's date, and past midnight the next calendar day's."""
    day = datetime.datetime.strptime(str(date), "%Y%m%d")
    if previous_date is None:
        evening = day - datetime.timedelta(days=1)
        while evening.weekday() >= 5:
            evening -= datetime.timedelta(days=1)
    else:
        evening = datetime.datetime.strptime(str(previous_date), "%Y%m%d")
    out = []
    for start, end in sessions:
        h0, m0 = map(int, start.split(":"))
        h1, m1 = map(int, end.split(":"))
        base = evening if h0 >= 18 else day
        first = base.replace(hour=h0, minute=m0)
        last = base.replace(hour=h1, minute=m1)
        if last < first:
            last += datetime.timedelta(days=1)
        t = first
        while t <= last:
            out.append(int(t.strftime("%Y%m%d%H%M%S")))
            t += datetime.timedelta(minutes=1)
    return out
