"""Stand-in of the engine's instrument model, for tests and the demo."""

import datetime

from orvanta.utils.datetime_func import to_timestamp

_DATE_FIELDS = ("listed_date", "de_listed_date", "maturity_date")


def _to_datetime(value, missing):
    # the data client writes dates as texts, "0000-00-00" where there is none
    if value is None or value in ("", "0000-00-00", "00000000"):
        return missing
    if isinstance(value, datetime.datetime):
        return value
    return to_timestamp(value).to_pydatetime()


class Instrument:
    """An instrument made from the data client's attribute dictionary.

    Every entry becomes an attribute (order_book_id, symbol, type, exchange, underlying_symbol,
    contract_multiplier, trading_hours...); the date fields become date-times (``datetime.min`` for a missing
    listing date, ``datetime.max`` for a missing de-listing or maturity date). ``tick_size()`` asks the getter
    given at construction with the instrument itself, else answers the dictionary's "tick_size".
    """

    def __init__(self, dic, tick_size_getter=None):
        dic = dict(dic)
        # kept aside so that the method ``tick_size`` stays callable
        self._tick_size_value = dic.pop("tick_size", 0.01)
        self.__dict__.update(dic)
        self._tick_size_getter = tick_size_getter
        for name in _DATE_FIELDS:
            if name in dic:
                missing = datetime.datetime.min if name == "listed_date" else datetime.datetime.max
                setattr(self, name, _to_datetime(dic[name], missing))
        if "contract_multiplier" not in dic:
            self.contract_multiplier = 1

    def tick_size(self):
        if self._tick_size_getter is not None:
            return self._tick_size_getter(self)
        return self._tick_size_value

    def __repr__(self):
        return "Instrument(order_book_id={!r}, symbol={!r}, type={!r})".format(
            getattr(self, "order_book_id", None), getattr(self, "symbol", None), getattr(self, "type", None))
