"""Futures namespace of the ``polmexc`` stand-in (not the real client): dominant contracts and the daily
trading parameters (margins and commissions) of contracts."""

import numpy as np
import pandas as pd

from . import _market as m

PARAMETER_FIELDS = ["long_margin_ratio", "short_margin_ratio", "commission_type", "open_commission",
                    "close_commission", "close_commission_today"]


def get_dominant(underlying_symbol, start_date=None, end_date=None, rule=0, rank=1, market="cn"):
    """Same answer as ``polmexc.get_dominant_future``."""
    from . import get_dominant_future
    return get_dominant_future(underlying_symbol, start_date, end_date, rule, rank, market)


def get_contracts(underlying_symbol, date=None, market="cn"):
    """Ids of the contracts of `underlying_symbol` trading on `date` (default: the last trading date)."""
    day = m.to_day(date) if date is not None else m.latest_date()
    return sorted(k for k, (und, listed, maturity, *_) in m.contracts().items()
                  if und == underlying_symbol and listed <= day <= maturity)


def get_trading_parameters(order_book_ids, start_date=None, end_date=None, fields=None, market="cn"):
    """Margins and commissions of each trading date: index (``order_book_id``, ``trading_date``), columns
    long_margin_ratio, short_margin_ratio, commission_type ("by_money"/"by_volume"), open_commission,
    close_commission, close_commission_today. Margins rise by 0.02 in the week before May 1 and Oct 1;
    money-based commissions are 20% lower from 2020. None when no id is a future or the span has no day."""
    if start_date is None and end_date is None:
        start = end = m.latest_date()
    else:
        start, end = (m.to_day(start_date if start_date is not None else end_date),
                      m.to_day(end_date if end_date is not None else start_date))
    frames = []
    for oid in ([order_book_ids] if isinstance(order_book_ids, str) else list(order_book_ids)):
        d = m.instrument_table().get(oid)
        if d is None or d["type"] != "Future":
            continue
        days = m.life(oid)
        days = days[(days >= start) & (days <= end)]
        if not len(days):
            continue
        terms = m.FUTURES[d["underlying_symbol"]]
        kind, open_, close, today = terms[9]
        busy = ((days.month == 4) | (days.month == 9)) & (days.day >= 24)
        margin = np.round(terms[8] + 0.02 * busy, 4)
        cut = np.where((days >= pd.Timestamp("2020-01-01")) & (kind == "by_money"), 0.8, 1.0)
        index = pd.MultiIndex.from_arrays([np.full(len(days), oid, dtype=object), days.astype(m.NS)],
                                          names=["order_book_id", "trading_date"])
        frames.append(pd.DataFrame(dict(long_margin_ratio=margin, short_margin_ratio=margin,
                                        commission_type=np.full(len(days), kind, dtype=object),
                                        open_commission=open_ * cut, close_commission=close * cut,
                                        close_commission_today=today * cut), index=index))
    if not frames:
        return None
    frame = pd.concat(frames) if len(frames) > 1 else frames[0]
    if fields is not None:
        names = [fields] if isinstance(fields, str) else list(fields)
        if set(names) - set(PARAMETER_FIELDS):
            raise ValueError(f"invalid fields: {fields!r}")
        frame = frame[names]
    return frame
