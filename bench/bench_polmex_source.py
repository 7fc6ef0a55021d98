"""PolmexDataSource: bar arrays, warm minute and daily history, and the prefetch split, against Python/NumPy
formulations of the same algorithms run in this process on the same data.

Both sides are timed in alternating rounds; the ratio is the reference's best time over the native one.
Exits non-zero when a target is missed:

- B1 `_ndarray_from_df`, 240 x 6 and 4,800 x 6 frames: at least 2x and 5x faster than NumPy datetime64
  arithmetic (a per-row `convert_dt_to_int` is shown as well);
- B2 warm minute history, fields [datetime, close, volume] of a stock: "5m" 48 bars at least 5x, "1m" 4,800
  bars at least 4x faster than the Python formulation with the same native resampler, with `skip_suspended`
  False and True (9,300 suspension flags);
- B3 prefetch of a 20-day span of 4,800 minute bars: at least 5x faster than a vectorised conversion with
  `np.split`;
- B4 warm daily history, 20 bars [close, datetime] out of a 300-row cached frame, a future and a stock with
  flags: at least 3x faster than the vectorised formulation.

    python bench/bench_polmex_source.py [--quick]
"""

import argparse
import datetime
import sys
import timeit

import numpy as np
import pandas as pd

import polmexc
from orvanta.environment import Environment
from orvanta.utils.datetime_func import convert_dt_to_int

from orvanta_mod_bellwarth_data.data_sources import polmex_source
from orvanta_mod_bellwarth_data.data_sources.bar_resampler import resample_bars
from orvanta_mod_bellwarth_data.data_sources.polmex_source import PolmexDataSource
from _targets import target as target_row


def paired_best_times(native, reference, number, repeat):
    """Best time per call of each side, timed in alternating short rounds (both meet the same machine)."""
    best_native = best_reference = float("inf")
    native_timer, reference_timer = timeit.Timer(native), timeit.Timer(reference)
    ref_number = max(1, number // 4)
    for _ in range(repeat):
        best_native = min(best_native, native_timer.timeit(number) / number)
        best_reference = min(best_reference, reference_timer.timeit(ref_number) / ref_number)
    return best_native, best_reference


# ---- reference formulations

def numbers_numpy(stamps):
    """Datetime numbers of datetime64 values by NumPy arithmetic."""
    t = stamps.astype("M8[s]")
    days = t.astype("M8[D]")
    years = days.astype("M8[Y]")
    months = days.astype("M8[M]")
    y = years.astype(np.int64) + 1970
    m = (months - years).astype(np.int64) + 1
    d = (days - months).astype(np.int64) + 1
    sod = (t - days).astype(np.int64)
    return ((y * 10000 + m * 100 + d) * 1000000 + sod // 3600 * 10000 + sod // 60 % 60 * 100 + sod % 60).astype(np.uint64)


def ref_ndarray_numpy(df, fields):
    dtypes = df.dtypes
    names = ["datetime"] + list(df.columns) if fields is None else list(fields)
    others = [n for n in names if n != "datetime"]
    record_fields = ([("datetime", "<u8")] if "datetime" in names else []) + [(n, dtypes[n]) for n in others]
    out = np.empty(len(df), dtype=record_fields)
    if "datetime" in names:
        out["datetime"] = numbers_numpy(df.index.values)
    for n in others:
        out[n] = df[n].values
    return out


def ref_ndarray_per_row(df, fields):
    dtypes = df.dtypes
    names = ["datetime"] + list(df.columns) if fields is None else list(fields)
    others = [n for n in names if n != "datetime"]
    out = np.empty(len(df), dtype=[("datetime", "<u8")] + [(n, dtypes[n]) for n in others])
    out["datetime"] = [convert_dt_to_int(t) for t in df.index]
    for n in others:
        out[n] = df[n].values
    return out


def ref_prepare(src, ins, dates, adjust_type):
    oid = ins.order_book_id
    cache = src._minute_bar_cache
    missing = [d for d in dates if (oid, d, adjust_type) not in cache]
    if len(missing) < 3 or len(missing) / len(dates) < 0.2:
        return
    if len(src.get_trading_dates(missing[0], missing[-1])) / len(missing) > 2.0:
        return
    df = polmexc.get_price(oid, missing[0], missing[-1], frequency="1m", adjust_type=adjust_type)
    if df is None or df.empty:
        return
    df = df.droplevel(0)
    bars = ref_ndarray_numpy(df, None)
    keys = (df["trading_date"].values if ins.type == "Future" else df.index.values).astype("M8[D]")
    bounds = np.flatnonzero(keys[1:] != keys[:-1]) + 1
    wanted = set(missing)
    for piece, start in zip(np.split(bars, bounds), np.r_[0, bounds]):
        day = pd.Timestamp(keys[start])
        if day in wanted:
            cache[oid, day, adjust_type] = piece.copy()


def ref_history(src, ins, bar_count, frequency, fields, dt, skip_suspended, adjust_type="pre"):
    resample = int(frequency[:-1])
    fields_ = [fields] if isinstance(fields, str) else fields
    if skip_suspended and ins.type == "CS":
        flags = polmex_source._is_suspended(ins.order_book_id)
        days = flags.index[(flags.values == False) & (flags.index <= dt)]  # noqa: E712
    else:
        days = src.get_trading_dates(max(ins.listed_date, dt - datetime.timedelta(days=365)), dt)
    n_days = bar_count * resample // 240 + 1
    ref_prepare(src, ins, days[-n_days:], adjust_type)
    need, results = bar_count, []
    for day in reversed(days):
        bars = src._get_minute_bars_of_day(ins.order_book_id, day, adjust_type)
        if bars is None:
            continue
        if resample != 1:
            bars = resample_bars(ins, bars, fields_, resample)
        results.append(bars if fields is None else bars[fields])
        need -= len(bars)
        if need <= 0:
            break
    return np.hstack(results[::-1])[-bar_count:] if results else None


def ref_day_history(src, ins, bar_count, fields, dt, skip_suspended, adjust_type="pre"):
    if skip_suspended and ins.type == "CS":
        flags = polmex_source._is_suspended(ins.order_book_id)
        dates = flags.index
        days = dates[(flags.values == False) & (dates <= dt)][-(bar_count + 1):]  # noqa: E712
        if not len(days):
            return None
        df = src._get_day_bars(ins, len(flags) - dates.searchsorted(days[0]), dt, adjust_type)
        result = df.loc[days]
    else:
        result = src._get_day_bars(ins, bar_count, dt, adjust_type)
    fields_ = [fields] if isinstance(fields, str) else fields
    if result is None or not len(result):
        return None
    r = ref_ndarray_numpy(result, fields_)[-bar_count:]
    return r if fields is None else r[fields]


# ---- cases

def bar_frame(n):
    index = pd.date_range("2024-01-05 09:31", periods=n, freq="min")
    rng = np.random.default_rng(n)
    return pd.DataFrame({c: rng.random(n) for c in ("open", "high", "low", "close", "volume", "total_turnover")},
                        index=index)


def flags_frame(oid):
    """9,300 suspension flags: business days before the service's calendar, then its trading dates."""
    recent = pd.DatetimeIndex(polmexc.get_trading_dates("2005-01-04", datetime.date.today()))
    early = pd.bdate_range(end="2004-12-31", periods=9300 - len(recent))
    index = early.append(recent)
    flags = np.zeros(len(index), dtype=bool)
    flags[len(index) - 300: len(index) - 297] = True
    return pd.DataFrame({oid: flags}, index=pd.DatetimeIndex(index, name="date"))


def same(a, b):
    assert a.dtype.names == b.dtype.names and a.tobytes() == np.ascontiguousarray(b).astype(a.dtype).tobytes()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    repeat = 8 if parser.parse_args().quick else 30

    env = Environment({"base": {}})
    src = PolmexDataSource()
    env.set_data_source(src)
    stock = env.get_instrument("000001.XSHE")
    future = env.get_instrument("RB88")
    rows = []  # (case, native, reference, target)

    # B1
    for n in (240, 4800):
        df = bar_frame(n)
        same(src._ndarray_from_df(df, None), ref_ndarray_numpy(df, None))
        same(src._ndarray_from_df(df, None), ref_ndarray_per_row(df, None))
        t_native, t_ref = paired_best_times(lambda: src._ndarray_from_df(df, None),
                                            lambda: ref_ndarray_numpy(df, None), 200 if n == 240 else 50, repeat)
        _, t_row = paired_best_times(lambda: None, lambda: ref_ndarray_per_row(df, None), 4, 3)
        print(f"B1 _ndarray_from_df {n}x6: the per-row formulation takes {t_row * 1e6:.0f} us")
        rows.append((f"B1 _ndarray_from_df {n}x6", t_native, t_ref, 2.0 if n == 240 else 5.0))

    # B2: warm caches first
    real_is_suspended = polmexc.is_suspended
    flags = flags_frame("000001.XSHE")
    polmexc.is_suspended = lambda oid, *a, **k: flags if not a and not k else real_is_suspended(oid, *a, **k)
    polmex_source._is_suspended.cache_clear()
    dt = pd.Timestamp("2024-06-28 15:00")
    fields = ["datetime", "close", "volume"]
    for frequency, count, target in (("5m", 48, 5.0), ("1m", 4800, 4.0)):
        for skip in (False, True):
            native = src.history_bars(stock, count, frequency, fields, dt, skip_suspended=skip)
            same(native, ref_history(src, stock, count, frequency, fields, dt, skip))
            t_native, t_ref = paired_best_times(
                lambda: src.history_bars(stock, count, frequency, fields, dt, skip_suspended=skip),
                lambda: ref_history(src, stock, count, frequency, fields, dt, skip),
                200 if count < 100 else 40, repeat)
            rows.append((f"B2 warm {frequency} {count} bars, skip_suspended {skip}", t_native, t_ref, target))

    # B3: the span's frame is at hand; each round starts from an empty cache
    days = list(src.get_trading_dates("2024-05-06", "2024-06-03"))[:20]
    span = polmexc.get_price("000001.XSHE", days[0], days[-1], frequency="1m", adjust_type="pre")
    assert len(span) == 4800
    real_get_price = polmexc.get_price
    polmexc.get_price = lambda *a, **k: span
    cache = src._minute_bar_cache

    def native_split():
        cache.clear()
        src._prepare_for(stock, days, "pre")

    def ref_split():
        cache.clear()
        ref_prepare(src, stock, days, "pre")

    native_split()
    native_days = {k: v for k, v in cache.items()}
    ref_split()
    assert native_days.keys() == dict(cache.items()).keys() and len(native_days) == 20
    for k, v in cache.items():
        same(native_days[k], v)
    t_native, t_ref = paired_best_times(native_split, ref_split, 40, repeat)
    rows.append(("B3 prefetch split 20 days, 4800 bars", t_native, t_ref, 5.0))
    polmexc.get_price = real_get_price

    # B4
    latest = pd.Timestamp(polmexc.get_trading_dates("2026-01-01", datetime.date.today())[-1])
    for ins, skip in ((future, False), (stock, True)):
        src._get_day_bars(ins, 299, latest, "pre")
        assert len(src._history_cache[ins.order_book_id, "pre"]) == 300
        native = src.history_bars(ins, 20, "1d", ["close", "datetime"], latest, skip_suspended=skip)
        same(native, ref_day_history(src, ins, 20, ["close", "datetime"], latest, skip))
        t_native, t_ref = paired_best_times(
            lambda: src.history_bars(ins, 20, "1d", ["close", "datetime"], latest, skip_suspended=skip),
            lambda: ref_day_history(src, ins, 20, ["close", "datetime"], latest, skip), 400, repeat)
        rows.append((f"B4 warm daily 20 of 300, {ins.type}{' with flags' if skip else ''}", t_native, t_ref, 3.0))
    polmexc.is_suspended = real_is_suspended

    print(f"{'case':<58} {'native us':>10} {'ref us':>9} {'ratio':>7}")
    missed = []
    for case, t_native, t_ref, target in rows:
        ratio = t_ref / t_native
        mark = f"  (target {target:.0f}x)" if ratio >= target else f"  MISSED target {target:.0f}x"
        if ratio < target:
            missed.append(case)
        target_row(case, f"{ratio:.1f}x", f">= {target:.0f}x", ratio >= target)
        print(f"{case:<58} {t_native * 1e6:>10.1f} {t_ref * 1e6:>9.1f} {ratio:>6.1f}x{mark}")
    if missed:
        print("missed targets:", missed)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
