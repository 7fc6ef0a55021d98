"""The backtest's data source: the engine's bundle data plus the plug-in's local HDF5 stores.

Day bars, instruments and the calendar come from the engine's bundle (the base class). Minute bars come from
the minute-bar files (`H5MinBarStore`'s format and day index), with `limit_up` and `limit_down` taken from the
day bar; ticks from the tick files or the data service (`tick_type` "h5" or "polmexc"); algo windows from
`AlgoStore` (window files in "<bundle>/algo"); opening-auction volumes and futures trading parameters from the
engine's automatically updated bundles in the bundle directory. Every store is built on first use, once.

A minute backtest asks history on every bar, so what it reads is kept, per instrument:

- whole days of 1-minute bars, every column: at most `RAW_DAYS` days, least recently used out first (a stock
  day of 240 bars is about 17 KB, so at most about 2 MB a stock, 5 MB a futures contract with a night
  session); a walk over days not kept reads them in one range of the file's rows;
- for each frequency and field list asked (at most `WINDOWS` of them, least recently used out first), the
  bars of consecutive complete days in the answer's own layout, resampled where the frequency is not "1m";
  it holds the days the largest request of that kind needed, plus a few, so its memory is about the size of
  that answer. The current day's resampled bars are made anew on each call from its bars up to the call's
  time, never kept.

Nothing of a file is read twice while it is kept, and the first and last day of an instrument come from the
store's day index, which the store keeps for good: a call's cost does not grow with the length of the files.
"""

import bisect
import datetime
import itertools
import operator
import os
from collections import OrderedDict

import h5py
import numpy as np
from orvanta.data.base_data_source import BaseDataSource
from orvanta.data.storages import FuturesTradingParameters
from orvanta.environment import Environment
from orvanta.model.tick import TickObject
from orvanta.utils.datetime_func import convert_date_time_ms_int_to_datetime, convert_dt_to_int, to_timestamp
from orvanta.utils.i18n import gettext as _
from orvanta.utils.logger import user_system_log

from orvanta_mod_bellwarth_data.data_sources import local_depot
from orvanta_mod_bellwarth_data.data_sources.bar_resampler import resample_bars

TICK_TYPES = ("h5", "polmexc")
_LIMITS = ("limit_up", "limit_down")

RAW_DAYS = 128  # whole days of 1-minute bars kept per instrument
WINDOWS = 16  # (frequency, fields) windows kept per instrument
READ_AHEAD = 8  # days read together when the current day is not kept

_FREQUENCY_TEXT = 'expected "1d" or a number of minutes such as "1m" or "5m"'
_minutes_memo = {}


def _date_number(ts):
    return ts.year * 10000 + ts.month * 100 + ts.day


def _bar_count(bar_count):
    count = operator.index(bar_count)
    # a count of 0 or less would answer nothing at all, or everything
    if count < 1:
        raise ValueError(f"bar_count must be at least 1, got {bar_count!r}")
    return count


def _minutes(frequency):
    """Minutes per bar of "<N>m"; NotImplementedError for "1w", ValueError for anything else."""
    try:
        return _minutes_memo[frequency]
    except (KeyError, TypeError):
        pass
    if frequency == "1w":
        raise NotImplementedError
    digits = frequency[:-1] if isinstance(frequency, str) and frequency.endswith("m") else ""
    if not (0 < len(digits) < 10 and digits.isascii() and digits.isdigit() and int(digits) > 0):
        raise ValueError(f"unsupported frequency {frequency!r}: {_FREQUENCY_TEXT}")
    if len(_minutes_memo) < 256:
        _minutes_memo[frequency] = int(digits)
    return int(digits)


class _Window:
    """Bars of the consecutive kept days [lo, hi) of an instrument (positions in its day list), one layout."""

    __slots__ = ("lo", "hi", "offsets", "bars", "span")

    def __init__(self, at, bars):
        self.lo = self.hi = at
        self.offsets = [0]  # offsets[j]: first bar of day lo + j; the last entry is len(bars)
        self.bars = bars
        self.span = 1  # days the largest request needed


class _MinuteFile:
    """One instrument's minute-bar file as the source reads it: its trading days (from the store's index,
    calendar days only, each once), their row ranges, and what was read of them."""

    __slots__ = ("path", "dates", "starts", "stops", "raw", "windows", "layout", "today", "cut")

    def __init__(self, path, index, calendar_numbers):
        dates = np.asarray(index["date"], dtype=np.int64)
        lines = np.asarray(index["line_no"], dtype=np.int64)
        stops = np.empty(len(lines), dtype=np.int64)
        stops[:-1] = lines[1:]
        stops[-1:] = -1  # the last day runs to the end of "data", read at that time
        # a day the calendar lacks is no trading day; a day listed twice is the first one, as a lookup finds it
        _, first = np.unique(dates, return_index=True)
        keep = np.sort(first[np.isin(dates[first], calendar_numbers)])
        self.path = path
        self.dates = dates[keep].tolist()
        self.starts = lines[keep].tolist()
        self.stops = stops[keep].tolist()
        self.raw = OrderedDict()  # position -> that day's bars, every column
        self.windows = OrderedDict()  # (minutes, fields, single) -> _Window
        self.layout = None
        self.today = None  # (position, stamp) of the last cut
        self.cut = 0


class BundleDataSource(BaseDataSource):
    """Data source of backtests.

    ``path`` is the engine's data bundle directory; ``h5_minbar_path`` and ``h5_tick_path`` are the trees of
    per-instrument minute-bar and tick files ("~" is expanded); ``tick_type`` chooses where ticks come from.
    """

    def __init__(self, path, h5_minbar_path, h5_tick_path, tick_type="h5", custom_future_info=None):
        if tick_type not in TICK_TYPES:
            raise ValueError(f"tick_type must be one of {TICK_TYPES}, not {tick_type!r}")
        super().__init__(path, custom_future_info)
        # an unexpanded "~" would silently give stores without a single file
        self._h5_minbar_path = os.path.expanduser(str(h5_minbar_path))
        self._h5_tick_path = os.path.expanduser(str(h5_tick_path))
        self._tick_type = tick_type
        # a run may not need these files, so no error; but every bar would be missing without a word
        missing = [("h5_minbar_path", self._h5_minbar_path)]
        if tick_type == "h5":
            missing.append(("h5_tick_path", self._h5_tick_path))
        for setting, directory in missing:
            if not os.path.isdir(directory):
                user_system_log.warning(_("{setting}: no directory {path}; its data will be missing").format(
                    setting=setting, path=directory))
        self._stores = {}
        self._minute_files = {}  # order_book_id -> _MinuteFile, or None without a file
        self._clocks = {}  # dt -> (trading date number, datetime number)
        self._minute_dates = {}  # datetime number // 100 -> trading date number
        self._calendar_numbers = None
        self._tick_days = {}  # order_book_id -> (day, ticks, their time keys)
        self._last_parameters = {}

    # ------------------------------------------------------------ stores, built once on first use

    def _store(self, name):
        try:
            return self._stores[name]
        except KeyError:
            pass
        if name == "minbar":
            store = local_depot.H5MinBarStore(self._h5_minbar_path)
        elif name == "ticks":
            store = (local_depot.H5TicksLoader(self._h5_tick_path) if self._tick_type == "h5"
                     else local_depot.PolmexTicksLoader())
        elif name == "algo":
            store = local_depot.AlgoStore(os.path.join(self._path, "algo"), self._h5_minbar_path)
        elif name == "auction":
            store = local_depot.OpenAuctionVolumeStore(self._path, self._end_date())
        else:
            custom = self._custom_future_info if isinstance(self._custom_future_info, dict) else {}
            store = local_depot.FuturesTradingParametersStore(self._path, self._end_date(), custom)
        self._stores[name] = store
        return store

    def _end_date(self):
        end = getattr(Environment.get_instance().config.base, "end_date", None)
        return (to_timestamp(end) if end is not None else self.get_trading_calendar()[-1]).date()

    def _trading_date(self, dt):
        # the night session belongs to the next trading date
        return self.get_future_trading_date(dt)

    def _clock(self, dt):
        """(trading date number, datetime number) of ``dt``, kept for the next calls at that time; the trading
        date is asked of the calendar once a minute, not once a call."""
        try:
            return self._clocks[dt]
        except (KeyError, TypeError):
            pass
        stamp = convert_dt_to_int(to_timestamp(dt))
        try:
            date = self._minute_dates[stamp // 100]
        except KeyError:
            date = _date_number(self._trading_date(dt))
            if len(self._minute_dates) >= 4096:
                self._minute_dates.clear()
            self._minute_dates[stamp // 100] = date
        if len(self._clocks) >= 4096:
            self._clocks.clear()
        try:
            self._clocks[dt] = (date, stamp)
        except TypeError:  # a time that cannot be a key is worked out on every call
            pass
        return date, stamp

    # ------------------------------------------------------------ minute bars

    def _minute_file(self, instrument):
        order_book_id = instrument.order_book_id
        try:
            return self._minute_files[order_book_id]
        except KeyError:
            pass
        store = self._store("minbar")
        try:
            index = store._get_index(order_book_id)
            path = store._get_h5_file_path(order_book_id)
        except RuntimeError:  # no file for the instrument
            found = None
        else:
            if self._calendar_numbers is None:
                calendar = self.get_trading_calendar()
                self._calendar_numbers = np.asarray(calendar.year * 10000 + calendar.month * 100 + calendar.day,
                                                    dtype=np.int64)
            found = _MinuteFile(path, index, self._calendar_numbers)
        self._minute_files[order_book_id] = found
        return found

    def _raw_layout(self, columns):
        # the store's layout of a whole day: the two limits first, then the file's columns
        layout = [("limit_up", "<f8"), ("limit_down", "<f8")]
        for name in columns.names:
            if name == "datetime":
                layout.append((name, "<u8"))
            elif name == "volume":
                layout.append((name, "<f8"))
            elif name not in _LIMITS:
                layout.append((name, columns[name]))
        return np.dtype(layout)

    def _read_days(self, instrument, mf, lo, hi):
        """The whole-day bars of the kept days [lo, hi), limits from the day bars; days not kept are read
        in one range of rows per run of them."""
        days = [mf.raw.get(p) for p in range(lo, hi)]
        missing = [p for p, d in zip(range(lo, hi), days) if d is None]
        if missing:
            with h5py.File(mf.path, "r") as f:
                data = f["data"]
                total = data.shape[0]
                stops = {p: (total if mf.stops[p] < 0 else mf.stops[p]) for p in missing}
                if mf.layout is None:
                    mf.layout = self._raw_layout(data.dtype)
                names = [n for n in data.dtype.names if n not in _LIMITS]
                first = max(0, min(mf.starts[p] for p in missing))
                last = min(total, max(stops[p] for p in missing))
                rows = data[first:last] if last > first else data[0:0]
            for p in missing:
                start, stop = max(mf.starts[p], first), min(stops[p], last)
                part = rows[start - first:max(start, stop) - first]
                bars = np.empty(len(part), dtype=mf.layout)
                for name in names:
                    bars[name] = part[name]
                self._set_limits(instrument, mf.dates[p], bars)
                days[p - lo] = bars
                mf.raw[p] = bars
        for p in range(lo, hi):
            mf.raw.move_to_end(p)
        while len(mf.raw) > RAW_DAYS:
            mf.raw.popitem(last=False)
        return days

    def _set_limits(self, instrument, date, bars):
        day = datetime.datetime(date // 10000, date // 100 % 100, date % 100)
        day_bar = super().get_bar(instrument, day, "1d")
        for name in _LIMITS:
            bars[name] = day_bar[name] if day_bar is not None else np.nan

    def _cut(self, instrument, mf, p, stamp):
        """Kept day p's whole-day bars and how many of them lie at or before ``stamp``."""
        bars = mf.raw.get(p)
        if bars is None:
            # a backtest goes on to the next days: one read for a few of them
            bars = self._read_days(instrument, mf, p, min(p + min(READ_AHEAD, RAW_DAYS), len(mf.dates)))[0]
            mf.today = None
        if mf.today != (p, stamp):
            if p in mf.raw:
                mf.raw.move_to_end(p)
            mf.cut = int(bars["datetime"].searchsorted(stamp, side="right"))
            mf.today = (p, stamp)
        return bars, mf.cut

    @staticmethod
    def _shape(bars, key):
        """``bars`` (whole-day records) in a window's layout: the key's fields, a plain column for one name."""
        _, names, single = key
        if names is None:
            return bars
        if single:
            return bars[names[0]].copy()
        out = np.empty(len(bars), dtype=[(n, bars.dtype[n]) for n in names])
        for n in names:
            out[n] = bars[n]
        return out

    def _window_days(self, instrument, mf, key, lo, hi):
        """The window layout's bars of the complete kept days [lo, hi), and each day's count of them."""
        minutes, names, single = key
        days = self._read_days(instrument, mf, lo, hi)
        if minutes == 1:
            return self._shape(np.concatenate(days), key), [len(d) for d in days]
        # resampled as the current day is below, so that both have one layout
        parts = [resample_bars(instrument, d, names, minutes) if len(d) else None for d in days]
        counts = [0 if part is None else len(part) for part in parts]
        kept = [part for part in parts if part is not None]
        if not kept:
            return None, counts
        bars = np.concatenate(kept)
        return (bars[names[0]].copy() if single else bars), counts

    def _extend(self, instrument, mf, win, key, lo, hi):
        """Adds the days [lo, win.lo) in front of the window, or [win.hi, hi) after it."""
        bars, counts = self._window_days(instrument, mf, key, lo, hi)
        if bars is None:
            bars = win.bars[:0]
        if hi == win.lo:
            offsets = list(itertools.accumulate(counts, initial=0))
            win.bars = np.concatenate((bars, win.bars))
            win.offsets = offsets + [o + offsets[-1] for o in win.offsets[1:]]
            win.lo = lo
        else:
            base = win.offsets[-1]
            win.bars = np.concatenate((win.bars, bars))
            win.offsets += itertools.accumulate(counts, initial=base)
            del win.offsets[-len(counts) - 1]  # base stood there already
            win.hi = hi

    def _window(self, instrument, mf, key, top, need):
        """The window of ``key`` holding the kept days below ``top`` and at least ``need`` bars of them (all
        there are, when fewer), and the offset of day ``top`` in it."""
        win = mf.windows.get(key)
        # a window far behind is begun anew rather than filled with days nobody asked for
        if win is None or top < win.lo or top > win.hi + win.span + 4:
            win = _Window(top, self._empty_window(mf, key))
            mf.windows[key] = win
            while len(mf.windows) > WINDOWS:
                mf.windows.popitem(last=False)
        else:
            mf.windows.move_to_end(key)
        if top > win.hi:
            self._extend(instrument, mf, win, key, win.hi, top)
        end = win.offsets[top - win.lo]
        while end < need and win.lo > 0:
            self._extend(instrument, mf, win, key, self._days_for(mf, key[0], win.lo, need - end), win.lo)
            end = win.offsets[top - win.lo]
        # the window keeps about as many days as the largest request reached back over, and a few more
        first = bisect.bisect_right(win.offsets, end - need) - 1 if need < end else 0
        span = top - (win.lo + first) + 1
        if span > win.span:
            win.span = span
        if top - win.lo > 2 * win.span + 16:
            drop = top - win.span - 4 - win.lo
            win.bars = win.bars[win.offsets[drop]:].copy()
            win.offsets = [o - win.offsets[drop] for o in win.offsets[drop:]]
            win.lo += drop
            end = win.offsets[top - win.lo]
        return win, end

    def _empty_window(self, mf, key):
        if mf.layout is None:
            with h5py.File(mf.path, "r") as f:
                mf.layout = self._raw_layout(f["data"].dtype)
        if key[1] is None:
            return np.empty(0, dtype=mf.layout)
        return self._shape(np.empty(0, dtype=[(n, mf.layout[n]) for n in key[1]]), key)

    @staticmethod
    def _days_for(mf, minutes, lo, need):
        """The first of the days before ``lo`` that likely hold ``need`` more bars, judged by their rows."""
        got, p = 0, lo
        while p > 0 and got < need:
            p -= 1
            if mf.stops[p] >= 0:
                rows = mf.stops[p] - mf.starts[p]
            else:  # the last day runs to the end of the file: as long as when it was read, or as the day before
                kept = mf.raw.get(p)
                rows = len(kept) if kept is not None else (mf.starts[p] - mf.starts[p - 1] if p else 0)
            # a day resamples to at least rows // N bars: the estimate errs towards reading more days
            got += max(0, rows) // minutes
        return p

    def _minute_history(self, instrument, count, minutes, fields, dt, include_now):
        if fields is None:
            key = (minutes, None, False)
        elif isinstance(fields, str):
            key = (minutes, (fields,), True)
        else:
            key = (minutes, tuple(fields), False)
        try:
            mf = self._minute_files[instrument.order_book_id]
        except KeyError:
            mf = self._minute_file(instrument)
        if mf is None:
            return self._empty(instrument, fields)
        try:
            date, stamp = self._clocks[dt]
        except (KeyError, TypeError):
            date, stamp = self._clock(dt)
        p = bisect.bisect_left(mf.dates, date)
        if p == len(mf.dates) or mf.dates[p] != date:  # no bars on the trading date: the days before it
            win, end = self._window(instrument, mf, key, p, count)
            if end == 0:
                return self._empty(instrument, fields)
            return win.bars[max(0, end - count):end].copy()
        today, cut = self._cut(instrument, mf, p, stamp)
        if minutes == 1:
            # the window holds the current day whole; the bars after the call's time are left out
            later = len(today) - cut
            win, end = self._window(instrument, mf, key, p + 1, count + later)
            end -= later
            if end == 0:
                return self._empty(instrument, fields)
            return win.bars[max(0, end - count):end].copy()
        part = None
        if cut:
            part = resample_bars(instrument, today[:cut], key[1], minutes, include_last=include_now)
            if key[2]:
                part = part[fields]
            if len(part) >= count:
                return part[len(part) - count:]
        need = count - (len(part) if part is not None else 0)
        win, end = self._window(instrument, mf, key, p, need)
        older = win.bars[max(0, end - need):end]
        if part is None or not len(part):
            return older.copy() if len(older) else self._empty(instrument, fields)
        if key[2]:
            return np.concatenate((older, part))
        # records of one layout joined as bytes: NumPy's concatenate of records works out a common layout
        # field by field first, which costs more than the copy
        return np.concatenate((older.view(np.uint8), part.view(np.uint8))).view(part.dtype)

    def _empty(self, instrument, fields):
        names = [fields] if isinstance(fields, str) else (list(fields) if fields is not None else [])
        empty = self._store("minbar").get_empty(names, instrument.type)
        if empty is None or not isinstance(fields, str):
            return empty
        return empty[fields]

    def get_bar(self, instrument, dt, frequency):
        if frequency != "1m":
            return super().get_bar(instrument, dt, frequency)
        mf = self._minute_file(instrument)
        if mf is None:
            return None
        date, stamp = self._clock(dt)
        p = bisect.bisect_left(mf.dates, date)
        if p == len(mf.dates) or mf.dates[p] != date:
            return None
        bars, cut = self._cut(instrument, mf, p, stamp)
        if cut and bars["datetime"][cut - 1] == stamp:
            return bars[cut - 1:cut].copy()[0]
        return None

    def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        count = _bar_count(bar_count)
        if frequency == "1d":
            return super().history_bars(instrument, count, frequency, fields, dt, skip_suspended,
                                        include_now, adjust_type, adjust_orig)
        return self._minute_history(instrument, count, _minutes(frequency), fields, dt, include_now)

    # ------------------------------------------------------------ ticks

    def _ticks_until(self, instrument, dt):
        """The instrument's ticks of ``dt``'s trading date up to ``dt``, and the day's limits. The day's ticks,
        their time keys and limits are kept for the next call: a call costs the same early and late in the day."""
        date, stamp = self._clock(dt)
        kept = self._tick_days.get(instrument.order_book_id)
        if kept is None or kept[0] != date:
            loader = self._store("ticks")
            day = datetime.date(date // 10000, date // 100 % 100, date % 100)
            # a missing tick file is the loader's RuntimeError: the run cannot go on without its data
            ticks = loader.get_ticks_by_date(instrument.order_book_id, date if self._tick_type == "h5" else day)
            keys = None
            if ticks is not None and len(ticks):
                keys = ticks["date"].astype(np.int64) * 1000000000 + ticks["time"]
            day_bar = super().get_bar(instrument, datetime.datetime.combine(day, datetime.time()), "1d")
            limits = (np.nan, np.nan) if day_bar is None else (float(day_bar["limit_up"]),
                                                                float(day_bar["limit_down"]))
            kept = (date, ticks, keys, limits)
            self._tick_days[instrument.order_book_id] = kept
        _, ticks, keys, limits = kept
        if keys is None:
            return None, limits
        # the tick's stamp is the date number and the milliseconds of the day
        key = stamp // 1000000 * 1000000000 + stamp % 1000000 * 1000 + to_timestamp(dt).microsecond // 1000
        return ticks[:int(keys.searchsorted(key, side="right"))], limits

    @staticmethod
    def _tick_object(instrument, names, tick, limits):
        d = dict(zip(names, tick.tolist()))  # the loaders' prices and volumes are 64-bit floats
        date, time = d.pop("date"), d.pop("time")
        d["datetime"] = convert_date_time_ms_int_to_datetime(date, time)
        d["asks"] = [d["a1"], d["a2"], d["a3"], d["a4"], d["a5"]]
        d["bids"] = [d["b1"], d["b2"], d["b3"], d["b4"], d["b5"]]
        d["ask_vols"] = [d["a1_v"], d["a2_v"], d["a3_v"], d["a4_v"], d["a5_v"]]
        d["bid_vols"] = [d["b1_v"], d["b2_v"], d["b3_v"], d["b4_v"], d["b5_v"]]
        d["limit_up"], d["limit_down"] = limits
        return TickObject(instrument, d)

    def current_snapshot(self, instrument, frequency, dt):
        """At "tick": the instrument's last tick at or before ``dt`` (limits from the day bar), or None."""
        if frequency != "tick":
            return super().current_snapshot(instrument, frequency, dt)
        ticks, limits = self._ticks_until(instrument, dt)
        if ticks is None or not len(ticks):
            return None
        return self._tick_object(instrument, ticks.dtype.names, ticks[-1], limits)

    def history_ticks(self, instrument, count, dt):
        ticks, limits = self._ticks_until(instrument, dt)
        if ticks is None:
            return []
        names = ticks.dtype.names
        return [self._tick_object(instrument, names, t, limits) for t in ticks[-count:]]

    # ------------------------------------------------------------ bundles of the engine

    def get_open_auction_volume(self, instrument, dt):
        store = self._store("auction")
        if not store.init:
            return super().get_open_auction_volume(instrument, dt)
        return store.get_open_auction_volume(instrument, dt)

    def get_futures_trading_parameters(self, instrument, dt):
        store = self._store("futures")
        if not store.init:
            return super().get_futures_trading_parameters(instrument, dt)
        parameters = store.get_futures_trading_parameters(instrument, dt)
        if parameters is not None:
            self._last_parameters[instrument.order_book_id] = parameters
            return parameters
        # the store has warned: the contract's latest parameters stand in, else its commission terms
        last = self._last_parameters.get(instrument.order_book_id)
        if last is not None:
            return last
        info = self.get_commission_info(instrument)
        return FuturesTradingParameters(**{k: info[k] for k in FuturesTradingParameters._fields})

    # ------------------------------------------------------------ algo windows

    def get_algo_bar(self, id_or_ins, start_min, end_min, dt):
        """The algo day record (date, VWAP, TWAP, volume) of the window on ``dt``'s trading date, or None."""
        instrument = id_or_ins if hasattr(id_or_ins, "order_book_id") else next(
            iter(self.get_instruments(id_or_syms=[id_or_ins])), None)
        if instrument is None:
            return None
        bars = self._store("algo").get_bars(instrument, start_min, end_min)
        date = _date_number(self._trading_date(dt))
        pos = int(np.searchsorted(bars["date"], date))
        if pos < len(bars) and bars["date"][pos] == date:
            return bars[pos]
        return None
