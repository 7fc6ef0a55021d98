"""The backtest's data source: the engine's bundle data plus the plug-in's local HDF5 stores.

Day bars, instruments and the calendar come from the engine's bundle (the base class). Minute bars come from
the minute-bar files (`H5MinBarStore`'s format and day index), with `limit_up` and `limit_down` taken from the
day bar; ticks from the tick files or the data service (`tick_type` "h5" or "polmexc"); algo windows from
`AlgoStore` (window files in "<bundle>/algo"); opening-auction volumes and futures trading parameters from the
engine's automatically updated bundles in the bundle directory. Every store is built on first use, once.

A minute backtest asks history on every bar, so what it reads is kept, per instrument, as far as its requests
can reach it again:

- whole days of 1-minute bars, every column: the current trading day, the day before it (from which the
  N-minute windows grow) and the days read ahead with the current one (`READ_AHEAD`: a backtest goes on to
  them); a walk over days not kept reads them in one range of the file's rows;
- for each frequency and field list asked (at most `WINDOWS` of them), the bars of consecutive complete days
  in the answer's own layout, resampled where the frequency is not "1m": the days the largest request of that
  kind reached back over and a few more. The current day's resampled bars are made anew on each call from its
  bars up to the call's time, never kept;
- at "tick", two days of the instrument's ticks with their time keys: its current trading day's and the last
  one before it with ticks (its last tick stands through the night and through a suspension of any length;
  the tick file's list of datasets tells which days have ticks, and a day found without them is read once).

All of it, over all instruments, stays within `CACHE_BYTES` (a whole number of bytes, checked when the source
is built): past that, the days read ahead go first, then whatever was used least recently, whichever
instrument it belongs to. An instrument whose days read ahead were let go before it reached them reads one
day at a time while the budget stays more than half full, so that a scan larger than the budget reads about
a day a call, not `READ_AHEAD` days. The first and last day of an instrument come from the store's day index,
which the store keeps for good (a few bytes a day), as the source keeps each tick file's list of days: a
call's cost does not grow with the length of the files.

A time after the calendar's last trading day (19:00 of that day on) is answered with what lies before it:
the last bars and the last tick; its own trading day has no ticks.
"""

import bisect
import datetime
import itertools
import numbers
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

CACHE_BYTES = 1 << 30  # what one source keeps of minute bars and ticks, all instruments together
WINDOWS = 16  # (frequency, fields) windows kept per instrument
READ_AHEAD = 8  # days read together when the current day is not kept

_BACK = 1  # whole days kept before the current one
_ENTRY = 256  # bytes an array costs beyond its data (object, its place in a dictionary)
_DAYTIME = (60000000, 190000000)  # 06:00 to 19:00 as time numbers HHMMSSmmm: no night session's ticks
_PAST = 99991231  # the trading date of a time after the calendar's last trading day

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
        raise NotImplementedError(f'weekly bars ("1w") are not served: {_FREQUENCY_TEXT}')
    digits = frequency[:-1] if isinstance(frequency, str) and frequency.endswith("m") else ""
    if not (0 < len(digits) < 10 and digits.isascii() and digits.isdigit() and int(digits) > 0):
        raise ValueError(f"unsupported frequency {frequency!r}: {_FREQUENCY_TEXT}")
    if len(_minutes_memo) < 256:
        _minutes_memo[frequency] = int(digits)
    return int(digits)


def _with_limits(key):
    """Whether the answers of a window key hold the limits."""
    names = key[1]
    return names is None or "limit_up" in names or "limit_down" in names


def _naive(dt):
    """``dt`` as a Timestamp; a time with a time zone is refused: the source's times are the exchange's
    local times, and one instant of two zones would otherwise get two answers."""
    ts = to_timestamp(dt)
    if ts.tzinfo is not None:
        raise ValueError(f"{dt!r} has a time zone: the backtest source takes naive date-times in the exchange's "
                         "local time")
    return ts


def _naive_dt(dt):
    """``dt`` itself, once `_naive` has found it without a time zone: for the calls that hand it on."""
    if not isinstance(dt, datetime.datetime) or dt.tzinfo is not None:
        _naive(dt)
    return dt


def _budget():
    """`CACHE_BYTES`, checked: a setting that is no count of bytes would fail in the middle of a run."""
    limit = CACHE_BYTES
    if isinstance(limit, bool) or not isinstance(limit, numbers.Integral) or limit < 0:
        raise ValueError(f"CACHE_BYTES must be a whole number of bytes, 0 or more; got {limit!r}")
    return int(limit)


class _Kept:
    """The sizes in bytes of what a source keeps, all instruments together, least recently used first.

    Keys are (order_book_id, part): part "days" for an instrument's current whole days, "ticks" for its tick
    days, a window's key for a window; in `ahead`, part "ahead" for the days it read ahead, which nobody has
    asked for yet and which go first when the budget is passed."""

    __slots__ = ("limit", "total", "sizes", "ahead")

    def __init__(self, limit):
        self.limit = limit
        self.total = 0
        self.sizes = OrderedDict()
        self.ahead = OrderedDict()

    def set(self, key, size):
        self.total += size - self.sizes.pop(key, 0)
        self.sizes[key] = size

    def drop(self, key):
        self.total -= self.sizes.pop(key, 0)

    def set_ahead(self, key, size):
        self.total += size - self.ahead.pop(key, 0)
        if size:
            self.ahead[key] = size


class _Window:
    """Bars of the consecutive kept days [lo, hi) of an instrument (positions in its day list), one layout."""

    __slots__ = ("lo", "hi", "offsets", "bars", "span", "entry")

    def __init__(self, at, bars, entry):
        self.lo = self.hi = at
        self.offsets = [0]  # offsets[j]: first bar of day lo + j; the last entry is len(bars)
        self.bars = bars
        self.span = 1  # days the largest request needed
        self.entry = entry  # its key among what is kept

    def size(self):
        return self.bars.nbytes + 40 * len(self.offsets) + _ENTRY


class _TickDates:
    """The days an instrument's ticks may lie on (the tick file's datasets, or the calendar from the listing
    for the service), the days found without ticks, and the last day found with ticks before a trading date:
    (that date, the day or None)."""

    __slots__ = ("dates", "empty", "before")

    def __init__(self, dates):
        self.dates = dates
        self.empty = set()
        self.before = (None, None)


class _MinuteFile:
    """One instrument's minute-bar file as the source reads it: its trading days (from the store's index,
    calendar days only, each once), their row ranges, and what was read of them."""

    __slots__ = ("order_book_id", "dates", "starts", "stops", "raw", "limited", "windows", "layout", "today", "cut",
                 "at", "entry", "ahead", "read_ahead")

    def __init__(self, order_book_id, index, calendar_numbers):
        dates, lines = index["date"], index["line_no"]
        self.order_book_id = order_book_id
        self.entry = (order_book_id, "days")
        self.ahead = (order_book_id, "ahead")
        self.read_ahead = READ_AHEAD  # days read together when the current one is not kept
        self.stops = None  # each day runs to the next one's start, the last one to the end of "data"
        if len(dates) and not (np.all(dates[1:] > dates[:-1]) and np.isin(dates, calendar_numbers).all()):
            # a day the calendar lacks is no trading day; a day listed twice is the first one, as a lookup
            # finds it: the days left keep their own ends
            dates = np.asarray(dates, dtype=np.int64)
            lines = np.asarray(lines, dtype=np.int64)
            stops = np.empty(len(lines), dtype=np.int64)
            stops[:-1] = lines[1:]
            stops[-1:] = -1
            _, first = np.unique(dates, return_index=True)
            keep = np.sort(first[np.isin(dates[first], calendar_numbers)])
            dates, lines, self.stops = dates[keep], lines[keep], stops[keep]
        # the store's index itself where it needs no mending: a whole market of long files costs no copy
        self.dates = dates
        self.starts = lines
        self.raw = {}  # position -> that day's bars, every column
        self.limited = set()  # positions of kept days whose limits are written
        self.windows = OrderedDict()  # (minutes, fields, single) -> _Window
        self.layout = None
        self.today = None  # (position, stamp) of the last cut
        self.cut = 0
        self.at = (None, 0, False)  # (trading date, its position, whether the file has it) of the last call

    def stop(self, p):
        """The row after day p's last one; -1 for the end of "data"."""
        if self.stops is not None:
            return int(self.stops[p])
        return int(self.starts[p + 1]) if p + 1 < len(self.starts) else -1

    def position(self, date):
        p = int(self.dates.searchsorted(date))
        self.at = (date, p, p < len(self.dates) and self.dates[p] == date)
        return self.at


class BundleDataSource(BaseDataSource):
    """Data source of backtests.

    ``path`` is the engine's data bundle directory; ``h5_minbar_path`` and ``h5_tick_path`` are the trees of
    per-instrument minute-bar and tick files ("~" is expanded); ``tick_type`` chooses where ticks come from.
    """

    def __init__(self, path, h5_minbar_path, h5_tick_path, tick_type="h5", custom_future_info=None):
        if tick_type not in TICK_TYPES:
            raise ValueError(f"tick_type must be one of {TICK_TYPES}, not {tick_type!r}")
        self._kept = _Kept(_budget())
        super().__init__(path, custom_future_info)
        # an unexpanded "~" would silently give stores without a single file
        self._h5_minbar_path = os.path.expanduser(str(h5_minbar_path))
        self._h5_tick_path = os.path.expanduser(str(h5_tick_path))
        self._tick_type = tick_type
        # a run may not need these files, so no error; but every bar would be missing without a word
        missing = [("h5_minbar_path", self._h5_minbar_path)]
        if tick_type == "h5":
            missing.append(("h5_tick_path", self._h5_tick_path))
        self._minbar_said = False
        for setting, directory in missing:
            if not os.path.isdir(directory):
                user_system_log.warning(_("{setting}: no directory {path}; its data will be missing").format(
                    setting=setting, path=directory))
                self._minbar_said |= setting == "h5_minbar_path"
        self._stores = {}
        self._minute_files = {}  # order_book_id -> _MinuteFile, or None without a file
        self._clocks = {}  # dt -> (trading date number, datetime number)
        self._minute_dates = {}  # datetime number // 100 -> trading date number
        self._calendar_numbers = None
        self._layouts = {}  # a file's record type -> the whole day's layout
        self._tick_dates = {}  # order_book_id -> _TickDates
        self._tick_days = {}  # order_book_id -> [(day, ticks, their time keys, limits)], the latest used first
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

    def _calendar(self):
        """The trading calendar as date numbers."""
        if self._calendar_numbers is None:
            calendar = self.get_trading_calendar()
            self._calendar_numbers = np.asarray(calendar.year * 10000 + calendar.month * 100 + calendar.day,
                                                dtype=np.int64)
        return self._calendar_numbers

    def _clock(self, dt):
        """(trading date number, datetime number) of ``dt``, kept for the next calls at that time; the trading
        date is asked of the calendar once a minute, not once a call."""
        try:
            return self._clocks[dt]
        except (KeyError, TypeError):
            pass
        # checked before anything is kept: a time of a zone never equals a naive one, so it is never found
        ts = _naive(dt)
        stamp = convert_dt_to_int(ts)
        try:
            date = self._minute_dates[stamp // 100]
        except KeyError:
            try:
                date = _date_number(self.get_future_trading_date(ts))
            except IndexError:  # after the calendar's last trading day: everything there is lies before it
                date = _PAST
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

    # ------------------------------------------------------------ what is kept, within the budget

    def _shrink(self):
        """Drops what was used least recently until the rest fits the budget: first the days read ahead, of any
        instrument, then anything else. An instrument whose days read ahead were let go unused reads a day at
        a time from then on: in a scan larger than the budget they would be let go every time."""
        kept = self._kept
        while kept.total > kept.limit and kept.ahead:
            (order_book_id, _), size = kept.ahead.popitem(last=False)
            kept.total -= size
            mf = self._minute_files[order_book_id]
            for p in [p for p in mf.raw if p > mf.at[1]]:
                del mf.raw[p]
                mf.limited.discard(p)
            mf.read_ahead = 1
        while kept.total > kept.limit and kept.sizes:
            (order_book_id, part), size = kept.sizes.popitem(last=False)
            kept.total -= size
            if part == "ticks":
                self._tick_days.pop(order_book_id, None)
                continue
            mf = self._minute_files.get(order_book_id)
            if mf is None:
                continue
            if part == "days":
                kept.total -= kept.ahead.pop(mf.ahead, 0)
                mf.raw.clear()
                mf.limited.clear()
                mf.today = None
            else:
                mf.windows.pop(part, None)

    def _count_days(self, mf):
        """Counts the whole days kept: those up to the current one, and apart from them the days after it."""
        now = ahead = 0
        home = mf.at[1]
        for p, bars in mf.raw.items():
            if p > home:
                ahead += bars.nbytes + _ENTRY
            else:
                now += bars.nbytes + _ENTRY
        if now:
            self._kept.set(mf.entry, now)
        else:
            self._kept.drop(mf.entry)
        self._kept.set_ahead(mf.ahead, ahead)

    def _keep_days(self, mf, home):
        """Lets go of the whole days that the calls around day position ``home`` no longer reach; a day read
        ahead that is reached is counted as a current one."""
        lo, hi = home - _BACK, home + READ_AHEAD
        for p in [p for p in mf.raw if not lo <= p < hi]:
            del mf.raw[p]
            mf.limited.discard(p)
        self._count_days(mf)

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
        except RuntimeError:  # no file for the instrument
            found = None
            if not self._minbar_said:  # a missing directory has been said once for all
                user_system_log.warning(_("{order_book_id}: no minute-bar file under {path}; its minute bars "
                                          "will be missing").format(order_book_id=order_book_id,
                                                                    path=self._h5_minbar_path))
        else:
            found = _MinuteFile(order_book_id, index, self._calendar())
        self._minute_files[order_book_id] = found
        return found

    def _raw_layout(self, columns):
        """The store's layout of a whole day of a file with ``columns``: the two limits first, then the file's
        columns. One object for the files of one layout, which a whole market shares."""
        try:
            return self._layouts[columns]
        except KeyError:
            pass
        layout = [("limit_up", "<f8"), ("limit_down", "<f8")]
        for name in columns.names:
            if name == "datetime":
                layout.append((name, "<u8"))
            elif name == "volume":
                layout.append((name, "<f8"))
            elif name not in _LIMITS:
                layout.append((name, columns[name]))
        self._layouts[columns] = np.dtype(layout)
        return self._layouts[columns]

    def _read_days(self, instrument, mf, lo, hi, limits=False):
        """The whole-day bars of the kept days [lo, hi); days not kept are read in one range of rows. Of what
        is read, the days around the current one are kept. The limits, from the day bars, are written only
        where ``limits`` asks for them (or later by `_limit`): many requests never read them."""
        days = [mf.raw.get(p) for p in range(lo, hi)]
        missing = [p for p, d in zip(range(lo, hi), days) if d is None]
        if missing:
            self._read_missing(instrument, mf, lo, days, missing)
        if limits:
            for p, bars in zip(range(lo, hi), days):
                self._limit(instrument, mf, p, bars)
        return days

    def _read_missing(self, instrument, mf, lo, days, missing):
        """Reads the days ``missing`` in one range of rows into ``days`` (day lo first)."""
        stops = {p: mf.stop(p) for p in missing}
        first = max(0, min(int(mf.starts[p]) for p in missing))
        last = -1 if any(s < 0 for s in stops.values()) else max(stops.values())
        rows = self._store("minbar")._read_rows(mf.order_book_id, first, last)
        if mf.layout is None:
            mf.layout = self._raw_layout(rows.dtype)
        # every column converted once for all the days read, then cut into days
        block = np.empty(len(rows), dtype=mf.layout)
        for name in rows.dtype.names:
            if name not in _LIMITS:
                block[name] = rows[name]
        end = first + len(rows)
        home = mf.at[1]
        for p in missing:
            start, stop = max(int(mf.starts[p]), first), stops[p]
            stop = end if stop < 0 else min(stop, end)
            bars = block[start - first:max(start, stop) - first]
            if home - _BACK <= p < home + READ_AHEAD:
                # a kept day owns its memory, so that letting it go frees it; copied as bytes, which NumPy
                # does at once where a copy of records goes field by field
                if len(bars) != len(block):
                    bars = bars.view(np.uint8).copy().view(mf.layout)
                mf.raw[p] = bars
            days[p - lo] = bars
        self._count_days(mf)

    def _day_limits(self, instrument, date):
        """(limit_up, limit_down) of trading date number ``date`` from its day bar; NaN without one."""
        day_bar = super().get_bar(instrument, datetime.datetime(date // 10000, date // 100 % 100, date % 100), "1d")
        return (np.nan, np.nan) if day_bar is None else (float(day_bar["limit_up"]), float(day_bar["limit_down"]))

    def _limit(self, instrument, mf, p, bars):
        """Writes day p's limits into its bars, once for a kept day."""
        if p in mf.limited:
            return
        bars["limit_up"], bars["limit_down"] = self._day_limits(instrument, int(mf.dates[p]))
        if mf.raw.get(p) is bars:
            mf.limited.add(p)

    def _cut(self, instrument, mf, p, stamp):
        """Kept day p's whole-day bars and how many of them lie at or before ``stamp``."""
        bars = mf.raw.get(p)
        if bars is None:
            if mf.read_ahead < READ_AHEAD and self._kept.total <= self._kept.limit // 2:
                mf.read_ahead = READ_AHEAD  # the budget has room again
            # a backtest goes on to the next days: one read for a few of them
            bars = self._read_days(instrument, mf, p, min(p + mf.read_ahead, len(mf.dates)))[0]
            mf.today = None
        else:
            try:
                self._kept.sizes.move_to_end(mf.entry)
            except KeyError:
                pass
        if mf.today != (p, stamp):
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
        days = self._read_days(instrument, mf, lo, hi, _with_limits(key))
        if minutes == 1:
            counts = [len(d) for d in days]
            if names is None:
                return np.concatenate(days), counts
            if single:
                return np.concatenate([d[names[0]] for d in days]), counts
            return np.concatenate([self._shape(d, key) for d in days]), counts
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
        self._kept.set(win.entry, win.size())

    def _window(self, instrument, mf, key, top, need):
        """The window of ``key`` holding the kept days below ``top`` and at least ``need`` bars of them (all
        there are, when fewer), and the offset of day ``top`` in it."""
        win = mf.windows.get(key)
        # a window far behind is begun anew rather than filled with days nobody asked for
        if win is None or top < win.lo or top > win.hi + win.span + 4:
            if win is not None:
                self._kept.drop(win.entry)
            win = _Window(top, self._empty_window(mf, key), (mf.order_book_id, key))
            mf.windows[key] = win
            self._kept.set(win.entry, win.size())
            while len(mf.windows) > WINDOWS:
                self._kept.drop(mf.windows.popitem(last=False)[1].entry)
        else:
            mf.windows.move_to_end(key)
            self._kept.sizes.move_to_end(win.entry)
        if top > win.hi:
            self._extend(instrument, mf, win, key, win.hi, top)
        end = win.offsets[top - win.lo]
        while end < need and win.lo > 0:
            self._extend(instrument, mf, win, key, self._days_for(mf, key[0], win.lo, need - end), win.lo)
            end = win.offsets[top - win.lo]
        # the window keeps the days the largest request reached back over and a few more: enough that a trim,
        # which copies what is left, comes once in as many days as it keeps
        first = bisect.bisect_right(win.offsets, end - need) - 1 if need < end else 0
        span = top - (win.lo + first) + 1
        if span > win.span:
            win.span = span
        if top - win.lo > 2 * win.span + 2:
            drop = top - win.span - 1 - win.lo
            win.bars = win.bars[win.offsets[drop]:].copy()
            win.offsets = [o - win.offsets[drop] for o in win.offsets[drop:]]
            win.lo += drop
            end = win.offsets[top - win.lo]
            self._kept.set(win.entry, win.size())
        return win, end

    def _empty_window(self, mf, key):
        if mf.layout is None:
            mf.layout = self._raw_layout(self._store("minbar")._read_rows(mf.order_book_id, 0, 0).dtype)
        if key[1] is None:
            return np.empty(0, dtype=mf.layout)
        return self._shape(np.empty(0, dtype=[(n, mf.layout[n]) for n in key[1]]), key)

    @staticmethod
    def _days_for(mf, minutes, lo, need):
        """The first of the days before ``lo`` that likely hold ``need`` more bars, judged by their rows."""
        got, p = 0, lo
        while p > 0 and got < need:
            p -= 1
            stop = mf.stop(p)
            if stop >= 0:
                rows = stop - int(mf.starts[p])
            else:  # the last day runs to the end of the file: as long as when it was read, or as the day before
                kept = mf.raw.get(p)
                rows = len(kept) if kept is not None else (int(mf.starts[p]) - int(mf.starts[p - 1]) if p else 0)
            # a day resamples to at least rows // N bars: the estimate errs towards reading more days
            got += max(0, rows) // minutes
        return p

    def _day_of(self, mf, date):
        """(position, whether the file has the day) of trading date ``date``; a new day lets go of the whole
        days that the calls of that day no longer reach."""
        at = mf.at
        if at[0] == date:
            return at[1], at[2]
        _, p, found = mf.position(date)
        if mf.raw:
            self._keep_days(mf, p)
        return p, found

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
        p, found = self._day_of(mf, date)
        if not found:  # no bars on the trading date: the days before it
            win, end = self._window(instrument, mf, key, p, count)
            return win.bars[max(0, end - count):end].copy()
        today, cut = self._cut(instrument, mf, p, stamp)
        if minutes == 1:
            # the window holds the current day whole; the bars after the call's time are left out
            later = len(today) - cut
            win, end = self._window(instrument, mf, key, p + 1, count + later)
            end -= later
            return win.bars[max(0, end - count):end].copy()
        part = None
        if cut:
            if _with_limits(key):
                self._limit(instrument, mf, p, today)
            part = resample_bars(instrument, today[:cut], key[1], minutes, include_last=include_now)
            if key[2]:
                part = part[fields]
            if len(part) >= count:
                return part[len(part) - count:]
        need = count - (len(part) if part is not None else 0)
        win, end = self._window(instrument, mf, key, p, need)
        older = win.bars[max(0, end - need):end]
        if part is None or not len(part):
            return older.copy()
        if key[2]:
            return np.concatenate((older, part))
        # records of one layout joined as bytes: NumPy's concatenate of records works out a common layout
        # field by field first, which costs more than the copy
        return np.concatenate((older.view(np.uint8), part.view(np.uint8))).view(part.dtype)

    def _empty(self, instrument, fields):
        """The answer of an instrument without a minute-bar file: the field-type table's layout."""
        names = [fields] if isinstance(fields, str) else (list(fields) if fields is not None else [])
        empty = self._store("minbar").get_empty(names, instrument.type)
        if empty is None or not isinstance(fields, str):
            return empty
        return empty[fields]

    def get_bar(self, instrument, dt, frequency):
        if frequency != "1m":
            return super().get_bar(instrument, _naive_dt(dt), frequency)
        mf = self._minute_file(instrument)
        if mf is None:
            return None
        date, stamp = self._clock(dt)
        p, found = self._day_of(mf, date)
        if not found:
            return None
        bars, cut = self._cut(instrument, mf, p, stamp)
        bar = None
        if cut and bars["datetime"][cut - 1] == stamp:
            self._limit(instrument, mf, p, bars)
            bar = bars[cut - 1:cut].copy()[0]
        if self._kept.total > self._kept.limit:
            self._shrink()
        return bar

    def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        count = _bar_count(bar_count)
        if frequency == "1d":
            return super().history_bars(instrument, count, frequency, fields, _naive_dt(dt), skip_suspended,
                                        include_now, adjust_type, adjust_orig)
        bars = self._minute_history(instrument, count, _minutes(frequency), fields, dt, include_now)
        if self._kept.total > self._kept.limit:
            self._shrink()
        return bars

    # ------------------------------------------------------------ ticks

    def _tick_index(self, instrument):
        """The instrument's `_TickDates`: the days its ticks may lie on, made once."""
        order_book_id = instrument.order_book_id
        try:
            return self._tick_dates[order_book_id]
        except KeyError:
            pass
        if self._tick_type == "h5":
            loader = self._store("ticks")
            # a missing tick file is the loader's RuntimeError: the run cannot go on without its data
            with h5py.File(loader._get_h5_file_path(order_book_id), "r") as f:
                names = [name for name in f.keys() if len(name) == 8 and name.isascii() and name.isdigit()]
            dates = np.sort(np.array(names, dtype=np.int64))
        else:
            # the service is asked for a day at a time, from the instrument's listing on
            dates = self._calendar()
            listed = getattr(instrument, "listed_date", None)
            if listed is not None and listed.year > 1:
                dates = dates[dates.searchsorted(_date_number(listed)):]
        found = _TickDates(dates)
        self._tick_dates[order_book_id] = found
        return found

    def _read_tick_day(self, instrument, date):
        """(date, ticks, their time keys, limits) of one trading date, as the loader gives them; None for a day
        without ticks."""
        loader = self._store("ticks")
        key = date if self._tick_type == "h5" else datetime.date(date // 10000, date // 100 % 100, date % 100)
        # the loader's own memo would keep every day it read, past the budget: the source keeps its days
        read = getattr(loader.get_ticks_by_date, "__wrapped__", None)
        if read is not None:
            ticks = read(loader, instrument.order_book_id, key)
        else:
            ticks = loader.get_ticks_by_date(instrument.order_book_id, key)
        if ticks is None or not len(ticks):
            return None
        ticks = self._placed(instrument, date, ticks)
        keys = ticks["date"].astype(np.int64) * 1000000000 + ticks["time"]
        return date, ticks, keys, self._day_limits(instrument, date)

    def _placed(self, instrument, date, ticks):
        """The day's ticks with their calendar date. A file may lack a field, which then reads as 0: without
        "date", ticks of the day's own hours lie on the trading date itself; a night session's ticks lie on
        other days, which the file does not tell. Without "time" no tick can be placed in the day."""
        stamped = ticks["date"]
        times = ticks["time"]
        # ticks all at midnight are what a file without "time" reads as: the file tells whether it has one
        if not times.any() and not self._has_field(instrument, date, "time"):
            raise RuntimeError(f'the ticks of {instrument.order_book_id} on {date} have no "time": the tick '
                               "file lacks the field, so the ticks cannot be placed in the day")
        if stamped.any():
            return ticks
        if not ((times >= _DAYTIME[0]) & (times < _DAYTIME[1])).all():
            raise RuntimeError(f'the ticks of {instrument.order_book_id} on {date} have no "date": the tick file '
                               "lacks the field, and the calendar day of a night session's ticks cannot be "
                               "told without it")
        ticks = ticks.copy()
        ticks["date"] = date
        return ticks

    def _has_field(self, instrument, date, name):
        """Whether the tick file's day has the field ``name``; the service's answer is taken to lack it."""
        if self._tick_type != "h5":
            return False
        loader = self._store("ticks")
        with h5py.File(loader._get_h5_file_path(instrument.order_book_id), "r") as f:
            names = f[str(date)].dtype.names
        return names is not None and name in names

    def _tick_day(self, instrument, td, date):
        """The kept day of ``date`` (see `_read_tick_day`), read when it is not kept; None for a day without
        ticks. An instrument keeps two days with ticks: the one asked last and the one before it."""
        if date in td.empty:
            return None
        order_book_id = instrument.order_book_id
        days = self._tick_days.get(order_book_id)
        entry = (order_book_id, "ticks")
        if days is not None:
            for i, day in enumerate(days):
                if day[0] == date:
                    if i:
                        days.insert(0, days.pop(i))
                    self._kept.sizes.move_to_end(entry)
                    return day
        p = int(td.dates.searchsorted(date))
        if p == len(td.dates) or td.dates[p] != date:
            return None  # no dataset of the day
        day = self._read_tick_day(instrument, date)
        if day is None:
            td.empty.add(date)  # a suspended day: read once
            return None
        days = [day] + (days[:1] if days else [])
        self._tick_days[order_book_id] = days
        self._kept.set(entry, sum(_ENTRY + d[1].nbytes + d[2].nbytes for d in days))
        return day

    def _day_before(self, instrument, td, date):
        """The latest day with ticks before trading date ``date``, however far back, or None. Found once a
        trading date: the days without ticks on the way are read once in a run."""
        if td.before[0] == date:
            found = td.before[1]
        else:
            dates, i, found = td.dates, int(td.dates.searchsorted(date)), None
            while i > 0:
                i -= 1
                d = int(dates[i])
                if d in td.empty:
                    continue
                if self._tick_type != "h5" and not self._traded(instrument, d):
                    # the service is asked only for days the day bars show trades on: an instrument without
                    # any would cost a request for every day back to its listing
                    td.empty.add(d)
                    continue
                if self._tick_day(instrument, td, d) is not None:
                    found = d
                    break
            td.before = (date, found)
        return None if found is None else self._tick_day(instrument, td, found)

    def _traded(self, instrument, date):
        day_bar = super().get_bar(instrument, datetime.datetime(date // 10000, date // 100 % 100, date % 100), "1d")
        return day_bar is not None and day_bar["volume"] > 0

    def _own_ticks(self, instrument, td, dt):
        """(trading date of ``dt``, its day or None, how many of the day's ticks lie at or before ``dt``, the
        tick key of ``dt``)."""
        date, stamp = self._clock(dt)
        micro = dt.microsecond if isinstance(dt, datetime.datetime) else to_timestamp(dt).microsecond
        # the tick's key is the date number and the time number HHMMSSmmm
        key = stamp // 1000000 * 1000000000 + stamp % 1000000 * 1000 + micro // 1000
        day = self._tick_day(instrument, td, date)
        return date, day, 0 if day is None else int(day[2].searchsorted(key, side="right")), key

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
        """At "tick": the instrument's last tick at or before ``dt`` (limits from its day's bar), or None: from
        ``dt``'s trading date, else from the latest trading date before it that has ticks, as a quote board
        shows a stock through the night and through a suspension of any length."""
        if frequency != "tick":
            return super().current_snapshot(instrument, frequency, _naive_dt(dt))
        td = self._tick_index(instrument)
        date, day, n, key = self._own_ticks(instrument, td, dt)
        if not n:
            day = self._day_before(instrument, td, date)
            n = 0 if day is None else int(day[2].searchsorted(key, side="right"))
        tick = None if not n else self._tick_object(instrument, day[1].dtype.names, day[1][n - 1], day[3])
        if self._kept.total > self._kept.limit:
            self._shrink()
        return tick

    def history_ticks(self, instrument, count, dt):
        """The last ``count`` ticks at or before ``dt`` of ``dt``'s trading date: none before the date's first
        tick, and none of an earlier date, as paper trading answers the current trading day's ticks."""
        count = operator.index(count)
        if count < 1:
            _naive_dt(dt)
            return []
        _, day, n, _ = self._own_ticks(instrument, self._tick_index(instrument), dt)
        if self._kept.total > self._kept.limit:
            self._shrink()
        if not n:
            return []
        names, limits = day[1].dtype.names, day[3]
        return [self._tick_object(instrument, names, t, limits) for t in day[1][max(0, n - count):n]]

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
        date = self._clock(dt)[0]
        pos = int(np.searchsorted(bars["date"], date))
        if pos < len(bars) and bars["date"][pos] == date:
            return bars[pos]
        return None
