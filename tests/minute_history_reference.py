"""Minute history of a backtest written plainly with h5py and NumPy: the oracle of the bundle source's tests
and the reference its benchmark times.

It keeps each instrument's minute-bar file and day index open, and on every call walks the trading calendar
back from the call's trading date, reading each day's rows from the file, filling the limits from the day
bar, cutting the current day at the call's time and resampling day by day (tests/numpy_resample.py).
"""

import bisect

import h5py
import numpy as np

from numpy_resample import ref_future, ref_simple

LIMITS = ("limit_up", "limit_down")


def by_clock(instrument):
    return instrument.type == "Future" and instrument.exchange not in ("CFFEX", "CCFX")


class MinuteHistoryReference:
    """``files`` maps an order_book_id to its minute-bar file; ``calendar`` is the ascending array of trading
    date numbers; ``day_limits(order_book_id, date)`` answers the day's (limit_up, limit_down) or None."""

    def __init__(self, files, calendar, day_limits):
        self._files = dict(files)
        self._calendar = np.asarray(calendar, dtype=np.int64)
        self._day_limits = day_limits
        self._open = {}

    def close(self):
        for h5, *_ in self._open.values():
            h5.close()
        self._open.clear()

    def _file(self, order_book_id):
        if order_book_id not in self._open:
            h5 = h5py.File(self._files[order_book_id], "r")
            index = h5["index"][:]
            self._open[order_book_id] = (h5, h5["data"], index["date"].astype(np.int64).tolist(),
                                         index["line_no"].astype(np.int64).tolist())
        return self._open[order_book_id]

    def day(self, order_book_id, date):
        """The day's bars with every column, the two limits first, or None when the file lacks the day."""
        _, data, dates, lines = self._file(order_book_id)
        i = bisect.bisect_left(dates, date)
        if i == len(dates) or dates[i] != date:
            return None
        rows = data[lines[i]:lines[i + 1] if i + 1 < len(dates) else len(data)]
        layout = [("limit_up", "<f8"), ("limit_down", "<f8")]
        for name in rows.dtype.names:
            if name not in LIMITS:
                layout.append((name, "<u8" if name == "datetime" else "<f8" if name == "volume"
                               else rows.dtype[name]))
        bars = np.empty(len(rows), dtype=layout)
        for name in bars.dtype.names:
            if name not in LIMITS:
                bars[name] = rows[name]
        limits = self._day_limits(order_book_id, date)
        bars["limit_up"], bars["limit_down"] = limits if limits is not None else (np.nan, np.nan)
        return bars

    def history(self, instrument, count, minutes, fields, trading_date, stamp, include_now=False):
        """The last ``count`` bars up to ``stamp`` (a datetime number) of the trading date ``trading_date``
        (a date number); None when there is none."""
        order_book_id = instrument.order_book_id
        _, _, dates, _ = self._file(order_book_id)
        resample = ref_future if by_clock(instrument) else ref_simple
        pos = int(np.searchsorted(self._calendar, trading_date, side="right")) - 1
        parts, total = [], 0
        while pos >= 0 and total < count and self._calendar[pos] >= dates[0]:
            date = int(self._calendar[pos])
            bars = self.day(order_book_id, date)
            if bars is not None and len(bars):
                current = date == trading_date
                if current:
                    bars = bars[bars["datetime"] <= stamp]
                if minutes != 1 and len(bars):
                    bars = resample(bars, None, minutes, include_now if current else True)
                parts.append(bars)
                total += len(bars)
            pos -= 1
        if not parts or not total:
            return None
        bars = np.concatenate(parts[::-1])[-count:]
        if fields is None:
            return bars
        if isinstance(fields, str):
            return bars[fields].copy()
        out = np.empty(len(bars), dtype=[(n, bars.dtype[n]) for n in fields])
        for n in fields:
            out[n] = bars[n]
        return out
