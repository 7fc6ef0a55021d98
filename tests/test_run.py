"""The entry scripts, called as a user calls them."""

import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]


def test_no_verb_prints_the_usage_and_starts_nothing(tmp_path):
    # an interpreter that records what the script would start instead of starting it
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    calls = tmp_path / "calls"
    (venv / "bin" / "python").write_text(f'#!/bin/sh\necho "$*" >> "{calls}"\n')
    (venv / "bin" / "python").chmod(0o755)
    result = subprocess.run([str(ROOT / "run")], env={**os.environ, "BW_VENV": str(venv)}, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 2
    assert result.stderr.startswith("usage: ./run setup | test")
    assert not calls.exists(), calls.read_text()


def test_the_bench_answers_help_and_refuses_what_it_does_not_take():
    # neither may start a run of the benchmarks, which takes many minutes
    bench = [sys.executable, str(ROOT / "bench" / "run_all.py")]
    helped = subprocess.run(bench + ["--help"], capture_output=True, text=True, timeout=60)
    assert helped.returncode == 0 and helped.stdout.startswith("usage: ./run bench") and "==" not in helped.stdout
    refused = subprocess.run(bench + ["--quick"], capture_output=True, text=True, timeout=60)
    assert refused.returncode == 2 and "unrecognized arguments: --quick" in refused.stderr and not refused.stdout
