"""Resampling of 1-minute bars written plainly in NumPy: the oracle of the resampler's tests and the
reference its benchmark times. Each rule goes through NumPy's own indexing and `reduceat`."""

import numpy as np

REFERENCE_RULES = {
    "datetime": "last", "open": "first", "close": "last", "high": np.maximum, "low": np.minimum,
    "limit_up": "first", "limit_down": "first", "total_turnover": np.add, "volume": np.add,
    "acc_net_value": "last", "unit_net_value": "last", "discount_rate": "last", "settlement": "last",
    "prev_settlement": "last", "open_interest": "last", "basis_spread": "last", "trading_date": "last",
}


def result_dtype(bars, fields):
    if fields is None:
        return bars.dtype
    names = [fields] if isinstance(fields, str) else list(fields)
    return np.dtype([(name, bars.dtype[name]) for name in names])


def fill(bars, fields, starts, kept):
    result = np.empty(len(starts), dtype=result_dtype(bars, fields))
    if len(starts) == 0:
        return result
    for name in result.dtype.names:
        rule = REFERENCE_RULES[name]
        column = bars[name][:kept]
        if isinstance(rule, str) and rule == "last":
            result[name][:-1] = column[starts[1:] - 1]
            result[name][-1] = column[kept - 1]
        elif isinstance(rule, str) and rule == "first":
            result[name] = column[starts]
        else:
            result[name] = rule.reduceat(column, starts)
    return result[fields] if isinstance(fields, str) else result


def ref_simple(bars, fields, r, include_last=True):
    n = len(bars)
    length = (n + r - 1) // r if include_last else n // r
    kept = n if include_last else length * r
    return fill(bars, fields, np.arange(0, length * r, r, dtype=np.intp), kept)


def ref_future(bars, fields, r, include_last=True):
    x = bars["datetime"] % np.uint64(1000000)
    clock = ((x // np.uint64(10000)) * np.uint64(60) + (x % np.uint64(10000)) // np.uint64(100)).astype(np.int64)
    minutes = clock - clock[0]
    minutes[minutes < 0] += 1440
    last = int(minutes[-1])
    starts = np.unique(np.searchsorted(minutes, np.arange(0, last + 1, r), side="left"))
    kept = len(bars)
    if not include_last and (last + 1) % r != 0:
        kept = int(starts[-1])
        starts = starts[:-1]
    return fill(bars, fields, starts, kept)
