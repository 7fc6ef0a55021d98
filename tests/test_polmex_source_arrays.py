"""PolmexDataSource: bar arrays from price frames, special-treatment and suspension flags."""

import datetime

import numpy as np
import pandas as pd
import pytest

import polmexc
from orvanta.utils.datetime_func import convert_dt_to_int

from orvanta_mod_bellwarth_data.data_sources import polmex_source
from orvanta_mod_bellwarth_data.data_sources.polmex_source import PolmexDataSource

from polmex_support import instrument, patch_client, source  # noqa: F401

from_df = PolmexDataSource._ndarray_from_df

STAMPS = ["1900-03-01 00:00:00", "1969-12-31 23:59:59.500", "1970-01-01 00:00:00", "2000-02-29 23:59:59.999",
          "2024-01-05 09:31:00", "2024-12-31 15:00:59.250", "2049-12-31 21:01:07"]


def frame(index, **columns):
    n = len(index)
    columns = columns or {"open": np.arange(n, dtype="f8"), "close": np.arange(n, dtype="f4"),
                          "volume": np.arange(n, dtype="i8")}
    return pd.DataFrame(columns, index=index)


def engine_numbers(index):
    return [convert_dt_to_int(v.to_pydatetime() if hasattr(v, "to_pydatetime") else v) for v in index]


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_datetime_numbers_equal_the_engines_for_every_unit(unit):
    index = pd.DatetimeIndex(np.array(STAMPS, dtype=f"M8[{unit}]"))
    bars = from_df(frame(index), ["datetime"])
    assert bars.dtype == np.dtype([("datetime", "<u8")])
    # floor division: half a second before 1970 is still 23:59:59 of the day before
    assert bars["datetime"].tolist() == engine_numbers(index)
    assert bars["datetime"][1] == 19691231235959


@pytest.mark.parametrize("index", [
    pd.Index([datetime.date(2024, 1, 4), datetime.date(2024, 1, 5)], dtype=object),
    pd.DatetimeIndex(["2024-01-04 09:31", "2024-01-05 21:01"], tz="Asia/Shanghai"),
], ids=["dates", "zoned"])
def test_other_date_time_indexes_give_the_wall_clock_numbers(index):
    bars = from_df(frame(index), None)
    assert bars["datetime"].tolist() == engine_numbers(index)


@pytest.mark.parametrize("fields, names", [
    (None, ["datetime", "open", "close", "volume"]),
    (["close", "datetime"], ["datetime", "close"]),
    (["volume", "open"], ["volume", "open"]),
    ([], []),
])
def test_record_type_keeps_column_types_with_datetime_first(fields, names):
    index = pd.date_range("2024-01-05 09:31", periods=3, freq="min")
    df = frame(index)
    bars = from_df(df, fields)
    types = {"datetime": np.dtype("<u8"), "open": np.dtype("f8"), "close": np.dtype("f4"), "volume": np.dtype("i8")}
    assert bars.dtype == np.dtype([(n, types[n]) for n in names])
    for name in names:
        expected = engine_numbers(index) if name == "datetime" else df[name].tolist()
        assert bars[name].tolist() == expected


def test_daily_frame_numbers_end_in_six_zeros_and_an_empty_frame_keeps_the_type():
    days = pd.DatetimeIndex(["2024-01-04", "2024-01-05"])
    assert from_df(frame(days), ["datetime"])["datetime"].tolist() == [20240104000000, 20240105000000]
    empty = from_df(frame(pd.DatetimeIndex([], dtype="M8[ns]")), None)
    assert len(empty) == 0 and empty.dtype.names == ("datetime", "open", "close", "volume")


def test_array_owns_its_memory_and_a_large_frame_matches():
    index = pd.date_range("1965-06-01 21:01", periods=5000, freq="37s")  # long enough to leave the GIL
    df = frame(index)
    bars = PolmexDataSource._ndarray_from_df(df, None)
    assert bars.flags.owndata and bars.base is None
    df["open"] = -1.0
    assert bars["open"].tolist() == list(range(5000))
    assert bars["datetime"].tolist() == engine_numbers(index)
    assert isinstance(vars(PolmexDataSource)["_ndarray_from_df"], staticmethod)


def bar_frame(n=50):
    rng = np.random.default_rng(3)
    index = pd.date_range("2024-01-05 09:31", periods=n, freq="min")
    return pd.DataFrame({c: rng.random(n) for c in ("open", "high", "low", "close", "volume")}, index=index)


@pytest.mark.parametrize("layout", [
    lambda df: df,  # one float64 block
    lambda df: df.astype("f4"),
    lambda df: df.assign(turnover=df["open"] * 2),  # one type in two blocks
    lambda df: df.assign(volume=df["volume"].astype("i8")),  # two types
    lambda df: df.astype("Float64"),  # extension columns
    lambda df: df.astype("Float64").mask(df > 0.9),  # extension columns with missing values
    lambda df: df.astype({"open": "Float64"}),
    lambda df: df[["close", "open", "high"]],
    lambda df: df.iloc[::2],
    lambda df: df.astype("M8[ns]"),
])
def test_frames_of_any_layout_give_their_columns(layout):
    """However pandas keeps a frame's columns (one block, several, extension arrays), each field is the
    column's values with the column's own type."""
    df = layout(bar_frame())
    for fields in (None, ["close", "open", "high"], ["datetime", "high", "low", "close"]):
        names = [n for n in (fields or df.columns) if n in df.columns]
        if fields and len(names) < len(fields) - ("datetime" in fields):
            continue
        bars = from_df(df, fields)
        for name in names:
            column = df[name].to_numpy()
            assert bars.dtype[name] == column.dtype
            np.testing.assert_array_equal(bars[name], column)


def test_a_field_the_frame_lacks_is_an_error():
    with pytest.raises(KeyError):
        from_df(frame(pd.date_range("2024-01-05", periods=2)), ["datetime", "settlement"])


def test_object_columns_are_carried():
    df = frame(pd.date_range("2024-01-05", periods=2), code=np.array(["a", "b"], dtype=object))
    bars = from_df(df, ["code", "datetime"])
    assert bars["code"].tolist() == ["a", "b"] and bars.dtype.names == ("datetime", "code")


# ---- flags

ST_TABLE = pd.DataFrame({"600000.XSHG": [True, False, True]}, index=pd.DatetimeIndex(["2019-03-01", "2019-03-04",
                                                                                        "2019-03-05"]))
D1, D2, D3 = datetime.date(2019, 3, 5), datetime.date(2019, 3, 1), datetime.date(2019, 3, 4)


@pytest.mark.parametrize("dates, answer, expected, span", [
    ([D1], None, [True], None),
    ([D1, D2, D3], ST_TABLE, ST_TABLE.values, (D1, D3)),   # out of order: first and last as given
    ([D2, D3, D1], None, [False, False, False], (D2, D1)),
    ([D2, D3, D1], ST_TABLE.iloc[:0], [False, False, False], (D2, D1)),
])
def test_is_st_stock(source, monkeypatch, dates, answer, expected, span):
    single = patch_client(monkeypatch, "_is_st_stock", lambda oid, d: True)
    spans = patch_client(monkeypatch, "is_st_stock", lambda oid, s, e: answer)
    flags = source.is_st_stock("600000.XSHG", dates)
    if span is None:
        assert flags == [True] and single.calls == [(("600000.XSHG", D1), {})] and spans.calls == []
    else:
        assert spans.calls == [(("600000.XSHG",) + span, {})] and single.calls == []
        # the table's values whole: one row of one column per date, not a column
        assert np.array_equal(np.asarray(flags), np.asarray(expected))
        if answer is not None and len(answer):
            assert flags.shape == (3, 1)


def test_is_st_stock_asks_for_any_instrument_and_fails_without_dates(source, monkeypatch):
    spans = patch_client(monkeypatch, "is_st_stock", lambda oid, s, e: None)
    assert source.is_st_stock("RB2405", [D2, D1]) == [False, False]
    assert len(spans.calls) == 1
    with pytest.raises(IndexError):
        source.is_st_stock("600000.XSHG", [])


def suspended_table(oid, values):
    return pd.DataFrame({oid: values}, index=pd.DatetimeIndex(["2024-04-08", "2024-04-09"][:len(values)]))


def refuse(error):
    def answer(*args):
        raise error
    return answer


@pytest.mark.parametrize("oid, dates, answer, expected, span", [
    ("000002.XSHE", [datetime.date(2024, 4, 8)], lambda *a: suspended_table("000002.XSHE", [True]), [True],
     ("2024-04-08", "2024-04-08")),
    ("000002.XSHE", [20240408, 20240409], lambda *a: suspended_table("000002.XSHE", [True, False]), [True, False],
     ("20240408", "20240409")),
    ("000002.XSHE", [pd.Timestamp("2024-04-09"), pd.Timestamp("2024-04-08")], lambda *a: None, [False, False],
     ("2024-04-09 00:00:00", "2024-04-08 00:00:00")),
    ("000002.XSHE", [datetime.date(2024, 4, 8)], lambda *a: suspended_table("x", [])[[]], [False],
     ("2024-04-08", "2024-04-08")),
    ("000002.XSHE", [datetime.date(2024, 4, 8)] * 3, refuse(ValueError("bad span")), [False] * 3,
     ("2024-04-08", "2024-04-08")),
    ("RB2405", [datetime.date(2024, 4, 8)] * 2, refuse(AssertionError("not asked")), [False, False], None),
    ("000001.XSHG", [], refuse(AssertionError("not asked")), [], None),
])
def test_is_suspended(source, monkeypatch, oid, dates, answer, expected, span):
    client = patch_client(monkeypatch, "is_suspended", answer)
    flags = source.is_suspended(oid, dates)
    assert list(flags) == expected
    assert client.calls == ([((oid,) + span, {})] if span else [])
    if span and len(client.calls) and isinstance(flags, np.ndarray):
        assert flags.dtype == bool


def test_is_suspended_lets_other_errors_through(source, monkeypatch):
    patch_client(monkeypatch, "is_suspended", refuse(ConnectionError("down")))
    with pytest.raises(ConnectionError):
        source.is_suspended("000002.XSHE", [datetime.date(2024, 4, 8)])
    with pytest.raises(IndexError):
        source.is_suspended("000002.XSHE", [])


def test_suspension_series_is_memoised_per_id(monkeypatch):
    polmex_source._is_suspended.cache_clear()
    client = patch_client(monkeypatch, "is_suspended", lambda oid: suspended_table(oid, [True, False]))
    first = polmex_source._is_suspended("A")
    assert polmex_source._is_suspended("A") is first and len(client.calls) == 1
    assert first.tolist() == [True, False]
    for i in range(128):
        polmex_source._is_suspended(f"other{i}")
    polmex_source._is_suspended("A")
    assert [c[0][0] for c in client.calls].count("A") == 2


def test_suspension_series_without_an_answer_is_empty(monkeypatch):
    # the client may have nothing for an id: no flags, instead of a TypeError in every history
    polmex_source._is_suspended.cache_clear()
    patch_client(monkeypatch, "is_suspended", lambda oid: None)
    flags = polmex_source._is_suspended("X")
    assert isinstance(flags, pd.Series) and flags.dtype == bool and len(flags) == 0
    assert isinstance(flags.index, pd.DatetimeIndex)
    polmex_source._is_suspended.cache_clear()
