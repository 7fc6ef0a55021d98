"""The demo's strategies: what a user's strategy asks of the plug-in, timed and remembered for the summary.

Each strategy keeps `seen` (facts the phase checks) and `lines` (what the demo shows), and times its history
questions in `probe`.
"""

import datetime
import time
from collections import Counter

import numpy as np
import orvanta.api


class Probe:
    """Times every history question (bars and ticks) in milliseconds."""

    def __init__(self):
        self.ms = []

    def __call__(self, call, *args, **kwargs):
        start = time.perf_counter()
        answer = call(*args, **kwargs)
        self.ms.append((time.perf_counter() - start) * 1000)
        return answer


def stamp_text(stamp):
    s = str(int(stamp))
    return f"{s[:4]}-{s[4:6]}-{s[6:8]} {s[8:10]}:{s[10:12]}"


def span(bars):
    return f"{stamp_text(bars['datetime'][0])} .. {stamp_text(bars['datetime'][-1])}" if len(bars) else "empty"


class Base:
    def __init__(self):
        self.probe = Probe()
        self.seen = Counter()
        self.lines = []
        self.history_sizes = Counter()

    def history(self, context, oid, count, frequency, fields=("datetime", "close"), **kwargs):
        bars = self.probe(context.env.data_proxy.history_bars, oid, count, frequency, list(fields), context.now,
                          **kwargs)
        n = 0 if bars is None else len(bars)
        self.history_sizes[frequency] += n
        if n:
            self.seen["history " + frequency] += 1
        return bars

    def order(self, context, oid, quantity):
        order = context.order(oid, quantity)
        self.seen["filled" if order.status == "FILLED" else "refused"] += 1
        return order


class MinuteBacktest(Base):
    """At "1m": history at three frequencies, orders matched on the minute board, an algo window, futures
    trading parameters and the opening-auction volume."""

    def __init__(self, stocks, future, suspended):
        super().__init__()
        self.stocks, self.future, self.suspended = stocks, future, suspended
        self.algo = []
        self.auction = []

    def init(self, context):
        context.update_universe(self.stocks + [self.future])

    def handle_bar(self, context, bar_dict):
        now = context.now
        self.seen["bars"] += 1
        for oid in self.stocks:
            if bar_dict[oid].isnan and now.time() == datetime.time(9, 31):
                self.seen["suspended " + oid] += 1
                self.lines.append(f"{now:%Y-%m-%d} {oid} has no minute bars (suspended): no order, no bar")
        self.history(context, self.stocks[0], 30, "1m")
        if now.minute % 5 == 0:
            for oid in (self.stocks[0], self.future):
                bars = self.history(context, oid, 12, "5m", ("datetime", "open", "high", "low", "close"))
                if oid == self.future and now.time() == datetime.time(9, 35) and "night" not in self.seen:
                    self.seen["night"] += 1
                    self.lines.append(f"{now:%Y-%m-%d %H:%M} history_bars({oid}, 12, '5m') spans {span(bars)} "
                                      f"(night session of the evening before included)")
        if now.time() == datetime.time(9, 31):
            for oid in self.stocks:
                self.history(context, oid, 3, "1d", ("datetime", "close", "limit_up", "limit_down"))
        if now.time() in (datetime.time(10, 0), datetime.time(14, 30)):
            side = 1 if now.hour == 10 else -1
            for oid, lot in ((self.stocks[0], 1000), (self.stocks[1], 1000), (self.future, 2)):
                if not bar_dict[oid].isnan:
                    order = self.order(context, oid, side * lot)
                    if now.date() == context.env.data_proxy.get_trading_calendar()[0].date():
                        self.lines.append(f"{now:%Y-%m-%d %H:%M} {order.side} {order.quantity} {oid}: "
                                          f"{order.status} at {order.fill_price:g}")

    def after_trading(self, context):
        proxy, now = context.env.data_proxy, context.trading_dt
        start = time.perf_counter()
        record = proxy.get_algo_bar(self.stocks[0], 930, 1000, now)
        ms = (time.perf_counter() - start) * 1000
        if record is not None and np.isfinite(record["VWAP"]):
            self.seen["algo"] += 1
            self.algo.append((now.date(), float(record["VWAP"]), float(record["TWAP"]), int(record["volume"]), ms))
        params = proxy.get_futures_trading_parameters(self.future, now)
        if params is not None:
            self.seen["futures parameters"] += 1
            if self.seen["futures parameters"] == 1:
                self.lines.append(f"{self.future} trading parameters (futures_trading_parameters.h5): "
                                  f"margin {params.long_margin_ratio:g}, "
                                  f"open commission {params.open_commission_ratio:g} "
                                  f"({getattr(params.commission_type, 'name', params.commission_type)})")
        ins = proxy.instrument(self.stocks[0])
        volume = context.env.data_source.get_open_auction_volume(ins, now.replace(hour=9, minute=25))
        if volume:
            self.seen["auction"] += 1
            self.auction.append((now.date(), float(volume)))


class TickBacktest(Base):
    """At "tick" from the tick files: every tick, the tick board's prices, tick and bar history now and then,
    one buy and one sell a day."""

    def __init__(self, stocks, future):
        super().__init__()
        self.stocks, self.future = stocks, future
        self.ordered = set()

    def init(self, context):
        context.update_universe(self.stocks + [self.future])

    def handle_tick(self, context, tick):
        oid, now = tick.order_book_id, context.now
        self.seen["ticks"] += 1
        self.seen["ticks " + oid] += 1
        board = context.env.price_board
        if board.get_last_price(oid) == board.get_last_price(oid):
            self.seen["priced"] += 1
        if self.seen["ticks"] % 40 == 1:
            ticks = self.probe(context.env.data_proxy.history_ticks, oid, 5, now)
            if ticks:
                self.seen["history ticks"] += 1
            self.history(context, oid, 10, "1m")
        key = (now.date(), oid, now.hour >= 14)
        if oid in self.stocks and now.time() >= datetime.time(10) and key not in self.ordered:
            if now.hour < 14 or (now.date(), oid, False) in self.ordered:
                self.ordered.add(key)
                order = self.order(context, oid, 500 if now.hour < 14 else -500)
                if len(self.ordered) <= 2:
                    self.lines.append(f"{now:%Y-%m-%d %H:%M:%S} {order.side} {order.quantity} {oid}: "
                                      f"{order.status} at {order.fill_price:g} (tick last {tick.last:g})")


class Paper(Base):
    """Paper trading at "1m" or "tick": history joined from the service's past and the day in Redis (a stock
    and the "88" contract), the snapshot and the board's prices, a fund query, orders; ends itself after
    trading."""

    def __init__(self, frequency, stocks, dominant, chart_counts):
        super().__init__()
        self.frequency, self.stocks, self.dominant = frequency, stocks, dominant
        self.chart_counts = chart_counts
        self.continuous = dominant[:2] + "88"
        self.chart = {}
        self.refusals = []
        self.ordered = set()
        self.fund = orvanta.api.published["fund"]

    def init(self, context):
        context.update_universe(self.stocks + [self.dominant])

    def before_trading(self, context):
        day = context.trading_dt.date()
        nav = self.fund.get_nav("000001", day - datetime.timedelta(days=10), day, "acc_net_value")
        if nav is not None and len(nav):
            self.seen["fund"] += 1
            self.lines.append(f"fund.get_nav('000001') in before_trading: accumulated net value "
                              f"{float(nav['acc_net_value'].iloc[-1]):.4f} of {nav.index[-1][1]:%Y-%m-%d}")

    def _joined_history(self, context):
        now = context.now
        for oid in (self.stocks[0], self.continuous):
            if oid in self.stocks and now.date() == context.trading_dt.date() and now.time() < datetime.time(9, 31):
                # the feed holds none of the stock's day yet, so the service is asked for it; the stand-in
                # service knows the whole replayed day (a real one would not have it yet)
                continue
            bars = self.history(context, oid, 300, "1m")
            if self.seen["joined " + oid] == 0 and bars is not None and len(bars):
                # joined: the newest bar is of the replayed day (in Redis), the oldest of a day before
                first_day, last_day = (str(int(bars["datetime"][i]))[:8] for i in (0, -1))
                if first_day != last_day and last_day == f"{context.trading_dt:%Y%m%d}":
                    self.seen["joined " + oid] += 1
                    self.lines.append(f"at {context.now:%H:%M} history_bars({oid}, 300, '1m') {span(bars)}: "
                                      f"the service's past joined with the day in Redis")
            self.history(context, oid, 24, "5m", ("datetime", "open", "high", "low", "close"), include_now=True)

    def handle_bar(self, context, bar_dict):
        now, proxy, board = context.now, context.env.data_proxy, context.env.price_board
        self.seen["bars"] += 1
        if now.date() != context.trading_dt.date():
            self.seen["night bars"] += 1
        self._joined_history(context)
        if self.frequency == "tick":
            self._shenzhen_order_from_1447(context)
        if self.seen["bars"] % 30 == 1:
            for oid in (self.stocks[0], self.continuous):
                self.history(context, oid, 5, "1d", ("datetime", "close"))
        snap = proxy.current_snapshot(self.stocks[0], self.frequency, now)
        if snap is not None and snap.last == snap.last:
            self.seen["snapshot"] += 1
            if self.seen["snapshot"] == 1 and now.hour >= 9:
                oid = self.stocks[0]
                self.lines.append(f"{now:%H:%M} snapshot {oid} last {snap.last} ask1 {snap.asks[0]} "
                                  f"bid1 {snap.bids[0]}; board last {board.get_last_price(oid)} "
                                  f"limits {board.get_limit_down(oid)}..{board.get_limit_up(oid)}")
                self.seen["snapshot shown"] += 1
        # at the first bar from 10:00 and from 14:50 on: a slow strategy may find bars thinned away
        moment = "close" if now.time() >= datetime.time(14, 50) else "open" if now.hour >= 10 else None
        if now.date() != context.trading_dt.date():
            moment = None  # the night session, on the evening before
        if self.frequency == "1m" and moment is not None and moment not in self.ordered:
            self.ordered.add(moment)
            side = 1 if moment == "open" else -1
            for oid, lot in ((self.stocks[0], 1000), (self.dominant, 1)):
                order = self.order(context, oid, side * lot)
                self.lines.append(f"{now:%H:%M} {order.side} {order.quantity} {oid}: {order.status} at "
                                  f"{order.fill_price:g}")

    def handle_tick(self, context, tick):
        oid, now, board = tick.order_book_id, context.now, context.env.price_board
        self.seen["ticks"] += 1
        if board.get_last_price(oid) == board.get_last_price(oid) and board.get_a1(oid) > 0:
            self.seen["priced"] += 1
        if self.seen["ticks"] == 1:
            try:
                self.fund.get_nav("000001")
            except Exception as exc:  # the fund namespace refuses the tick phase
                self.seen["fund refused in handle_tick"] += 1
                self.lines.append(f"fund.get_nav in handle_tick: {type(exc).__name__}: {exc}")
        if self.seen["ticks"] % 20 == 1:
            ticks = self.probe(context.env.data_proxy.history_ticks, oid, 5, now)
            if ticks:
                self.seen["history ticks"] += 1
        if oid == self.stocks[0] and "open" not in self.ordered and now.time() >= datetime.time(10):
            self.ordered.add("open")
            for target in self.stocks + [self.dominant]:
                order = self.order(context, target, 1 if target == self.dominant else 500)
                self.lines.append(f"{now:%H:%M:%S} {order.side} {order.quantity} {target}: {order.status} at "
                                  f"{order.fill_price:g}")
        if oid == self.stocks[0]:
            self._shenzhen_order_from_1447(context)

    def _shenzhen_order_from_1447(self, context):
        """The first tick or bar from 14:47 on: an order for the Shenzhen stock, which tick paper trading refuses
        from 14:47:00 to 15:00:00 (the Shenzhen refusal from 14:47)."""
        now, oid = context.now, self.stocks[0]
        if "close" not in self.ordered and now.date() == context.trading_dt.date() and \
                now.time() >= datetime.time(14, 47):
            self.ordered.add("close")
            order = self.order(context, oid, -500)
            self.refusals.append(order.reason)
            self.lines.append(f"{now:%H:%M:%S} {order.side} {order.quantity} {oid}: {order.status}: {order.reason}")

    def after_trading(self, context):
        proxy, now = context.env.data_proxy, context.now
        settlement = proxy.get_settle_price(self.dominant, now)
        if settlement == settlement:
            self.seen["settlement"] += 1
            self.lines.append(f"settlement of {self.dominant} from the feed: {settlement}")
        for oid in (self.stocks[0], self.continuous):
            count = self.chart_counts[oid]
            one = self.history(context, oid, count, "1m", ("datetime", "open", "high", "low", "close"),
                               include_now=True)
            five = self.history(context, oid, -(-count // 5), "5m", ("datetime", "open", "high", "low", "close"),
                                include_now=True)
            self.chart[oid] = (one, five)
        context.stop()
