"""Memory kept per call on the hot paths: the local stores' reads, and the paper-trading source's per-event reads.

A call that makes a Python object each time and leaves a reference to it behind, or that makes an attribute
name anew each time (CPython's type attribute cache keeps each such string, one entry per address, until the
entry is reused), keeps memory call after call. tracemalloc counts what the modules allocate through Python's
allocators; the memos are filled first, and the growth is averaged over enough calls that what settles once
(a dict of h5py's that grows) stays far below the bound.
"""

import datetime
import gc
import itertools
import json
import tracemalloc
from functools import partial

import numpy as np
import pytest
import redis

from h5_files import write_minute_file, write_tick_file
from h5_fixtures import random_day, random_ticks, trading_days

from orvanta_mod_bellwarth_data.data_sources.local_depot import AlgoStore, H5MinBarStore, H5TicksLoader
from orvanta_mod_bellwarth_data.data_sources.paper_source import PTDataSource
from orvanta_mod_bellwarth_data.redis_reader import RedisStore

WARM_UP = 20
CALLS = 3000
BOUND = 10  # bytes a call: the calls measured here kept 13 to 70 before their mend, 2 to 5 after


def growth_per_call(fn):
    for _ in range(WARM_UP):
        fn()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(CALLS):
            fn()
        gc.collect()
        return (tracemalloc.get_traced_memory()[0] - before) / CALLS
    finally:
        tracemalloc.stop()


DAYS = trading_days(20240102, 5)
BIG_ENDIAN_INDEX = np.dtype([("date", ">u4"), ("line_no", ">u4")])


@pytest.fixture
def depot(tmp_path):
    rng = np.random.default_rng(3)
    minbar = tmp_path / "minbar"
    minbar.mkdir()
    write_minute_file(minbar / "GZ.h5", {d: random_day(rng, d) for d in DAYS}, chunks=True, compression="gzip",
                      maxshape=(None,))
    write_minute_file(minbar / "FLAT.h5", {d: random_day(rng, d) for d in DAYS})
    write_minute_file(minbar / "BE.h5", {d: random_day(rng, d) for d in DAYS}, index_dtype=BIG_ENDIAN_INDEX)
    ticks = tmp_path / "ticks"
    ticks.mkdir()
    write_tick_file(ticks / "T.h5", {d: random_ticks(rng, d, 200) for d in DAYS[:2]})
    return H5MinBarStore(str(minbar)), H5TicksLoader(str(ticks)), tmp_path


@pytest.fixture
def paper_source(make_env, redis_url):
    client = redis.Redis.from_url(redis_url)
    bar = {"trading_date": 20240103, "open": 12.0, "high": 12.5, "low": 11.9, "close": 12.3, "volume": 1000.0,
           "total_turnover": 12300.0, "limit_up": 13.2, "limit_down": 10.8, "prev_close": 12.0, "num_trades": 40}
    client.rpush("600000.XSHG", *(json.dumps(dict(bar, datetime=20240103093100 + 100 * i)) for i in range(29)))
    client.close()
    env = make_env(frequency="1m")
    env.trading_dt = env.calendar_dt = datetime.datetime(2024, 1, 3, 10, 0)
    source = PTDataSource(RedisStore(redis_url), {})
    source._polmex_source.is_suspended = lambda order_book_id, dates: [False]
    env.set_data_source(source)
    return source


def minute_bar(store, order_book_id, fields):
    return lambda: store.get_minute_bar(order_book_id, DAYS[2], fields)


def in_turn(*calls):
    """One call of each in turn."""
    turn = itertools.cycle(calls)
    return lambda: next(turn)()


DEPOT_CALLS = {
    "get_minute_bar, deflated file": lambda s, t, _: minute_bar(s, "GZ", None),
    "get_minute_bar, contiguous file, two fields": lambda s, t, _: minute_bar(s, "FLAT", ["close", "volume"]),
    "get_minute_bar, one field": lambda s, t, _: minute_bar(s, "GZ", ["close"]),
    "get_minute_bar, big-endian index": lambda s, t, _: minute_bar(s, "BE", None),
    "_get_index, unmemoised": lambda s, t, _: in_turn(
        *(partial(H5MinBarStore._get_index.__wrapped__, s, i) for i in ("GZ", "FLAT", "BE"))),
    "get_ticks_by_date, unmemoised": lambda s, t, _: in_turn(
        *(partial(H5TicksLoader.get_ticks_by_date.__wrapped__, t, "T", d) for d in DAYS[:2])),
    "_get_update_start_date, window file absent": lambda s, t, root: in_turn(
        *(partial(AlgoStore(str(root / "algo"), str(root / "minbar"))._get_update_start_date, i, 930, 1000)
          for i in ("GZ", "FLAT", "BE"))),
}


@pytest.mark.parametrize("name", DEPOT_CALLS)
def test_local_store_calls_keep_no_memory(depot, name):
    call = DEPOT_CALLS[name](*depot)
    assert call() is not None
    assert growth_per_call(call) < BOUND


def instrument(source, order_book_id):
    return next(iter(source.get_instruments([order_book_id])))


AT = datetime.datetime(2024, 1, 3, 10, 0)
PAPER_CALLS = {
    "history_bars, 5 x 5m": lambda src: partial(src.history_bars, instrument(src, "600000.XSHG"), 5, "5m",
                                                ["datetime", "close"], AT),
}


@pytest.mark.parametrize("name", PAPER_CALLS)
def test_paper_source_calls_keep_no_memory(paper_source, name):
    call = PAPER_CALLS[name](paper_source)
    call()
    assert growth_per_call(call) < BOUND
