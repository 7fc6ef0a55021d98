"""Fund namespace of the ``polmexc`` stand-in (not the real client): two public funds, "000001" and "110011",
with deterministic net values, holdings, allocations, dividends, splits, managers, ratings and unit changes.
Unknown ids answer None; dates left open mean the last trading date up to today."""

from functools import lru_cache

import numpy as np
import pandas as pd

from . import _market as m

NAV_FIELDS = ["acc_net_value", "unit_net_value", "subscribe_status", "redeem_status", "change_rate"]

# id: symbol, fund type, established, managers (name, start, end); splits (ex date, ratio); dividend month
FUNDS = {
    "000001": ("Bellwarth Growth Mixed", "Hybrid", "2005-03-15",
               (("Chen Ming", "2005-03-15", "2016-08-31"), ("Li Hua", "2016-09-01", None)), (), 12),
    "110011": ("Harbour Blue Chip Equity", "Stock", "2009-06-16",
               (("Zhao Lei", "2009-06-16", None),), (("2015-05-20", 1.5),), None),
}


def _attrs(oid):
    symbol, kind, established, managers, _, _ = FUNDS[oid]
    return dict(order_book_id=oid, symbol=symbol, fund_type=kind, establishment_date=established,
                listed_date=established, de_listed_date=m.NO_DATE, type="PublicFund", exchange="",
                round_lot=1.0, latest_manager=managers[-1][0])


def _day(date):
    return m.to_day(date) if date is not None else m.latest_date()


def _month_ends(oid, date, months):
    """Ends of the given months from the fund's establishment up to `date`."""
    start, end = pd.Timestamp(FUNDS[oid][2]), _day(date)
    ends = [pd.Timestamp(y, mo, 1) + pd.offsets.MonthEnd(0) for y in range(start.year, end.year + 1) for mo in months]
    return pd.DatetimeIndex([e for e in ends if start <= e <= end], name="date").astype(m.NS)


def _report_dates(oid, date):
    return _month_ends(oid, date, (3, 6, 9, 12))


def all_instruments(date=None, market="cn"):
    rows = [_attrs(oid) for oid in FUNDS]
    if date is not None:
        rows = [r for r in rows if r["establishment_date"] <= m.date_text(_day(date))]
    return pd.DataFrame(rows)


def instruments(order_book_ids, market="cn"):
    from . import Instrument
    if isinstance(order_book_ids, str):
        return Instrument(_attrs(order_book_ids)) if order_book_ids in FUNDS else None
    return [Instrument(_attrs(oid)) for oid in order_book_ids if oid in FUNDS]


@lru_cache(maxsize=None)
def _dividends(oid):
    month = FUNDS[oid][5]
    if month is None:
        return pd.DataFrame(columns=["ex_dividend_date", "dividend_before_tax"])
    start = pd.Timestamp(FUNDS[oid][2]).year + 1
    ex = [m.on_or_after(pd.Timestamp(y, month, 10)) for y in range(start, 2026)]
    cash = np.round(m.rng(oid, "fund dividends").uniform(0.02, 0.08, len(ex)), 4)
    return pd.DataFrame(dict(ex_dividend_date=pd.DatetimeIndex(ex).astype(m.NS), dividend_before_tax=cash))


@lru_cache(maxsize=None)
def _nav(oid):
    days = m.trading_dates(FUNDS[oid][2], m.CAL_END)
    worth = m._walk(m.rng(oid, "nav"), len(days), 1.0, 0.01, 0.08)
    ratio = np.ones(len(days))
    for ex, r in FUNDS[oid][4]:
        ratio[days >= pd.Timestamp(ex)] *= r
    div = _dividends(oid)
    paid = np.zeros(len(days))
    for ex, cash in zip(div["ex_dividend_date"], div["dividend_before_tax"]):
        paid[days >= ex] += cash
    unit = np.round(worth / ratio - paid, 4)
    return days, unit, np.round(worth + paid, 4)


def get_nav(order_book_ids, start_date=None, end_date=None, fields=None, market="cn"):
    """Daily net values: index (``order_book_id``, ``datetime``), columns of ``NAV_FIELDS``."""
    frames = []
    for oid in ([order_book_ids] if isinstance(order_book_ids, str) else list(order_book_ids)):
        if oid not in FUNDS:
            continue
        days, unit, acc = _nav(oid)
        start = m.to_day(start_date) if start_date is not None else days[0]
        keep = (days >= start) & (days <= _day(end_date))
        if not keep.any():
            continue
        change = np.r_[0.0, unit[1:] / unit[:-1] - 1][keep]
        index = pd.MultiIndex.from_arrays([np.full(keep.sum(), oid, dtype=object), days[keep]],
                                          names=["order_book_id", "datetime"])
        frames.append(pd.DataFrame(dict(acc_net_value=acc[keep], unit_net_value=unit[keep],
                                        subscribe_status="Open", redeem_status="Open",
                                        change_rate=np.round(change, 6)), index=index))
    if not frames:
        return None
    frame = pd.concat(frames) if len(frames) > 1 else frames[0]
    if fields is not None:
        names = [fields] if isinstance(fields, str) else list(fields)
        if set(names) - set(NAV_FIELDS):
            raise ValueError(f"invalid fields: {fields!r}")
        frame = frame[names]
    return frame


def get_holdings(order_book_id, date=None, market="cn"):
    """Stock holdings of the last report up to `date`: index ``date``; columns order_book_id, symbol, type,
    weight, shares, market_value."""
    if order_book_id not in FUNDS or not len(reports := _report_dates(order_book_id, date)):
        return None
    report = reports[-1]
    held = [oid for oid in m.STOCKS if m.life(oid)[0] <= report <= m.life(oid)[-1]]
    gen = m.rng(order_book_id, report.value, "holdings")
    weight = np.round(gen.dirichlet(np.ones(len(held))) * 0.8, 4)
    value = np.round(weight * 5e8, 2)
    return pd.DataFrame(dict(order_book_id=held, symbol=[m.STOCKS[o][0] for o in held], type="Stock",
                             weight=weight, shares=np.round(value / 10.0, -2), market_value=value),
                        index=pd.DatetimeIndex([report] * len(held), name="date"))


def get_asset_allocation(order_book_id, date=None, market="cn"):
    """Asset allocation of the last report up to `date`: index ``date``; columns stock, bond, fund, cash,
    other (fractions) and net_asset."""
    if order_book_id not in FUNDS or not len(reports := _report_dates(order_book_id, date)):
        return None
    report = reports[-1]
    stock, bond, cash = m.rng(order_book_id, report.value, "allocation").dirichlet([8, 2, 1])
    return pd.DataFrame(dict(stock=[round(stock, 4)], bond=[round(bond, 4)], fund=[0.0], cash=[round(cash, 4)],
                             other=[0.0], net_asset=[6.25e8]), index=pd.DatetimeIndex([report], name="date"))


def get_dividend(order_book_id, market="cn"):
    """Dividends: index ``ex_dividend_date``; columns book_closure_date, payable_date, dividend_before_tax
    (per unit)."""
    if order_book_id not in FUNDS or _dividends(order_book_id).empty:
        return None
    div = _dividends(order_book_id).set_index("ex_dividend_date")
    return div.assign(book_closure_date=div.index - pd.Timedelta(days=1),
                      payable_date=div.index + pd.Timedelta(days=2))[
        ["book_closure_date", "payable_date", "dividend_before_tax"]]


def get_split(order_book_id, market="cn"):
    """Unit splits: index ``ex_dividend_date``; column split_ratio (new units per old unit)."""
    if order_book_id not in FUNDS or not FUNDS[order_book_id][4]:
        return None
    splits = FUNDS[order_book_id][4]
    return pd.DataFrame(dict(split_ratio=[r for _, r in splits]),
                        index=pd.DatetimeIndex([d for d, _ in splits], name="ex_dividend_date").astype(m.NS))


def get_manager(order_book_ids, market="cn"):
    """Managers: index ``order_book_id``; columns name, title, start_date, end_date (missing while in office)."""
    rows = [dict(order_book_id=oid, name=name, title="Fund manager", start_date=start, end_date=end)
            for oid in ([order_book_ids] if isinstance(order_book_ids, str) else order_book_ids) if oid in FUNDS
            for name, start, end in FUNDS[oid][3]]
    return pd.DataFrame(rows).set_index("order_book_id") if rows else None


def get_ratings(order_book_id, date=None, market="cn"):
    """Yearly ratings up to `date` (1 to 5 stars by four agencies): index ``date``; columns zs, sh3, sh5,
    jajx."""
    if order_book_id not in FUNDS:
        return None
    days = _month_ends(order_book_id, date, (12,))
    if not len(days):
        return None
    gen = m.rng(order_book_id, "ratings")
    stars = gen.integers(1, 6, (len(m.calendar()) // 200, 4))[:len(days)]
    return pd.DataFrame(stars, columns=["zs", "sh3", "sh5", "jajx"], index=days)


def get_units_change(order_book_id, date=None, market="cn"):
    """Half-yearly unit changes up to `date`: index ``date``; columns subscribe_units, redeem_units, units."""
    if order_book_id not in FUNDS:
        return None
    days = _month_ends(order_book_id, date, (6, 12))
    if not len(days):
        return None
    gen = m.rng(order_book_id, "units")
    size = len(m.calendar()) // 100
    sub, red = (np.round(gen.uniform(1e7, 1e8, size)[:len(days)], -3) for _ in range(2))
    return pd.DataFrame(dict(subscribe_units=sub, redeem_units=red, units=5e8 + np.cumsum(sub - red)),
                        index=days)
