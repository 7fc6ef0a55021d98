"""One record per benchmark target, so that `./run bench` can print a single table of them all.

A benchmark script calls `target(case, figure, goal, met)` for each of its targets; when run by
bench/run_all.py (which names a file in BW_BENCH_TABLE) the rows are appended there as JSON lines.
"""

import json
import os
import pathlib
import sys


def target(case, figure, goal, met):
    """`figure` and `goal` are texts as the table shows them ("12.4x", ">= 10x")."""
    path = os.environ.get("BW_BENCH_TABLE")
    if not path:
        return
    row = {"bench": pathlib.Path(sys.argv[0]).stem, "case": case, "figure": figure, "goal": goal, "met": bool(met)}
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(row) + "\n")
