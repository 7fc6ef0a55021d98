"""The backtest's data, written here as a user's bundle would lie on disk (file layouts in h5_files.py).

- the engine's bundle (instruments, calendar, day bars) of the engine stand-in's sample market;
- minute-bar files ("h5/minbar/<id>.h5") of two stocks and of a futures contract with a night session, each
  day's bars running from the day bar's open to its close; 600000.XSHG has no bars on SUSPENDED_DAY;
- tick files in "h5/ticks", where the plug-in's start-up finds and moves them to "ticks";
- the opening-auction file "open_auction_volume.h5" of the engine's automatically updated bundles, complete up
  to the last day, so that no day is fetched from the data service.
"""

import datetime
import os
import shutil

import h5py
import numpy as np
from orvanta.data.base_data_source import SAMPLE_INSTRUMENTS, write_sample_bundle

from h5_files import MINUTE_DTYPE, TICK_FILE_DTYPE, session_minutes, write_minute_file, write_tick_file

START, END = "2024-01-02", "2024-01-08"
STOCKS = ["000001.XSHE", "600000.XSHG"]
FUTURE = "RB2405"
SUSPENDED = ("600000.XSHG", 20240104)
STOCK_SESSIONS = (("09:31", "11:30"), ("13:01", "15:00"))
NIGHT_SESSIONS = (("21:01", "23:00"), ("09:01", "10:15"), ("10:31", "11:30"), ("13:31", "15:00"))
TICK_SECONDS = 30
# left in the bundle folder, so that writing again replaces a bundle written here and no folder of the user's
MARK = ".written-by-write_bundle"


def _bridge(rng, first, last, n, tick):
    """``n`` + 1 prices from ``first`` to ``last``: a random walk pinned at both ends, on the price grid."""
    walk = np.r_[0.0, np.cumsum(rng.normal(0.0, 1.0, n))]
    t = np.linspace(0.0, 1.0, n + 1)
    path = first + (last - first) * t + (walk - t * walk[-1]) * abs(first) * 0.0008
    return np.round(path / tick) * tick


def minute_bars(rng, day_bar, date, sessions, tick, previous_date=None):
    stamps = session_minutes(date, sessions, previous_date)
    n = len(stamps)
    path = _bridge(rng, float(day_bar["open"]), float(day_bar["close"]), n, tick)
    bars = np.zeros(n, dtype=MINUTE_DTYPE)
    bars["datetime"] = stamps
    bars["open"], bars["close"] = path[:-1], path[1:]
    spread = np.abs(rng.normal(0.0, 0.5, n)) * tick
    bars["high"] = np.maximum(path[:-1], path[1:]) + np.round(spread / tick) * tick
    bars["low"] = np.minimum(path[:-1], path[1:]) - np.round(spread / tick) * tick
    weight = (1 + 4 * (np.linspace(0, 1, n) - 0.5) ** 2) * np.exp(rng.normal(0.0, 0.3, n))
    bars["volume"] = np.floor(float(day_bar["volume"]) * weight / weight.sum() / 100) * 100
    bars["total_turnover"] = bars["volume"] * (bars["open"] + bars["close"]) / 2
    return bars


def ticks_of(rng, bars):
    """Ticks every TICK_SECONDS seconds inside each bar's minute, as stored in a tick file."""
    per_bar = 60 // TICK_SECONDS
    n = len(bars) * per_bar
    out = np.zeros(n, dtype=TICK_FILE_DTYPE)
    starts = [datetime.datetime.strptime(str(int(s)), "%Y%m%d%H%M%S") - datetime.timedelta(minutes=1)
              for s in bars["datetime"]]
    stamps = [s + datetime.timedelta(seconds=TICK_SECONDS * k + 3, milliseconds=500 * (k % 2))
              for s in starts for k in range(per_bar)]
    out["date"] = [int(s.strftime("%Y%m%d")) for s in stamps]
    out["time"] = [int(s.strftime("%H%M%S")) * 1000 + s.microsecond // 1000 for s in stamps]
    frac = (np.arange(n) % per_bar + 1) / per_bar
    k = np.arange(n) // per_bar
    last = bars["open"][k] + (bars["close"][k] - bars["open"][k]) * frac
    scaled = np.round(last * 10000).astype(np.int64)
    out["last"] = scaled
    out["high"] = np.maximum.accumulate(scaled)
    out["low"] = np.minimum.accumulate(scaled)
    out["volume"] = np.cumsum(np.repeat(bars["volume"] / per_bar, per_bar)).astype(np.int64)
    out["total_turnover"] = np.cumsum(np.repeat(bars["total_turnover"] / per_bar, per_bar))
    step = int(round((bars["close"][0] * 0.0002 if bars["close"][0] > 100 else 0.01) * 10000)) or 100
    for i in range(1, 6):
        out[f"a{i}"] = scaled + i * step
        out[f"b{i}"] = scaled - i * step
        out[f"a{i}_v"] = rng.integers(1, 50, n) * 100
        out[f"b{i}_v"] = rng.integers(1, 50, n) * 100
    return out


def write_bundle(root):
    """Writes the bundle under ``root`` and answers a dictionary of what lies where. A bundle written there
    before (and what runs added to it) is replaced; a "bundle" folder that this did not write is refused."""
    bundle = os.path.join(root, "bundle")
    if os.path.isfile(os.path.join(bundle, MARK)):
        shutil.rmtree(bundle)
    elif os.path.lexists(bundle):
        raise FileExistsError(f"{bundle} exists and was not written by write_bundle: give another folder")
    os.makedirs(bundle)
    open(os.path.join(bundle, MARK), "w").close()
    write_sample_bundle(bundle, start_date=START, end_date=END)
    minbar = os.path.join(bundle, "h5", "minbar")
    ticks = os.path.join(bundle, "h5", "ticks")
    os.makedirs(minbar)
    os.makedirs(ticks)
    dates = [int(d) for d in np.load(os.path.join(bundle, "trading_dates.npy"))]
    # whose evening opens a night session; the calendar knows no day before the first: the writer's default
    previous = dict(zip(dates[1:], dates[:-1]))
    ticks_written = 0
    auction = {}
    with h5py.File(os.path.join(bundle, "stocks.h5"), "r") as stocks, \
            h5py.File(os.path.join(bundle, "futures.h5"), "r") as futures:
        for oid, day_bars, sessions in [(s, stocks[s][:], STOCK_SESSIONS) for s in STOCKS] + \
                                       [(FUTURE, futures[FUTURE][:], NIGHT_SESSIONS)]:
            tick = next(i["tick_size"] for i in SAMPLE_INSTRUMENTS if i["order_book_id"] == oid)
            rng = np.random.default_rng(sum(map(ord, oid)))
            days, tick_days = {}, {}
            for date, day_bar in zip(dates, day_bars):
                if (oid, date) == SUSPENDED:
                    continue
                days[date] = minute_bars(rng, day_bar, date, sessions, tick, previous.get(date))
                tick_days[date] = ticks_of(rng, days[date])
                ticks_written += len(tick_days[date])
            write_minute_file(os.path.join(minbar, oid + ".h5"), days)
            write_tick_file(os.path.join(ticks, oid + ".h5"), tick_days)
            if oid in STOCKS:
                auction[oid] = np.array(
                    [(date * 1000000 + 92500, float(day_bars[i]["volume"]) * 0.01)
                     for i, date in enumerate(dates) if (oid, date) != SUSPENDED],
                    dtype=[("trading_dt", "<i8"), ("volume", "<f8")])
    with h5py.File(os.path.join(bundle, "open_auction_volume.h5"), "w") as f:
        for oid, rows in auction.items():
            f.create_dataset(oid, data=rows, maxshape=(None,), chunks=True, compression="gzip")
    return {"bundle": bundle, "minbar": minbar, "ticks": os.path.join(bundle, "ticks"), "dates": dates,
            "instruments": STOCKS + [FUTURE], "tick_count": ticks_written}
