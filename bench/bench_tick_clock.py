"""The tick clock's handling of ticks, against the same clock written in plain Python, fed by publishers.

    python bench/bench_tick_clock.py [--quick] [--rate N] [--light N] [--flood N] [--seconds S]

Starts redis-server on a free loopback port and publisher processes that send realistic tick records (about
600 bytes of JSON, five quote levels a side) round robin on the 300 tick channels of a universe of 300
stocks, paced at a given number of messages a second. Each clock runs in turn on the same feed:
TickPtEventSource (C++) and a plain-Python clock of the same behaviour (redis-py drains, json.loads,
datetime, dict edits, an lru_cache(128) of trading periods, the same engine calls). The publishers start
once the clock has subscribed every channel and read the 300 confirmations (each one ends a drain, so that
takes 300 cycles); then one second of warm-up, then the measured window.

Ticks are conflated: of the messages a channel received since the previous cycle only the newest becomes a
TICK event, and each cycle begins with a poll of the clock channel that waits 10 ms when it is silent. A
drain ends at the first empty poll or after 20 ms of reading, so a clock slower than its feed still ends its
cycles and hands out each channel's newest message. So the figures keep apart
  - drained: messages read from Redis (every one read, checked as UTF-8 and conflated);
  - TICK events handed out (the newest message of each channel decoded, stamped, tested and built);
and split the time into the clock's own work, redis-py reads, the engine's calls (get_trading_dt,
instruments) and the idle 10 ms polls. "One tick handled" is the time of a request served without reading
Redis: one message turned into its event, engine calls excluded.

Runs: the target rate (30,000 messages a second), a light rate both clocks follow with one message per
event, and a flood beyond both clocks (reading capacity). Targets: the C++ clock handles 30,000 tick
messages a second, i.e. keeps up with the paced feed and hands out TICK events; and under the flood it
still hands out at least one TICK event per channel every 100 ms. Exits 1 when one is missed.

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

from orvanta_mod_bellwarth_data.tick_paper_events import TickPtEventSource, get_tick_trading_period

from _redis_server import start_server, stop_process
from _targets import target as target_row

TARGET = 30_000  # tick messages a second that the C++ clock keeps up with
FLOOD_TARGET = 0.1  # seconds: under a flood, each channel's TICK events come at least this often
DRAIN_BUDGET = 0.02  # seconds of reading after which a drain ends, as in the C++ clock
HOURS = "09:30-11:30,13:00-15:00"
IDS = [f"{600000 + i:06d}.XSHG" for i in range(150)] + [f"{i + 1:06d}.XSHE" for i in range(150)]


# ------------------------------------------------------------------------------------------- publisher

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


PUBLISHER_RATE = 20_000  # what one publisher process sends comfortably; more processes flood harder


def publish(port, rate, offset, published, stop):
    """Publishes round robin over the tick channels, `rate` messages a second in 5 ms steps."""
    rng = random.Random(offset)
    payloads = {oid: tick_records(oid, rng, 8) for oid in IDS}
    channels = ["tick_" + oid for oid in IDS]
    client = redis.Redis(port=port)
    step, per_step = 0.005, max(1, int(rate * 0.005))
    i, start = 0, time.perf_counter()
    while not stop.is_set():
        pipe = client.pipeline(transaction=False)
        for _ in range(per_step):
            k = (i + offset) % len(IDS)
            pipe.publish(channels[k], payloads[IDS[k]][(i // len(IDS)) % 8])
            i += 1
        pipe.execute()
        published.value = i
        ahead = start + (i // per_step) * step - time.perf_counter()
        if ahead > 0:
            time.sleep(ahead)


class Publishers:
    """Enough publisher processes for the rate, started once the clock listens on every tick channel."""

    def __init__(self, port, rate):
        self.port, self.rate = port, rate
        n = -(-rate // PUBLISHER_RATE)
        context = multiprocessing.get_context("fork")
        self.counts = [context.Value("q", 0) for _ in range(n)]
        self.stop = context.Event()
        self.procs = [context.Process(target=publish, args=(port, rate / n, 97 * k, self.counts[k], self.stop),
                                      daemon=True) for k in range(n)]

    def sent(self):
        return sum(c.value for c in self.counts)

    def start_when_subscribed(self, on_start):
        def run():
            client = redis.Redis(port=self.port)
            channels = ["tick_" + oid for oid in IDS]
            while not all(n for _, n in client.pubsub_numsub(*channels)):
                time.sleep(0.05)
            # one confirmation a cycle ends each of the clock's first drains: let them pass first
            time.sleep(len(IDS) * 0.011 + 0.5)
            for proc in self.procs:
                proc.start()
            on_start()

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread

    def close(self):
        self.stop.set()
        for proc in self.procs:
            if proc.pid is not None:
                proc.join(10)


# ------------------------------------------------------------------------------------------- engine

class Source(AbstractDataSource):
    def __init__(self):
        self.instruments = {oid: Instrument({"order_book_id": oid, "symbol": oid, "type": "CS",
                                             "exchange": oid[-4:], "trading_hours": HOURS}) for oid in IDS}

    def get_trading_calendars(self):
        return {TRADING_CALENDAR_TYPE.EXCHANGE: pd.bdate_range("2023-12-01", "2024-03-29")}

    def get_instruments(self, id_or_syms=None, types=None):
        ids = self.instruments if id_or_syms is None else id_or_syms
        return [self.instruments[i] for i in ids if i in self.instruments]


class StopBench(Exception):
    """Raised from a Redis read once the measured window is over: a drain that never finds the channels
    empty (a clock slower than the publisher) still ends, and so does the clock."""


class Timings:
    """What happened inside the measured window [start, end)."""

    def __init__(self):
        self.arm(float("inf"), float("inf"), None)

    def arm(self, start, end, published):
        self.start, self.end, self.published = start, end, published
        self.redis = self.idle = self.engine = 0.0
        self.drained = self.polls = 0
        self.sent0 = self.sent1 = None

    def inside(self, t):
        if t < self.start:
            return False
        if self.sent0 is None:
            self.sent0 = self.published.sent()
        return True


TIMES = Timings()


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
        if TIMES.inside(t):
            TIMES.engine += time.perf_counter() - t
        return answer

    def instruments(self, sym_or_ids):
        t = time.perf_counter()
        answer = DataProxy.instruments(self, sym_or_ids)
        if TIMES.inside(t):
            TIMES.engine += time.perf_counter() - t
        return answer


def timed_get_message(original):
    def get_message(self, ignore_subscribe_messages=False, timeout=0.0):
        t = time.perf_counter()
        if t >= TIMES.end:
            TIMES.sent1 = TIMES.published.sent()
            raise StopBench()
        message = original(self, ignore_subscribe_messages, timeout)
        if TIMES.inside(t):
            spent = time.perf_counter() - t
            TIMES.polls += 1
            if message is None and timeout:
                TIMES.idle += spent
            else:
                TIMES.redis += spent
            if message is not None:
                TIMES.drained += 1
        return message

    return get_message


def make_env():
    env = Environment({"base": {"frequency": "tick", "run_type": "PAPER_TRADING"}})
    env.set_data_source(Source())
    env.data_proxy = TimedProxy(env.data_source)
    env.update_universe(IDS)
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
            bar_events = [m["data"].decode("utf-8") for m in drain(bar_ps, 0.01)]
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


# ------------------------------------------------------------------------------------------- runs

def run(name, make_events, port, rate, seconds, warmup):
    publishers = Publishers(port, rate)
    count, handled, handling = 0, 0, 0.0
    try:
        events = make_events()

        def arm():
            start = time.perf_counter() + warmup
            TIMES.arm(start, start + seconds, publishers)

        publishers.start_when_subscribed(arm)
        try:
            while True:
                polls, engine = TIMES.polls, TIMES.engine
                t = time.perf_counter()
                next(events)
                if t >= TIMES.start:
                    count += 1
                    if TIMES.polls == polls:
                        # a request served without reading Redis: one tick handled, nothing else
                        handled += 1
                        handling += time.perf_counter() - t - (TIMES.engine - engine)
        except StopBench:
            pass
    finally:
        publishers.close()
    wall = seconds
    result = {"name": name, "wall": wall, "events": count, "drained": TIMES.drained,
              "sent": TIMES.sent1 - TIMES.sent0, "redis": TIMES.redis, "idle": TIMES.idle, "engine": TIMES.engine,
              "own": wall - TIMES.redis - TIMES.idle - TIMES.engine,
              "handling": handling / handled if handled else float("nan")}
    TIMES.arm(float("inf"), float("inf"), None)
    return result


def report(r):
    w = r["wall"]
    kept_up = r["drained"] >= 0.99 * r["sent"]
    print(f"  {r['name']:<7} published {r['sent'] / w:>8,.0f}/s  drained {r['drained'] / w:>8,.0f}/s "
          f"({'kept up' if kept_up else 'fell behind'})  TICK events {r['events'] / w:>6,.0f}/s"
          + (f" ({r['drained'] / r['events']:.1f} messages per event)" if r["events"] else ""))
    print(f"  {'':<7} time: clock's own {r['own'] / w:5.1%}, redis-py reads {r['redis'] / w:5.1%}, "
          f"engine calls {r['engine'] / w:5.1%}, idle 10 ms polls {r['idle'] / w:5.1%}"
          + (f";  one tick handled into its event: {r['handling'] * 1e6:.2f} us (engine calls excluded)"
             if r["handling"] == r["handling"] else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rate", type=int, default=TARGET, help="messages published a second in the target run")
    parser.add_argument("--light", type=int, default=10_000, help="messages published a second in the light run")
    parser.add_argument("--flood", type=int, default=100_000, help="messages published a second in the flood run")
    parser.add_argument("--seconds", type=float, default=None)
    args = parser.parse_args()
    seconds = args.seconds or (1.5 if args.quick else 4.0)
    warmup = 0.5 if args.quick else 1.0

    polmexc.get_trading_hours = lambda order_book_id, frequency="1m": HOURS
    redis.client.PubSub.get_message = timed_get_message(redis.client.PubSub.get_message)

    clocks = [
        ("C++", lambda url: TickPtEventSource(url, system_log).events(None, None, "tick"),
         get_tick_trading_period.cache_clear),
        ("Python", lambda url: PyTickClock(url).events(), py_tick_trading_period.cache_clear),
    ]
    phases = [("target", args.rate, f"publisher paced at {args.rate:,} messages/s (the target):"),
              ("light", args.light, f"publisher paced at {args.light:,} messages/s (both clocks keep up):"),
              ("flood", args.flood, f"publishers flooding at {args.flood:,} messages/s (reading capacity):")]
    workdir = tempfile.mkdtemp(prefix="bench_tick_clock_")
    # no output limit for subscribers: a clock that falls behind is measured, not disconnected
    server, port = start_server(workdir, "--client-output-buffer-limit", "pubsub 0 0 0")
    url = f"redis://127.0.0.1:{port}/0"
    results = {}
    try:
        for phase, rate, _ in phases:
            for name, make, clear in clocks:
                make_env()
                clear()
                results[phase, name] = run(name, lambda: make(url), port, rate, seconds, warmup)
    finally:
        stop_process(server)
        shutil.rmtree(workdir, ignore_errors=True)

    print(f"tick clock: {len(IDS)} instruments, one tick channel each, ticks conflated per cycle, "
          f"{seconds:g} s measured per run")
    for phase, _, title in phases:
        print(title)
        for name, _, _ in clocks:
            report(results[phase, name])

    def rate(phase, name, key):
        r = results[phase, name]
        return r[key] / r["wall"]

    print(f"ratio C++/Python: messages drained at capacity "
          f"{rate('flood', 'C++', 'drained') / rate('flood', 'Python', 'drained'):.2f}x; "
          f"one tick handled into its event "
          f"{results['light', 'Python']['handling'] / results['light', 'C++']['handling']:.2f}x faster; "
          f"TICK events at {args.light:,}/s {rate('light', 'C++', 'events') / rate('light', 'Python', 'events'):.2f}x")
    native = results["target", "C++"]
    drained = native["drained"] / native["wall"]
    ok = native["drained"] >= 0.99 * native["sent"] and drained >= 0.97 * args.rate and native["events"] > 0
    print(f"target: {TARGET:,} tick messages a second handled (every one drained, the newest of each channel in "
          f"a cycle turned into a TICK event): {'met' if ok else 'MISSED'} ({drained:,.0f}/s drained, "
          f"{native['events'] / native['wall']:,.0f} TICK events/s)")
    flood = results["flood", "C++"]
    per_channel = flood["events"] / flood["wall"] / len(IDS) * FLOOD_TARGET
    flood_ok = per_channel >= 1.0
    print(f"target: under the flood of {args.flood:,} messages/s, at least one TICK event per channel every "
          f"{FLOOD_TARGET * 1000:.0f} ms: {'met' if flood_ok else 'MISSED'} ({per_channel:.2f} per channel per "
          f"{FLOOD_TARGET * 1000:.0f} ms, {flood['events'] / flood['wall']:,.0f} TICK events/s)")
    target_row(f"tick messages handled at {args.rate:,}/s", f"{drained:,.0f}/s", f">= {0.97 * args.rate:,.0f}/s", ok)
    target_row(f"TICK events under a flood of {args.flood:,}/s", f"{per_channel:.2f}", ">= 1 per channel per 100 ms",
               flood_ok)
    ok = ok and flood_ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
