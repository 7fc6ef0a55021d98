"""Price boards: construction, listener order, and the minute board's switch to day-bar closes."""

import datetime
import math

import pytest

from orvanta.core.events import EVENT, Event
from orvanta.data.bar_dict_price_board import BarDictPriceBoard
from orvanta.model.tick import TickObject

from orvanta_mod_bellwarth_data.minute_quotes import MinutePriceBoard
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
