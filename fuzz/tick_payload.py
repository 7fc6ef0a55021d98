"""Fuzz target: a tick channel payload, decoded and stamped as the tick clock reads it.

The payload is decoded by the feed decoder (oracle: `json.loads`); its "date"/"time" numbers go through
`TickPtEventSource._convert_tick_datetime` and its "datetime" number through
`convert_int_to_datetime_with_ms`, each against the plain-Python arithmetic of the same rule (oracle). The
answers, or the types of the errors, must agree.

    python fuzz/tick_payload.py <instrumented tick_paper_events module> [libFuzzer options]
"""

import datetime
import json
import sys

import atheris

from _harness import check_same_outcome, load_instrumented, outcome

clock = None


def split_date_time(date, time):
    if not isinstance(date, int) or not isinstance(time, int):
        raise TypeError("integer argument expected")
    return datetime.datetime(date // 10000, date % 10000 // 100, date % 100, time // 10**7, time % 10**7 // 10**5,
                             time % 10**5 // 1000, time % 1000 * 1000)


def split_ms_number(value):
    v = int(value)
    return datetime.datetime(v // 10**13, v % 10**13 // 10**11, v % 10**11 // 10**9, v % 10**9 // 10**7,
                             v % 10**7 // 10**5, v % 10**5 // 1000, v % 1000 * 1000)


def target(data):
    global clock
    if clock is None:
        clock = load_instrumented(sys.argv[1], "tick_paper_events")
    try:
        record = json.loads(data.decode("utf-8"))
    except (ValueError, RecursionError):
        return
    if not isinstance(record, dict):
        return
    if "date" in record and "time" in record:
        check_same_outcome("date/time", outcome(split_date_time, record["date"], record["time"]),
                           outcome(clock.TickPtEventSource._convert_tick_datetime, record["date"], record["time"]),
                           data)
    if "datetime" in record and not isinstance(record["datetime"], (float, list, dict)):
        check_same_outcome("datetime", outcome(split_ms_number, record["datetime"]),
                           outcome(clock.convert_int_to_datetime_with_ms, record["datetime"]), data)


if __name__ == "__main__":
    atheris.Setup([sys.argv[0]] + sys.argv[2:], target)
    atheris.Fuzz()
