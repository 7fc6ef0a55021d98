"""Stand-in of the engine's data proxy, for tests and the demo.

The proxy stands between the engine and the installed data source: it answers by order_book_id where the
source wants instruments, and it carries the trading calendar of the source (read on first use).
"""

import datetime

from orvanta.data.trading_dates_mixin import TradingDatesMixin
from orvanta.model.bar import BarObject
from orvanta.utils.datetime_func import to_timestamp


class DataProxy(TradingDatesMixin):
    def __init__(self, data_source, price_board=None):
        self._data_source = data_source
        self._price_board = price_board
        self._calendars = None

    @property
    def trading_calendars(self):
        # read on first use: a source may build its calendar after it is installed
        if self._calendars is None:
            self._calendars = self._data_source.get_trading_calendars()
        return self._calendars

    # instruments

    def instruments(self, sym_or_ids):
        """The instrument of one id or symbol (None when unknown), or the list of those of a list."""
        if isinstance(sym_or_ids, str):
            return next(iter(self._data_source.get_instruments(id_or_syms=[sym_or_ids])), None)
        return list(self._data_source.get_instruments(id_or_syms=list(sym_or_ids)))

    def instrument(self, sym_or_id):
        return next(iter(self._data_source.get_instruments(id_or_syms=[sym_or_id])), None)

    def all_instruments(self, types=None):
        return list(self._data_source.get_instruments(types=types))

    # trading calendar

    def get_trading_dt(self, calendar_dt):
        """The trading date-time of a wall-clock date-time: the trading date with the wall-clock time.

        From 20:00 to 23:59 the night session belongs to the next trading date, from 00:00 to 03:59 to the
        first trading date on or after that day; at other hours the day must be a trading date.
        ``RuntimeError`` when the date-time cannot be mapped.
        """
        ts = to_timestamp(calendar_dt)
        try:
            if ts.hour >= 20:
                trading_date = self.get_next_trading_date(ts)
            elif ts.hour < 4:
                trading_date = self.get_previous_trading_date(ts, n=0)
            elif self.is_trading_date(ts):
                trading_date = ts.normalize()
            else:
                raise RuntimeError(f"{calendar_dt} is not in a trading date")
        except IndexError:
            raise RuntimeError(f"{calendar_dt} lies outside the trading calendar") from None
        return datetime.datetime.combine(trading_date.date(), ts.time())

    # market data

    def get_bar(self, order_book_id, dt, frequency="1d"):
        """The bar of an instrument at ``dt`` as a ``BarObject``, or None when there is none."""
        instrument = self.instrument(order_book_id)
        if instrument is None:
            return None
        bar = self._data_source.get_bar(instrument, dt, frequency)
        if bar is None:
            return None
        return BarObject(instrument, bar)

    def history_bars(self, order_book_id, bar_count, frequency, field, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        instrument = self.instrument(order_book_id)
        if instrument is None:
            return None
        return self._data_source.history_bars(
            instrument, bar_count, frequency, field, dt, skip_suspended=skip_suspended,
            include_now=include_now, adjust_type=adjust_type, adjust_orig=adjust_orig or dt)

    def history_ticks(self, order_book_id, count, dt):
        return self._data_source.history_ticks(self.instrument(order_book_id), count, dt)

    def current_snapshot(self, order_book_id, frequency, dt):
        instrument = self.instrument(order_book_id)
        if instrument is None:
            return None
        return self._data_source.current_snapshot(instrument, frequency, dt)

    def get_settle_price(self, order_book_id, date):
        return self._data_source.get_settle_price(self.instrument(order_book_id), date)

    def get_open_auction_bar(self, order_book_id, dt):
        return self._data_source.get_open_auction_bar(self.instrument(order_book_id), dt)

    def get_commission_info(self, order_book_id):
        return self._data_source.get_commission_info(self.instrument(order_book_id))

    def get_futures_trading_parameters(self, order_book_id, dt):
        return self._data_source.get_futures_trading_parameters(self.instrument(order_book_id), dt)

    def get_algo_bar(self, id_or_ins, start_min, end_min, dt):
        """The algo day record (date, VWAP, TWAP, volume) of the window on ``dt``'s trading date, or None."""
        instrument = id_or_ins if hasattr(id_or_ins, "order_book_id") else self.instrument(id_or_ins)
        return self._data_source.get_algo_bar(instrument, start_min, end_min, dt)

    def get_dividend(self, order_book_id):
        return self._data_source.get_dividend(self.instrument(order_book_id))

    def get_split(self, order_book_id):
        return self._data_source.get_split(self.instrument(order_book_id))

    def get_yield_curve(self, start_date, end_date, tenor=None):
        return self._data_source.get_yield_curve(start_date, end_date, tenor)

    def is_suspended(self, order_book_id, dates):
        return self._data_source.is_suspended(order_book_id, dates)

    def is_st_stock(self, order_book_id, dates):
        return self._data_source.is_st_stock(order_book_id, dates)

    def available_data_range(self, frequency):
        return self._data_source.available_data_range(frequency)

    def get_last_price(self, order_book_id):
        return self._price_board.get_last_price(order_book_id)
