"""Timing shared by the benchmark scripts that compare two callables (or more).

On a shared machine the speed changes from moment to moment. Every helper here times the sides in rounds that
go round all of them, so that a busy moment lands on each alike, and keeps each side's best round: the more
rounds, and the longer they are spread out, the surer each side meets the quiet moments.
"""

import gc
import statistics
import time
import timeit


def rounds_of(fns, rounds, numbers=None, seconds=0.0, every=None):
    """Time per call of each callable in `fns` in each round, the rounds going round all of them: `numbers[i]`
    calls of `fns[i]` a round, at least `rounds` rounds and at least `seconds` of them. A slow reference may
    take part in every `every[i]`-th round only (it needs fewer rounds for the same precision); its list then
    holds None for the rounds it sat out."""
    numbers = numbers or [1] * len(fns)
    every = every or [1] * len(fns)
    timers = [timeit.Timer(fn) for fn in fns]
    times = [[] for _ in fns]
    done, start = 0, time.perf_counter()
    while done < rounds or time.perf_counter() - start < seconds:
        for i, timer in enumerate(timers):
            times[i].append(timer.timeit(numbers[i]) / numbers[i] if done % every[i] == 0 else None)
        done += 1
    return times


def alternating(fns, rounds, numbers=None, seconds=0.0, every=None):
    """Best time per call of each callable in `fns`, from rounds_of."""
    return [min(t for t in ts if t is not None) for ts in rounds_of(fns, rounds, numbers, seconds, every)]


def difference(times, others):
    """The time of a step inside a call: the call's time less the time of the calls around it, round by round
    (those of a round ran moments apart, on the same machine), the median of the rounds."""
    return statistics.median(t - o for t, o in zip(times, others) if t is not None and o is not None)


def side_by_side(ours, reference, number, repeat, ref_number=None, seconds=0.0):
    """Best time per call of each, the two measured in turn so that both see the same machine load;
    `ref_number` calls of the reference a round (default `number`)."""
    return tuple(alternating([ours, reference], repeat, [number, ref_number or number], seconds))


def side_by_side_fresh(ours, reference, make_ours, make_ref, number, repeat, seconds=0.0):
    """side_by_side for calls that change their input: each call gets one of its own, made just before it and
    outside the timing (`make_ours()` and `make_ref()` make one each); collection paused as timeit does."""
    t_ours, t_ref = [], []
    done, start = 0, time.perf_counter()
    while done < repeat or time.perf_counter() - start < seconds:
        for fn, make, times in ((ours, make_ours, t_ours), (reference, make_ref, t_ref)):
            total = 0.0
            for _ in range(number):
                x = make()
                enabled = gc.isenabled()
                gc.disable()
                try:
                    start_call = time.perf_counter()
                    fn(x)
                    total += time.perf_counter() - start_call
                finally:
                    if enabled:
                        gc.enable()
                del x
            times.append(total / number)
        done += 1
    return min(t_ours), min(t_ref)
