"""Stand-in of the engine's runner, for tests and the demo: loads the plug-in, runs a strategy over the
installed clock and stops the plug-in.

Without an event source from the plug-in (a backtest) the runner's own day clock drives the run: for each
trading date from ``start_date`` to ``end_date`` it gives PRE_BEFORE_TRADING (08:30), BEFORE_TRADING (09:00),
the bars (one at 15:00 at "1d"; one per minute of 09:31-11:30 and 13:01-15:00 at "1m") and AFTER_TRADING
(15:30). At "tick" the bars are the ticks of ``get_merge_ticks`` of the data source for that trading date, when
it has them; where a night session opens the date (ticks on the evening before), PRE_BEFORE_TRADING and
BEFORE_TRADING come that evening, at 20:30 and 21:00, and in any case not after the date's first tick;
AFTER_TRADING comes not before its last tick. So the clock never steps back. A tick's event carries its own
time as ``calendar_dt`` and, as ``trading_dt``, its trading date with that time of day.

A strategy is any object or module with some of ``init(context)``, ``before_trading(context)``,
``handle_bar(context, bar_dict)``, ``handle_tick(context, tick)`` and ``after_trading(context)``. Its
handlers listen on the event bus after the plug-in's listeners, each run in its execution phase.
"""

import datetime
import importlib
from collections import Counter

from orvanta.const import EXECUTION_PHASE
from orvanta.core.events import EVENT, Event
from orvanta.core.execution_context import ExecutionContext
from orvanta.data.bar_dict_price_board import BarDictPriceBoard
from orvanta.environment import AttrDict, Environment
from orvanta.model.bar import BarDict
from orvanta.model.order import Order
from orvanta.utils.datetime_func import to_timestamp
from orvanta.utils.logger import system_log, user_system_log


class StrategyContext:
    """What the strategy's handlers get: the clock, the universe and a way to end the run."""

    def __init__(self, env):
        self._env = env
        self.stopped = False
        self.orders = []

    @property
    def now(self):
        return self._env.calendar_dt

    @property
    def trading_dt(self):
        return self._env.trading_dt

    @property
    def universe(self):
        return self._env.get_universe()

    @property
    def env(self):
        return self._env

    def update_universe(self, order_book_ids):
        self._env.update_universe(order_book_ids)

    def order(self, order_book_id, quantity):
        """Submits a market order: the frontend validators may refuse it; otherwise it fills at once at the
        price board's last price (a NaN price refuses it). Answers the order, with `status` "FILLED" or
        "REJECTED" and `reason` or `fill_price` set; every order is kept in the run's summary."""
        order = Order(order_book_id, "BUY" if quantity > 0 else "SELL", abs(quantity))
        order.reason = self._env.validate_submission(order)
        order.fill_price = None
        if order.reason is None:
            price = self._env.price_board.get_last_price(order_book_id)
            if price != price:
                order.reason = "no price for {}".format(order_book_id)
            else:
                order.fill_price = price
        order.status = "REJECTED" if order.reason is not None else "FILLED"
        if order.reason is not None:
            user_system_log.warning("order refused: {}".format(order.reason))
        self.orders.append(order)
        return order

    def stop(self):
        """Ends the run after the current event."""
        self.stopped = True


def _minute_times():
    times = []
    for start, end in ((datetime.time(9, 31), datetime.time(11, 30)), (datetime.time(13, 1), datetime.time(15, 0))):
        t = datetime.datetime.combine(datetime.date.min, start)
        while t.time() <= end:
            times.append(t.time())
            t += datetime.timedelta(minutes=1)
    return times


def day_clock(env, start_date, end_date, frequency):
    """The runner's own clock over the trading dates of the installed data source."""
    if frequency not in ("1d", "1m", "tick"):
        raise RuntimeError(f"the runner's clock supports 1d, 1m and tick, not {frequency}")
    minutes = _minute_times() if frequency == "1m" else [datetime.time(15, 0)]
    calendar = env.data_proxy.get_trading_calendar()
    start_date = calendar[0] if start_date is None else start_date
    end_date = calendar[-1] if end_date is None else end_date
    last = datetime.datetime.min  # the time of the latest event given
    for day in env.data_proxy.get_trading_dates(start_date, end_date):
        date = day.date()

        def at(hour, minute=0, date=date):
            return datetime.datetime.combine(date, datetime.time(hour, minute))

        def event(kind, dt, date=date, **kwargs):
            return Event(kind, calendar_dt=dt, trading_dt=datetime.datetime.combine(date, dt.time()), **kwargs)

        if frequency != "tick":
            yield event(EVENT.PRE_BEFORE_TRADING, at(8, 30))
            yield event(EVENT.BEFORE_TRADING, at(9))
            for t in minutes:
                yield event(EVENT.BAR, datetime.datetime.combine(date, t))
            yield event(EVENT.AFTER_TRADING, at(15, 30))
            continue

        universe = sorted(env.get_universe())
        ticks = _ticks_from(env, universe, date)
        pre, before = at(8, 30), at(9)
        if ticks and ticks[0].datetime < before:
            first = ticks[0].datetime
            if first.date() < date:
                # a night session opens the date: trading is prepared for on the evening it opens
                pre, before = at(20, 30, first.date()), at(21, 0, first.date())
            pre, before = min(pre, first), min(before, first)
        pre = max(pre, last)
        before = max(before, pre)
        yield event(EVENT.PRE_BEFORE_TRADING, pre)
        yield event(EVENT.BEFORE_TRADING, before)
        if sorted(env.get_universe()) != universe:
            # a universe set before trading: the new ticks from here on, not those already past
            ticks = _ticks_from(env, sorted(env.get_universe()), date, before)
        for tick in ticks:
            yield event(EVENT.TICK, tick.datetime, tick=tick)
        last = max([at(15, 30), before] + [t.datetime for t in ticks[-1:]])
        yield event(EVENT.AFTER_TRADING, last)


def _ticks_from(env, universe, date, since=None):
    """The merged ticks of the universe on a trading date, as the source gives them; with ``since``, none
    before it (the clock has passed them)."""
    try:
        ticks = env.data_source.get_merge_ticks(universe, date)
    except NotImplementedError:
        return []
    return list(ticks) if since is None else [t for t in ticks if t.datetime >= since]


def _listen(env, context, strategy):
    def handler(name, phase, *make_args):
        func = getattr(strategy, name, None)
        if func is None:
            return None

        def listener(event):
            with ExecutionContext(phase):
                func(context, *(make(event) for make in make_args))

        return listener

    table = [
        (EVENT.BEFORE_TRADING, handler("before_trading", EXECUTION_PHASE.BEFORE_TRADING)),
        (EVENT.BAR, handler("handle_bar", EXECUTION_PHASE.ON_BAR, lambda e: e.bar_dict)),
        (EVENT.TICK, handler("handle_tick", EXECUTION_PHASE.ON_TICK, lambda e: e.tick)),
        (EVENT.AFTER_TRADING, handler("after_trading", EXECUTION_PHASE.AFTER_TRADING)),
    ]
    for kind, listener in table:
        if listener is not None:
            env.event_bus.add_listener(kind, listener)


def run(config, strategy, mod_package="orvanta_mod_bellwarth_data", max_events=None):
    """Runs ``strategy`` with the plug-in ``mod_package`` and answers a summary dictionary.

    ``config`` is {"base": {...}, "mod": {...}}: the base settings of the environment (data_bundle_path,
    run_type, frequency, future_info, accounts, start_date, end_date, and optionally polmexc_init and
    universe) and the plug-in's settings over its package's ``__config__``. The run ends with the clock,
    after ``max_events`` events, or when the strategy calls ``context.stop()``. The summary holds "events"
    (a Counter by event kind name), "total", "stopped_by" ("end", "max_events" or "strategy"), "success" and
    "orders" (what the strategy's `context.order` submitted).
    """
    env = Environment(config)
    base = env.config.base
    env.polmexc_init = bool(getattr(base, "polmexc_init", False))
    package = importlib.import_module(mod_package)
    mod_config = AttrDict(getattr(package, "__config__", {}))
    mod_config.update(env.config.mod)
    env.mod_config = mod_config
    mod = package.load_mod()
    mod.start_up(env, mod_config)
    if env.price_board is None:  # the engine's own board, where the plug-in installs none (a backtest at "1d")
        env.set_price_board(BarDictPriceBoard())

    counts = Counter()
    stopped_by = "end"
    events = None
    try:
        if env.data_source is None:
            raise RuntimeError("the plug-in installed no data source")
        context = StrategyContext(env)
        if getattr(base, "universe", None):
            env.update_universe(base.universe)
        _listen(env, context, strategy)
        init = getattr(strategy, "init", None)
        if init is not None:
            with ExecutionContext(EXECUTION_PHASE.ON_INIT):
                init(context)

        frequency = base.frequency
        start = to_timestamp(base.start_date) if base.start_date is not None else None
        end = to_timestamp(base.end_date) if base.end_date is not None else None
        if max_events is not None and max_events <= 0:
            stopped_by = "max_events"
            events = iter(())
        elif env.event_source is not None:
            events = env.event_source.events(start, end, frequency)
        else:
            events = day_clock(env, start, end, frequency)
        for event in events:
            counts[event.event_type.name] += 1
            env.calendar_dt = event.calendar_dt
            env.trading_dt = event.trading_dt
            if event.event_type == EVENT.BAR and getattr(event, "bar_dict", None) is None:
                event.bar_dict = BarDict(env.data_proxy, event.calendar_dt, "1d" if frequency == "tick" else frequency)
            env.bar_dict = getattr(event, "bar_dict", None)
            try:
                env.event_bus.publish_event(event)
            finally:
                env.bar_dict = None
            if context.stopped:
                stopped_by = "strategy"
                break
            # checked after the event: a paper-trading clock blocks until its next event
            if max_events is not None and counts.total() >= max_events:
                stopped_by = "max_events"
                break
    except BaseException as exc:
        if events is not None and hasattr(events, "close"):
            events.close()
        system_log.error("run failed: {}".format(exc))
        mod.tear_down(False, exc)
        raise
    if hasattr(events, "close"):
        events.close()
    mod.tear_down(True, None)
    return {"events": counts, "total": counts.total(), "stopped_by": stopped_by, "success": True,
            "orders": context.orders}
