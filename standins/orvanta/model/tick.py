"""Stand-in of the engine's tick model, for tests and the demo."""

import datetime
import math
import numbers

from orvanta.utils.datetime_func import convert_int_to_datetime, convert_ms_int_to_datetime

_NAN = float("nan")


class _NanDict(dict):
    """A field source in which every field is NaN."""

    def __getitem__(self, key):
        return _NAN

    def __contains__(self, key):
        return True

    def get(self, key, default=None):
        return _NAN

    def __repr__(self):
        return "NANDict"


NANDict = _NanDict()


class TickObject:
    """A tick of one instrument over a dictionary of its fields.

    ``tick["field"]`` reads the dictionary (``KeyError`` when absent); the named properties answer NaN for a
    missing price or quantity and an empty list for missing quotes.
    """

    def __init__(self, instrument, tick_dict):
        self._instrument = instrument
        self._tick_dict = tick_dict

    def __getitem__(self, key):
        return self._tick_dict[key]

    def _get(self, key):
        try:
            return self._tick_dict[key]
        except KeyError:
            return _NAN

    def _list(self, key):
        try:
            value = self._tick_dict[key]
        except KeyError:
            return []
        if isinstance(value, float) and math.isnan(value):
            return []
        return value

    @property
    def order_book_id(self):
        return self._instrument.order_book_id

    @property
    def instrument(self):
        return self._instrument

    @property
    def datetime(self):
        try:
            value = self._tick_dict["datetime"]
        except KeyError:
            return datetime.datetime.min
        if isinstance(value, datetime.datetime):
            return value
        if isinstance(value, numbers.Integral):
            # millisecond datetime numbers have 17 digits, datetime numbers 14
            return convert_ms_int_to_datetime(value) if value >= 10 ** 16 else convert_int_to_datetime(value)
        return datetime.datetime.min

    @property
    def last(self):
        return self._get("last")

    @property
    def open(self):
        return self._get("open")

    @property
    def high(self):
        return self._get("high")

    @property
    def low(self):
        return self._get("low")

    @property
    def prev_close(self):
        return self._get("prev_close")

    @property
    def prev_settlement(self):
        return self._get("prev_settlement")

    @property
    def limit_up(self):
        return self._get("limit_up")

    @property
    def limit_down(self):
        return self._get("limit_down")

    @property
    def volume(self):
        return self._get("volume")

    @property
    def total_turnover(self):
        return self._get("total_turnover")

    @property
    def open_interest(self):
        return self._get("open_interest")

    @property
    def asks(self):
        return self._list("asks")

    @property
    def bids(self):
        return self._list("bids")

    @property
    def ask_vols(self):
        return self._list("ask_vols")

    @property
    def bid_vols(self):
        return self._list("bid_vols")

    def __repr__(self):
        return "TickObject(order_book_id={!r}, datetime={}, last={})".format(
            self.order_book_id, self.datetime, self.last)
