"""Timing shared by the benchmark scripts that compare two callables."""

import gc
import time
import timeit


def side_by_side(ours, reference, number, repeat):
    """Best time per call of each, the two measured in turn so that both see the same machine load."""
    t_ours, t_ref = [], []
    for _ in range(repeat):
        t_ours.append(timeit.timeit(ours, number=number) / number)
        t_ref.append(timeit.timeit(reference, number=number) / number)
    return min(t_ours), min(t_ref)


def side_by_side_fresh(ours, reference, make_ours, make_ref, number, repeat):
    """side_by_side for calls that change their input: each call gets one of its own, made just before it and
    outside the timing (`make_ours()` and `make_ref()` make one each); collection paused as timeit does."""
    t_ours, t_ref = [], []
    for _ in range(repeat):
        for fn, make, times in ((ours, make_ours, t_ours), (reference, make_ref, t_ref)):
            total = 0.0
            for _ in range(number):
                x = make()
                enabled = gc.isenabled()
                gc.disable()
                try:
                    start = time.perf_counter()
                    fn(x)
                    total += time.perf_counter() - start
                finally:
                    if enabled:
                        gc.enable()
                del x
            times.append(total / number)
    return min(t_ours), min(t_ref)
