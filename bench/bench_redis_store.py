"""RedisStore against redis-py with the standard json decoder, on one redis-server started here.

    python bench/bench_redis_store.py [--quick]

Starts redis-server on a free loopback port, fills it with realistic feed records, times the store's reads
and the same reads written with redis-py and json.loads, and stops the server; that is done in three
processes one after the other, each side its best over them. Exits 1 when a target is missed.
"""

import json
import random
import sys
import tempfile

import redis

from orvanta_mod_bellwarth_data.redis_reader import RedisStore, _json_loads

from _redis_server import start_server, stop_process
from _feed import bar_records
from _targets import target as target_row
from _timing import in_processes, is_worker, side_by_side, worker

# C++ path at least this many times faster. A single snapshot is one round trip through redis-py's
# connection pool on both sides, which the decoder cannot shorten: there the store must only not be slower.
TARGETS = {"history(id, 1000)": 3.0, "get_snapshot(id)": 1.0, "decode 1000 bar records": None}
ID = "600000.XSHG"


def snapshot_record(rng):
    return {
        "datetime": 20240102103000000, "trading_date": 20240102, "order_book_id": ID,
        "open": 12.01, "high": 12.4, "low": 11.9, "last": 12.21, "prev_close": 12.0, "volume": 35812300.0,
        "total_turnover": 436512874.12, "limit_up": 13.2, "limit_down": 10.8, "open_interest": 0,
        "ask": [12.22, 12.23, 12.24, 12.25, 12.26], "bid": [12.21, 12.2, 12.19, 12.18, 12.17],
        "ask_vol": [rng.randint(100, 9000) for _ in range(5)], "bid_vol": [rng.randint(100, 9000) for _ in range(5)],
    }


def reference_history(client, order_book_id, bar_count):
    return [json.loads(raw) for raw in client.lrange(order_book_id, -bar_count, -1)]


def reference_snapshot(client, order_book_id):
    raw = client.get("snapshot:" + order_book_id)
    if raw is None:
        return None
    snap = json.loads(raw)
    for plural, singular in (("asks", "ask"), ("bids", "bid"), ("ask_vols", "ask_vol"), ("bid_vols", "bid_vol")):
        if plural not in snap:
            snap[plural] = snap.get(singular, [])
    return snap



def measure(quick):
    """{case: [the store's best time per call, the reference's]} on a redis-server of this process's own."""
    rng = random.Random(1)
    with tempfile.TemporaryDirectory() as workdir:
        proc, port = start_server(workdir)
        try:
            url = f"redis://127.0.0.1:{port}/0"
            with redis.Redis(port=port) as feed:
                feed.rpush(ID, *(json.dumps(b) for b in bar_records(rng, 20240102, 1200)))
                feed.set("snapshot:" + ID, json.dumps(snapshot_record(rng)))
            store = RedisStore(url)
            client = redis.Redis.from_url(url)
            assert store.history(ID, 1000) == reference_history(client, ID, 1000)
            assert store.get_snapshot(ID) == reference_snapshot(client, ID)

            raw = client.lrange(ID, -1000, -1)
            cases = {
                "history(id, 1000)": (lambda: store.history(ID, 1000), lambda: reference_history(client, ID, 1000), 10),
                "get_snapshot(id)": (lambda: store.get_snapshot(ID), lambda: reference_snapshot(client, ID), 1000),
                "decode 1000 bar records": (lambda: [_json_loads(r) for r in raw], lambda: [json.loads(r) for r in raw], 10),
            }
            best = {}
            for name, (native, ref, number) in cases.items():
                if quick:
                    number = max(1, number // 10)
                best[name] = list(side_by_side(native, ref, number, 3 if quick else 15))
            return best
        finally:
            stop_process(proc)


def main():
    quick = "--quick" in sys.argv
    if is_worker():
        worker(lambda: measure(quick))
        return 0
    # three processes one after the other, each with its own redis-server: a round trip's best in one process
    # can stay 15% off another's for the whole run; each side is its best over the three
    best = measure(quick) if quick else in_processes(3)
    failed = False
    print(f"{'operation':<28}{'RedisStore':>14}{'redis-py+json':>16}{'ratio':>9}{'target':>9}")
    for name, target in TARGETS.items():
        t_native, t_ref = best[name]
        ratio = t_ref / t_native
        ok = target is None or ratio >= target
        failed |= not ok
        if target is not None:
            target_row(name, f"{ratio:.2f}x", f">= {target:.1f}x", ok)
        shown = "-" if target is None else f"{target:.1f}x"
        print(f"{name:<28}{t_native * 1e6:>11.1f} us{t_ref * 1e6:>13.1f} us{ratio:>8.2f}x"
              f"{shown:>9}{'' if ok else '  MISSED'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
