"""Runs every benchmark script of this folder in turn, then prints one table of all their targets; exits
non-zero if any target was missed (or a script failed)."""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile


def main():
    # it takes no options: asking for help, or a mistyped option, must not start a run of many minutes
    argparse.ArgumentParser(prog="./run bench", description=__doc__).parse_args()
    here = pathlib.Path(__file__).resolve().parent
    failed = []
    with tempfile.TemporaryDirectory() as tmp:
        table = pathlib.Path(tmp) / "targets.jsonl"
        env = dict(os.environ, BW_BENCH_TABLE=str(table))
        for script in sorted(here.glob("bench_*.py")):
            print(f"== {script.name}", flush=True)
            if subprocess.run([sys.executable, str(script)], cwd=here.parent, env=env).returncode != 0:
                failed.append(script.name)
        rows = [json.loads(line) for line in table.read_text().splitlines()] if table.exists() else []
    print("\n== all targets")
    width = max([len(f"{r['bench']}: {r['case']}") for r in rows] + [20])
    print(f"{'benchmark: case':<{width}}  {'figure':>12}  {'target':>12}")
    for r in rows:
        name = f"{r['bench']}: {r['case']}"
        print(f"{name:<{width}}  {r['figure']:>12}  {r['goal']:>12}{'' if r['met'] else '  MISSED'}")
    missed = sum(not r["met"] for r in rows)
    print(f"{len(rows) - missed} of {len(rows)} targets met")
    if failed:
        print("scripts with a missed target or an error: " + ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
