"""The tick clock's handling of ticks, against the same clock written in plain Python and a bare redis-py read
loop, fed by publishers.

    python bench/bench_tick_clock.py [--quick] [--rate N] [--light N] [--flood N] [--seconds S] [--rounds K]

Starts redis-server on a free loopback port and publisher processes that send realistic tick records (about
600 bytes of JSON, five quote levels a side) round robin on 300 tick channels, one per stock. Three readers
listen at the same time, each on 300 channels of its own (a universe of its own, names of the same length):
TickPtEventSource (C++), a plain-Python clock of the same behaviour (redis-py drains, json.loads, datetime,
dict edits, an lru_cache(128) of trading periods, the same engine calls) and a bare loop of redis-py
`get_message` calls, made as the clocks' drains make them, that does nothing with what it reads. They take
turns: in each round the publishers send to one reader's channels only, and the rounds go round the readers,
so that a busy moment of the machine lands on all of them alike. Each clock subscribes and reads its 300
confirmations (each one ends a drain, so that takes 300 cycles) before the publishers first send to it; then
each reader has one round of warm-up.

Ticks are conflated: of the messages a channel received since the previous cycle only the newest becomes a
TICK event, and each cycle begins with a poll of the clock channel that waits 10 ms when it is silent. A
drain ends at the first empty poll or after 50 ms of reading, so a clock slower than its feed still ends its
cycles and hands out each channel's newest message. So the figures keep apart
  - drained: messages read from Redis (every one read, checked as UTF-8 and conflated);
  - TICK events handed out (the newest message of each channel decoded, stamped, tested and built);
and split the time into the clock's own work, redis-py reads, the engine's calls (get_trading_dt,
instruments) and the idle 10 ms polls. "One tick handled" is the time of a request served without reading
Redis, one message turned into its event, engine calls excluded: the median of such requests. Every reader
reads through the same redis-py `get_message`, wrapped here to count the messages and time the reads.

Runs, each in rounds that alternate between the readers:
  - flood: in each round the publishers send a batch of messages to one reader as fast as they can, and then
    the reader reads the whole batch: more than it can read at once (reading capacity), with only
    redis-server running beside it. A round of a clock counts its whole cycles (from one poll of the clock
    channel to the last one before the end of the batch); one of the bare loop, from its first read to its
    last message. A reader's figure is its best round.
  - paced at 30,000 messages a second, and light (10,000/s, which both clocks follow with one message per
    event): the two clocks only, each round a short warm-up and a measured second; a clock's figures are
    over all its measured seconds.
Targets: under the flood the C++ clock drains at least 0.7x the messages a second of the bare `get_message`
loop, and hands out at least one TICK event per channel every 100 ms (over all its flood rounds). The paced
run at 30,000/s is shown without a target: whether a clock keeps up with a fixed rate follows the machine as
much as the clock. All of it runs in three processes one after the other, each with its own redis-server;
a reader's figures are over the rounds of all three. Exits 1 when a target is missed.

The engine is the stand-in's Environment and data proxy, with get_trading_dt memoised per calendar date (the
stand-in's own searches the calendar with pandas on every call, ~70 us here; an engine keeps that in a memo);
the data client's get_trading_hours answers from a dict.
"""

import argparse
import datetime
import functools
import json
import multiprocessing
import random
import shutil
import statistics
import sys
import tempfile
import threading
import time

import pandas as pd
import polmexc
import redis
import redis.client

from orvanta.const import TRADING_CALENDAR_TYPE
from orvanta.core.events import EVENT, Event
from orvanta.data.data_proxy import DataProxy
from orvanta.environment import Environment
from orvanta.interface import AbstractDataSource
from orvanta.model.instrument import Instrument
from orvanta.model.tick import TickObject
from orvanta.utils.datetime_func import convert_ms_int_to_datetime
from orvanta.utils.logger import system_log
from orvanta.utils.trading_period import TimeRange, get_trading_period, is_night_trading, is_trading

from orvanta_mod_bellwarth_data.tick_paper_events import TickPtEventSource

from _redis_server import start_server, stop_process
from _targets import target as target_row
from _timing import each_process, is_worker, worker

RATE = 30_000  # tick messages a second of the paced run shown without a target
BARE_TARGET = 0.7  # messages a second under the flood, C++ clock over the bare get_message loop
FLOOD_TARGET = 0.1  # seconds: under a flood, each channel's TICK events come at least this often
DRAIN_BUDGET = 0.05  # seconds of reading after which a drain ends, as in the C++ clock
CLOCK_WAIT = 0.01  # seconds a clock's poll of the clock channel waits, at the start of each cycle
HOURS = "09:30-11:30,13:00-15:00"
READERS = ("C++", "Python", "bare")


def universe(k):
    """The 300 stocks of reader k: codes of the same length for every reader."""
    return [f"{600000 + 1000 * k + i:06d}.XSHG" for i in range(150)] + \
        [f"{1000 * k + i + 1:06d}.XSHE" for i in range(150)]


UNIVERSES = [universe(k) for k in range(len(READERS))]


# ------------------------------------------------------------------------------------------- publishers

def tick_records(order_book_id, rng, count):
    """Payloads of one instrument: a random walk through the morning, five quote levels a side."""
    price = rng.uniform(5, 80)
    volume, turnover = 0, 0.0
    out = []
    for i in range(count):
        ms = (10 * 3600 + 60 * rng.randint(0, 59) + rng.randint(0, 59)) * 1000 + rng.choice((0, 500))
        hh, rest = divmod(ms // 1000, 3600)
        mm, ss = divmod(rest, 60)
        t = hh * 10000000 + mm * 100000 + ss * 1000 + ms % 1000
        price = round(max(0.5, price + rng.uniform(-0.05, 0.05)), 2)
        lot = rng.randint(1, 500) * 100
        volume += lot
        turnover += lot * price
        out.append(json.dumps({
            "order_book_id": order_book_id, "date": 20240105, "time": t, "datetime": 20240105000000000 + t,
            "trading_date": 20240105, "open": 10.0, "high": round(price * 1.01, 2), "low": round(price * 0.99, 2),
            "last": price, "prev_close": 10.0, "volume": volume, "total_turnover": round(turnover, 2),
            "open_interest": 0, "limit_up": 11.0, "limit_down": 9.0, "num_trades": i,
            "ask": [round(price + 0.01 * k, 2) for k in range(1, 6)],
            "bid": [round(price - 0.01 * k, 2) for k in range(5)],
            "ask_vol": [rng.randint(1, 900) * 100 for _ in range(5)],
            "bid_vol": [rng.randint(1, 900) * 100 for _ in range(5)],
        }).encode())
    return out


PUBLISHERS = 4  # processes; together they send faster than any reader here reads
PUBLISHER_RATE = 20_000  # what one publisher sends comfortably paced; a paced feed uses no more than it needs
STEP = 0.005  # seconds: a paced publisher sends its messages in pipelines of this much time
BATCH = 500  # messages a pipeline of an unpaced publisher


def publish(port, k, control, sent, stop):
    """Sends what `control` asks: [round, reader, publishers taking part, messages a second each (0: as fast
    as it can), messages each (0: until the round changes)], round robin over the reader's tick channels."""
    rng = random.Random(97 * k)
    payloads = [[tick_records(oid, rng, 8) for oid in ids] for ids in UNIVERSES]
    channels = [["tick_" + oid for oid in ids] for ids in UNIVERSES]
    client = redis.Redis(port=port)
    done = 0
    i = 97 * k
    while not stop.is_set():
        with control.get_lock():
            round_, reader, taking_part, rate, quota = control[:]
        if round_ == done or reader < 0 or k >= taking_part:
            time.sleep(0.001)
            continue
        done = round_
        reader, quota = int(reader), int(quota)
        names, texts = channels[reader], payloads[reader]
        per_step = max(1, int(rate * STEP)) if rate else BATCH
        count, start = 0, time.perf_counter()
        while control[0] == round_ and not stop.is_set() and (not quota or count < quota):
            n = per_step if not quota else min(per_step, quota - count)
            pipe = client.pipeline(transaction=False)
            for _ in range(n):
                c = i % len(names)
                pipe.publish(names[c], texts[c][(i // len(names)) % 8])
                i += 1
            pipe.execute()
            count += n
            sent.value += n
            if rate:
                ahead = start + count / rate - time.perf_counter()
                if ahead > 0:
                    time.sleep(ahead)


class Publishers:
    """The publisher processes; `send` points them at one reader's channels."""

    def __init__(self, port):
        context = multiprocessing.get_context("fork")
        self.control = context.Array("d", [0, -1, 0, 0, 0])
        self.sent = [context.Value("q", 0, lock=False) for _ in range(PUBLISHERS)]
        self.stop_event = context.Event()
        self.procs = [context.Process(target=publish, args=(port, k, self.control, self.sent[k], self.stop_event),
                                      daemon=True) for k in range(PUBLISHERS)]
        for proc in self.procs:
            proc.start()

    def send(self, reader, rate=0, messages=0):
        """`rate` messages a second in all (0: as fast as they can), `messages` in all (0: until `pause`);
        answers the messages that will be sent."""
        # paced, only as many publishers as the rate needs: at a light rate a channel's messages then come
        # from one publisher, spaced out
        n = -(-rate // PUBLISHER_RATE) if rate else PUBLISHERS
        with self.control.get_lock():
            self.control[1:] = [reader, n, rate / n, -(-messages // n)]
            self.control[0] += 1
        return -(-messages // n) * n

    def pause(self):
        with self.control.get_lock():
            self.control[1] = -1
            self.control[0] += 1

    def total_sent(self):
        return sum(v.value for v in self.sent)

    def close(self):
        self.stop_event.set()
        for proc in self.procs:
            proc.join(10)


def start_when_subscribed(port, ids, start):
    """Calls `start` once a clock listens on every one of its channels and has had the time to read the
    confirmations, one a cycle."""

    def run():
        client = redis.Redis(port=port)
        channels = ["tick_" + oid for oid in ids]
        while not all(n for _, n in client.pubsub_numsub(*channels)):
            time.sleep(0.05)
        time.sleep(len(ids) * 0.011 + 0.5)
        start()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


# ------------------------------------------------------------------------------------------- engine

class Source(AbstractDataSource):
    def __init__(self):
        self.instruments = {oid: Instrument({"order_book_id": oid, "symbol": oid, "type": "CS",
                                             "exchange": oid[-4:], "trading_hours": HOURS})
                            for ids in UNIVERSES for oid in ids}

    def get_trading_calendars(self):
        return {TRADING_CALENDAR_TYPE.EXCHANGE: pd.bdate_range("2023-12-01", "2024-03-29")}

    def get_instruments(self, id_or_syms=None, types=None):
        ids = self.instruments if id_or_syms is None else id_or_syms
        return [self.instruments[i] for i in ids if i in self.instruments]


class Stalled(Exception):
    """Raised from a Redis read when a round outlasts its deadline: a reader that stopped reading."""


class Tally:
    """What a reader did inside the measured part of its rounds."""
    SUMS = ("redis", "idle", "engine", "drained", "polls", "events")

    def __init__(self):
        self.wall = self.redis = self.idle = self.engine = 0.0
        self.drained = self.polls = self.events = self.sent = 0
        self.handling = []  # seconds of each request served without reading Redis
        self.start = self.last = None
        self.cycles = []  # (time, sums) at each poll of the clock channel: where a clock's cycle begins

    def between(self, a, b):
        """What happened from cycle start a to cycle start b."""
        out = Tally()
        (ta, sa), (tb, sb) = self.cycles[a], self.cycles[b]
        out.wall = tb - ta
        for name, x, y in zip(self.SUMS, sa, sb):
            setattr(out, name, y - x)
        out.handling = self.handling
        return out


class Window:
    """The tally that reads are counted in, from `start` on; none between rounds."""
    tally = None
    start = float("inf")
    deadline = float("inf")


def counted_get_message(original):
    def get_message(self, ignore_subscribe_messages=False, timeout=0.0):
        t = time.perf_counter()
        if t >= Window.deadline:
            raise Stalled()
        tally = Window.tally
        if tally is not None and timeout == CLOCK_WAIT:
            tally.cycles.append((t, [getattr(tally, name) for name in Tally.SUMS]))
        message = original(self, ignore_subscribe_messages, timeout)
        if tally is not None and t >= Window.start:
            now = time.perf_counter()
            tally.polls += 1
            if message is None and timeout:
                tally.idle += now - t
            else:
                tally.redis += now - t
            if message is not None:
                tally.drained += 1
                tally.last = now
        return message

    return get_message


class TimedProxy(DataProxy):
    """The stand-in's proxy, its trading date memoised per calendar date; engine time is recorded."""

    @functools.lru_cache(maxsize=None)
    def _trading_date(self, day, night):
        return DataProxy.get_trading_dt(self, datetime.datetime.combine(day, datetime.time(21 if night else 10))).date()

    def get_trading_dt(self, calendar_dt):
        t = time.perf_counter()
        hour = calendar_dt.hour
        day = self._trading_date(calendar_dt.date(), hour >= 20 or hour < 4)
        answer = datetime.datetime.combine(day, calendar_dt.time())
        if Window.tally is not None and t >= Window.start:
            Window.tally.engine += time.perf_counter() - t
        return answer

    def instruments(self, sym_or_ids):
        t = time.perf_counter()
        answer = DataProxy.instruments(self, sym_or_ids)
        if Window.tally is not None and t >= Window.start:
            Window.tally.engine += time.perf_counter() - t
        return answer


def make_env(ids, source):
    env = Environment({"base": {"frequency": "tick", "run_type": "PAPER_TRADING"}})
    env.set_data_source(source)
    env.data_proxy = TimedProxy(source)
    env.update_universe(ids)
    return env


# ------------------------------------------------------------------------------------------- Python clock

QUOTE_KEYS = (("asks", "ask"), ("bids", "bid"), ("ask_vols", "ask_vol"), ("bid_vols", "bid_vol"))
CLOSE_START, CLOSE_END = datetime.time(14, 57), datetime.time(15, 0)


@functools.lru_cache(maxsize=128)
def py_tick_trading_period(order_book_id):
    periods = []
    for piece in polmexc.get_trading_hours(order_book_id, frequency="tick").replace("-", ":").split(","):
        sh, sm, eh, em = (int(x) for x in piece.split(":"))
        start, end = datetime.time(sh, sm), datetime.time(eh, em)
        if start > end:
            periods += [TimeRange(start, datetime.time(23, 59)), TimeRange(datetime.time(0, 0), end)]
        else:
            periods.append(TimeRange(start, end))
    return periods


def py_tick_datetime(date, time_):
    year, rest = divmod(date, 10000)
    month, day = divmod(rest, 100)
    hour, rest = divmod(time_, 10000000)
    minute, rest = divmod(rest, 100000)
    second, ms = divmod(rest, 1000)
    return datetime.datetime(year, month, day, hour, minute, second, ms * 1000)


class PyTickClock:
    """The tick clock's behaviour in plain Python (clock messages are drained, none is published here)."""

    def __init__(self, url):
        self._redis = redis.from_url(url)
        self._env = Environment.get_instance()
        self._trading_period = get_trading_period(self._env.get_universe(), self._env.config.base.accounts)
        self._need_night_trading = is_night_trading(self._env.get_universe())

    def events(self):
        debug = system_log.isEnabledFor(10)

        def drain(ps, first_timeout):
            msg = ps.get_message(ignore_subscribe_messages=True, timeout=first_timeout)
            until = time.monotonic() + DRAIN_BUDGET
            while msg is not None:
                if debug:
                    system_log.debug("redis msg {}".format(msg))
                yield msg
                if time.monotonic() >= until:
                    return
                msg = ps.get_message(ignore_subscribe_messages=True)

        bar_ps = self._redis.pubsub()
        bar_ps.subscribe("market_event")
        tick_ps = self._redis.pubsub()
        origin = self._env.get_universe()
        for oid in self._env.get_universe():
            tick_ps.subscribe("tick_{}".format(oid))
        should_get_tick = bool(origin)
        while True:
            bar_events = [m["data"].decode("utf-8") for m in drain(bar_ps, CLOCK_WAIT)]
            assert not bar_events
            ticks = {}
            if should_get_tick:
                for m in drain(tick_ps, 0.1):
                    ticks.setdefault(m["channel"].decode("utf-8"), []).append(m["data"].decode("utf-8"))
            for channel, texts in ticks.items():
                event = self._handle(channel, texts[-1])
                if event is not None:
                    yield event
            new = self._env.get_universe()
            should_get_tick = len(new) > 0
            for oid in origin - new:
                tick_ps.unsubscribe("tick_{}".format(oid))
            for oid in new - origin:
                tick_ps.subscribe("tick_{}".format(oid))
            origin = new

    @staticmethod
    def _handle(channel, text):
        order_book_id = channel[5:]
        tick_dict = json.loads(text)
        if "date" in tick_dict and "time" in tick_dict:
            calendar_dt = py_tick_datetime(tick_dict["date"], tick_dict["time"])
        else:
            calendar_dt = convert_ms_int_to_datetime(tick_dict["datetime"])
        data_proxy = Environment.get_instance().data_proxy
        trading_dt = data_proxy.get_trading_dt(calendar_dt)
        if not is_trading(calendar_dt, py_tick_trading_period(order_book_id)):
            return None
        if order_book_id.endswith((".XSHE", ".XSHG")) and CLOSE_START <= calendar_dt.time() <= CLOSE_END:
            return None
        tick_dict["datetime"] = calendar_dt
        for plural, singular in QUOTE_KEYS:
            if plural not in tick_dict:
                tick_dict[plural] = tick_dict[singular] if singular in tick_dict else []
        return Event(EVENT.TICK, calendar_dt=calendar_dt, trading_dt=trading_dt,
                     tick=TickObject(data_proxy.instruments(order_book_id), tick_dict))


# ------------------------------------------------------------------------------------------- readers

class Clock:
    """A clock as a reader: each step asks it for its next event."""

    def __init__(self, events):
        self.events = events

    def step(self, tally, counting):
        polls, engine = tally.polls, tally.engine
        t = time.perf_counter()
        next(self.events)
        if counting:
            tally.events += 1
            if tally.polls == polls:
                # a request served without reading Redis: one tick handled, nothing else
                tally.handling.append(time.perf_counter() - t - (tally.engine - engine))

    def read(self, tally, messages, counted):
        while tally.drained < messages:
            self.step(tally, counted)


class BareLoop:
    """redis-py's get_message in a loop, called as the clocks' drains call it, on a subscriber of the reader's
    channels; nothing is done with what it reads."""

    def __init__(self, url, ids):
        self.ps = redis.Redis.from_url(url).pubsub()
        self.ps.subscribe(*("tick_" + oid for oid in ids))
        confirmed = 0
        while confirmed < len(ids):
            if self.ps.get_message(timeout=1.0) is not None:
                confirmed += 1

    def read(self, tally, messages, counted):
        get_message = self.ps.get_message
        while tally.drained < messages:
            get_message(ignore_subscribe_messages=True)


def counting(deadline, start=None):
    """Counts reads into a new tally from now (or `start`) until the block ends."""
    tally = Tally()
    now = time.perf_counter()
    tally.start = now if start is None else start
    Window.tally, Window.start, Window.deadline = tally, tally.start, now + deadline
    return tally


def stop_counting():
    Window.tally, Window.start, Window.deadline = None, float("inf"), float("inf")


def flood_round(publishers, reader, k, messages, deadline, counted=True):
    """One batch of `messages` sent to reader k as fast as the publishers can, then read whole: the reader
    meets a backlog, and only redis-server runs beside it while it reads."""
    before = publishers.total_sent()
    messages = publishers.send(k, 0, messages)
    end = time.perf_counter() + deadline
    while publishers.total_sent() < before + messages:
        if time.perf_counter() > end:
            raise Stalled()
        time.sleep(0.001)
    publishers.pause()
    tally = counting(deadline)
    try:
        reader.read(tally, messages, counted)
    finally:
        stop_counting()
    if len(tally.cycles) >= 2:
        # a clock: its whole cycles only, each a wait, a drain and its events (the last drain, cut short by
        # the end of the batch, would count a cycle's wait and events for part of a drain's reading)
        return tally.between(0, -1)
    tally.wall = tally.last - tally.start
    return tally


def first_batch(publishers, port, reader, k, messages, deadline):
    """A clock subscribes on its first request, reading the confirmations one a cycle; the publishers send it
    a first batch once it is done, which it reads whole."""
    tally = counting(deadline)
    try:
        start_when_subscribed(port, UNIVERSES[k], lambda: publishers.send(k, 0, messages))
        reader.read(tally, messages, False)
    finally:
        stop_counting()
        publishers.pause()


def paced_round(publishers, reader, k, rate, warmup, seconds, deadline):
    """A paced feed to reader k: `warmup` seconds, then `seconds` counted."""
    tally = counting(deadline + warmup + seconds, time.perf_counter() + warmup)
    end = tally.start + seconds
    try:
        publishers.send(k, rate)
        sent0 = None
        while True:
            t = time.perf_counter()
            if t >= end:
                break
            if t >= tally.start and sent0 is None:
                sent0 = publishers.total_sent()
            reader.step(tally, t >= tally.start)
        tally.sent = publishers.total_sent() - (sent0 if sent0 is not None else publishers.total_sent())
        tally.wall = time.perf_counter() - tally.start
    finally:
        stop_counting()
        publishers.pause()
    return tally


def total(tallies):
    """The tallies of a reader's rounds as one."""
    out = Tally()
    for t in tallies:
        for name in ("wall", "redis", "idle", "engine", "drained", "polls", "events", "sent", "handling"):
            setattr(out, name, getattr(out, name) + getattr(t, name))
    return out


# ------------------------------------------------------------------------------------------- report

def report(name, r, rate_of_best=None):
    w = r.wall
    kept_up = r.drained >= 0.99 * r.sent
    head = (f"  {name:<7} drained {r.drained / w:>8,.0f}/s" if rate_of_best else
            f"  {name:<7} published {r.sent / w:>8,.0f}/s  drained {r.drained / w:>8,.0f}/s "
            f"({'kept up' if kept_up else 'fell behind'})")
    if r.events:
        head += f"  TICK events {r.events / w:>6,.0f}/s ({r.drained / r.events:.1f} messages per event)"
    print(head)
    if r.events:
        print(f"  {'':<7} time: clock's own {(w - r.redis - r.idle - r.engine) / w:5.1%}, redis-py reads "
              f"{r.redis / w:5.1%}, engine calls {r.engine / w:5.1%}, idle 10 ms polls {r.idle / w:5.1%}"
              + (f";  one tick handled into its event: {statistics.median(r.handling) * 1e6:.2f} us (median, "
                 f"engine calls excluded)" if r.handling else ""))


FIELDS = ("wall", "redis", "idle", "engine", "drained", "polls", "events", "sent", "handling")


def as_dict(tally):
    return {name: getattr(tally, name) for name in FIELDS}


def as_tally(fields):
    tally = Tally()
    for name, value in fields.items():
        setattr(tally, name, value)
    return tally


def measure(args, rounds, paced_rounds, seconds):
    """{"flood": {reader: [tally of each round]}, "paced": {run + " " + reader: [...]}}, tallies as dicts."""
    warmup = 0.3
    deadline = 60.0
    polmexc.get_trading_hours = lambda order_book_id, frequency="1m": HOURS
    redis.client.PubSub.get_message = counted_get_message(redis.client.PubSub.get_message)

    workdir = tempfile.mkdtemp(prefix="bench_tick_clock_")
    # no output limit for subscribers: a reader that falls behind is measured, not disconnected
    server, port = start_server(workdir, "--client-output-buffer-limit", "pubsub 0 0 0")
    url = f"redis://127.0.0.1:{port}/0"
    publishers = None
    flood = {name: [] for name in READERS}
    paced = {f"{run} {name}": [] for run in ("paced", "light") for name in READERS[:2]}
    try:
        publishers = Publishers(port)
        source = Source()
        make_env(UNIVERSES[0], source)
        native = TickPtEventSource(url, system_log).events(None, None, "tick")
        make_env(UNIVERSES[1], source)
        python = PyTickClock(url).events()
        readers = [Clock(native), Clock(python), BareLoop(url, UNIVERSES[2])]

        for k in (0, 1):
            first_batch(publishers, port, readers[k], k, args.flood, deadline)
        for k in range(len(READERS)):  # warm-up
            flood_round(publishers, readers[k], k, args.flood, deadline, counted=False)

        for _ in range(rounds):
            for k, name in enumerate(READERS):
                flood[name].append(as_dict(flood_round(publishers, readers[k], k, args.flood, deadline)))
        for run, rate in (("paced", args.rate), ("light", args.light)):
            for _ in range(paced_rounds):
                for k, name in enumerate(READERS[:2]):
                    paced[f"{run} {name}"].append(
                        as_dict(paced_round(publishers, readers[k], k, rate, warmup, seconds, deadline)))
    finally:
        if publishers is not None:
            publishers.close()
        stop_process(server)
        shutil.rmtree(workdir, ignore_errors=True)
    return {"flood": flood, "paced": paced}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rate", type=int, default=RATE, help="messages published a second in the paced run")
    parser.add_argument("--light", type=int, default=10_000, help="messages published a second in the light run")
    parser.add_argument("--flood", type=int, default=20_000, help="messages of a flood round")
    parser.add_argument("--seconds", type=float, default=None, help="measured seconds of a paced round")
    parser.add_argument("--rounds", type=int, default=None, help="flood rounds of each reader in each process")
    args = parser.parse_args()
    seconds = args.seconds or (0.5 if args.quick else 1.0)
    rounds = args.rounds or (4 if args.quick else 16)
    paced_rounds = 2
    if is_worker():
        worker(lambda: measure(args, rounds, paced_rounds, seconds))
        return 0
    # Three processes one after the other, each with its own redis-server and its readers placed anew on the
    # processors: within one process a reader's best round can stay 15% off its best in another (the same
    # clock drained 64,800/s in one run and 73,500/s in the next), which the best over three evens out.
    answers = [measure(args, rounds, paced_rounds, seconds)] if args.quick else each_process(3)
    flood = {name: [as_tally(t) for a in answers for t in a["flood"][name]] for name in READERS}
    paced = {(run, name): [as_tally(t) for a in answers for t in a["paced"][f"{run} {name}"]]
             for run in ("paced", "light") for name in READERS[:2]}
    processes = len(answers)
    rounds *= processes
    paced_rounds *= processes

    best = {name: max(flood[name], key=lambda r: r.drained / r.wall) for name in READERS}

    def drained(r):
        return r.drained / r.wall

    print("tick clock: 300 instruments a reader, one tick channel each, ticks conflated per cycle; rounds "
          "alternate between the readers")
    for run, rate in (("paced", args.rate), ("light", args.light)):
        print(f"publisher paced at {rate:,} messages/s{' (both clocks keep up)' if run == 'light' else ''}, "
              f"{paced_rounds} rounds of {seconds:g} s measured a clock:")
        for name in READERS[:2]:
            report(name, total(paced[run, name]))
    print(f"flood: {rounds} rounds a reader of {args.flood:,} messages each, sent before the reader reads them "
          f"(reading capacity), the best round of each:")
    for name in READERS:
        report(name, best[name], rate_of_best=True)

    def handling(name):  # the best round's median
        return min(statistics.median(r.handling) for r in paced["light", name])

    def events(name):
        return max(r.events / r.wall for r in paced["light", name])

    print(f"ratio C++/Python (best rounds): messages drained at capacity "
          f"{drained(best['C++']) / drained(best['Python']):.2f}x; one tick handled into its event "
          f"{handling('Python') / handling('C++'):.2f}x faster; TICK events at {args.light:,}/s "
          f"{events('C++') / events('Python'):.2f}x")
    native_rate = total(paced["paced", "C++"])
    print(f"at {args.rate:,}/s the C++ clock drained {native_rate.drained / native_rate.wall:,.0f}/s "
          f"({native_rate.events / native_rate.wall:,.0f} TICK events/s; no target: it follows the machine)")

    ratio = drained(best["C++"]) / drained(best["bare"])
    ok = ratio >= BARE_TARGET
    print(f"target: under the flood the C++ clock drains at least {BARE_TARGET}x the messages a second of a bare "
          f"get_message loop: {'met' if ok else 'MISSED'} ({ratio:.2f}x: {drained(best['C++']):,.0f}/s against "
          f"{drained(best['bare']):,.0f}/s)")
    # over every flood round of the clock: a pace it keeps, not its best
    events_rate = sum(r.events for r in flood["C++"]) / sum(r.wall for r in flood["C++"])
    per_channel = events_rate / len(UNIVERSES[0]) * FLOOD_TARGET
    flood_ok = per_channel >= 1.0
    print(f"target: under the flood, at least one TICK event per channel every {FLOOD_TARGET * 1000:.0f} ms: "
          f"{'met' if flood_ok else 'MISSED'} ({per_channel:.2f} per channel per {FLOOD_TARGET * 1000:.0f} ms, "
          f"{events_rate:,.0f} TICK events/s over all its flood rounds)")
    target_row("messages drained under a flood, over a bare get_message loop", f"{ratio:.2f}x",
               f">= {BARE_TARGET}x", ok)
    target_row("TICK events under a flood", f"{per_channel:.2f}", ">= 1 per channel per 100 ms", flood_ok)
    return 0 if ok and flood_ok else 1


if __name__ == "__main__":
    sys.exit(main())
