"""Stand-in of the engine's trading-period helpers, for tests and the demo.

An instrument's ``trading_hours`` is a text of ranges "HH:MM-HH:MM" joined by "," (for instance
"21:01-23:00,09:01-10:15,10:31-11:30,13:31-15:00"); a range whose end is before its start crosses midnight
and becomes two ranges. Instruments without such a text trade the default hours of their type.
"""

import datetime
from collections import namedtuple

from orvanta.const import DEFAULT_ACCOUNT_TYPE, INSTRUMENT_TYPE

TimeRange = namedtuple("TimeRange", ["start", "end"])

STOCK_TRADING_HOURS = "09:31-11:30,13:01-15:00"
FUTURE_TRADING_HOURS = "09:01-10:15,10:31-11:30,13:31-15:00"


def _parse_time(text):
    hour, minute = text.strip().split(":")
    return datetime.time(int(hour), int(minute))


def parse_trading_hours(text):
    """The list of ``TimeRange`` of a trading-hours text, in the text's order."""
    periods = []
    for part in text.split(","):
        if not part.strip():
            continue
        start, end = (_parse_time(t) for t in part.split("-"))
        if start > end:
            periods.append(TimeRange(start, datetime.time(23, 59)))
            periods.append(TimeRange(datetime.time(0, 0), end))
        else:
            periods.append(TimeRange(start, end))
    return periods


def _instrument_periods(order_book_id):
    from orvanta.environment import Environment

    instrument = Environment.get_instance().data_proxy.instrument(order_book_id)
    if instrument is None:
        return []
    hours = getattr(instrument, "trading_hours", None)
    if not hours:
        hours = FUTURE_TRADING_HOURS if instrument.type == INSTRUMENT_TYPE.FUTURE else STOCK_TRADING_HOURS
    return parse_trading_hours(hours)


def _account_types(accounts):
    names = set()
    for key in accounts or ():
        names.add(key.name if isinstance(key, DEFAULT_ACCOUNT_TYPE) else str(key).upper())
    return names


def get_trading_period(universe, accounts):
    """The trading periods of a universe: the union of its instruments' ranges, ordered by start.

    Without instruments the account types decide: stock hours for a stock account (or no account), futures
    hours for a futures account.
    """
    periods = set()
    for order_book_id in universe:
        periods.update(_instrument_periods(order_book_id))
    if not periods:
        types = _account_types(accounts)
        if "FUTURE" in types:
            periods.update(parse_trading_hours(FUTURE_TRADING_HOURS))
        if "STOCK" in types or not types:
            periods.update(parse_trading_hours(STOCK_TRADING_HOURS))
    return sorted(periods)


def is_night_trading(universe):
    """True when an instrument of the universe trades from 20:00 on or before 04:00."""
    for order_book_id in universe:
        for period in _instrument_periods(order_book_id):
            if period.end >= datetime.time(20, 0) or period.start < datetime.time(4, 0):
                return True
    return False


def is_trading(dt, trading_period):
    """True when the time of day of ``dt`` lies in one of the ranges, both bounds included."""
    t = dt.time()
    return any(period.start <= t <= period.end for period in trading_period)
