"""What a user reads when the package cannot be imported: the error that stopped it, as it was raised.

Each case runs a fresh interpreter without site initialisation (so that the editable stand-ins are not
found) and gives it on its path only what the case allows.
"""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import orvanta_mod_bellwarth_data
import polmexc

PACKAGE_DIR = pathlib.Path(orvanta_mod_bellwarth_data.__file__).parent
SITE_DIR = PACKAGE_DIR.parent
PACKAGE = "orvanta_mod_bellwarth_data"
MODULES = ["mod", "redis_reader", "paper_events", "tick_paper_events", "tick_quotes", "minute_quotes",
           "snapshot_quotes", "tick_paper_gate", "fund_calls", "data_sources.bar_resampler",
           "data_sources.fast_kernels", "data_sources.deferred_tick", "data_sources.polmex_source",
           "data_sources.local_depot", "data_sources.paper_source"]

# the module alone: its parent packages stand in bare, so that no other module's init runs before its own
LOAD_ALONE = f"""
import importlib, sys, types
for name, folder in (({PACKAGE!r}, {str(PACKAGE_DIR)!r}),
                     ({PACKAGE + ".data_sources"!r}, {str(PACKAGE_DIR / "data_sources")!r})):
    sys.modules[name] = types.ModuleType(name)
    sys.modules[name].__path__ = [folder]
importlib.import_module(sys.argv[1])
"""


def run_isolated(script, path, *args, cwd):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(map(str, path)))
    return subprocess.run([sys.executable, "-S", "-c", script, *args], capture_output=True, text=True,
                          env=env, cwd=cwd, timeout=120)


def only_error(result):
    """The one error of a failed run: its traceback holds no second, chained exception."""
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stderr.count("Traceback (most recent call last):") == 1, result.stderr
    return result.stderr.rstrip().splitlines()[-1]


@pytest.mark.parametrize("name", [PACKAGE] + [f"{PACKAGE}.{m}" for m in MODULES])
def test_without_the_engine_the_import_names_it(tmp_path, name):
    # everything installed but the engine: the data client is linked in on its own
    (tmp_path / "client").mkdir()
    (tmp_path / "client" / "polmexc").symlink_to(pathlib.Path(polmexc.__file__).parent)
    result = run_isolated(f"import {name}", [SITE_DIR, tmp_path / "client"], cwd=tmp_path)
    assert only_error(result) == "ModuleNotFoundError: No module named 'orvanta'"


@pytest.mark.parametrize("name", MODULES)
def test_a_module_that_cannot_initialise_raises_the_error_of_its_init(tmp_path, name):
    # no site-packages at all: each module's own init stops at the first library it imports
    result = run_isolated(LOAD_ALONE, [], f"{PACKAGE}.{name}", cwd=tmp_path)
    assert re.fullmatch(r"ModuleNotFoundError: No module named '\w+'", only_error(result))


@pytest.mark.parametrize("name, module, missing", [
    ("mod", "orvanta.const", "RUN_TYPE"),
    ("minute_quotes", "orvanta.data.bar_dict_price_board", "BarDictPriceBoard"),
    ("tick_paper_events", "orvanta.utils.trading_period", "TimeRange"),
    ("data_sources.local_depot", "orvanta.data.storages", "h5_file"),
])
def test_a_name_missing_from_the_engine_is_named(tmp_path, name, module, missing):
    # an engine of another version: the module's init asks for a name that is not there
    script = f"import {module}; del {module}.{missing}; import {PACKAGE}.{name}"
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=tmp_path,
                            timeout=120)
    assert only_error(result) == f"ImportError: cannot import name {missing!r} from {module!r}"



# The name is hidden once the engine is loaded whole, so that only the package's own inits miss it; each
# attempt prints its error, then the name comes back and the module's classes are put to use.
RETRY = """
import importlib, sys
import orvanta.environment, orvanta.data.base_data_source, orvanta.data.storages
target, owner_name, name, use = sys.argv[1:]
owner = importlib.import_module(owner_name)
kept = getattr(owner, name)
delattr(owner, name)
for _ in range(2):
    try:
        importlib.import_module(target)
    except ImportError as e:
        print(f"{type(e).__name__}: {e}")
setattr(owner, name, kept)
module = importlib.import_module(target)
orvanta.environment.Environment({"base": {}})
print(eval(use, {"m": module}))
"""

# a lazy sequence of instruments, or a clock's event sequence closed before its first event
INSTRUMENTS = "[i.order_book_id for i in {}.get_instruments(['000001.XSHE'])]"
CLOSED_EVENTS = ("(lambda e: (type(e).__name__, e.close(), list(e)))"
                 "(m.{}('redis://127.0.0.1:9/0', None).events(None, None, {!r}))")


@pytest.mark.parametrize("target, owner, name, use, used", [
    pytest.param("data_sources.polmex_source", "orvanta.data.trading_dates_mixin", "TradingDatesMixin",
                 INSTRUMENTS.format("m.PolmexDataSource()"), "['000001.XSHE']", id="polmex_source"),
    pytest.param("data_sources.paper_source", "orvanta.core.events", "EVENT",  # polmex_source's, imported
                 INSTRUMENTS.format("m.PTDataSource(None, {})"), "['000001.XSHE']", id="paper_source"),
    pytest.param("data_sources", "lru", "LRU", INSTRUMENTS.format("m.PTDataSource(None, {})"), "['000001.XSHE']",
                 id="data_sources"),
    pytest.param("paper_events", "orvanta.interface", "AbstractEventSource",
                 CLOSED_EVENTS.format("PTEventSource", "1m"), "('_ClockEvents', None, [])", id="paper_events"),
    pytest.param("tick_paper_events", "orvanta.interface", "AbstractEventSource",  # paper_events', imported
                 CLOSED_EVENTS.format("TickPtEventSource", "tick"), "('_TickEvents', None, [])",
                 id="tick_paper_events"),
])
def test_an_import_that_failed_part_way_is_made_again(tmp_path, target, owner, name, use, used):
    # the same error as long as the name is missing; once it is back, the module imports and serves
    result = subprocess.run([sys.executable, "-c", RETRY, f"{PACKAGE}.{target}", owner, name, use],
                            capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"ImportError: cannot import name {name!r} from {owner!r}"] * 2 + [used]
