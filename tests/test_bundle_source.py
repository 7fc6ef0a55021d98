"""The backtest data source over a sample bundle, real minute-bar, tick and algo window files."""

import datetime
import hashlib
import logging
import shutil
import tracemalloc

import numpy as np
import pandas as pd
import pytest

import polmexc
import h5py
from h5_files import session_minutes, write_minute_file, write_tick_file
from h5_fixtures import random_day, random_ticks, trading_days
from minute_history_reference import MinuteHistoryReference
from orvanta.data.storages import FuturesTradingParameters
from orvanta.data.base_data_source import write_sample_bundle
from orvanta_mod_bellwarth_data.data_sources import BundleDataSource, PTDataSource, bundle_source
from orvanta_mod_bellwarth_data.redis_reader import RedisStore

DAYS = [20240102, 20240103, 20240104, 20240105, 20240108]
NIGHT = (("21:01", "23:00"), ("09:01", "10:15"), ("10:31", "11:30"), ("13:31", "15:00"))
STOCK_SESSIONS = (("09:31", "11:30"), ("13:01", "15:00"))


def write_files(tmp_path, make_env, end_date="2024-01-12"):
    """The sample bundle up to ``end_date``, minute bars of a stock and a night contract on DAYS, a day of the
    stock's ticks."""
    env = make_env(end_date=end_date)
    path = write_sample_bundle(tmp_path / "bundle", start_date="2024-01-02", end_date=end_date)
    rng = np.random.default_rng(8)
    (tmp_path / "minbar" / "stocks").mkdir(parents=True)
    write_minute_file(tmp_path / "minbar" / "stocks" / "000001.XSHE.h5", {d: random_day(rng, d) for d in DAYS})
    write_minute_file(tmp_path / "minbar" / "RB2405.h5", {d: random_day(rng, d, 3900, NIGHT) for d in DAYS})
    (tmp_path / "ticks").mkdir()
    ticks = random_ticks(rng, 20240103, 50)
    write_tick_file(tmp_path / "ticks" / "000001.XSHE.h5", {20240103: ticks})
    return env, path, tmp_path, ticks


@pytest.fixture
def bundle(tmp_path, make_env):
    return write_files(tmp_path, make_env)


def source(env, path, tmp_path, **kw):
    ds = BundleDataSource(str(path), str(tmp_path / "minbar"), str(tmp_path / "ticks"), **kw)
    env.set_data_source(ds)
    return ds


@pytest.mark.parametrize("count, frequency, error, text", [
    (0, "1m", ValueError, "bar_count must be at least 1, got 0"),
    (-3, "5m", ValueError, "bar_count must be at least 1, got -3"),
    (0, "1d", ValueError, "bar_count must be at least 1, got 0"),
    (0, "1w", ValueError, "bar_count must be at least 1, got 0"),
    (5, "1w", NotImplementedError, 'weekly bars ("1w") are not served: expected "1d" or a number of minutes'),
    (5, "tick", ValueError, "unsupported frequency 'tick'"),
    (5, "0m", ValueError, "unsupported frequency '0m'"),
    (5, "m", ValueError, "unsupported frequency 'm'"),
    (5, "5", ValueError, "unsupported frequency '5'"),
    (5, "1h", ValueError, "unsupported frequency '1h'"),
    (5, "-5m", ValueError, "unsupported frequency '-5m'"),
    (5, "\uff15m", ValueError, "unsupported frequency"),
    (5, None, ValueError, "unsupported frequency None"),
])
def test_bad_history_requests_are_refused_as_in_paper_trading(bundle, redis_url, count, frequency, error, text):
    env, path, tmp_path, _ = bundle
    env.trading_dt = dt = datetime.datetime(2024, 1, 4, 10)
    paper = PTDataSource(RedisStore(redis_url), {})
    ds = source(env, path, tmp_path)
    ins = env.get_instrument("000001.XSHE")
    caught = []
    for s in (ds, paper):
        with pytest.raises(error) as info:
            s.history_bars(ins, count, frequency, ["close"], dt)
        caught.append(str(info.value))
    assert caught[0].startswith(text)
    # the paper source's unsupported query carries no text, as the engine's sources do; the backtest's says
    # what it serves
    assert caught[1] == ("" if error is NotImplementedError else caught[0])


@pytest.mark.parametrize("tick_type, missing, warned", [
    ("h5", ["minbar"], ["h5_minbar_path"]),
    ("h5", ["minbar", "ticks"], ["h5_minbar_path", "h5_tick_path"]),
    ("polmexc", ["ticks"], []),  # the service's ticks need no directory
    ("h5", [], []),
])
def test_a_missing_directory_is_warned_of_once(bundle, caplog, tick_type, missing, warned):
    env, path, tmp_path, _ = bundle
    paths = {"minbar": tmp_path / "minbar", "ticks": tmp_path / "ticks"}
    for name in missing:
        paths[name] = tmp_path / "nowhere" / name
    with caplog.at_level(logging.WARNING):
        ds = BundleDataSource(str(path), str(paths["minbar"]), str(paths["ticks"]), tick_type=tick_type)
        env.set_data_source(ds)
        ins = env.get_instrument("000001.XSHE")
        ds.history_bars(ins, 5, "1m", ["close"], datetime.datetime(2024, 1, 4, 10))
        ds.get_bar(ins, datetime.datetime(2024, 1, 4, 10), "1m")
    texts = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(texts) == len(warned)
    for text, setting in zip(texts, warned):
        assert setting in text and str(paths[{"h5_minbar_path": "minbar", "h5_tick_path": "ticks"}[setting]]) in text


def test_tick_type_is_checked(bundle):
    env, path, tmp_path, _ = bundle
    with pytest.raises(ValueError):
        source(env, path, tmp_path, tick_type="csv")


def test_home_is_expanded_and_stores_are_built_once(bundle, monkeypatch):
    env, path, tmp_path, _ = bundle
    monkeypatch.setenv("HOME", str(tmp_path))
    ds = BundleDataSource(str(path), "~/minbar", "~/ticks")
    env.set_data_source(ds)
    assert ds._stores == {}
    ins = env.get_instrument("000001.XSHE")
    assert ds.get_bar(ins, datetime.datetime(2024, 1, 3, 9, 31), "1m") is not None
    store = ds._stores["minbar"]
    ds.history_bars(ins, 3, "1m", "close", datetime.datetime(2024, 1, 3, 10))
    assert ds._stores["minbar"] is store


def test_minute_bar_with_day_limits(bundle):
    env, path, tmp_path, _ = bundle
    ds = source(env, path, tmp_path)
    ins = env.get_instrument("000001.XSHE")
    bar = ds.get_bar(ins, datetime.datetime(2024, 1, 3, 9, 45), "1m")
    day = ds.get_bar(ins, datetime.datetime(2024, 1, 3), "1d")
    assert bar["datetime"] == 20240103094500
    assert (bar["limit_up"], bar["limit_down"]) == (day["limit_up"], day["limit_down"])
    assert ds.get_bar(ins, datetime.datetime(2024, 1, 3, 12, 0), "1m") is None
    assert ds.get_bar(ins, datetime.datetime(2024, 1, 10, 9, 45), "1m") is None  # no minute file day
    assert env.data_proxy.get_bar("000001.XSHE", datetime.datetime(2024, 1, 3, 9, 45), "1m").close == bar["close"]


def test_night_session_bar_belongs_to_the_next_trading_date(bundle):
    env, path, tmp_path, _ = bundle
    ds = source(env, path, tmp_path)
    bar = ds.get_bar(env.get_instrument("RB2405"), datetime.datetime(2024, 1, 4, 21, 1), "1m")
    day = ds.get_bar(env.get_instrument("RB2405"), datetime.datetime(2024, 1, 5), "1d")
    assert bar["datetime"] == 20240104210100 and bar["limit_up"] == day["limit_up"]


def assert_counted(ds):
    """What the budget counts is what is kept, entry by entry, and its total their sum."""
    kept = {}
    for order_book_id, mf in ds._minute_files.items():
        for part, days in (("days", [p for p in mf.raw if p <= mf.at[1]] if mf else []),
                           ("ahead", [p for p in mf.raw if p > mf.at[1]] if mf else [])):
            if days:
                kept[(order_book_id, part)] = sum(mf.raw[p].nbytes for p in days)
        for key, win in (mf.windows.items() if mf is not None else ()):
            kept[(order_book_id, key)] = win.bars.nbytes
    for order_book_id, days in ds._tick_days.items():
        kept[(order_book_id, "ticks")] = sum(a.nbytes for day in days for a in day[1:3] if a is not None)
    counted = {**ds._kept.sizes, **ds._kept.ahead}
    assert set(counted) == set(kept) and not set(ds._kept.sizes) & set(ds._kept.ahead)
    assert all(0 <= counted[key] - kept[key] <= 4096 for key in kept)
    assert ds._kept.total == sum(counted.values())


def reference(ds, tmp_path):
    """The plain formulation over the fixture's files, the day limits from the bundle's day bars."""
    def day_limits(order_book_id, date):
        ins = next(iter(ds.get_instruments([order_book_id])))
        bar = ds.get_bar(ins, datetime.datetime.strptime(str(date), "%Y%m%d"), "1d")
        return None if bar is None else (bar["limit_up"], bar["limit_down"])

    files = {"000001.XSHE": tmp_path / "minbar" / "stocks" / "000001.XSHE.h5",
             "RB2405": tmp_path / "minbar" / "RB2405.h5"}
    numbers = [d.year * 10000 + d.month * 100 + d.day for d in ds.get_trading_calendar()]
    return MinuteHistoryReference(files, numbers, day_limits)


def assert_same(got, expected):
    """Equal layouts and equal bits (NaN included)."""
    if expected is None:
        assert len(got) == 0
        return
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert got.tobytes() == expected.tobytes()


def answer_of(ref, ds, ins, count, frequency, fields, dt, include_now=False):
    date = ds.get_future_trading_date(dt)
    stamp = int(dt.strftime("%Y%m%d%H%M%S"))
    return ref.history(ins, count, int(frequency[:-1]), fields, date.year * 10000 + date.month * 100 + date.day,
                       stamp, include_now)


@pytest.mark.parametrize("frequency, fields, count", [
    ("1m", ["datetime", "close"], 300),
    ("1m", ["close", "limit_up"], 10),
    ("1m", "volume", 5),
    ("5m", ["datetime", "close", "high", "volume"], 60),
    ("1m", None, 4),
    ("5m", None, 100),
    ("15m", "high", 30),
])
def test_minute_history(bundle, frequency, fields, count):
    env, path, tmp_path, _ = bundle
    ds = source(env, path, tmp_path)
    ins = env.get_instrument("000001.XSHE")
    dt = datetime.datetime(2024, 1, 4, 10, 0)
    got = ds.history_bars(ins, count, frequency, fields, dt)
    assert len(got) == count
    assert_same(got, answer_of(reference(ds, tmp_path), ds, ins, count, frequency, fields, dt))
    if fields is not None and "limit_up" in fields:
        assert (got["limit_up"] == ds.get_bar(ins, dt, "1d")["limit_up"]).all()


@pytest.mark.parametrize("fields", ["datetime", ["datetime"], "limit_up", ["limit_up"], ["limit_up", "datetime"]])
@pytest.mark.parametrize("frequency", ["1m", "5m"])
def test_history_of_datetime_or_limits_alone(bundle, fields, frequency):
    env, path, tmp_path, _ = bundle
    ds = source(env, path, tmp_path)
    ins = env.get_instrument("000001.XSHE")
    dt = datetime.datetime(2024, 1, 4, 10, 0)
    got = ds.history_bars(ins, 30, frequency, fields, dt)
    assert (got.dtype.names is None) == isinstance(fields, str)
    assert_same(got, answer_of(reference(ds, tmp_path), ds, ins, 30, frequency, fields, dt))


def walk(rng, days, sessions):
    """Date-times of a backtest over ``days``: a few bars of each day, now and then a step back in time."""
    out = []
    for date in days:
        minutes = session_minutes(date, sessions)
        for i in sorted(rng.choice(len(minutes), size=6, replace=False)):
            out.append(datetime.datetime.strptime(str(minutes[i]), "%Y%m%d%H%M%S"))
        if rng.random() < 0.2:
            out.append(out[int(rng.integers(0, len(out)))])
    out += [datetime.datetime(2024, 1, 1, 10), datetime.datetime(2024, 3, 29, 15)]  # before and after the file
    return out


@pytest.mark.parametrize("windows, budget", [(3, 1 << 30), (16, 1 << 30), (16, 60_000)])
@pytest.mark.parametrize("order_book_id, sessions", [("000001.XSHE", STOCK_SESSIONS), ("RB2405", NIGHT)])
def test_minute_history_over_a_backtest_equals_the_plain_reading(tmp_path, make_env, monkeypatch, order_book_id,
                                                                 sessions, windows, budget):
    """Kept days and windows, few enough to be dropped and trimmed (and within a budget small enough to drop
    them between calls), against reading every call afresh."""
    monkeypatch.setattr(bundle_source, "READ_AHEAD", 3)
    monkeypatch.setattr(bundle_source, "WINDOWS", windows)
    monkeypatch.setattr(bundle_source, "CACHE_BYTES", budget)
    env = make_env(end_date="2024-03-29", frequency="1m")
    path = write_sample_bundle(tmp_path / "bundle", start_date="2024-01-02", end_date="2024-03-29",
                               holidays=("2024-02-12", "2024-02-13"))
    rng = np.random.default_rng(21)
    days = [d for d in trading_days(20240102, 62) if d not in (20240212, 20240213)][:55]
    gap = days.pop(20)  # a day without bars in the middle
    (tmp_path / "minbar" / "stocks").mkdir(parents=True)
    price = 3900 if order_book_id == "RB2405" else 10.0
    target = tmp_path / "minbar" / ("stocks" if order_book_id != "RB2405" else "") / f"{order_book_id}.h5"
    data = {d: random_day(rng, d, price, sessions, nan_rate=0.02) for d in days}
    data[days[5]] = data[days[5]][:0]  # an empty day
    write_minute_file(target, data, compression="gzip", chunks=(100,), maxshape=(None,))
    ds = source(env, path, tmp_path)
    ins = env.get_instrument(order_book_id)
    ref = reference(ds, tmp_path)
    ref._files[order_book_id] = target
    requests = [(count, frequency, fields, include_now)
                for count in (1, 7, 240, 700)
                for frequency in ("1m", "5m", "60m")
                for fields in (["datetime", "close", "high", "low", "volume"], "close", None)
                for include_now in (False, True)]
    for dt in walk(rng, days + [gap], sessions):
        for i in rng.choice(len(requests), size=4, replace=False):
            count, frequency, fields, include_now = requests[i]
            got = ds.history_bars(ins, count, frequency, fields, dt, include_now=include_now)
            expected = answer_of(ref, ds, ins, count, frequency, fields, dt, include_now)
            assert_same(got, expected)
        bar = ds.get_bar(ins, dt, "1m")
        expected = answer_of(ref, ds, ins, 1, "1m", None, dt)
        if expected is not None and expected["datetime"][-1] == int(dt.strftime("%Y%m%d%H%M%S")):
            assert bar.tobytes() == expected[-1].tobytes()
        else:
            assert bar is None
    ref.close()
    # what is kept stays within its bounds however long the run, and is what the budget counts
    kept = ds._minute_files[order_book_id]
    assert len(kept.raw) <= 1 + 3 and len(kept.windows) <= windows
    assert_counted(ds)
    # a window moved on to the last day holds little more than twice the days its largest request needed
    last = datetime.datetime.strptime(str(session_minutes(days[-1], sessions)[0]), "%Y%m%d%H%M%S")
    last -= datetime.timedelta(minutes=1)  # before the day's first bar: every answer comes from the window
    for minutes, names, single in list(kept.windows):
        ds.history_bars(ins, 1, f"{minutes}m", None if names is None else names[0] if single else list(names), last)
    for win in kept.windows.values():
        assert win.hi - win.lo <= 2 * win.span + 2
    assert ds._kept.total <= budget


def test_history_over_kept_days_reads_no_file(bundle, monkeypatch):
    env, path, tmp_path, _ = bundle
    ds = source(env, path, tmp_path)
    ins = env.get_instrument("000001.XSHE")
    ds.get_bar(ins, datetime.datetime(2024, 1, 8, 10), "1m")  # the day index, the current day
    store = ds._store("minbar")
    reads, opened = [], []
    read_rows, real = store._read_rows, h5py.File
    monkeypatch.setattr(store, "_read_rows", lambda *a: reads.append(a) or read_rows(*a))
    monkeypatch.setattr(h5py, "File", lambda *a, **kw: opened.append(a[0]) or real(*a, **kw))
    ds.history_bars(ins, 1000, "1m", ["close"], datetime.datetime(2024, 1, 8, 10))
    assert len(reads) == 1  # four days of a walk, one read
    for minute in range(1, 30):
        dt = datetime.datetime(2024, 1, 8, 10, minute)
        ds.history_bars(ins, 240, "1m", ["close"], dt)
        ds.history_bars(ins, 48, "5m", ["close", "volume"], dt)
        ds.history_bars(ins, 20, "15m", "close", dt)
        ds.get_bar(ins, dt, "1m")
        if minute == 1:  # each kind of request reads the days it reaches back over once
            first = len(reads)
    assert len(reads) == first <= 2 and not opened
    monkeypatch.setattr(store, "get_date_range", None)  # the range is never read from the file's column
    ds.history_bars(ins, 10, "1m", ["close"], datetime.datetime(2024, 1, 9, 10))


def test_minute_history_without_bars_is_empty(bundle):
    env, path, tmp_path, _ = bundle
    ds = source(env, path, tmp_path)
    ins = env.get_instrument("600000.XSHG")
    got = ds.history_bars(ins, 5, "1m", ["datetime", "close"], datetime.datetime(2024, 1, 4, 10))
    assert len(got) == 0 and got.dtype.names == ("datetime", "close")
    assert ds.history_bars(ins, 5, "1m", ["nope"], datetime.datetime(2024, 1, 4, 10)) is None


@pytest.mark.parametrize("frequency, fields, count", [("1m", "close", 300), ("5m", ["datetime", "close"], 60),
                                                    ("1m", None, 2)])
@pytest.mark.parametrize("order_book_id", ["000001.XSHE", "RB2405"])
def test_after_the_calendar_the_last_bars_are_answered(tmp_path, make_env, frequency, fields, count,
                                                       order_book_id):
    """From 19:00 of the calendar's last trading day on there is no trading date: every bar lies before the
    call, and the answer is the last bars, as at the day's close."""
    env, path, _, _ = write_files(tmp_path, make_env, end_date="2024-01-08")
    ds = source(env, path, tmp_path)
    ins = env.get_instrument(order_book_id)
    close = ds.history_bars(ins, count, frequency, fields, datetime.datetime(2024, 1, 8, 15))
    assert_same(close, answer_of(reference(ds, tmp_path), ds, ins, count, frequency, fields,
                                 datetime.datetime(2024, 1, 8, 15)))
    for dt in (datetime.datetime(2024, 1, 8, 19), datetime.datetime(2024, 1, 9, 10),
               datetime.datetime(2024, 3, 1, 21)):
        for include_now in (False, True):
            assert_same(ds.history_bars(ins, count, frequency, fields, dt, include_now=include_now), close)
        assert ds.get_bar(ins, dt, "1m") is None
        assert ds.get_algo_bar(ins, 930, 1000, dt) is None


def test_tick_snapshot(bundle):
    env, path, tmp_path, ticks = bundle
    ds = source(env, path, tmp_path)
    ins = env.get_instrument("000001.XSHE")
    third = datetime.datetime(2024, 1, 3, 9, 30, 6)
    tick = ds.current_snapshot(ins, "tick", third)
    day = ds.get_bar(ins, third, "1d")
    assert tick["last"] == ticks["last"][2] / 10000
    assert (tick["limit_up"], tick["limit_down"]) == (day["limit_up"], day["limit_down"])
    with pytest.raises(KeyError):
        tick["no_such_item"]
    assert ds.current_snapshot(ins, "tick", datetime.datetime(2024, 1, 3, 9, 29)) is None
    # days without ticks show the last one before them, as a quote board does; their history is empty
    for later in (datetime.datetime(2024, 1, d, 10) for d in (4, 5, 12)):
        assert ds.current_snapshot(ins, "tick", later)["last"] == ticks["last"][-1] / 10000
        assert ds.history_ticks(ins, 3, later) == []
    assert [t["last"] for t in ds.history_ticks(ins, 2, third)] == (ticks["last"][1:3] / 10000).tolist()
    with pytest.raises(RuntimeError, match="Missing data for 600000.XSHG"):
        ds.current_snapshot(env.get_instrument("600000.XSHG"), "tick", third)
    # other frequencies: the base class's snapshot of the day as known by then
    assert ds.current_snapshot(ins, "1d", third) is None  # before the day's first minute bar
    ten = datetime.datetime(2024, 1, 3, 10)
    assert ds.current_snapshot(ins, "1d", ten)["last"] == ds.get_bar(ins, ten, "1m")["close"]
    assert ds.current_snapshot(ins, "1d", datetime.datetime(2024, 1, 3, 15))["last"] == day["close"]


@pytest.mark.parametrize("tick_type", ["h5", "polmexc"])
def test_ticks_of_a_day_are_asked_once(bundle, monkeypatch, tick_type):
    """Every call of the day answers from the day's ticks read once, as a fresh reading would; the calls before
    its first tick look at the days before, each read once: of the tick file only the days it has."""
    env, path, tmp_path, ticks = bundle
    ds = source(env, path, tmp_path, tick_type=tick_type)
    ins = env.get_instrument("000001.XSHE")
    loader = ds._store("ticks")
    day = loader.get_ticks_by_date("000001.XSHE", 20240103 if tick_type == "h5" else datetime.date(2024, 1, 3))
    asked = []
    monkeypatch.setattr(loader, "get_ticks_by_date", lambda *a: asked.append(a) or day)
    keys = day["date"].astype(np.int64) * 1000000000 + day["time"]
    for second in range(-5, 60, 3):  # the fixture stamps its ticks 3 s apart from 09:30
        dt = datetime.datetime(2024, 1, 3, 9, 30) + datetime.timedelta(seconds=second, microseconds=500)
        n = int(np.searchsorted(keys, int(dt.strftime("%Y%m%d%H%M%S")) % 1000000 * 1000 + 20240103000000000,
                                side="right"))
        snap = ds.current_snapshot(ins, "tick", dt)
        assert (snap is None) == (n == 0)
        if n:
            assert snap["last"] == day["last"][n - 1] and snap.datetime <= dt
            assert snap["asks"] == [day[f"a{i}"][n - 1] for i in range(1, 6)]
        assert [t["volume"] for t in ds.history_ticks(ins, 3, dt)] == day["volume"][max(0, n - 3):n].tolist()
    day_of = (lambda d: d) if tick_type == "h5" else (lambda d: datetime.date(d // 10000, d // 100 % 100, d % 100))
    assert asked == [("000001.XSHE", day_of(20240103))] + ([("000001.XSHE", day_of(20240102))]
                                                          if tick_type == "polmexc" else [])


def test_ticks_from_the_data_service(bundle, monkeypatch):
    env, path, tmp_path, _ = bundle
    asked = []
    real = polmexc.client.get_client()

    class Client:
        def execute(self, *args):
            asked.append(args)
            return real.execute(*args)

    monkeypatch.setattr(polmexc.client, "get_client", lambda: Client())
    ds = source(env, path, tmp_path, tick_type="polmexc")
    tick = ds.current_snapshot(env.get_instrument("000001.XSHE"), "tick", datetime.datetime(2024, 1, 3, 10))
    assert asked[0][:4] == ("get_tickbar", "000001.XSHE", datetime.date(2024, 1, 3), datetime.date(2024, 1, 3))
    assert tick is not None and tick.datetime <= datetime.datetime(2024, 1, 3, 10)


def test_algo_bar(bundle):
    env, path, tmp_path, _ = bundle
    ds = source(env, path, tmp_path)
    bar = env.data_proxy.get_algo_bar("000001.XSHE", 930, 1000, datetime.datetime(2024, 1, 4, 14))
    assert bar["date"] == 20240104 and bar["volume"] > 0
    assert (tmp_path / "bundle" / "algo" / "algo_930_1000.h5").exists()
    night = ds.get_algo_bar(env.get_instrument("RB2405"), 2100, 2300, datetime.datetime(2024, 1, 4, 21, 30))
    assert night["date"] == 20240105
    assert ds.get_algo_bar("000001.XSHE", 930, 1000, datetime.datetime(2024, 1, 10, 14)) is None


def test_auction_volume_and_parameters_without_client(bundle):
    env, path, tmp_path, _ = bundle
    ds = source(env, path, tmp_path)
    ins = env.get_instrument("RB2405")
    with pytest.raises(NotImplementedError):  # the base class's answer
        ds.get_open_auction_volume(ins, datetime.datetime(2024, 1, 3, 9))
    with pytest.raises(NotImplementedError):
        ds.get_futures_trading_parameters(ins, datetime.datetime(2024, 1, 3, 15))


def test_parameters_fall_back_to_the_last_good_ones(bundle, monkeypatch):
    env, path, tmp_path, _ = bundle
    env.polmexc_init = True
    ds = source(env, path, tmp_path, custom_future_info={"RB": {"long_margin_ratio": 0.5}})
    ins = env.get_instrument("RB2405")
    store = ds._store("futures")
    good = FuturesTradingParameters(0.1, 0.1, None, 0.0, 0.0, 0.0)
    answers = iter([None, good, None])
    monkeypatch.setattr(store, "get_futures_trading_parameters", lambda i, dt: next(answers))
    first = ds.get_futures_trading_parameters(ins, datetime.datetime(2024, 1, 2, 15))
    assert first.long_margin_ratio == 0.5  # the commission info, with the custom futures info
    assert ds.get_futures_trading_parameters(ins, datetime.datetime(2024, 1, 3, 15)) is good
    assert ds.get_futures_trading_parameters(ins, datetime.datetime(2024, 1, 4, 15)) is good


def test_auction_volume_from_the_bundle_directory(bundle):
    env, path, tmp_path, _ = bundle
    env.polmexc_init = True
    ds = source(env, path, tmp_path)
    volume = ds.get_open_auction_volume(env.get_instrument("000001.XSHE"), datetime.datetime(2024, 1, 3, 9, 25))
    assert volume > 0 and (tmp_path / "bundle" / "open_auction_volume.h5").exists()


@pytest.mark.parametrize("call", [
    lambda ds, ins, dt: ds.history_bars(ins, 5, "1m", ["close"], dt),
    lambda ds, ins, dt: ds.history_bars(ins, 5, "5m", "close", dt),
    lambda ds, ins, dt: ds.get_bar(ins, dt, "1m"),
    lambda ds, ins, dt: ds.current_snapshot(ins, "tick", dt),
    lambda ds, ins, dt: ds.history_ticks(ins, 3, dt),
    lambda ds, ins, dt: ds.get_algo_bar(ins, 930, 1000, dt),
    # the engine's day bars: a zone would fail inside pandas, or answer the zone's calendar day
    lambda ds, ins, dt: ds.history_bars(ins, 5, "1d", "close", dt),
    lambda ds, ins, dt: ds.get_bar(ins, dt, "1d"),
    lambda ds, ins, dt: ds.current_snapshot(ins, "1d", dt),
])
def test_a_time_with_a_zone_is_refused(bundle, call):
    """Refused before anything is kept or looked up: on a fresh source, after a naive call of the same minute,
    and for one instant in two zones."""
    env, path, tmp_path, _ = bundle
    naive = datetime.datetime(2024, 1, 3, 10, 0)
    # one instant in two zones, and a pandas time with a zone
    zoned = [naive.replace(tzinfo=datetime.timezone(datetime.timedelta(hours=8))),
             (naive - datetime.timedelta(hours=8)).replace(tzinfo=datetime.timezone.utc),
             pd.Timestamp(naive).tz_localize("Asia/Shanghai")]
    for warm in (False, True):
        ds = source(env, path, tmp_path)
        ins = env.get_instrument("000001.XSHE")
        if warm:
            call(ds, ins, naive)
        for dt in zoned:
            with pytest.raises(ValueError, match="has a time zone"):
                call(ds, ins, dt)


@pytest.mark.parametrize("order_book_id", ["000001.XSHE", "RB2405"])
@pytest.mark.parametrize("frequency", ["1m", "5m"])
@pytest.mark.parametrize("fields", [None, ["close", "datetime"], "volume"])
def test_an_answer_without_bars_has_the_layout_of_one_with_bars(bundle, order_book_id, frequency, fields):
    env, path, tmp_path, _ = bundle
    ds = source(env, path, tmp_path)
    ins = env.get_instrument(order_book_id)
    full = ds.history_bars(ins, 3, frequency, fields, datetime.datetime(2024, 1, 4, 10))
    for dt in (datetime.datetime(2024, 1, 1, 10), datetime.datetime(2024, 1, 1, 20)):  # before the first bar
        empty = ds.history_bars(ins, 3, frequency, fields, dt)
        assert len(full) == 3 and len(empty) == 0 and empty.dtype == full.dtype
    np.concatenate([empty, full])  # a strategy joins answers


def test_an_instrument_without_a_file_is_said_once(bundle, caplog):
    env, path, tmp_path, _ = bundle
    ds = source(env, path, tmp_path)
    with caplog.at_level(logging.WARNING):
        for _ in range(3):
            for order_book_id in ("600000.XSHG", "000001.XSHE", "IF2402"):
                ins = env.get_instrument(order_book_id)
                ds.history_bars(ins, 5, "1m", ["close"], datetime.datetime(2024, 1, 4, 10))
                ds.get_bar(ins, datetime.datetime(2024, 1, 4, 10), "1m")
    texts = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(texts) == 2
    for text, order_book_id in zip(texts, ("600000.XSHG", "IF2402")):
        assert text.startswith(f"{order_book_id}: no minute-bar file") and str(tmp_path / "minbar") in text


def market(tmp_path, make_env, stocks, days):
    """A bundle of ``stocks`` stocks, each with a minute-bar file of ``days`` trading days (copies of one)
    and a tick file; the source over them."""
    env = make_env(end_date="2024-03-29", frequency="1m")
    ids = [f"{600000 + i:06d}.XSHG" for i in range(stocks)]
    instruments = [dict(order_book_id=s, symbol=s, type="CS", exchange="XSHG", listed_date="2000-01-04",
                        de_listed_date="0000-00-00", board_type="MainBoard", round_lot=100, tick_size=0.01,
                        trading_hours="09:31-11:30,13:01-15:00", contract_multiplier=1) for s in ids]
    path = write_sample_bundle(tmp_path / "bundle", start_date="2024-01-02", end_date="2024-03-29",
                               instruments=instruments)
    dates = trading_days(20240102, days)
    rng = np.random.default_rng(4)
    (tmp_path / "minbar").mkdir()
    (tmp_path / "ticks").mkdir()
    first = write_minute_file(tmp_path / "minbar" / f"{ids[0]}.h5", {d: random_day(rng, d) for d in dates},
                              compression="gzip", chunks=(128,), maxshape=(None,))
    ticks = {d: random_ticks(rng, d, 20) for d in dates}
    for s in ids:
        if s != ids[0]:
            shutil.copyfile(first, tmp_path / "minbar" / f"{s}.h5")
        write_tick_file(tmp_path / "ticks" / f"{s}.h5", ticks)
    return env, source(env, path, tmp_path), ids, dates


def test_what_is_kept_stays_within_one_budget_across_instruments(tmp_path, make_env, monkeypatch):
    """A scan of the whole universe once a day (history and the tick snapshot) within a budget that holds a
    few instruments: the memory held never passes it, the budget counts what is kept, the least recently used
    instruments go first, and every answer is still the plain reading's."""
    budget = 300_000  # about a dozen stock days
    monkeypatch.setattr(bundle_source, "CACHE_BYTES", budget, raising=False)
    env, ds, ids, dates = market(tmp_path, make_env, 24, 12)
    instruments = [env.get_instrument(s) for s in ids]
    times = [datetime.datetime.strptime(f"{date}1450", "%Y%m%d%H%M") for date in dates[1:]]
    plain = reference(ds, tmp_path)
    plain._files = {s: tmp_path / "minbar" / f"{s}.h5" for s in ids}
    expected = [hashlib.sha1(answer_of(plain, ds, ins, 240, "1m", "close", dt).tobytes()).digest()
                for dt in times for ins in instruments]
    plain.close()
    for ins in instruments:  # the engine's day bars, which are not the source's to keep
        ds.get_bar(ins, datetime.datetime(2024, 1, 2), "1d")
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        held, answers = [], []
        for dt in times:
            for ins in instruments:
                answers.append(hashlib.sha1(ds.history_bars(ins, 240, "1m", "close", dt).tobytes()).digest())
                assert ds.current_snapshot(ins, "tick", dt) is not None
                held.append(tracemalloc.get_traced_memory()[0] - base)
    finally:
        tracemalloc.stop()
    assert answers == expected
    # the budget, and what every instrument asked keeps besides (its day index, its files' layouts): without
    # the budget the scan would hold about 4 MB
    assert max(held) < budget + 10_000 * len(ids)
    assert ds._kept.total <= budget
    assert_counted(ds)
    # what is left belongs to the instruments asked last
    left = {order_book_id for order_book_id, _ in ds._kept.sizes}
    assert left and left <= set(ids[-len(left):]) and len(left) < len(ids) // 2


def test_an_instrument_keeps_what_its_requests_reach(tmp_path, make_env):
    """A scan of one instrument once a day keeps the current day, the day before and the days read ahead,
    and a window of about the days its request reaches back over: the same after 10 days as after 40."""
    env, ds, ids, dates = market(tmp_path, make_env, 1, 44)
    ins = env.get_instrument(ids[0])
    ds.get_bar(ins, datetime.datetime(2024, 1, 2), "1d")
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        held = []
        for date in dates[1:]:
            dt = datetime.datetime.strptime(f"{date}1450", "%Y%m%d%H%M")
            ds.history_bars(ins, 240, "1m", "close", dt)
            ds.history_bars(ins, 48, "5m", ["datetime", "close"], dt)
            held.append(tracemalloc.get_traced_memory()[0] - base)
    finally:
        tracemalloc.stop()
    day_bytes = 240 * 72  # a stock day with every column and the limits
    assert max(held) < (4 + bundle_source.READ_AHEAD) * day_bytes
    assert max(held[30:]) <= max(held[:12]) + day_bytes
    mf = ds._minute_files[ids[0]]
    p = mf.at[1]
    assert set(mf.raw) <= set(range(p - 1, p + bundle_source.READ_AHEAD))
    for win in mf.windows.values():
        assert win.hi - win.lo <= 2 * win.span + 2 and win.span <= 3


def test_a_hit_refreshes_its_place_in_the_order_of_use(tmp_path, make_env, monkeypatch):
    """After A, B, A, C under a budget for two instruments, B is gone and A kept: days, window and tick days
    alike (a hit that did not refresh its entry would leave A's older than B's)."""
    monkeypatch.setattr(bundle_source, "READ_AHEAD", 1)
    env, ds, ids, dates = market(tmp_path, make_env, 3, 6)
    dt = datetime.datetime.strptime(f"{dates[3]}1450", "%Y%m%d%H%M")

    def ask(order_book_id):
        ins = env.get_instrument(order_book_id)
        ds.history_bars(ins, 240, "1m", "close", dt)
        assert ds.current_snapshot(ins, "tick", dt) is not None

    ask(ids[0])
    one = ds._kept.total
    ds._kept.limit = 2 * one + 64
    for order_book_id in (ids[0], ids[1], ids[0], ids[2]):
        ask(order_book_id)
    kept = {order_book_id for order_book_id, _ in ds._kept.sizes}
    assert kept == {ids[0], ids[2]} and len(ds._kept.sizes) == 6
    assert ds._kept.total <= ds._kept.limit
    assert_counted(ds)


@pytest.mark.parametrize("budget, days_a_call", [(1_400_000, 1.5), (300_000, 2)])
def test_a_scan_larger_than_the_budget_reads_about_a_day_a_call(tmp_path, make_env, monkeypatch, budget,
                                                                  days_a_call):
    """Days read ahead go first when the scan outgrows the budget, and an instrument that lost them unused
    reads a day at a time: not `READ_AHEAD` days a call. The first budget holds every stock's current days
    and windows but not the days read ahead; the second holds less than a day a stock, so that a call reads
    the two days its 240 bars lie on."""
    monkeypatch.setattr(bundle_source, "CACHE_BYTES", budget)
    env, ds, ids, dates = market(tmp_path, make_env, 24, 20)
    instruments = [env.get_instrument(s) for s in ids]
    store = ds._store("minbar")
    rows = []
    read_rows = store._read_rows

    def counted(*args):
        got = read_rows(*args)
        rows.append(len(got))
        return got

    monkeypatch.setattr(store, "_read_rows", counted)
    plain = reference(ds, tmp_path)
    plain._files = {s: tmp_path / "minbar" / f"{s}.h5" for s in ids}
    for date in dates[1:]:
        dt = datetime.datetime.strptime(f"{date}1450", "%Y%m%d%H%M")
        for ins in instruments:
            got = ds.history_bars(ins, 240, "1m", "close", dt)
            assert got.tobytes() == answer_of(plain, ds, ins, 240, "1m", "close", dt).tobytes()
        if date == dates[1]:
            first = sum(rows)
    plain.close()
    assert ds._kept.total <= budget
    assert_counted(ds)
    calls = len(instruments) * (len(dates) - 2)
    assert (sum(rows) - first) / calls <= days_a_call * 240  # a day has 240 bars


@pytest.mark.parametrize("budget", ["64MB", -1, 1.5, 2.0 ** 30, True, None])
def test_a_budget_that_is_no_count_of_bytes_is_refused_when_the_source_is_built(bundle, monkeypatch, budget):
    env, path, tmp_path, _ = bundle
    monkeypatch.setattr(bundle_source, "CACHE_BYTES", budget)
    with pytest.raises(ValueError, match=r"CACHE_BYTES must be a whole number of bytes, 0 or more; got "):
        source(env, path, tmp_path)


@pytest.mark.parametrize("budget", [0, 1 << 20, np.int64(1 << 20)])
def test_any_count_of_bytes_is_a_budget(bundle, monkeypatch, budget):
    env, path, tmp_path, _ = bundle
    monkeypatch.setattr(bundle_source, "CACHE_BYTES", budget)
    ds = source(env, path, tmp_path)
    ins = env.get_instrument("000001.XSHE")
    dt = datetime.datetime(2024, 1, 4, 10)
    assert len(ds.history_bars(ins, 30, "1m", "close", dt)) == 30
    assert ds._kept.total <= budget


def test_reading_ahead_comes_back_when_the_budget_has_room(tmp_path, make_env, monkeypatch):
    """An instrument that read a day at a time under pressure reads ahead again once the budget is less than
    half full: a scan over 8 days then opens each file about once, not every day."""
    monkeypatch.setattr(bundle_source, "CACHE_BYTES", 1_400_000)
    env, ds, ids, dates = market(tmp_path, make_env, 24, 20)
    instruments = [env.get_instrument(s) for s in ids]
    store = ds._store("minbar")
    reads = []
    read_rows = store._read_rows
    monkeypatch.setattr(store, "_read_rows", lambda *a: reads.append(a[0]) or read_rows(*a))

    def scan(days):
        for date in days:
            dt = datetime.datetime.strptime(f"{date}1450", "%Y%m%d%H%M")
            for ins in instruments:
                ds.history_bars(ins, 240, "1m", "close", dt)

    scan(dates[1:6])
    assert all(ds._minute_files[s].read_ahead == 1 for s in ids[:12])  # the first half lost theirs
    ds._kept.limit = 1 << 30
    reads.clear()
    scan(dates[6:14])
    assert len(reads) <= 2 * len(ids)  # 8 days: each file read once more, twice at most
