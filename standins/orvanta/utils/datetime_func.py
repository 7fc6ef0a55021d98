"""Stand-in of the engine's date and time conversions, for tests and the demo.

Numbers used: the date number YYYYMMDD, the datetime number YYYYMMDDHHMMSS, the time number HHMMSSmmm and the
millisecond datetime number YYYYMMDDHHMMSSmmm.
"""

import datetime

import numpy as np
import pandas as pd


def convert_dt_to_int(dt):
    """Datetime number of a date-time (a date counts as its midnight)."""
    t = dt if isinstance(dt, datetime.datetime) else datetime.datetime(dt.year, dt.month, dt.day)
    return (t.year * 10000 + t.month * 100 + t.day) * 1000000 + t.hour * 10000 + t.minute * 100 + t.second


def convert_date_to_int(dt):
    """Datetime number of the midnight of a date (the time of a date-time is dropped)."""
    return (dt.year * 10000 + dt.month * 100 + dt.day) * 1000000


def convert_int_to_datetime(dt_int):
    """Date-time of a datetime number; a date number (eight digits) gives its midnight."""
    dt_int = int(dt_int)
    if dt_int < 100000000:
        dt_int *= 1000000
    date, time = divmod(dt_int, 1000000)
    year, md = divmod(date, 10000)
    month, day = divmod(md, 100)
    hour, ms = divmod(time, 10000)
    minute, second = divmod(ms, 100)
    return datetime.datetime(year, month, day, hour, minute, second)


def convert_int_to_date(dt_int):
    """Calendar date of a date number or a datetime number."""
    return convert_int_to_datetime(dt_int).date()


def convert_ms_int_to_datetime(ms_dt_int):
    """Date-time of a millisecond datetime number (an integer or its decimal text)."""
    dt_int, ms = divmod(int(ms_dt_int), 1000)
    return convert_int_to_datetime(dt_int).replace(microsecond=ms * 1000)


def convert_date_time_ms_int_to_datetime(date_int, time_int):
    """Date-time of a date number and a time number."""
    date_int, time_int = int(date_int), int(time_int)
    year, md = divmod(date_int, 10000)
    month, day = divmod(md, 100)
    hour, rest = divmod(time_int, 10000000)
    minute, rest = divmod(rest, 100000)
    second, ms = divmod(rest, 1000)
    return datetime.datetime(year, month, day, hour, minute, second, ms * 1000)


def to_timestamp(value):
    """A pandas ``Timestamp`` of any date-like value the engine meets.

    Accepted: date, date-time, ``Timestamp``, ``numpy.datetime64``, a date number or datetime number (int or
    digits text) and any text that pandas parses ("2024-01-05", "2024-01-05 21:00:00").
    """
    if isinstance(value, pd.Timestamp):
        return value
    if isinstance(value, (datetime.date, np.datetime64)):
        return pd.Timestamp(value)
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        return pd.Timestamp(convert_int_to_datetime(value))
    if isinstance(value, str):
        text = value.strip()
        if text.isdigit() and len(text) in (8, 14):
            return pd.Timestamp(convert_int_to_datetime(int(text)))
        return pd.Timestamp(text)
    raise TypeError(f"not a date: {value!r}")
