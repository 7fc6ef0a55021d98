"""The backtest data source over a sample bundle, real minute-bar, tick and algo window files."""

import datetime

import numpy as np
import pytest

import polmexc
from h5_files import write_minute_file, write_tick_file
from h5_fixtures import random_day, random_ticks
from orvanta.data.storages import FuturesTradingParameters
from orvanta.data.base_data_source import write_sample_bundle
from orvanta_mod_bellwarth_data.data_sources import BundleDataSource
from orvanta_mod_bellwarth_data.data_sources.bar_resampler import resample_bars

DAYS = [20240102, 20240103, 20240104, 20240105, 20240108]
NIGHT = (("21:01", "23:00"), ("09:01", "10:15"), ("10:31", "11:30"), ("13:31", "15:00"))


@pytest.fixture
def bundle(tmp_path, make_env):
    env = make_env(end_date="2024-01-12")
    path = write_sample_bundle(tmp_path / "bundle", start_date="2024-01-02", end_date="2024-01-12")
    rng = np.random.default_rng(8)
    (tmp_path / "minbar" / "stocks").mkdir(parents=True)
    write_minute_file(tmp_path / "minbar" / "stocks" / "000001.XSHE.h5", {d: random_day(rng, d) for d in DAYS})
    write_minute_file(tmp_path / "minbar" / "RB2405.h5", {d: random_day(rng, d, 3900, NIGHT) for d in DAYS})
    (tmp_path / "ticks").mkdir()
    ticks = random_ticks(rng, 20240103, 50)
    write_tick_file(tmp_path / "ticks" / "000001.XSHE.h5", {20240103: ticks})
    return env, path, tmp_path, ticks


def source(env, path, tmp_path, **kw):
    ds = BundleDataSource(str(path), str(tmp_path / "minbar"), str(tmp_path / "ticks"), **kw)
    env.set_data_source(ds)
    return ds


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


@pytest.mark.parametrize("frequency, fields, count", [
    ("1m", ["datetime", "close"], 300),
    ("1m", ["close", "limit_up"], 10),
    ("1m", "volume", 5),
    ("5m", ["datetime", "close", "high", "volume"], 60),
    ("1m", None, 4),
])
def test_minute_history(bundle, frequency, fields, count):
    env, path, tmp_path, _ = bundle
    ds = source(env, path, tmp_path)
    ins = env.get_instrument("000001.XSHE")
    dt = datetime.datetime(2024, 1, 4, 10, 0)
    got = ds.history_bars(ins, count, frequency, fields, dt)
    n = int(frequency[:-1])
    days = [ds._day_minute_bars(ins, ds.get_trading_calendar()[i]) for i in (0, 1, 2)]
    days[2] = days[2][days[2]["datetime"] <= 20240104100000]
    if n != 1:
        days = [resample_bars(ins, d, list(d.dtype.names), n, include_last=i < 2) for i, d in enumerate(days)]
    expected = np.concatenate(days)[-count:]
    assert len(got) == count
    if isinstance(fields, str):
        np.testing.assert_array_equal(got, expected[fields])
        return
    names = expected.dtype.names if fields is None else fields
    assert got.dtype.names == tuple(names)
    for name in names:
        np.testing.assert_array_equal(got[name], expected[name])
    if fields is not None and "limit_up" in fields:
        assert (got["limit_up"] == ds.get_bar(ins, dt, "1d")["limit_up"]).all()


def test_minute_history_without_bars_is_empty(bundle):
    env, path, tmp_path, _ = bundle
    ds = source(env, path, tmp_path)
    ins = env.get_instrument("600000.XSHG")
    got = ds.history_bars(ins, 5, "1m", ["datetime", "close"], datetime.datetime(2024, 1, 4, 10))
    assert len(got) == 0 and got.dtype.names == ("datetime", "close")
    assert ds.history_bars(ins, 5, "1m", ["nope"], datetime.datetime(2024, 1, 4, 10)) is None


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
    assert ds.current_snapshot(ins, "tick", datetime.datetime(2024, 1, 4, 10)) is None  # no ticks that day
    assert [t["last"] for t in ds.history_ticks(ins, 2, third)] == (ticks["last"][1:3] / 10000).tolist()
    with pytest.raises(RuntimeError, match="Missing data for 600000.XSHG"):
        ds.current_snapshot(env.get_instrument("600000.XSHG"), "tick", third)
    # other frequencies: the base class's snapshot of the day bar
    assert ds.current_snapshot(ins, "1d", third)["last"] == day["close"]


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
