"""The backtest source's ticks around the clock: a stock beside a contract with a night session, from the
evening through the night into the next day, and tick files that lack a field."""

import datetime
import math

import h5py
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


def tick_source(tmp_path, make_env, files, end_date="2024-01-12", tick_type="h5"):
    """The sample bundle up to ``end_date`` with tick files of ``files`` and no minute bars; the source over
    them."""
    env = make_env(end_date=end_date, frequency="tick")
    path = write_sample_bundle(tmp_path / "bundle", start_date="2024-01-02", end_date=end_date)
    (tmp_path / "ticks").mkdir()
    (tmp_path / "minbar").mkdir()
    for order_book_id, days in files.items():
        write_tick_file(tmp_path / "ticks" / f"{order_book_id}.h5", days)
    ds = BundleDataSource(str(path), str(tmp_path / "minbar"), str(tmp_path / "ticks"), tick_type=tick_type)
    env.set_data_source(ds)
    return env, ds, tmp_path


@pytest.fixture
def bundle(tmp_path, make_env):
    return tick_source(tmp_path, make_env, FILES)


def tick_run(tmp_path, strategy, start_date, end_date):
    """A tick backtest through the runner over the files `tick_source` wrote."""
    config = {"base": {"data_bundle_path": str(tmp_path / "bundle"), "run_type": "BACKTEST", "frequency": "tick",
                       "start_date": start_date, "end_date": end_date},
              "mod": {"h5_minbar_path": str(tmp_path / "minbar"), "h5_tick_path": str(tmp_path / "ticks")}}
    return runner.run(config, strategy)


def at(day, hour, minute=0, second=0, ms=0):
    return datetime.datetime(day // 10000, day // 100 % 100, day % 100, hour, minute, second, ms * 1000)


@pytest.mark.parametrize("dt, stock, stock_day, future, future_day", [
    (at(FRI, 14, 59, 59, 999), 10.01, [10.00, 10.01], 3900, [3900]),
    (at(FRI, 15), 10.02, [10.01, 10.02], 3901, [3900, 3901]),
    (at(FRI, 18, 59, 59), 10.02, [10.01, 10.02], 3901, [3900, 3901]),
    (at(FRI, 19), 10.02, [], 3901, []),  # Monday's trading date: no tick of it yet
    (at(FRI, 21, 0, 0, 499), 10.02, [], 3910, [3910]),  # milliseconds of the call and of the ticks both count
    (at(FRI, 21, 0, 0, 500), 10.02, [], 3911, [3910, 3911]),  # a tick exactly at the call's time
    (at(FRI, 21, 0, 0, 600), 10.02, [], 3911, [3910, 3911]),
    (at(FRI, 23, 30), 10.02, [], 3913, [3912, 3913]),
    (at(SAT, 0, 30), 10.02, [], 3913, [3912, 3913]),  # after midnight
    (at(MON, 8, 59), 10.02, [], 3913, [3912, 3913]),
    (at(MON, 9, 30), 10.10, [10.10], 3914, [3913, 3914]),
    (at(20240104, 20), None, [], None, []),  # Friday's trading date before its first tick, no ticks before it
])
def test_snapshot_is_the_last_tick_of_the_latest_day_with_one(bundle, dt, stock, stock_day, future, future_day):
    """The snapshot: the last tick at or before the call, of its trading date or else the latest date before
    it with ticks. The history: the ticks of the call's trading date alone, up to the call."""
    env, ds, _ = bundle
    for order_book_id, last, lasts in ((STOCK, stock, stock_day), (FUTURE, future, future_day)):
        ins = env.get_instrument(order_book_id)
        snap = ds.current_snapshot(ins, "tick", dt)
        history = ds.history_ticks(ins, 2, dt)
        assert [t["last"] for t in history] == lasts
        assert all(t.datetime <= dt for t in history)
        if last is None:
            assert snap is None
            continue
        assert snap["last"] == last and snap.datetime <= dt
        if lasts:
            assert snap.datetime == history[-1].datetime
        day = ds.get_bar(ins, snap.datetime if snap.datetime.hour < 19 else at(MON, 0), "1d")
        assert (snap["limit_up"], snap["limit_down"]) == (day["limit_up"], day["limit_down"])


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
    strategy = NightWatch()
    assert tick_run(tmp_path, strategy, "2024-01-05", "2024-01-08")["success"]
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


@pytest.mark.parametrize("order_book_id, field, dt, text, days", [
    (FUTURE, "date", at(FRI, 21, 30), f'the ticks of {FUTURE} on {MON} have no "date"', FILES[FUTURE]),
    (STOCK, "time", at(FRI, 10), f'the ticks of {STOCK} on {FRI} have no "time"', FILES[STOCK]),
    # one tick of 14:59:59 would read as one of midnight, and be shown from 00:00 on
    (STOCK, "time", at(FRI, 15), f'the ticks of {STOCK} on {FRI} have no "time"',
     {FRI: ticks((FRI, 145959000, 10.01))}),
])
def test_ticks_that_cannot_be_placed_are_refused(bundle, order_book_id, field, dt, text, days):
    env, ds, tmp_path = bundle
    write_tick_file(tmp_path / "ticks" / f"{order_book_id}.h5", {d: without(t, field) for d, t in days.items()})
    ins = env.get_instrument(order_book_id)
    for call in (lambda: ds.current_snapshot(ins, "tick", dt), lambda: ds.history_ticks(ins, 3, dt)):
        with pytest.raises(RuntimeError, match=text):
            call()


def test_a_tick_at_midnight_is_a_tick(bundle):
    """A file with "time" whose day holds one tick at 00:00:00.000 (a night session's): the tick stands."""
    env, ds, tmp_path = bundle
    write_tick_file(tmp_path / "ticks" / f"{FUTURE}.h5", {MON: ticks((SAT, 0, 3920))})
    ins = env.get_instrument(FUTURE)
    assert ds.current_snapshot(ins, "tick", at(FRI, 23, 59)) is None
    for dt in (at(SAT, 0), at(MON, 10)):
        assert ds.current_snapshot(ins, "tick", dt)["last"] == 3920
        assert [t.datetime for t in ds.history_ticks(ins, 5, dt)] == [at(SAT, 0)]


@pytest.mark.parametrize("tick_type", ["h5", "polmexc"])
def test_after_the_calendar_the_last_tick_stands(tmp_path, make_env, tick_type):
    """From 19:00 of the calendar's last trading day on there is no trading date: the last tick is answered,
    and no tick of the day."""
    env, ds, _ = tick_source(tmp_path, make_env, FILES, end_date="2024-01-08", tick_type=tick_type)
    for order_book_id in (STOCK, FUTURE):
        ins = env.get_instrument(order_book_id)
        last = ds.current_snapshot(ins, "tick", at(MON, 16))
        assert last is not None
        for dt in (at(MON, 19), at(MON, 23, 59), at(20240109, 10), at(20240301, 21)):
            snap = ds.current_snapshot(ins, "tick", dt)
            assert (snap.datetime, snap["last"]) == (last.datetime, last["last"])
            assert ds.history_ticks(ins, 3, dt) == []


# ---------------------------------------------------------------- suspensions

TUE, WED, THU, MON, TUE2 = 20240102, 20240103, 20240104, 20240108, 20240109
GAP_DATES = (WED, THU, FRI, MON, TUE2)


def night_contract_days():
    """RB2405 on every trading date from Wednesday on: its night session on the evening before, its day."""
    days, evening = {}, TUE
    for k, date in enumerate(GAP_DATES):
        days[date] = ticks((evening, 210000000, 3900 + 10 * k), (evening, 225959000, 3901 + 10 * k),
                           (date, 90000000, 3902 + 10 * k), (date, 145959000, 3903 + 10 * k))
        evening = date
    return days


def stamp(record):
    return datetime.datetime.strptime(f"{int(record['date'])}{int(record['time']):09d}000", "%Y%m%d%H%M%S%f")


# the stock suspended on Thursday (an empty dataset); the other from Thursday to Monday: Thursday and Monday
# empty, Friday without a dataset at all
GAP_FILES = {
    STOCK: {WED: ticks((WED, 93000000, 10.00), (WED, 145900000, 10.05)), THU: ticks(),
            FRI: ticks((FRI, 93000000, 10.20)), MON: ticks((MON, 93000000, 10.30))},
    SUSPENDED: {WED: ticks((WED, 93000000, 6.60), (WED, 145500000, 6.65)), THU: ticks(), MON: ticks(),
                TUE2: ticks((TUE2, 93000000, 6.70))},
    FUTURE: night_contract_days(),
}


@pytest.fixture
def gap(tmp_path, make_env):
    return tick_source(tmp_path, make_env, GAP_FILES)


@pytest.mark.parametrize("dt, stock, stock_day, suspended", [
    (at(THU, 10), 10.05, [], 6.65),
    (at(THU, 21), 10.05, [], 6.65),  # Friday's trading date
    (at(FRI, 0, 30), 10.05, [], 6.65),
    (at(FRI, 9, 29), 10.05, [], 6.65),
    (at(FRI, 9, 30), 10.20, [10.20], 6.65),
    (at(FRI, 21), 10.20, [], 6.65),  # Monday's
    (at(SAT, 10), 10.20, [], 6.65),
    (at(MON, 10), 10.30, [10.30], 6.65),
    (at(MON, 21), 10.30, [], 6.65),  # Tuesday's: the evening after the three days
    (at(TUE2, 9, 29, 59), 10.30, [], 6.65),
    (at(TUE2, 9, 30), 10.30, [], 6.70),
])
def test_a_suspension_of_any_length_shows_the_last_tick(gap, dt, stock, stock_day, suspended):
    env, ds, _ = gap
    for order_book_id, last, lasts in ((STOCK, stock, stock_day), (SUSPENDED, suspended, None)):
        ins = env.get_instrument(order_book_id)
        snap = ds.current_snapshot(ins, "tick", dt)
        assert snap["last"] == last and snap.datetime <= dt
        day = ds.get_bar(ins, snap.datetime, "1d")  # the limits of the day the tick belongs to
        assert (snap["limit_up"], snap["limit_down"]) == (day["limit_up"], day["limit_down"])
        # the day's own ticks alone: none of an earlier day
        history = [t["last"] for t in ds.history_ticks(ins, 5, dt)]
        assert history == (lasts if lasts is not None else [6.70] if dt >= at(TUE2, 9, 30) else [])


def test_a_suspension_reads_each_day_once(gap, monkeypatch):
    """A call costs the same through a gap of any length: each day is read at most once, and a day the file
    has no dataset for is never asked."""
    env, ds, _ = gap
    loader = ds._store("ticks")
    asked = []
    real = loader.get_ticks_by_date
    monkeypatch.setattr(loader, "get_ticks_by_date", lambda *a: asked.append(a) or real(*a))
    ins = env.get_instrument(SUSPENDED)
    t = at(WED, 9)
    while t <= at(TUE2, 10):
        ds.current_snapshot(ins, "tick", t)
        ds.history_ticks(ins, 3, t)
        t += datetime.timedelta(minutes=13)
    assert sorted(asked) == [(SUSPENDED, d) for d in (WED, THU, MON, TUE2)]


class GapWatch:
    """Every tick: the clock; at each tick of the contract the board's prices of both stocks; an order of the
    stock on the evening after its day of suspension, and of the other after its three."""

    def __init__(self):
        self.now = []
        self.ticks = []
        self.board = []
        self.orders = []

    def init(self, context):
        context.update_universe([STOCK, SUSPENDED, FUTURE])

    def before_trading(self, context):
        self.now.append(context.now)

    def after_trading(self, context):
        self.now.append(context.now)

    def handle_tick(self, context, tick):
        self.now.append(context.now)
        self.ticks.append((tick.order_book_id, tick.datetime, tick["last"]))
        if tick.order_book_id != FUTURE:
            return
        board = context.env.price_board
        self.board.append((tick.datetime, board.get_last_price(STOCK), board.get_last_price(SUSPENDED)))
        if tick.datetime in (at(THU, 21), at(MON, 21)):
            for order_book_id in (STOCK, SUSPENDED):
                order = context.order(order_book_id, 100)
                self.orders.append((tick.datetime, order_book_id, order.status, order.fill_price))


def test_a_tick_backtest_prices_suspended_stocks_through_the_gap(gap):
    env, ds, tmp_path = gap
    strategy = GapWatch()
    assert tick_run(tmp_path, strategy, "2024-01-03", "2024-01-09")["success"]
    assert strategy.now == sorted(strategy.now)  # the clock never steps back
    # each tick of the files played once, on its own day
    for order_book_id in (STOCK, SUSPENDED):
        played = [(t[1], t[2]) for t in strategy.ticks if t[0] == order_book_id]
        stored = [(stamp(r), r["last"] / 10000) for d in GAP_DATES for r in GAP_FILES[order_book_id].get(d, ())]
        assert played == stored
    # through the gaps the board shows the last price before them
    board = {dt: prices for dt, *prices in strategy.board}
    for dt, prices in board.items():
        if at(WED, 15) <= dt < at(TUE2, 9, 30):
            assert prices[1] == 6.65, dt
        if at(WED, 15) <= dt < at(FRI, 9, 30):
            assert prices[0] == 10.05, dt
    assert board[at(FRI, 14, 59, 59)][0] == 10.20 and board[at(TUE2, 14, 59, 59)] == [10.30, 6.70]
    assert strategy.orders == [(at(THU, 21), STOCK, "FILLED", 10.05), (at(THU, 21), SUSPENDED, "FILLED", 6.65),
                               (at(MON, 21), STOCK, "FILLED", 10.30), (at(MON, 21), SUSPENDED, "FILLED", 6.65)]


def test_the_service_is_asked_only_for_days_with_trades(tmp_path, make_env, monkeypatch):
    """With ticks from the data service, the way back over a suspension asks the service only for days whose
    day bar shows trades, not for every day back to the listing."""
    env, ds, _ = tick_source(tmp_path, make_env, {}, tick_type="polmexc")
    with h5py.File(tmp_path / "bundle" / "stocks.h5", "r+") as f:  # suspended from the 4th to the 10th
        bars = f[SUSPENDED][:]
        bars["volume"][2:7] = 0
        f[SUSPENDED][...] = bars
    loader = ds._store("ticks")
    asked = []
    real = loader.get_ticks_by_date
    monkeypatch.setattr(loader, "get_ticks_by_date", lambda *a: asked.append(a[1]) or real(*a))
    ins = env.get_instrument(SUSPENDED)
    snap = ds.current_snapshot(ins, "tick", at(20240111, 8))  # before the day's first tick
    assert snap is not None and snap.datetime.date() == datetime.date(2024, 1, 3)
    assert asked == [datetime.date(2024, 1, 11), datetime.date(2024, 1, 3)]
    ds.current_snapshot(ins, "tick", at(20240111, 8, 30))
    assert len(asked) == 2
