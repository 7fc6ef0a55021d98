"""The backtest source's minute history on files of real size, against a plain h5py + NumPy reading.

Files are written as a producer writes them: one per instrument, days appended one by one to a resizable
"data" dataset, gzip-compressed in the chunks h5py gives such a dataset; one and five years of 1-minute bars.

A  warm `history_bars` on the 5-year file, per call, against the plain reference that keeps its file and day
   index open and reads the days of every call (tests/minute_history_reference.py; its answers are compared
   with ours first): 240 x "1m" and 48 x "5m" >= 10x, 3,000 x "60m" >= 2x.
B  our per-call cost on the 5-year file within 1.2x of the 1-year file: it does not grow with the file.
D  a tick backtest's `current_snapshot` and `history_ticks` (5 ticks) on a day of 20,000 ticks within 1.2x of
   their cost on a day of 1,000 ticks: the cost does not grow with the ticks a day has.
C  a month of a "1m" backtest through the engine stand-in's runner: 20 stocks and 2 futures contracts (one with
   a night session) of one year of bars each, June; every bar, for 10 instruments, the strategy reads the
   current bar and asks 240 x "1m", 48 x "5m" and 20 x "1d". The "1m" and "5m" calls take at most half of the
   month's wall time. Prints the wall time (no target) and each call's median and 99th percentile.
E  a whole-market scan: 1,000 stocks of one year (hard links to 20 producer-written files: every name is opened
   and read on its own), once a day at 14:50 `history_bars(id, 240, "1m", "close", dt)` for every stock, each
   run in a fresh process. With the source's budget (`CACHE_BYTES`) over the year, and with a budget of 64 MB,
   less than the scan would keep with its days read ahead, over its first 30 days: the resident memory at the
   end over the baseline (the process before the first call, the engine's day bars loaded) within the budget
   and 24 KB a stock (its day index, kept by the store, its file's bookkeeping and the allocator's share,
   which is larger where a day is read and let go on every call).
   Per call against the plain reading of a user who opens the instrument's file on each call
   (tests/minute_history_reference.py, a new one each call; timed on every 13th day, for 100 stocks, between
   our days, its answers compared with ours): >= 10x with the source's budget, >= 3x under 64 MB, where the
   source reads what a call needs from its file: at most a day and a half of rows a call (a day is 240).

Both sides of A and B are timed in alternating rounds, so that a busy moment of the machine lands on both.

    python bench/bench_bundle_source.py [--quick]
"""

import argparse
import datetime
import gc
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import h5py
import numpy as np

sys.path[:0] = [str(Path(__file__).resolve().parent.parent / d) for d in ("tests", "demo")]
from h5_files import INDEX_DTYPE, MINUTE_DTYPE, write_tick_file  # noqa: E402
from h5_fixtures import random_day, random_ticks  # noqa: E402
from minute_history_reference import MinuteHistoryReference  # noqa: E402

from orvanta import runner  # noqa: E402
from orvanta.data.base_data_source import write_sample_bundle  # noqa: E402
from orvanta.environment import Environment  # noqa: E402
from orvanta_mod_bellwarth_data.data_sources import BundleDataSource  # noqa: E402
from _targets import target as target_row  # noqa: E402

FIELDS = ["datetime", "open", "close", "high", "low", "volume"]
STOCK_SESSIONS = (("09:31", "11:30"), ("13:01", "15:00"))
NIGHT_SESSIONS = (("21:01", "23:00"), ("09:01", "10:15"), ("10:31", "11:30"), ("13:31", "15:00"))
RESULTS = []


def report(name, ours, reference, target):
    ratio = reference / ours
    ok = ratio >= target
    RESULTS.append(ok)
    target_row(name, f"{ratio:.1f}x", f">= {target}x", ok)
    print(f"{name:48} ours {ours * 1e6:9.1f} us  ref {reference * 1e6:10.1f} us  {ratio:7.1f}x  "
          f"target >= {target}x  {'ok' if ok else 'MISSED'}")


def paired(fns, rounds, calls):
    """Best time per call of each function, the functions timed in turn in every round."""
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            for _ in range(calls[i]):
                fn()
            best[i] = min(best[i], (time.perf_counter() - t0) / calls[i])
    return best


# ---------------------------------------------------------------- files

def producer_file(path, dates, rng, price, sessions=STOCK_SESSIONS):
    """A minute-bar file written the way a producer appends a day at a time."""
    with h5py.File(path, "w") as f:
        index = f.create_dataset("index", shape=(0,), maxshape=(None,), dtype=INDEX_DTYPE, chunks=True)
        data = f.create_dataset("data", shape=(0,), maxshape=(None,), dtype=MINUTE_DTYPE, chunks=True,
                                compression="gzip")
        rows = 0
        for date in dates:
            bars = random_day(rng, date, price, sessions)
            price = float(bars["close"][-1])
            index.resize((len(index) + 1,))
            index[-1] = (date, rows)
            data.resize((rows + len(bars),))
            data[rows:] = bars
            rows += len(bars)


def instrument(order_book_id, kind="CS", exchange="XSHE", **more):
    return dict({"order_book_id": order_book_id, "symbol": order_book_id, "type": kind, "exchange": exchange,
                 "listed_date": "2000-01-04", "de_listed_date": "0000-00-00", "board_type": "MainBoard",
                 "trading_hours": "09:31-11:30,13:01-15:00", "contract_multiplier": 1, "tick_size": 0.01,
                 "round_lot": 100}, **more)


STOCKS = [f"{600000 + i:06d}.XSHG" for i in range(10)] + [f"{i + 1:06d}.XSHE" for i in range(10)]
FUTURES = [instrument("RB2401", "Future", "SHFE", underlying_symbol="RB", contract_multiplier=10, tick_size=1.0,
                      round_lot=1, trading_hours="21:01-23:00,09:01-10:15,10:31-11:30,13:31-15:00",
                      listed_date="2022-01-17", de_listed_date="2024-01-15", maturity_date="2024-01-15"),
           instrument("IF2312", "Future", "CFFEX", underlying_symbol="IF", contract_multiplier=300, tick_size=0.2,
                      round_lot=1, listed_date="2023-04-17", de_listed_date="2023-12-15",
                      maturity_date="2023-12-15")]


def write_data(root, quick):
    """The bundle (calendar 2019-2023) and the minute-bar trees: "year" (the month backtest's 22 instruments,
    2023), "long" (one stock with one file of five years and another of one year)."""
    instruments = [instrument(s, exchange=s[-4:]) for s in STOCKS] + FUTURES
    bundle = write_sample_bundle(root / "bundle", start_date="2019-01-02", end_date="2023-12-29",
                                 instruments=instruments)
    calendar = np.load(Path(bundle) / "trading_dates.npy").tolist()
    rng = np.random.default_rng(5)
    year = [d for d in calendar if 20230101 <= d <= 20231231]
    (root / "year").mkdir()
    for ins in (instruments if not quick else instruments[:3] + FUTURES):
        night = ins["order_book_id"] == "RB2401"
        producer_file(root / "year" / f"{ins['order_book_id']}.h5", year, rng, 3900.0 if night else 10.0,
                      NIGHT_SESSIONS if night else STOCK_SESSIONS)
    (root / "long").mkdir()
    producer_file(root / "long" / f"{STOCKS[0]}.h5", calendar[-1250:] if not quick else calendar[-500:], rng, 10.0)
    producer_file(root / "long" / f"{STOCKS[1]}.h5", year, rng, 10.0)
    return bundle, calendar


# ---------------------------------------------------------------- A and B: one call

def minute_times(day, start, count):
    t = datetime.datetime.combine(day, datetime.time(*start))
    return [t + datetime.timedelta(minutes=i) for i in range(count)]


def bench_calls(root, bundle, calendar, rounds):
    env = Environment({"base": {"data_bundle_path": bundle, "frequency": "1m", "end_date": "2023-12-29"}})
    ds = BundleDataSource(bundle, str(root / "long"), str(root / "long"))
    env.set_data_source(ds)

    def day_limits(order_book_id, date):
        bar = ds.get_bar(env.get_instrument(order_book_id), datetime.datetime.strptime(str(date), "%Y%m%d"), "1d")
        return None if bar is None else (bar["limit_up"], bar["limit_down"])

    files = {s: root / "long" / f"{s}.h5" for s in STOCKS[:2]}
    ref = MinuteHistoryReference(files, calendar, day_limits)
    five, one = env.get_instrument(STOCKS[0]), env.get_instrument(STOCKS[1])
    day = datetime.date(2023, 6, 14)
    times = minute_times(day, (10, 1), 30)  # the day's first 30 bars and the day before
    stamps = [int(t.strftime("%Y%m%d%H%M%S")) for t in times]
    ours_of, ref_of = {}, {}
    for count, frequency in ((240, "1m"), (48, "5m"), (3000, "60m")):
        minutes = int(frequency[:-1])
        for t, stamp in zip(times, stamps):
            got = ds.history_bars(five, count, frequency, FIELDS, t)
            expected = ref.history(five, count, minutes, FIELDS, 20230614, stamp)
            assert got.dtype == expected.dtype and got.tobytes() == expected.tobytes(), (frequency, t)
        ours_of[frequency] = lambda ins, c=count, f=frequency: [ds.history_bars(ins, c, f, FIELDS, t)
                                                                for t in times]
        ref_of[frequency] = lambda c=count, m=minutes: [ref.history(five, c, m, FIELDS, 20230614, s)
                                                        for s in stamps]
    print(f"A  warm history_bars on the {len(ref._file(STOCKS[0])[2])}-day file, {len(times)} bars of one day")
    n = len(times)
    for frequency, count, target in (("1m", 240, 10), ("5m", 48, 10), ("60m", 3000, 2)):
        ours, reference = paired([lambda: ours_of[frequency](five), ref_of[frequency]], rounds,
                                 [20, 1 if frequency == "60m" else 3])
        report(f"history_bars {count} x {frequency!r}, 5-year file", ours / n, reference / n, target)
    print("B  per call, 5-year file over 1-year file (ours)")
    for frequency in ("1m", "5m"):
        ours_of[frequency](one)
        t5, t1 = paired([lambda: ours_of[frequency](five), lambda: ours_of[frequency](one)], rounds * 2, [20, 20])
        ok = t5 / t1 <= 1.2
        RESULTS.append(ok)
        target_row(f"history_bars {frequency!r} 5-year over 1-year file", f"{t5 / t1:.2f}x", "<= 1.2x", ok)
        print(f"history_bars {frequency!r}: 5-year {t5 / n * 1e6:7.1f} us  1-year {t1 / n * 1e6:7.1f} us  "
              f"{t5 / t1:5.2f}x  target <= 1.2x  {'ok' if ok else 'MISSED'}")
    ref.close()


# ---------------------------------------------------------------- D: ticks of a long day

def tick_day(rng, date, n):
    ticks = random_ticks(rng, date, n)
    ms = (9 * 3600 + 30 * 60) * 1000 + np.arange(n) * 500  # a tick every half second from 09:30
    ticks["time"] = ms // 3600000 * 10000000 + ms // 60000 % 60 * 100000 + ms % 60000
    return ticks


def bench_ticks(root, bundle, rounds):
    rng = np.random.default_rng(9)
    (root / "ticks").mkdir()
    for order_book_id, n in ((STOCKS[0], 1000), (STOCKS[1], 20000)):
        write_tick_file(root / "ticks" / f"{order_book_id}.h5", {20230614: tick_day(rng, 20230614, n)},
                        compression="gzip")
    env = Environment({"base": {"data_bundle_path": bundle, "frequency": "tick", "end_date": "2023-12-29"}})
    ds = BundleDataSource(bundle, str(root / "long"), str(root / "ticks"))
    env.set_data_source(ds)
    start = datetime.datetime(2023, 6, 14, 9, 30)
    times = [start + datetime.timedelta(milliseconds=k * 500 + 250) for k in range(500, 530)]  # 500 ticks in

    def calls(order_book_id):
        ins = env.get_instrument(order_book_id)
        return lambda: [(ds.current_snapshot(ins, "tick", t), ds.history_ticks(ins, 5, t)) for t in times]

    small, large = calls(STOCKS[0]), calls(STOCKS[1])
    small(), large()
    t_large, t_small = paired([large, small], rounds * 2, [20, 20])
    ok = t_large / t_small <= 1.2
    RESULTS.append(ok)
    target_row("current_snapshot + history_ticks, 20,000-tick day over 1,000-tick day", f"{t_large / t_small:.2f}x",
               "<= 1.2x", ok)
    print(f"D  current_snapshot + history_ticks(5): 1,000-tick day {t_small / 30 * 1e6:6.1f} us  20,000-tick day "
          f"{t_large / 30 * 1e6:6.1f} us  {t_large / t_small:5.2f}x  target <= 1.2x  {'ok' if ok else 'MISSED'}")


# ---------------------------------------------------------------- C: a month of a minute backtest

class HistoryEveryBar:
    """Every bar, for each instrument: the current bar, then 240 x "1m", 48 x "5m" and 20 x "1d" of history,
    each call timed."""

    def __init__(self, order_book_ids):
        self.order_book_ids = order_book_ids
        self.times = {"1m": [], "5m": [], "1d": [], "bar": []}
        self.orders = 0

    def handle_bar(self, context, bar_dict):
        proxy = context.env.data_proxy
        now = context.now
        clock = time.perf_counter
        times = self.times
        for order_book_id in self.order_book_ids:
            t0 = clock()
            bar = bar_dict[order_book_id]
            t1 = clock()
            minute = proxy.history_bars(order_book_id, 240, "1m", FIELDS, now)
            t2 = clock()
            five = proxy.history_bars(order_book_id, 48, "5m", FIELDS, now)
            t3 = clock()
            day = proxy.history_bars(order_book_id, 20, "1d", ["datetime", "close"], now)
            t4 = clock()
            times["bar"].append(t1 - t0)
            times["1m"].append(t2 - t1)
            times["5m"].append(t3 - t2)
            times["1d"].append(t4 - t3)
            if not bar.isnan and len(minute) == 240 and len(five) == 48 and len(day) and \
                    five["close"][-1] > five["close"][-48:].mean() * 1.01:
                context.order(order_book_id, 100)
                self.orders += 1


def month_backtest(root, bundle, order_book_ids, start="2023-06-01", end="2023-06-30"):
    strategy = HistoryEveryBar(order_book_ids)
    config = {"base": {"data_bundle_path": bundle, "run_type": "BACKTEST", "frequency": "1m",
                       "start_date": start, "end_date": end},
              "mod": {"h5_minbar_path": str(root / "year"), "h5_tick_path": str(root / "year")}}
    t0 = time.perf_counter()
    summary = runner.run(config, strategy)
    wall = time.perf_counter() - t0
    return wall, summary, strategy


def bench_month(root, bundle, quick):
    ids = (STOCKS[:8] + ["RB2401", "IF2312"]) if not quick else STOCKS[:1] + ["RB2401", "IF2312"]
    end = "2023-06-30" if not quick else "2023-06-05"
    wall, summary, strategy = month_backtest(root, bundle, ids, end=end)
    bars = summary["events"]["BAR"]
    print(f"C  a month of a 1m backtest: {bars} bars x {len(ids)} instruments, {strategy.orders} orders, "
          f"wall time {wall:.1f} s")
    share = (sum(strategy.times["1m"]) + sum(strategy.times["5m"])) / wall
    for name, label in (("bar", "current bar"), ("1m", "240 x '1m'"), ("5m", "48 x '5m'"), ("1d", "20 x '1d'")):
        t = np.array(strategy.times[name]) * 1e6
        print(f"   {label:12} {len(t):7d} calls  median {np.median(t):7.1f} us  p99 {np.percentile(t, 99):8.1f} us  "
              f"total {t.sum() / 1e6:6.2f} s")
    ok = share <= 0.5
    RESULTS.append(ok)
    target_row("month backtest: share of the '1m' and '5m' history calls", f"{share:.1%}", "<= 50%", ok)
    print(f"   '1m' and '5m' history: {share:.1%} of the wall time  target <= 50%  {'ok' if ok else 'MISSED'}")


# ---------------------------------------------------------------- E: a whole-market scan

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def write_market(root, stocks):
    """A bundle of ``stocks`` stocks over 2023 and their minute-bar files: 20 written as a producer writes
    them, every other name a hard link to one of them."""
    ids = [f"{600000 + i:06d}.XSHG" if i < stocks // 2 else f"{i:06d}.XSHE" for i in range(stocks)]
    bundle = write_sample_bundle(root / "market", start_date="2023-01-02", end_date="2023-12-29",
                                 instruments=[instrument(s, exchange=s[-4:]) for s in ids])
    calendar = np.load(Path(bundle) / "trading_dates.npy").tolist()
    (root / "market_minbar").mkdir()
    rng = np.random.default_rng(13)
    written = []
    for i, order_book_id in enumerate(ids):
        path = root / "market_minbar" / f"{order_book_id}.h5"
        if i < 20:
            producer_file(path, calendar, rng, 10.0)
            written.append(path)
        else:
            try:
                os.link(written[i % 20], path)
            except OSError:
                shutil.copyfile(written[i % 20], path)
    return bundle, ids


def scan(root, stocks, budget, compare, days):
    """One scan of ``days`` days in this process; answers its figures (run by `bench_market` in a fresh
    process)."""
    from orvanta_mod_bellwarth_data.data_sources import bundle_source

    if budget:
        bundle_source.CACHE_BYTES = budget
    bundle = str(root / "market")
    ids = [f"{600000 + i:06d}.XSHG" if i < stocks // 2 else f"{i:06d}.XSHE" for i in range(stocks)]
    env = Environment({"base": {"data_bundle_path": bundle, "frequency": "1m", "end_date": "2023-12-29"}})
    ds = BundleDataSource(bundle, str(root / "market_minbar"), str(root / "market_minbar"))
    env.set_data_source(ds)
    instruments = [env.get_instrument(s) for s in ids]
    for ins in instruments:  # the engine's day bars are the engine's memory
        ds.get_bar(ins, datetime.datetime(2023, 1, 3), "1d")
    calendar = [d.to_pydatetime() for d in ds.get_trading_calendar()][1:days + 1]
    numbers = [d.year * 10000 + d.month * 100 + d.day for d in ds.get_trading_calendar()]

    def day_limits(order_book_id, date):
        bar = ds.get_bar(env.get_instrument(order_book_id), datetime.datetime.strptime(str(date), "%Y%m%d"), "1d")
        return None if bar is None else (bar["limit_up"], bar["limit_down"])

    store = ds._store("minbar")
    read_rows, rows = store._read_rows, [0]

    def counted(*args):
        got = read_rows(*args)
        rows[0] += len(got)
        return got

    store._read_rows = counted
    gc.collect()
    base = rss()
    ours = ref = 0.0
    ours_calls = ref_calls = 0
    for k, day in enumerate(calendar):
        dt = day.replace(hour=14, minute=50)
        t0 = time.perf_counter()
        for ins in instruments:
            ds.history_bars(ins, 240, "1m", "close", dt)
        ours += time.perf_counter() - t0
        ours_calls += len(instruments)
        if compare and k % 13 == 6:
            date, stamp = int(dt.strftime("%Y%m%d")), int(dt.strftime("%Y%m%d%H%M%S"))
            for ins in instruments[:100]:
                t0 = time.perf_counter()
                plain = MinuteHistoryReference({ins.order_book_id: root / "market_minbar" /
                                                f"{ins.order_book_id}.h5"}, numbers, day_limits)
                expected = plain.history(ins, 240, 1, "close", date, stamp)
                plain.close()
                ref += time.perf_counter() - t0
                ref_calls += 1
                got = ds.history_bars(ins, 240, "1m", "close", dt)
                assert got.tobytes() == expected.tobytes(), (ins.order_book_id, dt)
    gc.collect()
    return {"base": base, "end": rss(), "budget": bundle_source.CACHE_BYTES, "kept": ds._kept.total,
            "ours": ours / ours_calls, "ref": ref / ref_calls if ref_calls else None, "calls": ours_calls,
            "rows": rows[0] / ours_calls}


def bench_market(root, quick):
    stocks = 1000 if not quick else 100
    t0 = time.perf_counter()
    write_market(root, stocks)
    print(f"E  a whole-market scan, {stocks} stocks of one year (written in {time.perf_counter() - t0:.0f} s), "
          "240 x '1m' 'close' at 14:50 of every day")
    runs = []
    # under a budget smaller than the scan's days a few weeks show the bound; its memory is measured without
    # the plain reading beside it, whose files and objects are not the source's
    for budget, compare, days in ((0, True, 366), (64 << 20, False, 30), (64 << 20, True, 30)):
        out = subprocess.run([sys.executable, __file__, "--scan", str(root), str(stocks), str(budget),
                              str(int(compare)), str(days)], capture_output=True, text=True, check=True)
        runs.append(json.loads(out.stdout.strip().splitlines()[-1]))
    mb = 1 << 20
    for run in runs[:2]:
        growth = run["end"] - run["base"]
        # besides the budget: each stock's day index (the store's), its file's bookkeeping, the allocator's share
        bound = run["budget"] + stocks * (24 << 10)
        ok = growth <= bound
        RESULTS.append(ok)
        target_row(f"whole-market scan, {stocks} stocks: memory over the baseline, budget {run['budget'] // mb} MB",
                   f"{growth / mb:.0f} MB", f"<= {bound / mb:.0f} MB", ok)
        print(f"   {stocks} stocks, {run['calls'] // stocks} days, budget {run['budget'] / mb:5.0f} MB: baseline "
              f"{run['base'] / mb:5.0f} MB, end "
              f"{run['end'] / mb:5.0f} MB (+{growth / mb:.0f} MB; kept {run['kept'] / mb:.0f} MB), "
              f"{run['ours'] * 1e6:6.1f} us a call, {run['rows']:.0f} rows read a call  {'ok' if ok else 'MISSED'}")
    for run, target in ((runs[0], 10), (runs[2], 3)):
        budget = run["budget"] // mb
        report(f"whole-market scan, {stocks} stocks, budget {budget} MB: 240 x '1m' a call", run["ours"], run["ref"],
               target)
    rows = runs[2]["rows"]
    ok = rows <= 1.5 * 240
    RESULTS.append(ok)
    target_row(f"whole-market scan, {stocks} stocks, budget {runs[2]['budget'] // mb} MB: rows read a call",
               f"{rows:.0f}", "<= 360", ok)
    print(f"   budget {runs[2]['budget'] // mb} MB: {rows:.0f} rows read a call (a day is 240), "
          f"{runs[2]['ours'] * 1e6:.1f} us a call  target <= 360 rows  {'ok' if ok else 'MISSED'}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--scan":
        root, stocks, budget, compare, days = sys.argv[2:7]
        print(json.dumps(scan(Path(root), int(stocks), int(budget), compare == "1", int(days))))
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="smaller files and a week instead of a month")
    args = parser.parse_args()
    rounds = 3 if args.quick else 7
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        t0 = time.perf_counter()
        bundle, calendar = write_data(root, args.quick)
        print(f"files written in {time.perf_counter() - t0:.1f} s")
        bench_calls(root, bundle, calendar, rounds)
        bench_ticks(root, bundle, rounds)
        bench_month(root, bundle, args.quick)
        bench_market(root, args.quick)
    return 0 if all(RESULTS) else 1


if __name__ == "__main__":
    sys.exit(main())
