"""The backtest source's ticks around the clock: a stock beside a contract with a night session, from the
evening through the night into the next day, and tick files that lack a field."""

import datetime
import math

import numpy as np
import pytest

from h5_files import TICK_FILE_DTYPE, write_tick_file
from orvanta import runner
from orvanta.data.base_data_source import write_sample_bundle
from orvanta_mod_bellwarth_data.data_sources import BundleDataSource

STOCK, FUTURE, SUSPENDED = "000001.XSHE", "RB2405", "600000.XSHG"
FRI, SAT, MON = 20240105, 20240106, 20240108


def ticks(*stamps):
    """Tick records as stored: (calendar date, time HHMMSSmmm, last price) each, prices times 10000."""
    out = np.zeros(len(stamps), dtype=TICK_FILE_DTYPE)
    for i, (date, time, last) in enumerate(stamps):
        out[i]["date"], out[i]["time"] = date, time
        for name in ("last", "high", "low", "a1", "b1"):
            out[i][name] = round(last * 10000)
        out[i]["volume"] = 100 * (i + 1)
    return out


# Friday's day session, then Monday's trading day: its night session on Friday evening, its day on Monday
FILES = {
    STOCK: {FRI: ticks((FRI, 93000000, 10.00), (FRI, 145959000, 10.01), (FRI, 150000000, 10.02)),
            MON: ticks((MON, 93000000, 10.10), (MON, 93100000, 10.11))},
    FUTURE: {FRI: ticks((FRI, 90000000, 3900), (FRI, 150000000, 3901)),
             MON: ticks((FRI, 210000000, 3910), (FRI, 210000500, 3911), (FRI, 210000900, 3912),
                        (FRI, 225959000, 3913), (MON, 90000000, 3914))},
    SUSPENDED: {FRI: ticks((FRI, 93000000, 6.60), (FRI, 145500000, 6.61))},
}


@pytest.fixture
def bundle(tmp_path, make_env):
    env = make_env(end_date="2024-01-12", frequency="tick")
    path = write_sample_bundle(tmp_path / "bundle", start_date="2024-01-02", end_date="2024-01-12")
    (tmp_path / "ticks").mkdir()
    (tmp_path / "minbar").mkdir()
    for order_book_id, days in FILES.items():
        write_tick_file(tmp_path / "ticks" / f"{order_book_id}.h5", days)
    ds = BundleDataSource(str(path), str(tmp_path / "minbar"), str(tmp_path / "ticks"))
    env.set_data_source(ds)
    return env, ds, tmp_path


def at(day, hour, minute=0, second=0, ms=0):
    return datetime.datetime(day // 10000, day // 100 % 100, day % 100, hour, minute, second, ms * 1000)


@pytest.mark.parametrize("dt, stock, future", [
    (at(FRI, 14, 59, 59, 999), [10.00, 10.01], [3900]),
    (at(FRI, 15), [10.01, 10.02], [3900, 3901]),
    (at(FRI, 18, 59, 59), [10.01, 10.02], [3900, 3901]),
    (at(FRI, 19), [10.01, 10.02], [3900, 3901]),  # Monday's trading date: no tick of it yet
    (at(FRI, 21, 0, 0, 499), [10.01, 10.02], [3910]),  # milliseconds of the call and of the ticks both count
    (at(FRI, 21, 0, 0, 500), [10.01, 10.02], [3910, 3911]),  # a tick exactly at the call's time
    (at(FRI, 21, 0, 0, 600), [10.01, 10.02], [3910, 3911]),
    (at(FRI, 23, 30), [10.01, 10.02], [3912, 3913]),
    (at(SAT, 0, 30), [10.01, 10.02], [3912, 3913]),  # after midnight
    (at(MON, 8, 59), [10.01, 10.02], [3912, 3913]),
    (at(MON, 9, 30), [10.10], [3913, 3914]),
    (at(20240104, 20), [], []),  # Friday's trading date before its first tick, no ticks the day before
])
def test_snapshot_is_the_last_tick_of_the_latest_day_with_one(bundle, dt, stock, future):
    """The last tick at or before the call, of its trading date or else the date before; the history of the
    same day up to it."""
    env, ds, _ = bundle
    for order_book_id, lasts in ((STOCK, stock), (FUTURE, future)):
        ins = env.get_instrument(order_book_id)
        snap = ds.current_snapshot(ins, "tick", dt)
        history = ds.history_ticks(ins, 2, dt)
        assert [t["last"] for t in history] == lasts
        if not lasts:
            assert snap is None
            continue
        assert snap["last"] == lasts[-1] and snap.datetime == history[-1].datetime <= dt
        day = ds.get_bar(ins, snap.datetime if snap.datetime.hour < 19 else at(MON, 0), "1d")
        assert (snap["limit_up"], snap["limit_down"]) == (day["limit_up"], day["limit_down"])


def test_a_suspended_day_shows_the_day_before(bundle):
    env, ds, _ = bundle
    ins = env.get_instrument(SUSPENDED)
    snap = ds.current_snapshot(ins, "tick", at(MON, 10))
    assert snap["last"] == 6.61 and snap.datetime == at(FRI, 14, 55)
    friday = ds.get_bar(ins, at(FRI, 0), "1d")
    assert snap["limit_up"] == friday["limit_up"]
    assert [t["last"] for t in ds.history_ticks(ins, 5, at(MON, 10))] == [6.60, 6.61]
    assert ds.current_snapshot(ins, "tick", at(20240109, 10)) is None  # only the one day before


def test_the_night_reads_each_day_once(bundle, monkeypatch):
    env, ds, _ = bundle
    loader = ds._store("ticks")
    asked = []
    real = loader.get_ticks_by_date
    monkeypatch.setattr(loader, "get_ticks_by_date", lambda *a: asked.append(a) or real(*a))
    stock, future = env.get_instrument(STOCK), env.get_instrument(FUTURE)
    t = at(FRI, 14)
    while t <= at(MON, 10):
        for ins in (stock, future):
            ds.current_snapshot(ins, "tick", t)
            ds.history_ticks(ins, 3, t)
        t += datetime.timedelta(minutes=7)
    assert sorted(asked) == sorted([(oid, d) for oid in (STOCK, FUTURE) for d in (FRI, MON)])


def test_history_ticks_counts(bundle):
    env, ds, _ = bundle
    ins = env.get_instrument(STOCK)
    dt = at(FRI, 16)
    assert [t["last"] for t in ds.history_ticks(ins, 2, dt)] == [10.01, 10.02]
    assert len(ds.history_ticks(ins, 100, dt)) == 3
    assert ds.history_ticks(ins, 0, dt) == [] and ds.history_ticks(ins, -1, dt) == []


class NightWatch:
    """Each tick of the contract: the board's price of the two stocks, and an order of the first."""

    def __init__(self):
        self.seen = []
        self.ticks = []

    def init(self, context):
        context.update_universe([STOCK, FUTURE, SUSPENDED])

    def handle_tick(self, context, tick):
        self.ticks.append((tick.order_book_id, tick.datetime))
        if tick.order_book_id == FUTURE:
            board = context.env.price_board
            order = context.order(STOCK, 100)
            self.seen.append((tick.datetime, board.get_last_price(STOCK), board.get_last_price(SUSPENDED),
                              order.fill_price))


def test_a_tick_backtest_prices_stocks_through_the_night(bundle):
    env, ds, tmp_path = bundle
    config = {"base": {"data_bundle_path": str(tmp_path / "bundle"), "run_type": "BACKTEST", "frequency": "tick",
                       "start_date": "2024-01-05", "end_date": "2024-01-08"},
              "mod": {"h5_minbar_path": str(tmp_path / "minbar"), "h5_tick_path": str(tmp_path / "ticks")}}
    strategy = NightWatch()
    summary = runner.run(config, strategy)
    assert summary["success"]
    night = [s for s in strategy.seen if at(FRI, 19) <= s[0] < at(MON, 0)]
    assert [s[0] for s in night] == [at(FRI, 21), at(FRI, 21, 0, 0, 500), at(FRI, 21, 0, 0, 900), at(FRI, 22, 59, 59)]
    # the stocks' last day ticks, and orders filled at them
    assert all(s[1:] == (10.02, 6.61, 10.02) for s in night)
    assert strategy.seen[-1][1:] == (10.02, 6.61, 10.02)  # Monday 09:00, before the stocks' first tick
    # the suspended stock's Friday ticks are not played again on Monday
    assert [t for t in strategy.ticks if t[0] == SUSPENDED] == [(SUSPENDED, at(FRI, 9, 30)),
                                                                (SUSPENDED, at(FRI, 14, 55))]
    assert sum(1 for t in strategy.ticks if t[0] == STOCK) == 5
    assert math.isnan(strategy.seen[0][1])  # Friday 09:00: no tick of the stock yet, nor the day before


# ---------------------------------------------------------------- tick files that lack a field

def without(records, name):
    layout = [(n, records.dtype[n]) for n in records.dtype.names if n != name]
    out = np.empty(len(records), dtype=layout)
    for n, _ in layout:
        out[n] = records[n]
    return out


def test_ticks_without_a_date_lie_on_their_trading_date(bundle):
    env, ds, tmp_path = bundle
    write_tick_file(tmp_path / "ticks" / f"{STOCK}.h5", {d: without(t, "date") for d, t in FILES[STOCK].items()})
    ins = env.get_instrument(STOCK)
    snap = ds.current_snapshot(ins, "tick", at(MON, 9, 30, 30))
    assert snap["last"] == 10.10 and snap.datetime == at(MON, 9, 30)
    assert ds.current_snapshot(ins, "tick", at(FRI, 20))["last"] == 10.02
    assert [t.datetime for t in ds.history_ticks(ins, 5, at(FRI, 15))] == [at(FRI, 9, 30), at(FRI, 14, 59, 59),
                                                                            at(FRI, 15)]


@pytest.mark.parametrize("order_book_id, field, dt, text", [
    (FUTURE, "date", at(FRI, 21, 30), f'the ticks of {FUTURE} on {MON} have no "date"'),
    (STOCK, "time", at(FRI, 10), f'the ticks of {STOCK} on {FRI} have no "time"'),
])
def test_ticks_that_cannot_be_placed_are_refused(bundle, order_book_id, field, dt, text):
    env, ds, tmp_path = bundle
    days = FILES[order_book_id]
    write_tick_file(tmp_path / "ticks" / f"{order_book_id}.h5", {d: without(t, field) for d, t in days.items()})
    ins = env.get_instrument(order_book_id)
    for call in (lambda: ds.current_snapshot(ins, "tick", dt), lambda: ds.history_ticks(ins, 3, dt)):
        with pytest.raises(RuntimeError, match=text):
            call()
