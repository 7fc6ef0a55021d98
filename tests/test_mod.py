"""Start-up of the plug-in: the tick-directory move and the components installed per run type and frequency."""

import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import orvanta.api
import polmexc
from orvanta.const import RUN_TYPE
from orvanta.data.base_data_source import write_sample_bundle
from orvanta.environment import Environment

import orvanta_mod_bellwarth_data
from orvanta_mod_bellwarth_data.mod import BellwarthDataMod


class RecordingEnv(Environment):
    """The stand-in environment, noting every installation in order."""

    def __init__(self, config):
        self.calls = []
        self._inside_setter = True  # the base constructor's own assignments are not installations
        super().__init__(config)
        self._inside_setter = False

    def set_data_source(self, ds):
        self.calls.append(("set_data_source", type(ds).__name__))
        super().set_data_source(ds)

    def set_price_board(self, pb):
        self.calls.append(("set_price_board", type(pb).__name__))
        object.__setattr__(self, "_inside_setter", True)
        try:
            super().set_price_board(pb)
        finally:
            object.__setattr__(self, "_inside_setter", False)

    def set_event_source(self, es):
        self.calls.append(("set_event_source", type(es).__name__))
        super().set_event_source(es)

    def add_frontend_validator(self, v):
        self.calls.append(("add_frontend_validator", type(v).__name__))
        super().add_frontend_validator(v)

    def __setattr__(self, name, value):
        if name == "price_board" and value is not None and not getattr(self, "_inside_setter", True):
            self.calls.append(("price_board =", type(value).__name__))
        super().__setattr__(name, value)


class StrictConfig:
    """Settings read by attribute; reading one that was not given fails, as a missing setting does."""

    def __init__(self, **values):
        self.__dict__.update(values)


@pytest.fixture
def registered(monkeypatch):
    calls = []
    real = orvanta.api.register_api

    def record(name, value):
        calls.append((name, value))
        return real(name, value)

    monkeypatch.setattr(orvanta.api, "register_api", record)
    return calls


def start(tmp_path, run_type, frequency, redis_url="redis://127.0.0.1:1/0", **mod):
    env = RecordingEnv({"base": {"data_bundle_path": str(tmp_path), "run_type": run_type, "frequency": frequency,
                                 "future_info": {"RB": {"open_commission_ratio": 0.0001}}}})
    if run_type == RUN_TYPE.BACKTEST:
        if not (tmp_path / "instruments.json").exists():
            write_sample_bundle(tmp_path)
        settings = StrictConfig(h5_minbar_path=str(tmp_path / "minbar"), h5_tick_path=str(tmp_path / "ticks"),
                                tick_type="h5", **mod)
    else:
        settings = StrictConfig(redis_url=redis_url, **mod)
    assert BellwarthDataMod().start_up(env, settings) is None
    return env


@pytest.mark.parametrize(
    "run_type, frequency, expected",
    [
        (RUN_TYPE.BACKTEST, "tick", [("set_data_source", "BundleDataSource"), ("price_board =", "TickPriceBoard")]),
        (RUN_TYPE.BACKTEST, "1m", [("set_data_source", "BundleDataSource"), ("price_board =", "MinutePriceBoard")]),
        (RUN_TYPE.BACKTEST, "1d", [("set_data_source", "BundleDataSource")]),
        (RUN_TYPE.PAPER_TRADING, "1m", [("set_data_source", "PTDataSource"), ("set_price_board", "SnapshotPriceBoard"),
                                        ("set_event_source", "PTEventSource")]),
        (RUN_TYPE.PAPER_TRADING, "tick", [("set_data_source", "PTDataSource"), ("price_board =", "TickPriceBoard"),
                                          ("set_event_source", "TickPtEventSource"),
                                          ("add_frontend_validator", "TickPTIsTradingValidator")]),
        (RUN_TYPE.PAPER_TRADING, "5m", [("set_data_source", "PTDataSource")]),
        (RUN_TYPE.LIVE_TRADING, "1m", [("set_data_source", "PTDataSource"), ("set_price_board", "SnapshotPriceBoard")]),
        (RUN_TYPE.LIVE_TRADING, "tick", [("set_data_source", "PTDataSource"), ("price_board =", "TickPriceBoard")]),
        (RUN_TYPE.LIVE_TRADING, "1d", [("set_data_source", "PTDataSource")]),
    ],
)
def test_components_installed_in_order(tmp_path, registered, run_type, frequency, expected):
    env = start(tmp_path, run_type, frequency)
    assert env.calls == expected
    assert registered == [("fenji", polmexc.fenji)]
    if not any(slot == "price_board =" for slot, _ in expected) and ("set_price_board", "SnapshotPriceBoard") not in expected:
        assert env.price_board is None


def test_backtest_data_source_arguments(tmp_path, monkeypatch):
    seen = {}
    from orvanta_mod_bellwarth_data import data_sources

    class Probe(data_sources.BundleDataSource):
        def __init__(self, *args, **kwargs):
            seen["args"], seen["kwargs"] = args, kwargs
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(data_sources, "BundleDataSource", Probe)
    env = start(tmp_path, RUN_TYPE.BACKTEST, "tick")
    assert seen["args"] == (str(tmp_path), str(tmp_path / "minbar"), str(tmp_path / "ticks"))
    assert seen["kwargs"] == {"tick_type": "h5", "custom_future_info": env.config.base.future_info}
    # the backtest's tick board has no Redis reader
    assert env.price_board._redis_reader is None


def test_paper_tick_shares_one_redis_store(tmp_path):
    env = start(tmp_path, RUN_TYPE.PAPER_TRADING, "tick")
    store = env.data_source._redis_reader
    assert type(store).__name__ == "RedisStore"
    assert env.price_board._redis_reader is store
    assert env.data_source._customized_future_info is env.config.base.future_info
    # the event source gets the URL and a client of its own, and the engine's system logger
    assert env.event_source._redis is not store._redis
    assert env.event_source._logger is env.system_log


def test_settings_are_read_only_in_their_branch(tmp_path):
    # a backtest needs no redis_url, the other run types no local paths
    start(tmp_path, RUN_TYPE.BACKTEST, "1m")
    start(tmp_path, RUN_TYPE.PAPER_TRADING, "1m")
    env = RecordingEnv({"base": {"data_bundle_path": str(tmp_path), "run_type": RUN_TYPE.PAPER_TRADING,
                                 "frequency": "1m"}})
    with pytest.raises(AttributeError):
        BellwarthDataMod().start_up(env, StrictConfig(h5_minbar_path="x", h5_tick_path="y", tick_type="h5"))


def test_unreachable_redis_does_not_fail_start(tmp_path):
    # constructors send no command: a port with no server behind it is only noticed on first use
    env = start(tmp_path, RUN_TYPE.PAPER_TRADING, "tick", redis_url="redis://127.0.0.1:9/0")
    assert [c for c, _ in env.calls][-1] == "add_frontend_validator"


def test_missing_fenji_fails_after_components_are_installed(tmp_path, monkeypatch):
    monkeypatch.delattr(polmexc, "fenji")
    write_sample_bundle(tmp_path)
    env = RecordingEnv({"base": {"data_bundle_path": str(tmp_path), "run_type": RUN_TYPE.BACKTEST, "frequency": "1m"}})
    with pytest.raises(ImportError):
        BellwarthDataMod().start_up(env, StrictConfig(h5_minbar_path="a", h5_tick_path="b", tick_type="h5"))
    assert [c for c, _ in env.calls] == ["set_data_source", "price_board ="]


def test_failing_constructor_stops_start_and_keeps_what_was_installed(tmp_path, monkeypatch):
    from orvanta_mod_bellwarth_data import snapshot_quotes

    def refuse(env):
        raise ValueError("no board")

    monkeypatch.setattr(snapshot_quotes, "SnapshotPriceBoard", refuse)
    env = RecordingEnv({"base": {"data_bundle_path": str(tmp_path), "run_type": RUN_TYPE.PAPER_TRADING,
                                 "frequency": "1m"}})
    with pytest.raises(ValueError, match="no board"):
        BellwarthDataMod().start_up(env, StrictConfig(redis_url="redis://127.0.0.1:1/0"))
    assert env.calls == [("set_data_source", "PTDataSource")]


def make_tree(root, paths):
    for p in paths:
        full = root / p
        if p.endswith("/"):
            full.mkdir(parents=True, exist_ok=True)
        else:
            full.parent.mkdir(parents=True, exist_ok=True)
            full.write_text(p)


def tree(root):
    """The "h5" and "ticks" parts of a bundle directory."""
    return sorted(str(p.relative_to(root)) + ("/" if p.is_dir() else "") for p in root.rglob("*")
                  if p.relative_to(root).parts[0] in ("h5", "ticks"))


@pytest.mark.parametrize(
    "before, after",
    [
        # an old "ticks" is replaced by the one from "h5"; "h5" stays without "ticks"
        (["ticks/old.h5", "h5/ticks/a/new.h5", "h5/minbar/x.h5"],
         ["h5/", "h5/minbar/", "h5/minbar/x.h5", "ticks/", "ticks/a/", "ticks/a/new.h5"]),
        # no "ticks" yet: it moves up
        (["h5/ticks/new.h5"], ["h5/", "ticks/", "ticks/new.h5"]),
        # nothing to move: the bundle is left alone
        (["ticks/old.h5", "h5/minbar/x.h5"], ["h5/", "h5/minbar/", "h5/minbar/x.h5", "ticks/", "ticks/old.h5"]),
        (["ticks/old.h5"], ["ticks/", "ticks/old.h5"]),
    ],
)
@pytest.mark.parametrize("run_type", [RUN_TYPE.BACKTEST, RUN_TYPE.PAPER_TRADING])
def test_tick_directory_move(tmp_path, run_type, before, after):
    make_tree(tmp_path, before)
    start(tmp_path, run_type, "1d")
    assert tree(tmp_path) == after
    # a second start finds nothing to move
    start(tmp_path, run_type, "1d")
    assert tree(tmp_path) == after


def test_move_happens_before_any_component(tmp_path, monkeypatch):
    make_tree(tmp_path, ["h5/ticks/new.h5"])
    from orvanta_mod_bellwarth_data import data_sources

    def probe(path, *args, **kwargs):
        assert os.path.isfile(os.path.join(path, "ticks", "new.h5"))
        raise RuntimeError("stop here")

    monkeypatch.setattr(data_sources, "BundleDataSource", probe)
    with pytest.raises(RuntimeError, match="stop here"):
        start(tmp_path, RUN_TYPE.BACKTEST, "1d")


def test_plugin_object_surface(tmp_path):
    plugin = orvanta_mod_bellwarth_data.load_mod()
    assert isinstance(plugin, BellwarthDataMod)
    assert vars(plugin) == {}
    assert set(orvanta_mod_bellwarth_data.__config__) == {"h5_minbar_path", "h5_tick_path", "tick_type", "redis_url"}
    # the engine keeps the components until it ends: tearing down, in each of the engine's call shapes,
    # takes nothing away from the environment and keeps no reference of the run
    env = RecordingEnv({"base": {"data_bundle_path": str(tmp_path), "run_type": RUN_TYPE.BACKTEST, "frequency": "1m",
                                 "future_info": {}}})
    write_sample_bundle(tmp_path)
    # every parameter positionally or by name, self included, as the engine's own classes take them
    BellwarthDataMod.start_up(self=plugin, env=env,
                              mod_config=StrictConfig(h5_minbar_path="m", h5_tick_path="t", tick_type="h5"))
    installed = (env.data_source, env.price_board)
    for call in ({"success": True, "exception": None}, {"success": False, "exception": ValueError("x")}):
        plugin.tear_down(*call.values())
        plugin.tear_down(**call)
        BellwarthDataMod.tear_down(self=plugin, **call)
    assert str(inspect.signature(BellwarthDataMod.start_up)) == "(self, env, mod_config)"
    assert str(inspect.signature(plugin.tear_down)) == "(success, exception=None)"
    with pytest.raises(TypeError):
        plugin.start_up(env)
    assert (env.data_source, env.price_board) == installed
    assert vars(plugin) == {}


def test_backtest_imports_only_its_own_components(tmp_path):
    script = textwrap.dedent(f"""
        import sys
        from orvanta.environment import Environment
        from orvanta_mod_bellwarth_data.mod import BellwarthDataMod
        from types import SimpleNamespace
        from orvanta.data.base_data_source import write_sample_bundle
        write_sample_bundle({str(tmp_path)!r})
        env = Environment({{"base": {{"data_bundle_path": {str(tmp_path)!r}, "run_type": "BACKTEST", "frequency": "1m"}}}})
        BellwarthDataMod().start_up(env, SimpleNamespace(h5_minbar_path="a", h5_tick_path="b", tick_type="h5"))
        pkg = "orvanta_mod_bellwarth_data."
        print(sorted(m[len(pkg):] for m in sys.modules if m.startswith(pkg)))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    loaded = eval(out)
    assert "minute_quotes" in loaded
    for other in ("redis_reader", "paper_events", "tick_paper_events", "tick_quotes", "snapshot_quotes",
                  "tick_paper_gate"):
        assert other not in loaded
