"""Timing shared by the benchmark scripts that compare two callables (or more).

On a shared machine the speed changes from moment to moment, and a busy spell can last seconds. Every helper
here times the sides of a figure in rounds that go round all of them, so that a busy moment lands on each
alike, and keeps each side's best round: the more rounds, and the longer they are spread out, the surer each
side meets the quiet moments. `go_round` spreads the figures of a script over the whole of its run: one round
of each figure in turn.
"""

import ctypes
import gc
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time


def steady_heap():
    """Holds glibc's two thresholds for handing freed memory back to the system at the values its own
    adjustment reaches in a long-running process (32 MB and 64 MB on 64-bit). Left to adjust, they follow what
    the process happened to free before: an answer of a megabyte then lands on fresh pages in one run (a page
    fault every 4 KB, a third of a 0.8 ms call) and on reused ones in the next. Nothing happens off glibc."""
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return
    m_trim_threshold, m_mmap_threshold = -1, -3
    mallopt(m_mmap_threshold, 32 << 20)
    mallopt(m_trim_threshold, 64 << 20)


class Rounds:
    """The sides of one figure, timed a round at a time: `numbers[i]` calls of `fns[i]` a round, a slow side
    in every `every[i]`-th round only (it needs fewer rounds for the same precision). `times[i]` holds the time
    per call of each round of side i (None for the rounds it sat out).

    For calls that change their input, `fresh[i]()` makes one for each call of side i, just before it and
    outside the timing; `setup()` runs before each call of every side, outside the timing. Either way each call
    is timed alone and a round's time is its best call: the mean of a round of calls over new objects carries
    the spread of where those objects landed in memory (a millisecond Python loop over 1,000 new dicts takes
    1.7 to 3.3 ms from one call to the next), its best call does not. `alone` times each call alone without
    either. Collection is paused while a call is timed, as timeit does.

    Calls timed alone are all kept (`calls[i]`), for `low()`: a figure that is the difference of two sides
    (a step inside a call: the call less the same library calls around it) is taken between low quantiles of
    their calls rather than between their single best calls, each of which lands on its own lucky moment."""

    def __init__(self, fns, numbers=None, every=None, setup=None, fresh=None, alone=False):
        self.fns = list(fns)
        self.numbers = numbers or [1] * len(self.fns)
        self.every = every or [1] * len(self.fns)
        self.setup = setup
        self.fresh = fresh
        self.alone = alone
        self.times = [[] for _ in self.fns]
        self.calls = [[] for _ in self.fns]
        self.done = 0

    def _time(self, i):
        fn, number = self.fns[i], self.numbers[i]
        make = self.fresh[i] if self.fresh else None
        enabled = gc.isenabled()
        if make is None and self.setup is None and not self.alone:
            gc.disable()
            try:
                start = time.perf_counter()
                for _ in range(number):
                    fn()
                return (time.perf_counter() - start) / number
            finally:
                if enabled:
                    gc.enable()
        calls = []
        for _ in range(number):
            if self.setup is not None:
                self.setup()
            args = (make(),) if make is not None else ()
            gc.disable()
            try:
                start = time.perf_counter()
                fn(*args)
                calls.append(time.perf_counter() - start)
            finally:
                if enabled:
                    gc.enable()
            del args
        self.calls[i].extend(calls)
        return min(calls)

    def round(self):
        for i in range(len(self.fns)):
            self.times[i].append(self._time(i) if self.done % self.every[i] == 0 else None)
        self.done += 1

    def best(self):
        return [min(t for t in ts if t is not None) for ts in self.times]

    def low(self, quantile=0.1):
        """The `quantile` of each side's calls timed alone (calls of the rounds it sat out are not there)."""
        return [sorted(calls)[int(quantile * (len(calls) - 1))] for calls in self.calls]


def go_round(figures, rounds, seconds=0.0):
    """At least `rounds` rounds of each of `figures` (Rounds), and at least `seconds` of them, one round of
    each in turn."""
    done, start = 0, time.perf_counter()
    while done < rounds or time.perf_counter() - start < seconds:
        for figure in figures:
            figure.round()
        done += 1
    return figures


def alternating(fns, rounds, numbers=None, seconds=0.0, every=None):
    """Best time per call of each of `fns`, from rounds that go round all of them (see Rounds)."""
    return go_round([Rounds(fns, numbers, every)], rounds, seconds)[0].best()


def side_by_side(ours, reference, number, repeat, ref_number=None, seconds=0.0):
    """Best time per call of each, the two measured in turn so that both see the same machine load;
    `ref_number` calls of the reference a round (default `number`)."""
    return tuple(alternating([ours, reference], repeat, [number, ref_number or number], seconds))


def side_by_side_fresh(ours, reference, make_ours, make_ref, number, repeat, seconds=0.0):
    """side_by_side for calls that change their input: each call gets one of its own, made just before it and
    outside the timing (`make_ours()` and `make_ref()` make one each); collection paused as timeit does."""
    figure = Rounds([ours, reference], [number, number], fresh=[make_ours, make_ref])
    return tuple(go_round([figure], repeat, seconds)[0].best())


# ---------------------------------------------------------------- figures over several processes

WORKER = "BW_BENCH_WORKER"


def is_worker():
    """True in a process that `in_processes` started."""
    return bool(os.environ.get(WORKER))


def worker(measure):
    """In a worker: runs `measure()` (answers {figure: [time of each side]}) and hands its answer over."""
    pathlib.Path(os.environ[WORKER]).write_text(json.dumps(measure()))


def each_process(processes, *args):
    """[{figure: [time of each side]} of each run]: `processes` runs of this script (with `args` added to its
    command line), one after the other, each in a fresh process that calls `worker`."""
    answers = []
    with tempfile.TemporaryDirectory() as tmp:
        for k in range(processes):
            out = pathlib.Path(tmp) / f"{k}.json"
            env = {name: value for name, value in os.environ.items() if name != "BW_BENCH_TABLE"}
            env[WORKER] = str(out)
            subprocess.run([sys.executable, *sys.argv, *args], env=env, check=True)
            answers.append(json.loads(out.read_text()))
    return answers


def in_processes(processes, *args):
    """{figure: [time of each side]}, each side's best over `processes` runs of this script (see
    `each_process`). A process has its own memory layout, its own place on the processors (for its helper
    threads too) and its own redis-server: a side's best from one process can stay 20% off another's for all
    the rounds of the run, which several processes even out."""
    best = {}
    for answer in each_process(processes, *args):
        for figure, times in answer.items():
            best[figure] = [min(pair) for pair in zip(best.get(figure, times), times)]
    return best
