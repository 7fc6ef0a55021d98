"""The release: a wheel built from the tree installs into a fresh virtual environment and imports there.

It ships the extension modules, their stubs and py.typed; without the engine the modules refuse to import
with "No module named 'orvanta'", and with it (the stand-in here) all fifteen import.
"""

import pathlib
import subprocess
import sys
import venv
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULES = ["mod", "redis_reader", "paper_events", "tick_paper_events", "tick_quotes", "minute_quotes",
           "snapshot_quotes", "tick_paper_gate", "fund_calls", "data_sources.bar_resampler",
           "data_sources.fast_kernels", "data_sources.deferred_tick", "data_sources.polmex_source",
           "data_sources.local_depot", "data_sources.paper_source"]

IMPORT_ALL = f"""
import importlib
for name in {MODULES!r}:
    importlib.import_module("orvanta_mod_bellwarth_data." + name)
import orvanta_mod_bellwarth_data
print(sorted(orvanta_mod_bellwarth_data.__config__))
"""


def run(*cmd, **kw):
    return subprocess.run([str(c) for c in cmd], capture_output=True, text=True, timeout=900, **kw)


def test_wheel_installs_into_a_fresh_environment_and_imports(tmp_path):
    built = run(sys.executable, "-m", "pip", "wheel", "-q", "--no-deps", "--no-build-isolation", "-w",
                tmp_path / "dist", f"-Cbuild-dir={ROOT / 'build' / 'wheel'}", ROOT)
    assert built.returncode == 0, built.stderr[-4000:]
    (wheel,) = (tmp_path / "dist").glob("*.whl")
    names = zipfile.ZipFile(wheel).namelist()
    for name in MODULES:
        path = "orvanta_mod_bellwarth_data/" + name.replace(".", "/")
        assert any(n.startswith(path + ".cpython") and n.endswith(".so") for n in names), name
        assert path + ".pyi" in names, name
    assert "orvanta_mod_bellwarth_data/py.typed" in names
    assert not any(n.startswith(("orvanta/", "polmexc/", "tests/")) for n in names)

    env_dir = tmp_path / "venv"
    venv.create(env_dir, with_pip=True)
    py = env_dir / "bin" / "python"
    installed = run(py, "-m", "pip", "install", "-q", wheel)
    assert installed.returncode == 0, installed.stderr[-4000:]
    # the engine is not the package's to install: without it the modules say so
    alone = run(py, "-c", "import orvanta_mod_bellwarth_data.redis_reader")
    assert alone.returncode != 0
    assert alone.stderr.rstrip().splitlines()[-1] == "ModuleNotFoundError: No module named 'orvanta'"
    assert "initialization failed" not in alone.stderr

    standins = run(py, "-m", "pip", "install", "-q", ROOT / "standins")
    assert standins.returncode == 0, standins.stderr[-4000:]
    imported = run(py, "-c", IMPORT_ALL, cwd=tmp_path)
    assert imported.returncode == 0, imported.stderr[-4000:]
    assert imported.stdout.strip() == "['h5_minbar_path', 'h5_tick_path', 'redis_url', 'tick_type']"
