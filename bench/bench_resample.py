"""Resampling of 1-minute bars: the native `resample_bars` against a NumPy implementation of the same rules.

One day of 240 bars (a stock day) and 2,400 bars, seven fields, to 5, 15, 30 and 60 minutes, by count of
bars (a stock) and by clock windows (a commodity future); and the same days to 5 minutes with 2% of every
float column NaN (suspended or empty minutes), where a group's maximum or minimum is a NaN. Both run in this
process on the same arrays, in alternating rounds; the ratio is NumPy's best time over the native one. Exits
non-zero when a target is missed, with or without NaNs:

- 240 bars to 5 minutes: at least 5x faster than NumPy (per-call overhead dominates here);
- 2,400 bars to 5 minutes: at least 10x faster.

The other rows are for information.

    python bench/bench_resample.py [--quick]
"""

import argparse
import sys
import timeit
from pathlib import Path

import numpy as np

from orvanta.model.instrument import Instrument

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from numpy_resample import ref_future, ref_simple  # noqa: E402  (the tests' NumPy formulation)

from orvanta_mod_bellwarth_data.data_sources.bar_resampler import resample_bars
from _targets import target as target_row

FIELDS = ["datetime", "open", "close", "high", "low", "volume", "total_turnover"]
BAR_DTYPE = np.dtype([("datetime", "u8"), ("open", "f8"), ("high", "f8"), ("low", "f8"), ("close", "f8"),
                      ("volume", "f8"), ("total_turnover", "f8")])

STOCK = Instrument({"order_book_id": "000001.XSHE", "type": "CS", "exchange": "XSHE"})
FUTURE = Instrument({"order_book_id": "RB2405", "type": "Future", "exchange": "SHFE"})


def make_bars(n, per_minute=1, first_minute=9 * 60 + 31):
    rng = np.random.default_rng(n)
    bars = np.zeros(n, dtype=BAR_DTYPE)
    minutes = first_minute + np.arange(n) // per_minute
    seconds = (np.arange(n) % per_minute) * (60 // per_minute)
    stamps = 20240105000000 + (minutes // 60 % 24) * 10000 + minutes % 60 * 100 + seconds
    bars["datetime"] = stamps.astype(np.uint64)
    close = 3500 + np.cumsum(rng.normal(0, 2, n))
    bars["open"] = close + rng.normal(0, 1, n)
    bars["close"] = close
    bars["high"] = np.maximum(bars["open"], close) + rng.random(n)
    bars["low"] = np.minimum(bars["open"], close) - rng.random(n)
    bars["volume"] = rng.integers(1, 5000, n) * 10.0
    bars["total_turnover"] = bars["volume"] * close
    return bars


def with_nans(bars, share=0.02):
    """A copy with `share` of each float column NaN (NumPy's own NaN, as a missing value reads)."""
    rng = np.random.default_rng(len(bars) + 1)
    bars = bars.copy()
    for name in bars.dtype.names:
        if bars.dtype[name].kind == "f":
            bars[name][rng.random(len(bars)) < share] = np.nan
    return bars


def paired_best_times(native, reference, number, repeat):
    """Best time per call of each side, timed in alternating rounds so that both meet the same machine.

    On a shared machine the speed changes from second to second; timing one side fully and then the other
    lets such a change land on one side only. Alternating short rounds gives both the same quiet moments.
    """
    best_native = best_reference = float("inf")
    native_timer, reference_timer = timeit.Timer(native), timeit.Timer(reference)
    for _ in range(repeat):
        best_native = min(best_native, native_timer.timeit(number) / number)
        best_reference = min(best_reference, reference_timer.timeit(max(1, number // 4)) / max(1, number // 4))
    return best_native, best_reference


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    args = parser.parse_args()
    repeat = 10 if args.quick else 40

    cases = []
    for n, per_minute in ((240, 1), (2400, 2)):
        plain = make_bars(n, per_minute, first_minute=9 * 60 + 31 if n == 240 else 21 * 60 + 1)
        for data, bars, minutes in (("", plain, (5, 15, 30, 60)), ("2% NaN", with_nans(plain), (5,))):
            for algorithm, instrument, reference in (("count", STOCK, ref_simple), ("clock", FUTURE, ref_future)):
                for r in minutes:
                    native = resample_bars(instrument, bars, FIELDS, r)
                    expected = reference(bars, FIELDS, r)
                    for name in FIELDS:  # same answers, bit for bit, before timing them
                        assert native[name].tobytes() == expected[name].tobytes(), (n, data, algorithm, r, name)
                    number = 400 if n == 240 else 100
                    t_native, t_numpy = paired_best_times(lambda: resample_bars(instrument, bars, FIELDS, r),
                                                          lambda: reference(bars, FIELDS, r), number, repeat)
                    cases.append((n, data, algorithm, r, t_native, t_numpy))

    print(f"{'bars':>5} {'data':>7} {'grouping':>8} {'minutes':>7} {'native us':>10} {'numpy us':>9} {'ratio':>7}")
    failed = []
    for n, data, algorithm, r, t_native, t_numpy in cases:
        ratio = t_numpy / t_native
        target = None if r != 5 else (10.0 if n == 2400 else 5.0)
        mark = ""
        if target is not None:
            mark = f"  (target {target:.0f}x)" if ratio >= target else f"  MISSED target {target:.0f}x"
            if ratio < target:
                failed.append((n, data, algorithm, r))
            case = f"{n} bars by {algorithm} to {r} min" + (f", {data}" if data else "")
            target_row(case, f"{ratio:.1f}x", f">= {target:.0f}x", ratio >= target)
        print(f"{n:>5} {data or '-':>7} {algorithm:>8} {r:>7} {t_native * 1e6:>10.2f} {t_numpy * 1e6:>9.2f} "
              f"{ratio:>6.1f}x{mark}")
    if failed:
        print("missed targets:", failed)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
