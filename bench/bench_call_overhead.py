"""Per-call cost of the methods that run at every tick, order or price question, against plain-Python twins.

    python bench/bench_call_overhead.py [--quick]

Each twin is a plain-Python class that does the same steps on the same stand-in engine objects (environment,
tick objects, a dict-backed data proxy, a RedisStore on a redis-server started here). Both sides are called
the same way, `obj.method(args)`, timed in alternating rounds of the same run, one round of every row in
turn; the best round of each is compared, over three processes run one after the other. Exits 1 when a ratio
(twin time / native time) is below its target.
"""

import datetime
import math
import sys
import tempfile
import timeit

import redis

from orvanta.core.events import EVENT, Event
from orvanta.environment import Environment
from orvanta.interface import AbstractFrontendValidator, AbstractPriceBoard
from orvanta.model.tick import TickObject
from orvanta.utils.i18n import gettext as _

from orvanta_mod_bellwarth_data.redis_reader import RedisStore
from orvanta_mod_bellwarth_data.tick_paper_gate import TickPTIsTradingValidator
from orvanta_mod_bellwarth_data.tick_quotes import TickPriceBoard

from _redis_server import start_server, stop_process
from _targets import target as target_row
from _timing import in_processes, is_worker, worker

NAN = float("nan")
ID = "600000.XSHG"


class PyTickPriceBoard(AbstractPriceBoard):
    def __init__(self, redis_reader):
        self._env = Environment.get_instance()
        self._redis_reader = redis_reader
        self._env.event_bus.prepend_listener(EVENT.TICK, self._on_tick)
        self._tick_board = {}
        self._tick_updated_dt = {}

    def _on_tick(self, event):
        tick = event.tick
        order_book_id = tick.order_book_id
        self._tick_board[order_book_id] = tick
        self._tick_updated_dt[order_book_id] = tick.datetime

    def _get_last(self, order_book_id):
        if self._redis_reader is None:
            raise NotImplementedError  # not timed here
        if order_book_id in self._tick_updated_dt:
            if (self._env.calendar_dt - self._tick_updated_dt[order_book_id]).total_seconds() <= 5:
                return self._tick_board[order_book_id]
            del self._tick_updated_dt[order_book_id]
            del self._tick_board[order_book_id]
        return self._redis_reader.get_snapshot(order_book_id)

    def get_last_price(self, order_book_id):
        source = self._get_last(order_book_id)
        if not source:
            return NAN
        try:
            return source["last"]
        except KeyError:
            return NAN

    def get_a1(self, order_book_id):
        try:
            return self._tick_board[order_book_id].asks[0]
        except (KeyError, TypeError, IndexError):
            return 0


# the time constants hoisted, as a careful Python version would have them
T0930, T1130, T1300, T1447, T1500 = (datetime.time(h, m) for h, m in ((9, 30), (11, 30), (13, 0), (14, 47), (15, 0)))


class PyValidator(AbstractFrontendValidator):
    def __init__(self, env):
        self._env = env

    def validate_submission(self, order, account=None):
        order_book_id = order.order_book_id
        instrument = self._env.data_proxy.instruments(order_book_id)
        if instrument is not None and instrument.type != "CS":
            return None
        dt = self._env.calendar_dt
        if not order_book_id.endswith((".XSHE", ".XSHG")):
            return None
        t = dt.time()
        if not (T0930 <= t < T1130 or T1300 <= t < T1500) or (order_book_id.endswith(".XSHE") and T1447 <= t <= T1500):
            return _("Not supported trading period for {order_book_id} on {date}").format(
                order_book_id=order_book_id, date=self._env.trading_dt)
        return None

    def validate_cancellation(self, order, account=None):
        return None


class PyStore:
    def __init__(self, redis_url):
        self._redis = redis.Redis.from_url(redis_url)

    def get_settle_price(self, order_book_id):
        raw = self._redis.hget("settlement", order_book_id)
        return NAN if raw is None else float(raw)


class Instrument:
    def __init__(self, order_book_id, type_):
        self.order_book_id = order_book_id
        self.type = type_


class DictProxy:
    """A data proxy answering instruments from a dict."""

    def __init__(self, instruments):
        self._instruments = instruments

    def instruments(self, order_book_id):
        return self._instruments.get(order_book_id)


class Order:
    def __init__(self, order_book_id):
        self.order_book_id = order_book_id


# ratio of the twin's time to the native one, at least; _on_tick and get_a1 with a held tick are held to parity,
# the engine's work (event and tick attributes, the tick model's `asks` property) being most of both sides' call
TARGETS = {
    "_on_tick": 0.95,
    "get_last_price, fresh tick": 1.3,
    "get_a1, held tick": 0.95,
    "get_a1, no held tick": 4.0,
    "validate_submission, accepted": 2.0,
    "validate_submission, refused": 1.0,
    "bare method (validate_cancellation)": 1 / 1.3,
    # a loopback round trip to redis-server (75-80 us here) is all but a few hundred ns of both sides' call
    "RedisStore.get_settle_price, missing": 0.95,
}


def measure(number, repeat):
    """{row: [native best time per call, twin's]}: `repeat` rounds that time each side of each row in turn,
    `number` calls of the statement a time (a fiftieth of them for the Redis round trip)."""
    now = datetime.datetime(2024, 1, 2, 10, 0, 3)
    with tempfile.TemporaryDirectory() as workdir:
        proc, port = start_server(workdir)
        try:
            url = f"redis://127.0.0.1:{port}/0"
            env = Environment()
            env.calendar_dt = now
            env.trading_dt = now
            env.data_proxy = DictProxy({ID: Instrument(ID, "CS")})

            board, twin = TickPriceBoard(RedisStore(url)), PyTickPriceBoard(RedisStore(url))
            tick = TickObject(Instrument(ID, "CS"), {"datetime": now - datetime.timedelta(seconds=2), "last": 10.5,
                                                     "asks": [10.51, 10.52], "bids": [10.5, 10.49]})
            event = Event(EVENT.TICK, tick=tick)
            for b in (board, twin):
                b._on_tick(event)
            validator, py_validator = TickPTIsTradingValidator(env), PyValidator(env)
            store, py_store = RedisStore(url), PyStore(url)
            order = Order(ID)

            for b in (board, twin):
                assert b.get_last_price(ID) == 10.5 and b.get_a1(ID) == 10.51 and b.get_a1("X") == 0
            assert validator.validate_submission(order, None) is None is py_validator.validate_submission(order, None)
            assert math.isnan(store.get_settle_price("X")) and math.isnan(py_store.get_settle_price("X"))

            # (name, statement, native, reference, arguments, set-up before the row)
            refused_at = datetime.datetime(2024, 1, 2, 12, 0)
            rows = [
                ("_on_tick", "obj._on_tick(event)", board, twin, {"event": event}, None),
                ("get_last_price, fresh tick", "obj.get_last_price(ID)", board, twin, {"ID": ID}, None),
                ("get_a1, held tick", "obj.get_a1(ID)", board, twin, {"ID": ID}, None),
                ("get_a1, no held tick", "obj.get_a1(ID)", board, twin, {"ID": "000001.XSHE"}, None),
                ("validate_submission, accepted", "obj.validate_submission(order, None)", validator, py_validator,
                 {"order": order}, now),
                ("validate_submission, refused", "obj.validate_submission(order, None)", validator, py_validator,
                 {"order": order}, refused_at),
                ("bare method (validate_cancellation)", "obj.validate_cancellation(order, None)", validator,
                 py_validator, {"order": order}, now),
                ("RedisStore.get_settle_price, missing", "obj.get_settle_price(ID)", store, py_store, {"ID": ID},
                 None),
            ]
            assert [row[0] for row in rows] == list(TARGETS)
            # one round of every row in turn: each row's rounds are spread over the whole run, so that a busy
            # spell of the machine does not fall on one row's rounds alone
            timers = [[timeit.Timer(stmt, globals={"obj": obj, **args}) for obj in (native, reference)]
                      for _, stmt, native, reference, args, _ in rows]
            best = {row[0]: [math.inf, math.inf] for row in rows}
            for _ in range(repeat):
                for (name, _, _, _, _, clock), pair in zip(rows, timers):
                    if clock is not None:
                        env.calendar_dt = env.trading_dt = clock
                    n = number // 50 if "RedisStore" in name else number
                    for i, timer in enumerate(pair):
                        best[name][i] = min(best[name][i], timer.timeit(n) / n)
            return best
        finally:
            stop_process(proc)


def main():
    quick = "--quick" in sys.argv
    # many short rounds: the best of each side is then taken from a quiet moment of the machine
    number, repeat = (20000, 3) if quick else (50000, 20)
    if is_worker():
        worker(lambda: measure(number, repeat))
        return 0
    # Three processes, one after the other: a call of 250 ns keeps a layout of its objects in memory for the
    # whole process, and one process's best can stay 8% off another's; each side is its best over the three.
    best = measure(number, repeat) if quick else in_processes(3)
    failed = False
    print(f"{'call':<40}{'native':>11}{'Python twin':>14}{'ratio':>9}{'target':>9}")
    for name, target in TARGETS.items():
        t_native, t_ref = best[name]
        ratio = t_ref / t_native
        ok = ratio >= target
        failed |= not ok
        target_row(name, f"{ratio:.2f}x", f">= {target:.2f}x", ok)
        print(f"{name:<40}{t_native * 1e9:>8.0f} ns{t_ref * 1e9:>11.0f} ns{ratio:>8.2f}x{target:>8.2f}x"
              f"{'' if ok else '  MISSED'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
