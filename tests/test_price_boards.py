"""Price boards: construction, listener order, the tick board's quote sources, the snapshot board, and the
minute board's switch to day-bar closes."""

import datetime
import inspect
import json
import math

import pandas as pd
import pytest
import redis

from orvanta.core.events import EVENT, Event
from orvanta.data.bar_dict_price_board import BarDictPriceBoard
from orvanta.model.tick import NANDict, TickObject

from orvanta_mod_bellwarth_data.minute_quotes import MinutePriceBoard
from orvanta_mod_bellwarth_data.redis_reader import RedisStore
from orvanta_mod_bellwarth_data.snapshot_quotes import SnapshotPriceBoard
from orvanta_mod_bellwarth_data.tick_paper_gate import TickPTIsTradingValidator
from orvanta_mod_bellwarth_data.tick_quotes import TickPriceBoard


class Instrument:
    def __init__(self, order_book_id):
        self.order_book_id = order_book_id


def tick(order_book_id, dt, last):
    return TickObject(Instrument(order_book_id), {"datetime": dt, "last": last})


def test_tick_board_listens_ahead_and_holds_the_latest_tick(engine_env):
    seen = []
    engine_env.event_bus.add_listener(EVENT.TICK, lambda e: seen.append(("earlier listener", len(board._tick_board))))
    board = TickPriceBoard(None)
    assert board._env is engine_env and board._redis_reader is None
    assert board._tick_board == {} and board._tick_updated_dt == {}

    late = tick("000001.XSHE", datetime.datetime(2024, 1, 2, 9, 31), 10.0)
    early = tick("000001.XSHE", datetime.datetime(2024, 1, 2, 9, 30), 9.0)
    engine_env.event_bus.publish_event(Event(EVENT.TICK, tick=late))
    # the board saw the tick before the listener registered first
    assert seen == [("earlier listener", 1)]
    # the latest event wins, even when it is stamped earlier
    board._on_tick(Event(EVENT.TICK, tick=early))
    assert board._tick_board == {"000001.XSHE": early}
    assert board._tick_updated_dt == {"000001.XSHE": datetime.datetime(2024, 1, 2, 9, 30)}


def test_boards_and_validator_keep_the_environment(engine_env):
    assert SnapshotPriceBoard(engine_env)._env is engine_env
    assert TickPTIsTradingValidator(engine_env)._env is engine_env
    assert vars(SnapshotPriceBoard(engine_env)) == {"_env": engine_env}


class DayBars:
    """A data source answering day bars as (datetime, open, close) rows, counting the questions."""

    def __init__(self, closes):
        self.closes = closes
        self.asked = []

    def get_bar(self, instrument, dt, frequency):
        self.asked.append((instrument.order_book_id, dt, frequency))
        close = self.closes.get((instrument.order_book_id, dt.date()))
        return None if close is None else (dt, close - 1, close)


@pytest.fixture
def minute_board(engine_env, monkeypatch):
    monkeypatch.setattr(BarDictPriceBoard, "get_last_price", lambda self, order_book_id: ("bar price", order_book_id))
    engine_env.data_proxy = type("Proxy", (), {"instruments": staticmethod(Instrument)})()
    engine_env.data_source = DayBars({("A", datetime.date(2024, 1, 2)): 11.0, ("A", datetime.date(2024, 1, 3)): 12.0})
    seen = []
    for kind in (EVENT.PRE_BEFORE_TRADING, EVENT.AFTER_TRADING):
        engine_env.event_bus.add_listener(kind, lambda e: seen.append(board.get_last_price("A")))
    board = MinutePriceBoard()
    board.seen = seen
    return board


def after_trading(day):
    dt = datetime.datetime(2024, 1, day, 15, 30)
    return Event(EVENT.AFTER_TRADING, calendar_dt=dt, trading_dt=dt)


def test_minute_board_switches_between_bar_prices_and_day_closes(minute_board, engine_env):
    board, source, bus = minute_board, engine_env.data_source, engine_env.event_bus
    assert board._env is engine_env
    assert board.get_last_price("A") == ("bar price", "A")
    assert "get_last_price" not in vars(board)

    bus.publish_event(after_trading(2))
    # the board switched before the listeners registered ahead of it ran
    assert board.seen == [11.0]
    assert board.get_last_price("A") == 11.0
    assert len(source.asked) == 1 and source.asked[0][2] == "1d"

    bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    assert board.get_last_price("A") == ("bar price", "A")
    assert board.last_price_dict == {"A": 11.0}

    bus.publish_event(after_trading(3))
    bus.publish_event(after_trading(3))
    assert board.get_last_price("A") == 12.0
    assert board.trading_dt == datetime.datetime(2024, 1, 3, 15, 30)
    assert len(source.asked) == 3
    assert board.get_last_price_from_day_bar(order_book_id="A") == 12.0
    assert len(source.asked) == 3


def test_minute_board_missing_day_bar_is_nan_and_asked_again(minute_board, engine_env):
    engine_env.event_bus.publish_event(after_trading(4))
    assert math.isnan(minute_board.get_last_price("A"))
    assert math.isnan(minute_board.get_last_price("A"))
    assert len(engine_env.data_source.asked) == 3
    assert minute_board.last_price_dict == {}


def test_minute_board_ignores_other_events(minute_board):
    minute_board._change_get_last_price(Event(EVENT.BAR))
    assert "get_last_price" not in vars(minute_board)


# ---- the classes as the engine sees them

@pytest.mark.parametrize("cls, operations", [
    (TickPriceBoard, ["__init__", "_on_tick", "_get_last", "get_last_price", "get_limit_up", "get_limit_down",
                      "get_a1", "get_b1"]),
    (SnapshotPriceBoard, ["__init__", "get_last_price", "get_a1", "get_b1", "get_limit_down", "get_limit_up"]),
    (MinutePriceBoard, ["__init__", "_change_get_last_price", "get_last_price", "get_last_price_from_day_bar"]),
    (TickPTIsTradingValidator, ["__init__", "validate_submission", "validate_cancellation"]),
])
def test_classes_define_their_operations_in_order(cls, operations):
    # the engine's bases define every operation, so a missing one would only show here
    assert [name for name in vars(cls) if callable(vars(cls)[name])] == operations


def test_class_documentation():
    assert TickPriceBoard.__doc__ is None
    assert inspect.cleandoc(MinutePriceBoard.__doc__).splitlines() == [
        "For bt.",
        "In the strategy, avoid loading tick data without operating on the object",
        "Using day data instead of tick data to obtain close",
    ]


# ---- tick board with a Redis reader

NOW = datetime.datetime(2024, 1, 2, 10, 0, 0)
SNAPSHOT = {"last": 20.0, "limit_up": 22.0, "limit_down": 18.0}


def held_tick(order_book_id, dt, **fields):
    values = {"datetime": dt, "last": 10.0, "limit_up": 11.0, "limit_down": 9.0, "asks": [10.01], "bids": [9.99]}
    values.update(fields)
    return TickObject(Instrument(order_book_id), values)


@pytest.fixture
def feed(redis_url):
    """Writes snapshot records into the test's Redis, as the publisher does."""
    client = redis.Redis.from_url(redis_url)

    def put(order_book_id, record):
        client.set("snapshot:" + order_book_id, record if isinstance(record, str) else json.dumps(record))

    yield put
    client.close()


@pytest.fixture
def tick_board(engine_env, redis_url):
    engine_env.calendar_dt = NOW
    return TickPriceBoard(RedisStore(redis_url))


def prices(board, order_book_id="A"):
    return [board.get_last_price(order_book_id), board.get_limit_up(order_book_id), board.get_limit_down(order_book_id)]


def same(a, b):
    return len(a) == len(b) and all(x == y or (isinstance(x, float) and math.isnan(x) and math.isnan(y))
                                    for x, y in zip(a, b))


NAN3 = [math.nan] * 3
TZ8 = datetime.timezone(datetime.timedelta(hours=8))


@pytest.mark.parametrize("stamped, now, held", [
    (NOW - datetime.timedelta(seconds=5), NOW, True),
    (NOW - datetime.timedelta(seconds=5, microseconds=1), NOW, False),
    (NOW - datetime.timedelta(seconds=2), NOW, True),
    (NOW + datetime.timedelta(seconds=30), NOW, True),  # stamped after the clock
    (NOW - datetime.timedelta(days=1), NOW, False),
    # a pandas clock is left to pandas' own subtraction (whose total_seconds keeps nanoseconds in recent pandas;
    # None: the answer of `(now - stamped).total_seconds() <= 5` of the installed pandas)
    (NOW, pd.Timestamp(NOW) + pd.Timedelta(seconds=5), True),
    (NOW, pd.Timestamp(NOW) + pd.Timedelta(seconds=5, nanoseconds=1), None),
    # aware date-times subtract by their offsets: 02:00:04 UTC is 4 seconds after 10:00 at +08:00
    (NOW.replace(tzinfo=TZ8), datetime.datetime(2024, 1, 2, 2, 0, 4, tzinfo=datetime.timezone.utc), True),
    (NOW.replace(tzinfo=TZ8), datetime.datetime(2024, 1, 2, 2, 0, 6, tzinfo=datetime.timezone.utc), False),
])
def test_held_tick_serves_while_at_most_five_seconds_old(tick_board, engine_env, feed, stamped, now, held):
    if held is None:
        held = (now - stamped).total_seconds() <= 5
    feed("A", SNAPSHOT)
    engine_env.calendar_dt = now
    tick_board._on_tick(Event(EVENT.TICK, tick=held_tick("A", stamped)))
    if held:
        assert prices(tick_board) == [10.0, 11.0, 9.0]
        assert "A" in tick_board._tick_board and "A" in tick_board._tick_updated_dt
    else:
        assert tick_board.get_last_price("A") == 20.0
        # dropped from both, so the limits read Redis as well
        assert tick_board._tick_board == {} and tick_board._tick_updated_dt == {}
        assert prices(tick_board) == [20.0, 22.0, 18.0]


def test_dropped_tick_serves_again_after_the_next_tick_event(tick_board, engine_env, feed):
    feed("A", SNAPSHOT)
    engine_env.event_bus.publish_event(Event(EVENT.TICK, tick=held_tick("A", NOW - datetime.timedelta(seconds=9))))
    # a stale tick still answers the best quotes, until a price question drops it
    assert tick_board.get_a1("A") == 10.01
    assert tick_board.get_last_price("A") == 20.0
    assert tick_board.get_a1("A") == 0
    engine_env.event_bus.publish_event(Event(EVENT.TICK, tick=held_tick("A", NOW, last=10.5)))
    assert tick_board.get_last_price("A") == 10.5 and tick_board.get_a1("A") == 10.01


@pytest.mark.parametrize("record, expected", [
    (None, NAN3),                                      # no snapshot key
    ({"last": 20.0}, [20.0, math.nan, math.nan]),      # partial record
    ({}, NAN3),                                        # an empty object
    ({"last": None, "limit_up": 22.0, "limit_down": 18.0}, [None, 22.0, 18.0]),  # passed on unchanged
    ({"last": "20.5", "limit_up": 22, "limit_down": 18}, ["20.5", 22, 18]),
])
def test_redis_snapshot_answers_without_a_fresh_tick(tick_board, feed, record, expected):
    if record is not None:
        feed("A", record)
    assert same(prices(tick_board), expected)
    # no held tick: the best quotes are the integer 0
    for quote in (tick_board.get_a1("A"), tick_board.get_b1("A")):
        assert quote == 0 and type(quote) is int


def test_redis_snapshot_is_read_at_every_question(tick_board, feed):
    feed("A", {"last": 20.0})
    assert tick_board.get_last_price("A") == 20.0
    feed("A", {"last": 21.0})
    assert tick_board.get_last_price(order_book_id="A") == 21.0


class NoQuotes:
    """A tick whose quote attribute raises."""

    def __init__(self, error):
        self.error = error

    @property
    def asks(self):
        raise self.error


@pytest.mark.parametrize("asks, expected", [
    ([10.01, 10.02], 10.01),
    ((10.03,), 10.03),
    ([], 0),               # IndexError
    (None, 0),             # TypeError
    (7, 0),                # not indexable
    ({1: 2.0}, 0),         # KeyError of the list's own lookup
    (math.nan, 0),         # the stand-in's tick turns a NaN quote list into []
])
def test_best_ask_of_the_held_tick(tick_board, engine_env, asks, expected):
    tick_board._on_tick(Event(EVENT.TICK, tick=held_tick("A", NOW, asks=asks)))
    answer = tick_board.get_a1("A")
    assert answer == expected and type(answer) is type(expected)
    assert tick_board.get_b1("A") == 9.99


@pytest.mark.parametrize("error, caught", [
    (KeyError("asks"), True), (TypeError("x"), True), (IndexError("x"), True), (ValueError("x"), False),
])
def test_best_quote_catches_only_the_errors_of_a_missing_quote(tick_board, error, caught):
    tick_board._tick_board["A"] = NoQuotes(error)
    if caught:
        assert tick_board.get_a1("A") == 0
    else:
        with pytest.raises(ValueError):
            tick_board.get_a1("A")


def test_key_error_inside_get_last_reaches_last_price_but_not_the_limits(tick_board):
    # a fresh entry whose tick has gone: the lookup of the held tick raises KeyError
    tick_board._tick_updated_dt["A"] = NOW
    with pytest.raises(KeyError):
        tick_board.get_last_price("A")
    assert math.isnan(tick_board.get_limit_up("A")) and math.isnan(tick_board.get_limit_down("A"))


@pytest.mark.parametrize("how", ["subclass", "instance"])
def test_get_last_is_looked_up_at_call_time(engine_env, redis_url, how):
    sources = {"A": {"last": 1.5, "limit_up": 2.5}, "B": {}}

    def get_last(order_book_id):
        return sources[order_book_id]

    if how == "subclass":
        class Board(TickPriceBoard):
            def _get_last(self, order_book_id):
                return get_last(order_book_id)

        board = Board(RedisStore(redis_url))
    else:
        board = TickPriceBoard(RedisStore(redis_url))
        board._get_last = get_last
    assert same(prices(board), [1.5, 2.5, math.nan])
    assert same(prices(board, "B"), NAN3)
    with pytest.raises(KeyError):
        board.get_last_price("C")
    assert math.isnan(board.get_limit_up("C"))


# ---- tick board without a Redis reader (backtest)

class SnapshotSource:
    """The installed data source: a snapshot tick per instrument, recording the questions."""

    def __init__(self, snapshots):
        self.snapshots = snapshots
        self.asked = []

    def current_snapshot(self, instrument, frequency, dt):
        self.asked.append((instrument.order_book_id, frequency, dt))
        return self.snapshots.get(instrument.order_book_id)


class SingularProxy:
    """A data proxy with only the singular instrument lookup."""

    def instrument(self, order_book_id):
        return Instrument(order_book_id)


@pytest.fixture
def backtest_board(engine_env):
    engine_env.calendar_dt = NOW
    engine_env.trading_dt = NOW + datetime.timedelta(days=1)
    engine_env.data_proxy = SingularProxy()
    engine_env.data_source = SnapshotSource({"A": held_tick("A", NOW, last=30.0, limit_up=33.0, limit_down=27.0)})
    return TickPriceBoard(None)


def test_without_reader_prices_come_from_the_data_source(backtest_board, engine_env):
    source = engine_env.data_source
    backtest_board._on_tick(Event(EVENT.TICK, tick=held_tick("A", NOW, asks=[31.0])))
    # a fresh tick changes only the best quotes
    assert prices(backtest_board) == [30.0, 33.0, 27.0]
    assert backtest_board.get_a1("A") == 31.0
    assert source.asked == [("A", "tick", NOW)] * 3
    assert "A" in backtest_board._tick_board


def test_without_reader_a_missing_snapshot_is_a_tick_of_nan_fields(backtest_board):
    assert same(prices(backtest_board, "B"), NAN3)
    assert backtest_board._get_last("B")._tick_dict is NANDict
    assert backtest_board.get_a1("B") == 0


# ---- snapshot board

class RedisSnapshotProxy:
    """A data proxy whose snapshots are the feed's records, read afresh at every question."""

    def __init__(self, store):
        self.store = store
        self.asked = []

    def current_snapshot(self, order_book_id, frequency, dt):
        self.asked.append((order_book_id, frequency, dt))
        record = self.store.get_snapshot(order_book_id)
        return None if record is None else TickObject(Instrument(order_book_id), record)


@pytest.fixture
def snapshot_board(engine_env, redis_url):
    engine_env.calendar_dt = NOW
    engine_env.trading_dt = NOW + datetime.timedelta(days=3)
    engine_env.data_proxy = RedisSnapshotProxy(RedisStore(redis_url))
    return SnapshotPriceBoard(engine_env)


@pytest.mark.parametrize("record, expected", [
    (None, math.nan),
    ({"last": 12.5}, 12.5),
    ({"last": None}, None),             # passed on unchanged
    ({"last": "NaN-ish"}, "NaN-ish"),
    ({}, math.nan),                     # the tick object's own answer for a missing field
])
def test_snapshot_board_last_price(snapshot_board, engine_env, feed, record, expected):
    if record is not None:
        feed("A", record)
    answer = snapshot_board.get_last_price("A")
    assert same([answer], [expected]) and type(answer) is type(expected)
    # the minute frequency and the calendar time, whatever the trading time
    assert engine_env.data_proxy.asked == [("A", "1m", NOW)]


def test_snapshot_board_reads_the_feed_at_every_question(snapshot_board, feed):
    feed("A", {"last": 12.5})
    assert snapshot_board.get_last_price("A") == 12.5
    feed("A", {"last": 12.75})
    assert snapshot_board.get_last_price(order_book_id="A") == 12.75


class Untouchable:
    def __getattr__(self, name):
        raise AssertionError(f"the engine was asked for {name}")


def test_snapshot_board_best_quotes_are_nan_without_the_engine():
    board = SnapshotPriceBoard(Untouchable())
    for answer in (board.get_a1("A"), board.get_b1("nobody knows this id")):
        assert isinstance(answer, float) and math.isnan(answer)


def test_snapshot_board_limits_come_from_the_current_bar(engine_env, monkeypatch):
    bars = {"A": type("Bar", (), {"limit_up": 11.0, "limit_down": None})()}
    monkeypatch.setattr(engine_env, "get_bar", bars.__getitem__, raising=False)
    board = SnapshotPriceBoard(engine_env)
    assert board.get_limit_up("A") == 11.0
    assert board.get_limit_down("A") is None
    # no test of the bar: the engine's error reaches the caller
    with pytest.raises(KeyError):
        board.get_limit_up("B")
