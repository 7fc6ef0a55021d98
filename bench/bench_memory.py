"""Memory of the hot paths: the resident set size stays flat over many calls.

    python bench/bench_memory.py [--quick]

Each hot path is called in a loop against real parts: a redis-server started here on a free loopback port,
HDF5 files written here, the stand-ins of the engine and of the data client. The resident set size (RSS, from
/proc/self/statm after a garbage collection) is read at two marks of calls. Flat means: it grows by less than
1 MB from the first mark to the second. The calls before the first mark are the warm-up, in which memos and
caches fill; inputs vary only within what they hold, and where a path is memoised its inner, unmemoised path
is measured as well.

The marks are 10^5 and 10^6 calls for paths of a few microseconds. Slower paths would take far more than the
three minutes this script is allowed, so they use fewer calls, shown in the table: 10^5 and 3x10^5 for tens of
microseconds; 10^4 and 3x10^4 for a Redis round trip and for paths of hundreds (a 240-record Redis list, a
1,000-tick HDF5 read, a TICK event of the clock through pub/sub); 3x10^3 and 10^4 for the algo store's inner
read (a lock file and two HDF5 files a call). A control loop that keeps one small object (24 bytes) a call must
be seen growing, or the measure is blind. --quick divides every mark by 10 (the verdict then means less).
Exits 1 when a path is not flat.
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads only add noise here

import datetime  # noqa: E402
import gc
import itertools
import json
import random
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np
import redis

sys.path[:0] = [str(Path(__file__).resolve().parent.parent / d) for d in ("tests", "demo")]
from h5_files import write_minute_file, write_tick_file  # noqa: E402
from h5_fixtures import random_day, random_ticks, trading_days  # noqa: E402

from orvanta.core.events import EVENT, Event  # noqa: E402
from orvanta.data.base_data_source import write_sample_bundle  # noqa: E402
from orvanta.environment import Environment  # noqa: E402
from orvanta.model.instrument import Instrument  # noqa: E402
from orvanta.model.tick import TickObject  # noqa: E402

from orvanta_mod_bellwarth_data.data_sources import BundleDataSource  # noqa: E402
from orvanta_mod_bellwarth_data.data_sources.bar_resampler import resample_bars  # noqa: E402
from orvanta_mod_bellwarth_data.data_sources.local_depot import AlgoStore, H5TicksLoader  # noqa: E402
from orvanta_mod_bellwarth_data.data_sources.paper_source import PTDataSource  # noqa: E402
from orvanta_mod_bellwarth_data.data_sources.polmex_source import PolmexDataSource  # noqa: E402
from orvanta_mod_bellwarth_data.redis_reader import RedisStore  # noqa: E402
from orvanta_mod_bellwarth_data.tick_paper_events import TickPtEventSource  # noqa: E402
from orvanta_mod_bellwarth_data.tick_quotes import TickPriceBoard  # noqa: E402

from _redis_server import start_server, stop_process  # noqa: E402
from _feed import bar_records  # noqa: E402
from _targets import target as target_row  # noqa: E402

LIMIT = 1 << 20  # bytes of growth between the two marks
# calls at the two marks, by the cost of one call: a few microseconds, tens of microseconds (a Redis round
# trip), hundreds (a long Redis list, an HDF5 file opened), milliseconds (a lock file and two HDF5 files)
FAST, SLOW, SLOWER, SLOWEST = (10 ** 5, 10 ** 6), (10 ** 5, 3 * 10 ** 5), (10 ** 4, 3 * 10 ** 4), (3 * 10 ** 3, 10 ** 4)
PAGE = os.sysconf("SC_PAGE_SIZE")
NAME_WIDTH = 76  # the longest path name and a gap
ID = "600000.XSHG"
UNHELD = "600036.XSHG"  # no tick of it reaches the price board
TODAY = 20240103


def rss():
    gc.collect()
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def run(fn, calls):
    for _ in itertools.repeat(None, calls):
        fn()


def measure(fn, marks):
    """(seconds per call, RSS at the first mark, RSS at the second mark); the calls before the first mark are
    the warm-up."""
    first, second = marks
    run(fn, first)
    at_first = rss()
    t0 = time.perf_counter()
    run(fn, second - first)
    per_call = (time.perf_counter() - t0) / (second - first)
    return per_call, at_first, rss()


def rotating(*fns):
    """One call of each in turn: inputs vary within what the memos hold."""
    cycle = itertools.cycle(fns)
    return lambda: next(cycle)()


# ---------------------------------------------------------------- feed records


def tick_dict(rng, i):
    last = round(12 + rng.uniform(-0.5, 0.5), 2)
    return {"order_book_id": ID, "datetime": datetime.datetime(2024, 1, 3, 10, 0, i % 60), "last": last,
            "limit_up": 13.2, "limit_down": 10.8, "volume": 1000.0 * i,
            "asks": [round(last + 0.01 * k, 2) for k in range(1, 6)],
            "bids": [round(last - 0.01 * k, 2) for k in range(5)],
            "ask_vols": [rng.randint(100, 9000) for _ in range(5)],
            "bid_vols": [rng.randint(100, 9000) for _ in range(5)]}


class WarnLog:
    def warn(self, message):
        raise RuntimeError(message)  # no Redis error is expected here


def tick_clock_events(url, ids):
    """One TICK event of the tick-level clock a call. The feed publishes, in one transaction, a clock message
    (which keeps the clock's first poll from waiting and gives no event at this level) and one tick on the
    channel of each instrument; the next batch goes out once the clock has handed out the whole batch."""
    Environment({"base": {"frequency": "tick", "run_type": "PAPER_TRADING"}})
    env = Environment.get_instance()
    env.set_data_source(PTDataSource(RedisStore(url), {}))
    env.update_universe(ids)
    client = redis.Redis.from_url(url)
    batch = [("market_event", "open_auction 2024-01-05T09:25:00")]
    for k, oid in enumerate(ids):
        batch.append(("tick_" + oid, json.dumps({
            "date": 20240105, "time": 100000000 + k, "last": 10.0 + k / 100, "volume": 1000 * k, "limit_up": 11.0,
            "limit_down": 9.0, "ask": [10.01, 10.02], "bid": [9.99, 9.98], "ask_vol": [300, 200],
            "bid_vol": [100, 400]})))

    def publish():
        with client.pipeline(transaction=True) as p:
            for channel, payload in batch:
                p.publish(channel, payload)
            p.execute()

    def first_batch():
        channels = [c for c, _ in batch]
        end = time.monotonic() + 30
        while dict(client.pubsub_numsub(*channels)).keys() != {c.encode() for c in channels} or \
                not all(n for n in dict(client.pubsub_numsub(*channels)).values()):
            if time.monotonic() > end:
                raise RuntimeError("the tick clock did not subscribe")
            time.sleep(0.01)
        publish()

    events = TickPtEventSource(url, WarnLog()).events(None, None, "tick")
    threading.Thread(target=first_batch, daemon=True).start()
    count = 0

    def one():
        nonlocal count
        event = next(events)
        count += 1
        if count % len(ids) == 0:
            publish()
        return event

    return one


# ---------------------------------------------------------------- the paths


def paths(workdir, url):
    """(name, call, marks) of every hot path, each built just before it runs: the engine environment of the
    moment is the one that its parts were made in."""
    rng = random.Random(1)
    nprng = np.random.default_rng(1)

    # feed in Redis: the stock's bar list (past days and today) and its snapshot
    client = redis.Redis.from_url(url)
    client.rpush(ID, *(json.dumps(b) for b in bar_records(rng, 20240102, 240) + bar_records(rng, TODAY, 240)))
    for oid in (ID, UNHELD):
        client.set("snapshot:" + oid, json.dumps({"last": 12.3, "limit_up": 13.2, "limit_down": 10.8}))
    client.close()
    store = RedisStore(url)

    # the paper-trading source (the service's suspension flags answered here: no day is suspended)
    env = Environment({"base": {"frequency": "1m"}})
    env.trading_dt = datetime.datetime(2024, 1, 3, 10, 0)
    pt = PTDataSource(store, {})
    pt._polmex_source.is_suspended = lambda oid, dates: [False]
    env.set_data_source(pt)
    stock = next(iter(pt.get_instruments([ID])))
    at = datetime.datetime(2024, 1, 3, 14, 0)
    fields = ["datetime", "open", "high", "low", "close", "volume"]

    # resample: one day of 1-minute bars of the stock into 5-minute bars
    day = np.zeros(240, dtype=[(n, "<u8" if n == "datetime" else "<f8") for n in fields])
    for i, record in enumerate(bar_records(rng, TODAY, 240)):
        day[i] = tuple(record[n] for n in fields)
    yield ("resample_bars 240 -> 48 (5m)", lambda: resample_bars(stock, day, fields, 5), FAST)

    # feed history
    assert len(store.history(ID, 240)) == 240
    yield ("RedisStore.history(id, 240)", lambda: store.history(ID, 240), SLOWER)

    # history_bars of the paper-trading source: today's bars from Redis, resampled
    assert len(pt.history_bars(stock, 10, "5m", fields, at)) == 10
    yield ("PTDataSource.history_bars 10 x 5m", lambda: pt.history_bars(stock, 10, "5m", fields, at), SLOWER)

    # history_bars of the service source, warm (its minute-bar day cache holds the days asked)
    env_polmex = Environment({"base": {}})
    polmex = PolmexDataSource()
    env_polmex.set_data_source(polmex)
    cs = env_polmex.get_instrument("000001.XSHE")
    future = env_polmex.get_instrument("RB88")
    end = datetime.datetime(2024, 6, 28, 15, 0)
    warm = rotating(lambda: polmex.history_bars(cs, 48, "5m", ["datetime", "close", "volume"], end),
                    lambda: polmex.history_bars(future, 20, "1d", ["close", "datetime"], end))
    assert len(polmex.history_bars(cs, 48, "5m", ["datetime", "close", "volume"], end)) == 48
    yield ("PolmexDataSource.history_bars warm, 5m and 1d", warm, SLOW)

    # tick handling and the price board's reads: ticks of a few instruments held by the board
    Environment({"base": {"frequency": "tick"}})
    board = TickPriceBoard(store)
    board_env = Environment.get_instance()
    ids = [ID, "000001.XSHE", "000002.XSHE", "601988.XSHG"]
    events = []
    for i in range(64):
        oid = ids[i % len(ids)]
        ins = Instrument({"order_book_id": oid, "symbol": oid, "type": "CS", "exchange": oid[-4:]})
        t = tick_dict(rng, i)
        t["order_book_id"] = oid
        events.append(Event(EVENT.TICK, calendar_dt=t["datetime"], trading_dt=t["datetime"], tick=TickObject(ins, t)))
    yield ("TickPriceBoard._on_tick", rotating(*(lambda e=e: board._on_tick(e) for e in events)), FAST)

    def board_reads():
        board_env.calendar_dt = datetime.datetime(2024, 1, 3, 10, 0, 4)  # every held tick is fresh
        for e in events[-len(ids):]:
            board._on_tick(e)
            assert board.get_last_price(e.tick.order_book_id) == e.tick.last
        return rotating(*(lambda oid=oid: board.get_last_price(oid) for oid in ids),
                        *(lambda oid=oid: board.get_a1(oid) for oid in ids))

    yield ("TickPriceBoard.get_last_price / get_a1", board_reads(), FAST)
    assert board.get_last_price(UNHELD) == 12.3
    yield "TickPriceBoard.get_last_price, Redis snapshot", lambda: board.get_last_price(UNHELD), SLOWER

    # the tick-level clock from its pub/sub connections to the TICK event
    clock_ids = ["000001.XSHE", "000002.XSHE", "000005.XSHE", "600000.XSHG", "688123.XSHG", "RB2405", "RB2410"]
    one_tick = tick_clock_events(url, clock_ids)
    first = one_tick()
    assert first.event_type == EVENT.TICK and first.tick.order_book_id == clock_ids[0]
    yield "TickPtEventSource, a TICK event (7 channels)", one_tick, SLOWER

    # HDF5: a tick file of two days, a minute-bar file of 60 days and a bundle for the algo window
    (workdir / "ticks").mkdir()
    write_tick_file(workdir / "ticks" / "A.h5", {20240102: random_ticks(nprng, 20240102, 1000),
                                                 20240103: random_ticks(nprng, 20240103, 1000)})
    loader = H5TicksLoader(str(workdir / "ticks"))
    yield ("H5TicksLoader.get_ticks_by_date (memo)",
           rotating(lambda: loader.get_ticks_by_date("A", 20240102),
                    lambda: loader.get_ticks_by_date("A", 20240103)), FAST)
    inner_ticks = H5TicksLoader.get_ticks_by_date.__wrapped__
    assert len(inner_ticks(loader, "A", 20240102)) == 1000
    yield ("H5TicksLoader.get_ticks_by_date, no memo (file open + read of 1,000 ticks)",
           rotating(lambda: inner_ticks(loader, "A", 20240102),
                    lambda: inner_ticks(loader, "A", 20240103)), SLOWER)

    days = trading_days(20240102, 60)
    bundle = Path(write_sample_bundle(workdir / "bundle", start_date="2024-01-02", end_date="2024-03-29"))
    minbar = workdir / "minbar"
    minbar.mkdir()
    write_minute_file(minbar / "000001.XSHE.h5", {d: random_day(nprng, d) for d in days})
    bundle_env = Environment({"base": {"end_date": "2024-03-29"}})
    bundle_source = BundleDataSource(str(bundle), str(minbar), str(workdir / "ticks"))
    bundle_env.set_data_source(bundle_source)
    dts = [datetime.datetime(2024, 1, 4 + i, 14) for i in range(3)]
    assert all(bundle_source.get_algo_bar("000001.XSHE", 930, 1000, dt) is not None for dt in dts)
    yield ("BundleDataSource.get_algo_bar 930-1000",
           rotating(*(lambda dt=dt: bundle_source.get_algo_bar("000001.XSHE", 930, 1000, dt) for dt in dts)),
           SLOW)
    algo = AlgoStore(str(bundle / "algo"), str(minbar))
    cs_bundle = bundle_env.get_instrument("000001.XSHE")
    inner_algo = AlgoStore.get_bars.__wrapped__
    assert inner_algo(algo, cs_bundle, 930, 1000).tobytes() == algo.get_bars(cs_bundle, 930, 1000).tobytes()
    yield ("AlgoStore.get_bars, no memo (complete window file)",
           lambda: inner_algo(algo, cs_bundle, 930, 1000), SLOWEST)


def main():
    quick = "--quick" in sys.argv
    failed = []
    kept = []
    control = ("control: a loop that keeps an object a call", lambda: kept.append(object()), FAST)
    with tempfile.TemporaryDirectory() as tmp:
        server, port = start_server(tmp)
        try:
            cases = paths(Path(tmp), f"redis://127.0.0.1:{port}/0")
            print(f"flat: RSS grows by less than {LIMIT >> 20} MB between the two marks (after warm-up)")
            print(f"{'path':<{NAME_WIDTH}}{'marks':>17}{'us/call':>9}{'RSS 1st':>10}{'RSS 2nd':>10}{'growth':>11}")
            for name, fn, marks in itertools.chain(cases, [control]):
                if quick:
                    marks = tuple(m // 10 for m in marks)
                per_call, first, second = measure(fn, marks)
                growth = second - first
                ok = growth < LIMIT
                if name == control[0]:
                    ok = not ok  # the measure sees a leak of that size
                    note = "  (seen, as it must be)" if ok else "  NOT SEEN: the measure is blind"
                else:
                    note = "" if ok else "  NOT FLAT"
                if not ok:
                    failed.append(name)
                if name != control[0]:
                    target_row(f"RSS growth, {name}", f"{growth / 1024:+.0f} KB", "< 1 MB", ok)
                shown = "/".join(f"{m:.0e}".replace("e+0", "e") for m in marks)
                print(f"{name:<{NAME_WIDTH}}{shown:>17}{per_call * 1e6:>9.1f}"
                      f"{first / 2 ** 20:>8.1f}MB{second / 2 ** 20:>8.1f}MB{growth / 1024:>+9.0f}KB{note}", flush=True)
        finally:
            stop_process(server)
    if failed:
        print("not flat: " + ", ".join(failed))
        return 1
    print("every path flat")
    return 0


if __name__ == "__main__":
    sys.exit(main())
