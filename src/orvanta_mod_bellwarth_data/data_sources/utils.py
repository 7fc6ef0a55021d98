"""Field types of the local minute-bar files, by instrument type."""

import numpy as np


class FieldTypes:
    """The record type of one instrument type's minute bars.

    ``types[name]`` answers the element type of a field (``KeyError`` for a field the type lacks);
    ``types.dtype`` is the whole record type.
    """

    __slots__ = ("dtype",)

    def __init__(self, fields):
        self.dtype = np.dtype(fields)

    def __getitem__(self, name):
        return self.dtype[name]

    def __contains__(self, name):
        return name in self.dtype.names

    def __repr__(self):
        return f"FieldTypes({self.dtype!r})"


_PRICE = np.float64
_COMMON = [
    ("datetime", np.uint64),
    ("open", _PRICE),
    ("high", _PRICE),
    ("low", _PRICE),
    ("close", _PRICE),
    ("volume", np.float64),
    ("total_turnover", np.float64),
    ("limit_up", _PRICE),
    ("limit_down", _PRICE),
]
_FUTURE = _COMMON + [
    ("open_interest", np.float64),
    ("settlement", _PRICE),
    ("prev_settlement", _PRICE),
    ("trading_date", np.uint32),
]
_FUND = _COMMON + [
    ("acc_net_value", np.float64),
    ("unit_net_value", np.float64),
    ("discount_rate", np.float64),
]

DTYPE_MAP = {
    "CS": FieldTypes(_COMMON),
    "INDX": FieldTypes(_COMMON),
    "Future": FieldTypes(_FUTURE),
    "ETF": FieldTypes(_FUND),
    "LOF": FieldTypes(_FUND),
}
