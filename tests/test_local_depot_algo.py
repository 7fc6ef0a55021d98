"""The algo window store on real minute-bar files, window files and lock files."""

import functools
import multiprocessing
import os
import shutil
import subprocess
import sys

import h5py
import numpy as np
import pytest
from filelock import FileLock, Timeout

from algo_reference import records_of_file
from depot_workers import algo_worker
from h5_files import INDEX_DTYPE, MINUTE_DTYPE, write_minute_file
from h5_fixtures import random_day, trading_days
from orvanta.model.instrument import Instrument
from orvanta_mod_bellwarth_data.data_sources import local_depot
from orvanta_mod_bellwarth_data.data_sources.local_depot import AlgoStore

NAN = float("nan")
ALGO_DTYPE = np.dtype({"names": ["date", "VWAP", "TWAP", "volume"], "formats": ["<u4", "<f8", "<f8", "<u8"],
                       "offsets": [0, 4, 12, 20], "itemsize": 28})
NIGHT = (("21:01", "23:00"), ("09:01", "10:15"), ("10:31", "11:30"), ("13:31", "15:00"))


@pytest.fixture
def dirs(tmp_path, engine_env):
    minute = tmp_path / "minbar"
    (minute / "sub").mkdir(parents=True)
    return tmp_path / "algo", minute


def instrument(order_book_id="A", multiplier=1):
    return Instrument({"order_book_id": order_book_id, "contract_multiplier": multiplier, "type": "Future"})


def bars(date, rows):
    """Bars of a day from (HHMM[SS], close, high, low, volume, turnover) rows."""
    out = np.zeros(len(rows), MINUTE_DTYPE)
    for i, (hhmm, close, high, low, volume, turnover) in enumerate(rows):
        hhmmss = hhmm * 100 if hhmm < 10000 else hhmm
        out[i] = (date * 1000000 + hhmmss, close, close, high, low, volume, turnover)
    return out


def simple(date, closes=(10.0,), hhmm=(935,)):
    return bars(date, [(t, c, c + 1, c - 1, 100.0, 100.0 * c) for t, c in zip(hhmm, closes)])


def stored(path, order_book_id="A"):
    with h5py.File(path, "r") as f:
        return f[order_book_id][:] if order_book_id in f else None


def same(a, b):
    return a.dtype == b.dtype and a.tobytes() == b.tobytes()


# ---------------------------------------------------------------- figures


@pytest.mark.parametrize("years, sessions, window, nan_rate", [
    (5, (("09:31", "11:30"), ("13:01", "15:00")), (930, 1000), 0.02),
    (5, (("09:31", "11:30"), ("13:01", "15:00")), (930, 1500), 0.0),
    (1, NIGHT, (2100, 2300), 0.05),
    (1, NIGHT, (0, 2359), 0.05),
    (1, NIGHT, (1400, 1430), 0.3),
])
def test_records_equal_the_reference(dirs, years, sessions, window, nan_rate):
    algo, minute = dirs
    rng = np.random.default_rng(years * 1000 + window[0])
    write_minute_file(minute / "sub" / "A.h5", {d: random_day(rng, d, sessions=sessions, nan_rate=nan_rate)
                                               for d in trading_days(20190102, 250 * years)})
    got = AlgoStore(str(algo), str(minute)).get_bars(instrument(multiplier=10), *window)
    ref = records_of_file(minute / "sub" / "A.h5", *window, 10)
    assert same(got, ref)
    path = algo / f"algo_{window[0]}_{window[1]}.h5"
    with h5py.File(path, "r") as f:
        ds = f["A"]
        assert ds.dtype == ALGO_DTYPE
        assert (ds.compression, ds.compression_opts, ds.shuffle, ds.maxshape) == ("gzip", 9, False, (None,))
        assert ds.chunks == (256,)
    assert os.path.exists(str(path) + ".lock")



def raw_chunk(f, rows, at):
    """Stores the chunk at row ``at`` of "data" without its deflate step (filter mask 1), as HDF5 keeps a
    chunk whose optional filter failed."""
    ds = f["data"]
    n = ds.chunks[0]
    ds.id.write_direct_chunk((at,), np.ascontiguousarray(rows[at:at + n]).tobytes(), filter_mask=1)


def unwritten_chunk(f, rows, at):
    """Rebuilds "data" without the chunk at row ``at``: HDF5 reads it as the fill value."""
    ds = f["data"]
    chunks, n = ds.chunks, len(ds)
    del f["data"]
    ds = f.create_dataset("data", shape=(n,), dtype=rows.dtype, chunks=chunks, compression="gzip")
    for start in range(0, n, chunks[0]):
        if start != at:
            ds[start:start + chunks[0]] = rows[start:start + chunks[0]]


@pytest.mark.parametrize("create, alter", [
    ({"compression": "gzip"}, None),
    ({"compression": "gzip", "compression_opts": 9, "chunks": (1000,)}, None),
    ({"compression": "gzip", "chunks": (1000,)}, functools.partial(raw_chunk, at=2000)),
    ({"compression": "gzip", "chunks": (1000,)}, functools.partial(unwritten_chunk, at=3000)),
    ({"compression": "gzip", "shuffle": True}, None),
    ({"compression": "lzf"}, None),
    ({"chunks": (1000,)}, None),
    ({}, None),
    ({}, "userblock"),
], ids=["gzip", "gzip-9-chunks", "chunk-stored-raw", "chunk-never-written", "gzip-shuffle", "lzf",
        "chunked-plain", "contiguous", "contiguous-after-a-user-block"])
def test_records_from_stored_minute_files(dirs, create, alter):
    # first build over the whole file, then an append that starts inside a chunk
    algo, minute = dirs
    rng = np.random.default_rng(7)
    days = {d: random_day(rng, d, nan_rate=0.05) for d in trading_days(20230102, 60)}
    path = minute / "A.h5"
    for count in (40, 60):
        write_minute_file(path, dict(list(days.items())[:count]), **create)
        if alter == "userblock":
            # the same datasets behind a 512-byte user block: offsets in the file move
            with h5py.File(path, "r") as f:
                index, data = f["index"][:], f["data"][:]
            with h5py.File(path, "w", userblock_size=512) as f:
                f.create_dataset("index", data=index)
                f.create_dataset("data", data=data)
        elif alter is not None:
            with h5py.File(path, "a") as f:
                alter(f, f["data"][:])
        got = AlgoStore(str(algo), str(minute)).get_bars(instrument(), 930, 1000)
        assert same(got, records_of_file(path, 930, 1000, 1))
        assert same(stored(algo / "algo_930_1000.h5"), got)


def test_rows_are_the_ones_hdf5_reads(dirs):
    """Two files whose bytes on disk are not the rows HDF5 reads: a minute-bar file open for writing in this
    process with changed rows not yet flushed, and one whose "data" is an external link to another file that
    keeps an older copy of the bars where the linked rows lie in their own file."""
    algo, minute = dirs
    rng = np.random.default_rng(11)
    days = {d: random_day(rng, d) for d in trading_days(20240102, 3)}
    bars_of_days = np.concatenate(list(days.values()))
    older = bars_of_days.copy()
    for name in ("close", "high", "low", "total_turnover"):
        older[name] *= 2

    linking = minute / "L.h5"
    with h5py.File(minute / "bars.hdf5", "w") as f:  # not a minute-bar file name: the store lists no such file
        f.create_dataset("data", data=bars_of_days)
    lines = np.cumsum([0] + [len(day) for day in days.values()][:-1])
    with h5py.File(linking, "w") as f:
        f.create_dataset("data_before", data=older)
        f.create_dataset("index", data=np.array(list(zip(days, lines)), INDEX_DTYPE))
        f["data"] = h5py.ExternalLink("bars.hdf5", "/data")
        assert f["data_before"].id.get_offset() == f["data"].id.get_offset()
    got = AlgoStore(str(algo), str(minute)).get_bars(instrument("L"), 930, 1000)
    assert same(got, records_of_file(linking, 930, 1000, 1))

    open_path = write_minute_file(minute / "W.h5", days)
    with h5py.File(open_path, "a") as writer:
        data = writer["data"]  # held open: HDF5 keeps the rows it read, and the write below, in its buffer
        data[0:240]
        data[0:240] = older[0:240]
        got = AlgoStore(str(algo), str(minute)).get_bars(instrument("W"), 930, 1000)
        expected = records_of_file(open_path, 930, 1000, 1)
    assert same(got, expected)
    assert same(expected, records_of_file(open_path, 930, 1000, 1))  # what the file holds once closed


def test_window_bounds_and_day_figures(dirs):
    algo, minute = dirs
    write_minute_file(minute / "A.h5", {
        20240102: bars(20240102, [(929, 1.0, 1, 1, 7, 7), (930, 10.0, 11, 9, 1, 200), (1000, 10.2, 11, 9, 1, 200),
                                  (1001, 2.0, 2, 2, 9, 9), (100000 + 1, 3.0, 3, 3, 9, 9)]),
        20240103: bars(20240103, [(1400, 5.0, 5, 5, 1, 5)]),  # outside: NaN, NaN, 0
        20240104: bars(20240104, [(931, 10.0, 10.4, 10.4, 1, 1), (932, 10.2, 10.4, 10.4, 2, 2),
                                  (933, 10.4, 10.4, 10.4, 3, 3)]),  # flat at one price
        20240105: bars(20240105, [(931, 10.0, 10.4, 10.4, 1, 300), (932, 10.2, 10.2, 10.2, 2, 300)]),
        20240108: bars(20240108, [(931, 1.0, 2, 1, 1, 100), (932, NAN, 2, 1, 2, 500), (959, 1.0, 2, 1, NAN, NAN)]),
    })
    got = AlgoStore(str(algo), str(minute)).get_bars(instrument(multiplier=5), 930, 1000)
    assert got["date"].tolist() == [20240102, 20240103, 20240104, 20240105, 20240108]
    vwap, twap, volume = got["VWAP"].tolist(), got["TWAP"].tolist(), got["volume"].tolist()
    assert vwap[0] == 400 / 2 / 5 and twap[0] == np.mean([10.0, 10.2]) and volume[0] == 2
    assert np.isnan(vwap[1]) and np.isnan(twap[1]) and volume[1] == 0
    assert vwap[2] == 10.4 and twap[2] == (10.0 + 10.2 + 10.4) / 3 and volume[2] == 6
    assert twap[2] == 10.200000000000001
    assert vwap[3] == 600 / 3 / 5 == 40.0  # high == low on every bar, but at two prices
    assert vwap[4] == 600 / 3 / 5 and twap[4] == 1.0 and volume[4] == 3
    assert same(got, records_of_file(minute / "A.h5", 930, 1000, 5))


def test_calc_vwap_on_a_frame(dirs):
    import pandas as pd
    store = AlgoStore(str(dirs[0]), str(dirs[1]))
    flat = pd.DataFrame({"high": [3.0, 3.0], "low": [3.0, 3.0], "total_turnover": [1.0, 1.0], "volume": [1.0, 1.0]})
    assert store._calc_vwap(flat, 5) == 3.0
    moved = flat.assign(high=[3.0, 4.0], low=[3.0, 4.0], total_turnover=[600.0, 0.0], volume=[1.0, 2.0])
    assert store._calc_vwap(moved, 5) == 40.0
    assert store._calc_vwap(moved.assign(volume=[0.0, 0.0]), 5) == 0.0


# ---------------------------------------------------------------- keeping the file up to date


def test_complete_records_are_only_read(dirs, monkeypatch):
    algo, minute = dirs
    write_minute_file(minute / "A.h5", {20240102: simple(20240102), 20240103: simple(20240103)})
    first = AlgoStore(str(algo), str(minute)).get_bars(instrument(), 930, 1000)
    store = AlgoStore(str(algo), str(minute))
    monkeypatch.setattr(AlgoStore, "_update", lambda *a: pytest.fail("nothing to compute"))
    assert store._get_update_start_date("A", 930, 1000) is None
    ins = instrument()
    again = store.get_bars(ins, 930, 1000)
    assert same(again, first)
    os.remove(algo / "algo_930_1000.h5")
    assert store.get_bars(ins, 930, 1000) is again  # memoised: no file is touched


def test_new_days_are_appended(dirs, monkeypatch):
    algo, minute = dirs
    days = {d: simple(d, closes=(d % 100,)) for d in trading_days(20240102, 5)}
    write_minute_file(minute / "A.h5", dict(list(days.items())[:3]))
    AlgoStore(str(algo), str(minute)).get_bars(instrument(), 930, 1000)
    write_minute_file(minute / "A.h5", days)
    calls = []
    real = AlgoStore._append
    monkeypatch.setattr(AlgoStore, "_append", staticmethod(lambda o, n: (calls.append(n.copy()), real(o, n))[1]))
    store = AlgoStore(str(algo), str(minute))
    assert store._get_update_start_date("A", 930, 1000) == 20240105 and type(
        store._get_update_start_date("A", 930, 1000)) is int
    got = store.get_bars(instrument(), 930, 1000)
    assert [c["date"].tolist() for c in calls] == [[20240105, 20240108]]
    assert same(got, records_of_file(minute / "A.h5", 930, 1000, 1))


@pytest.mark.parametrize("before, after, fill", [(250, 270, None), (256, 300, None), (3, 5, None), (250, 270, 1)])
def test_appended_chunks_are_those_hdf5_writes(dirs, before, after, fill):
    # the store writes the chunks an append falls in itself: they must be HDF5's own bytes for that write,
    # also past the records (a fill value of the user's)
    algo, minute = dirs
    days = {d: simple(d, closes=(d % 100,)) for d in trading_days(20190102, after)}
    write_minute_file(minute / "A.h5", dict(list(days.items())[:before]))
    first = AlgoStore(str(algo), str(minute)).get_bars(instrument(), 930, 1000)
    path = algo / "algo_930_1000.h5"
    if fill is not None:
        with h5py.File(path, "a") as f:
            del f["A"]
            f.create_dataset("A", data=first, chunks=(256,), compression="gzip", compression_opts=9, shuffle=False,
                             maxshape=(None,), fillvalue=np.array((fill, fill, fill, fill), ALGO_DTYPE))
    by_hdf5 = algo / "by_hdf5.h5"
    shutil.copy(path, by_hdf5)
    write_minute_file(minute / "A.h5", days)
    got = AlgoStore(str(algo), str(minute)).get_bars(instrument(), 930, 1000)
    with h5py.File(by_hdf5, "a") as f:
        ds = f["A"]
        ds.resize((after,))
        ds[before:] = got[before:]
    with h5py.File(path, "r") as ours, h5py.File(by_hdf5, "r") as theirs:
        assert same(ours["A"][:], got) and same(theirs["A"][:], got)
        for at in range(0, after, 256):
            assert ours["A"].id.read_direct_chunk((at,)) == theirs["A"].id.read_direct_chunk((at,))


@pytest.mark.parametrize("how", ["altered-through-the-store", "written-by-hand"])
def test_answer_is_what_an_overridden_append_stored(dirs, monkeypatch, how):
    # the answer after an append is the file's records, whatever _append wrote
    algo, minute = dirs
    days = {d: simple(d, closes=(d % 100,)) for d in trading_days(20240102, 5)}
    write_minute_file(minute / "A.h5", dict(list(days.items())[:3]))
    AlgoStore(str(algo), str(minute)).get_bars(instrument(), 930, 1000)
    write_minute_file(minute / "A.h5", days)
    real = AlgoStore._append

    def append(origin, new):
        altered = new.copy()
        altered["VWAP"] += 1
        if how == "written-by-hand":
            n = len(origin)
            origin.resize((n + len(altered),))
            origin[n:] = altered
        else:
            real(origin, altered)

    monkeypatch.setattr(AlgoStore, "_append", staticmethod(append))
    got = AlgoStore(str(algo), str(minute)).get_bars(instrument(), 930, 1000)
    expected = records_of_file(minute / "A.h5", 930, 1000, 1)
    expected["VWAP"][3:] += 1
    assert same(got, expected) and same(stored(algo / "algo_930_1000.h5"), got)


@pytest.mark.parametrize("minute_days, stored_days", [
    ([20240102, 20240103, 20240104], [20240103, 20240104]),                 # a day before the first stored one
    ([20240102, 20240103, 20240105, 20240108], [20240102, 20240104]),       # counts match, dates do not
    ([20240105, 20240108], [20240102, 20240103]),                           # everything stored is older
    ([20240102, 20240103], []),                                             # emptied by another writer
])
def test_inconsistent_records_are_rebuilt(dirs, minute_days, stored_days):
    algo, minute = dirs
    write_minute_file(minute / "A.h5", {d: simple(d, closes=(d % 100,)) for d in minute_days})
    algo.mkdir()
    old = np.zeros(len(stored_days), dtype=ALGO_DTYPE)
    old["date"] = stored_days
    old["VWAP"] = -1
    with h5py.File(algo / "algo_930_1000.h5", "w") as f:
        f.create_dataset("A", data=old, maxshape=(None,), chunks=(16,))
    store = AlgoStore(str(algo), str(minute))
    assert store._get_update_start_date("A", 930, 1000) == minute_days[0]
    got = store.get_bars(instrument(), 930, 1000)
    assert got["date"].tolist() == minute_days
    assert same(got, records_of_file(minute / "A.h5", 930, 1000, 1))
    assert same(stored(algo / "algo_930_1000.h5"), got)


def test_days_without_window_bars_wait_for_a_day_with_them(dirs):
    algo, minute = dirs
    days = {20240102: simple(20240102), 20240103: simple(20240103, hhmm=(1400,)),
            20240104: simple(20240104, hhmm=(1401,)), 20240105: simple(20240105, closes=(11.0,))}
    write_minute_file(minute / "A.h5", dict(list(days.items())[:1]))
    first = AlgoStore(str(algo), str(minute)).get_bars(instrument(), 930, 1000)
    write_minute_file(minute / "A.h5", dict(list(days.items())[:3]))
    unchanged = AlgoStore(str(algo), str(minute)).get_bars(instrument(), 930, 1000)
    assert same(unchanged, first) and same(stored(algo / "algo_930_1000.h5"), first)
    write_minute_file(minute / "A.h5", days)
    got = AlgoStore(str(algo), str(minute)).get_bars(instrument(), 930, 1000)
    assert got["date"].tolist() == list(days)
    assert np.isnan(got["VWAP"][1:3]).all() and got["volume"][1:3].tolist() == [0, 0]
    assert same(got, records_of_file(minute / "A.h5", 930, 1000, 1))


# ---------------------------------------------------------------- failures


@pytest.mark.parametrize("files", [[], ["A-sample.h5"]])
def test_missing_minute_file(dirs, files):
    algo, minute = dirs
    for name in files:
        write_minute_file(minute / name, {20240102: simple(20240102)})
    with pytest.raises(RuntimeError) as e:
        AlgoStore(str(algo), str(minute)).get_bars(instrument(), 930, 1000)
    assert str(e.value) == "算法单异常：分钟线数据不存在，请更新数据 tovik update-data --minbar A"
    assert not os.path.exists(algo / "algo_930_1000.h5.lock")


def test_no_window_bar_ever(dirs):
    algo, minute = dirs
    write_minute_file(minute / "A.h5", {20240102: simple(20240102, hhmm=(1400,))})
    write_minute_file(minute / "B.h5", {20240102: simple(20240102)})
    store = AlgoStore(str(algo), str(minute))
    path = str(algo / "algo_930_1000.h5")
    with pytest.raises(OSError) as e:
        store.get_bars(instrument("A"), 930, 1000)
    assert str(e.value) == "算法单文件更新失败，请检查文件是否被占用: " + path
    assert isinstance(e.value.__cause__, OSError)
    store.get_bars(instrument("B"), 930, 1000)
    with pytest.raises(KeyError):
        store.get_bars(instrument("A"), 930, 1000)
    with pytest.raises(OSError):
        store.get_bars(instrument("B"), 1100, 1000)  # a window whose first minute is after its last


def test_lock_timeout_and_unreadable_minute_file(dirs, monkeypatch):
    algo, minute = dirs
    write_minute_file(minute / "A.h5", {20240102: simple(20240102)})
    store = AlgoStore(str(algo), str(minute))
    path = str(algo / "algo_930_1000.h5")
    monkeypatch.setattr(local_depot, "FileLock", functools.partial(FileLock, timeout=0))
    with FileLock(path + ".lock"):
        with pytest.raises(OSError) as e:
            store.get_bars(instrument(), 930, 1000)
    assert str(e.value).endswith(path) and isinstance(e.value.__cause__, Timeout)
    (minute / "A.h5").write_bytes(b"not an HDF5 file")
    with pytest.raises(OSError) as e:
        store.get_bars(instrument(), 930, 1000)
    assert str(e.value).endswith(path) and e.value.__cause__ is not None


@pytest.mark.parametrize("held, mode", [("window", "r"), ("minute", "a")])
def test_file_another_process_holds_open(dirs, held, mode):
    # HDF5 locks a file that a process has open; opening it then fails with an error of errno, which
    # must come out as the update's OSError, the lock let go of
    algo, minute = dirs
    write_minute_file(minute / "A.h5", {20240102: simple(20240102)})
    store = AlgoStore(str(algo), str(minute))
    store.get_bars(instrument(), 930, 1000)
    write_minute_file(minute / "A.h5", {20240102: simple(20240102), 20240103: simple(20240103)})
    path = str(algo / "algo_930_1000.h5")
    target = path if held == "window" else str(minute / "A.h5")
    with subprocess.Popen(
            [sys.executable, "-c", f"import h5py, sys\nf = h5py.File({target!r}, {mode!r})\nprint(flush=True)\n"
                                   "sys.stdin.read()"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as holder:
        holder.stdout.readline()
        with pytest.raises(OSError) as e:
            AlgoStore(str(algo), str(minute)).get_bars(instrument(), 930, 1000)
        holder.stdin.close()
    assert str(e.value) == "算法单文件更新失败，请检查文件是否被占用: " + path
    assert isinstance(e.value.__cause__, BlockingIOError)
    with FileLock(path + ".lock", timeout=0):
        pass
    assert stored(path)["date"].tolist() == [20240102]
    assert AlgoStore(str(algo), str(minute)).get_bars(instrument(), 930, 1000)["date"].tolist() == [20240102, 20240103]


def test_window_written_big_endian_by_another_tool(dirs):
    algo, minute = dirs
    days = {20240102: simple(20240102), 20240103: simple(20240103, closes=(11.0,))}
    write_minute_file(minute / "A.h5", {20240102: days[20240102]})
    store = AlgoStore(str(algo), str(minute))
    first = store.get_bars(instrument(), 930, 1000)
    path = str(algo / "algo_930_1000.h5")
    with h5py.File(path, "w") as f:
        f.create_dataset("A", data=first.astype([("date", ">u4"), ("VWAP", ">f8"), ("TWAP", ">f8"), ("volume", ">u8")]),
                         chunks=True, compression="gzip", maxshape=(None,))
    assert AlgoStore(str(algo), str(minute)).get_bars(instrument(), 930, 1000)["date"].tolist() == [20240102]
    write_minute_file(minute / "A.h5", days)  # one day more: appended after the stored one
    got = AlgoStore(str(algo), str(minute)).get_bars(instrument(), 930, 1000)
    assert got["date"].tolist() == [20240102, 20240103] and got["VWAP"].tolist() == [10.0, 11.0]


def test_minute_root_named_like_a_pattern(tmp_path, engine_env):
    minute = tmp_path / "minbar[2024]"
    minute.mkdir()
    write_minute_file(minute / "A.h5", {20240102: simple(20240102)})
    got = AlgoStore(str(tmp_path / "algo"), str(minute)).get_bars(instrument(), 930, 1000)
    assert got["date"].tolist() == [20240102]


def test_big_endian_minute_index(dirs):
    algo, minute = dirs
    days = {20240102: simple(20240102), 20240103: simple(20240103, closes=(11.0,))}
    write_minute_file(minute / "A.h5", days, index_dtype=np.dtype([("date", ">u4"), ("line_no", ">u4")]))
    got = AlgoStore(str(algo), str(minute)).get_bars(instrument(), 930, 1000)
    assert got["date"].tolist() == [20240102, 20240103] and got["VWAP"].tolist() == [10.0, 11.0]


def test_window_name_with_a_separator_creates_nothing(dirs):
    algo, minute = dirs
    write_minute_file(minute / "A.h5", {20240102: simple(20240102)})
    store = AlgoStore(str(algo), str(minute))
    with pytest.raises(ValueError):
        store.get_bars(instrument(), "930/../../x", 1000)
    assert os.listdir(algo) == []


@pytest.mark.parametrize("volume", [-5.0, float("inf"), 2.0 ** 64])
def test_volume_that_cannot_be_stored(dirs, volume):
    algo, minute = dirs
    write_minute_file(minute / "A.h5", {20240102: simple(20240102),
                                        20240103: bars(20240103, [(935, 1.0, 2, 1, volume, 1.0)])})
    with pytest.raises(ValueError, match="A.*20240103"):
        AlgoStore(str(algo), str(minute)).get_bars(instrument(), 930, 1000)
    assert not os.path.exists(algo / "algo_930_1000.h5")
    write_minute_file(minute / "A.h5", {20240102: simple(20240102)})  # the failed call let go of the file


# ---------------------------------------------------------------- processes


def test_four_processes_on_one_window(dirs):
    algo, minute = dirs
    rng = np.random.default_rng(4)
    write_minute_file(minute / "A.h5", {d: random_day(rng, d) for d in trading_days(20200102, 500)})
    ctx = multiprocessing.get_context("spawn")
    barrier, results = ctx.Barrier(4), ctx.Queue()
    procs = [ctx.Process(target=algo_worker, args=(str(algo), str(minute), 930, 1000, barrier, results))
             for _ in range(4)]
    for p in procs:
        p.start()
    got = [results.get(timeout=120) for _ in procs]
    for p in procs:
        p.join(timeout=60)
        assert p.exitcode == 0
    arrays = [g[0] for g in got]
    assert all(isinstance(a, bytes) for a in arrays), arrays
    assert len(set(arrays)) == 1
    messages = [m for g in got for m in g[1]]
    assert messages == ["正在计算算法单数据，请稍后（A）."]
    assert stored(algo / "algo_930_1000.h5").tobytes() == arrays[0]
    assert arrays[0] == records_of_file(minute / "A.h5", 930, 1000, 1).tobytes()
