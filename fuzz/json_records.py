"""Fuzz target: the feed record decoder against `json.loads` as the oracle.

Every input is decoded both ways; answers must be equal value for value (types, NaN, sign of zero, key
order) and errors must be of the same type with the same text.

    python fuzz/json_records.py <instrumented redis_reader module> [libFuzzer options]
"""

import json
import sys

import atheris

from _harness import load_instrumented, same

reader = None


def target(data):
    global reader
    if reader is None:
        reader = load_instrumented(sys.argv[1], "redis_reader")
    try:
        want, want_err = json.loads(data.decode("utf-8")), None
    except (ValueError, RecursionError) as e:
        want, want_err = None, e
    try:
        got, got_err = reader._json_loads(data), None
    except (ValueError, RecursionError) as e:
        got, got_err = None, e
    if want_err is not None or got_err is not None:
        assert type(want_err) is type(got_err) and str(want_err) == str(got_err), (data, want_err, got_err)
    else:
        assert same(want, got), (data, want, got)


if __name__ == "__main__":
    atheris.Setup([sys.argv[0]] + sys.argv[2:], target)
    atheris.Fuzz()
