"""Builds the fuzz targets' modules with coverage instrumentation (clang) and fuzzes each for a while.

    python fuzz/run_fuzz.py [seconds per target]      (default 20)

The modules are built into build/fuzz with `-fsanitize-coverage` for libFuzzer (the one inside atheris);
the corpus grows in build/fuzz/corpus/<target>, starting from fuzz/seeds/<target>; fuzz/<target>.dict, where
there is one, gives libFuzzer whole pieces of input to insert. A finding stops its
target, leaves the input in build/fuzz/findings and makes the exit status 1.
"""

import os
import pathlib
import shutil
import subprocess
import sys

import pybind11

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "fuzz"
TARGETS = {"json_records": "redis_reader", "tick_payload": "tick_paper_events", "bar_rows": "paper_source"}


def build():
    compiler = shutil.which("clang++")
    if compiler is None:
        sys.exit("clang++ is not installed; ./run setup installs it")
    configure = ["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", f"-DCMAKE_CXX_COMPILER={compiler}",
                 "-DCMAKE_BUILD_TYPE=Release", "-DBW_FUZZ=ON", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
                 f"-DPython_EXECUTABLE={sys.executable}"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", *TARGETS.values()], check=True,
                   stdout=subprocess.DEVNULL)
    suffix = __import__("sysconfig").get_config_var("EXT_SUFFIX")
    return {target: BUILD / (module + suffix) for target, module in TARGETS.items()}


def fuzz(target, module, seconds):
    corpus = BUILD / "corpus" / target
    corpus.mkdir(parents=True, exist_ok=True)
    findings = BUILD / "findings"
    findings.mkdir(exist_ok=True)
    cmd = [sys.executable, str(ROOT / "fuzz" / f"{target}.py"), str(module), str(corpus),
           str(ROOT / "fuzz" / "seeds" / target), f"-max_total_time={seconds}", "-timeout=10",
           f"-artifact_prefix={findings}/{target}-", "-print_final_stats=1"]
    tokens = ROOT / "fuzz" / f"{target}.dict"
    if tokens.exists():
        cmd.append(f"-dict={tokens}")
    done = subprocess.run(cmd, cwd=ROOT / "fuzz", capture_output=True, text=True)
    stats = [line for line in done.stderr.splitlines() if line.startswith(("stat::number_of_executed_units",
                                                                              "#", "stat::new_units_added"))]
    last = [line for line in stats if line.startswith("#")][-1:] if stats else []
    runs = [line.split(":")[-1].strip() for line in stats if line.startswith("stat::number_of_executed_units")]
    print(f"{target}: {runs[0] if runs else '?'} inputs in {seconds} s; {last[0] if last else ''}")
    if done.returncode != 0:
        print(done.stderr[-4000:], file=sys.stderr)
    return done.returncode == 0


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    modules = build()
    ok = all([fuzz(target, module, seconds) for target, module in modules.items()])
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
