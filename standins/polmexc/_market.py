"""The synthetic market behind the ``polmexc`` stand-in (not the real data client).

Everything here follows from fixed tables and from NumPy generators seeded by the instrument id (and the day),
so that any answer is the same in every process and whatever was asked before. Nothing is read from files or
from the network.

- Calendar: weekdays from 2005-01-04 to 2050-01-01 less a fixed holiday list (Jan 1, May 1-3, Oct 1-7).
- Instruments: five stocks (000002.XSHE has suspended days, 600000.XSHG a special-treatment period,
  688123.XSHG is listed on 2026-09-14, 000005.XSHE was de-listed on 2019-12-26), the index 000001.XSHG, the
  fund 510050.XSHG, futures RB and AU (SHFE, night sessions; AU's runs past midnight) and IF (CFFEX), with
  delivery years 2015-2032, and their continuous ids "RB88", "AU88" and "IF88".
- Day bars: a clipped, mean-reverting log walk per instrument (per underlying for futures). Raw prices carry
  the stock's dividends and splits; "pre" and "post" adjusted prices are derived from the same walk.
- Minute bars of a day: a bridge from the day's open to its close that touches its high and low, with the
  day's volume and turnover spread over the bars, so that minute and day bars agree.
- Ticks: every 30 seconds of each tick session (odd ones at .500 s), sampled from the minute bars.
"""

from __future__ import annotations

import datetime as _dt
import zlib
from functools import lru_cache

import numpy as np
import pandas as pd

NS = "datetime64[ns]"
MINUTE = np.int64(60_000_000_000)
DAY = np.int64(86_400_000_000_000)
CAL_START = pd.Timestamp("2005-01-04")
CAL_END = pd.Timestamp("2050-01-01")
NO_DATE = "0000-00-00"
HOLIDAYS = (101, 501, 502, 503, 1001, 1002, 1003, 1004, 1005, 1006, 1007)  # month * 100 + day

STOCK_HOURS = "09:30-11:30,13:00-15:00"

# id: symbol, listed, de-listed, board, round lot, base price, industry
STOCKS = {
    "000001.XSHE": ("Bellwarth Bank", "1991-04-03", NO_DATE, "MainBoard", 100, 9.0, "Banking"),
    "000002.XSHE": ("Harbour Estate", "1991-01-29", NO_DATE, "MainBoard", 100, 12.0, "Real estate"),
    "000005.XSHE": ("Old Quay Holdings", "1990-12-10", "2019-12-26", "MainBoard", 100, 4.0, "Real estate"),
    "600000.XSHG": ("Eastern Shore Bank", "1999-11-10", NO_DATE, "MainBoard", 100, 10.0, "Banking"),
    "688123.XSHG": ("Lumen Semiconductor", "2026-09-14", NO_DATE, "KSH", 200, 35.0, "Semiconductors"),
}
SUSPENDED = {"000002.XSHE": (("2015-12-18", "2016-07-01"), ("2021-03-15", "2021-03-15"), ("2024-04-08", "2024-04-10"))}
ST_PERIODS = {"600000.XSHG": (("2019-03-01", "2020-06-30"),)}
# ex-dates of splits (from, to shares); yearly cash dividends run from 2008 to 2025 on (month, day)
SPLITS = {"000001.XSHE": (("2016-06-16", 10.0, 12.0),), "600000.XSHG": (("2019-07-25", 10.0, 13.0),)}
DIVIDEND_DAY = {"000001.XSHE": (6, 15), "600000.XSHG": (7, 10)}
TRANSFORMATIONS = (("000005.XSHE", "000001.XSHE", 0.8, "2019-12-26"),)

# id: symbol, type, listed, base price, tick, sigma, round lot
OTHERS = {
    "000001.XSHG": ("SSE Composite", "INDX", "1991-07-15", 1200.0, 0.01, 0.012, 1),
    "510050.XSHG": ("SSE 50 ETF", "ETF", "2005-02-23", 1.0, 0.001, 0.012, 100),
}

# underlying: name, exchange, delivery months, hours, multiplier, tick, base, limit, margin,
#             (commission type, open, close, close today), days before maturity when the dominant rolls
FUTURES = {
    "RB": ("Rebar", "SHFE", (1, 5, 10), "21:00-23:00,09:00-10:15,10:30-11:30,13:30-15:00", 10, 1.0, 3800.0, 0.06,
           0.10, ("by_money", 1e-4, 1e-4, 1e-4), 30),
    "AU": ("Gold", "SHFE", (6, 12), "21:00-02:30,09:00-10:15,10:30-11:30,13:30-15:00", 1000, 0.02, 380.0, 0.06,
           0.08, ("by_volume", 10.0, 10.0, 0.0), 30),
    "IF": ("CSI 300 index futures", "CFFEX", (3, 6, 9, 12), STOCK_HOURS, 300, 0.2, 3500.0, 0.10,
           0.12, ("by_money", 2.3e-5, 2.3e-5, 2.3e-4), 5),
}
DELIVERY_YEARS = range(2015, 2033)

BAR_COLUMNS = ["open", "high", "low", "close", "volume", "total_turnover"]
DAY_COLUMNS = BAR_COLUMNS + ["limit_up", "limit_down", "prev_close"]
FUTURE_DAY_COLUMNS = DAY_COLUMNS + ["settlement", "prev_settlement", "open_interest"]
PRICE_COLUMNS = ("open", "high", "low", "close", "limit_up", "limit_down", "prev_close")
LEVELS = range(1, 6)


# ---------------------------------------------------------------- helpers

def rng(*parts) -> np.random.Generator:
    return np.random.default_rng([zlib.crc32(str(p).encode()) for p in parts])


def to_ts(value) -> pd.Timestamp:
    """A time stamp of nanosecond unit from a date, date-time, text or YYYYMMDD[HHMMSS] number."""
    if isinstance(value, (int, np.integer)) or (isinstance(value, str) and value.isdigit()):
        digits = str(int(value))
        value = f"{digits[:4]}-{digits[4:6]}-{digits[6:8]}"
    ts = pd.Timestamp(value)
    if ts is pd.NaT:
        raise ValueError(f"invalid date: {value!r}")
    return ts.as_unit("ns")


def to_day(value) -> pd.Timestamp:
    return to_ts(value).normalize()


def tick_round(x, tick, how=np.round):
    digits = 0 if tick >= 1 else len(repr(tick).split(".")[1])
    return np.round(how(np.asarray(x, dtype=float) / tick) * tick, digits)


def date_text(ts) -> str:
    return pd.Timestamp(ts).strftime("%Y-%m-%d")


def frozen(arrays: dict) -> dict:
    for a in arrays.values():
        if isinstance(a, np.ndarray):
            a.setflags(write=False)
    return arrays


# ---------------------------------------------------------------- calendar

@lru_cache(maxsize=None)
def calendar() -> pd.DatetimeIndex:
    days = pd.date_range(CAL_START, CAL_END, freq="B").astype(NS)
    return pd.DatetimeIndex(days[~np.isin(days.month * 100 + days.day, HOLIDAYS)], freq=None)


def trading_dates(start, end) -> pd.DatetimeIndex:
    cal = calendar()
    return cal[cal.searchsorted(to_day(start)):cal.searchsorted(to_day(end), side="right")]


def on_or_after(day) -> pd.Timestamp:
    cal = calendar()
    return cal[min(cal.searchsorted(to_day(day)), len(cal) - 1)]


def on_or_before(day) -> pd.Timestamp:
    cal = calendar()
    return cal[max(cal.searchsorted(to_day(day), side="right") - 1, 0)]


def latest_date() -> pd.Timestamp:
    """The last trading date up to today: the end of spans the caller leaves open."""
    return on_or_before(min(pd.Timestamp(_dt.date.today()), CAL_END))


def night_base(day: pd.Timestamp):
    """The evening that opens the night session of trading date `day`: the previous trading date, unless a
    holiday of more than a weekend lies between them (no night session before a long break)."""
    cal = calendar()
    i = cal.searchsorted(day)
    if i == 0 or (day - cal[i - 1]).days > 3:
        return None
    return cal[i - 1]


def parse_hours(text: str):
    """Sessions as (start, end) minutes of the day; an end before its start runs past midnight."""
    out = []
    for piece in text.split(","):
        a, b = piece.split("-")
        s = int(a[:2]) * 60 + int(a[3:5])
        e = int(b[:2]) * 60 + int(b[3:5])
        out.append((s, e + 1440 if e < s else e))
    return out


def minute_hours(text: str) -> str:
    """The minute-bar form of session hours: a bar is stamped at the end of its minute."""
    def shift(t):
        h, m = divmod(int(t[:2]) * 60 + int(t[3:5]) + 1, 60)
        return f"{h % 24:02d}:{m:02d}"
    return ",".join(f"{shift(p.split('-')[0])}-{p.split('-')[1]}" for p in text.split(","))


# ---------------------------------------------------------------- instruments

def _months_before(year, month, n):
    k = year * 12 + month - 1 - n
    return k // 12, k % 12 + 1


@lru_cache(maxsize=None)
def contracts() -> dict:
    """Futures contracts by id: underlying, listing trading date, maturity (last trading) date."""
    out = {}
    for und, terms in FUTURES.items():
        for year in DELIVERY_YEARS:
            for month in terms[2]:
                if terms[1] == "CFFEX":  # third Friday of the month, listed nine months ahead
                    first = pd.Timestamp(year, month, 1)
                    maturity = on_or_after(first + pd.Timedelta(days=(4 - first.weekday()) % 7 + 14))
                    listed = on_or_after(pd.Timestamp(*_months_before(year, month, 9), 20))
                else:
                    maturity = on_or_before(pd.Timestamp(year, month, 15))
                    listed = on_or_after(pd.Timestamp(*_months_before(year, month, 12), 16))
                out[f"{und}{year % 100:02d}{month:02d}"] = (und, listed, maturity, year, month)
    return out


@lru_cache(maxsize=None)
def dominants(und: str) -> np.ndarray:
    """The dominant contract of `und` on every calendar date (None where there is none): the listed contract
    nearest to maturity that is more than the roll distance away from it."""
    cal = calendar().asi8
    items = sorted((c for c in contracts().items() if c[1][0] == und), key=lambda kv: kv[1][2])
    ids = np.array([k for k, _ in items] + [None], dtype=object)
    listed = np.array([v[1].value for _, v in items])
    cut = np.array([v[2].value for _, v in items]) - FUTURES[und][10] * DAY
    valid = (listed[None, :] <= cal[:, None]) & (cut[None, :] > cal[:, None])
    idx = np.where(valid.any(axis=1), valid.argmax(axis=1), len(items))
    return ids[idx]


def _stock_dict(oid):
    symbol, listed, delisted, board, lot, _, industry = STOCKS[oid]
    return dict(order_book_id=oid, symbol=symbol, abbrev_symbol="".join(w[0] for w in symbol.split()).upper(),
                round_lot=lot, sector_code="Financials" if industry == "Banking" else "Industrials",
                industry_code=industry[:3].upper(), industry_name=industry, listed_date=listed,
                de_listed_date=delisted, type="CS", exchange=oid[-4:], board_type=board,
                status="Delisted" if delisted != NO_DATE else "Active", special_type="Normal", market_tplus=1,
                trading_hours=STOCK_HOURS)


def _future_dict(oid):
    if oid.endswith("88"):
        und = oid[:-2]
        dom = dominants(und)
        listed, maturity, delivery = calendar()[np.flatnonzero(dom != None)[0]], None, None  # noqa: E711
    else:
        und, listed, maturity, year, month = contracts()[oid]
        delivery = maturity if FUTURES[und][1] == "CFFEX" else pd.Timestamp(year, month, 15)
    name, exchange, _, hours, multiplier, _, _, _, margin, *_ = FUTURES[und]
    suffix = "dominant" if maturity is None else oid[len(und):]
    return dict(order_book_id=oid, symbol=f"{name} {suffix}", abbrev_symbol=f"{und}{suffix}".upper(), round_lot=1,
                listed_date=date_text(listed), de_listed_date=NO_DATE if maturity is None else date_text(maturity),
                maturity_date=NO_DATE if maturity is None else date_text(maturity), type="Future",
                exchange=exchange, underlying_symbol=und, underlying_order_book_id="null",
                contract_multiplier=multiplier, margin_rate=margin, trading_hours=hours, market_tplus=0,
                product="Index" if exchange == "CFFEX" else "Commodity", industry_name=name,
                trading_code=oid.lower() if exchange != "CFFEX" else oid,
                start_delivery_date=NO_DATE if delivery is None else date_text(delivery),
                end_delivery_date=NO_DATE if delivery is None else date_text(delivery))


@lru_cache(maxsize=None)
def instrument_table() -> dict:
    """Attribute dictionaries of every instrument, by id, in listing order of the client."""
    table = {oid: _stock_dict(oid) for oid in STOCKS}
    for oid, (symbol, typ, listed, _, _, _, lot) in OTHERS.items():
        table[oid] = dict(order_book_id=oid, symbol=symbol, abbrev_symbol="".join(w[0] for w in symbol.split()),
                          round_lot=lot, listed_date=listed, de_listed_date=NO_DATE, type=typ,
                          exchange=oid[-4:], status="Active", market_tplus=0 if typ == "INDX" else 1,
                          trading_hours=STOCK_HOURS)
    for oid in contracts():
        table[oid] = _future_dict(oid)
    for und in FUTURES:
        table[und + "88"] = _future_dict(und + "88")
    return table


def tick_size_of(oid: str) -> float:
    d = instrument_table()[oid]
    if d["type"] == "Future":
        return FUTURES[d["underlying_symbol"]][5]
    return OTHERS[oid][4] if oid in OTHERS else 0.01


def hours_of(oid: str) -> str:
    return instrument_table()[oid]["trading_hours"]


def is_stock(oid: str) -> bool:
    return oid in STOCKS


def _periods_mask(days: pd.DatetimeIndex, periods) -> np.ndarray:
    mask = np.zeros(len(days), dtype=bool)
    for a, b in periods:
        mask |= (days >= pd.Timestamp(a)) & (days <= pd.Timestamp(b))
    return mask


def suspended_mask(oid, days) -> np.ndarray:
    return _periods_mask(days, SUSPENDED.get(oid, ()))


def st_mask(oid, days) -> np.ndarray:
    return _periods_mask(days, ST_PERIODS.get(oid, ()))


def life(oid) -> pd.DatetimeIndex:
    """The trading dates between listing and de-listing (the de-listing day itself excluded)."""
    d = instrument_table()[oid]
    if d["type"] == "Future" and oid.endswith("88"):
        return calendar()[dominants(d["underlying_symbol"]) != None]  # noqa: E711
    end = CAL_END if d["de_listed_date"] == NO_DATE else pd.Timestamp(d["de_listed_date"])
    days = trading_dates(max(pd.Timestamp(d["listed_date"]), CAL_START), end)
    if d["type"] == "Future":
        return days
    return days[days < end] if d["de_listed_date"] != NO_DATE else days


# ---------------------------------------------------------------- day bars

def _walk(gen, n, base, sigma, max_ret):
    """A mean-reverting log walk whose daily moves stay inside `max_ret` (so closes stay inside limits)."""
    eps = gen.normal(0.0, sigma, n)
    x = np.empty(n)
    level = 0.0
    cap = np.broadcast_to(max_ret, (n,))
    for i in range(n):
        nxt = 0.998 * level + eps[i]
        level += min(max(nxt - level, -cap[i]), cap[i])
        x[i] = level
    return base * np.exp(x)


def _corporate_actions(oid, days, walk, tick):
    """Dividends and splits of a stock, and the cumulative factor A of each day (raw price = walk * A)."""
    events = []
    for ex, frm, to in SPLITS.get(oid, ()):
        events.append((on_or_after(ex), to / frm, 0.0, frm, to))
    if oid in DIVIDEND_DAY:
        m, d = DIVIDEND_DAY[oid]
        gen = rng(oid, "dividends")
        for year in range(2008, 2026):
            events.append((on_or_after(pd.Timestamp(year, m, d)), 1.0, gen.uniform(0.015, 0.04), None, None))
    events.sort(key=lambda e: e[0])
    factor = np.ones(len(days))
    rows = []
    for ex, ratio, yld, frm, to in events:
        pos = days.searchsorted(ex)
        if pos == 0 or pos >= len(days):
            continue
        before = float(tick_round(walk[pos - 1] * factor[pos - 1], tick))
        cash = round(before * yld, 3)
        factor[pos:] *= (before - cash) / before / ratio
        rows.append((days[pos], ratio, cash, frm, to))
    return factor, rows


def _ohlc(gen, n, prev, close, lu, ld, sigma, tick):
    open_ = tick_round(prev * np.exp(gen.normal(0.0, sigma / 3, n)), tick)
    open_ = np.fmax(np.fmin(open_, lu), ld)
    top = np.maximum(open_, close) * (1 + np.abs(gen.normal(0.0, sigma / 2, n)))
    bottom = np.minimum(open_, close) * (1 - np.abs(gen.normal(0.0, sigma / 2, n)))
    high = np.fmin(tick_round(top, tick, np.ceil), lu)
    low = np.fmax(tick_round(bottom, tick, np.floor), ld)
    return open_, np.maximum(high, np.maximum(open_, close)), np.minimum(low, np.minimum(open_, close))


@lru_cache(maxsize=None)
def underlying_walk(und: str) -> np.ndarray:
    terms = FUTURES[und]
    n = len(calendar())
    return _walk(rng(und, "walk"), n, terms[6], 0.012, 0.8 * terms[7])


@lru_cache(maxsize=64)
def daily(oid: str) -> dict:
    """Raw day bars of one instrument over its whole life: arrays by column plus "dates" (int64 ns), and for
    stocks "factor" (cumulative adjustment factor per day), "final" (its last value) and "events"."""
    d = instrument_table()[oid]
    if d["type"] == "Future":
        return _continuous_daily(oid) if oid.endswith("88") else _future_daily(oid)
    days = life(oid)
    days = days[~suspended_mask(oid, days)]
    n = len(days)
    gen = rng(oid, "daily")
    if oid in STOCKS:
        base, tick, sigma, lot = STOCKS[oid][5], 0.01, 0.02, 100
        pct = np.where(st_mask(oid, days), 0.05, 0.2 if d["board_type"] == "KSH" else 0.1)
    else:
        _, typ, _, base, tick, sigma, lot = OTHERS[oid]
        pct = np.full(n, np.nan if typ == "INDX" else 0.1)
    walk = _walk(gen, n, base, sigma, np.nan_to_num(0.8 * pct, nan=0.08))
    factor, events = _corporate_actions(oid, days, walk, tick)
    close = tick_round(walk * factor, tick)
    prev = np.empty(n)
    prev[:1] = tick_round(base * factor[:1], tick)
    prev[1:] = tick_round(close[:-1] * factor[1:] / factor[:-1], tick)
    lu, ld = tick_round(prev * (1 + pct), tick), tick_round(prev * (1 - pct), tick)
    close = np.fmax(np.fmin(close, lu), ld)
    open_, high, low = _ohlc(gen, n, prev, close, lu, ld, sigma, tick)
    volume = np.round(4e7 / base * np.exp(gen.normal(0.0, 0.35, n)) / lot) * lot
    return frozen(dict(dates=days.asi8, open=open_, high=high, low=low, close=close, volume=volume,
                       total_turnover=np.round(volume * (open_ + high + low + close) / 4, 2), limit_up=lu,
                       limit_down=ld, prev_close=prev, factor=factor, final=float(factor[-1]) if n else 1.0,
                       events=events))


def _future_daily(oid):
    und, listed, maturity, *_ = contracts()[oid]
    _, _, _, _, mult, tick, base, limit, *_ = FUTURES[und]
    cal = calendar()
    i0, i1 = cal.searchsorted(listed), cal.searchsorted(maturity, side="right")
    days = cal[i0:i1]
    n = len(days)
    gen = rng(oid, "daily")
    months_left = (maturity - days).days.to_numpy() / 30.0
    # the walk is the settlement price; closes wander a little around it
    settle = tick_round(underlying_walk(und)[i0:i1] * (1 + 0.002 * months_left) * np.exp(gen.normal(0, 0.002, n)),
                        tick)
    prev_settle = np.r_[tick_round(settle[:1] * 0.995, tick), settle[:-1]]
    lu, ld = tick_round(prev_settle * (1 + limit), tick), tick_round(prev_settle * (1 - limit), tick)
    close = np.fmax(np.fmin(tick_round(settle * np.exp(gen.normal(0, 0.003, n)), tick), lu), ld)
    open_, high, low = _ohlc(gen, n, prev_settle, close, lu, ld, 0.012, tick)
    high, low = np.maximum(high, settle), np.minimum(low, settle)
    volume = np.round(2e5 * np.exp(gen.normal(0.0, 0.4, n)) * np.sin(np.pi * (np.arange(n) + 0.5) / n) + 10)
    oi = np.round(3e5 * (0.1 + np.sin(np.pi * (np.arange(n) + 0.5) / n)) * np.exp(gen.normal(0, 0.05, n)))
    return frozen(dict(dates=days.asi8, open=open_, high=high, low=low, close=close, volume=volume,
                       total_turnover=np.round(volume * (open_ + high + low + close) / 4 * mult, 2), limit_up=lu,
                       limit_down=ld, prev_close=np.r_[prev_settle[:1], close[:-1]], settlement=settle,
                       prev_settlement=prev_settle, open_interest=oi))


def _continuous_daily(oid):
    dom = dominants(oid[:-2])
    cal = calendar().asi8
    parts = []
    for c in dict.fromkeys(x for x in dom if x is not None):
        src = daily(c)
        rows = np.searchsorted(src["dates"], cal[dom == c])
        parts.append({k: v[rows] for k, v in src.items()})
    out = {k: np.concatenate([p[k] for p in parts]) for k in parts[0]}
    order = np.argsort(out["dates"], kind="stable")
    return frozen({k: v[order] for k, v in out.items()})


def day_row(oid: str, day: pd.Timestamp):
    """(day bars, row position) of `day`, or None when the instrument has no bar that day."""
    bars = daily(oid)
    pos = np.searchsorted(bars["dates"], day.value)
    if pos >= len(bars["dates"]) or bars["dates"][pos] != day.value:
        return None
    return bars, int(pos)


# ---------------------------------------------------------------- minute bars and ticks

def quotes(gen, price, tick, lot) -> dict:
    """Five levels of asks and bids around `price`, one tick apart, in the client's column order."""
    n = len(price)
    out = {f"a{i}": tick_round(price + i * tick, tick) for i in LEVELS}
    out.update({f"b{i}": tick_round(price - i * tick, tick) for i in LEVELS})
    out.update({f"a{i}_v": gen.integers(1, 50, n) * float(lot) for i in LEVELS})
    out.update({f"b{i}_v": gen.integers(1, 50, n) * float(lot) for i in LEVELS})
    return out


def session_minutes(oid: str, day: pd.Timestamp):
    """Sessions of trading date `day` as (start ns, end ns) pairs, night session (if any) first."""
    out = []
    night = night_base(day)
    for s, e in parse_hours(hours_of(oid)):
        base = night if s >= 18 * 60 else day
        if base is None:
            continue
        out.append((base.value + s * MINUTE, base.value + e * MINUTE))
    return out


def _bar_times(oid, day):
    return np.concatenate([np.arange(s + MINUTE, e + 1, MINUTE) for s, e in session_minutes(oid, day)])


@lru_cache(maxsize=1024)
def minute_bars(oid: str, day: pd.Timestamp):
    """Raw 1-minute bars of trading date `day` as arrays by column, or None."""
    d = instrument_table()[oid]
    if d["type"] == "Future" and oid.endswith("88"):
        dom = dominants(d["underlying_symbol"])[calendar().searchsorted(day)] if day in calendar() else None
        return None if dom is None else minute_bars(dom, day)
    found = day_row(oid, day)
    if found is None:
        return None
    bars, i = found
    o, h, lo, c = (float(bars[k][i]) for k in ("open", "high", "low", "close"))
    times = _bar_times(oid, day)
    n = len(times)
    tick = tick_size_of(oid)
    gen = rng(oid, day.value)
    walk = np.r_[0.0, np.cumsum(gen.normal(0.0, 1.0, n))]
    t = np.arange(n + 1) / n
    bridge = walk - t * walk[-1]
    path = o + (c - o) * t + bridge * ((h - lo) / 2 / max(np.abs(bridge).max(), 1e-9))
    path = np.clip(path, lo, h)
    if n >= 3 and h > lo:  # the day's high and low are reached inside the day
        inner = path[1:-1]
        hi_at, lo_at = inner.argmax(), inner.argmin()
        if hi_at != lo_at:
            inner[hi_at], inner[lo_at] = h, lo
    path[0], path[-1] = o, c
    path = tick_round(path, tick)
    lot = d["round_lot"] if d["type"] == "CS" else 1
    weight = (1 + 4 * (t[1:] - 0.5) ** 2) * np.exp(gen.normal(0.0, 0.3, n))
    volume = np.floor(bars["volume"][i] * weight / weight.sum() / lot) * lot
    volume[-1] += bars["volume"][i] - volume.sum()
    money = volume * (path[:-1] + path[1:]) / 2
    turnover = bars["total_turnover"][i] * money / money.sum() if money.sum() > 0 else np.zeros(n)
    out = dict(datetime=times, open=path[:-1], high=np.maximum(path[:-1], path[1:]),
               low=np.minimum(path[:-1], path[1:]), close=path[1:], volume=volume, total_turnover=turnover)
    if d["type"] == "Future":
        prev_oi = bars["open_interest"][i - 1] if i else bars["open_interest"][i]
        oi = np.round(np.linspace(prev_oi, bars["open_interest"][i], n + 1)[1:] + gen.normal(0, 50, n))
        oi[-1] = bars["open_interest"][i]
        out.update(open_interest=oi, trading_date=np.full(n, day.value))
    return frozen(out)


@lru_cache(maxsize=64)
def ticks(oid: str, day: pd.Timestamp):
    """Raw ticks of trading date `day` as arrays by column (with "datetime" in ns), or None."""
    d = instrument_table()[oid]
    if d["type"] == "Future" and oid.endswith("88"):
        dom = dominants(d["underlying_symbol"])[calendar().searchsorted(day)] if day in calendar() else None
        return None if dom is None else ticks(dom, day)
    bars = minute_bars(oid, day)
    if bars is None:
        return None
    daybars, i = day_row(oid, day)
    stamps = np.concatenate([np.arange(s + 3_000_000_000, e + 1, 30_000_000_000)
                             for s, e in session_minutes(oid, day)])
    stamps = stamps + (np.arange(len(stamps)) % 2) * 500_000_000
    ends = bars["datetime"]
    k = np.minimum(np.searchsorted(ends, stamps), len(ends) - 1)
    frac = np.clip((stamps - (ends[k] - MINUTE)) / MINUTE, 0.0, 1.0)
    tick = tick_size_of(oid)
    last = tick_round(bars["open"][k] + (bars["close"][k] - bars["open"][k]) * frac, tick)
    cum_vol = np.r_[0.0, np.cumsum(bars["volume"])]
    cum_money = np.r_[0.0, np.cumsum(bars["total_turnover"])]
    n = len(stamps)
    gen = rng(oid, day.value, "ticks")
    lot = d["round_lot"] if d["type"] == "CS" else 1
    out = dict(datetime=stamps, open=np.full(n, daybars["open"][i]), last=last,
               high=np.maximum.accumulate(np.maximum(last, daybars["open"][i])),
               low=np.minimum.accumulate(np.minimum(last, daybars["open"][i])),
               prev_close=np.full(n, daybars["prev_close"][i]),
               volume=np.floor((cum_vol[k] + bars["volume"][k] * frac) / lot) * lot,
               total_turnover=np.round(cum_money[k] + bars["total_turnover"][k] * frac, 2),
               limit_up=np.full(n, daybars["limit_up"][i]), limit_down=np.full(n, daybars["limit_down"][i]))
    out.update(quotes(gen, last, tick, lot))
    out["change_rate"] = np.round(last / daybars["prev_close"][i] - 1, 6)
    if d["type"] == "Future":
        out["open_interest"] = bars["open_interest"][k]
        out["prev_settlement"] = np.full(n, daybars["prev_settlement"][i])
        out["trading_date"] = np.full(n, day.value)
    return frozen(out)
