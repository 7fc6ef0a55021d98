"""The engine stand-in's own logic: event dispatch, trading-date mapping, memo, bundle, guards and runner."""

import datetime
import math
import sys
import types

import numpy as np
import pandas as pd
import pytest

from orvanta.const import EXECUTION_PHASE, RUN_TYPE
from orvanta.core.events import EVENT, Event, EventBus
from orvanta.core.execution_context import ExecutionContext
from orvanta.data.base_data_source import BaseDataSource, write_sample_bundle
from orvanta.data.storages import AutomaticUpdateBundle
from orvanta.environment import Environment
from orvanta.interface import AbstractEventSource, AbstractMod
from orvanta.model.instrument import Instrument
from orvanta.model.tick import NANDict, TickObject
from orvanta.runner import run
from orvanta.utils.arg_checker import apply_rules, verify_that
from orvanta.utils.exception import InvalidArgument, PhaseError
from orvanta.utils.functools import lru_cache

DT = datetime.datetime


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    # weekdays of January 2024 but the 1st, with Wednesday the 10th a holiday
    return write_sample_bundle(tmp_path_factory.mktemp("bundle"), "2024-01-02", "2024-01-31",
                               holidays=["2024-01-10"])


@pytest.fixture
def env(bundle):
    env = Environment({"base": {"data_bundle_path": bundle, "start_date": "2024-01-02", "end_date": "2024-01-31"}})
    env.set_data_source(BaseDataSource(bundle, {}))
    return env


def test_event_bus_runs_prepended_listeners_first_and_stops_on_true():
    bus, seen = EventBus(), []

    def listener(name, stop=False):
        def handle(event):
            seen.append(name)
            return stop
        return handle

    bus.add_listener(EVENT.TICK, listener("added-1"))
    bus.add_listener(EVENT.TICK, listener("added-2"))
    bus.prepend_listener(EVENT.TICK, listener("prepended-1"))
    bus.prepend_listener(EVENT.TICK, listener("prepended-2"))
    bus.add_listener(EVENT.BAR, listener("bar"))
    bus.publish_event(Event(EVENT.TICK))
    assert seen == ["prepended-2", "prepended-1", "added-1", "added-2"]

    seen.clear()
    bus.prepend_listener(EVENT.BAR, listener("stopper", stop=True))
    bus.publish_event(Event(EVENT.BAR, calendar_dt=DT(2024, 1, 5, 15)))
    assert seen == ["stopper"]


@pytest.mark.parametrize("wall_clock, expected", [
    (DT(2024, 1, 5, 10, 0), DT(2024, 1, 5, 10, 0)),       # day session of a trading date
    (DT(2024, 1, 5, 19, 59), DT(2024, 1, 5, 19, 59)),     # before the night window
    (DT(2024, 1, 5, 20, 0), DT(2024, 1, 8, 20, 0)),       # Friday night belongs to Monday
    (DT(2024, 1, 6, 1, 30), DT(2024, 1, 8, 1, 30)),       # Saturday's early hours too
    (DT(2024, 1, 9, 3, 59), DT(2024, 1, 9, 3, 59)),       # early hours of a trading date
    (DT(2024, 1, 9, 21, 0), DT(2024, 1, 11, 21, 0)),      # the night before a holiday skips it
    (DT(2024, 1, 6, 10, 0), RuntimeError),                # daytime on a weekend
    (DT(2024, 1, 10, 9, 30), RuntimeError),               # daytime on a holiday
    (DT(2024, 1, 31, 21, 0), RuntimeError),               # night after the calendar's last date
])
def test_trading_dt_of_wall_clock_times(env, wall_clock, expected):
    if expected is RuntimeError:
        with pytest.raises(RuntimeError):
            env.data_proxy.get_trading_dt(wall_clock)
    else:
        assert env.data_proxy.get_trading_dt(wall_clock) == expected


def test_calendar_queries_agree_on_night_sessions(env):
    source = env.data_source
    times = [DT(2024, 1, 5, 21, 0), DT(2024, 1, 6, 1, 0), DT(2024, 1, 9, 18, 59), DT(2024, 1, 9, 19, 0)]
    expected = [pd.Timestamp(d) for d in ("2024-01-08", "2024-01-08", "2024-01-09", "2024-01-11")]
    assert [source.get_future_trading_date(t) for t in times] == expected
    assert list(source.batch_get_trading_date(pd.DatetimeIndex(times))) == expected
    # n=0 is the trading date that a day's bars belong to, n=1 the one before the day
    assert source.get_previous_trading_date("20240106000000", n=0) == pd.Timestamp("2024-01-08")
    assert source.get_previous_trading_date(20240110, n=1) == pd.Timestamp("2024-01-09")
    assert list(source.get_trading_dates(20240109, "2024-01-11")) == [pd.Timestamp("2024-01-09"),
                                                                      pd.Timestamp("2024-01-11")]


def test_lru_cache_memoises_none_and_keys_methods_by_instance():
    calls = []

    @lru_cache(2)
    def lookup(key):
        calls.append(key)
        return None

    lookup("a"), lookup("a"), lookup("b"), lookup("c"), lookup("a")
    assert calls == ["a", "b", "c", "a"]  # None kept; "a" evicted by the third key

    class Source:
        def __init__(self, name):
            self.name = name

        @lru_cache(None)
        def answer(self, x):
            calls.append((self.name, x))
            return f"{self.name}:{x}"

    calls.clear()
    first, second = Source("first"), Source("second")
    assert [first.answer(1), second.answer(1), first.answer(1)] == ["first:1", "second:1", "first:1"]
    assert calls == [("first", 1), ("second", 1)]


def test_automatic_update_bundle_fetches_missing_days_once(tmp_path):
    requests = []

    def api(order_book_id, start_date, end_date, fields):
        requests.append((order_book_id, start_date, end_date))
        days = [d for d in pd.bdate_range(start_date, end_date)]
        index = pd.MultiIndex.from_arrays([[order_book_id] * len(days), [d + pd.Timedelta(hours=9, minutes=25)
                                                                        for d in days]],
                                          names=["order_book_id", "datetime"])
        return pd.DataFrame({"volume": [float(d.day) for d in days]}, index=index)

    ins = Instrument({"order_book_id": "000001.XSHE", "type": "CS"})
    bundle = AutomaticUpdateBundle(path=str(tmp_path), filename="oa.h5", api=api, fields=["volume"],
                                   end_date=datetime.date(2024, 1, 5), start_date=20240102)
    assert requests == []
    record = bundle.get_data(ins, DT(2024, 1, 4, 9, 25))
    assert (record["trading_dt"], record["volume"]) == (20240104092500, 4.0)
    assert bundle.get_data(ins, DT(2024, 1, 6)) is None
    assert requests == [("000001.XSHE", datetime.date(2024, 1, 2), datetime.date(2024, 1, 5))]

    # a later bundle over the same file asks only for the days after the stored ones
    later = AutomaticUpdateBundle(path=str(tmp_path), filename="oa.h5", api=api, fields=["volume"],
                                  end_date=datetime.date(2024, 1, 9), start_date=20240102)
    assert later.get_data(ins, DT(2024, 1, 9))["volume"] == 9.0
    assert later.get_data(ins, DT(2024, 1, 3))["volume"] == 3.0
    assert requests[1:] == [("000001.XSHE", datetime.date(2024, 1, 6), datetime.date(2024, 1, 9))]


def test_history_bars_answer_fields_in_the_order_asked(env):
    ins = env.data_proxy.instrument("600000.XSHG")
    source, dt = env.data_source, DT(2024, 1, 9, 15)
    whole = source.history_bars(ins, 3, "1d", None, dt)
    assert list(whole["datetime"] // 1000000) == [20240105, 20240108, 20240109]
    picked = source.history_bars(ins, 3, "1d", ["close", "datetime"], dt)
    assert picked.dtype.names == ("close", "datetime")
    np.testing.assert_array_equal(picked["close"], whole["close"])
    np.testing.assert_array_equal(source.history_bars(ins, 2, "1d", "close", dt), whole["close"][1:])
    assert env.data_proxy.get_bar("600000.XSHG", DT(2024, 1, 10, 15)) is None  # holiday
    with pytest.raises(NotImplementedError):
        source.get_bar(ins, dt, "1m")


def at_clock(env, frequency, clock):
    """The environment as a run at ``frequency`` sets it, with its clock at ``clock``: (calendar_dt, trading_dt)
    or None for no clock."""
    env.config.base.frequency = frequency
    env.calendar_dt, env.trading_dt = clock or (None, None)
    return env


@pytest.mark.parametrize("frequency, clock, dt, dates", [
    ("1d", None, DT(2024, 1, 9, 10), [20240108, 20240109]),  # outside a run: up to dt's date
    ("1d", (DT(2024, 1, 9, 9),) * 2, DT(2024, 1, 9, 9), [20240105, 20240108]),  # before the close
    ("1d", (DT(2024, 1, 9, 15),) * 2, DT(2024, 1, 9, 15), [20240108, 20240109]),
    ("1m", None, DT(2024, 1, 9, 10), [20240105, 20240108]),
    ("1m", None, DT(2024, 1, 31, 19), [20240130, 20240131]),  # its night would open a date past the calendar
    ("1m", (DT(2024, 1, 11, 10),) * 2, DT(2024, 1, 5, 10), [20240103, 20240104]),  # an earlier time
    ("1m", (DT(2024, 1, 11, 10),) * 2, DT(2024, 1, 9, 21), [20240108, 20240109]),  # the night before the 11th
    ("1m", (DT(2024, 1, 11, 10),) * 2, DT(2024, 1, 12, 10), [20240108, 20240109]),  # after the clock
    ("1m", (DT(2024, 1, 31, 15, 30),) * 2, DT(2024, 1, 31, 19), [20240129, 20240130]),
    ("tick", (DT(2024, 1, 9, 21), DT(2024, 1, 11, 21)), DT(2024, 1, 9, 21), [20240108, 20240109]),
])
def test_day_history_holds_no_day_before_its_close(env, frequency, clock, dt, dates):
    at_clock(env, frequency, clock)
    for include_now in (False, True):  # no day so far: the source has no minute bars
        got = env.data_proxy.history_bars("000001.XSHE", 2, "1d", "datetime", dt, include_now=include_now)
        assert (got // 1000000).tolist() == dates


@pytest.mark.parametrize("frequency, clock, dt, date", [
    ("1d", None, DT(2024, 1, 9, 14, 59), None),  # before the close
    ("1d", None, DT(2024, 1, 9, 15), 20240109),
    ("1d", None, DT(2024, 1, 9, 20), 20240109),
    ("1d", None, DT(2024, 1, 10, 16), None),  # a holiday
    ("1d", (DT(2024, 1, 9, 9),) * 2, DT(2024, 1, 9, 16), None),  # a time after the clock counts as the clock's
    ("1d", (DT(2024, 1, 9, 15),) * 2, DT(2024, 1, 9, 15), 20240109),
    ("1m", (DT(2024, 1, 9, 15, 30),) * 2, DT(2024, 1, 9, 15, 30), None),  # only the day so far, from minute bars
])
def test_snapshot_shows_a_day_bar_from_its_close(env, frequency, clock, dt, date):
    at_clock(env, frequency, clock)
    snap = env.data_proxy.current_snapshot("000001.XSHE", frequency, dt)
    if date is None:
        assert snap is None
        return
    bar = env.data_proxy.get_bar("000001.XSHE", DT.strptime(str(date), "%Y%m%d"))
    assert (snap.datetime, snap.last, snap.high, snap.volume) == (DT.strptime(f"{date}15", "%Y%m%d%H"),
                                                                  bar.close, bar.high, bar.volume)


def test_tick_and_instrument_models():
    ins = Instrument({"order_book_id": "IF2402", "type": "Future", "tick_size": 0.2, "listed_date": "2023-12-18",
                      "de_listed_date": "0000-00-00"})
    assert (ins.tick_size(), ins.listed_date, ins.de_listed_date) == (0.2, DT(2023, 12, 18), DT.max)
    assert Instrument({"order_book_id": "A"}, lambda instrument: instrument.order_book_id * 2).tick_size() == "AA"

    tick = TickObject(ins, {"datetime": 20240105093000500, "last": 3400.2, "asks": [3400.4]})
    assert (tick.datetime, tick.last, tick.asks, tick.bids) == (DT(2024, 1, 5, 9, 30, 0, 500000), 3400.2,
                                                                [3400.4], [])
    assert math.isnan(tick.limit_up)
    with pytest.raises(KeyError):
        tick["limit_up"]
    empty = TickObject(ins, NANDict)
    assert math.isnan(empty["last"]) and math.isnan(empty.limit_down) and empty.asks == []


class CompiledQuery:
    """query(order_book_id: str, date: object = None, fields: List[str] = None) -> object

    Like a compiled function: no inspectable signature, only the signature line of its docstring."""

    __signature__ = "none"

    def __init__(self, calls):
        self.calls = calls

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "answer"


def python_query(calls):
    def query(order_book_id, date=None, fields=None):
        calls.append(((order_book_id, date, fields), {}))
        return "answer"
    return query


@pytest.mark.parametrize("make_query", [python_query, CompiledQuery])
def test_guards_check_phase_then_arguments_by_name(make_query):
    calls = []
    guarded = ExecutionContext.enforce_phase(EXECUTION_PHASE.ON_BAR, EXECUTION_PHASE.AFTER_TRADING)(
        apply_rules(verify_that("order_book_id").is_instance_of(str),
                    verify_that("date").is_valid_date(ignore_none=True),
                    verify_that("fields").are_valid_fields(["nav", "units"], ignore_none=True))(make_query(calls)))

    with pytest.raises(PhaseError):
        guarded("510050.XSHG")
    with ExecutionContext(EXECUTION_PHASE.ON_BAR):
        assert guarded("510050.XSHG") == "answer"
        assert guarded(fields=["nav"], order_book_id="510050.XSHG", date="2024-01-05") == "answer"
        for args, kwargs in [((510050,), {}), (("x", "not a date"), {}), (("x",), {"fields": ["nav", "price"]}),
                             ((), {"order_book_id": "x", "date": 2024})]:
            with pytest.raises(InvalidArgument):
                guarded(*args, **kwargs)
    assert len(calls) == 2


# runner


class EndlessBars(AbstractEventSource):
    def __init__(self):
        self.closed = False

    def events(self, start_date, end_date, frequency):
        try:
            dt = DT(2024, 1, 5, 9, 31)
            while True:
                yield Event(EVENT.BAR, calendar_dt=dt, trading_dt=dt)
                dt += datetime.timedelta(minutes=1)
        finally:
            self.closed = True


class FakeMod(AbstractMod):
    def __init__(self, log):
        self.log = log

    def start_up(self, env, mod_config):
        self.log.append(("start_up", mod_config.bundle, mod_config.clock))
        env.set_data_source(mod_config.get("source", BaseDataSource)(mod_config.bundle, env.config.base.future_info))
        if mod_config.clock == "endless":
            self.log.append(("source", EndlessBars()))
            env.set_event_source(self.log[-1][1])

    def tear_down(self, code, exception=None):
        self.log.append(("tear_down", code, exception))


@pytest.fixture
def fake_mod(monkeypatch, bundle):
    log = []
    package = types.ModuleType("fake_mod_package")
    package.__config__ = {"bundle": bundle, "clock": "own"}
    package.load_mod = lambda: FakeMod(log)
    monkeypatch.setitem(sys.modules, "fake_mod_package", package)
    return log


def _config(bundle, **base):
    return {"base": dict(data_bundle_path=bundle, run_type="PAPER_TRADING", frequency="1m", **base),
            "mod": {"clock": "endless"}}


def test_runner_pulls_from_installed_event_source_until_max_events(fake_mod, bundle):
    seen = []
    strategy = types.SimpleNamespace(
        init=lambda context: seen.append(("init", ExecutionContext.phase())),
        handle_bar=lambda context, bar_dict: seen.append((context.now, ExecutionContext.phase())),
    )
    result = run(_config(bundle), strategy, mod_package="fake_mod_package", max_events=3)

    assert result["events"] == {"BAR": 3} and result["stopped_by"] == "max_events"
    assert seen == [("init", EXECUTION_PHASE.ON_INIT)] + [
        (DT(2024, 1, 5, 9, 31 + i), EXECUTION_PHASE.ON_BAR) for i in range(3)]
    env = Environment.get_instance()
    assert env.config.base.run_type is RUN_TYPE.PAPER_TRADING and env.calendar_dt == DT(2024, 1, 5, 9, 33)
    source = fake_mod[1][1]
    assert source.closed
    assert fake_mod[0] == ("start_up", bundle, "endless") and fake_mod[-1] == ("tear_down", True, None)


def test_runner_stops_when_strategy_asks_and_tears_down_on_failure(fake_mod, bundle):
    def handle_bar(context, bar_dict):
        if context.now.minute == 32:
            context.stop()

    result = run(_config(bundle), types.SimpleNamespace(handle_bar=handle_bar), mod_package="fake_mod_package")
    assert result["stopped_by"] == "strategy" and result["total"] == 2

    fake_mod.clear()
    boom = ValueError("strategy failed")

    def failing_bar(context, bar_dict):
        raise boom

    with pytest.raises(ValueError):
        run(_config(bundle), types.SimpleNamespace(handle_bar=failing_bar), mod_package="fake_mod_package")
    assert fake_mod[1][1].closed and fake_mod[-1] == ("tear_down", False, boom)


def test_runner_day_clock_drives_a_backtest(fake_mod, bundle):
    kinds, closes = [], []

    class Strategy:
        def before_trading(self, context):
            kinds.append(("before_trading", context.now))

        def handle_bar(self, context, bar_dict):
            closes.append(bar_dict["000001.XSHE"].close)

        def after_trading(self, context):
            kinds.append(("after_trading", context.trading_dt))

    config = {"base": dict(data_bundle_path=bundle, run_type=RUN_TYPE.BACKTEST, frequency="1d",
                           start_date="2024-01-09", end_date=20240111)}
    result = run(config, Strategy(), mod_package="fake_mod_package")

    assert result["events"] == {"PRE_BEFORE_TRADING": 2, "BEFORE_TRADING": 2, "BAR": 2, "AFTER_TRADING": 2}
    assert kinds == [("before_trading", DT(2024, 1, 9, 9)), ("after_trading", DT(2024, 1, 9, 15, 30)),
                     ("before_trading", DT(2024, 1, 11, 9)), ("after_trading", DT(2024, 1, 11, 15, 30))]
    source = Environment.get_instance().data_source
    ins = source.get_instruments(["000001.XSHE"]).__next__()
    assert closes == list(source.history_bars(ins, 2, "1d", "close", DT(2024, 1, 11)))


def test_a_day_backtest_fills_at_the_last_close_known(fake_mod, bundle):
    """Without a price board of the plug-in the engine's own bar board prices orders: before trading at the
    close of the day before (the day's own bar is not known before its close), at the bar at its close."""
    fills = []

    class Strategy:
        def init(self, context):
            context.update_universe(["000001.XSHE"])

        def before_trading(self, context):
            fills.append((context.now, context.order("000001.XSHE", 100).fill_price))

        def handle_bar(self, context, bar_dict):
            fills.append((context.now, context.order("000001.XSHE", 100).fill_price))

    config = {"base": dict(data_bundle_path=bundle, run_type=RUN_TYPE.BACKTEST, frequency="1d",
                           start_date="2024-01-09", end_date="2024-01-11")}
    run(config, Strategy(), mod_package="fake_mod_package")
    source = Environment.get_instance().data_source
    ins = next(source.get_instruments(["000001.XSHE"]))
    closes = {day: source.get_bar(ins, DT(2024, 1, day), "1d")["close"] for day in (8, 9, 11)}
    assert fills == [(DT(2024, 1, 9, 9), closes[8]), (DT(2024, 1, 9, 15), closes[9]),
                     (DT(2024, 1, 11, 9), closes[9]), (DT(2024, 1, 11, 15), closes[11])]


class Board:
    def __init__(self, prices):
        self.prices = prices

    def get_last_price(self, order_book_id):
        return self.prices.get(order_book_id, float("nan"))


class RefuseSells:
    def validate_submission(self, order, account=None):
        return "no selling" if order.side == "SELL" else None


def test_runner_orders_pass_the_validators_then_fill_at_the_board_price(fake_mod, bundle, caplog):
    class Strategy:
        def init(self, context):
            env = context.env
            env.set_price_board(Board({"000001.XSHE": 10.5}))
            env.add_frontend_validator(RefuseSells())

        def handle_bar(self, context, bar_dict):
            context.order("000001.XSHE", 100)
            context.order("000001.XSHE", -100)
            context.order("600000.XSHG", 100)
            context.stop()

    result = run(_config(bundle), Strategy(), mod_package="fake_mod_package")
    assert [(o.side, o.status, o.fill_price, o.reason) for o in result["orders"]] == [
        ("BUY", "FILLED", 10.5, None), ("SELL", "REJECTED", None, "no selling"),
        ("BUY", "REJECTED", None, "no price for 600000.XSHG")]
    assert [r.getMessage() for r in caplog.records if r.name == "orvanta.user_system"] == [
        "order refused: no selling", "order refused: no price for 600000.XSHG"]


# the ticks a source answers for a trading date, and the tick clock's events over them
TICKS = {
    datetime.date(2024, 1, 4): [DT(2024, 1, 4, 9, 30), DT(2024, 1, 4, 14, 59)],
    datetime.date(2024, 1, 5): [DT(2024, 1, 4, 21), DT(2024, 1, 4, 22, 59), DT(2024, 1, 5, 9), DT(2024, 1, 5, 15, 45)],
    # a night session opening before 20:30 and running past midnight
    datetime.date(2024, 1, 8): [DT(2024, 1, 5, 19, 30), DT(2024, 1, 6, 0, 30), DT(2024, 1, 8, 10)],
}


def clock_event(kind, calendar_dt, trading_date):
    return kind, calendar_dt, DT.combine(trading_date, calendar_dt.time())


TICK_CLOCK = [clock_event(*e) for e in [
    ("PRE_BEFORE_TRADING", DT(2024, 1, 4, 8, 30), datetime.date(2024, 1, 4)),
    ("BEFORE_TRADING", DT(2024, 1, 4, 9), datetime.date(2024, 1, 4)),
    ("TICK", DT(2024, 1, 4, 9, 30), datetime.date(2024, 1, 4)),
    ("TICK", DT(2024, 1, 4, 14, 59), datetime.date(2024, 1, 4)),
    ("AFTER_TRADING", DT(2024, 1, 4, 15, 30), datetime.date(2024, 1, 4)),
    # the night session opens the 5th: trading is prepared for that evening; the day ends after its last tick
    ("PRE_BEFORE_TRADING", DT(2024, 1, 4, 20, 30), datetime.date(2024, 1, 5)),
    ("BEFORE_TRADING", DT(2024, 1, 4, 21), datetime.date(2024, 1, 5)),
    ("TICK", DT(2024, 1, 4, 21), datetime.date(2024, 1, 5)),
    ("TICK", DT(2024, 1, 4, 22, 59), datetime.date(2024, 1, 5)),
    ("TICK", DT(2024, 1, 5, 9), datetime.date(2024, 1, 5)),
    ("TICK", DT(2024, 1, 5, 15, 45), datetime.date(2024, 1, 5)),
    ("AFTER_TRADING", DT(2024, 1, 5, 15, 45), datetime.date(2024, 1, 5)),
    ("PRE_BEFORE_TRADING", DT(2024, 1, 5, 19, 30), datetime.date(2024, 1, 8)),
    ("BEFORE_TRADING", DT(2024, 1, 5, 19, 30), datetime.date(2024, 1, 8)),
    ("TICK", DT(2024, 1, 5, 19, 30), datetime.date(2024, 1, 8)),
    ("TICK", DT(2024, 1, 6, 0, 30), datetime.date(2024, 1, 8)),
    ("TICK", DT(2024, 1, 8, 10), datetime.date(2024, 1, 8)),
    ("AFTER_TRADING", DT(2024, 1, 8, 15, 30), datetime.date(2024, 1, 8)),
]]


class TickSource(BaseDataSource):
    def get_merge_ticks(self, order_book_id_list, trading_date, last_dt=None):
        instruments = list(self.get_instruments(order_book_id_list))
        return [TickObject(ins, {"datetime": t}) for t in TICKS.get(trading_date, []) for ins in instruments]


@pytest.mark.parametrize("universe_in", ["init", "before_trading"])
def test_tick_clock_prepares_each_date_before_its_first_tick(fake_mod, bundle, universe_in):
    seen = []

    def watch(context):
        def record(event):
            seen.append((event.event_type.name, context.now, context.trading_dt))

        for kind in (EVENT.PRE_BEFORE_TRADING, EVENT.BEFORE_TRADING, EVENT.TICK, EVENT.AFTER_TRADING):
            context.env.event_bus.add_listener(kind, record)

    def universe(context):
        context.update_universe(["RB2405"])

    if universe_in == "init":
        strategy = types.SimpleNamespace(init=lambda context: (watch(context), universe(context)))
    else:  # the day's ticks are asked again for the universe set before trading
        strategy = types.SimpleNamespace(init=watch, before_trading=universe)
    config = {"base": dict(data_bundle_path=bundle, run_type=RUN_TYPE.BACKTEST, frequency="tick",
                           start_date="2024-01-04", end_date="2024-01-08"),
              "mod": {"source": TickSource}}
    run(config, strategy, mod_package="fake_mod_package")
    assert seen == TICK_CLOCK
