"""PolmexDataSource construction, instruments, trading calendar and the tick-size memo."""

import pandas as pd
import pytest

import polmexc
from orvanta.const import INSTRUMENT_TYPE, TRADING_CALENDAR_TYPE
from orvanta.core.events import EVENT, Event

from orvanta_mod_bellwarth_data.data_sources import polmex_source
from orvanta_mod_bellwarth_data.data_sources.polmex_source import PolmexDataSource


class ClientInstrument:
    def __init__(self, order_book_id, symbol, type_, tick=0.01):
        self.order_book_id = order_book_id
        self.symbol = symbol
        self.type = type_
        self.exchange = "XSHE"
        self._tick = tick

    def tick_size(self):
        return self._tick


# CS sorts before Future before INDX; "SHARED" is the symbol of a stock and of an index
CLIENT_INSTRUMENTS = [
    ClientInstrument("000001.XSHE", "PINGAN", "CS"),
    ClientInstrument("IF2401", "IF2401", "Future"),
    ClientInstrument("000002.XSHE", "SHARED", "CS"),
    ClientInstrument("000300.XSHG", "SHARED", "INDX"),
    ClientInstrument("", "EMPTY", "CS"),
    ClientInstrument(None, "NONE", "CS"),
    ClientInstrument("RB2405", "RB2405", "Future"),
]
DATES = list(pd.bdate_range("2005-01-04", "2005-03-01"))


@pytest.fixture
def client(monkeypatch, make_env):
    make_env()
    calls = []
    by_id = {c.order_book_id: c for c in CLIENT_INSTRUMENTS}

    def all_instruments(*args, **kwargs):
        calls.append("all_instruments")
        return pd.DataFrame({"order_book_id": pd.Series([c.order_book_id for c in CLIENT_INSTRUMENTS], dtype=object)})

    def instruments(ids, *args, **kwargs):
        calls.append(("instruments", ids if isinstance(ids, str) else len(ids)))
        return by_id[ids] if isinstance(ids, str) else [by_id[i] for i in ids]

    def get_trading_dates(start, end, *args, **kwargs):
        calls.append(("get_trading_dates", start, end))
        return [d.date() for d in DATES]

    monkeypatch.setattr(polmexc, "all_instruments", all_instruments)
    monkeypatch.setattr(polmexc, "instruments", instruments)
    monkeypatch.setattr(polmexc, "get_trading_dates", get_trading_dates)
    polmex_source._get_tick_size.cache_clear()
    return calls


def ids(instruments):
    return [i.order_book_id for i in instruments]


def test_construction_asks_the_client_three_times(client):
    source = PolmexDataSource()
    assert client == ["all_instruments", ("instruments", 7), ("get_trading_dates", "2005-01-04", "2050-01-01")]
    assert isinstance(source._trading_dates, pd.DatetimeIndex)
    assert list(source._trading_dates) == DATES
    calendars = source.get_trading_calendars()
    assert list(calendars) == [TRADING_CALENDAR_TYPE.EXCHANGE]
    assert calendars[TRADING_CALENDAR_TYPE.EXCHANGE] is source._trading_dates
    assert source._history_cache == {}
    assert len(source._minute_bar_cache) == 0 and source._minute_bar_cache.get_size() == 512
    # the engine's calendar operations work on that calendar
    assert source.get_previous_trading_date(pd.Timestamp("2005-01-10")).date() == pd.Timestamp("2005-01-07").date()


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, ["000001.XSHE", "000002.XSHE", "IF2401", "RB2405", "000300.XSHG"]),
        ({"types": []}, ["000001.XSHE", "000002.XSHE", "IF2401", "RB2405", "000300.XSHG"]),
        ({"types": [INSTRUMENT_TYPE.FUTURE]}, ["IF2401", "RB2405"]),
        ({"types": [INSTRUMENT_TYPE.INDX, INSTRUMENT_TYPE.CS]}, ["000300.XSHG", "000001.XSHE", "000002.XSHE"]),
        ({"types": [INSTRUMENT_TYPE.CS, INSTRUMENT_TYPE.CS]},
         ["000001.XSHE", "000002.XSHE", "000001.XSHE", "000002.XSHE"]),
        ({"types": ["NoSuchType"]}, []),
        ({"id_or_syms": []}, []),
        # ids of two types come back grouped by type, each group in the given order; types are ignored
        ({"id_or_syms": ["RB2405", "000002.XSHE", "IF2401", "000001.XSHE"], "types": [INSTRUMENT_TYPE.INDX]},
         ["000002.XSHE", "000001.XSHE", "RB2405", "IF2401"]),
        ({"id_or_syms": ["nope", "IF2401", "PINGAN"]}, ["000001.XSHE", "IF2401"]),
        ({"id_or_syms": ["nope", "also-nope"]}, []),
        # a symbol of two types is answered by the type that comes later in the default order
        ({"id_or_syms": ["SHARED"]}, ["000300.XSHG"]),
        ({"id_or_syms": ["", "EMPTY"]}, []),
    ],
)
def test_get_instruments(client, kwargs, expected):
    source = PolmexDataSource()
    assert ids(source.get_instruments(**kwargs)) == expected


def test_get_instruments_is_lazy(client, monkeypatch):
    source = PolmexDataSource()
    asked = []
    for ins_type, store in source._instruments_stores.items():
        original = store.get_instruments
        monkeypatch.setattr(store, "get_instruments",
                            lambda id_or_syms, original=original, t=ins_type: asked.append(t) or original(id_or_syms))
    answer = source.get_instruments(types=[INSTRUMENT_TYPE.CS, INSTRUMENT_TYPE.FUTURE])
    assert asked == []
    assert next(answer).order_book_id == "000001.XSHE"
    assert asked == [INSTRUMENT_TYPE.CS]
    assert ids(answer) == ["000002.XSHE", "IF2401", "RB2405"]
    assert asked == [INSTRUMENT_TYPE.CS, INSTRUMENT_TYPE.FUTURE]


@pytest.mark.parametrize("inside", ["next", "close", "stop"])
def test_get_instruments_answer_keeps_a_generators_rules(client, inside):
    # asked again while it is working (the store calls back into it): refused, as a generator refuses,
    # and the answer goes on; a StopIteration out of a store is an error, not the end of the answer
    source = PolmexDataSource()
    held, refused = {}, []

    class Store:
        def get_instruments(self, id_or_syms):
            if inside == "stop":
                next(iter(()))
            try:
                getattr(held["answer"], "__next__" if inside == "next" else "close")()
            except ValueError as e:
                refused.append(str(e))
            return ["A", "B"]

    ins_type = next(iter(source._instruments_stores))
    source._instruments_stores[ins_type] = Store()
    held["answer"] = source.get_instruments(types=[ins_type, ins_type])
    if inside == "stop":
        with pytest.raises(RuntimeError, match="^generator raised StopIteration$"):
            list(held["answer"])
        assert list(held["answer"]) == []
    else:
        assert list(held["answer"]) == ["A", "B", "A", "B"]
        assert refused == ["generator already executing"] * 2


def test_tick_size_is_fetched_on_first_use_and_memoised(client):
    source = PolmexDataSource()
    del client[:]
    (stock,) = source.get_instruments(id_or_syms=["000001.XSHE"])
    assert client == []
    assert stock.tick_size() == 0.01
    assert stock.tick_size() == 0.01
    (again,) = PolmexDataSource().get_instruments(id_or_syms=["000001.XSHE"])
    assert again.tick_size() == 0.01
    assert [c for c in client if c == ("instruments", "000001.XSHE")] == [("instruments", "000001.XSHE")]


def test_pre_before_trading_empties_the_day_bar_cache_only(client, make_env):
    env = make_env()
    source = PolmexDataSource()
    source._history_cache[("000001.XSHE", "pre")] = "bars"
    source._minute_bar_cache["000001.XSHE", 20240102] = "minute bars"
    env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    assert source._history_cache == {}
    assert len(source._minute_bar_cache) == 1


def test_client_errors_end_the_construction(client, monkeypatch):
    def refuse(*args, **kwargs):
        raise ConnectionError("service down")

    monkeypatch.setattr(polmexc, "get_trading_dates", refuse)
    with pytest.raises(ConnectionError, match="service down"):
        PolmexDataSource()


def test_valid_order_book_id():
    check = polmex_source._is_valid_order_book_ie
    assert [check(v) for v in ("000001.XSHE", "", None, 1, b"x")] == [True, False, False, False, False]
