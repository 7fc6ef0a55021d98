"""Backtests of the stand-in engine over the plug-in's source, a stock beside a contract with a night session:
the clock never steps back, and no answer holds a value from after it."""

import datetime

import numpy as np
import pytest

from h5_files import MINUTE_DTYPE, TICK_FILE_DTYPE, session_minutes, write_minute_file, write_tick_file
from h5_fixtures import random_day
from orvanta import runner
from orvanta.core.events import EVENT
from orvanta.data.base_data_source import write_sample_bundle

DT = datetime.datetime
STOCK, FUTURE = "000001.XSHE", "RB2405"
DATES = [20240102, 20240103, 20240104, 20240105, 20240108, 20240109, 20240110, 20240111, 20240112]
SESSIONS = {STOCK: (("09:31", "11:30"), ("13:01", "15:00")),
            FUTURE: (("21:01", "23:00"), ("09:01", "10:15"), ("10:31", "11:30"), ("13:31", "15:00"))}
FUTURE_MINUTE_DTYPE = np.dtype(MINUTE_DTYPE.descr + [("open_interest", "<f8")])
# each trading date's ticks: (on the evening before it or on the date itself, time HHMMSSmmm)
TICK_TIMES = {STOCK: [("day", 93000000), ("day", 100000500), ("day", 145957000)],
              FUTURE: [("evening", 210000500), ("evening", 225959000), ("day", 90000000), ("day", 145959000)]}


def as_datetime(number):
    return datetime.datetime.strptime(str(int(number)), "%Y%m%d%H%M%S")


def as_tick_time(record):
    return datetime.datetime.strptime(f"{record['date']}{record['time']:09d}", "%Y%m%d%H%M%S%f")


def stamp(dt):
    return int(dt.strftime("%Y%m%d%H%M%S"))


def evening_before(date):
    # the calendar day a night session of ``date`` lies on: the minute bars' own rule
    return session_minutes(date, (("21:01", "21:01"),))[0] // 1000000


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("clock")
    write_sample_bundle(root / "bundle", start_date="2024-01-02", end_date="2024-01-12")
    rng = np.random.default_rng(5)
    minutes, ticks = {}, {}
    (root / "minbar").mkdir()
    (root / "ticks").mkdir()
    for oid, price in ((STOCK, 9.4), (FUTURE, 3900.0)):
        dtype = FUTURE_MINUTE_DTYPE if oid == FUTURE else MINUTE_DTYPE
        minutes[oid] = {d: random_day(rng, d, price, SESSIONS[oid], dtype=dtype) for d in DATES}
        if oid == FUTURE:
            for bars in minutes[oid].values():
                bars["open_interest"] = rng.integers(1000, 2000, len(bars))
        write_minute_file(root / "minbar" / f"{oid}.h5", minutes[oid])
        days = {}
        for d in DATES:
            records = np.zeros(len(TICK_TIMES[oid]), dtype=TICK_FILE_DTYPE)
            for i, (day, time) in enumerate(TICK_TIMES[oid]):
                records[i]["date"] = evening_before(d) if day == "evening" else d
                records[i]["time"] = time
                for name in ("last", "high", "low", "a1", "b1"):
                    records[i][name] = round((price + i) * 10000)
                records[i]["volume"] = 100 * (i + 1)
            days[d] = records
        write_tick_file(root / "ticks" / f"{oid}.h5", days)
        ticks[oid] = days
    return root, minutes, ticks


def days_before(date, count):
    """The datetime numbers of the ``count`` trading dates before ``date`` (a date number)."""
    earlier = [d for d in DATES if d < date]
    return [d * 1000000 for d in earlier[max(0, len(earlier) - count):]]


def day_so_far(minutes, oid, date, until):
    """The reference: the trading date's 1-minute bars up to ``until`` folded into a day, or None."""
    bars = minutes[oid][date]
    bars = bars[bars["datetime"] <= stamp(until)]
    if not len(bars):
        return None
    return {"datetime": as_datetime(bars["datetime"][-1]), "open": bars["open"][0], "close": bars["close"][-1],
            "high": bars["high"].max(), "low": bars["low"].min(), "volume": bars["volume"].sum()}


def config(root, frequency, start, end):
    return {"base": {"data_bundle_path": str(root / "bundle"), "run_type": "BACKTEST", "frequency": frequency,
                     "start_date": start, "end_date": end},
            "mod": {"h5_minbar_path": str(root / "minbar"), "h5_tick_path": str(root / "ticks")}}


class Watch:
    """At every event: the clock, and what the data proxy answers of both instruments at ``context.now``."""

    def __init__(self, minutes, frequency, tick_dates=None):
        self.minutes = minutes
        self.frequency = frequency
        self.tick_dates = tick_dates  # (order_book_id, tick time) -> the trading date of its file
        self.events = []  # (event kind, now, trading_dt)
        self.ticks = []

    def init(self, context):
        context.update_universe([STOCK, FUTURE])
        context.env.event_bus.add_listener(
            EVENT.PRE_BEFORE_TRADING,
            lambda event: self.events.append(("pre_before_trading", context.now, context.trading_dt)))

    def before_trading(self, context):
        self.check(context, "before_trading")

    def handle_bar(self, context, bar_dict):
        self.check(context, "bar")

    def handle_tick(self, context, tick):
        date = datetime.datetime.strptime(str(self.tick_dates[tick.order_book_id, tick.datetime]), "%Y%m%d")
        assert tick.datetime == context.now
        # its trading date, with its own time of day
        assert context.trading_dt == DT.combine(date.date(), tick.datetime.time())
        self.ticks.append((tick.order_book_id, tick.datetime))
        self.check(context, "tick")

    def after_trading(self, context):
        self.check(context, "after_trading")

    def check(self, context, kind):
        now, trading_dt = context.now, context.trading_dt
        self.events.append((kind, now, trading_dt))
        proxy = context.env.data_proxy
        date = int(trading_dt.strftime("%Y%m%d"))
        for oid in (STOCK, FUTURE):
            so_far = day_so_far(self.minutes, oid, date, now)
            assert proxy.history_bars(oid, 2, "1d", "datetime", now).tolist() == days_before(date, 2)
            with_now = proxy.history_bars(oid, 3, "1d", ["datetime", "close", "volume"], now, include_now=True)
            if so_far is None:
                assert with_now["datetime"].tolist() == days_before(date, 3)
            else:
                assert with_now["datetime"].tolist() == days_before(date, 2) + [date * 1000000]
                assert (with_now["close"][-1], with_now["volume"][-1]) == (so_far["close"], so_far["volume"])
            minute = proxy.history_bars(oid, 3, "1m", "datetime", now)
            assert len(minute) and minute[-1] <= stamp(now)
            if self.frequency == "1m":
                snap = proxy.current_snapshot(oid, "1m", now)
                if so_far is None:
                    assert snap is None
                else:
                    assert {"datetime": snap.datetime, "open": snap.open, "close": snap.last, "high": snap.high,
                            "low": snap.low, "volume": snap.volume} == so_far
            else:
                snap = proxy.current_snapshot(oid, "tick", now)
                assert snap is None or snap.datetime <= now
                assert all(t.datetime <= now for t in proxy.history_ticks(oid, 5, now))


def assert_clock(events):
    """Time never steps back, and each trading date runs from its before-trading to its after-trading."""
    times = [now for _, now, _ in events]
    assert times == sorted(times)
    dates = [trading_dt.date() for _, _, trading_dt in events]
    assert dates == sorted(dates)
    for date in sorted(set(dates)):
        kinds = [kind for kind, _, trading_dt in events if trading_dt.date() == date]
        assert kinds[:2] == ["pre_before_trading", "before_trading"] and kinds[-1] == "after_trading"
        assert not {"pre_before_trading", "before_trading", "after_trading"} & set(kinds[2:-1])


def test_a_minute_backtest_sees_the_day_so_far(files):
    root, minutes, _ = files
    strategy = Watch(minutes, "1m")
    summary = runner.run(config(root, "1m", "2024-01-04", "2024-01-08"), strategy)
    assert summary["events"]["BAR"] == 3 * 240
    assert_clock(strategy.events)
    # the minute clock's times: trading date-time and calendar time are one
    assert all(now == trading_dt for _, now, trading_dt in strategy.events)


def test_a_tick_backtest_prepares_each_date_before_its_night_session(files):
    root, minutes, ticks = files
    tick_dates = {(oid, as_tick_time(record)): date for oid, days in ticks.items() for date, records in days.items()
                  for record in records}
    strategy = Watch(minutes, "tick", tick_dates)
    runner.run(config(root, "tick", "2024-01-04", "2024-01-08"), strategy)
    assert_clock(strategy.events)
    # every tick of the run's dates, once
    assert sorted(strategy.ticks) == sorted(key for key, date in tick_dates.items() if 20240104 <= date <= 20240108)


# ---------------------------------------------------------------- day history at a time before the clock

NOW = DT(2024, 1, 10, 10)
PAST = [  # (dt asked, the trading date whose bars it ends before, the time up to which that date counts)
    (DT(2023, 6, 1), 20240102, DT(2023, 6, 1)),  # before the calendar: nothing yet
    (DT(2024, 1, 5, 10), 20240105, DT(2024, 1, 5, 10)),
    (DT(2024, 1, 8, 21, 30), 20240109, DT(2024, 1, 8, 21, 30)),  # a night session belongs to the next date
    (DT(2024, 1, 11, 10), 20240110, NOW),  # after the clock: the clock's own
    (DT(2024, 1, 12, 19), 20240110, NOW),  # past the calendar's last date
]


@pytest.fixture(scope="module")
def asked_at_ten(files):
    """history_bars("1d") at each dt of PAST, asked in a minute backtest at 10:00 of the 10th."""
    root = files[0]
    answers = {}

    class Strategy:
        def handle_bar(self, context, bar_dict):
            if context.now < NOW:
                return
            proxy = context.env.data_proxy
            for dt, _, _ in PAST:
                for oid in (STOCK, FUTURE):
                    answers[dt, oid] = (
                        proxy.history_bars(oid, 2, "1d", "datetime", dt).tolist(),
                        proxy.history_bars(oid, 2, "1d", ["datetime", "close"], dt, include_now=True))
            context.stop()

    assert runner.run(config(root, "1m", "2024-01-10", "2024-01-10"), Strategy())["stopped_by"] == "strategy"
    return answers


@pytest.mark.parametrize("oid", [STOCK, FUTURE])
@pytest.mark.parametrize("dt, date, until", PAST)
def test_day_history_at_an_earlier_time_ends_before_its_trading_date(files, asked_at_ten, oid, dt, date, until):
    closed, with_now = asked_at_ten[dt, oid]
    assert closed == days_before(date, 2)
    so_far = day_so_far(files[1], oid, date, until)
    if so_far is None:
        assert with_now["datetime"].tolist() == days_before(date, 2)
    else:
        assert with_now["datetime"].tolist() == days_before(date, 1) + [date * 1000000]
        assert with_now["close"][-1] == so_far["close"]
