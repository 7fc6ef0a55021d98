"""Timing shared by the benchmark scripts that compare two callables."""

import timeit


def side_by_side(ours, reference, number, repeat):
    """Best time per call of each, the two measured in turn so that both see the same machine load."""
    t_ours, t_ref = [], []
    for _ in range(repeat):
        t_ours.append(timeit.timeit(ours, number=number) / number)
        t_ref.append(timeit.timeit(reference, number=number) / number)
    return min(t_ours), min(t_ref)
