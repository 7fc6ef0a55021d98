"""Stand-in of the engine's trading-calendar mixin, for tests and the demo.

The calendars are a mapping of calendar type to an ascending pandas ``DatetimeIndex`` of dates at midnight.
Dates may be given as anything ``to_timestamp`` reads (date, date-time, Timestamp, date or datetime number,
text). Answers are ``Timestamp`` values at midnight, or ``DatetimeIndex`` values of them.
"""

import datetime

import numpy as np
import pandas as pd

from orvanta.const import TRADING_CALENDAR_TYPE
from orvanta.utils.datetime_func import to_timestamp

# wall-clock hour from which a futures night session belongs to the next trading date
NIGHT_SESSION_HOUR = 19
# from when a day's bar is known
DAY_CLOSE = datetime.time(15)


class TradingDatesMixin:
    def __init__(self, trading_calendars):
        # kept as given: a source answers its calendar objects themselves, not copies
        self.trading_calendars = trading_calendars

    def get_trading_calendar(self, trading_calendar_type=None):
        if trading_calendar_type is None:
            trading_calendar_type = TRADING_CALENDAR_TYPE.EXCHANGE
        return self.trading_calendars[trading_calendar_type]

    def get_trading_dates(self, start_date, end_date, trading_calendar_type=None):
        """The trading dates from ``start_date`` to ``end_date``, both included, ascending."""
        calendar = self.get_trading_calendar(trading_calendar_type)
        start = to_timestamp(start_date).normalize()
        end = to_timestamp(end_date).normalize()
        left = calendar.searchsorted(start, side="left")
        right = calendar.searchsorted(end, side="right")
        return calendar[left:right]

    def get_previous_trading_date(self, date, n=1, trading_calendar_type=None):
        """The trading date ``n`` trading dates before ``date``.

        Counting starts from the first trading date on or after ``date``: so ``n`` 0 is that date itself (the
        trading date to which a day's bars belong), and ``n`` 1 the last trading date before ``date``.
        """
        calendar = self.get_trading_calendar(trading_calendar_type)
        pos = calendar.searchsorted(to_timestamp(date).normalize(), side="left")
        if pos - n < 0 or pos - n >= len(calendar):
            raise IndexError(f"no trading date {n} before {date} in the calendar")
        return calendar[pos - n]

    def get_next_trading_date(self, date, n=1, trading_calendar_type=None):
        """The trading date ``n`` trading dates after ``date``."""
        calendar = self.get_trading_calendar(trading_calendar_type)
        pos = calendar.searchsorted(to_timestamp(date).normalize(), side="right")
        if pos + n - 1 >= len(calendar):
            raise IndexError(f"no trading date {n} after {date} in the calendar")
        return calendar[pos + n - 1]

    def is_trading_date(self, date, trading_calendar_type=None):
        calendar = self.get_trading_calendar(trading_calendar_type)
        day = to_timestamp(date).normalize()
        pos = calendar.searchsorted(day)
        return pos < len(calendar) and calendar[pos] == day

    def get_future_trading_date(self, dt):
        """The trading date of a futures date-time: from 19:00 on the next trading date, else the first
        trading date on or after the calendar date (so a Saturday's early hours belong to Monday)."""
        ts = to_timestamp(dt)
        if ts.hour >= NIGHT_SESSION_HOUR:
            return self.get_next_trading_date(ts)
        return self.get_previous_trading_date(ts, n=0)

    def last_closed_date(self, dt):
        """The last trading date whose day had closed (15:00) by ``dt``, or None before the calendar's first."""
        ts = to_timestamp(dt)
        if ts.time() >= DAY_CLOSE and self.is_trading_date(ts):
            return ts.normalize()
        try:
            return self.get_previous_trading_date(ts)
        except IndexError:
            return None

    def batch_get_trading_date(self, dt_index):
        """The trading date of every date-time of ``dt_index``, in order, as a ``DatetimeIndex``."""
        calendar = self.get_trading_calendar()
        index = pd.DatetimeIndex(dt_index)
        days = index.normalize()
        night = np.asarray(index.hour >= NIGHT_SESSION_HOUR)
        pos = np.where(night, calendar.searchsorted(days, side="right"),
                       calendar.searchsorted(days, side="left"))
        if len(pos) and pos.max() >= len(calendar):
            raise IndexError("a date-time lies after the end of the trading calendar")
        return calendar[pos]
