"""Stand-in of the engine's bar object, for tests and the demo."""

import math

from orvanta.model.tick import NANDict
from orvanta.utils.datetime_func import convert_int_to_datetime

_NAN = float("nan")


class BarObject:
    """A bar of one instrument over a bar record (a numpy record or a dictionary).

    Fields read as attributes or items; a field the record lacks reads NaN (None for ``datetime``);
    ``last`` is the close. ``isnan`` tells a bar without data.
    """

    def __init__(self, instrument, data):
        self._instrument = instrument
        self._data = data

    def _names(self):
        dtype = getattr(self._data, "dtype", None)
        if dtype is not None and dtype.names is not None:
            return dtype.names
        return self._data.keys() if hasattr(self._data, "keys") else ()

    def __getitem__(self, name):
        if name in self._names():
            return self._data[name]
        raise KeyError(name)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        if name == "last":
            name = "close"
        if name in self._names():
            value = self._data[name]
            if name == "datetime" and not hasattr(value, "year"):
                return convert_int_to_datetime(value)
            return value
        if name == "datetime":
            return None
        return _NAN

    @property
    def order_book_id(self):
        return self._instrument.order_book_id

    @property
    def instrument(self):
        return self._instrument

    @property
    def isnan(self):
        close = self.close
        return close is None or (isinstance(close, float) and math.isnan(close))

    def __repr__(self):
        return "BarObject(order_book_id={!r}, datetime={}, close={})".format(
            getattr(self._instrument, "order_book_id", None), self.datetime, self.close)


class BarDict:
    """The bars of one bar event, by order_book_id, read from the data proxy on first use."""

    def __init__(self, data_proxy, dt, frequency):
        self._data_proxy = data_proxy
        self._dt = dt
        self._frequency = frequency
        self._cache = {}

    @property
    def dt(self):
        return self._dt

    def __getitem__(self, order_book_id):
        try:
            return self._cache[order_book_id]
        except KeyError:
            pass
        bar = self._data_proxy.get_bar(order_book_id, self._dt, self._frequency)
        if bar is None:
            bar = BarObject(self._data_proxy.instrument(order_book_id), NANDict)
        self._cache[order_book_id] = bar
        return bar

    def __contains__(self, order_book_id):
        return not self[order_book_id].isnan
