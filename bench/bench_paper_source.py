"""PTDataSource's current-day reads against the same steps written with redis-py, json and NumPy.

    python bench/bench_paper_source.py [--quick]

Starts redis-server on a free loopback port and fills it with a stock's bar list (1,000 records, 240 of them
of the current day), its snapshot and a tick list of 1,000 records of about 512 bytes. Both sides run in one
process on the same feed, with the same wrapped source (its calendar real, `is_suspended` answering [False])
and are timed in alternating rounds, one round of each case in turn, so that each case's rounds are spread
over the whole run; each call is timed alone. That is done in three processes one after the other, each with
its own redis-server (the round trip to it differs from one process to the next); the ratio is the
reference's best call over ours.
Exits 1 when a target is missed:

- history_bars(stock, 48, "5m", 6 fields): at least 3.5x with the dict read, 6x with the raw read, and the
  raw read at most 3x a bare LRANGE of the same 1,000 records;
- history_bars(stock, 240, "1m", 5 fields): at least 3x;
- add_limit_fields over 1,200 bars of 5 days: at least 5x the per-record dict lookups;
- history_ticks(count=1000): at least 3x end to end, 3.5x for the per-record loop alone (each call over new
  records, as each side's own read makes them).
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads only add noise here

import datetime  # noqa: E402
import json
import random
import sys
import tempfile
import types
from pathlib import Path

import numpy as np
import pandas as pd
import redis

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from numpy_resample import ref_simple  # noqa: E402  (the tests' NumPy formulation of the resampler)

from orvanta.environment import Environment  # noqa: E402
from orvanta.model.tick import TickObject  # noqa: E402
from orvanta.utils.datetime_func import convert_dt_to_int, convert_ms_int_to_datetime  # noqa: E402

from orvanta_mod_bellwarth_data.data_sources.paper_source import PTDataSource  # noqa: E402
from orvanta_mod_bellwarth_data.redis_reader import RedisStore  # noqa: E402

from _redis_server import start_server, stop_process  # noqa: E402
from _feed import bar_records  # noqa: E402
from _targets import target as target_row
from _timing import Rounds, go_round, in_processes, is_worker, worker  # noqa: E402

ID = "600000.XSHG"
TODAY = 20240103
DT = datetime.datetime(2024, 1, 3, 14, 0)
FIELDS_5M = ["datetime", "open", "high", "low", "close", "volume"]
FIELDS_1M = ["open", "high", "low", "close", "volume"]


def tick_record(rng, i):
    seconds = 9 * 3600 + 30 * 60 + i * 3
    ms = (seconds // 3600) * 10000000 + (seconds // 60 % 60) * 100000 + (seconds % 60) * 1000 + i % 1000
    last = round(12 + rng.uniform(-0.5, 0.5), 2)
    return {
        "order_book_id": ID, "date": TODAY, "time": ms, "datetime": TODAY * 10 ** 9 + ms, "trading_date": TODAY,
        "open": 12.01, "high": 12.6, "low": 11.5, "last": last, "prev_close": 12.0, "volume": 1000.0 * i,
        "total_turnover": 12000.0 * i, "open_interest": 0, "limit_up": 13.2, "limit_down": 10.8,
        "ask": [round(last + 0.01 * k, 2) for k in range(1, 6)], "bid": [round(last - 0.01 * k, 2) for k in range(5)],
        "ask_vol": [rng.randint(100, 90000) for _ in range(5)], "bid_vol": [rng.randint(100, 90000) for _ in range(5)],
        "change_rate": round(rng.uniform(-0.1, 0.1), 6), "num_trades": rng.randint(10, 9000),
    }


# ---------------------------------------------------------------- references

def reference_bars(client, polmex, instrument, bar_count, resample, fields, dt):
    """The bar history of the current day as the steps read in Python."""
    if polmex.is_suspended(instrument.order_book_id, [dt.date()])[0]:
        raise AssertionError("not timed")
    records = [json.loads(raw) for raw in client.lrange(instrument.order_book_id, -(bar_count if resample == 1 else 1000), -1)]
    day_start = convert_dt_to_int(dt.replace(hour=0, minute=0, second=0))
    kept = [r for r in records if r["datetime"] >= day_start]
    for d in {r["datetime"] // 1000000 for r in kept}:
        if polmex.is_suspended(instrument.order_book_id, [d])[0]:
            kept = [r for r in kept if r["datetime"] // 1000000 != d]
    xfields = list(fields) + ([] if "datetime" in fields else ["datetime"])
    start_dt = polmex.get_previous_trading_date(str(kept[0]["trading_date"]))
    bars = np.array([tuple(r[f] for f in xfields) for r in kept],
                    dtype=[(f, "<u8" if f == "datetime" else "<f8") for f in xfields])
    if resample != 1:
        bars = ref_simple(bars, xfields, resample, False)
    bars = bars[fields]
    assert len(bars) >= bar_count and start_dt is not None
    return bars[-bar_count:]


def reference_limits(ds, env, instrument, day, adjust_type, bars):
    """Limit prices of minute bars as the steps read in Python: per-record dict lookups."""
    current = pd.Timestamp(env.trading_dt).date()
    dates = bars["datetime"] // 1000000
    trading = {}
    for d in set(dates.tolist()):
        trading[d] = env.data_proxy.get_previous_trading_date(str(d * 1000000), n=0).date()
    table = ds._polmex_source._get_day_bars(instrument, len(trading), day, adjust_type)
    up, down = {}, {}
    for date, u, d in zip(table.index, table["limit_up"], table["limit_down"]):
        up[date.date()] = u
        down[date.date()] = d
    if current in trading.values():
        snapshot = ds.current_snapshot(instrument, "1m", day)
        up[current], down[current] = snapshot["limit_up"], snapshot["limit_down"]
    rows = []
    for bar, d in zip(bars, dates.tolist()):
        t = trading[d]
        rows.append((bar["datetime"], bar["low"], bar["open"], bar["high"], bar["volume"], bar["close"], up[t], down[t]))
    return np.array(rows, dtype=PTDataSource.future_min_field_type_list)


class ReferenceTicks:
    """Tick history as the steps read in Python, over redis-py and json."""

    def __init__(self, client):
        self.client = client

    def _redis_ticks_history(self, instrument, ticks_needed, dt):
        return [json.loads(raw) for raw in self.client.lrange("tick_" + instrument.order_book_id, -ticks_needed, -1)]

    @staticmethod
    def _convert_tick_datetime(date, time):
        year, rest = divmod(date, 10000)
        month, day = divmod(rest, 100)
        hour, rest = divmod(time, 10000000)
        minute, rest = divmod(rest, 100000)
        second, millisecond = divmod(rest, 1000)
        return datetime.datetime(year, month, day, hour, minute, second, millisecond * 1000)

    @staticmethod
    def _of_day(tick_dict_list, dt):
        day = dt.year * 10000 + dt.month * 100 + dt.day
        return [t for t in tick_dict_list
                if (t["date"] >= day if "date" in t and "time" in t else t["datetime"] >= day * 10 ** 9)]

    def history_ticks(self, instrument, count, dt):
        return self.loop(instrument, self._redis_ticks_history(instrument, count, dt), dt)

    def loop(self, instrument, tick_dict_list, dt):
        tick_list = []
        for tick_dict in self._of_day(tick_dict_list, dt):
            try:
                calendar_dt = self._convert_tick_datetime(tick_dict["date"], tick_dict["time"])
            except KeyError:
                calendar_dt = convert_ms_int_to_datetime(tick_dict["datetime"])
            tick_dict["datetime"] = calendar_dt
            tick_dict["asks"] = tick_dict.get("ask", [])
            tick_dict["bids"] = tick_dict.get("bid", [])
            tick_dict["ask_vols"] = tick_dict.get("ask_vol", [])
            tick_dict["bid_vols"] = tick_dict.get("bid_vol", [])
            tick = TickObject(instrument, tick_dict)
            tick_list.append(tick)
        return tick_list


# ---------------------------------------------------------------- timing


# case: target (None: for information)
TARGETS = {
    "history_bars 48 5m, raw read": 6.0,
    "history_bars 48 5m, dict read": 3.5,
    "history_bars 240 1m": 3.0,
    "add_limit_fields 1200 bars": 5.0,
    "history_ticks 1000": 3.0,
    "tick loop alone 1000": 3.5,
    # for information: the store's own reads, which the dict read and the tick history build on
    "  RedisStore.history 1000": None,
    "  RedisStore.history_ticks 1000": None,
    # not a reference: the read itself, which the raw read must stay within 3x of
    "bare LRANGE 1000 vs raw read": 1 / 3.0,
}


def measure(quick, rounds):
    """{case: [our best time, the reference's]}."""
    rng = random.Random(1)
    with tempfile.TemporaryDirectory() as workdir:
        proc, port = start_server(workdir)
        try:
            url = f"redis://127.0.0.1:{port}/0"
            client = redis.Redis.from_url(url)
            client.rpush(ID, *(json.dumps(b) for b in bar_records(rng, 20231229, 240) + bar_records(rng, 20240102, 240)
                               + bar_records(rng, 20240102, 280) + bar_records(rng, TODAY, 240)))
            client.set("snapshot:" + ID, json.dumps({"last": 12.3, "limit_up": 13.2, "limit_down": 10.8}))
            client.rpush("tick_" + ID, *(json.dumps(tick_record(rng, i)) for i in range(1000)))

            env = Environment({"base": {"frequency": "1m"}})
            env.trading_dt = datetime.datetime(2024, 1, 3, 10, 0)
            ds = PTDataSource(RedisStore(url), {})
            env.set_data_source(ds)
            dicts = PTDataSource(RedisStore(url), {})
            dicts._filter_out = types.MethodType(PTDataSource._filter_out, dicts)  # the dict read only
            for source in (ds, dicts):
                source._polmex_source.is_suspended = lambda oid, dates: [False]
            instrument = next(iter(ds.get_instruments([ID])))
            polmex = ds._polmex_source

            # minute bars of 5 days for the limits
            days = [20231227, 20231228, 20231229, 20240102, TODAY]
            minutes = [d * 1000000 + (m // 60) * 10000 + (m % 60) * 100 for d in days for m in range(571, 811)]
            limit_bars = np.zeros(len(minutes), dtype=[(n, "<u8" if n == "datetime" else "<f8")
                                                       for n in ("datetime", "low", "open", "high", "volume", "close")])
            limit_bars["datetime"] = minutes
            for k, name in enumerate(("low", "open", "high", "volume", "close")):
                limit_bars[name] = np.arange(len(minutes)) + k
            table = pd.DataFrame({"limit_up": [13.0] * 5, "limit_down": [11.0] * 5},
                                 index=pd.DatetimeIndex([str(d) for d in days], name="date"))
            polmex._get_day_bars = lambda *a: table

            # The loop alone, each side over the records its own read makes, new for every call as in use: ours
            # from the store, the reference's from json.loads. The loop changes them (the time stamp, the four
            # plural quote keys), so records used once more would time a case that never occurs.
            tick_raw = client.lrange("tick_" + ID, -1000, -1)
            pending = []
            loop_only = PTDataSource.__new__(PTDataSource)
            loop_only.__dict__.update(ds.__dict__)
            loop_only._redis_ticks_history = lambda ins, n, dt: pending.pop()

            def loop_ours(records):
                pending.append(records)
                return loop_only.history_ticks(instrument, 1000, DT)

            def loop_ref(records):
                return ref_ticks.loop(instrument, records, DT)

            def records_ours():
                return ds._redis_reader.history_ticks(ID, 1000)

            def records_ref():
                return [json.loads(raw) for raw in tick_raw]

            # same answers on both sides
            for source in (ds, dicts):
                for count, frequency, resample, fields in ((48, "5m", 5, FIELDS_5M), (240, "1m", 1, FIELDS_1M)):
                    a = source.history_bars(instrument, count, frequency, fields, DT)
                    b = reference_bars(client, polmex, instrument, count, resample, fields, DT)
                    assert a.dtype.names == b.dtype.names and a.tolist() == b.tolist()
            assert ds.add_limit_fields(instrument, DT, "pre", limit_bars).tobytes() == \
                reference_limits(ds, env, instrument, DT, "pre", limit_bars).tobytes()
            ref_ticks = ReferenceTicks(client)
            ours = ds.history_ticks(instrument, 1000, DT)
            theirs = ref_ticks.history_ticks(instrument, 1000, DT)
            assert [t._tick_dict for t in ours] == [t._tick_dict for t in theirs]
            assert [t._tick_dict for t in loop_ours(records_ours())] == \
                [t._tick_dict for t in loop_ref(records_ref())] == [t._tick_dict for t in theirs]

            cases = [
                ("history_bars 48 5m, raw read", lambda: ds.history_bars(instrument, 48, "5m", FIELDS_5M, DT),
                 lambda: reference_bars(client, polmex, instrument, 48, 5, FIELDS_5M, DT), 20),
                ("history_bars 48 5m, dict read", lambda: dicts.history_bars(instrument, 48, "5m", FIELDS_5M, DT),
                 lambda: reference_bars(client, polmex, instrument, 48, 5, FIELDS_5M, DT), 20),
                ("history_bars 240 1m", lambda: ds.history_bars(instrument, 240, "1m", FIELDS_1M, DT),
                 lambda: reference_bars(client, polmex, instrument, 240, 1, FIELDS_1M, DT), 50),
                ("add_limit_fields 1200 bars", lambda: ds.add_limit_fields(instrument, DT, "pre", limit_bars),
                 lambda: reference_limits(ds, env, instrument, DT, "pre", limit_bars), 20),
                ("history_ticks 1000", lambda: ds.history_ticks(instrument, 1000, DT),
                 lambda: ref_ticks.history_ticks(instrument, 1000, DT), 5),
                ("tick loop alone 1000", loop_ours, loop_ref, 10, (records_ours, records_ref)),
                ("  RedisStore.history 1000", lambda: ds._redis_reader.history(ID, 1000),
                 lambda: [json.loads(raw) for raw in client.lrange(ID, -1000, -1)], 20),
                ("  RedisStore.history_ticks 1000", lambda: ds._redis_reader.history_ticks(ID, 1000),
                 lambda: [json.loads(raw) for raw in client.lrange("tick_" + ID, -1000, -1)], 5),
                ("bare LRANGE 1000 vs raw read", lambda: client.lrange(ID, -1000, -1),
                 lambda: ds.history_bars(instrument, 48, "5m", FIELDS_5M, DT), 20),
            ]
            assert [c[0] for c in cases] == list(TARGETS)
            figures = []
            for name, ours_fn, ref_fn, number, *fresh in cases:
                if quick:
                    number = max(1, number // 5)
                # the reference is the slower side (but for the bare LRANGE): fewer calls a round
                ref_number = number if fresh else max(1, number // (2 if name.startswith("bare") else 4))
                figures.append(Rounds([ours_fn, ref_fn], [number, ref_number], fresh=fresh[0] if fresh else None,
                                      alone=True))
            # many short rounds, one of each case in turn: each case's rounds are spread over the whole run, and
            # each side's best call comes from a quiet moment of the machine (a round's mean would carry the
            # moments that are not)
            go_round(figures, rounds)
            return {c[0]: figure.best() for c, figure in zip(cases, figures)}
        finally:
            stop_process(proc)


def main():
    quick = "--quick" in sys.argv
    if is_worker():
        worker(lambda: measure(quick, 14))
        return 0
    times = measure(quick, 3) if quick else in_processes(3)
    failed = False
    print(f"{'case':<32}{'ours':>12}{'reference':>13}{'ratio':>9}{'target':>9}")
    for name, target in TARGETS.items():
        t_ours, t_ref = times[name]
        if name.startswith("bare"):
            ratio = t_ref / t_ours  # raw read over LRANGE: at most 3
            ok = ratio <= 3.0
            target_row("raw read over a bare LRANGE", f"{ratio:.2f}x", "<= 3x", ok)
            print(f"{name:<32}{t_ours * 1e3:>9.3f} ms{t_ref * 1e3:>10.3f} ms{ratio:>8.2f}x{'<=3.0x':>9}"
                  f"{'' if ok else '  MISSED'}")
        else:
            ratio = t_ref / t_ours
            ok = target is None or ratio >= target
            shown = "-" if target is None else f"{target:.1f}x"
            if target is not None:
                target_row(name, f"{ratio:.2f}x", f">= {target:.1f}x", ok)
            print(f"{name:<32}{t_ours * 1e3:>9.3f} ms{t_ref * 1e3:>10.3f} ms{ratio:>8.2f}x{shown:>9}"
                  f"{'' if ok else '  MISSED'}")
        failed |= not ok
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
