"""The two stores kept in the engine's automatically updated bundles: opening-auction volumes and futures
trading parameters, with the stand-in bundle writing real HDF5 files."""

import datetime
import logging

import h5py
import numpy as np
import pandas as pd
import pytest

import polmexc
from orvanta.const import COMMISSION_TYPE
from orvanta.data.base_data_source import SAMPLE_INSTRUMENTS, BaseDataSource, write_sample_bundle
from orvanta.data.storages import AutomaticUpdateBundle, FuturesTradingParameters
from orvanta_mod_bellwarth_data.data_sources import local_depot
from orvanta_mod_bellwarth_data.data_sources.local_depot import (FUTURES_TRADING_PARAMETERS_FIELDS,
                                                                  FuturesTradingParametersStore,
                                                                  OpenAuctionVolumeStore)
from polmexc.share.errors import PermissionDenied

END = datetime.date(2024, 2, 29)
RB888 = {"order_book_id": "RB888", "symbol": "RB continuous", "type": "Future", "exchange": "SHFE",
         "listed_date": "2009-03-27", "de_listed_date": "0000-00-00", "underlying_symbol": "RB",
         "contract_multiplier": 10, "tick_size": 1.0, "round_lot": 1}
RB2401 = dict(SAMPLE_INSTRUMENTS[-1], order_book_id="RB2401", symbol="RB 2401")


@pytest.fixture
def env(make_env, tmp_path):
    env = make_env()
    bundle = write_sample_bundle(tmp_path / "bundle", instruments=SAMPLE_INSTRUMENTS + [RB888, RB2401])
    env.set_data_source(BaseDataSource(bundle))
    env.polmexc_init = True
    return env


@pytest.fixture
def warnings_log(caplog):
    caplog.set_level(logging.INFO, "orvanta.user_system")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "orvanta.user_system"]


def recorder(monkeypatch, owner, name, answer=None):
    calls = []

    def call(*args, **kwargs):
        calls.append((args, kwargs))
        if isinstance(answer, BaseException):
            raise answer
        return answer(*args, **kwargs) if callable(answer) else answer

    monkeypatch.setattr(owner, name, call)
    return calls


# ---------------------------------------------------------------- opening-auction volumes

AUCTION_DENIED = ("Polmexc does not have permission to obtain open auction info data, daily bundle will be used "
                  "for calculation.")


def test_auction_store_without_client(env, monkeypatch, warnings_log):
    env.polmexc_init = False
    calls = recorder(monkeypatch, polmexc, "get_open_auction_info")
    store = OpenAuctionVolumeStore("/x", END)
    assert store.init is False and calls == [] and warnings_log() == []
    with pytest.raises(AttributeError):
        store.get_open_auction_volume(env.get_instrument("000001.XSHE"), datetime.datetime(2024, 1, 3))


@pytest.mark.parametrize("path", [None, b"/x", 5])
def test_auction_store_path_must_be_text(env, monkeypatch, path):
    calls = recorder(monkeypatch, polmexc, "get_open_auction_info")
    with pytest.raises(TypeError):
        OpenAuctionVolumeStore(path, END)
    assert calls == []


class CallsBackOnCreation(AutomaticUpdateBundle):
    """A bundle that fetches while it is being constructed, as the engine's may."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self._api("000001.XSHE", datetime.date(2024, 1, 2), datetime.date(2024, 1, 3), list(self._fields))


@pytest.mark.parametrize("during_creation", [False, True])
def test_auction_permission_denied(env, monkeypatch, tmp_path, warnings_log, during_creation):
    answers = iter([None, PermissionDenied("no")] if during_creation else [PermissionDenied("no")])

    def answer(*args):
        a = next(answers)
        if isinstance(a, Exception):
            raise a
        return a

    recorder(monkeypatch, polmexc, "get_open_auction_info", answer)
    monkeypatch.setattr(local_depot, "AutomaticUpdateBundle", CallsBackOnCreation)
    store = OpenAuctionVolumeStore(str(tmp_path), END)
    assert store.init is False and not hasattr(store, "_auto_update_bundle_module")
    assert warnings_log() == [AUCTION_DENIED]


def test_auction_other_errors_propagate(env, monkeypatch, tmp_path):
    recorder(monkeypatch, polmexc, "get_open_auction_info", AttributeError("old client"))
    with pytest.raises(AttributeError):
        OpenAuctionVolumeStore(str(tmp_path), END)


def test_auction_volume_end_to_end(env, tmp_path, monkeypatch):
    probes = []
    real = polmexc.get_open_auction_info
    monkeypatch.setattr(polmexc, "get_open_auction_info", lambda *a: (probes.append(a), real(*a))[1])
    store = OpenAuctionVolumeStore(str(tmp_path / "auto"), END)
    today = datetime.date.today()
    assert store.init is True and probes[0] == ("000001.XSHE", today, today)
    bundle = store._auto_update_bundle_module
    assert bundle.file_path == str(tmp_path / "auto" / "open_auction_volume.h5")
    ins = env.get_instrument("000001.XSHE")
    volume = store.get_open_auction_volume(ins, datetime.datetime(2024, 1, 3, 9, 25))
    with h5py.File(bundle.file_path, "r") as f:
        rows = f["000001.XSHE"][:]
    assert volume == rows["volume"][rows["trading_dt"] == 20240103092500][0] and volume > 0
    assert store.get_open_auction_volume(ins, datetime.datetime(2030, 1, 3)) == 0


@pytest.mark.parametrize("answer", [None, np.zeros(0)])
def test_auction_volume_of_nothing_is_zero(env, tmp_path, answer):
    store = OpenAuctionVolumeStore(str(tmp_path), END)
    store._auto_update_bundle_module = type("B", (), {"get_data": lambda self, i, d: answer})()
    assert store.get_open_auction_volume(None, None) == 0


def auction_frame(stamps, order_book_id="000001.XSHE"):
    index = pd.MultiIndex.from_arrays([[order_book_id] * len(stamps), pd.DatetimeIndex(stamps)],
                                      names=["order_book_id", "datetime"])
    return pd.DataFrame({"volume": np.arange(1.0, len(stamps) + 1)}, index=index)


@pytest.mark.parametrize("stamps, expected", [
    (["2024-01-02 09:25", "2024-01-03 09:25", "2024-01-04 09:25"], None),
    (["2024-01-02 09:25", "2024-01-04 09:25"],
     [("2024-01-02 09:25", 1.0), ("2024-01-03 09:00", 0.0), ("2024-01-04 09:25", 2.0)]),
    (["2024-01-04 09:25", "2024-01-02 09:25"],
     [("2024-01-02 09:25", 2.0), ("2024-01-03 09:00", 0.0), ("2024-01-04 09:25", 1.0)]),
    (["2024-01-03 09:25", "2024-01-06 09:25", "2024-01-07 09:25"], None),  # only the lengths are compared
])
def test_auction_info_completion(env, tmp_path, monkeypatch, stamps, expected):
    frame = auction_frame(stamps)
    store = OpenAuctionVolumeStore(str(tmp_path), END)
    calls = recorder(monkeypatch, polmexc, "get_open_auction_info", frame)
    got = store.get_open_auction_info("000001.XSHE", datetime.date(2024, 1, 2), datetime.date(2024, 1, 4),
                                      ["volume"])
    assert calls == [(("000001.XSHE", datetime.date(2024, 1, 2), datetime.date(2024, 1, 4), ["volume"]), {})]
    if expected is None:
        assert got is frame
        return
    assert list(got.index.names) == ["order_book_id", "datetime"]
    assert got.index.get_level_values(0).tolist() == ["000001.XSHE"] * 3
    assert [(str(t)[:16], v) for t, v in zip(got.index.get_level_values(1), got["volume"])] == expected


@pytest.mark.parametrize("answer", [None, auction_frame([])])
def test_auction_info_without_rows(env, tmp_path, monkeypatch, answer):
    store = OpenAuctionVolumeStore(str(tmp_path), END)
    recorder(monkeypatch, polmexc, "get_open_auction_info", answer)
    assert store.get_open_auction_info("000001.XSHE", END, END, ["volume"]) is None


@pytest.mark.parametrize("args", [(5, ["volume"]), ("000001.XSHE", ("volume",)), ("000001.XSHE", None)])
def test_auction_info_argument_types(env, tmp_path, monkeypatch, args):
    store = OpenAuctionVolumeStore(str(tmp_path), END)
    calls = recorder(monkeypatch, polmexc, "get_open_auction_info")
    with pytest.raises(TypeError):
        store.get_open_auction_info(args[0], END, END, args[1])
    assert calls == []


# ---------------------------------------------------------------- futures trading parameters

UPGRADE = ("Orvanta already supports backtesting using futures historical margins and rates, please upgrade Polmexc "
           "to version 2.11.12 and above to use it")
FTP_DENIED = ("Polmexc does not have permission to obtain futures histrical trading parameters, "
              "\"config.base.futures_time_series_trading_parameters\" will be disabled.")


@pytest.mark.parametrize("version, warned", [
    ("2.11.12", False), ("2.11.13", False), ("2.12.0", False), ("10.0.0", False), ("2.11.12rc1", False),
    ("2.11.9", True), ("2.9.0", True), ("2.11.2", True), ("2.11", True),
    # numbers of more digits than a machine integer holds are still larger
    ("2.11.18446744073709551627", False), ("2.18446744073709551617.0", False), ("1.99999999999999999999", True),
])
def test_client_version_warning(env, tmp_path, monkeypatch, warnings_log, version, warned):
    monkeypatch.setattr(polmexc, "__version__", version)
    store = FuturesTradingParametersStore(str(tmp_path), END, {})
    assert store.init is True
    assert warnings_log() == ([UPGRADE] if warned else [])


def test_parameters_store_without_client(env, monkeypatch, warnings_log):
    env.polmexc_init = False
    calls = recorder(monkeypatch, polmexc.futures, "get_trading_parameters")
    store = FuturesTradingParametersStore("/x", END, {})
    assert store.init is False and store._env is env and calls == [] and warnings_log() == []
    assert not hasattr(store, "_custom_data")


@pytest.mark.parametrize("path, info", [(None, {}), ("/x", None), ("/x", [("RB", {})]), (b"/x", {})])
def test_parameters_store_argument_types(env, monkeypatch, path, info):
    calls = recorder(monkeypatch, polmexc.futures, "get_trading_parameters")
    with pytest.raises(TypeError):
        FuturesTradingParametersStore(path, END, info)
    assert calls == []


@pytest.mark.parametrize("during_creation", [False, True])
def test_parameters_permission_denied(env, tmp_path, monkeypatch, warnings_log, during_creation):
    answers = iter([None, PermissionDenied("no")] if during_creation else [PermissionDenied("no")])

    def answer(*args, **kwargs):
        a = next(answers)
        if isinstance(a, Exception):
            raise a
        return a

    recorder(monkeypatch, polmexc.futures, "get_trading_parameters", answer)

    class Fetches(AutomaticUpdateBundle):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self._api("RB2405", datetime.date(2024, 1, 2), datetime.date(2024, 1, 3), list(self._fields))

    monkeypatch.setattr(local_depot, "AutomaticUpdateBundle", Fetches)
    store = FuturesTradingParametersStore(str(tmp_path), END, {"RB": {}})
    assert store.init is False and not hasattr(store, "_auto_update_bundle_module")
    assert not hasattr(store, "_custom_data")
    assert warnings_log() == [FTP_DENIED]


def test_parameters_end_to_end(env, tmp_path):
    store = FuturesTradingParametersStore(str(tmp_path / "auto"), END, {})
    bundle = store._auto_update_bundle_module
    assert bundle.file_path == str(tmp_path / "auto" / "futures_trading_parameters.h5")
    assert bundle._start_date == 20100401 and bundle._fields == FUTURES_TRADING_PARAMETERS_FIELDS
    ins = env.get_instrument("RB2405")
    got = store.get_futures_trading_parameters(ins, datetime.datetime(2024, 1, 3, 15))
    service = polmexc.futures.get_trading_parameters("RB2405", "2024-01-03", "2024-01-03").iloc[0]
    assert got == FuturesTradingParameters(
        long_margin_ratio=service["long_margin_ratio"], short_margin_ratio=service["short_margin_ratio"],
        commission_type=COMMISSION_TYPE.BY_VOLUME if service["commission_type"] == "by_volume"
        else COMMISSION_TYPE.BY_MONEY,
        open_commission_ratio=service["open_commission"], close_commission_ratio=service["close_commission"],
        close_commission_today_ratio=service["close_commission_today"])


RECORD = np.dtype([("trading_dt", "<i8")] + [(f, "<f8") for f in FUTURES_TRADING_PARAMETERS_FIELDS])


class StoredRecords:
    """A bundle that hands out its stored records themselves, not copies."""

    def __init__(self, **kwargs):
        self.rows = np.zeros(2, RECORD)
        self.rows["trading_dt"] = [20240102150000, 20240103150000]
        self.rows["long_margin_ratio"] = 0.07
        self.rows["short_margin_ratio"] = 0.08
        self.rows["commission_type"] = 1.0
        self.rows["open_commission_ratio"] = 1e-4

    def get_data(self, instrument, dt):
        for row in self.rows:
            if row["trading_dt"] // 1000000 == dt.year * 10000 + dt.month * 100 + dt.day:
                return row
        return None


@pytest.fixture
def stored_store(env, tmp_path, monkeypatch):
    monkeypatch.setattr(local_depot, "AutomaticUpdateBundle", StoredRecords)

    def make(info):
        return FuturesTradingParametersStore(str(tmp_path), END, info)

    return make


def test_overrides_contract_before_underlying(env, stored_store):
    store = stored_store({"RB2401": {"long_margin_ratio": 0.2},
                          "RB": {"short_margin_ratio": 0.3, "long_margin_ratio": 0.1, "commission_type": "x"}})
    day = datetime.datetime(2024, 1, 2, 15)
    a = store.get_futures_trading_parameters(env.get_instrument("RB2401"), day)
    b = store.get_futures_trading_parameters(env.get_instrument("RB2405"), day)
    assert (a.long_margin_ratio, a.short_margin_ratio, a.commission_type) == (0.2, 0.08, COMMISSION_TYPE.BY_VOLUME)
    assert (b.long_margin_ratio, b.short_margin_ratio, b.commission_type) == (0.1, 0.3, COMMISSION_TYPE.BY_VOLUME)
    # the bundle's own records keep their values
    assert store._auto_update_bundle_module.rows["long_margin_ratio"].tolist() == [0.07, 0.07]
    c = store.get_futures_trading_parameters(env.get_instrument("IF2402"), day)
    assert (c.long_margin_ratio, c.short_margin_ratio) == (0.07, 0.08)


@pytest.mark.parametrize("override, expected", [
    (COMMISSION_TYPE.BY_MONEY, COMMISSION_TYPE.BY_MONEY), (COMMISSION_TYPE.BY_VOLUME, COMMISSION_TYPE.BY_VOLUME),
    ("BY_MONEY", COMMISSION_TYPE.BY_VOLUME),
])
def test_commission_type_override(env, stored_store, override, expected):
    store = stored_store({"RB": {"commission_type": override, "price_tick": 2, "margin_rate": 0.5}})
    got = store.get_futures_trading_parameters(env.get_instrument("RB2405"), datetime.datetime(2024, 1, 3))
    assert got.commission_type is expected and got.long_margin_ratio == 0.07


def test_missing_record_warns_once(env, stored_store, warnings_log):
    store = stored_store({})
    ins, dt = env.get_instrument("RB2405"), datetime.datetime(2024, 1, 9, 15)
    assert store.get_futures_trading_parameters(ins, dt) is None
    assert store.get_futures_trading_parameters(ins, dt) is None
    assert warnings_log() == [
        f"RB2405's trading parameters are abnormal on {dt}, the lastst parameters will be used for calculations.\n"
        f"Please contract Bellwarth to repair: {local_depot.SUPPORT_TELEPHONE}"]


def test_set_custom_info_needs_a_dict(env, stored_store):
    store = stored_store({})
    with pytest.raises(TypeError):
        store._set_custom_info(np.zeros(1, RECORD)[0], [("long_margin_ratio", 1)])


def service_table(order_book_id, days, kinds):
    index = pd.MultiIndex.from_arrays([[order_book_id] * len(days), pd.DatetimeIndex(days)],
                                      names=["order_book_id", "trading_date"])
    n = len(days)
    return pd.DataFrame({"long_margin_ratio": np.full(n, 0.1), "short_margin_ratio": np.full(n, 0.2),
                         "commission_type": kinds, "open_commission": np.arange(n) + 0.5,
                         "close_commission": np.full(n, 2.0), "close_commission_today": np.full(n, 3.0)},
                        index=index)


def test_callback_table(env, tmp_path, monkeypatch):
    store = FuturesTradingParametersStore(str(tmp_path), END, {})
    calls = recorder(monkeypatch, polmexc.futures, "get_trading_parameters",
                     service_table("RB2405", ["2024-01-02", "2024-01-03", "2024-01-04"],
                                   ["by_volume", "by_money", "by_time"]))
    got = store.get_trading_parameters("RB2405", "2024-01-02", "2024-01-04", ["ignored"])
    assert calls == [(("RB2405", "2024-01-02", "2024-01-04"),
                      {"fields": ["long_margin_ratio", "short_margin_ratio", "commission_type", "open_commission",
                                  "close_commission", "close_commission_today"]})]
    assert list(got.index.names) == ["order_book_id", "trading_date"]
    assert list(got.columns) == ["long_margin_ratio", "short_margin_ratio", "commission_type",
                                 "open_commission_ratio", "close_commission_ratio", "close_commission_today_ratio"]
    assert got["commission_type"].tolist() == [1.0, 0.0, 0.0]
    assert [str(t) for t in got.index.get_level_values(1)] == ["2024-01-02 15:00:00", "2024-01-03 15:00:00",
                                                              "2024-01-04 15:00:00"]
    assert got["open_commission_ratio"].tolist() == [0.5, 1.5, 2.5]
    assert store._to_namedtuple(np.array([(20240102150000, 0.1, 0.2, 1.0, 0, 0, 0)], RECORD)[0]).commission_type \
        is COMMISSION_TYPE.BY_VOLUME
    for answer in (None, service_table("RB2405", [], [])):
        recorder(monkeypatch, polmexc.futures, "get_trading_parameters", answer)
        assert store.get_trading_parameters("RB2405", "2024-01-02", "2024-01-04") is None
    with pytest.raises(TypeError):
        store.get_trading_parameters(None, "2024-01-02", "2024-01-04")


@pytest.mark.parametrize("order_book_id, dominant, requests", [
    ("RB888", [("2024-01-02", "X"), ("2024-01-03", "X"), ("2024-01-04", "X"), ("2024-01-05", "Y"),
               ("2024-01-08", "Y"), ("2024-01-09", "X")],
     [("X", "2024-01-02", "2024-01-04"), ("Y", "2024-01-05", "2024-01-08"), ("X", "2024-01-09", "2024-01-09")]),
    ("RB888", [("2024-01-02", "X")], [("X", "2024-01-02", "2024-01-02")]),
    ("RB888", [("2024-01-02", "X"), ("2024-01-03", "Y")],
     [("X", "2024-01-02", "2024-01-02"), ("Y", "2024-01-03", "2024-01-03")]),
])
def test_continuous_contract(env, tmp_path, monkeypatch, order_book_id, dominant, requests):
    store = FuturesTradingParametersStore(str(tmp_path), END, {})
    days = pd.DatetimeIndex([d for d, _ in dominant], name="date")
    series = pd.Series([c for _, c in dominant], index=days, name="dominant")
    recorder(monkeypatch, polmexc.futures, "get_dominant", series)
    asked = []

    def parameters(contract, start, end, fields):
        asked.append((contract, str(start.date()), str(end.date())))
        span = [d for d in days if start <= d <= end]
        return service_table(contract, span, ["by_money"] * len(span))

    monkeypatch.setattr(polmexc.futures, "get_trading_parameters", parameters)
    got = store.get_trading_parameters(order_book_id, "2024-01-02", "2024-01-09")
    assert asked == requests
    assert got.index.get_level_values(0).tolist() == [order_book_id] * len(dominant)
    assert [t.hour for t in got.index.get_level_values(1)] == [15] * len(dominant)


@pytest.mark.parametrize("dominant", [None, pd.Series([], dtype=object)])
def test_continuous_without_dominant(env, tmp_path, monkeypatch, dominant):
    store = FuturesTradingParametersStore(str(tmp_path), END, {})
    recorder(monkeypatch, polmexc.futures, "get_dominant", dominant)
    assert store._get_trading_parameters_of_continuous("RB888", END, END) is None
    assert store.get_trading_parameters("RB888", END, END) is None


def test_continuous_with_no_answers(env, tmp_path, monkeypatch):
    store = FuturesTradingParametersStore(str(tmp_path), END, {})
    recorder(monkeypatch, polmexc.futures, "get_dominant",
             pd.Series(["X", "Y"], index=pd.DatetimeIndex(["2024-01-02", "2024-01-03"])))
    recorder(monkeypatch, polmexc.futures, "get_trading_parameters", None)
    assert store.get_trading_parameters("RB888", END, END) is None
