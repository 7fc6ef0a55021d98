"""PTDataSource bar history: the current day's Redis bars joined with the wrapped source's older bars.

The wrapped PolmexDataSource is real (its calendar and instruments come from the polmexc stand-in); its
`history_bars` and `is_suspended` are replaced per test by recorders, so every call it gets is checked as
made (positional / keyword). Every current-day case runs on both ways of reading Redis: straight from the
raw records ("raw") and through the store's dicts ("dicts", forced by an instance-level `_filter_out`).
"""

import datetime
import json
import math
import random
import types

import numpy as np
import pandas as pd
import pytest
import redis

import polmexc
from orvanta_mod_bellwarth_data.data_sources import bar_resampler
from orvanta_mod_bellwarth_data.data_sources.paper_source import PTDataSource
from orvanta_mod_bellwarth_data.redis_reader import RedisStore
from paper_support import TRADING_DT, Recorder, env, feed  # noqa: F401 (fixtures)

STOCK = "600000.XSHG"
FUTURE = "RB2405"
TODAY = 20240103
DT = datetime.datetime(2024, 1, 3, 9, 48)
KW = {"skip_suspended": True, "include_now": False, "adjust_type": "pre", "adjust_orig": None}


@pytest.fixture(params=["raw", "dicts"])
def ds(request, redis_url, env):
    source = PTDataSource(RedisStore(redis_url), {})
    env.set_data_source(source)
    source._polmex_source.is_suspended = Recorder(lambda oid, dates: [False] * len(dates))
    source._polmex_source.history_bars = Recorder(None)
    if request.param == "dicts":
        source._filter_out = types.MethodType(PTDataSource._filter_out, source)
    return source


def instrument(ds, order_book_id):
    return next(iter(ds.get_instruments([order_book_id])))


def stamp(day, minute):
    """Datetime number of `minute` minutes after midnight of date number `day`."""
    return day * 1000000 + (minute // 60) * 10000 + (minute % 60) * 100


def bars_of(day, first_minute, n, trading_date=None, **extra):
    return [dict({"datetime": stamp(day, first_minute + i), "trading_date": trading_date or day,
                  "open": 10.0 + i, "high": 10.5 + i, "low": 9.5 + i, "close": 10.2 + i, "volume": 100 + i,
                  "total_turnover": 1000.0 * (i + 1)}, **extra) for i in range(n)]


def push(feed, key, records):
    feed.rpush(key, *[r if isinstance(r, (bytes, str)) else json.dumps(r) for r in records])


def lrange_spy(ds):
    """Counts the LRANGE reads of the store's client."""
    client = ds._redis_reader._redis
    real = client.lrange
    calls = []

    def spy(*args):
        calls.append(args)
        return real(*args)

    client.lrange = spy
    return calls


def table(dtype_names, rows):
    return np.array(rows, dtype=[(n, "<u8" if n == "datetime" else "<f8") for n in dtype_names])


# ---------------------------------------------------------------- current day only

@pytest.mark.parametrize("include_now, expected", [
    (False, [(stamp(TODAY, 575), 10.0, 14.5, 14.2, 510), (stamp(TODAY, 580), 15.0, 19.5, 19.2, 535),
             (stamp(TODAY, 585), 20.0, 24.5, 24.2, 560)]),
    (True, [(stamp(TODAY, 580), 15.0, 19.5, 19.2, 535), (stamp(TODAY, 585), 20.0, 24.5, 24.2, 560),
            (stamp(TODAY, 587), 25.0, 26.5, 26.2, 231)]),
])
def test_resampled_current_day_needs_no_older_bars(ds, feed, include_now, expected):
    push(feed, STOCK, bars_of(TODAY, 571, 17))  # 09:31 .. 09:47
    ins = instrument(ds, STOCK)
    got = ds.history_bars(ins, 3, "5m", ["datetime", "open", "high", "close", "volume"], DT, include_now=include_now)
    assert got.tolist() == expected
    assert got.dtype == np.dtype([("datetime", "<u8"), ("open", "<f8"), ("high", "<f8"), ("close", "<f8"),
                                  ("volume", "<f8")])
    assert ds._polmex_source.history_bars.calls == []
    assert ds._polmex_source.is_suspended.calls == [((STOCK, [datetime.date(2024, 1, 3)]), {}),
                                                    ((STOCK, [TODAY]), {})]


def test_older_bars_come_from_the_wrapped_source(ds, feed):
    push(feed, STOCK, bars_of(TODAY, 571, 30))
    older = table(["close", "datetime"], [(float(i), stamp(20240102, 600 + i)) for i in range(70)])
    ds._polmex_source.history_bars.answer = older
    ins = instrument(ds, STOCK)
    fields = ["close", "datetime"]
    got = ds.history_bars(ins, 100, "1m", fields, DT)
    assert ds._polmex_source.history_bars.calls == [
        ((ins, 70, "1m", fields, ds._polmex_source.get_previous_trading_date("20240103")), KW)]
    assert len(got) == 100 and got.dtype.names == ("close", "datetime")
    assert got[:70].tolist() == older.tolist()
    assert got["close"][70:].tolist() == [10.2 + i for i in range(30)]
    assert fields == ["close", "datetime"]


@pytest.mark.parametrize("order_book_id, records, dt, kept", [
    # a stock keeps the bars of dt's calendar day
    (STOCK, bars_of(20240102, 890, 5) + bars_of(TODAY, 571, 4), DT, 4),
    # a future keeps the bars of the trading day, the evening before included
    (FUTURE, bars_of(20240102, 890, 5, trading_date=20240102) + bars_of(20240102, 21 * 60, 3, trading_date=TODAY)
     + bars_of(TODAY, 540, 4), DT, 7),
    # in the evening a future is on the next trading day already
    (FUTURE, bars_of(TODAY, 21 * 60, 2, trading_date=20240104), datetime.datetime(2024, 1, 3, 21, 5), 2),
])
def test_current_day_filter(ds, feed, order_book_id, records, dt, kept):
    push(feed, order_book_id, records)
    ins = instrument(ds, order_book_id)
    got = ds.history_bars(ins, 50, "1m", ["datetime", "close"], dt)
    assert got["datetime"].tolist() == [r["datetime"] for r in records[-kept:]]
    ((args, kw),) = ds._polmex_source.history_bars.calls
    assert args[1] == 50 - kept


def test_bars_after_dt_are_part_of_the_answer(ds, feed):
    push(feed, STOCK, bars_of(TODAY, 571, 40))  # up to 10:10
    got = ds.history_bars(instrument(ds, STOCK), 40, "1m", "datetime", datetime.datetime(2024, 1, 3, 9, 35))
    assert got[-1] == stamp(TODAY, 610)


def test_without_older_bars_the_answer_is_shorter(ds, feed):
    push(feed, STOCK, bars_of(TODAY, 571, 3))
    got = ds.history_bars(instrument(ds, STOCK), 10, "1m", ["close"], DT)
    assert got.tolist() == [(10.2,), (11.2,), (12.2,)]


@pytest.mark.parametrize("raw", [True, False], ids=["raw read", "dict read"])
def test_a_numpy_count_reads_as_an_int(ds, feed, raw):
    push(feed, STOCK, bars_of(TODAY, 571, 5))
    if not raw:
        ds._filter_out = types.MethodType(PTDataSource._filter_out, ds)
    got = ds.history_bars(instrument(ds, STOCK), np.int64(2), "1m", ["close"], DT)
    assert got.tolist() == [(13.2,), (14.2,)]


def test_raw_read_of_a_list_changed_by_another_thread_meanwhile(redis_url, env):
    """The raw read parses the records without the GIL. A client that shares its reply list may have it
    changed by another thread meanwhile; each row is then still a record that was at its place."""
    import threading

    source = PTDataSource(RedisStore(redis_url), {})
    env.set_data_source(source)
    source._polmex_source.is_suspended = lambda oid, dates: [False] * len(dates)
    source._polmex_source.history_bars = lambda *args, **kwargs: None
    n = 100_000

    def record(i, close):
        return json.dumps(dict(bars_of(TODAY, 571 + i % 300, 1)[0], close=close, pad="x" * 40)).encode()

    shared = [record(i, 1.0 + i) for i in range(n)]
    later = [record(i, -1.0 - i) for i in range(n)]
    source._redis_reader._redis.lrange = lambda key, start, stop: shared
    stop = False

    def replace_runs():
        k = 0
        while not stop:
            k += 1
            at = (k * 997) % (n - 500)
            # new objects in a run of places: the ones they replace are freed at once
            shared[at:at + 500] = [bytes(bytearray(later[i])) for i in range(at, at + 500)]

    other = threading.Thread(target=replace_runs)
    other.start()
    try:
        for _ in range(6):
            got = source.history_bars(instrument(source, STOCK), n, "1m", "close", datetime.datetime(2024, 1, 3, 23, 59))
            i = np.arange(len(got))
            assert len(got) == n
            assert ((got == 1.0 + i) | (got == -1.0 - i)).all()
    finally:
        stop = True
        other.join()


# ---------------------------------------------------------------- suspension

def test_suspended_today_is_answered_by_the_wrapped_source_without_reading_redis(ds, feed):
    push(feed, STOCK, [b"not json"])
    wrapped = table(["close"], [(1.0,)])
    ds._polmex_source.history_bars.answer = wrapped
    ds._polmex_source.is_suspended.answer = [True]
    ins = instrument(ds, STOCK)
    fields = ["close"]
    assert ds.history_bars(ins, 5, "1m", fields, DT) is wrapped
    assert ds._polmex_source.is_suspended.calls == [((STOCK, [datetime.date(2024, 1, 3)]), {})]
    assert ds._polmex_source.history_bars.calls == [((ins, 5, "1m", fields, DT), KW)]


def test_suspended_dates_are_dropped_whatever_skip_suspended_says(ds, feed):
    push(feed, STOCK, bars_of(TODAY, 571, 5))
    ds._polmex_source.is_suspended.answer = lambda oid, dates: [dates[0] == TODAY]
    ins = instrument(ds, STOCK)
    assert ds.history_bars(ins, 5, "1m", ["close"], DT, skip_suspended=False) is None
    assert ds._polmex_source.is_suspended.calls == [((STOCK, [TODAY]), {})]
    assert ds._polmex_source.history_bars.calls == [((ins, 5, "1m", ["close"], DT), dict(KW, skip_suspended=False))]


@pytest.mark.parametrize("odd", [{"ts": 1704245460000000000}, {"close": "10.2"}], ids=["19-digit int", "text"])
@pytest.mark.parametrize("at", [0, 3])
def test_a_suspended_day_among_records_only_the_dict_read_takes(ds, feed, odd, at):
    # the feed runs ahead of dt over a day the service reports suspended; one record is of a kind the raw
    # read leaves to the dict read, which then drops the suspended day from its own rows
    records = bars_of(TODAY, 571, 300) + bars_of(TODAY + 1, 571, 300) + bars_of(TODAY + 2, 571, 300)
    records[at] = dict(records[at], **odd)
    push(feed, STOCK, records)
    ds._polmex_source.is_suspended.answer = lambda oid, dates: [dates[0] == TODAY + 1]
    got = ds.history_bars(instrument(ds, STOCK), 900, "1m", ["datetime", "close"], DT, skip_suspended=False)
    kept = records[:300] + records[600:]
    assert got["datetime"].tolist() == [r["datetime"] for r in kept]
    assert got["close"].tolist() == [float(r["close"]) for r in kept]
    with pytest.raises(KeyError):  # a column no kept record has
        ds.history_bars(instrument(ds, STOCK), 900, "1m", ["close", "limit_down"], DT, skip_suspended=False)


def test_a_key_that_shares_a_columns_first_bytes_is_another_key(ds, feed):
    # keys of other lengths whose bytes overlap a column name's ("high" / "highigk", "xyyyq" / "xyyyyr")
    push(feed, STOCK, [dict(r, highigk=99.0, xyyyyr=7.5) for r in bars_of(TODAY, 571, 3)])
    ins = instrument(ds, STOCK)
    assert ds.history_bars(ins, 3, "1m", ["high"], DT)["high"].tolist() == [10.5, 11.5, 12.5]
    with pytest.raises(KeyError):
        ds.history_bars(ins, 3, "1m", ["xyyyq"], DT)


# ---------------------------------------------------------------- fields

@pytest.mark.parametrize("fields, names", [
    (["close"], ("close",)),
    (["datetime", "close", "open"], ("datetime", "close", "open")),
    (("open", "close"), ("open", "close")),
    (["close", "datetime"], ("close", "datetime")),
])
def test_columns_follow_the_callers_fields(ds, feed, fields, names):
    push(feed, STOCK, bars_of(TODAY, 571, 4))
    before = list(fields)
    got = ds.history_bars(instrument(ds, STOCK), 4, "1m", fields, DT)
    assert got.dtype.names == names
    assert got.dtype.itemsize == 8 * len(names)  # packed, no offsets
    assert list(fields) == before


def test_one_field_name_gives_a_plain_array(ds, feed):
    push(feed, STOCK, bars_of(TODAY, 571, 4))
    got = ds.history_bars(instrument(ds, STOCK), 2, "1m", "close", DT)
    assert got.dtype == np.float64 and got.tolist() == [12.2, 13.2]
    assert got.flags.c_contiguous


@pytest.mark.parametrize("older, error", [
    (table(["close"], [(1.0,)]).astype([("close", "<f4")]), None),  # promoted to f8
    (np.array([(1,)], dtype=[("open", "<f8")]), TypeError),        # other names do not join
])
def test_join_promotes_as_concatenate_does(ds, feed, older, error):
    push(feed, STOCK, bars_of(TODAY, 571, 2))
    ds._polmex_source.history_bars.answer = older
    ins = instrument(ds, STOCK)
    if error:
        with pytest.raises(error):
            ds.history_bars(ins, 3, "1m", ["close"], DT)
    else:
        got = ds.history_bars(ins, 3, "1m", ["close"], DT)
        assert got.dtype == np.dtype([("close", "<f8")]) and got["close"].tolist() == [1.0, 10.2, 11.2]


# ---------------------------------------------------------------- continuous contracts

def test_continuous_contract_reads_its_dominant_contract(ds, feed, monkeypatch):
    asked = []

    def dominant(symbol, start, end):
        asked.append((symbol, start, end))
        return pd.Series([FUTURE])

    monkeypatch.setattr(polmexc, "get_dominant_future", dominant)
    push(feed, FUTURE, bars_of(TODAY, 540, 3))
    push(feed, "RB88", [b"never read"])
    got = ds.history_bars(instrument(ds, "RB88"), 3, "1m", "close", DT)
    assert got.tolist() == [10.2, 11.2, 12.2]
    assert asked == [("RB", DT, DT)]


def test_continuous_contract_without_dominant_is_answered_by_the_wrapped_source(ds, feed, monkeypatch):
    monkeypatch.setattr(polmexc, "get_dominant_future", lambda *a: None)
    push(feed, "RB88", [b"never read"])
    ins = instrument(ds, "RB88")
    trading_date = ds._polmex_source.get_future_trading_date = Recorder(ds._polmex_source.get_future_trading_date)
    assert ds.history_bars(ins, 3, "1m", "close", DT) is None
    assert ds._polmex_source.history_bars.calls == [((ins, 3, "1m", "close", DT), KW)]
    assert trading_date.calls == [((DT,), {})]  # both reads ask the filter's day alike


# ---------------------------------------------------------------- refusals before any read

@pytest.mark.parametrize("bar_count, frequency, fields, error", [
    (0, "1m", ["close"], ValueError),
    (-3, "5m", ["close"], ValueError),
    (5, "1m", None, ValueError),
    (5, "5m", None, ValueError),
    (5, "1w", ["close"], NotImplementedError),
    (5, "5d", ["close"], ValueError),
    (5, "0m", ["close"], ValueError),
    (5, "tick", ["close"], ValueError),
    (5, "m", ["close"], ValueError),
    (5, "+5m", ["close"], ValueError),
    (0, "1d", ["close"], ValueError),
])
def test_refused_queries_read_nothing(ds, feed, bar_count, frequency, fields, error):
    push(feed, STOCK, [b"not json"])
    with pytest.raises(error):
        ds.history_bars(instrument(ds, STOCK), bar_count, frequency, fields, DT)
    assert ds._polmex_source.is_suspended.calls == []
    assert ds._polmex_source.history_bars.calls == []


def test_weekly_bars_raise_without_text(ds):
    with pytest.raises(NotImplementedError) as info:
        ds.history_bars(instrument(ds, STOCK), 5, "1w", ["close"], DT)
    assert info.value.args == ()


# ---------------------------------------------------------------- record values

@pytest.mark.parametrize("change, expected", [
    ({"close": None}, math.nan),
    ({"close": "12.5"}, 12.5),
    ({"close": " 7 "}, 7.0),
    ({"close": True}, 1.0),
    ({"close": 3}, 3.0),
    ({"close": 1e308 * 10}, math.inf),
    ({"close": [1.0]}, TypeError),
    ({"close": {"a": 1}}, TypeError),
    ({"close": "high"}, ValueError),
    ({"close": 10 ** 400}, OverflowError),
    ({"datetime": 20240103093100.0}, TypeError),
    ({"datetime": "20240103093100"}, TypeError),
    ({"datetime": 2 ** 64 + 1}, OverflowError),
    ({"close": "missing"}, KeyError),
    ({"trading_date": "missing"}, KeyError),
])
def test_record_values_convert_as_a_float_column_takes_them(ds, feed, change, expected):
    record = bars_of(TODAY, 571, 1)[0]
    for key, value in change.items():
        if value == "missing":
            del record[key]
        else:
            record[key] = value
    push(feed, FUTURE, [record])  # futures: the day filter does not read datetime
    ins = instrument(ds, FUTURE)
    if isinstance(expected, type):
        with pytest.raises(expected):
            ds.history_bars(ins, 1, "1m", ["close"], DT)
    else:
        got = ds.history_bars(ins, 1, "1m", "close", DT)
        assert got.tolist() == [expected] or (math.isnan(expected) and math.isnan(got[0]))


def test_negative_datetime_is_refused_not_wrapped(ds, feed):
    record = dict(bars_of(TODAY, 571, 1)[0], datetime=-20240103093100)
    push(feed, FUTURE, [record])
    with pytest.raises(OverflowError):
        ds.history_bars(instrument(ds, FUTURE), 1, "1m", ["close"], DT)


# ---------------------------------------------------------------- the two ways of reading agree

def random_record(rng, day_numbers):
    day = rng.choice(day_numbers)
    r = {
        "datetime": stamp(day, rng.randrange(540, 900)),
        "trading_date": rng.choice([day, TODAY]),
        "open": rng.uniform(1, 100), "high": rng.choice([rng.uniform(1, 100), None, 5]),
        "low": round(rng.uniform(1, 100), 3), "close": rng.uniform(-1e6, 1e6),
        "volume": rng.choice([rng.randrange(0, 10 ** 9), rng.uniform(0, 1e9), 0, -0.0]),
        "total_turnover": rng.choice([1e-300, 1.7976931348623157e308, 123.456e-7]),
        "asks": [rng.uniform(1, 2) for _ in range(rng.randrange(0, 5))],
        "nested": {"a": [1, {"b": None}], "s": "x\u00e9\"\\"},
        "text": rng.choice(["", "ascii", "\u4e2d\u6587", "tab\t"]),
    }
    keys = list(r)
    rng.shuffle(keys)
    return {k: r[k] for k in keys}


def test_raw_and_dict_reads_agree_on_random_feeds(redis_url, env, feed):
    rng = random.Random(7)
    raw = PTDataSource(RedisStore(redis_url), {})
    env.set_data_source(raw)
    dicts = PTDataSource(RedisStore(redis_url), {})
    dicts._filter_out = types.MethodType(PTDataSource._filter_out, dicts)
    for source in (raw, dicts):
        source._polmex_source.is_suspended = lambda oid, dates: [dates[0] == 20231229] * len(dates)
        source._polmex_source.history_bars = lambda *a, **k: None
    reads = lrange_spy(raw)
    queries = [(STOCK, 60, "1m", ["close", "open", "volume"]), (STOCK, 10, "5m", ["datetime", "high", "low"]),
               (FUTURE, 7, "15m", ["open", "close", "total_turnover"]), (FUTURE, 500, "1m", "low"),
               (STOCK, 3, "30m", ("volume",))]
    answered = 0
    for round_ in range(12):
        feed.delete(STOCK, FUTURE)
        for key in (STOCK, FUTURE):
            records = [random_record(rng, [20231229, 20240102, TODAY]) for _ in range(rng.randrange(0, 300))]
            records.sort(key=lambda r: r["datetime"])
            if records:
                push(feed, key, records)
        for oid, count, frequency, fields in queries:
            reads.clear()
            a = raw.history_bars(instrument(raw, oid), count, frequency, fields, DT, include_now=round_ % 2 == 0)
            b = dicts.history_bars(instrument(dicts, oid), count, frequency, fields, DT, include_now=round_ % 2 == 0)
            assert len(reads) <= 1  # one read: no fallback for plain records
            if a is None:
                assert b is None
            else:
                assert a.dtype == b.dtype
                assert a.tobytes() == b.tobytes()
                answered += 1
    assert answered > 40


@pytest.mark.parametrize("odd_record", [
    b"{not json",
    b"[1, 2]",
    b"12",
    "\u00e9".encode("latin-1"),
    json.dumps(dict(bars_of(TODAY, 600, 1)[0], close="12.5")).encode(),
    json.dumps(dict(bars_of(TODAY, 600, 1)[0], datetime=2 ** 70)).encode(),
    json.dumps({"trading_date": TODAY, "close": 1.0}).encode(),
    json.dumps(dict(bars_of(TODAY, 600, 1)[0], close=[1])).encode(),
])
def test_unusual_records_are_decided_by_the_dict_read(redis_url, env, feed, odd_record):
    outcomes = []
    for mode in ("raw", "dicts"):
        source = PTDataSource(RedisStore(redis_url), {})
        env.set_data_source(source)
        source._polmex_source.is_suspended = lambda oid, dates: [False]
        source._polmex_source.history_bars = lambda *a, **k: None
        if mode == "dicts":
            source._filter_out = types.MethodType(PTDataSource._filter_out, source)
        reads = lrange_spy(source)
        feed.delete(FUTURE)
        push(feed, FUTURE, bars_of(TODAY, 571, 3) + [odd_record])
        try:
            outcome = source.history_bars(instrument(source, FUTURE), 5, "1m", ["close"], DT).tolist()
        except Exception as e:  # noqa: BLE001 - the two reads must fail alike
            outcome = (type(e), str(e))
        outcomes.append(outcome)
        # the raw read gives up on the odd record and the dict read decides: two reads; dicts only: one
        assert len(reads) == (2 if mode == "raw" else 1)
    assert outcomes[0] == outcomes[1]


def raw_and_dict_sources(redis_url, env):
    """A source that reads raw records where it can and one that reads the store's dicts only."""
    sources = []
    for mode in ("raw", "dicts"):
        source = PTDataSource(RedisStore(redis_url), {})
        env.set_data_source(source)
        source._polmex_source.is_suspended = lambda oid, dates: [False]
        source._polmex_source.history_bars = lambda *a, **k: None
        if mode == "dicts":
            source._filter_out = types.MethodType(PTDataSource._filter_out, source)
        sources.append((source, lrange_spy(source)))
    return sources


def raw_and_dict_reads(sources, feed, key, records, fields, count=5):
    """Answers (or errors) of both reads of the same feed, with the number of LRANGE reads of each."""
    feed.delete(key)
    push(feed, key, records)
    outcomes = []
    for source, reads in sources:
        reads.clear()
        try:
            got = source.history_bars(instrument(source, key), count, "1m", fields, DT)
            outcome = None if got is None else got.tobytes()
        except Exception as e:  # noqa: BLE001 - the two reads must fail alike
            outcome = (type(e), str(e))
        outcomes.append((outcome, len(reads)))
    return outcomes


STALE = b'{"datetime": 20240102100000, "trading_date": 20240102, "close": 1.5, "x": %s}'
# the value in the middle of a record, members of several key and number lengths after it
STALE_MIDDLE = (b'{"datetime": 20240102100000, "trading_date": 20240102, "x": %s, "limit_up": 13.2, '
                b'"key_of_15_bytes": 1, "key_of_16_bytes_": 12.25, "key_of_seventeen": -3, '
                b'"n": 123456789012345.5, "m": 1234567890123456.5, "close": 1.5}')


@pytest.mark.parametrize("value, raw_decides", [
    # what json.loads refuses in a value no column needs: the dict read raises it
    (b'"a\x01b"', False), (b'"\xff"', False), (b'"\xed\xa0\x80"', False), (b'"\\x"', False),
    (b'"\\u12g4"', False), (b"[1,]", False), (b"01", False), (b"1.", False), (b"1e+", False), (b"-", False),
    (b"nul", False), (b"{1: 2}", False), (b'{"a" 1}', False), (b"1" * 5000, False),
    (b"12abc", False), (b"1.5.2", False), (b"-01", False), (b"1.5e", False), (b"- 1", False), (b"1.5,", False),
    # what json.loads takes: read without the dicts
    (b'"\\ud800"', True), (b'"\\ud83d\\ude00 \xc3\xa9"', True), (b"-0.0e-0", True), (b"NaN", True),
    (b"-Infinity", True), (b'[{"a": [true, false, null]}, "\\"", 1e400]', True), (b"123456789012345678", True),
    (b"-12.5", True), (b"0", True), (b"-0.000", True), (b"12.5E3", True),
    # an integer of more than 18 digits: json.loads takes it up to the interpreter's digit limit; the dicts decide
    (b"1234567890123456789", False), (b"-" + b"9" * 300, False),
])
@pytest.mark.parametrize("layout", [STALE, STALE_MIDDLE], ids=["last", "middle"])
def test_values_no_column_needs_are_checked_as_json_loads_checks_them(redis_url, env, feed, value, raw_decides,
                                                                      layout):
    records = bars_of(TODAY - 1, 571, 2, trading_date=20240102) + [layout % value] + bars_of(TODAY, 571, 3)
    sources = raw_and_dict_sources(redis_url, env)
    (raw, raw_reads), (dicts, dict_reads) = raw_and_dict_reads(sources, feed, FUTURE, records, ["close"])
    assert raw == dicts
    assert (raw_reads, dict_reads) == ((1, 1) if raw_decides else (2, 1))


def test_every_record_is_checked_whatever_its_day(redis_url, env, feed):
    from test_json_decode import HAND_WRITTEN, mutate, random_document

    rng = random.Random(3)
    values = HAND_WRITTEN + [random_document(rng).encode() for _ in range(150)]
    values += [mutate(rng, v) for v in values[-150:]]
    sources = raw_and_dict_sources(redis_url, env)
    for value in values:
        try:
            json.loads((STALE % value).decode("utf-8"))
            accepted = True
        except (ValueError, RecursionError):
            accepted = False
        for key in (FUTURE, STOCK):  # filtered by trading date and by date-time
            for layout in (STALE, STALE_MIDDLE):
                (raw, raw_reads), (dicts, _) = raw_and_dict_reads(sources, feed, key,
                                                                  [layout % value] + bars_of(TODAY, 571, 2), ["close"])
                assert raw == dicts, value
                if not accepted:
                    assert raw_reads == 2, value


@pytest.mark.parametrize("odd_at", [None, 0, 620, 999])
def test_long_lists_are_read_in_parts_as_one(redis_url, env, feed, odd_at):
    # a list of 1,000 records is read in parts side by side: the kept rows come in the list's order whatever
    # part they lie in, and an odd record in any part sends the whole call to the dict read
    rng = random.Random(5)
    records = [dict(bars_of(TODAY if rng.random() < 0.4 else 20240102, 540 + rng.randrange(8), 1)[0], close=i + 0.5)
               for i in range(1000)]
    if odd_at is not None:
        records[odd_at] = b"{not json"
    sources = raw_and_dict_sources(redis_url, env)
    for key in (FUTURE, STOCK):  # filtered by trading date and by date-time
        (raw, raw_reads), (dicts, _) = raw_and_dict_reads(sources, feed, key, records, ["datetime", "close"], 1000)
        assert raw == dicts
        assert raw_reads == (1 if odd_at is None else 2)
        if odd_at is None:
            closes = np.frombuffer(raw, dtype=[("datetime", "<u8"), ("close", "<f8")])["close"]
            assert len(closes) > 300 and list(closes) == sorted(closes)


def replace_redis_history(source, redis_url, monkeypatch):
    source._redis_history = types.MethodType(PTDataSource._redis_history, source)


def replace_store_history(source, redis_url, monkeypatch):
    source._redis_reader.history = types.MethodType(RedisStore.history, source._redis_reader)


def store_subclass(source, redis_url, monkeypatch):
    source._redis_reader = type("Store", (RedisStore,), {})(redis_url)


def replace_store_class_history(source, redis_url, monkeypatch):
    real = RedisStore.history
    monkeypatch.setattr(RedisStore, "history", lambda self, oid, n: real(self, oid, n))


@pytest.mark.parametrize("replace", [replace_redis_history, replace_store_history, store_subclass,
                                     replace_store_class_history])
def test_replaced_reading_steps_are_used(redis_url, env, feed, replace, monkeypatch):
    source = PTDataSource(RedisStore(redis_url), {})
    source._polmex_source.is_suspended = lambda oid, dates: [False]
    push(feed, FUTURE, bars_of(TODAY, 571, 2) + [json.dumps(dict(bars_of(TODAY, 600, 1)[0], close="5"))])
    replace(source, redis_url, monkeypatch)
    reads = lrange_spy(source)
    got = source.history_bars(instrument(source, FUTURE), 3, "1m", "close", DT)
    assert got.tolist() == [10.2, 11.2, 5.0]
    assert len(reads) == 1  # the raw read was not tried


def test_subclass_overriding_filter_is_used(redis_url, env, feed):
    class Source(PTDataSource):
        def _filter_out(self, instrument, dt, bars):
            return [b for b in super()._filter_out(instrument, dt, bars) if b["close"] > 11]

    source = Source(RedisStore(redis_url), {})
    source._polmex_source.is_suspended = lambda oid, dates: [False]
    source._polmex_source.history_bars = lambda *a, **k: None
    push(feed, STOCK, bars_of(TODAY, 571, 3))
    assert source.history_bars(instrument(source, STOCK), 3, "1m", "close", DT).tolist() == [11.2, 12.2]


def test_resampler_is_looked_up_at_call_time(ds, feed, monkeypatch):
    seen = []
    real = bar_resampler.resample_bars

    def resample(instrument, bars, fields, resample, include_last=True):
        seen.append((bars.dtype.names, list(fields), resample, include_last))
        return real(instrument, bars, fields, resample, include_last=include_last)

    monkeypatch.setattr(bar_resampler, "resample_bars", resample)
    push(feed, STOCK, bars_of(TODAY, 571, 10))
    ds.history_bars(instrument(ds, STOCK), 2, "5m", ["close"], DT, include_now=True)
    assert seen == [(("close", "datetime"), ["close", "datetime"], 5, True)]


# ---------------------------------------------------------------- daily bars

DAY_FIELDS = ["datetime", "open", "close", "volume"]


def daily(n):
    return table(DAY_FIELDS, [(20231220000000 + i * 1000000, 1.0 + i, 2.0 + i, 100.0 + i) for i in range(n)])


def test_daily_bars_end_before_the_current_trading_day(ds, feed):
    wrapped = daily(3)
    ds._polmex_source.history_bars.answer = wrapped
    ins = instrument(ds, STOCK)
    assert ds.history_bars(ins, 3, "1d", DAY_FIELDS, datetime.datetime(2020, 5, 6)) is wrapped
    end = ds._polmex_source.get_previous_trading_date(TRADING_DT)
    assert ds._polmex_source.history_bars.calls == [((ins, 3, "1d", DAY_FIELDS, end), KW)]


@pytest.mark.parametrize("snapshot, last_row", [
    ({"datetime": 20240103101500123, "open": 9.0, "last": 9.5, "volume": 55.0}, (20240103101500, 9.0, 9.5, 55.0)),
    ({"datetime": 20240103, "last": 9.5}, (20240103, math.nan, 9.5, math.nan)),
])
def test_daily_bars_with_the_current_snapshot(ds, feed, snapshot, last_row):
    wrapped = daily(3)
    ds._polmex_source.history_bars.answer = wrapped
    feed.set("snapshot:" + STOCK, json.dumps(snapshot))
    got = ds.history_bars(instrument(ds, STOCK), 3, "1d", DAY_FIELDS, DT, include_now=True)
    assert got.dtype == wrapped.dtype and len(got) == 3
    assert got[:2].tolist() == wrapped[1:].tolist()
    assert [x if x == x else "nan" for x in got[2].tolist()] == [x if x == x else "nan" for x in last_row]
    assert wrapped.tolist() == daily(3).tolist()


def test_daily_snapshot_of_one_field(ds, feed):
    ds._polmex_source.history_bars.answer = np.array([1.0, 2.0])
    feed.set("snapshot:" + STOCK, json.dumps({"last": 3.0}))
    assert ds.history_bars(instrument(ds, STOCK), 2, "1d", "close", DT, include_now=True).tolist() == [2.0, 3.0]


@pytest.mark.parametrize("wrapped, snapshot", [(None, {"last": 1.0}), ("daily", None)])
def test_daily_bars_without_window_or_snapshot(ds, feed, wrapped, snapshot):
    answer = daily(2) if wrapped == "daily" else None
    ds._polmex_source.history_bars.answer = answer
    if snapshot:
        feed.set("snapshot:" + STOCK, json.dumps(snapshot))
    assert ds.history_bars(instrument(ds, STOCK), 2, "1d", DAY_FIELDS, DT, include_now=True) is answer


@pytest.mark.parametrize("key, record, expected", [
    ("close", {"last": 4.5, "close": 1.0}, 4.5),
    ("datetime", {"datetime": 20240103093000500}, 20240103093000),
    ("datetime", {"datetime": 20240103}, 20240103),
    ("open", {"open": 2.0}, 2.0),
    ("open", {}, "default"),
    ("close", {"close": 1.0}, "default"),
])
def test_get_item(key, record, expected):
    assert PTDataSource._get_item(record, key, "default") == expected


@pytest.mark.parametrize("oid, text", [(STOCK, text) for text in [
    # a repeated key keeps its last value, as the dict decoder does
    '{"datetime": 20240102100000, "trading_date": 20240103, "close": 1.5, "datetime": 20240103100000}',
    '{"datetime": 20240103100000, "trading_date": 20240103, "close": 1.5, "datetime": 20240102100000}',
    '{"datetime": 20240103100000, "trading_date": 20240103, "close": 1.5, "close": 2.5}',
    '{"close": 1.5, "datetime": 20240103100000, "trading_date": 20240103, "close": null}',
    # a repeat spelled with an escape is the same key
    '{"datetime": 20240102100000, "trading_date": 20240103, "close": 1.5, "date\\u0074ime": 20240103100000}',
    '{"datetime": 20240102100000, "trading_date": 20240103, "x": [1, {"datetime": 20240103100000}], '
    '"close": 1.5, "d\\u0061tetime": 20240103110000, "y": "\\"datetime\\""}',
    # the repeat in the middle of a record, a key of the same length before it
    '{"datetime": 20240102100000, "trading_date": 20240103, "limit_up": 13.2, "datetime": 20240103100000, '
    '"close": 1.5, "total_turnover": 8024627.96, "prev_close": 12.0}',
    '{"datetime": 20240103100000, "trading_date": 20240103, "datetimes": 1, "datetime": 20240102100000, '
    '"close": 1.5, "total_turnover": 8024627.96, "prev_close": 12.0}',
    # a column repeated while the record read as another day's, which a repeat of the day key undoes
    '{"close": 1.5, "trading_date": 20240103, "datetime": 20240102100000, "close": 2.5, "datetime": 20240103100000}',
    '{"close": 1.5, "trading_date": 20240103, "datetime": 20240102100000, "close": 2.5, "total_turnover": 1.0, '
    '"datetime": 20240101100000, "close": 3.5, "datetime": 20240103100000}',
]] + [(FUTURE, text) for text in [
    '{"datetime": 20240103093000, "close": 1.0, "trading_date": 20240102, "datetime": 20240103094500, '
    '"close": 2.0, "trading_date": 20240103}',
    '{"datetime": 20240103093000, "close": 1.0, "trading_date": 20240103, "close": 2.0, "trading_date": 20240102}',
]])
def test_repeated_keys_read_alike(redis_url, env, feed, oid, text):
    outcomes = []
    for mode in ("raw", "dicts"):
        source = PTDataSource(RedisStore(redis_url), {})
        env.set_data_source(source)
        source._polmex_source.is_suspended = lambda oid, dates: [False]
        source._polmex_source.history_bars = lambda *a, **k: None
        if mode == "dicts":
            source._filter_out = types.MethodType(PTDataSource._filter_out, source)
        feed.delete(oid)
        push(feed, oid, bars_of(TODAY, 571, 2) + [text.encode()])
        got = source.history_bars(instrument(source, oid), 5, "1m", ["datetime", "close"], DT)
        outcomes.append(got.tobytes())
    assert outcomes[0] == outcomes[1]


def test_no_complete_bar_yet_asks_the_wrapped_source_for_all(ds, feed):
    push(feed, STOCK, bars_of(TODAY, 571, 3))  # 09:31 .. 09:33: no whole 5-minute bar
    older = table(["close"], [(1.0,), (2.0,)])
    ds._polmex_source.history_bars.answer = older
    ins = instrument(ds, STOCK)
    got = ds.history_bars(ins, 2, "5m", ["close"], DT)
    assert got.tolist() == [(1.0,), (2.0,)]
    assert ds._polmex_source.history_bars.calls == [
        ((ins, 2, "5m", ["close"], ds._polmex_source.get_previous_trading_date("20240103")), KW)]
