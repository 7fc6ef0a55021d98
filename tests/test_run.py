"""The entry script, called as a user calls it."""

import os
import pathlib
import subprocess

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
