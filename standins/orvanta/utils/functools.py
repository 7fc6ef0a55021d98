"""Stand-in of the engine's memo decorator, for tests and the demo."""

import functools


def lru_cache(maxsize=128, typed=False):
    """The standard least-recently-used memo: keyed by all arguments, ``None`` answers memoised too.

    ``maxsize`` None makes it unbounded. The wrapper binds as a method, so on a class the key holds the instance.
    """
    return functools.lru_cache(maxsize=maxsize, typed=typed)
