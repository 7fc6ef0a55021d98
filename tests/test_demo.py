"""The demo, run as a user runs it (a process of its own): every phase passes its own checks, the summary
shows what the phases did, a phase that fails makes the demo fail, and however it ends it leaves no process
behind. Its bundle, as the README has users write it."""

import os
import pathlib
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEMO = ROOT / "demo" / "run_demo.py"
PHASES = ["backtest 1m", "backtest tick", "paper 1m", "paper tick"]


def start_demo(*args):
    # a session of its own: on a timeout its redis-server and publisher go with it
    return subprocess.Popen([sys.executable, str(DEMO), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, cwd=ROOT, start_new_session=True)


def finish(proc, timeout=240):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        pytest.fail(f"the demo took more than {timeout} s:\n{out}\n{err}")
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def run_demo(*args, timeout=240):
    return finish(start_demo(*args), timeout)


def in_session(proc):
    """The live processes of the session the demo leads: [(pid, command line)]."""
    found = []
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            text = stat.read_text()
            command = (stat.parent / "cmdline").read_bytes().replace(b"\0", b" ").decode().strip()
        except OSError:  # ended meanwhile
            continue
        state, _, _, session = text[text.rindex(")") + 2:].split()[:4]
        if int(session) == proc.pid and state != "Z":
            found.append((int(stat.parent.name), command))
    return found


def left_behind(proc):
    """The processes still alive in the session of a demo that has ended, each killed by its pid so that a
    failing test leaves none running."""
    found = in_session(proc)
    for pid, _ in found:
        os.kill(pid, signal.SIGKILL)
    return found


def table_rows(out, title, columns=None):
    """The rows of a summary table by phase: {phase: {column: cell}}; the columns are the header's words
    unless given."""
    block = out.split("\n" + title + "\n", 1)[1].split("\n\n", 1)[0].splitlines()
    columns = columns or block[0].split()[1:]
    rows = {}
    for line in block[1:]:
        phase = next(p for p in PHASES if line.strip().startswith(p))
        cells = line.strip()[len(phase):].split()
        assert len(cells) == len(columns), line
        rows[phase] = dict(zip(columns, cells))
    return rows


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    out_dir = tmp_path_factory.mktemp("demo-out")
    result = run_demo("--out", str(out_dir))
    return result, out_dir


def test_every_phase_passes(demo):
    result, _ = demo
    assert result.returncode == 0, result.stdout + result.stderr
    progress = [line for line in result.stdout.splitlines() if re.match(r"\[\d/4\] ", line)]
    assert len(progress) == 4 and all(re.search(r" ok \(\d+\.\d s\)$", line) for line in progress), progress
    assert re.search(r"\ndemo ok in \d+\.\d s\n$", result.stdout)


def test_summary_shows_events_history_orders_and_drops(demo):
    out = demo[0].stdout
    events = table_rows(out, "events by kind")
    assert int(events["backtest 1m"]["BAR"]) == 5 * 240
    assert int(events["backtest tick"]["TICK"]) > 0
    assert int(events["paper 1m"]["BAR"]) > 0 and int(events["paper tick"]["TICK"]) > 0
    assert all(int(events[p]["AFTER_TRADING"]) >= 1 for p in PHASES)

    data = table_rows(out, "data and orders",
                      ["calls", "median", "p99", "accepted", "refused", "dropped", "wall", "result"])
    for phase in PHASES:
        row = data[phase]
        assert int(row["calls"]) > 0 and 0 < float(row["median"]) <= float(row["p99"]), (phase, row)
        assert row["result"] == "ok"
    assert (data["paper 1m"]["accepted"], data["paper 1m"]["refused"], data["paper 1m"]["dropped"]) == ("4", "0", "2")
    assert (data["paper tick"]["accepted"], data["paper tick"]["refused"]) == ("3", "1")
    assert int(data["paper tick"]["dropped"]) >= 2
    # the refused order is shown with the validator's own message
    assert re.search(r"SELL 500 000001\.XSHE: REJECTED: Not supported trading period for 000001\.XSHE on ", out)
    assert "malformed message on channel market_event dropped: " in out
    # each dropped message is said to be dropped once, as the plug-in's warning says it
    shown = [line for line in out.splitlines() if "malformed message on channel" in line]
    assert len(shown) >= 4 and all(line.count("dropped") == 1 for line in shown), shown


def test_chart_is_drawn_or_its_absence_said(demo):
    result, out_dir = demo
    png = out_dir / "bellwarth_demo.png"
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        assert "chart: skipped, matplotlib is not installed" in result.stdout
        assert not png.exists()
    else:
        assert f"chart: {png}" in result.stdout
        assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_a_phase_that_fails_fails_the_demo(tmp_path):
    # a replay too slow for the phase's deadline cannot end its paper-trading runs
    result = run_demo("--out", str(tmp_path), "--seconds-per-minute", "5", "--deadline", "3", "--only", "paper 1m")
    assert result.returncode == 1
    assert re.search(r"\[1/1\] paper trading at 1m, .* FAILED \(\d+\.\d s\)", result.stdout), result.stdout
    assert "FAILED: PhaseTimeout: no end of the run within 3 s" in result.stdout
    assert result.stdout.rstrip().splitlines()[-1].startswith("demo FAILED: paper 1m")


def test_a_run_without_the_paper_phase_at_1m_draws_no_chart_and_passes(tmp_path):
    result = run_demo("--out", str(tmp_path), "--only", "backtest 1m")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "\nchart: not drawn (it shows the paper-trading phase at 1m, which was not asked for)\n" in result.stdout
    assert not (tmp_path / "bellwarth_demo.png").exists()
    assert re.search(r"\ndemo ok in \d+\.\d s\n$", result.stdout)


def test_an_unknown_phase_is_refused_before_anything_starts(tmp_path):
    proc = start_demo("--out", str(tmp_path), "--only", "backtest")
    result = finish(proc, timeout=60)
    assert left_behind(proc) == []
    assert result.returncode == 2 and result.stdout == ""
    assert "invalid choice: 'backtest'" in result.stderr
    assert all(phase in result.stderr for phase in PHASES)


@pytest.mark.parametrize("option, value, expected", [
    ("--seconds-per-minute", "0", "a positive number of seconds"),
    ("--seconds-per-minute", "-1", "a positive number of seconds"),
    ("--seconds-per-minute", "nan", "a positive number of seconds"),
    ("--seconds-per-minute", "inf", "a positive number of seconds"),
    ("--seconds-per-minute", "abc", "a positive number of seconds"),
    ("--deadline", "0", "a positive whole number of seconds"),
    ("--deadline", "-5", "a positive whole number of seconds"),
])
def test_a_replay_speed_or_deadline_that_is_no_positive_number_is_refused_before_anything_starts(
        tmp_path, option, value, expected):
    out_dir = tmp_path / "out"
    # with a phase that needs no replay, a value let through ends the demo in a few seconds instead of minutes
    proc = start_demo("--out", str(out_dir), "--only", "backtest 1m", option, value)
    result = finish(proc, timeout=60)
    assert left_behind(proc) == []
    assert result.returncode == 2 and result.stdout == "", result.stdout + result.stderr
    assert f"argument {option}: expected {expected}, not '{value}'" in result.stderr
    assert not out_dir.exists()


def test_help_names_the_command_a_user_types():
    result = run_demo("--help", timeout=60)
    assert result.returncode == 0 and result.stdout.startswith("usage: ./run demo ")
    assert "run_demo.py" not in result.stdout and "--seconds-per-minute" in result.stdout


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP])
def test_a_demo_ended_by_a_signal_stops_its_redis_server_and_publisher(tmp_path, signum):
    # a replay slow enough to be in the middle of its paper-trading run
    proc = start_demo("--out", str(tmp_path), "--only", "paper 1m", "--seconds-per-minute", "5")
    deadline = time.monotonic() + 60
    while not any("publisher.py" in command for _, command in in_session(proc)):
        if proc.poll() is not None or time.monotonic() > deadline:
            result = finish(proc, timeout=1)
            left_behind(proc)
            pytest.fail(f"the paper-trading phase did not start:\n{result.stdout}\n{result.stderr}")
        threading.Event().wait(0.05)
    assert any("redis-server" in command for _, command in in_session(proc))
    os.kill(proc.pid, signum)
    result = finish(proc, timeout=60)
    assert left_behind(proc) == []
    assert result.returncode == 128 + signum, result.stdout + result.stderr


def test_the_bundle_written_again_replaces_its_own_and_no_other_files(tmp_path):
    import bundle

    first = bundle.write_bundle(tmp_path)
    root = pathlib.Path(first["bundle"])
    # what a backtest over it left: the ticks moved at start, an algo window file
    (root / "h5" / "ticks").rename(root / "ticks")
    (root / "algo").mkdir()
    (root / "algo" / "algo_930_1000.h5").write_bytes(b"")
    (tmp_path / "notes.txt").write_text("mine")
    assert bundle.write_bundle(tmp_path) == first
    assert sorted(p.name for p in (root / "h5" / "ticks").iterdir()) == sorted(f"{i}.h5" for i in first["instruments"])
    assert not (root / "ticks").exists() and not (root / "algo").exists()
    assert (tmp_path / "notes.txt").read_text() == "mine"
    # a folder of the same name that it did not write is left as it is
    other = tmp_path / "other" / "bundle"
    other.mkdir(parents=True)
    (other / "stocks.h5").write_bytes(b"mine")
    with pytest.raises(FileExistsError, match="not written by write_bundle"):
        bundle.write_bundle(other.parent)
    assert [p.name for p in other.iterdir()] == ["stocks.h5"] and (other / "stocks.h5").read_bytes() == b"mine"
