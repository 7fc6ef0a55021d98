"""Stand-in of the market-data client library ``polmexc`` (not the real client).

The real client reaches the maker's market-data service; this package answers the same calls from a small,
deterministic synthetic market (see ``polmexc._market``): no network, no files, and the same answer for the
same question in every process. It exists so that the plug-in can be built, tested and demonstrated here.

Shapes of the answers (pandas objects; None where there is no data):

- ``get_price`` "1d": index (``order_book_id``, ``date``); columns open, high, low, close, volume,
  total_turnover, limit_up, limit_down, prev_close, and for futures settlement, prev_settlement, open_interest.
  Index limits are NaN. Suspended days have no row.
- ``get_price`` "1m": index (``order_book_id``, ``datetime``), a bar stamped at the end of its minute (240 bars a
  stock day, 09:31-11:30 and 13:01-15:00); columns open, high, low, close, volume, total_turnover, and for futures
  open_interest and ``trading_date`` (datetime64[ns] at midnight). Minute bars carry no limit prices. A request
  covers whole trading dates: a futures trading date includes its night session of the evening before.
- ``get_price`` "tick": one frame indexed by ``datetime`` alone (one id), or by (``order_book_id``, ``datetime``)
  (a list of ids); columns open, last, high, low, prev_close, volume, total_turnover (both cumulative in the day),
  limit_up, limit_down, a1..a5, b1..b5, a1_v..a5_v, b1_v..b5_v, change_rate, and for futures open_interest,
  prev_settlement and trading_date. Ticks are not adjusted.
- Every time stamp is datetime64[ns]. ``fields`` may be a name or a list; an unknown name raises ValueError.
  ``adjust_type``: "none" and "internal" give raw prices, "pre" and "post" adjust stock prices for dividends and
  splits ("pre_volume"/"post_volume" also scale volumes).
- Dates may be given as dates, date-times, Timestamps, texts or YYYYMMDD numbers; a span left open ends at the
  last trading date up to today.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from . import _market as m

__version__ = "2.11.14"

_initialized = False


def init(*args, **kwargs):
    """Marks the client initialised; the stand-in needs no connection."""
    global _initialized
    _initialized = True


def initialized():
    return _initialized


class _Fenji:
    """The client's "fenji" object; the plug-in only registers it with the strategy API."""

    def __repr__(self):
        return "<polmexc.fenji>"


fenji = _Fenji()


class Instrument:
    """A client instrument: its attributes live in ``__dict__`` and nothing else does."""

    def __init__(self, attrs):
        self.__dict__.update(attrs)

    def tick_size(self):
        return m.tick_size_of(self.order_book_id)

    def __repr__(self):
        return "Instrument({})".format(", ".join(f"{k}={v!r}" for k, v in self.__dict__.items()))


# ---------------------------------------------------------------- helpers

def _ids(order_book_ids):
    return [order_book_ids] if isinstance(order_book_ids, str) else list(order_book_ids)


def _span(start_date, end_date):
    end = m.to_day(end_date) if end_date is not None else (
        m.to_day(start_date) if start_date is not None else m.latest_date())
    start = m.to_day(start_date) if start_date is not None else end
    return start, end


def _known(oid):
    if oid not in m.instrument_table():
        raise ValueError(f"invalid order_book_id: {oid!r}")


def _pick_fields(frame, fields, aliases):
    if fields is None:
        return frame
    names = [fields] if isinstance(fields, str) else list(fields)
    source = [aliases.get(f, f) for f in names]
    bad = [f for f, s in zip(names, source) if s not in frame.columns]
    if bad:
        raise ValueError(f"invalid fields: {bad}")
    out = frame[source].copy()
    out.columns = names
    return out


def _flags_frame(oids, start, end, mask_of):
    """One boolean column per id over the trading dates of the span; one id keeps only its listed days."""
    for oid in oids:
        _known(oid)
    days = m.trading_dates(start, end)
    if len(oids) == 1:
        days = days[days.isin(m.life(oids[0]))]
    if not len(days):
        return None
    return pd.DataFrame({oid: mask_of(oid, days) & days.isin(m.life(oid)) for oid in oids},
                        index=pd.DatetimeIndex(days, name="date"))


# ---------------------------------------------------------------- instruments and calendar

def all_instruments(type=None, date=None, market="cn"):
    """Every instrument as a frame (one row each, the attributes as columns); ``type`` a type or a list of
    types, ``date`` keeps those listed on that day."""
    rows = list(m.instrument_table().values())
    if type is not None:
        types = {type} if isinstance(type, str) else set(type)
        rows = [r for r in rows if r["type"] in types]
    if date is not None:
        day = m.date_text(m.to_day(date))
        rows = [r for r in rows if r["listed_date"] <= day and (r["de_listed_date"] == m.NO_DATE
                                                                or r["de_listed_date"] > day)]
    return pd.DataFrame(rows)


def instruments(order_book_ids, market="cn"):
    """One ``Instrument`` (None when unknown) for a text; a list of the known ones for a list."""
    table = m.instrument_table()
    if isinstance(order_book_ids, str):
        attrs = table.get(order_book_ids)
        return None if attrs is None else Instrument(attrs)
    return [Instrument(table[oid]) for oid in order_book_ids if oid in table]


def get_trading_dates(start_date, end_date, market="cn"):
    """Trading dates of the span, both ends included, ascending, as ``datetime.date``."""
    return [d.date() for d in m.trading_dates(start_date, end_date)]


def get_previous_trading_date(date, n=1, market="cn"):
    cal = m.calendar()
    return cal[max(cal.searchsorted(m.to_day(date)) - n, 0)].date()


def get_next_trading_date(date, n=1, market="cn"):
    cal = m.calendar()
    return cal[min(cal.searchsorted(m.to_day(date), side="right") + n - 1, len(cal) - 1)].date()


def get_trading_hours(order_book_id, date=None, expected_fmt="str", frequency="tick", market="cn"):
    """Session hours as text: "tick" gives the sessions ("09:30-11:30,13:00-15:00", as the instrument's
    ``trading_hours``), "1m" the minute-bar stamps ("09:31-11:30,13:01-15:00"). None for an unknown id."""
    if order_book_id not in m.instrument_table():
        return None
    hours = m.hours_of(order_book_id)
    return hours if frequency == "tick" else m.minute_hours(hours)


# ---------------------------------------------------------------- prices

_ADJUST_TYPES = ("none", "internal", "pre", "post", "pre_volume", "post_volume")


def _adjusted(oid, arrays, rows, day_factor, adjust_type, price_columns):
    """Columns of the rows `rows` of `arrays`, adjusted as asked (only stocks have corporate actions)."""
    out = {k: np.asarray(arrays[k])[rows] for k in arrays if k not in ("factor", "final", "events", "dates")}
    if adjust_type in ("none", "internal") or not m.is_stock(oid):
        return out
    final = m.daily(oid)["final"]
    scale = (final / day_factor) if adjust_type.startswith("pre") else (1.0 / day_factor)
    for k in price_columns:
        if k in out:
            out[k] = np.round(out[k] * scale, 4)
    if adjust_type.endswith("_volume"):
        out["volume"] = np.round(out["volume"] / scale)
    return out


def _day_frame(oid, start, end, adjust_type):
    bars = m.daily(oid)
    dates = bars["dates"]
    i, j = np.searchsorted(dates, start.value), np.searchsorted(dates, end.value, side="right")
    if i >= j:
        return None
    rows = np.arange(i, j)
    factor = bars["factor"][rows] if "factor" in bars else 1.0
    cols = _adjusted(oid, bars, rows, factor, adjust_type, m.PRICE_COLUMNS)
    names = m.FUTURE_DAY_COLUMNS if "settlement" in cols else m.DAY_COLUMNS
    index = pd.MultiIndex.from_arrays([np.full(j - i, oid, dtype=object), dates[rows].astype(m.NS)],
                                      names=["order_book_id", "date"])
    return pd.DataFrame({k: cols[k] for k in names}, index=index)


def _intraday(oid, start, end, adjust_type, source, price_columns):
    days = m.trading_dates(start, end)
    parts, factors = [], []
    for day in days:
        piece = source(oid, day)
        if piece is not None:
            parts.append(piece)
            found = m.day_row(oid, day) if m.is_stock(oid) else None
            factors.append(np.full(len(piece["datetime"]), found[0]["factor"][found[1]] if found else 1.0))
    if not parts:
        return None
    arrays = {k: np.concatenate([p[k] for p in parts]) for k in parts[0]}
    rows = np.arange(len(arrays["datetime"]))
    cols = _adjusted(oid, arrays, rows, np.concatenate(factors), adjust_type, price_columns)
    stamps = cols.pop("datetime").astype(m.NS)
    if "trading_date" in cols:
        cols["trading_date"] = cols["trading_date"].astype(m.NS)
    return stamps, cols


def _minute_frame(oid, start, end, adjust_type):
    got = _intraday(oid, start, end, adjust_type, m.minute_bars, ("open", "high", "low", "close"))
    if got is None:
        return None
    stamps, cols = got
    index = pd.MultiIndex.from_arrays([np.full(len(stamps), oid, dtype=object), stamps],
                                      names=["order_book_id", "datetime"])
    return pd.DataFrame(cols, index=index)


def _tick_frame(oid, start, end):
    got = _intraday(oid, start, end, "none", m.ticks, ())
    if got is None:
        return None
    stamps, cols = got
    if "trading_date" in cols:  # the client puts the trading date first in futures ticks
        cols = {"trading_date": cols.pop("trading_date"), **cols}
    return pd.DataFrame(cols, index=pd.DatetimeIndex(stamps, name="datetime"))


def get_price(order_book_ids, start_date=None, end_date=None, frequency="1d", fields=None, adjust_type="pre",
              skip_suspended=False, expect_df=True, time_slice=None, market="cn", **kwargs):
    """Bars ("1d", "1m") or ticks ("tick") of one id or a list of ids; None when there are none.

    Spans are whole trading dates. Unknown ids give no rows; an unknown frequency, adjust type or field
    raises ValueError."""
    if adjust_type not in _ADJUST_TYPES:
        raise ValueError(f"invalid adjust_type: {adjust_type!r}")
    if frequency not in ("1d", "1m", "tick"):
        raise ValueError(f"unsupported frequency: {frequency!r}")
    start, end = _span(start_date, end_date)
    oids = _ids(order_book_ids)
    frames = []
    for oid in oids:
        if oid not in m.instrument_table():
            continue
        if frequency == "1d":
            frame = _day_frame(oid, start, end, adjust_type)
        elif frequency == "1m":
            frame = _minute_frame(oid, start, end, adjust_type)
        else:
            frame = _tick_frame(oid, start, end)
            if frame is not None and not isinstance(order_book_ids, str):
                frame = pd.concat({oid: frame}, names=["order_book_id"])
        if frame is not None:
            frames.append(frame)
    if not frames:
        return None
    frame = frames[0] if len(frames) == 1 else pd.concat(frames)
    aliases = {"ClosingPx": "last" if frequency == "tick" else "close"}
    return _pick_fields(frame, fields, aliases)


def get_open_auction_info(order_book_ids, start_date=None, end_date=None, fields=None, market="cn"):
    """The opening call auction of each trading day: index (``order_book_id``, ``datetime``) stamped 09:25 for
    stocks and funds, 20:59 of the evening before for futures with a night session (08:59 or 09:29 without)."""
    start, end = _span(start_date, end_date)
    frames = []
    for oid in _ids(order_book_ids):
        if oid not in m.instrument_table():
            continue
        bars = m.daily(oid)
        dates = bars["dates"]
        i, j = np.searchsorted(dates, start.value), np.searchsorted(dates, end.value, side="right")
        if i >= j:
            continue
        days = pd.DatetimeIndex(dates[i:j].astype(m.NS))
        if m.instrument_table()[oid]["type"] == "Future":
            stamps = np.array([m.session_minutes(oid, d)[0][0] - m.MINUTE for d in days])
        else:
            stamps = days.asi8 + (9 * 60 + 25) * m.MINUTE
        gen = m.rng(oid, start.value, end.value, "auction")
        price = bars["open"][i:j]
        lot = 1 if "prev_settlement" in bars else 100
        volume = np.round(bars["volume"][i:j] * gen.uniform(0.005, 0.03, j - i) / lot) * lot
        cols = dict(open=price, last=price, high=price, low=price, prev_close=bars["prev_close"][i:j],
                    limit_up=bars["limit_up"][i:j], limit_down=bars["limit_down"][i:j], volume=volume,
                    total_turnover=np.round(volume * price, 2))
        if "prev_settlement" in bars:
            cols["prev_settlement"] = bars["prev_settlement"][i:j]
        cols.update(m.quotes(gen, price, m.tick_size_of(oid), lot))
        index = pd.MultiIndex.from_arrays([np.full(j - i, oid, dtype=object), stamps.astype(m.NS)],
                                          names=["order_book_id", "datetime"])
        frames.append(pd.DataFrame(cols, index=index))
    if not frames:
        return None
    return _pick_fields(pd.concat(frames) if len(frames) > 1 else frames[0], fields, {})


# ---------------------------------------------------------------- flags

def is_suspended(order_book_ids, start_date=None, end_date=None, market="cn"):
    """Suspension flags: index ``date`` (trading dates), one boolean column per id. Without dates the span runs
    from the listing (or 2005-01-04) to the last trading date up to today. One id: only its listed days; None
    when none. An unknown id or a start after the end raises ValueError."""
    oids = _ids(order_book_ids)
    if start_date is None and end_date is None:
        alive = m.life(oids[0]) if oids[0] in m.instrument_table() else None
        start, end = (alive[0] if alive is not None and len(alive) else m.CAL_START), m.latest_date()
    else:
        start, end = _span(start_date, end_date)
    if start > end:
        raise ValueError("start_date is later than end_date")
    return _flags_frame(oids, start, end, lambda oid, days: m.is_stock(oid) & m.suspended_mask(oid, days))


def is_st_stock(order_book_ids, start_date=None, end_date=None, market="cn"):
    """Special-treatment flags shaped like ``is_suspended``'s answer; False for anything but such stocks."""
    start, end = _span(start_date, end_date)
    if start > end:
        raise ValueError("start_date is later than end_date")
    return _flags_frame(_ids(order_book_ids), start, end, lambda oid, days: m.st_mask(oid, days))


def _is_st_stock(order_book_id, date):
    """One special-treatment flag of one day."""
    return bool(m.st_mask(order_book_id, pd.DatetimeIndex([m.to_day(date)]))[0])


# ---------------------------------------------------------------- corporate actions

def get_dividend(order_book_id, start_date=None, end_date=None, adjusted=False, market="cn"):
    """Cash dividends, indexed by ``declaration_announcement_date`` (27 trading days before the ex-date);
    columns book_closure_date, ex_dividend_date, payable_date (datetime64[ns]), dividend_cash_before_tax (per
    ``round_lot`` shares) and round_lot. ``adjusted`` divides amounts by the splits that came later."""
    if order_book_id not in m.STOCKS:
        return None
    events = m.daily(order_book_id)["events"]
    cal = m.calendar()
    rows = []
    for ex, _, cash, _, _ in events:
        if cash <= 0:
            continue
        later = np.prod([r for e, r, c, _, _ in events if e > ex and c == 0]) if adjusted else 1.0
        pos = cal.searchsorted(ex)
        rows.append(dict(declaration_announcement_date=cal[pos - 27], book_closure_date=cal[pos - 1],
                         ex_dividend_date=ex, payable_date=ex, dividend_cash_before_tax=round(cash * 10 / later, 4),
                         round_lot=10.0))
    frame = pd.DataFrame(rows)
    if frame.empty:
        return None
    if start_date is not None or end_date is not None:
        start, end = _span(start_date, end_date)
        frame = frame[(frame.ex_dividend_date >= start) & (frame.ex_dividend_date <= end)]
    frame = frame.set_index("declaration_announcement_date")
    for col in ("book_closure_date", "ex_dividend_date", "payable_date"):
        frame[col] = frame[col].astype(m.NS)
    frame.index = frame.index.astype(m.NS)
    return None if frame.empty else frame


def get_split(order_book_id, start_date=None, end_date=None, market="cn"):
    """Share splits, indexed by ``ex_dividend_date``; columns split_coefficient_from, split_coefficient_to,
    book_closure_date, payable_date and cum_factor."""
    if order_book_id not in m.SPLITS:
        return None
    rows = [(ex, frm, to) for ex, _, _, frm, to in m.daily(order_book_id)["events"] if frm is not None]
    index = pd.DatetimeIndex([r[0] for r in rows], name="ex_dividend_date").astype(m.NS)
    cal = m.calendar()
    frame = pd.DataFrame(dict(split_coefficient_from=[r[1] for r in rows], split_coefficient_to=[r[2] for r in rows],
                              book_closure_date=[cal[cal.searchsorted(r[0]) - 1] for r in rows],
                              payable_date=[r[0] for r in rows],
                              cum_factor=np.cumprod([r[2] / r[1] for r in rows])), index=index)
    frame["book_closure_date"] = frame["book_closure_date"].astype(m.NS)
    frame["payable_date"] = frame["payable_date"].astype(m.NS)
    return frame


def get_share_transformation(predecessor=None, market="cn"):
    """Share transformations, rows numbered from 0: predecessor, successor, effective_date,
    share_conversion_ratio, predecessor_delisted, event. None when the id has none."""
    rows = [dict(predecessor=p, successor=s, effective_date=pd.Timestamp(d).as_unit("ns"),
                 share_conversion_ratio=r, predecessor_delisted=True, event="merger")
            for p, s, r, d in m.TRANSFORMATIONS if predecessor in (None, p)]
    return pd.DataFrame(rows) if rows else None


# ---------------------------------------------------------------- rates and futures terms

_TENORS = ("0S", "1M", "2M", "3M", "6M", "9M", "1Y", "2Y", "3Y", "4Y", "5Y", "6Y", "7Y", "8Y", "9Y", "10Y",
           "15Y", "20Y", "30Y", "40Y", "50Y")


def _tenor_years(tenor):
    return 0.0 if tenor == "0S" else float(tenor[:-1]) / (12.0 if tenor[-1] == "M" else 1.0)


def get_yield_curve(start_date=None, end_date=None, tenor=None, market="cn"):
    """Treasury yields (decimal fractions), index ``date`` (trading dates), one column per tenor ("0S",
    "1M", ... "50Y"); ``tenor`` a tenor or a list of them. None for a span without trading dates."""
    start, end = _span(start_date, end_date)
    days = m.trading_dates(start, end)
    if not len(days):
        return None
    years = (days - m.CAL_START).days.to_numpy() / 365.25
    level = 0.025 + 0.01 * np.sin(2 * np.pi * years / 9.0)
    frame = pd.DataFrame({t: np.round(level + 0.012 * (1 - np.exp(-_tenor_years(t) / 3.0)), 6) for t in _TENORS},
                         index=pd.DatetimeIndex(days, name="date"))
    if tenor is not None:
        names = [tenor] if isinstance(tenor, str) else list(tenor)
        if set(names) - set(_TENORS):
            raise ValueError(f"invalid tenor: {tenor!r}")
        frame = frame[names]
    return frame


def _future_terms(oid):
    d = m.instrument_table().get(oid)
    if d is None or d["type"] != "Future":
        return None
    return m.FUTURES[d["underlying_symbol"]]


def future_commission_margin(order_book_ids=None, fields=None, hedge_flag="speculation", market="cn"):
    """Current commission and margin terms of futures: one row per contract with order_book_id,
    commission_type ("by_money" or "by_volume"), open/close/close_today commission ratios, long and short margin
    ratios and hedge_flag. None when no id is a future."""
    if hedge_flag not in ("speculation", "hedge", "arbitrage"):
        raise ValueError(f"invalid hedge_flag: {hedge_flag!r}")
    oids = [k for k, v in m.instrument_table().items() if v["type"] == "Future"] if order_book_ids is None \
        else _ids(order_book_ids)
    rows = []
    for oid in oids:
        terms = _future_terms(oid)
        if terms is None:
            continue
        kind, open_, close, today = terms[9]
        margin = terms[8] - (0.02 if hedge_flag == "hedge" else 0.0)
        rows.append(dict(order_book_id=oid, commission_type=kind, open_commission_ratio=open_,
                         close_commission_ratio=close, close_commission_today_ratio=today,
                         long_margin_ratio=margin, short_margin_ratio=margin, hedge_flag=hedge_flag))
    if not rows:
        return None
    return _pick_fields(pd.DataFrame(rows), fields, {})


def get_dominant_future(underlying_symbol, start_date=None, end_date=None, rule=0, rank=1, market="cn"):
    """The dominant contract of each trading date of the span: a series named "dominant" indexed by ``date``;
    None when the span has none. Date-times count by their calendar date."""
    if underlying_symbol not in m.FUTURES:
        return None
    start, end = _span(start_date, end_date)
    cal = m.calendar()
    i, j = cal.searchsorted(start), cal.searchsorted(end, side="right")
    dom = m.dominants(underlying_symbol)[i:j]
    keep = dom != None  # noqa: E711
    if not keep.any():
        return None
    return pd.Series(dom[keep].astype(str), index=pd.DatetimeIndex(cal[i:j][keep], name="date"), name="dominant")


# namespaces of the client; imported last since they call back into this module
from . import client, fund, futures, share  # noqa: E402,F401
from .share.errors import PermissionDenied  # noqa: E402,F401
