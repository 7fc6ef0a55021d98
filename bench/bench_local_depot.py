"""The local data stores against their pandas/NumPy/h5py references, in the same run on the same files.

B1  AlgoStore.get_bars, first build of 5 years (1,250 days x 240 bars), windows 930-1000 and 930-1500, against
    the pandas formulation of the tests (tests/algo_reference.py) with the same h5py reads and writes.
    end to end >= 30x (uncompressed "data"), >= 8x (gzip "data").
    Our computation alone has no figure: it has no entry of its own and runs inside the one call between the
    store's reads and its write, where it is a tenth to a fifth of the call (the day figures take 0.5 ms for
    930-1000, 0.9 ms for 930-1500, on four threads; the call 4-7 ms). The call less a Python copy of the
    store's file work is not it: the copy's file opens, lock and thread hand-offs cost more than the store's own
    (10.4 ms against the whole call's 7.3 ms), so the difference was noise held at a floor and could not fail;
    and the same inputs in memory cannot be handed to our computation without the store's reads. The end-to-end
    figures hold our computation together with the store's file work: they fail when the whole call turns
    about three times slower (30x against 80-95x), not when the computation alone doubles.
B2  one new day on a complete dataset (fresh store) >= 3x. The reference takes the store's file lock around its
    update as any writer of a shared window file must (filelock's acquire and release, 0.2-0.25 ms with
    filelock 4, are a sixth of our call).
B3  get_minute_bar of one day, warm index: at most 1.2x the time of a bare h5py open + slice + close.
B4  get_ticks_by_date, 5,000 ticks, first read: conversion >= 1.2x the NumPy 28-division formulation;
    end to end >= 1.5x (h5py open + ds[:] + divisions). The conversion is the call less the same reads, so it
    keeps its share of the call's glue (field lookups, the answer's allocation, the hand-off to the helper
    threads, about as long as the pass itself); the one pass alone over 5,000 records takes 60 us on four
    threads, 150 us on one, against 400-450 us for NumPy's 28.
B5  raw service answer of 5,000 x 28: assembly >= 1.5x NumPy field assignment and >= 100x zip;
    date and time numbers of the price-query way >= 30x the per-row memoised calls.

Where a figure of ours is one step inside a call ("conversion", the date/time step), it is the call's time
less the time of the same library calls around it (reads, pandas steps), timed here the same way (for B4
HDF5's low-level open and read of the dataset, both over the tick file held open in memory); the remainder is
printed with the ratio. The references read and write through h5py as the plain formulation does.

Times are taken in rounds that alternate between all the sides of a figure (reference, ours, and the calls
around ours), so that a busy moment of the machine lands on each; within B1 the rounds go round the cases, so
that each case's rounds are spread over the whole part. A figure compares the best round (or call) of each
side; a step inside a call is the difference of low quantiles of the calls timed alone. B4 and B5 run in
three fresh processes one after the other, each side's best over them (and the least of a step's): their calls
are short enough for a process's layout and the place of its helper threads to show. The memo of the tick
loader is emptied at each call, and glibc keeps freed memory as a long-running process does (see
_timing.steady_heap), so that a call's answer does not land on fresh pages in one run and on reused ones in the
next.

    python bench/bench_local_depot.py [--quick]
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads spinning beside the timed calls add noise

import argparse  # noqa: E402
import contextlib  # noqa: E402
import datetime  # noqa: E402
import shutil  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

import h5py  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from filelock import FileLock  # noqa: E402

sys.path[:0] = [str(Path(__file__).resolve().parent.parent / d) for d in ("tests", "demo")]
from algo_reference import FIELDS, day_records  # noqa: E402  (the tests' pandas formulation)
from h5_files import write_minute_file, write_tick_file  # noqa: E402
from h5_fixtures import random_day, random_ticks, trading_days  # noqa: E402

from orvanta.environment import Environment  # noqa: E402
from orvanta.model.instrument import Instrument  # noqa: E402
from orvanta_mod_bellwarth_data.data_sources import local_depot  # noqa: E402
from _targets import target as target_row  # noqa: E402
from _timing import Rounds, go_round, in_processes, is_worker, steady_heap, worker  # noqa: E402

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
    # two decimals under 10x: one would turn 0.55 and 0.56 into 0.5 and 0.6
    text = f"{shown:.2f}" if shown < 10 else f"{shown:.1f}"
    target_row(name, f"{text}x", f"{'>=' if higher_is_better else '<='} {target}x", ok)
    print(f"{name:58} ours {ours * 1e3:9.3f} ms  ref {reference * 1e3:9.3f} ms  {text:>8}{unit}"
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
        # ours runs on helper threads: its best of many calls, where they got their cores at once
        return Rounds([ours, reference], [24, 1], setup=remove)

    cases = []
    for compression in (None, "gzip"):
        (tmp / f"minbar_{compression}").mkdir()
        create = {"compression": compression} if compression else {}
        write_minute_file(tmp / f"minbar_{compression}" / "A.h5", days, **create)
        for window in ((930, 1000), (930, 1500)):
            label = f"B1 first build {window[0]}-{window[1]} {compression or 'uncompressed'}"
            cases.append((label, case(compression, window)))
    # one round of each case in turn: each case's rounds are spread over the whole of B1
    go_round([c[1] for c in cases], rounds)
    figures = {}
    for label, end_to_end in cases:
        figures[label + " end to end"] = end_to_end.best()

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
        with FileLock(str(path) + ".lock"):
            return update_b2()

    def update_b2():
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

    # five HDF5 file opens and a pandas step on the reference's side, three opens and a lock on ours: a busy
    # spell lengthens the reference more, so both sides need many calls to meet quiet moments; B1's hundreds
    # of megabytes of written files are on disk first (their write-back slowed the reference by a quarter)
    os.sync()
    figures["B2 one new day on a complete dataset"] = paired([ours_b2, reference_b2], rounds * 8, restore,
                                                           calls=[3, 3])
    return figures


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
    return {"B3 get_minute_bar one day, warm index (vs bare h5py)":
            paired([lambda: store.get_minute_bar("A", date, fields), bare], rounds * 4, calls=[5, 5])}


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
    path = tick_dir / "A.h5"
    write_tick_file(path, {20240102: ticks})
    memo = local_depot.H5TicksLoader.get_ticks_by_date

    def ours():
        # the memo holds each answer (its key holds the loader): emptied, our answer is let go after the call
        # as the reference's is, and the next call reuses its memory instead of taking new pages
        memo.cache_clear()
        return local_depot.H5TicksLoader(str(tick_dir)).get_ticks_by_date("A", 20240102)

    def reference():
        with h5py.File(path, "r") as f:
            stored = f["20240102"][:]
        return numpy_ticks(stored)

    # The conversion alone: our call less the same library calls it makes around the conversion, both over
    # the file held open in memory, so that the 0.5 ms of opening and reading it from disk (and their noise)
    # drop out of the difference.
    in_memory = h5py.File(path, "r", driver="core", backing_store=False)

    @contextlib.contextmanager
    def held(*args, **kwargs):
        yield in_memory

    file_type = h5py.h5d.open(in_memory.id, b"20240102").get_type()

    def read_as_ours():
        os.path.exists(path)  # the file's path, asked for by a new loader
        with held(path):
            ds = h5py.h5d.open(in_memory.id, b"20240102")
            stored_type = ds.get_type()
            stored_type == file_type  # noqa: B015  (the record type, matched against the types known)
            n = ds.shape[0]
            out = np.empty(n, ticks.dtype)
            fspace = ds.get_space()
            fspace.select_hyperslab((0,), (n,))
            ds.read(h5py.h5s.create_simple((n,)), fspace, out, mtype=stored_type)
        return out

    stored = read_as_ours()
    assert stored.tobytes() == ticks.tobytes()
    assert ours().tobytes() == reference().tobytes() == numpy_ticks(stored).tobytes()
    saved = local_depot.h5_file
    local_depot.h5_file = held
    try:
        assert ours().tobytes() == numpy_ticks(stored).tobytes()
        conversion = Rounds([ours, read_as_ours, lambda: numpy_ticks(stored)], [5, 5, 5], alone=True)
        go_round([conversion], rounds)
    finally:
        local_depot.h5_file = saved
        in_memory.close()
    end_to_end = Rounds([ours, reference], [5, 5])
    go_round([end_to_end], rounds)
    memo.cache_clear()
    # the conversion is a third of the call: the difference of the two sides' low calls
    t_ours, t_read, _ = conversion.low()
    return {"B4 get_ticks_by_date 5,000 ticks end to end": end_to_end.best(),
            "B4 conversion alone (call less file read)": [t_ours - t_read, conversion.best()[2]]}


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
        # ours fills the records on helper threads: the mean of a round carries their wake-ups, from 60 to 130
        # us a call, where its best call does not
        assembly = Rounds([lambda: loader.get_data_by_client("A", 20240102), by_assignment, by_zip], [20, 20, 1],
                          every=[1, 1, 5], alone=True)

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
        by_api = Rounds([lambda: loader.get_ticks_by_api("A", 20240102), rest, per_row], [3, 3, 1], every=[1, 1, 5],
                        alone=True)

        # apart: 12 ms of zip and the assembly's helper threads between two pandas calls of 2 ms slow the one
        # more than the other, by 0.1 to 0.2 ms, the size of the step
        go_round([assembly], rounds)
        go_round([by_api], rounds)
        # the step is a tenth of the 1.9 ms call: the difference of the two sides' low calls, not of their
        # single best ones
        t_api, t_rest, _ = by_api.low()
        t_ours, t_assign, t_zip = assembly.best()
        # the memo of the per-row functions holds 1,024 values: 5,000 distinct stamps miss it, as in a run
        return {"B5 raw answer assembly vs NumPy field assignment": [t_ours, t_assign],
                "B5 raw answer assembly vs zip": [t_ours, t_zip],
                "B5 api date/time step vs per-row memoised calls": [t_api - t_rest, by_api.best()[2]]}
    finally:
        local_depot.polmexc = saved


# figure: (target, higher is better), in the order of the table
TARGETS = {
    **{f"B1 first build {window} {data} end to end": (target, True)
       for data, target in (("uncompressed", 30), ("gzip", 8)) for window in ("930-1000", "930-1500")},
    "B2 one new day on a complete dataset": (3, True),
    "B3 get_minute_bar one day, warm index (vs bare h5py)": (1.2, False),
    "B4 get_ticks_by_date 5,000 ticks end to end": (1.5, True),
    "B4 conversion alone (call less file read)": (1.2, True),
    "B5 raw answer assembly vs NumPy field assignment": (1.5, True),
    "B5 raw answer assembly vs zip": (100, True),
    "B5 api date/time step vs per-row memoised calls": (30, True),
}


def measure_short(rounds):
    """B4 and B5: {figure: [our time (a step inside a call standing for ours), the reference's]}."""
    with tempfile.TemporaryDirectory(prefix="bench-depot-") as tmp:
        return {**bench_ticks(Path(tmp), rounds), **bench_service(rounds)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    args = parser.parse_args()
    steady_heap()
    Environment()
    rounds = 3 if args.quick else 7
    if is_worker():
        worker(lambda: measure_short(rounds * 10))
        return 0
    with tempfile.TemporaryDirectory(prefix="bench-depot-") as tmp:
        tmp = Path(tmp)
        figures = {**bench_algo(tmp, rounds), **bench_minute(tmp, rounds)}
    # B4 and B5 in three fresh processes, one after the other, each side its best over them (a step inside a
    # call the least of theirs: a busy spell lengthens the longer of the two calls more, and so the step).
    # Their calls are short: the assembly's helper threads land elsewhere in each process and its best stays up
    # to 15% off another's, and the NumPy conversion's megabyte of records is laid out otherwise in each.
    figures.update(measure_short(rounds * 10) if args.quick else in_processes(3))
    for name, (target, higher_is_better) in TARGETS.items():
        report(name, *figures[name], target, higher_is_better)
    if not all(RESULTS):
        print("missed targets")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
