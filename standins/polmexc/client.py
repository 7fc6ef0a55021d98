"""Connection object of the ``polmexc`` stand-in (not the real client).

``get_client().execute("get_tickbar", order_book_id, start_date, end_date, fields, market)`` is the raw tick
request. Its answer is a list: empty when the span has no ticks, else one pair ``(order_book_id, columns)``
where ``columns`` maps each requested field to the positional arguments of ``numpy.frombuffer``:
``(raw bytes, dtype text)``. ``date`` and ``time`` are "<u4" (date number YYYYMMDD and time number HHMMSSmmm),
every other field "<f8" (prices unscaled; ``open_interest`` 0.0 for instruments without it). So
``numpy.frombuffer(*columns[name])`` gives a field's values in time order.
"""

import numpy as np
import pandas as pd

from . import _market as m

TICK_FIELDS = (["date", "time", "last", "high", "low", "volume", "open_interest", "total_turnover"]
               + [f"{side}{i}" for i in m.LEVELS for side in "ab"]
               + [f"{side}{i}_v" for i in m.LEVELS for side in "ab"])


class _Client:
    def execute(self, method, *args, **kwargs):
        if method != "get_tickbar":
            raise ValueError(f"unknown method: {method!r}")
        return self._get_tickbar(*args, **kwargs)

    @staticmethod
    def _get_tickbar(order_book_id, start_date, end_date, fields=None, market="cn"):
        fields = TICK_FIELDS if fields is None else list(fields)
        bad = [f for f in fields if f not in TICK_FIELDS]
        if bad:
            raise ValueError(f"invalid fields: {bad}")
        if order_book_id not in m.instrument_table():
            return []
        parts = [t for t in (m.ticks(order_book_id, d) for d in m.trading_dates(start_date, end_date))
                 if t is not None]
        if not parts:
            return []
        stamps = pd.DatetimeIndex(np.concatenate([p["datetime"] for p in parts]))
        n = len(stamps)
        values = dict(date=(stamps.year * 10000 + stamps.month * 100 + stamps.day).to_numpy(),
                      time=(stamps.hour * 10_000_000 + stamps.minute * 100_000 + stamps.second * 1000
                            + stamps.microsecond // 1000).to_numpy())
        columns = {}
        for name in fields:
            if name in values:
                columns[name] = (values[name].astype("<u4").tobytes(), "<u4")
            else:
                col = np.concatenate([p[name] for p in parts]) if name in parts[0] else np.zeros(n)
                columns[name] = (col.astype("<f8").tobytes(), "<f8")
        return [(order_book_id, columns)]


_client = _Client()


def get_client():
    return _client
