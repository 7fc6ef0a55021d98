"""Fuzz target: the raw bar read (records parsed straight into rows) against `json.loads` as the oracle.

The first byte picks the day filter and the columns; the rest, split at newlines, are the records of one
list. When the raw read answers rows, every record must be one json.loads reads as an object, and the rows
must be those of the current day's records, value for value (bits of floats included). The raw read may
always leave a list to the dict read (None); it must whenever the dict read would fail or see other types.

    python fuzz/bar_rows.py <instrumented paper_source module> [libFuzzer options]
"""

import json
import math
import sys

import atheris

from _harness import load_instrumented, same

COLUMNS = [["datetime", "close"], ["datetime", "open", "close", "volume"], ["close", "datetime", "trading_date"],
           ["datetime", "total_turnover", "limit_up"]]
TRADING_DATE, DAY_START = 20240103, 20240103000000
INT64 = range(-2 ** 63, 2 ** 63)

source = None


def oracle(texts, columns, by_trading_date):
    """The rows the dict read makes, or None where it would fail or meet a value the rows cannot hold."""
    rows = []
    for text in texts:
        try:
            record = json.loads(text.decode("utf-8"))
        except (ValueError, RecursionError):
            return None
        if not isinstance(record, dict):
            return None
        day = record.get("trading_date" if by_trading_date else "datetime")
        if type(day) is not int or day not in INT64:
            return None
        if not (day == TRADING_DATE if by_trading_date else day >= DAY_START):
            continue
        values = []
        for name in columns:
            if name not in record:
                return None
            value = record[name]
            if name == "datetime":
                if type(value) is not int or not 0 <= value < 2 ** 63:
                    return None
                values.append(value)
            elif value is None:
                values.append(math.nan)
            elif type(value) is int and value in INT64:
                values.append(float(value))
            elif type(value) is float:
                values.append(value)
            else:
                return None
        trading_date = record.get("trading_date")
        if type(trading_date) is not int or trading_date not in INT64:
            return None
        rows.append((tuple(values), trading_date, record["datetime"] // 1000000))
    return rows


def target(data):
    global source
    if source is None:
        source = load_instrumented(sys.argv[1], "paper_source")
    if not data:
        return
    by_trading_date = bool(data[0] & 1)
    columns = COLUMNS[(data[0] >> 1) % len(COLUMNS)]
    texts = data[1:].split(b"\n")[:16]
    got = source._read_bar_rows(texts, columns, by_trading_date, TRADING_DATE if by_trading_date else DAY_START)
    if got is None:
        return
    want = oracle(texts, columns, by_trading_date)
    assert want is not None, ("rows where the dict read fails or differs in type", data, got)
    assert len(got) == len(want) and all(
        g[1:] == w[1:] and len(g[0]) == len(w[0]) and all(same(a, b) for a, b in zip(g[0], w[0]))
        for g, w in zip(got, want)), (data, got, want)


if __name__ == "__main__":
    atheris.Setup([sys.argv[0]] + sys.argv[2:], target)
    atheris.Fuzz()
