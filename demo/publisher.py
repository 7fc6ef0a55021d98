"""The outside feed of paper trading, run as a process of its own: replays one trading day of the data client's
synthetic market into Redis at accelerated speed.

    python demo/publisher.py REDIS_URL DAY SECONDS_PER_MINUTE ORDER_BOOK_ID...

For every 30 seconds of market time that carries data (night session of the futures contract first; a break
between sessions takes at most ten market minutes of wall time) it writes, then announces: tick records (list
"tick_<id>", channel "tick_<id>"), and at each minute's end the 1-minute bar (list "<id>"), the snapshot
("snapshot:<id>") and the clock message "bar <time>" on "market_event". Around them come "before_trading",
"open_auction", "after_trading" and the "settlement" hash, and after the morning session two clock messages
and one tick (of the first instrument, a stock) that cannot be read. It starts once someone listens on every
channel that the waiting run subscribes ("market_event", and the tick channels with --ticks), and prints one
line of figures when done.
"""

import datetime
import json
import sys
import time

import numpy as np
import polmexc
import redis

SLOT = datetime.timedelta(seconds=30)
BREAK_SLOTS = 20
MALFORMED_CLOCK = [b"bar \xff\xfe2026", "open_auction tomorrow"]
MALFORMED_TICK = b'{"date": 2026, "time": '


def _stamp(ts):
    return int(ts.strftime("%Y%m%d%H%M%S"))


def day_feed(day, order_book_ids):
    """The day's records by instrument: ("bars", list of (end time, record)) and ("ticks", list of (time,
    record)), from the data client's 1-minute bars and ticks of trading date ``day``."""
    def rows(frame):
        # one instrument's frame may come indexed by time alone
        return frame.loc[oid] if frame.index.nlevels > 1 else frame

    feed = {}
    for oid in order_book_ids:
        bars = rows(polmexc.get_price(oid, day, day, "1m", adjust_type="none"))
        ticks = rows(polmexc.get_price(oid, day, day, "tick"))
        trading_date = int(day.strftime("%Y%m%d"))
        bar_records = []
        for ts, row in bars.iterrows():
            record = {"datetime": _stamp(ts), "trading_date": trading_date}
            record.update({k: float(row[k]) for k in ("open", "high", "low", "close", "volume", "total_turnover")})
            if "open_interest" in row:
                record["open_interest"] = float(row["open_interest"])
            bar_records.append((ts.to_pydatetime(), record))
        limits = {k: float(ticks[k].iloc[0]) for k in ("limit_up", "limit_down")}
        for _, record in bar_records:
            record.update(limits)
        tick_records = []
        for ts, row in ticks.iterrows():
            t = ts.to_pydatetime()
            record = {"date": int(t.strftime("%Y%m%d")),
                      "time": int(t.strftime("%H%M%S")) * 1000 + t.microsecond // 1000,
                      "trading_date": trading_date}
            for k in ("open", "last", "high", "low", "prev_close", "volume", "total_turnover", "limit_up",
                      "limit_down", "open_interest", "prev_settlement"):
                if k in row and not np.isnan(row[k]):
                    record[k] = float(row[k])
            record["asks"] = [float(row[f"a{i}"]) for i in range(1, 6)]
            record["bids"] = [float(row[f"b{i}"]) for i in range(1, 6)]
            record["ask_vols"] = [float(row[f"a{i}_v"]) for i in range(1, 6)]
            record["bid_vols"] = [float(row[f"b{i}_v"]) for i in range(1, 6)]
            tick_records.append((t, record))
        feed[oid] = {"bars": bar_records, "ticks": tick_records}
    return feed


def snapshot_of(tick, bar_end):
    record = dict(tick)
    record.pop("date"), record.pop("time")
    record["datetime"] = _stamp(bar_end) * 1000
    return record


def wait_for_listeners(client, channels, deadline=30.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        counts = dict(client.pubsub_numsub(*channels))
        if all(counts.get(c.encode(), 0) > 0 for c in channels):
            return
        time.sleep(0.02)
    raise SystemExit(f"publisher: nobody subscribed to {channels} within {deadline:.0f} s")


def replay(url, day, seconds_per_minute, order_book_ids, ticks_wanted):
    feed = day_feed(day, order_book_ids)
    client = redis.Redis.from_url(url)
    channels = ["market_event"] + (["tick_" + oid for oid in order_book_ids] if ticks_wanted else [])
    wait_for_listeners(client, channels)

    first = min(r[0][0] for f in feed.values() for r in (f["bars"], f["ticks"]) if r)
    first = first.replace(second=0, microsecond=0) - datetime.timedelta(minutes=1)
    evening = polmexc.get_previous_trading_date(day).isoformat()
    published = {"bars": 0, "ticks": 0, "clock": 0, "malformed": 0}
    futures = [oid for oid in order_book_ids if polmexc.instruments(oid).type == "Future"]

    def clock(p, text):
        p.publish("market_event", text)
        published["clock"] += 1

    with client.pipeline() as p:
        p.hset("settlement", mapping={oid: feed[oid]["ticks"][0][1]["prev_settlement"] for oid in futures})
        clock(p, f"before_trading {evening}T20:55:00")
        clock(p, f"open_auction {evening}T20:59:00")
        p.execute()

    # the 30-second slots that carry data; a break between sessions takes at most BREAK_SLOTS of wall time
    def slot_of(t):
        k = -(-(t - first) // SLOT)
        return first + k * SLOT

    slots = sorted({slot_of(t) for f in feed.values() for t, _ in f["ticks"]} |
                   {t for f in feed.values() for t, _ in f["bars"]})
    cursor = {oid: [0, 0] for oid in order_book_ids}  # (bar index, tick index) per instrument
    last_tick = {}
    start_wall = time.monotonic()
    step = 0
    morning_done = day_open_done = False
    previous = first
    for slot in slots:
        step += min((slot - previous) // SLOT, BREAK_SLOTS)
        previous = slot
        # paced by the wall clock: a slow step is caught up, not accumulated
        pause = start_wall + step * seconds_per_minute / 2 - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        with client.pipeline(transaction=False) as p:
            if not day_open_done and slot.date() == day and slot.time() >= datetime.time(9, 25):
                clock(p, f"open_auction {day.isoformat()}T09:25:00")
                day_open_done = True
            for oid in order_book_ids:
                ticks = feed[oid]["ticks"]
                while cursor[oid][1] < len(ticks) and ticks[cursor[oid][1]][0] <= slot:
                    payload = json.dumps(ticks[cursor[oid][1]][1])
                    p.rpush("tick_" + oid, payload)
                    p.publish("tick_" + oid, payload)
                    last_tick[oid] = ticks[cursor[oid][1]][1]
                    published["ticks"] += 1
                    cursor[oid][1] += 1
            any_bar = False
            for oid in order_book_ids:
                bars = feed[oid]["bars"]
                if cursor[oid][0] < len(bars) and bars[cursor[oid][0]][0] == slot:
                    p.rpush(oid, json.dumps(bars[cursor[oid][0]][1]))
                    if oid in last_tick:
                        p.set("snapshot:" + oid, json.dumps(snapshot_of(last_tick[oid], slot)))
                    published["bars"] += 1
                    cursor[oid][0] += 1
                    any_bar = True
            if any_bar:
                clock(p, f"bar {slot.isoformat()}")
            p.execute()
        if not morning_done and slot.date() == day and slot.time() >= datetime.time(11, 30):
            # after the last morning tick of the stock: the bad tick stays the newest of its channel over the break
            for payload in MALFORMED_CLOCK:
                client.publish("market_event", payload)
            client.publish("tick_" + order_book_ids[0], MALFORMED_TICK)
            published["malformed"] += len(MALFORMED_CLOCK) + 1
            morning_done = True

    with client.pipeline() as p:
        p.hset("settlement", mapping={oid: feed[oid]["bars"][-1][1]["close"] for oid in futures})
        clock(p, f"after_trading {day.isoformat()}T15:30:00")
        p.execute()
    client.close()
    print(f"published {published['bars']} bars, {published['ticks']} ticks, {published['clock']} clock messages "
          f"and {published['malformed']} unreadable ones in {time.monotonic() - start_wall:.1f} s", flush=True)


def main(argv):
    ticks_wanted = "--ticks" in argv
    args = [a for a in argv if a != "--ticks"]
    url, day, seconds_per_minute, *order_book_ids = args
    replay(url, datetime.date.fromisoformat(day), float(seconds_per_minute), order_book_ids, ticks_wanted)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
