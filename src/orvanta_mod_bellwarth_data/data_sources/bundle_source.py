"""The backtest's data source: the engine's bundle data plus the plug-in's local HDF5 stores.

Day bars, instruments and the calendar come from the engine's bundle (the base class). Minute bars come from
the minute-bar files (`H5MinBarStore`), with `limit_up` and `limit_down` taken from the day bar; ticks from
the tick files or the data service (`tick_type` "h5" or "polmexc"); algo windows from `AlgoStore` (window
files in "<bundle>/algo"); opening-auction volumes and futures trading parameters from the engine's
automatically updated bundles in the bundle directory. Every store is built on first use, once.
"""

import datetime
import os

import numpy as np
from orvanta.data.base_data_source import BaseDataSource
from orvanta.data.storages import FuturesTradingParameters
from orvanta.environment import Environment
from orvanta.model.tick import TickObject
from orvanta.utils.datetime_func import convert_date_time_ms_int_to_datetime, convert_dt_to_int, to_timestamp

from orvanta_mod_bellwarth_data.data_sources import local_depot
from orvanta_mod_bellwarth_data.data_sources.bar_resampler import resample_bars

TICK_TYPES = ("h5", "polmexc")
_LIMITS = ("limit_up", "limit_down")


def _date_number(ts):
    return ts.year * 10000 + ts.month * 100 + ts.day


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
        self._stores = {}
        self._minute_day = {}  # order_book_id -> (date number, that day's bars): the bar clock's current day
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

    # ------------------------------------------------------------ minute bars

    def _day_minute_bars(self, instrument, trading_date, fields=None):
        """The 1-minute bars of a trading date (``fields`` besides the limits, every column for None; the limits
        from the day bar), or None."""
        date = _date_number(trading_date)
        bars = self._store("minbar").get_minute_bar(instrument.order_book_id, date, fields)
        if bars is None:
            return None
        day_bar = super().get_bar(instrument, trading_date, "1d")
        for name in _LIMITS:
            bars[name] = day_bar[name] if day_bar is not None else np.nan
        return bars

    def _current_day_bars(self, instrument, trading_date):
        date = _date_number(trading_date)
        kept = self._minute_day.get(instrument.order_book_id)
        if kept is None or kept[0] != date:
            kept = (date, self._day_minute_bars(instrument, trading_date))
            self._minute_day[instrument.order_book_id] = kept
        return kept[1]

    def get_bar(self, instrument, dt, frequency):
        if frequency != "1m":
            return super().get_bar(instrument, dt, frequency)
        bars = self._current_day_bars(instrument, self._trading_date(dt))
        if bars is None:
            return None
        stamp = convert_dt_to_int(to_timestamp(dt))
        pos = int(np.searchsorted(bars["datetime"], stamp))
        if pos < len(bars) and bars["datetime"][pos] == stamp:
            return bars[pos]
        return None

    def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        if frequency == "1d" or not frequency.endswith("m"):
            return super().history_bars(instrument, bar_count, frequency, fields, dt, skip_suspended,
                                        include_now, adjust_type, adjust_orig)
        minutes = int(frequency[:-1])
        stamp = convert_dt_to_int(to_timestamp(dt))
        calendar = self.get_trading_calendar()
        trading_date = self._trading_date(dt)
        pos = int(calendar.searchsorted(trading_date))
        first, _ = self._store("minbar").get_date_range(instrument.order_book_id)
        names = [fields] if isinstance(fields, str) else (list(fields) if fields is not None else None)
        request = None
        if names is not None:
            request = ["datetime"] + [n for n in names if n not in _LIMITS and n != "datetime"]
        parts, total = [], 0
        while pos >= 0 and total < bar_count and _date_number(calendar[pos]) >= first:
            day = calendar[pos]
            bars = self._day_minute_bars(instrument, day, request)
            if bars is not None and len(bars):
                current = day == trading_date
                if current:
                    bars = bars[bars["datetime"] <= stamp]
                if minutes != 1 and len(bars):
                    bars = resample_bars(instrument, bars, list(bars.dtype.names), minutes,
                                         include_last=include_now if current else True)
                parts.append(bars)
                total += len(bars)
            pos -= 1
        if not parts:
            empty = self._store("minbar").get_empty(names or [], instrument.type)
            if empty is None or not isinstance(fields, str):
                return empty
            return empty[fields]
        bars = np.concatenate(parts[::-1])[-bar_count:]
        if names is None:
            return bars
        if isinstance(fields, str):
            return bars[fields].copy()
        out = np.empty(len(bars), dtype=[(n, bars.dtype[n]) for n in names])
        for n in names:
            out[n] = bars[n]
        return out

    # ------------------------------------------------------------ ticks

    def _ticks(self, instrument, trading_date):
        loader = self._store("ticks")
        day = _date_number(trading_date) if self._tick_type == "h5" else trading_date.date()
        # a missing tick file is the loader's RuntimeError: the run cannot go on without its data
        return loader.get_ticks_by_date(instrument.order_book_id, day)

    def _tick_object(self, instrument, tick, day_bar):
        names = tick.dtype.names
        d = {n: float(tick[n]) for n in names if n not in ("date", "time")}
        d["datetime"] = convert_date_time_ms_int_to_datetime(int(tick["date"]), int(tick["time"]))
        d["asks"] = [d[f"a{i}"] for i in range(1, 6)]
        d["bids"] = [d[f"b{i}"] for i in range(1, 6)]
        d["ask_vols"] = [d[f"a{i}_v"] for i in range(1, 6)]
        d["bid_vols"] = [d[f"b{i}_v"] for i in range(1, 6)]
        for name in _LIMITS:
            d[name] = float(day_bar[name]) if day_bar is not None else np.nan
        return TickObject(instrument, d)

    def _ticks_until(self, instrument, dt):
        trading_date = self._trading_date(dt)
        ticks = self._ticks(instrument, trading_date)
        if ticks is None or not len(ticks):
            return None, trading_date
        ts = to_timestamp(dt)
        key = _date_number(ts) * 1000000000 + ts.hour * 10000000 + ts.minute * 100000 + ts.second * 1000 \
            + ts.microsecond // 1000
        keys = ticks["date"].astype(np.int64) * 1000000000 + ticks["time"]
        return ticks[:int(np.searchsorted(keys, key, side="right"))], trading_date

    def current_snapshot(self, instrument, frequency, dt):
        """At "tick": the instrument's last tick at or before ``dt`` (limits from the day bar), or None."""
        if frequency != "tick":
            return super().current_snapshot(instrument, frequency, dt)
        ticks, trading_date = self._ticks_until(instrument, dt)
        if ticks is None or not len(ticks):
            return None
        return self._tick_object(instrument, ticks[-1], super().get_bar(instrument, trading_date, "1d"))

    def history_ticks(self, instrument, count, dt):
        ticks, trading_date = self._ticks_until(instrument, dt)
        if ticks is None:
            return []
        day_bar = super().get_bar(instrument, trading_date, "1d")
        return [self._tick_object(instrument, t, day_bar) for t in ticks[-count:]]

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
