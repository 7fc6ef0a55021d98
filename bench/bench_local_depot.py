"""The local data stores against their pandas/NumPy/h5py references, in the same run on the same files.

B1  AlgoStore.get_bars, first build of 5 years (1,250 days x 240 bars), windows 930-1000 and 930-1500, against
    the pandas formulation of the tests (tests/algo_reference.py) with the same h5py reads and writes.
    compute alone >= 100x; end to end >= 30x (uncompressed "data"), >= 8x (gzip "data").
B2  one new day on a complete dataset (fresh store) >= 3x.
B3  get_minute_bar of one day, warm index: at most 1.2x the time of a bare h5py open + slice + close.
B4  get_ticks_by_date, 5,000 ticks, first read: conversion >= 5x the NumPy 28-division formulation;
    end to end >= 1.5x (h5py open + ds[:] + divisions).
B5  raw service answer of 5,000 x 28: assembly >= 1.5x NumPy field assignment and >= 100x zip;
    date and time numbers of the price-query way >= 30x the per-row memoised calls.

Where a figure of ours is one step inside a call ("compute alone", "conversion", the date/time step), it is
the call's time less the time of the same library calls around it (reads, writes, pandas steps), timed here
the same way (for B1 the store's way: a contiguous "data" read from the file descriptor in pieces side by
side, the new window dataset's gzip 9 chunks compressed side by side and written whole); the remainder is
printed with the ratio. The references read and write through h5py as the plain formulation does.

Times are taken in rounds that alternate between all the sides of a figure (reference, ours, and the calls
around ours), so that a busy moment of the machine lands on each; within B1 and within B5 the rounds go round
the figures, so that each figure's rounds are spread over the whole part. A figure compares the best round of
each side. B1 compute alone and B4 conversion take the remainder as at least 5% of the call (the day figures
run on threads beside the reads; the conversion is smaller than the noise of the page faults of the read and
of the answer), which makes their ratios lower bounds.

    python bench/bench_local_depot.py [--quick]
"""

import argparse
import datetime
import os
import shutil
import sys
import tempfile
import time
import zlib
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import h5py
import numpy as np
import pandas as pd
from filelock import FileLock

sys.path[:0] = [str(Path(__file__).resolve().parent.parent / d) for d in ("tests", "demo")]
from algo_reference import FIELDS, day_records  # noqa: E402  (the tests' pandas formulation)
from h5_files import write_minute_file, write_tick_file  # noqa: E402
from h5_fixtures import random_day, random_ticks, trading_days  # noqa: E402

from orvanta.environment import Environment  # noqa: E402
from orvanta.model.instrument import Instrument  # noqa: E402
from orvanta_mod_bellwarth_data.data_sources import local_depot  # noqa: E402
from _targets import target as target_row  # noqa: E402
from _timing import Rounds, alternating, go_round  # noqa: E402

RESULTS = []


def best(fn, rounds, setup=None):
    t = float("inf")
    for _ in range(rounds):
        if setup is not None:
            setup()
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return t


def paired(fns, rounds, setup=None, calls=None):
    """Best time of each function, timed in alternating rounds so that all meet the same machine.

    On a shared machine the speed changes from second to second; timing one side fully and then the other lets
    such a change land on one side only. ``calls`` gives each function's calls per round (slow references
    run fewer times).
    """
    calls = calls or [1] * len(fns)
    times = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            times[i] = min(times[i], best(fn, calls[i], setup))
    return times


def report(name, ours, reference, target, higher_is_better=True):
    ratio = reference / ours if ours > 0 else float("inf")
    ok = ratio >= target if higher_is_better else ours / reference <= target
    shown = ratio if higher_is_better else ours / reference
    unit = "x faster" if higher_is_better else "x the bare time"
    RESULTS.append(ok)
    target_row(name, f"{shown:.1f}x", f"{'>=' if higher_is_better else '<='} {target}x", ok)
    print(f"{name:58} ours {ours * 1e3:9.3f} ms  ref {reference * 1e3:9.3f} ms  {shown:8.1f}{unit}"
          f"  target {'>=' if higher_is_better else '<='} {target}  {'ok' if ok else 'MISSED'}")


# ---------------------------------------------------------------- algo windows

ALGO_DTYPE = np.dtype({"names": ["date", "VWAP", "TWAP", "volume"], "formats": ["<u4", "<f8", "<f8", "<u8"],
                       "offsets": [0, 4, 12, 20], "itemsize": 28})


def write_records(path, name, records):
    with h5py.File(path, "a") as f:
        if name in f:
            del f[name]
        f.create_dataset(name, data=records, chunks=(256,), compression="gzip", compression_opts=9,
                         shuffle=False, maxshape=(None,))


def read_rows_direct(f, name, pool):
    """The store's own way to read a contiguous dataset whole: straight from the file's descriptor, in four
    pieces side by side (os.preadv lets go of the GIL)."""
    ds = f[name]
    out = np.empty(len(ds), ds.dtype)
    view = memoryview(out.view(np.uint8))
    fd, offset, size = f.id.get_vfd_handle(), ds.id.get_offset(), out.nbytes
    bounds = [size * i // 4 for i in range(5)]
    list(pool.map(lambda i: os.preadv(fd, [view[bounds[i]:bounds[i + 1]]], offset + bounds[i]), range(4)))
    return out


def write_records_direct(path, name, records, pool):
    """The store's own way to write a new window dataset: the same dataset, its gzip 9 chunks compressed side
    by side (zlib lets go of the GIL) and stored whole."""
    with h5py.File(path, "a") as f:
        if name in f:
            del f[name]
        ds = f.create_dataset(name, shape=records.shape, dtype=records.dtype, chunks=(256,), compression="gzip",
                              compression_opts=9, shuffle=False, maxshape=(None,))
        raw, size = records.tobytes(), 256 * records.dtype.itemsize
        parts = [raw[i:i + size].ljust(size, b"\0") for i in range(0, len(raw), size)]
        for i, z in enumerate(pool.map(lambda b: zlib.compress(b, 9), parts)):
            ds.id.write_direct_chunk((i * 256,), z)


def reference_build(minute_path, algo_path, window):
    with h5py.File(minute_path, "r") as f:
        index = f["index"][:]
        first = int(index["line_no"][0])
        rows = f["data"].fields(FIELDS)[first:]
    records = day_records(index, rows, first, *window, 1)
    write_records(algo_path, "A", records)
    return records


def bench_algo(tmp, rounds):
    rng = np.random.default_rng(1)
    days = {d: random_day(rng, d, nan_rate=0.001) for d in trading_days(20190102, 1250)}
    ins = Instrument({"order_book_id": "A", "contract_multiplier": 1, "type": "CS"})
    pool = ThreadPoolExecutor(8)

    def case(compression, window):
        minute = tmp / f"minbar_{compression}"
        algo = tmp / f"algo_{compression}"
        path = algo / f"algo_{window[0]}_{window[1]}.h5"

        def remove():
            if path.exists():
                os.remove(path)

        def ours():
            return local_depot.AlgoStore(str(algo), str(minute)).get_bars(ins, *window)

        def reference():
            return reference_build(minute / "A.h5", str(path), window)

        remove()
        assert ours().tobytes() == reference().tobytes()
        end_to_end = Rounds([ours, reference], [8, 1], setup=remove)
        if compression:
            return end_to_end, None  # the computation is the same; under 90 ms of decompression it is lost

        # compute alone: the store's time less its reads and write (same calls, timed here)
        with h5py.File(minute / "A.h5", "r") as f:
            index = f["index"][:]
            first = int(index["line_no"][0])
            rows = f["data"].fields(FIELDS)[first:]
        records = ours()

        def io():
            # the store's own file work: lock, the day index read to decide the start, the rows, the write and
            # the final read
            with FileLock(str(path) + ".io.lock"):
                with h5py.File(minute / "A.h5", "r") as f:
                    f["index"]["date"]
                os.path.exists(path)
            with h5py.File(minute / "A.h5", "r") as f:
                f["index"][:]
                read_rows_direct(f, "data", pool)
            write_records_direct(str(path) + ".io", "A", records, pool)
            with h5py.File(str(path) + ".io", "r") as f:
                f["A"][:]

        # a difference of two 5 ms times: many calls of each
        return end_to_end, Rounds([ours, io, lambda: day_records(index, rows, first, *window, 1)], [5, 5, 1],
                                  setup=remove)

    cases = []
    for compression, target in ((None, 30), ("gzip", 8)):
        (tmp / f"minbar_{compression}").mkdir()
        create = {"compression": compression} if compression else {}
        write_minute_file(tmp / f"minbar_{compression}" / "A.h5", days, **create)
        for window in ((930, 1000), (930, 1500)):
            label = f"B1 first build {window[0]}-{window[1]} {compression or 'uncompressed'}"
            cases.append((label, target, *case(compression, window)))
    # one round of each case in turn: each case's rounds are spread over the whole of B1
    go_round([c[2] for c in cases], rounds)
    go_round([c[3] for c in cases if c[3] is not None], rounds)
    pool.shutdown()
    for label, target, end_to_end, compute in cases:
        report(label + " end to end", *end_to_end.best(), target)
        if compute is not None:
            t_ours, t_io, t_ref_compute = compute.best()
            # the day figures run on threads beside the reads, so the difference can vanish in the noise: it is
            # taken as at least 5% of the call, which makes the ratio a lower bound
            report(label + " compute alone (lower bound)", max(t_ours - t_io, 0.05 * t_ours), t_ref_compute, 100)

    # B2: one new day on a complete dataset
    minute = tmp / "minbar_None"
    algo = tmp / "algo_b2"
    algo.mkdir()
    window = (930, 1000)
    path = algo / "algo_930_1000.h5"
    dates = list(days)
    last_days = dict(list(days.items())[:-1])
    write_minute_file(minute / "B.h5", last_days)
    ins_b = Instrument({"order_book_id": "B", "contract_multiplier": 1, "type": "CS"})
    local_depot.AlgoStore(str(algo), str(minute)).get_bars(ins_b, *window)
    write_minute_file(minute / "B.h5", days)
    prepared = tmp / "b2_prepared.h5"
    shutil.copy(path, prepared)

    def restore():
        shutil.copy(prepared, path)

    def ours_b2():
        return local_depot.AlgoStore(str(algo), str(minute)).get_bars(ins_b, *window)

    def reference_b2():
        with h5py.File(minute / "B.h5", "r") as f:
            minute_dates = f["index"]["date"]
        with h5py.File(path, "r") as f:
            stored = f["B"]["date"]
        start = int(minute_dates[np.searchsorted(minute_dates, stored[-1]) + 1])
        with h5py.File(minute / "B.h5", "r") as f:
            index = f["index"][:]
            index = index[index["date"] >= start]
            first = int(index["line_no"][0])
            rows = f["data"].fields(FIELDS)[first:]
        records = day_records(index, rows, first, *window, 1)
        with h5py.File(path, "a") as f:
            ds = f["B"]
            n = len(ds)
            ds.resize((n + len(records),))
            ds[n:] = records
        with h5py.File(path, "r") as f:
            return f["B"][:]

    restore()
    a = ours_b2()
    restore()
    assert a.tobytes() == reference_b2().tobytes() and a["date"][-1] == dates[-1]

    t_ours, t_ref = paired([ours_b2, reference_b2], rounds * 4, restore, calls=[3, 3])
    report("B2 one new day on a complete dataset", t_ours, t_ref, 3)


# ---------------------------------------------------------------- minute bars


def bench_minute(tmp, rounds):
    rng = np.random.default_rng(2)
    minute = tmp / "minbar_b3"
    minute.mkdir()
    days = {d: random_day(rng, d) for d in trading_days(20190102, 1250)}
    write_minute_file(minute / "A.h5", days)
    store = local_depot.H5MinBarStore(str(minute))
    fields = ["datetime", "open", "high", "low", "close", "volume"]
    date = list(days)[700]
    store.get_minute_bar("A", date, fields)
    index = store._get_index("A")
    pos = int(np.searchsorted(index["date"], date))
    s, e = int(index["line_no"][pos]), int(index["line_no"][pos + 1])

    def bare():
        with h5py.File(minute / "A.h5", "r") as f:
            return f["data"][s:e]

    assert (bare()["close"] == store.get_minute_bar("A", date, fields)["close"]).all()
    report("B3 get_minute_bar one day, warm index (vs bare h5py)",
           *paired([lambda: store.get_minute_bar("A", date, fields), bare], rounds * 4, calls=[5, 5]), 1.2,
           higher_is_better=False)


# ---------------------------------------------------------------- ticks

TICK_FIELDS = local_depot.H5TicksLoader.FIELDS


def numpy_ticks(stored):
    out = np.zeros(len(stored), dtype=local_depot.H5TicksLoader.DTYPES)
    for name, _, scale in TICK_FIELDS:
        try:
            out[name] = stored[name] / scale
        except ValueError:
            pass
    return out


def bench_ticks(tmp, rounds):
    rng = np.random.default_rng(3)
    ticks = random_ticks(rng, 20240102, 5000)
    tick_dir = tmp / "ticks"
    tick_dir.mkdir()
    write_tick_file(tick_dir / "A.h5", {20240102: ticks})

    def ours():
        return local_depot.H5TicksLoader(str(tick_dir)).get_ticks_by_date("A", 20240102)

    def reference():
        with h5py.File(tick_dir / "A.h5", "r") as f:
            stored = f["20240102"][:]
        return numpy_ticks(stored)

    def read_only():
        with h5py.File(tick_dir / "A.h5", "r") as f:
            ds = f["20240102"]
            out = np.empty(len(ds), ds.dtype)
            ds.id.read(h5py.h5s.ALL, h5py.h5s.ALL, out, mtype=ds.id.get_type())
        return out

    stored = read_only()
    assert ours().tobytes() == reference().tobytes() == numpy_ticks(stored).tobytes()
    t_ours, t_ref, t_read, t_convert = alternating([ours, reference, read_only, lambda: numpy_ticks(stored)],
                                                   rounds * 30, [5, 5, 5, 5])
    report("B4 get_ticks_by_date 5,000 ticks end to end", t_ours, t_ref, 1.5)
    # a few percent of the call, within the noise of the two calls' page faults: taken as at least 5% of the
    # call, which makes the ratio a lower bound
    report("B4 conversion alone (call less file read)", max(t_ours - t_read, 0.05 * t_ours), t_convert, 5)


class FakeClientModule:
    """A data client whose raw request answers a prepared buffer set, and whose price query a frame."""

    def __init__(self, answer, frame):
        self.client = self
        self._answer = answer
        self._frame = frame

    def get_client(self):
        return self

    def execute(self, *args):
        return self._answer

    def get_price(self, *args):
        return self._frame


def bench_service(rounds):
    names = local_depot.PolmexTicksLoader.FIELD_NAMES
    dtypes = local_depot.PolmexTicksLoader.DTYPES
    n = 5000
    rng = np.random.default_rng(5)
    cols = {name: (np.full(n, 20240102, "<u4") if name == "date" else
                   (93000000 + np.arange(n) * 3000).astype("<u4") if name == "time" else rng.random(n))
            for name in names}
    answer = [("A", {name: (c.tobytes(), c.dtype.str) for name, c in cols.items()})]
    stamps = pd.date_range("2024-01-02 09:30", periods=n, freq="2500ms")
    frame = pd.DataFrame({name: rng.random(n) for name in names[2:]},
                         index=pd.MultiIndex.from_arrays([["A"] * n, stamps], names=["order_book_id", "datetime"]))
    saved = local_depot.polmexc
    local_depot.polmexc = FakeClientModule(answer, frame)
    try:
        loader = local_depot.PolmexTicksLoader()

        def by_assignment():
            arrays = [np.frombuffer(*answer[0][1][name]) for name in names]
            out = np.empty(min(len(a) for a in arrays), dtype=dtypes)
            for name, a in zip(names, arrays):
                out[name] = a[:len(out)]
            return out

        def by_zip():
            arrays = [np.frombuffer(*answer[0][1][name]) for name in names]
            return np.array(list(zip(*arrays)), dtype=dtypes)

        ours = loader.get_data_by_client("A", 20240102)
        assert ours.tobytes() == by_assignment().tobytes() == by_zip().tobytes()
        assembly = Rounds([lambda: loader.get_data_by_client("A", 20240102), by_assignment, by_zip], [20, 20, 1],
                          every=[1, 1, 5])

        # the price query: the date/time step is the call less the same pandas steps around it
        date_to_number, time_to_number = local_depot.date_to_number, local_depot.time_to_number
        api = loader.get_ticks_by_api("A", 20240102)
        precomputed_date, precomputed_time = api["date"].copy(), api["time"].astype(np.float64)

        def rest():
            df = frame.reset_index()
            df["datetime"]  # noqa: B018
            df["date"] = precomputed_date
            df["time"] = precomputed_time
            "open_interest" in df.columns  # noqa: B015
            picked = df[names]
            out = np.empty(len(picked), dtypes)
            for name in names:
                out[name] = picked[name].to_numpy()
            return out

        def per_row():
            stamps_ = frame.reset_index()["datetime"]
            dates = [date_to_number(v.date()) for v in stamps_]
            times = [time_to_number(v.time()) for v in stamps_]
            return dates, times

        dates, times = per_row()
        assert api["date"].tolist() == dates and api["time"].tolist() == [int(t) for t in times]
        by_api = Rounds([lambda: loader.get_ticks_by_api("A", 20240102), rest, per_row], [3, 3, 1], every=[1, 1, 10])

        # one round of each in turn: the rounds of both are spread over the whole of B5
        go_round([assembly, by_api], rounds * 30)
        t_ours, t_assign, t_zip = assembly.best()
        report("B5 raw answer assembly vs NumPy field assignment", t_ours, t_assign, 1.5)
        report("B5 raw answer assembly vs zip", t_ours, t_zip, 100)
        t_api, t_rest, t_rows = by_api.best()
        # the memo of the per-row functions holds 1,024 values: 5,000 distinct stamps miss it, as in a run
        report("B5 api date/time step vs per-row memoised calls", max(t_api - t_rest, 1e-6), t_rows, 30)
    finally:
        local_depot.polmexc = saved


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    args = parser.parse_args()
    rounds = 3 if args.quick else 7
    Environment()
    with tempfile.TemporaryDirectory(prefix="bench-depot-") as tmp:
        tmp = Path(tmp)
        bench_algo(tmp, rounds)
        bench_minute(tmp, rounds)
        bench_ticks(tmp, rounds)
        bench_service(rounds)
    if not all(RESULTS):
        print("missed targets")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
