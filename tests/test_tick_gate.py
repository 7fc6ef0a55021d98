"""The order validator of tick-level paper trading: stock orders only in the continuous auction."""

import datetime

import pandas as pd
import pytest

from orvanta.const import INSTRUMENT_TYPE

from orvanta_mod_bellwarth_data import tick_paper_gate
from orvanta_mod_bellwarth_data.tick_paper_gate import TickPTIsTradingValidator

DAY = datetime.date(2024, 1, 2)


class Instrument:
    def __init__(self, order_book_id, type_):
        self.order_book_id = order_book_id
        self.type = type_


class Proxy:
    """Answers instruments from a dict (None for an unknown id), recording the questions."""

    def __init__(self, instruments):
        self._instruments = instruments
        self.asked = []

    def instruments(self, order_book_id):
        self.asked.append(order_book_id)
        return self._instruments.get(order_book_id)


class Order:
    def __init__(self, order_book_id):
        self.order_book_id = order_book_id


@pytest.fixture
def gate(engine_env):
    engine_env.data_proxy = Proxy({
        "600000.XSHG": Instrument("600000.XSHG", "CS"),
        "000001.XSHE": Instrument("000001.XSHE", INSTRUMENT_TYPE.CS),
        "510050.XSHG": Instrument("510050.XSHG", "ETF"),
        "000300.XSHG": Instrument("000300.XSHG", "INDX"),
        "IF2401": Instrument("IF2401", "Future"),
        "AAPL.NASDAQ": Instrument("AAPL.NASDAQ", "CS"),
    })

    def submit(order_book_id, hour, minute, second=0, microsecond=0):
        engine_env.calendar_dt = datetime.datetime.combine(DAY, datetime.time(hour, minute, second, microsecond))
        engine_env.trading_dt = engine_env.calendar_dt
        return TickPTIsTradingValidator(engine_env).validate_submission(Order(order_book_id))

    return submit


SH, SZ = "600000.XSHG", "000001.XSHE"


@pytest.mark.parametrize("order_book_id, clock, accepted", [
    (SH, (9, 29, 59), False), (SH, (9, 29, 59, 999999), False), (SH, (9, 30), True), (SH, (11, 29, 59), True),
    (SH, (11, 29, 59, 999999), True), (SH, (11, 30), False), (SH, (12, 0), False), (SH, (12, 59, 59, 999999), False),
    (SH, (13, 0), True), (SH, (14, 50), True), (SH, (14, 59, 59), True), (SH, (15, 0), False),
    (SH, (15, 0, 0, 1), False), (SH, (0, 0), False), (SH, (23, 59, 59), False),
    (SZ, (10, 0), True), (SZ, (14, 46, 59), True), (SZ, (14, 46, 59, 999999), True), (SZ, (14, 47), False),
    (SZ, (14, 50), False), (SZ, (15, 0), False), (SZ, (9, 29, 59), False), (SZ, (11, 30), False),
    # other instrument types, and stocks of other exchanges, at any time
    ("510050.XSHG", (12, 0), True), ("000300.XSHG", (8, 0), True), ("IF2401", (12, 0), True),
    ("AAPL.NASDAQ", (12, 0), True), ("AAPL.NASDAQ", (14, 50), True),
])
def test_stock_orders_only_in_the_continuous_auction(gate, order_book_id, clock, accepted):
    reason = gate(order_book_id, *clock)
    assert (reason is None) == accepted
    if not accepted:
        assert reason.startswith(f"Not supported trading period for {order_book_id} on ")


@pytest.mark.parametrize("order_book_id, clock, accepted", [
    ("688999.XSHG", (12, 0), False), ("688999.XSHG", (10, 0), True),
    ("300999.XSHE", (14, 47), False), ("300999.XSHE", (14, 46), True),
    ("UNKNOWN", (12, 0), True),
])
def test_unknown_instrument_meets_the_rule_by_its_exchange_suffix(gate, order_book_id, clock, accepted):
    # the data proxy answers None for these ids
    assert (gate(order_book_id, *clock) is None) == accepted


def test_refusal_names_the_order_and_the_trading_time(engine_env):
    engine_env.data_proxy = Proxy({SZ: Instrument(SZ, "CS")})
    engine_env.calendar_dt = datetime.datetime(2024, 1, 2, 14, 47)
    validator = TickPTIsTradingValidator(engine_env)
    engine_env.trading_dt = datetime.datetime(2024, 1, 3, 14, 47, 30)
    assert validator.validate_submission(Order(SZ), account=None) == \
        f"Not supported trading period for {SZ} on 2024-01-03 14:47:30"
    # read at the moment of the call, microseconds shown as the date-time shows them
    engine_env.trading_dt = datetime.datetime(2024, 1, 3, 14, 48, 0, 250)
    assert validator.validate_submission(Order(SZ)).endswith(" on 2024-01-03 14:48:00.000250")
    assert engine_env.data_proxy.asked == [SZ, SZ]


def test_refusal_goes_through_the_translation(engine_env, monkeypatch):
    engine_env.data_proxy = Proxy({SH: Instrument(SH, "CS")})
    engine_env.calendar_dt = engine_env.trading_dt = datetime.datetime(2024, 1, 2, 12, 0)
    seen = []

    def translate(text):
        seen.append(text)
        return "{date}: {order_book_id} closed"

    monkeypatch.setattr(tick_paper_gate, "_", translate)
    assert TickPTIsTradingValidator(engine_env).validate_submission(Order(SH)) == f"2024-01-02 12:00:00: {SH} closed"
    assert seen == ["Not supported trading period for {order_book_id} on {date}"]


TRADING_TIMES = [
    datetime.datetime(2024, 1, 3, 14, 47, 30),
    datetime.datetime(2024, 1, 3, 14, 47, 30, 1),
    datetime.datetime(5, 1, 3, 9, 0),
    datetime.datetime(2024, 1, 3, 14, 47, tzinfo=datetime.timezone(datetime.timedelta(hours=8))),
    pd.Timestamp("2024-01-03 14:47:30.000000001"),
    "2024-01-03",
]
TRANSLATIONS = [
    "Not supported trading period for {order_book_id} on {date}",
    "{date} {date}: {order_book_id}",
    "{order_book_id} {date:%Y/%m/%d}",
    "{order_book_id} {date!r}",
    "{order_book_id} {date.year}",
    "{order_book_id} {{date}} {date}",
]


@pytest.mark.parametrize("translated", TRANSLATIONS)
@pytest.mark.parametrize("trading_dt", TRADING_TIMES, ids=repr)
def test_refusal_text_is_what_str_format_gives(engine_env, monkeypatch, translated, trading_dt):
    engine_env.data_proxy = Proxy({SH: Instrument(SH, "CS")})
    engine_env.calendar_dt = datetime.datetime(2024, 1, 2, 12, 0)
    engine_env.trading_dt = trading_dt
    monkeypatch.setattr(tick_paper_gate, "_", lambda text: translated)
    try:
        expected = translated.format(order_book_id=SH, date=trading_dt)
    except (ValueError, AttributeError, TypeError) as e:
        expected = type(e)
    validator = TickPTIsTradingValidator(engine_env)
    if isinstance(expected, str):
        assert validator.validate_submission(Order(SH)) == expected
    else:
        with pytest.raises(expected):
            validator.validate_submission(Order(SH))


@pytest.mark.parametrize("clock, accepted", [
    (pd.Timestamp("2024-01-02 11:29:59.999999999"), True),
    (pd.Timestamp("2024-01-02 11:30:00"), False),
    (datetime.datetime(2024, 1, 2, 13, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=8))), True),
])
def test_time_of_day_of_other_date_times(engine_env, clock, accepted):
    engine_env.data_proxy = Proxy({SH: Instrument(SH, "CS")})
    engine_env.calendar_dt = engine_env.trading_dt = clock
    assert (TickPTIsTradingValidator(engine_env).validate_submission(Order(SH)) is None) == accepted


def test_cancellation_is_accepted_without_looking():
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(name)

    validator = TickPTIsTradingValidator(Untouchable())
    assert validator.validate_cancellation(Untouchable()) is None
    assert validator.validate_cancellation(Untouchable(), account=Untouchable()) is None


def test_errors_of_the_engine_reach_the_caller(engine_env):
    engine_env.data_proxy = Proxy({SH: Instrument(SH, "CS")})
    engine_env.calendar_dt = None
    with pytest.raises(AttributeError):
        TickPTIsTradingValidator(engine_env).validate_submission(Order(SH))
