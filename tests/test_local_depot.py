"""Date and time numbers, the minute-bar store and the two tick loaders of `local_depot`, on real HDF5 files."""

import datetime
import inspect
import os
import subprocess
import sys

import h5py
import hdf5plugin
import numpy as np
import pandas as pd
import pytest

from h5_files import MINUTE_DTYPE, TICK_FILE_DTYPE, write_minute_file, write_tick_file
from h5_fixtures import random_day, random_ticks, trading_days
from orvanta_mod_bellwarth_data.data_sources import local_depot
from orvanta_mod_bellwarth_data.data_sources.local_depot import (AbstractMinBarStore, H5MinBarStore, H5TicksLoader,
                                                                  PolmexTicksLoader, date_to_number, time_to_number)
from orvanta_mod_bellwarth_data.data_sources.utils import DTYPE_MAP

# ---------------------------------------------------------------- date and time numbers


class Counting:
    """A date-time that counts its attribute reads."""

    def __init__(self, value):
        self.value = value
        self.reads = []

    def __getattr__(self, name):
        self.reads.append(name)
        return getattr(self.value, name)

    def __hash__(self):
        return hash(self.value)

    def __eq__(self, other):
        return isinstance(other, Counting) and other.value == self.value


@pytest.mark.parametrize("dt, date_number, time_number", [
    (datetime.datetime(1980, 1, 1), 19800101, 0.0),
    (datetime.datetime(2024, 3, 5, 9, 30), 20240305, 93000000.0),
    (datetime.datetime(2024, 3, 5, 9, 30, 3, 500000), 20240305, 93003500.0),
    (datetime.datetime(2024, 3, 5, 9, 30, 3, 500), 20240305, 93003000.5),
    (datetime.datetime(2024, 3, 5, 23, 59, 59, 999999), 20240305, 235959999.999),
])
def test_date_and_time_numbers(dt, date_number, time_number):
    assert date_to_number(dt) == date_number and type(date_to_number(dt)) is int
    assert date_to_number(dt.date()) == date_number
    t = time_to_number(dt)
    assert t == time_number and type(t) is float
    assert time_to_number(dt.time()) == time_number


def test_numbers_read_attributes_in_order_once_per_value():
    dt = Counting(datetime.datetime(2031, 7, 8, 10, 11, 12, 13000))
    assert date_to_number(dt) == 20310708
    assert time_to_number(dt) == 101112013.0
    assert dt.reads == ["year", "month", "day", "hour", "minute", "second", "microsecond"]
    date_to_number(dt), time_to_number(dt)
    assert len(dt.reads) == 7  # memoised


def test_time_number_of_a_date_fails():
    with pytest.raises(AttributeError):
        time_to_number(datetime.date(2024, 1, 2))


def test_type_table_is_read_once_at_import(monkeypatch, tmp_path):
    from orvanta_mod_bellwarth_data.data_sources import utils

    original = utils.DTYPE_MAP
    monkeypatch.setattr(utils, "DTYPE_MAP", {})
    assert H5MinBarStore(str(tmp_path))._dtypes_map is original
    assert H5MinBarStore(str(tmp_path), {"x": 1})._dtypes_map == {"x": 1}


def test_type_table_is_the_constructor_default(tmp_path):
    store = H5MinBarStore(str(tmp_path))
    for signature in (inspect.signature(H5MinBarStore), inspect.signature(store.__init__)):
        assert list(signature.parameters) == ["directory", "dtypes_map"]
        assert signature.parameters["dtypes_map"].default is DTYPE_MAP
    assert H5MinBarStore(str(tmp_path), None)._dtypes_map is None  # a table given is kept as given

    class Store(H5MinBarStore):
        def __init__(self, directory):
            super().__init__(directory)

    assert Store(str(tmp_path))._dtypes_map is DTYPE_MAP
    assert str(inspect.signature(Store)) == "(directory)"


# ---------------------------------------------------------------- minute bars


def bars_of(n, first=20240102093100, **columns):
    bars = np.zeros(n, dtype=MINUTE_DTYPE)
    bars["datetime"] = first + np.arange(n) * 100
    bars["close"] = 10 + np.arange(n) / 100
    for name, value in columns.items():
        bars[name] = value
    return bars


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "minbar"
    (root / "sub").mkdir(parents=True)
    return root


def test_abstract_store_declares_three_operations():
    store = AbstractMinBarStore()
    for call in (lambda: store.get_minute_bar("a", 1, None), lambda: store.get_date_range("a"),
                 lambda: store.get_empty([], "CS")):
        with pytest.raises(NotImplementedError) as e:
            call()
        assert e.value.args == ()


@pytest.mark.parametrize("files, used", [
    (["sub/000001.XSHE.h5"], "sub/000001.XSHE.h5"),
    (["000001.XSHE.h5", "000001.XSHE-sample.h5"], "000001.XSHE.h5"),
    (["sub/000001.XSHE-sample.h5"], "sub/000001.XSHE-sample.h5"),
    (["000001.XSHE.h5", "sub/000001.XSHE.h5"], "sub/000001.XSHE.h5"),
])
def test_file_lookup(tree, files, used):
    for i, name in enumerate(files):
        write_minute_file(tree / name, {20240102: bars_of(3, close=i)})
    store = H5MinBarStore(str(tree))
    assert store._get_h5_file_path("000001.XSHE") == str(tree / used)


def test_missing_root_and_missing_file(tmp_path):
    store = H5MinBarStore(str(tmp_path / "nowhere"))
    assert store._file_map == {}
    assert store.get_minute_bar("000001.XSHE", 20240102, ["close"]) is None
    assert store.get_date_range("000001.XSHE") == (19800101, 19800101)
    with pytest.raises(RuntimeError, match=r"^Missing data for 000001\.XSHE\.$"):
        store._get_h5_file_path("000001.XSHE")


@pytest.mark.parametrize("index_dtype", [
    None,
    np.dtype([("date", ">u4"), ("line_no", ">u4")]),  # written big-endian by another tool
    np.dtype([("date", "<i8"), ("line_no", "<u2")]),
], ids=["usual", "big-endian", "other widths"])
def test_days_by_line_numbers(tree, index_dtype):
    data = bars_of(700)
    layout = {} if index_dtype is None else {"index_dtype": index_dtype}
    write_minute_file(tree / "A.h5", [(20240102, 0), (20240103, 240), (20240104, 480)], data=data, **layout)
    store = H5MinBarStore(str(tree))
    for date, lo, hi in [(20240102, 0, 240), (20240103, 240, 480), (20240104, 480, 700)]:
        got = store.get_minute_bar("A", date, ["datetime", "close"])
        np.testing.assert_array_equal(got["datetime"], data["datetime"][lo:hi])
        np.testing.assert_array_equal(got["close"], data["close"][lo:hi])
    for date in (20240101, 20240105, 20240102.5):
        assert store.get_minute_bar("A", date, ["close"]) is None


def test_line_numbers_past_the_data_are_cut_like_a_slice(tree):
    write_minute_file(tree / "A.h5", [(20240102, 0), (20240103, 8)], data=bars_of(5))
    store = H5MinBarStore(str(tree))
    assert len(store.get_minute_bar("A", 20240102, ["datetime", "close"])) == 5
    assert len(store.get_minute_bar("A", 20240103, ["datetime", "close"])) == 0


def test_day_without_rows_is_empty_not_none(tree):
    write_minute_file(tree / "A.h5", [(20240102, 0), (20240103, 5), (20240104, 5)], data=bars_of(8))
    got = H5MinBarStore(str(tree)).get_minute_bar("A", 20240103, ["datetime", "close"])
    assert got is not None and len(got) == 0


@pytest.mark.parametrize("fields, names, types", [
    (["datetime", "close"], ("limit_up", "limit_down", "datetime", "close"), ("<f8", "<f8", "<u8", "<f4")),
    (["close", "limit_up"], ("limit_up", "limit_down", "close"), ("<f8", "<f8", "<f4")),
    (None, ("limit_up", "limit_down", "datetime", "open", "close"), ("<f8", "<f8", "<u8", "<i4", "<f4")),
    ([], ("limit_up", "limit_down", "datetime", "open", "close"), ("<f8", "<f8", "<u8", "<i4", "<f4")),
    (("volume", "open"), ("limit_up", "limit_down", "volume", "open"), ("<f8", "<f8", "<f8", "<i4")),
])
def test_record_types_and_values(tree, fields, names, types):
    dtype = np.dtype([("datetime", "<i8"), ("open", "<i4"), ("close", "<f4"), ("volume", "<u4"),
                      ("limit_up", "<f4")])
    data = np.zeros(4, dtype)
    data["datetime"] = [20240102093100, 20240102093200, 20240102093300, 20240102093400]
    data["open"] = [1, 2, 3, 4]
    data["close"] = [1.5, 2.25, 3.125, 4.0625]
    data["volume"] = [100, 200, 300, 4000000000]
    data["limit_up"] = 11.5
    if fields is None or fields == []:
        data = data[["datetime", "open", "close"]]
        data = np.array(data, dtype=np.dtype([(n, data.dtype[n]) for n in data.dtype.names]))
    write_minute_file(tree / "A.h5", [(20240102, 0)], data=data)
    got = H5MinBarStore(str(tree)).get_minute_bar("A", 20240102, fields)
    assert got.dtype.names == names
    assert tuple(got.dtype[n].str for n in names) == types
    for n in names:
        if n in data.dtype.names and (fields is None or fields == [] or n in fields):
            np.testing.assert_array_equal(got[n], data[n].astype(got.dtype[n]))
        else:
            assert np.isnan(got[n]).all()  # a limit nobody asked for is unknown, never leftover memory


def test_columns_h5py_converts(tree):
    dtype = np.dtype([("datetime", "<u8"), ("flag", "?"), ("code", "S6"), ("close", ">f8"), ("volume", "<f2")])
    data = np.zeros(3, dtype)
    data["datetime"] = [20240102093100, 20240102093200, 20240102093300]
    data["flag"] = [True, False, True]
    data["code"] = b"ABC"
    data["close"] = [1.5, 2.5, 3.5]
    data["volume"] = [1, 2, 3]
    write_minute_file(tree / "A.h5", [(20240102, 0)], data=data)
    got = H5MinBarStore(str(tree)).get_minute_bar("A", 20240102, ["flag", "code", "close", "volume"])
    assert got["flag"].tolist() == [True, False, True] and got["code"].tolist() == [b"ABC"] * 3
    assert got["close"].tolist() == [1.5, 2.5, 3.5] and got["volume"].tolist() == [1.0, 2.0, 3.0]
    assert got.dtype["volume"] == np.dtype("<f8")


def test_files_with_a_committed_record_type(tree):
    for name in ("A", "B"):
        with h5py.File(tree / f"{name}.h5", "w") as f:
            f["bar_type"] = MINUTE_DTYPE  # a named type, kept in the file
            f.create_dataset("index", data=np.array([(20240102, 0)], dtype=[("date", "<u4"), ("line_no", "<u4")]))
            f.create_dataset("data", data=bars_of(4), dtype=f["bar_type"])
    store = H5MinBarStore(str(tree))
    for name in ("A", "B", "A"):
        np.testing.assert_array_equal(store.get_minute_bar(name, 20240102, ["close"]), bars_of(4)["close"])


def test_one_field_is_a_plain_array(tree):
    write_minute_file(tree / "A.h5", {20240102: bars_of(5)})
    got = H5MinBarStore(str(tree)).get_minute_bar("A", 20240102, ["close"])
    assert got.dtype.names is None
    np.testing.assert_array_equal(got, bars_of(5)["close"])


@pytest.mark.parametrize("fields, error", [
    (["nope"], KeyError),
    (["close", "limit_down"], ValueError),  # the file has no limit_down column: NumPy's missing-field error
    (["close", "close"], ValueError),
])
def test_bad_fields_raise_library_errors(tree, fields, error):
    write_minute_file(tree / "A.h5", {20240102: bars_of(5)})
    with pytest.raises(error):
        H5MinBarStore(str(tree)).get_minute_bar("A", 20240102, fields)


def test_index_is_read_once(tree, monkeypatch):
    write_minute_file(tree / "A.h5", {20240102: bars_of(5), 20240103: bars_of(5, first=20240103093100)})
    store = H5MinBarStore(str(tree))
    opened = []
    real = local_depot.h5_file
    monkeypatch.setattr(local_depot, "h5_file", lambda path: (opened.append(path), real(path))[1])
    store.get_minute_bar("A", 20240102, ["close"])
    store.get_minute_bar("A", 20240103, ["close"])
    assert len(opened) == 3  # the index once, then one open per day


def test_date_range(tree):
    write_minute_file(tree / "A.h5", {20240102: bars_of(3, first=20240102093100),
                                      20240105: bars_of(2, first=20240105145900)})
    write_minute_file(tree / "E.h5", [], data=np.zeros(0, MINUTE_DTYPE))
    store = H5MinBarStore(str(tree))
    assert store.get_date_range("A") == (20240102, 20240105)
    assert type(store.get_date_range("A")[0]) is int
    # an empty "data" has no dates, like a missing file
    assert store.get_date_range("E") == (19800101, 19800101)


@pytest.mark.parametrize("fields, expected", [
    (["datetime", "volume", "limit_up"], [("datetime", "<u8"), ("volume", "<f8"), ("limit_up", "<f8")]),
    (["trading_date", "close"], [("trading_date", "<u4"), ("close", "<f8")]),
    ([], DTYPE_MAP["Future"].dtype),
    (["no_such_field"], None),
])
def test_get_empty(tmp_path, fields, expected):
    got = H5MinBarStore(str(tmp_path)).get_empty(fields, "Future")
    if expected is None:
        assert got is None
    else:
        assert len(got) == 0 and got.dtype == np.dtype(expected)


def test_get_empty_unknown_type(tmp_path):
    with pytest.raises(KeyError):
        H5MinBarStore(str(tmp_path)).get_empty(["close"], "Spaceship")


# ---------------------------------------------------------------- HDF5 tick loader


def test_tick_constants():
    names = ["date", "time", "last", "high", "low", "volume", "open_interest", "total_turnover",
             "a1", "b1", "a2", "b2", "a3", "b3", "a4", "b4", "a5", "b5",
             "a1_v", "b1_v", "a2_v", "b2_v", "a3_v", "b3_v", "a4_v", "b4_v", "a5_v", "b5_v"]
    assert H5TicksLoader.COLUMNS == names == PolmexTicksLoader.FIELD_NAMES
    assert H5TicksLoader.DTYPES == PolmexTicksLoader.DTYPES == [(n, "<u4" if n in ("date", "time") else "<f8")
                                                                for n in names]
    assert [s for _, _, s in H5TicksLoader.FIELDS] == [1, 1, 10000, 10000, 10000, 1, 1, 1] + [10000] * 10 + [1] * 10


def numpy_ticks(stored):
    """The tick record array by NumPy's division, field by field."""
    out = np.zeros(len(stored), dtype=H5TicksLoader.DTYPES)
    for name, _, scale in H5TicksLoader.FIELDS:
        try:
            out[name] = stored[name] / scale
        except ValueError:
            pass
    return out


@pytest.mark.parametrize("dtype", [
    TICK_FILE_DTYPE,
    np.dtype([(n, "<f4" if n not in ("date", "time") else "<u4") for n in TICK_FILE_DTYPE.names]),
    np.dtype([(n, ">i8" if n == "last" else TICK_FILE_DTYPE[n]) for n in TICK_FILE_DTYPE.names]),
    np.dtype({"names": ["time", "last", "extra", "date"], "formats": ["<u8", "<f8", "<i2", "<u4"],
              "offsets": [0, 8, 16, 20], "itemsize": 32}),
])
@pytest.mark.parametrize("n", [0, 3, 5000])
def test_ticks_equal_numpy_division(tmp_path, dtype, n):
    ticks = random_ticks(np.random.default_rng(n), 20240102, n, dtype=dtype)
    write_tick_file(tmp_path / "A.h5", {20240102: ticks})
    got = H5TicksLoader(str(tmp_path)).get_ticks_by_date("A", 20240102)
    assert got.dtype == np.dtype(H5TicksLoader.DTYPES)
    assert got.tobytes() == numpy_ticks(ticks).tobytes()


def test_tick_values(tmp_path):
    ticks = np.zeros(3, dtype=[("date", "<u4"), ("time", "<u4"), ("last", "<i8"), ("volume", "<i8")])
    ticks["date"] = 20240102
    ticks["time"] = [93000000, 93003000, 93006500]
    ticks["last"] = [123400, 123500, 123450]
    ticks["volume"] = [1, 2, 3]
    write_tick_file(tmp_path / "A.h5", {20240102: ticks})
    got = H5TicksLoader(str(tmp_path)).get_ticks_by_date("A", 20240102)
    assert got["last"].tolist() == [12.34, 12.35, 12.345]
    assert got["time"].tolist() == [93000000, 93003000, 93006500] and got["date"].tolist() == [20240102] * 3
    assert (got["open_interest"] == 0).all() and (got["a1"] == 0).all()


def write_with_narrow_member(f, name, records, member):
    """A dataset of `records` whose integer `member` is stored in 24 significant bits at bit offset 8 of its
    four bytes, as a producer packing its values may store it; HDF5 converts it back on reading."""
    narrow = h5py.h5t.STD_I32LE.copy()
    narrow.set_precision(24)
    narrow.set_offset(8)
    file_type = h5py.h5t.create(h5py.h5t.COMPOUND, records.dtype.itemsize)
    for field in records.dtype.names:
        sub, offset = records.dtype.fields[field][:2]
        file_type.insert(field.encode(), offset, narrow if field == member else h5py.h5t.py_create(sub))
    dataset = h5py.h5d.create(f.id, name.encode(), file_type, h5py.h5s.create_simple((len(records),)))
    dataset.write(h5py.h5s.ALL, h5py.h5s.ALL, records)


def test_members_of_fewer_significant_bits_read_as_hdf5_converts_them(tmp_path):
    ticks = np.zeros(3, dtype=[("date", "<u4"), ("time", "<u4"), ("last", "<i4")])
    ticks["date"] = 20240102
    ticks["time"] = [93000000, 93000500, 93001000]
    ticks["last"] = [123400, 123500, 123450]
    with h5py.File(tmp_path / "A.h5", "w") as f:
        write_with_narrow_member(f, "20240102", ticks, "last")
    assert H5TicksLoader(str(tmp_path)).get_ticks_by_date("A", 20240102)["last"].tolist() == [12.34, 12.35, 12.345]

    bars = np.zeros(3, dtype=[("datetime", "<u8"), ("close", "<f8"), ("volume", "<i4")])
    bars["datetime"] = [20240102093100, 20240102093200, 20240102093300]
    bars["close"] = [10.0, 10.1, 10.2]
    bars["volume"] = [100, 200, 300]
    root = tmp_path / "minbar"
    root.mkdir()
    with h5py.File(root / "B.h5", "w") as f:
        f.create_dataset("index", data=np.array([(20240102, 0)], dtype=[("date", "<u4"), ("line_no", "<u4")]))
        write_with_narrow_member(f, "data", bars, "volume")
    got = H5MinBarStore(str(root)).get_minute_bar("B", 20240102, ["datetime", "volume"])
    assert got["volume"].tolist() == [100, 200, 300]


def test_tick_day_lookup_and_memo(tmp_path):
    write_tick_file(tmp_path / "A.h5", {20240102: random_ticks(np.random.default_rng(0), 20240102, 4)})
    write_tick_file(tmp_path / "A-sample.h5", {20240103: random_ticks(np.random.default_rng(0), 20240103, 4)})
    loader = H5TicksLoader(str(tmp_path))
    first = loader.get_ticks_by_date("A", 20240102)
    assert loader.get_ticks_by_date("A", 20240102) is first
    assert loader.get_ticks_by_date("A", 20240103) is None  # the ".h5" file is used, it lacks the day
    os.remove(tmp_path / "A.h5")
    assert loader.get_ticks_by_date("A", 20240103) is None  # memoised


@pytest.mark.parametrize("order_book_id", ["B", "sub/B", "../outside/B", os.path.abspath("/tmp/B"), "B\0"])
def test_tick_file_must_be_in_the_directory(tmp_path, order_book_id):
    (tmp_path / "ticks" / "sub").mkdir(parents=True)
    (tmp_path / "outside").mkdir()
    for where in ("ticks/sub/B.h5", "outside/B.h5"):
        write_tick_file(tmp_path / where, {20240102: random_ticks(np.random.default_rng(0), 20240102, 2)})
    loader = H5TicksLoader(str(tmp_path / "ticks"))
    with pytest.raises(RuntimeError) as e:
        loader.get_ticks_by_date(order_book_id, 20240102)
    assert str(e.value) == f"Missing data for {order_book_id}."


def test_compressed_files_read_in_a_fresh_process(tmp_path):
    ticks = random_ticks(np.random.default_rng(1), 20240102, 50)
    write_tick_file(tmp_path / "A.h5", {20240102: ticks}, **hdf5plugin.Blosc(cname="zstd"))
    write_minute_file(tmp_path / "M.h5", {20240102: bars_of(50)}, **hdf5plugin.LZ4())
    code = ("from orvanta_mod_bellwarth_data.data_sources import local_depot as d; import sys; "
            f"t = d.H5TicksLoader({str(tmp_path)!r}).get_ticks_by_date('A', 20240102); "
            f"b = d.H5MinBarStore({str(tmp_path)!r}).get_minute_bar('M', 20240102, ['close']); "
            "print(len(t), len(b))")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    assert out.split() == ["50", "50"]


# ---------------------------------------------------------------- service tick loader


@pytest.fixture
def service(engine_env, monkeypatch):
    import polmexc
    return polmexc


def raw_answer(columns):
    return [("A", {name: (np.asarray(values).tobytes(), np.asarray(values).dtype.str)
                   for name, values in columns.items()})]


def full_columns(n, length=None):
    cols = {}
    for i, name in enumerate(PolmexTicksLoader.FIELD_NAMES):
        k = n if length is None else length.get(name, n)
        cols[name] = (np.full(k, 20240102, "<u4") if name == "date" else
                      np.arange(k, dtype="<u4") + 93000000 if name == "time" else np.arange(k) + i / 10)
    return cols


def patch_client(monkeypatch, service, answer):
    calls = []

    class Client:
        def execute(self, *args):
            calls.append(args)
            if isinstance(answer, BaseException):
                raise answer
            return answer

    monkeypatch.setattr(service.client, "get_client", lambda: Client())
    return calls


def test_raw_request_and_its_records(monkeypatch, service, caplog):
    caplog.set_level("DEBUG", "orvanta.system")
    calls = patch_client(monkeypatch, service, raw_answer(full_columns(4, {"a5_v": 3})))
    loader = PolmexTicksLoader()
    assert [r.getMessage() for r in caplog.records] == ["PolmexTicksLoader initiated"]
    got = loader.get_ticks_by_date("A", 20240102)
    assert calls == [("get_tickbar", "A", 20240102, 20240102, PolmexTicksLoader.FIELD_NAMES, "cn")]
    assert len(got) == 3 and got.dtype == np.dtype(PolmexTicksLoader.DTYPES)  # the shortest column
    cols = full_columns(4)
    for name in PolmexTicksLoader.FIELD_NAMES:
        np.testing.assert_array_equal(got[name], cols[name][:3].astype(got.dtype[name]))


@pytest.mark.parametrize("change", [
    list.clear,
    list.reverse,
    lambda names: names.append("extra"),
    lambda names: names.__setitem__(2, "nope"),
], ids=["clear", "reverse", "append", "rename"])
def test_client_changing_its_field_list_changes_nothing_of_the_loaders(monkeypatch, service, change):
    names = list(PolmexTicksLoader.FIELD_NAMES)
    handed = []

    class Client:
        def execute(self, method, order_book_id, start, end, fields, market):
            handed.append((fields, list(fields)))
            change(fields)
            return raw_answer(full_columns(3))

    monkeypatch.setattr(service.client, "get_client", lambda: Client())
    loader = PolmexTicksLoader()
    answers = [loader.get_data_by_client("A", 20240102) for _ in range(2)]
    assert [got for _, got in handed] == [names, names]
    assert handed[0][0] is not handed[1][0] and handed[0][0] is not PolmexTicksLoader.FIELD_NAMES
    assert PolmexTicksLoader.FIELD_NAMES == H5TicksLoader.COLUMNS == names
    assert PolmexTicksLoader.FIELD_NAMES is not H5TicksLoader.COLUMNS
    assert PolmexTicksLoader.DTYPES is not H5TicksLoader.DTYPES
    expected = by_frombuffer(raw_answer(full_columns(3)))
    assert all(got.tobytes() == expected.tobytes() for got in answers)


def renamed_by_the_client(fields):
    # a client answering for the list it holds, after changing a name in it
    fields[2] = "nope"
    return raw_answer({name: values for name, values in zip(fields, full_columns(3).values())})


@pytest.mark.parametrize("answer, error", [
    (renamed_by_the_client, KeyError),
    (lambda fields: [("A", {k: v for k, v in raw_answer(full_columns(3))[0][1].items() if k != "a5_v"})],
     KeyError),
    (lambda fields: [("A", None)], TypeError),
    (lambda fields: [("A",)], IndexError),
    (lambda fields: 42, TypeError),
    (lambda fields: [("A", dict(raw_answer(full_columns(3))[0][1], volume=5))], TypeError),
    (lambda fields: [("A", dict(raw_answer(full_columns(3))[0][1], b1=(b"\0" * 12, "<f8")))], ValueError),
], ids=["renamed", "missing-name", "no-mapping", "no-pair", "no-length", "no-arguments", "part-element"])
def test_answers_the_loader_cannot_read_switch_to_the_price_query(monkeypatch, service, caplog, answer, error):
    caplog.set_level("INFO", "orvanta.system")

    class Client:
        def execute(self, method, order_book_id, start, end, fields, market):
            return answer(fields)

    monkeypatch.setattr(service.client, "get_client", lambda: Client())
    monkeypatch.setattr(service, "get_price", lambda *a: tick_frame(["2024-01-02 09:30:03"]))
    with pytest.raises(error):
        PolmexTicksLoader().get_data_by_client("A", 20240102)
    loader = PolmexTicksLoader()
    got = loader.get_ticks_by_date("A", 20240102)
    assert got.tobytes() == loader.get_ticks_by_api("A", 20240102).tobytes()
    assert vars(loader)["get_ticks_by_date"] == loader.get_ticks_by_api
    assert [r.getMessage() for r in caplog.records if r.levelname == "INFO"] == [
        "The underlying layer of polmexc has changed and the data will be obtained through api"]


def test_names_the_loader_did_not_ask_for_are_not_read(monkeypatch, service):
    answer = raw_answer(full_columns(3))
    expected = by_frombuffer(answer)
    answer[0][1]["trading_date"] = (b"\0" * 5, "<f8")
    patch_client(monkeypatch, service, answer)
    assert PolmexTicksLoader().get_data_by_client("A", 20240102).tobytes() == expected.tobytes()



@pytest.mark.parametrize("n, types", [
    (5003, {}),                                   # large: records filled in blocks by two threads
    (5003, {"last": "<f4", "volume": "<i8", "a1_v": "<u2"}),
    (5003, {"b5": ">f8"}),                        # a column NumPy converts: fields filled one by one
    (33, {"high": "<i4"}),
])
def test_raw_records_equal_field_assignment(monkeypatch, service, n, types):
    rng = np.random.default_rng(n)
    cols = {name: (rng.random(n + 7) * 1e4).astype(types.get(name, "<f8")) for name in PolmexTicksLoader.FIELD_NAMES}
    cols["date"] = np.full(n + 3, 20240102, "<u4")
    cols["time"] = (np.arange(n + 5) + 93000000).astype("<u4")
    cols["a3"] = cols["a3"][:n]  # the shortest column
    patch_client(monkeypatch, service, raw_answer(cols))
    got = PolmexTicksLoader().get_data_by_client("A", 20240102)
    expected = np.empty(n, np.dtype(PolmexTicksLoader.DTYPES))
    for name in PolmexTicksLoader.FIELD_NAMES:
        expected[name] = cols[name][:n]
    assert got.tobytes() == expected.tobytes()

def by_frombuffer(answer):
    """The answer's records as NumPy builds them: np.frombuffer(*args) per field, then field assignment."""
    arrays = [np.frombuffer(*answer[0][1][name]) for name in PolmexTicksLoader.FIELD_NAMES]
    out = np.empty(min(len(a) for a in arrays), np.dtype(PolmexTicksLoader.DTYPES))
    for name, a in zip(PolmexTicksLoader.FIELD_NAMES, arrays):
        out[name] = a[:len(out)]
    return out


@pytest.mark.parametrize("change", [
    lambda args: (bytearray(args[0]), args[1]),                     # any buffer, not only bytes
    lambda args: (memoryview(args[0]), args[1]),
    lambda args: (args[0], args[1][1:]),                            # "f8": native order
    lambda args: (args[0], "=" + args[1][1:]),
    lambda args: (args[0], np.dtype(args[1])),                      # a type object: NumPy's call
    lambda args: (args[0], args[1], 2),                             # a count: NumPy's call
    lambda args: [args[0], args[1]],
    lambda args: (np.frombuffer(args[0], args[1]).astype(">f8").tobytes(), ">f8"),  # big-endian
], ids=["bytearray", "memoryview", "no-order", "native-order", "dtype", "count", "list", "big-endian"])
def test_raw_columns_read_as_frombuffer_reads_them(monkeypatch, service, change):
    answer = raw_answer(full_columns(5))
    answer[0][1]["b2"] = change(answer[0][1]["b2"])
    patch_client(monkeypatch, service, answer)
    got = PolmexTicksLoader().get_data_by_client("A", 20240102)
    assert got.dtype == np.dtype(PolmexTicksLoader.DTYPES) and got.tobytes() == by_frombuffer(answer).tobytes()


@pytest.mark.parametrize("args, error", [
    ((b"\0" * 12, "<f8"), ValueError),   # not whole elements
    ((b"\0" * 16, "<x9"), TypeError),    # no type NumPy knows
    ((b"\0" * 16, "\ud800"), UnicodeEncodeError),  # a text no UTF-8 holds
    (("text", "<f8"), TypeError),        # no buffer
])
def test_raw_columns_numpy_cannot_read_raise_its_error(monkeypatch, service, args, error):
    answer = raw_answer(full_columns(2))
    answer[0][1]["volume"] = args
    patch_client(monkeypatch, service, answer)
    with pytest.raises(error) as got:
        PolmexTicksLoader().get_data_by_client("A", 20240102)
    with pytest.raises(error) as expected:
        np.frombuffer(*args)
    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("answer, expected_len", [([], None), (raw_answer(full_columns(0)), 0)])
def test_empty_raw_answers_keep_the_raw_way(monkeypatch, service, caplog, answer, expected_len):
    calls = patch_client(monkeypatch, service, answer)
    loader = PolmexTicksLoader()
    for _ in range(2):
        got = loader.get_ticks_by_date("A", 20240102)
        assert (got is None) if expected_len is None else len(got) == expected_len
    assert len(calls) == 2 and "get_ticks_by_date" not in vars(loader)
    assert not any("api" in r.getMessage() for r in caplog.records)


def tick_frame(stamps, drop=()):
    cols = {name: np.arange(len(stamps)) + 0.5 for name in PolmexTicksLoader.FIELD_NAMES[2:] if name not in drop}
    index = pd.MultiIndex.from_arrays([["A"] * len(stamps), pd.DatetimeIndex(stamps)],
                                      names=["order_book_id", "datetime"])
    return pd.DataFrame(cols, index=index).droplevel(0)


def test_failure_switches_to_the_price_query_for_good(monkeypatch, service, caplog):
    caplog.set_level("INFO", "orvanta.system")
    calls = patch_client(monkeypatch, service, ConnectionError("gone"))
    asked = []

    def get_price(*args):
        asked.append(args)
        return tick_frame(["2024-01-02 09:30:03.500", "2024-01-02 09:30:06.000456"], drop=("open_interest",))

    monkeypatch.setattr(service, "get_price", get_price)
    loader = PolmexTicksLoader()
    first = loader.get_ticks_by_date("A", 20240102)
    second = loader.get_ticks_by_date("A", 20240102)
    assert len(calls) == 1 and asked == [("A", 20240102, 20240102, "tick")] * 2
    infos = [r.getMessage() for r in caplog.records if r.levelname == "INFO"]
    assert infos == ["The underlying layer of polmexc has changed and the data will be obtained through api"]
    assert first["date"].tolist() == [20240102, 20240102]
    assert first["time"].tolist() == [93003500, 93006000]
    assert (first["open_interest"] == 0).all() and first["last"].tolist() == [0.5, 1.5]
    assert second.tobytes() == first.tobytes()
    PolmexTicksLoader().get_ticks_by_date("A", 20240102)
    assert len(calls) == 2  # another loader starts on the raw way again


def test_interrupt_is_no_failure_of_the_raw_way(monkeypatch, service):
    patch_client(monkeypatch, service, KeyboardInterrupt())
    loader = PolmexTicksLoader()
    with pytest.raises(KeyboardInterrupt):
        loader.get_ticks_by_date("A", 20240102)
    assert "get_ticks_by_date" not in vars(loader)


@pytest.mark.parametrize("stamps", [
    pd.date_range("2024-01-02 09:30", periods=5000, freq="1234567us"),
    pd.DatetimeIndex(["1999-12-31 23:59:59.999999", "2024-02-29 00:00:00", "2100-03-01 13:14:15.016017"]),
    pd.DatetimeIndex(["2024-01-02 09:30:01.5"]).as_unit("ms"),
    pd.DatetimeIndex(["2024-01-02 09:30:01.5"], tz="Asia/Shanghai"),
])
def test_api_date_and_time_equal_the_per_row_functions(monkeypatch, service, stamps):
    monkeypatch.setattr(service, "get_price", lambda *a: tick_frame(stamps))
    got = PolmexTicksLoader().get_ticks_by_api("A", 20240102)
    py = [ts.to_pydatetime() for ts in stamps]
    assert got["date"].tolist() == [date_to_number(t.date()) for t in py]
    assert got["time"].tolist() == [int(time_to_number(t.time())) for t in py]


def test_api_answers(monkeypatch, service):
    monkeypatch.setattr(service, "get_price", lambda *a: None)
    assert PolmexTicksLoader().get_ticks_by_api("A", 20240102) is None
    monkeypatch.setattr(service, "get_price", lambda *a: tick_frame(["2024-01-02 09:30"], drop=("a5_v",)))
    with pytest.raises(KeyError, match="a5_v"):
        PolmexTicksLoader().get_ticks_by_api("A", 20240102)


def test_stand_in_client_both_ways_agree(service):
    loader = PolmexTicksLoader()
    raw = loader.get_data_by_client("000001.XSHE", datetime.date(2024, 1, 3))
    api = loader.get_ticks_by_api("000001.XSHE", datetime.date(2024, 1, 3))
    assert raw is not None and len(raw) > 0
    assert raw.tobytes() == api.tobytes()
