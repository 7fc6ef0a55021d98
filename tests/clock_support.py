"""What the tests of both paper-trading clocks share: the engine's calendar and instruments, the clock's
logger, the outside publisher and the way a test drives a clock through one cycle of messages.
Their fixtures (watchdog, sleeps, log, feed_client) are in conftest.py."""

import datetime
import json
import threading
import time

import pandas as pd
import polmexc
import pytest
import redis

from orvanta.const import TRADING_CALENDAR_TYPE
from orvanta.core.events import EVENT
from orvanta.interface import AbstractDataSource
from orvanta.model.instrument import Instrument

DT = datetime.datetime
STOCK_HOURS = "09:30-11:30,13:00-15:00"
INSTRUMENTS = {
    "000001.XSHE": ("CS", "XSHE", STOCK_HOURS),
    "600000.XSHG": ("CS", "XSHG", STOCK_HOURS),
    "000009.XSHE": ("CS", "XSHE", STOCK_HOURS),
    "IF2401": ("Future", "CFFEX", STOCK_HOURS),
    "RB2405": ("Future", "SHFE", "21:00-23:00,09:00-10:15,10:30-11:30,13:30-15:00"),
}


class CalendarSource(AbstractDataSource):
    """Weekdays as trading dates and the instruments above: what the clocks ask of the engine's data proxy."""

    def __init__(self, instruments=INSTRUMENTS):
        self._instruments = {
            oid: Instrument({"order_book_id": oid, "symbol": oid, "type": kind, "exchange": exchange,
                             "trading_hours": hours})
            for oid, (kind, exchange, hours) in instruments.items()}

    def get_trading_calendars(self):
        return {TRADING_CALENDAR_TYPE.EXCHANGE: pd.bdate_range("2023-12-01", "2024-03-29")}

    def get_instruments(self, id_or_syms=None, types=None):
        ids = self._instruments if id_or_syms is None else id_or_syms
        return [self._instruments[i] for i in ids if i in self._instruments]


@pytest.fixture
def hours(monkeypatch):
    """The data client's tick trading hours (of INSTRUMENTS, changeable), counting the questions per id."""
    from orvanta_mod_bellwarth_data.tick_paper_events import get_tick_trading_period

    asked = []
    answers = {oid: h for oid, (_, _, h) in INSTRUMENTS.items()}

    def get_trading_hours(order_book_id, frequency="1m"):
        assert frequency == "tick"
        asked.append(order_book_id)
        return answers.get(order_book_id)

    monkeypatch.setattr(polmexc, "get_trading_hours", get_trading_hours)
    get_tick_trading_period.cache_clear()
    yield answers, asked
    get_tick_trading_period.cache_clear()


class WarnLog:
    """The logger handed to a clock: it only ever warns."""

    def __init__(self):
        self.lines = []

    def warn(self, message):
        self.lines.append(message)


def pause(seconds=0.01):
    # time.sleep is replaced in these tests
    threading.Event().wait(seconds)


def record(date=20240105, time_=100000000, **fields):
    """A redis tick record; a field given as None is left out."""
    r = {"date": date, "time": time_, "last": 10.0, "volume": 1200, "open": 9.9, "high": 10.2, "low": 9.8,
         "limit_up": 10.9, "limit_down": 8.9}
    r.update(fields)
    return {k: v for k, v in r.items() if v is not None}


def tick(order_book_id, **fields):
    """A tick channel message: (channel, payload)."""
    return "tick_" + order_book_id, json.dumps(record(**fields))


def clock(text):
    """A market clock message: (channel, payload)."""
    return "market_event", text


class Feed:
    """The outside publisher's connection, able to see who listens."""

    def __init__(self, url):
        self.client = redis.Redis.from_url(url)

    def listeners(self, channel):
        return dict(self.client.pubsub_numsub(channel)).get(channel.encode(), 0)

    def subscribed(self, *order_book_ids):
        return all(self.listeners(c) > 0 for c in ["market_event"] + ["tick_" + i for i in order_book_ids])

    def subscriptions(self, exclude=()):
        """Channels subscribed per pub/sub connection (by client id), leaving out the given ids."""
        return {c["id"]: int(c["sub"]) for c in self.client.client_list()
                if int(c.get("sub", 0)) and c["id"] not in exclude}

    def wait_for(self, condition, deadline=10.0):
        end = time.monotonic() + deadline
        while True:
            try:
                if condition():
                    return
            except redis.ConnectionError:
                pass  # a server being restarted
            if time.monotonic() > end:
                raise AssertionError("the clock did not (un)subscribe in time")
            pause()

    def publish(self, *messages):
        """(channel, payload) pairs in one transaction: the clock finds the whole batch in a single drain."""
        with self.client.pipeline(transaction=True) as p:
            for channel, payload in messages:
                p.publish(channel, payload)
            p.execute()

    def publish_when(self, condition, *messages):
        def run():
            self.wait_for(condition)
            self.publish(*messages)

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread


class Driver:
    """Drives one kind of clock: a batch of messages is published while the clock is suspended, closed by a
    sentinel message of its own that gives a known event; the events before the sentinel are the batch's."""

    def __init__(self, feed, universe):
        self.feed = feed
        self.universe = list(universe)
        self.sentinels = 0

    def start(self, events):
        """The first event once the clock listens; the clock is then suspended inside a cycle."""
        thread = self.feed.publish_when(self.listening, self.sentinel())
        first = next(events)
        thread.join()
        assert self.is_sentinel(first, self.sentinels)

    def cycle(self, events, *messages):
        self.feed.publish(*messages, self.sentinel())
        out = []
        for event in events:
            if self.is_sentinel(event, self.sentinels):
                return out
            out.append(event)


class ClockDriver(Driver):
    """The bar-level clock: its sentinel is an open-auction message, which always gives its event."""

    def listening(self):
        return self.feed.subscribed()

    def sentinel(self):
        self.sentinels += 1
        return self.last_sentinel()

    def last_sentinel(self):
        return clock(f"open_auction 2024-01-05T09:26:00.{self.sentinels:06d}")

    @staticmethod
    def is_sentinel(event, n):
        return event.event_type == EVENT.OPEN_AUCTION and event.calendar_dt == DT(2024, 1, 5, 9, 26, 0, n)


class TickDriver(Driver):
    """The tick-level clock: its sentinel is a tick of the last instrument of the universe."""

    def listening(self):
        return self.feed.subscribed(*self.universe)

    def sentinel(self):
        self.sentinels += 1
        return tick(self.universe[-1], seq=self.sentinels)

    def is_sentinel(self, event, n):
        return (event.event_type == EVENT.TICK and event.tick.order_book_id == self.universe[-1]
                and event.tick["seq"] == n)
