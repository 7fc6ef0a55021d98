"""The main job, end to end: the engine stand-in's runner loads the plug-in and runs four strategies.

1. a backtest at "1m" over a bundle written here (minute-bar, tick and opening-auction files);
2. the same bundle at "tick", ticks from the tick files (`tick_type` "h5");
3. paper trading at "1m" and 4. at "tick", against a real redis-server on a free loopback port, fed by a
   publisher process that replays a day of the data client's synthetic market at accelerated speed.

Each phase checks what it expected to see; the demo prints a line a phase, a summary table and the path of a
PNG of the replayed day's bars, and exits 1 when a phase failed.

    python demo/run_demo.py [--out DIR] [--seconds-per-minute S] [--deadline SECONDS] [--only PHASE ...]

BW_DEMO_TRACE=1 prints the traceback of a phase that raised.
"""

import argparse
import datetime
import logging
import math
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from collections import Counter

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT), str(ROOT / "demo")]

import numpy as np  # noqa: E402
import polmexc  # noqa: E402
from orvanta import runner  # noqa: E402
from orvanta.environment import Environment  # noqa: E402

import bundle  # noqa: E402
import strategies  # noqa: E402
from devtools.redis_server import RedisServer  # noqa: E402
from orvanta_mod_bellwarth_data.paper_events import PTEventSource  # noqa: E402

PHASE_DEADLINE = 60  # seconds; a clock that never ends the run fails its phase instead of hanging the demo
PHASES = ("backtest 1m", "backtest tick", "paper 1m", "paper tick")
KINDS = ["PRE_BEFORE_TRADING", "BEFORE_TRADING", "OPEN_AUCTION", "BAR", "TICK", "AFTER_TRADING"]
DROPPED = "malformed message on channel "


class PhaseTimeout(BaseException):
    """Raised by the alarm: not an Exception, so that no clock takes it for a Redis error."""


class LogTap(logging.Handler):
    """Keeps the engine's and the plug-in's log records of a phase (they are not printed)."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def messages(self):
        return [r.getMessage() for r in self.records]


class Phase:
    def __init__(self, title):
        self.title = title
        self.events = Counter()
        self.history_ms = []
        self.filled = self.refused = self.dropped = 0
        self.checks = []
        self.lines = []
        self.seconds = 0.0
        self.error = None

    def check(self, text, ok):
        self.checks.append((text, bool(ok)))

    @property
    def ok(self):
        return self.error is None and all(ok for _, ok in self.checks)

    def failures(self):
        out = [f"{type(self.error).__name__}: {self.error}"] if self.error is not None else []
        return out + [text for text, ok in self.checks if not ok]

    def take(self, summary, strategy, tap):
        self.events.update(summary["events"])
        self.history_ms = strategy.probe.ms
        self.filled = strategy.seen["filled"]
        self.refused = strategy.seen["refused"]
        self.dropped = sum(m.startswith(DROPPED) for m in tap.messages())
        self.lines += strategy.lines
        others = [m for m in tap.messages() if not m.startswith((DROPPED, "order refused: "))]
        self.lines += [f"warning: {m}" for m in others[:3]] + ([f"... and {len(others) - 3} more warnings"]
                                                               if len(others) > 3 else [])
        self.check("history answered", strategy.history_sizes and all(strategy.history_sizes.values()))


ALARM = {"armed": False, "reason": "", "run": None}


def on_alarm(*_):
    # a late alarm, after its run ended, is ignored
    if ALARM["armed"]:
        ALARM["armed"] = False
        raise PhaseTimeout(ALARM["reason"])


def run(config, strategy, phase, max_events=None, publisher=None):
    """Runs the strategy under the phase's deadline; a publisher process that fails ends the run at once."""
    tap = LogTap()
    logger = logging.getLogger("orvanta")
    logger.addHandler(tap)
    logger.propagate = False
    logger.setLevel(logging.WARNING)
    main_thread = threading.get_ident()
    token = object()  # the watcher of an earlier run must not end this one

    def watch():
        if publisher.wait() != 0 and ALARM["armed"] and ALARM["run"] is token:
            ALARM["reason"] = "the publisher failed"
            signal.pthread_kill(main_thread, signal.SIGALRM)

    ALARM.update(armed=True, reason=f"no end of the run within {PHASE_DEADLINE} s", run=token)
    signal.alarm(PHASE_DEADLINE)
    if publisher is not None:
        threading.Thread(target=watch, daemon=True).start()
    try:
        summary = runner.run(config, strategy, max_events=max_events)
    finally:
        ALARM["armed"] = False
        signal.alarm(0)
        logger.removeHandler(tap)
    phase.take(summary, strategy, tap)
    return summary, tap


# ---------------------------------------------------------------- backtests

def backtest_1m(phase, data):
    strategy = strategies.MinuteBacktest(bundle.STOCKS, bundle.FUTURE, bundle.SUSPENDED)
    config = {
        "base": {"data_bundle_path": data["bundle"], "run_type": "BACKTEST", "frequency": "1m",
                 "start_date": bundle.START, "end_date": bundle.END, "polmexc_init": True},
        "mod": {"h5_minbar_path": data["minbar"], "h5_tick_path": data["ticks"]},
    }
    algo_dir = os.path.join(data["bundle"], "algo")
    summary, tap = run(config, strategy, phase)
    env = Environment.get_instance()
    days = len(data["dates"])
    phase.check("the minute price board is installed", type(env.price_board).__name__ == "MinutePriceBoard")
    phase.check(f"240 bars a day for {days} days", phase.events["BAR"] == 240 * days)
    for frequency in ("1m", "5m", "1d"):
        phase.check(f"history at {frequency}", strategy.seen["history " + frequency] > 0)
    phase.check("orders matched on the minute board", phase.filled == 6 * days - 2 and phase.refused == 0)
    phase.check("the suspended day seen once", strategy.seen["suspended " + bundle.SUSPENDED[0]] == 1)
    phase.check("night session in the futures history", strategy.seen["night"] == 1)
    phase.check("an algo window a day", strategy.seen["algo"] == days)
    phase.check("futures trading parameters a day", strategy.seen["futures parameters"] == days)
    phase.check("opening-auction volumes from the auction file", strategy.seen["auction"] == days)
    if strategy.auction:
        phase.lines.append("opening-auction volume of {} on {}: {:g} (open_auction_volume.h5)".format(
            strategy.stocks[0], *strategy.auction[0]))
    files = sorted(os.listdir(algo_dir)) if os.path.isdir(algo_dir) else []
    phase.check("the algo window file and its lock", "algo_930_1000.h5" in files)
    if strategy.algo:
        d, vwap, twap, volume, ms = strategy.algo[0]
        phase.lines.append(f"algo window 09:30-10:00 of {strategy.stocks[0]} on {d}: VWAP {vwap:.4f} TWAP {twap:.4f} "
                           f"volume {volume}; built on first use in {ms:.1f} ms, then read in "
                           f"{np.median([a[4] for a in strategy.algo[1:]] or [0]):.2f} ms")
        phase.lines.append(f"algo files in {algo_dir}: {', '.join(files)}")
    return phase


def backtest_tick(phase, data):
    strategy = strategies.TickBacktest(bundle.STOCKS, bundle.FUTURE)
    config = {
        "base": {"data_bundle_path": data["bundle"], "run_type": "BACKTEST", "frequency": "tick",
                 "start_date": bundle.START, "end_date": bundle.END},
        "mod": {"h5_minbar_path": data["minbar"], "h5_tick_path": data["ticks"], "tick_type": "h5"},
    }
    run(config, strategy, phase)
    env = Environment.get_instance()
    phase.check("the tick price board is installed", type(env.price_board).__name__ == "TickPriceBoard")
    phase.check("every tick of the files", phase.events["TICK"] == data["tick_count"])
    phase.check("every tick priced on the board", strategy.seen["priced"] == strategy.seen["ticks"] > 0)
    phase.check("tick and bar history", strategy.seen["history ticks"] > 0 and strategy.seen["history 1m"] > 0)
    phase.check("orders filled at tick prices", phase.filled > 0 and phase.refused == 0)
    counts = ", ".join(f"{oid} {strategy.seen['ticks ' + oid]}" for oid in data["instruments"])
    phase.lines.insert(0, "ticks: " + counts)
    return phase


# ---------------------------------------------------------------- paper trading

def paper(phase, frequency, server, day, dominant, seconds_per_minute, workdir, chart_counts):
    stocks = bundle.STOCKS
    with server.client() as client:
        client.flushdb()
    ids = stocks + [dominant]
    command = [sys.executable, str(ROOT / "demo" / "publisher.py"), server.url, day.isoformat(),
               str(seconds_per_minute), *ids] + (["--ticks"] if frequency == "tick" else [])
    publisher = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    strategy = strategies.Paper(frequency, stocks, dominant, chart_counts)
    config = {
        "base": {"data_bundle_path": str(workdir), "run_type": "PAPER_TRADING", "frequency": frequency},
        "mod": {"redis_url": server.url},
    }
    # the clock spreads its clients over up to ten minutes after trading: as much faster as the replay
    delay = PTEventSource.EVENT_DELAY_MAX
    PTEventSource.EVENT_DELAY_MAX = delay * seconds_per_minute / 60
    ended = False
    try:
        summary, tap = run(config, strategy, phase, publisher=publisher)
        ended = True
    finally:
        PTEventSource.EVENT_DELAY_MAX = delay
        try:
            # a run that failed leaves nobody to read the feed: its publisher is stopped at once
            out, err = publisher.communicate(timeout=30 if ended else 0.1)
        except subprocess.TimeoutExpired:
            os.kill(publisher.pid, signal.SIGKILL)
            out, err = publisher.communicate()
        if publisher.returncode != 0:
            phase.lines.append("publisher: " + (err.strip().splitlines() or ["?"])[-1])
    phase.check("the publisher replayed the day", publisher.returncode == 0)
    phase.lines.insert(0, "publisher process: " + out.strip())
    phase.check("the strategy ended the run after trading", summary["stopped_by"] == "strategy")
    phase.check("before and after trading", phase.events["BEFORE_TRADING"] == 1 and phase.events["AFTER_TRADING"] == 1)
    phase.check("a fund query", strategy.seen["fund"] == 1)
    phase.check("history joined with the service's past",
                strategy.seen["joined " + stocks[0]] == 1 and strategy.seen["joined " + strategy.continuous] == 1)
    phase.check("the snapshot", strategy.seen["snapshot"] > 0)
    phase.check("bars of the night session", strategy.seen["night bars"] > 0)
    phase.lines.insert(1, f"night session: {strategy.seen['night bars']} bar events on the evening before {day}")
    phase.check("the feed's settlement", strategy.seen["settlement"] == 1)
    if frequency == "1m":
        phase.check("bars", phase.events["BAR"] > 0)
        phase.check("orders filled at the snapshot board", phase.filled == 4 and phase.refused == 0)
        phase.check("both unreadable clock messages dropped", phase.dropped == 2)
    else:
        phase.check("ticks", phase.events["TICK"] > 0 and strategy.seen["priced"] > 0)
        phase.check("tick history", strategy.seen["history ticks"] > 0)
        phase.check("the fund namespace refused in handle_tick", strategy.seen["fund refused in handle_tick"] == 1)
        phase.check("orders filled at the tick board", phase.filled == 3)
        phase.check("the Shenzhen order from 14:47 refused", phase.refused == 1 and strategy.refusals and str(
            strategy.refusals[0]).startswith(f"Not supported trading period for {stocks[0]}"))
        phase.check("unreadable clock and tick messages dropped", phase.dropped >= 2)
    phase.lines += [f"warning: {m}" for m in tap.messages() if m.startswith(DROPPED)]
    phase.chart = strategy.chart
    return phase


# ---------------------------------------------------------------- output

def percentile(values, q):
    return float(np.percentile(values, q)) if values else float("nan")


def summary_table(phases):
    kinds = [k for k in KINDS if any(p.events[k] for p in phases)]
    name_width = max(len(p.short) for p in phases)
    widths = [len(k) + 2 for k in kinds]
    lines = ["", "events by kind",
             "  " + "phase".ljust(name_width) + "".join(k.rjust(w) for k, w in zip(kinds, widths))]
    for p in phases:
        cells = "".join(str(p.events[k]).rjust(w) for k, w in zip(kinds, widths))
        lines.append("  " + p.short.ljust(name_width) + cells)
    lines += ["", "data and orders",
              "  " + "phase".ljust(name_width) + f"{'history calls':>15}{'median ms':>11}{'p99 ms':>9}"
              f"{'accepted':>10}{'refused':>9}{'dropped':>9}{'wall s':>8}  result"]
    for p in phases:
        lines.append("  " + p.short.ljust(name_width) + f"{len(p.history_ms):>15}"
                     f"{percentile(p.history_ms, 50):>11.3f}{percentile(p.history_ms, 99):>9.3f}"
                     f"{p.filled:>10}{p.refused:>9}{p.dropped:>9}{p.seconds:>8.1f}  {'ok' if p.ok else 'FAILED'}")
    return "\n".join(lines)


def draw_chart(phases, out_dir, day):
    paper_1m = next((p for p in phases if p.short == "paper 1m"), None)
    if paper_1m is None:
        return "chart: not drawn (it shows the paper-trading phase at 1m, which was not asked for)", True
    if len(getattr(paper_1m, "chart", None) or ()) < 2:
        return "chart: no bars to draw (the paper-trading phase at 1m failed)", False
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return "chart: skipped, matplotlib is not installed (./run demo installs it)", True
    import chart

    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, "bellwarth_demo.png")
    panels = [(oid, one, five) for oid, (one, five) in paper_1m.chart.items()]
    chart.draw(path, panels, f"Paper trading on {day}: the day as the plug-in served it")
    return f"chart: {path}", os.path.getsize(path) > 0


def replay_day():
    """The latest trading date before today on which the RB dominant contract did not roll, and that contract:
    the demo's "RB88" then reads one contract in the service's past and in the feed."""
    day = polmexc.get_previous_trading_date(datetime.date.today())
    while True:
        before = polmexc.get_previous_trading_date(day)
        dominants = polmexc.get_dominant_future("RB", before, day)
        if dominants is not None and len(dominants) == 2 and dominants.iloc[0] == dominants.iloc[1]:
            return day, str(dominants.iloc[1])
        day = before


def positive(kind, what):
    """An argparse type: a number of `kind` above zero, refused by the parser before anything starts."""

    def parse(text):
        try:
            value = kind(text)
        except ValueError:
            value = None
        # a replay at 0 seconds a minute has no speed, below 0 it sleeps backwards; alarm(0) arms no deadline
        if value is None or not math.isfinite(value) or value <= 0:
            raise argparse.ArgumentTypeError(f"expected {what}, not {text!r}")
        return value

    return parse


def main(argv=None):
    global PHASE_DEADLINE
    parser = argparse.ArgumentParser(prog="./run demo", description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=str(ROOT / "demo" / "out"), help="directory of the PNG")
    parser.add_argument("--seconds-per-minute", type=positive(float, "a positive number of seconds"), default=0.01,
                        help="wall seconds a market minute takes in the paper-trading replay")
    parser.add_argument("--deadline", type=positive(int, "a positive whole number of seconds"), default=60,
                        help="seconds a run may take")
    parser.add_argument("--only", action="append", choices=PHASES, metavar="PHASE",
                        help=f"run this phase alone (repeatable): {', '.join(PHASES)}")
    args = parser.parse_args(argv)
    # unwound like Ctrl-C, so that the redis-server and the publisher are stopped on the way out
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, lambda number, _: sys.exit(128 + number))
    PHASE_DEADLINE = args.deadline
    started = time.monotonic()
    signal.signal(signal.SIGALRM, on_alarm)
    day, dominant = replay_day()
    chart_counts = {oid: len(polmexc.get_price(oid, day, day, "1m", adjust_type="none"))
                    for oid in (bundle.STOCKS[0], dominant)}
    chart_counts["RB88"] = chart_counts.pop(dominant)
    print("bellwarth-data demo: the plug-in inside the engine stand-in's runner, real HDF5 files, a real redis-server")
    phases = []
    with tempfile.TemporaryDirectory(prefix="bellwarth-demo-") as tmp:
        data = bundle.write_bundle(tmp)
        with RedisServer(tmp) as server:
            print(f"bundle in {data['bundle']}; redis-server pid {server.proc.pid} on 127.0.0.1:{server.port}")
            days = len(data["dates"])
            speed = f"{day} replayed at {60 / args.seconds_per_minute:.0f}x"
            steps = [
                ("backtest 1m", f"backtest at 1m, {days} days, {', '.join(data['instruments'])}",
                 lambda phase: backtest_1m(phase, data)),
                ("backtest tick", f"backtest at tick from the tick files (tick_type h5), {days} days",
                 lambda phase: backtest_tick(phase, data)),
                ("paper 1m", f"paper trading at 1m, {speed}",
                 lambda phase: paper(phase, "1m", server, day, dominant, args.seconds_per_minute, tmp,
                                     chart_counts)),
                ("paper tick", f"paper trading at tick, {speed}",
                 lambda phase: paper(phase, "tick", server, day, dominant, args.seconds_per_minute, tmp,
                                     chart_counts)),
            ]
            steps = [s for s in steps if not args.only or s[0] in args.only]
            for i, (short, title, step) in enumerate(steps, 1):
                t0 = time.monotonic()
                phase = Phase(title)
                phase.short = short
                try:
                    step(phase)
                except (Exception, PhaseTimeout) as exc:
                    phase.error = exc
                    if os.environ.get("BW_DEMO_TRACE"):
                        traceback.print_exc()
                phase.seconds = time.monotonic() - t0
                phases.append(phase)
                print(f"[{i}/{len(steps)}] {phase.title} {'.' * max(2, 78 - len(phase.title))} "
                      f"{'ok' if phase.ok else 'FAILED'} ({phase.seconds:.1f} s)", flush=True)
                for line in phase.lines:
                    print(f"      {line}")
                for text in phase.failures():
                    print(f"      FAILED: {text}")
    print(summary_table(phases))
    line, chart_ok = draw_chart(phases, args.out, day)
    print("\n" + line)
    failed = [p.short for p in phases if not p.ok] + ([] if chart_ok else ["chart"])
    print(f"\ndemo {'FAILED: ' + ', '.join(failed) if failed else 'ok'} in {time.monotonic() - started:.1f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
