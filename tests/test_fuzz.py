"""A bounded fuzz run of the feed record decoder, of tick payload stamps and of the raw bar read (see
fuzz/run_fuzz.py).

Each target runs for a few seconds from its seeds and the corpus that earlier runs on this machine grew;
any disagreement with the Python oracle, crash or hang fails the test, with the finding left in
build/fuzz/findings.
"""

import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_fuzz_targets_agree_with_their_oracles():
    done = subprocess.run([sys.executable, str(ROOT / "fuzz" / "run_fuzz.py"), "15"], capture_output=True,
                          text=True, timeout=900)
    assert done.returncode == 0, done.stdout + done.stderr[-6000:]
    # every target ran and reported how many inputs it tried
    assert [line.split(":")[0] for line in done.stdout.splitlines()] == ["json_records", "tick_payload", "bar_rows"]
