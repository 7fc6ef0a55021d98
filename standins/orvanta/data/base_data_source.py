"""Stand-in of the engine's base data source over a bundle directory, for tests and the demo.

Bundle directory format:

- "instruments.json": a JSON list of instrument dictionaries, each with at least "order_book_id", "symbol"
  and "type" (the data client's type text: "CS", "Future", "INDX", "ETF"...), and as needed "exchange",
  "listed_date", "de_listed_date", "underlying_symbol", "contract_multiplier", "trading_hours", "tick_size".
- "trading_dates.npy": a NumPy int64 array of date numbers (YYYYMMDD), ascending: the exchange calendar.
- Day bars, one HDF5 file per group of types: "stocks.h5" (CS), "indexes.h5" (INDX), "futures.h5" (Future),
  "funds.h5" (every other type). Each holds one dataset per order_book_id: one-dimensional records of
  ``DAY_BAR_DTYPE``, oldest first, one per trading day; ``datetime`` is the datetime number of the day's
  midnight (YYYYMMDD000000). The close is the third field, as the engine's bar readers expect.

``write_sample_bundle(path)`` writes a small deterministic bundle of this format.
"""

import datetime
import json
import os

import h5py
import numpy as np
import pandas as pd

from orvanta.const import COMMISSION_TYPE, INSTRUMENT_TYPE, TRADING_CALENDAR_TYPE
from orvanta.data.storages import InstrumentStore
from orvanta.data.trading_dates_mixin import DAY_CLOSE, TradingDatesMixin
from orvanta.environment import Environment
from orvanta.interface import AbstractDataSource
from orvanta.model.instrument import Instrument
from orvanta.model.tick import TickObject
from orvanta.utils.datetime_func import convert_date_to_int, convert_int_to_datetime, to_timestamp

DAY_BAR_DTYPE = np.dtype([
    ("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"), ("low", "<f8"),
    ("volume", "<f8"), ("total_turnover", "<f8"), ("limit_up", "<f8"), ("limit_down", "<f8"),
    ("prev_close", "<f8"), ("settlement", "<f8"), ("prev_settlement", "<f8"), ("open_interest", "<f8"),
])

DAY_BAR_FILES = {
    INSTRUMENT_TYPE.CS: "stocks.h5",
    INSTRUMENT_TYPE.INDX: "indexes.h5",
    INSTRUMENT_TYPE.FUTURE: "futures.h5",
}
OTHER_DAY_BAR_FILE = "funds.h5"

DEFAULT_FUTURE_COMMISSION = {
    "close_commission_ratio": 0.000023,
    "close_commission_today_ratio": 0.000345,
    "open_commission_ratio": 0.000023,
    "commission_type": COMMISSION_TYPE.BY_MONEY,
    "short_margin_ratio": 0.12,
    "long_margin_ratio": 0.12,
}


# more 1-minute bars than any trading day has, night session included
DAY_MINUTES = 24 * 60
# the fields of a day's bar so far that its 1-minute bars give
_DAY_FROM_MINUTES = {
    "open": lambda column: column[0],
    "close": lambda column: column[-1],
    "high": np.max,
    "low": np.min,
    "volume": np.sum,
    "total_turnover": np.sum,
    "open_interest": lambda column: column[-1],
}


def day_bar_file(instrument_type):
    return DAY_BAR_FILES.get(instrument_type, OTHER_DAY_BAR_FILE)


def _fields_of(bars, fields):
    """All fields for None, the plain array of one field for a name, those fields in that order for a list."""
    if fields is None:
        return bars.copy()
    if isinstance(fields, str):
        return bars[fields].copy()
    out = np.empty(len(bars), dtype=[(f, bars.dtype[f]) for f in fields])
    for f in fields:
        out[f] = bars[f]
    return out


def _run_clock():
    """(frequency, calendar_dt, trading_dt) of the current environment; all None without one."""
    try:
        env = Environment.get_instance()
    except RuntimeError:
        return None, None, None
    return env.config.base.frequency, env.calendar_dt, env.trading_dt


def _not_after(dt, now):
    """``dt``, or the run's clock ``now`` where ``dt`` lies after it."""
    if now is None:
        return dt
    if type(dt) is type(now) is datetime.datetime:  # a strategy's history call on every bar
        return now if dt > now else dt
    return now if to_timestamp(dt) > to_timestamp(now) else dt


def _tick_of(instrument, bar, dt):
    fields = ("open", "high", "low", "prev_close", "limit_up", "limit_down", "volume", "total_turnover",
              "prev_settlement", "open_interest")
    tick = {name: float(bar[name]) for name in fields}
    tick.update(datetime=dt, last=float(bar["close"]), asks=[], bids=[], ask_vols=[], bid_vols=[])
    return TickObject(instrument, tick)


class BaseDataSource(TradingDatesMixin, AbstractDataSource):
    """Instruments, the trading calendar and "1d" bars of a bundle directory; nothing else is stored (a source
    that adds 1-minute bars gets the current day's bar so far in its "1d" history and snapshots).

    Suspension and special-treatment flags are all False; dividends, splits and the yield curve are None.
    """

    # ordered like their texts, so that sorting by type and walking this list agree
    # the engine's own order, which is not sorted: answers grouped by type follow it
    DEFAULT_INS_TYPES = [
        INSTRUMENT_TYPE.CS, INSTRUMENT_TYPE.FUTURE, INSTRUMENT_TYPE.ETF, INSTRUMENT_TYPE.LOF,
        INSTRUMENT_TYPE.INDX, INSTRUMENT_TYPE.FENJI_MU, INSTRUMENT_TYPE.FENJI_A, INSTRUMENT_TYPE.FENJI_B,
        INSTRUMENT_TYPE.PUBLIC_FUND,
    ]
    OPEN_AUCTION_BAR_FIELDS = ["datetime", "open", "limit_up", "limit_down", "volume", "total_turnover"]

    def __init__(self, path, custom_future_info=None):
        self._path = os.path.expanduser(str(path))
        with open(os.path.join(self._path, "instruments.json"), encoding="utf-8") as f:
            instruments = [Instrument(d) for d in json.load(f)]
        types = list(self.DEFAULT_INS_TYPES)
        types += sorted({ins.type for ins in instruments} - set(types))
        self._instrument_stores = {t: InstrumentStore(instruments, t) for t in types}
        self._ins_id_or_sym_type_map = {}
        for ins_type, store in self._instrument_stores.items():
            for key in store.all_id_and_syms:
                self._ins_id_or_sym_type_map[key] = ins_type
        dates = np.load(os.path.join(self._path, "trading_dates.npy"))
        calendar = pd.to_datetime(dates.astype(str), format="%Y%m%d").as_unit("ns")
        TradingDatesMixin.__init__(self, {TRADING_CALENDAR_TYPE.EXCHANGE: calendar})
        self._custom_future_info = custom_future_info or {}
        self._day_bars = {}
        self._trading_date_memo = {}  # dt -> its trading date: asked on every bar of a run
        self._trading_now = (None, None)  # the run's trading_dt and its date

    # instruments and calendar

    def get_instruments(self, id_or_syms=None, types=None):
        if id_or_syms is None:
            for ins_type in types or self._instrument_stores:
                store = self._instrument_stores.get(ins_type)
                if store is not None:
                    yield from store.get_instruments(None)
            return
        for key in id_or_syms:
            ins_type = self._ins_id_or_sym_type_map.get(key)
            if ins_type is not None:
                yield from self._instrument_stores[ins_type].get_instruments([key])

    def get_trading_calendars(self):
        return self.trading_calendars

    def available_data_range(self, frequency):
        calendar = self.get_trading_calendar()
        return calendar[0].date(), calendar[-1].date()

    # day bars

    def _all_day_bars(self, instrument):
        order_book_id = instrument.order_book_id
        try:
            return self._day_bars[order_book_id]
        except KeyError:
            pass
        bars = None
        path = os.path.join(self._path, day_bar_file(instrument.type))
        if os.path.exists(path):
            with h5py.File(path, "r") as h5:
                if order_book_id in h5:
                    bars = h5[order_book_id][:]
        self._day_bars[order_book_id] = bars
        return bars

    def _day_bar_pos(self, bars, dt):
        day = convert_date_to_int(to_timestamp(dt))
        pos = int(np.searchsorted(bars["datetime"], day))
        return pos if pos < len(bars) and bars["datetime"][pos] == day else None

    def get_bar(self, instrument, dt, frequency):
        """The day bar of ``dt``'s date as a record, or None; only "1d" is stored."""
        if frequency != "1d":
            raise NotImplementedError
        bars = self._all_day_bars(instrument)
        if bars is None:
            return None
        pos = self._day_bar_pos(bars, dt)
        return None if pos is None else bars[pos:pos + 1].copy()[0]

    def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        """The last ``bar_count`` day bars: all fields for None, the plain array of one field for a name, those
        fields in that order for a list. None when the instrument has no bars. Nothing after the run's clock
        (the engine's ``calendar_dt``) is answered.

        In a run at "1d", or outside a run, the bars end with ``dt``'s date, and in a run with the last day
        closed (15:00) by the clock. In a run at "1m" or "tick" a day's bar is not known before its close, as in
        the engine: the bars end before ``dt``'s trading date (never after the run's current one; a time past
        the calendar's last date stands for the run's current date, or outside a run for the day after the
        last), and with ``include_now`` the newest is that trading date's bar so far, made from this source's
        own 1-minute bars up to ``dt``.
        """
        if frequency != "1d":
            raise NotImplementedError
        bars = self._all_day_bars(instrument)
        if bars is None:
            return None
        run_frequency, now, trading_now = _run_clock()
        if run_frequency not in ("1m", "tick"):
            end = int(np.searchsorted(bars["datetime"], convert_date_to_int(to_timestamp(dt)), side="right"))
            if now is not None:
                closed = self.last_closed_date(now)
                end = min(end, 0 if closed is None else int(np.searchsorted(
                    bars["datetime"], convert_date_to_int(closed), side="right")))
            return _fields_of(bars[max(0, end - bar_count):end], fields)
        until = _not_after(dt, now)
        trading_date = self._trading_date_until(until, now, trading_now)
        if trading_date is None:
            end = len(bars)
        else:
            end = int(np.searchsorted(bars["datetime"], convert_date_to_int(trading_date)))
        window = bars[max(0, end - bar_count):end]
        if include_now and trading_date is not None:
            today = self._day_bar_so_far(instrument, bars, trading_date, until, skip_suspended, adjust_type,
                                         adjust_orig)
            if today is not None:
                window = np.concatenate([window, today])
                window = window[max(0, len(window) - bar_count):]
        return _fields_of(window, fields)

    def _trading_date_until(self, dt, now, trading_now):
        """The trading date (a Timestamp at midnight) of ``dt``, a night session's time belonging to the next
        one, but never after the run's ``trading_now``; None past the calendar's end outside a run."""
        if trading_now is not None:
            if self._trading_now[0] != trading_now:
                self._trading_now = (trading_now, to_timestamp(trading_now).normalize())
            current = self._trading_now[1]
            if dt is now:  # the run's own clock, whose trading date the engine gives
                return current
        memo = self._trading_date_memo
        try:
            trading_date = memo[dt]
        except (KeyError, TypeError):
            try:
                trading_date = self.get_future_trading_date(dt)
            except IndexError:
                trading_date = None
            if len(memo) >= 4096:
                memo.clear()
            try:
                memo[dt] = trading_date
            except TypeError:  # not hashable: worked out on every call
                pass
        if trading_now is not None and (trading_date is None or trading_date > current):
            trading_date = current
        return trading_date

    def _minutes_so_far(self, instrument, trading_date, dt, skip_suspended=True, adjust_type="pre",
                        adjust_orig=None):
        """The trading date's 1-minute bars up to ``dt``; None when there are none or the source has none."""
        try:
            minutes = self.history_bars(instrument, DAY_MINUTES, "1m", None, dt, skip_suspended=skip_suspended,
                                        include_now=True, adjust_type=adjust_type, adjust_orig=adjust_orig)
        except NotImplementedError:
            return None
        if minutes is None or not len(minutes):
            return None
        # the night session's bars belong to the next trading date
        stamps = pd.to_datetime(minutes["datetime"].astype(str), format="%Y%m%d%H%M%S")
        minutes = minutes[np.asarray(self.batch_get_trading_date(stamps) == trading_date)]
        return minutes if len(minutes) else None

    def _day_bar_so_far(self, instrument, day_bars, trading_date, dt, skip_suspended, adjust_type, adjust_orig):
        """The trading date's bar from its 1-minute bars up to ``dt``, as a one-record array of the day bars'
        type; None before the day's first minute bar or when the source has no minute bars."""
        minutes = self._minutes_so_far(instrument, trading_date, dt, skip_suspended, adjust_type, adjust_orig)
        return None if minutes is None else self._day_of_minutes(day_bars, minutes, trading_date)

    def _day_of_minutes(self, day_bars, minutes, trading_date):
        """A one-record array of the day bars' type: the trading date's bar from its 1-minute bars so far."""
        day = np.zeros(1, dtype=day_bars.dtype)
        for name in day.dtype.names:
            if day.dtype[name].kind == "f":
                day[name] = np.nan  # settlement among them: there is none before the close
        pos = self._day_bar_pos(day_bars, trading_date)
        if pos is not None:
            for name in ("limit_up", "limit_down", "prev_close", "prev_settlement"):
                if name in day.dtype.names:
                    day[name] = day_bars[name][pos]
        for name, fold in _DAY_FROM_MINUTES.items():
            if name in day.dtype.names and name in minutes.dtype.names:
                day[name] = fold(minutes[name])
        day["datetime"] = convert_date_to_int(trading_date)
        return day

    def get_settle_price(self, instrument, date):
        bar = self.get_bar(instrument, date, "1d")
        return float("nan") if bar is None else float(bar["settlement"])

    def current_snapshot(self, instrument, frequency, dt):
        """A tick of the instrument's day as known at ``dt`` (never past the run's clock), with its close as the
        last price and the time of its latest data; None before the day's first bar.

        In a run at "1m" or "tick" it is the trading date's bar so far (as ``history_bars`` makes it with
        ``include_now``). Otherwise it is the day bar of ``dt``'s date once that day has closed (15:00), and
        before the close the day so far, which needs the source's own 1-minute bars.
        """
        day_bars = self._all_day_bars(instrument)
        if day_bars is None:
            return None
        run_frequency, now, trading_now = _run_clock()
        until = _not_after(dt, now)
        if run_frequency not in ("1m", "tick"):
            ts = to_timestamp(until)
            if self.last_closed_date(ts) == ts.normalize():
                pos = self._day_bar_pos(day_bars, ts)
                if pos is not None:
                    return _tick_of(instrument, day_bars[pos], datetime.datetime.combine(ts.date(), DAY_CLOSE))
        trading_date = self._trading_date_until(until, now, trading_now)
        if trading_date is None:
            return None
        minutes = self._minutes_so_far(instrument, trading_date, until)
        if minutes is None:
            return None
        day = self._day_of_minutes(day_bars, minutes, trading_date)
        return _tick_of(instrument, day[0], convert_int_to_datetime(minutes["datetime"][-1]))

    def get_merge_ticks(self, order_book_id_list, trading_date, last_dt=None):
        """The ticks of the instruments on a trading date (after ``last_dt`` when given), merged by time: each
        instrument's ``history_ticks`` up to the close of that date (its night session included), as the
        source gives them; empty where the source has no ticks."""
        close = datetime.datetime.combine(to_timestamp(trading_date).date(), datetime.time(16))
        ticks = []
        for order_book_id in order_book_id_list:
            instrument = next(iter(self.get_instruments([order_book_id])), None)
            if instrument is not None:
                ticks.extend(self.history_ticks(instrument, 2 ** 31, close) or ())
        if last_dt is not None:
            ticks = [t for t in ticks if t.datetime > last_dt]
        return sorted(ticks, key=lambda t: t.datetime)

    # reference data

    def get_commission_info(self, instrument):
        """The custom futures info of the contract, else of its underlying symbol, else the defaults."""
        info = self._custom_future_info.get(instrument.order_book_id)
        if not info:
            info = self._custom_future_info.get(getattr(instrument, "underlying_symbol", None))
        return dict(DEFAULT_FUTURE_COMMISSION, **(info or {}))

    def is_suspended(self, order_book_id, dates):
        return [False] * len(dates)

    def is_st_stock(self, order_book_id, dates):
        return [False] * len(dates)

    def get_dividend(self, instrument):
        return None

    def get_split(self, instrument):
        return None

    def get_share_transformation(self, order_book_id):
        return None

    def get_yield_curve(self, start_date, end_date, tenor=None):
        return None


SAMPLE_INSTRUMENTS = [
    {"order_book_id": "000001.XSHE", "symbol": "Pingshan Bank", "type": "CS", "exchange": "XSHE",
     "listed_date": "1991-04-03", "de_listed_date": "0000-00-00", "board_type": "MainBoard",
     "trading_hours": "09:31-11:30,13:01-15:00", "contract_multiplier": 1, "tick_size": 0.01,
     "round_lot": 100},
    {"order_book_id": "600000.XSHG", "symbol": "Pudong Dev", "type": "CS", "exchange": "XSHG",
     "listed_date": "1999-11-10", "de_listed_date": "0000-00-00", "board_type": "MainBoard",
     "trading_hours": "09:31-11:30,13:01-15:00", "contract_multiplier": 1, "tick_size": 0.01,
     "round_lot": 100},
    {"order_book_id": "000300.XSHG", "symbol": "CSI 300", "type": "INDX", "exchange": "XSHG",
     "listed_date": "2005-04-08", "de_listed_date": "0000-00-00",
     "trading_hours": "09:31-11:30,13:01-15:00", "contract_multiplier": 1, "tick_size": 0.01,
     "round_lot": 1},
    {"order_book_id": "510050.XSHG", "symbol": "SSE 50 ETF", "type": "ETF", "exchange": "XSHG",
     "listed_date": "2005-02-23", "de_listed_date": "0000-00-00",
     "trading_hours": "09:31-11:30,13:01-15:00", "contract_multiplier": 1, "tick_size": 0.001,
     "round_lot": 100},
    {"order_book_id": "IF2402", "symbol": "IF 2402", "type": "Future", "exchange": "CFFEX",
     "listed_date": "2023-12-18", "de_listed_date": "2024-02-16", "maturity_date": "2024-02-16",
     "underlying_symbol": "IF", "trading_hours": "09:31-11:30,13:01-15:00", "contract_multiplier": 300,
     "tick_size": 0.2, "round_lot": 1},
    {"order_book_id": "RB2405", "symbol": "RB 2405", "type": "Future", "exchange": "SHFE",
     "listed_date": "2023-05-16", "de_listed_date": "2024-05-15", "maturity_date": "2024-05-15",
     "underlying_symbol": "RB", "trading_hours": "21:01-23:00,09:01-10:15,10:31-11:30,13:31-15:00",
     "contract_multiplier": 10, "tick_size": 1.0, "round_lot": 1},
]

_SAMPLE_FIRST_PRICES = {"000001.XSHE": 9.4, "600000.XSHG": 6.6, "000300.XSHG": 3430.0, "510050.XSHG": 2.4,
                        "IF2402": 3420.0, "RB2405": 3900.0}


def write_sample_bundle(path, start_date="2024-01-02", end_date="2024-02-29", instruments=None, holidays=(),
                        seed=7):
    """Writes a bundle directory at ``path`` and answers its path.

    The calendar is every weekday from ``start_date`` to ``end_date`` except ``holidays``; every instrument
    gets one day bar per trading day (a seeded random walk with limits at 10% around the previous close).
    ``instruments`` defaults to ``SAMPLE_INSTRUMENTS``: two stocks, an index, an ETF and two futures contracts,
    one of them with a night session.
    """
    path = os.path.expanduser(str(path))
    os.makedirs(path, exist_ok=True)
    instruments = SAMPLE_INSTRUMENTS if instruments is None else instruments
    days = pd.bdate_range(to_timestamp(start_date), to_timestamp(end_date))
    days = days.difference(pd.DatetimeIndex([to_timestamp(h) for h in holidays]))
    numbers = np.array([d.year * 10000 + d.month * 100 + d.day for d in days], dtype=np.int64)
    np.save(os.path.join(path, "trading_dates.npy"), numbers)
    with open(os.path.join(path, "instruments.json"), "w", encoding="utf-8") as f:
        json.dump(list(instruments), f, ensure_ascii=False, indent=1)

    rng = np.random.default_rng(seed)
    files = {}
    try:
        for ins in instruments:
            name = day_bar_file(ins["type"])
            if name not in files:
                files[name] = h5py.File(os.path.join(path, name), "w")
            bars = np.zeros(len(numbers), dtype=DAY_BAR_DTYPE)
            prev = _SAMPLE_FIRST_PRICES.get(ins["order_book_id"], 10.0)
            tick = float(ins.get("tick_size", 0.01))
            for i, day in enumerate(numbers):
                open_ = round(prev * (1 + rng.normal(0, 0.004)) / tick) * tick
                close = round(open_ * (1 + rng.normal(0, 0.012)) / tick) * tick
                high = max(open_, close) * (1 + abs(rng.normal(0, 0.004)))
                low = min(open_, close) * (1 - abs(rng.normal(0, 0.004)))
                volume = float(rng.integers(1000, 50000)) * 100
                bars[i] = (day * 1000000, open_, close, high, low, volume, volume * (open_ + close) / 2,
                           round(prev * 1.1 / tick) * tick, round(prev * 0.9 / tick) * tick, prev,
                           close, prev, 0.0)
                prev = close
            files[name].create_dataset(ins["order_book_id"], data=bars)
    finally:
        for f in files.values():
            f.close()
    return path
