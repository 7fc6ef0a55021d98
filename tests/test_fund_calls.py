"""The strategy namespace `fund`: phase guard, argument rules, and positional pass-through to the data client."""

import datetime
import inspect
import json
import subprocess
import sys
import textwrap
import types

import pandas as pd
import pytest

import orvanta.api
import polmexc
import polmexc.fund
from orvanta.const import EXECUTION_PHASE
from orvanta.core.execution_context import ExecutionContext
from orvanta.utils.exception import InvalidArgument, PhaseError

from orvanta_mod_bellwarth_data import fund_calls
from orvanta_mod_bellwarth_data.fund_calls import fund

QUERIES = ["all_instruments", "instruments", "get_holdings", "get_asset_allocation", "get_dividend", "get_split",
           "get_manager", "get_nav", "get_ratings", "get_units_change"]
ALLOWED = ["ON_INIT", "BEFORE_TRADING", "ON_BAR", "AFTER_TRADING", "SCHEDULED"]


@pytest.fixture
def client(monkeypatch):
    """Replaces every fund function of the client with a recorder answering its own marker object."""
    calls = []

    def recorder(name):
        answer = object()

        def call(*args, **kwargs):
            calls.append((name, args, kwargs))
            return answer

        call.answer = answer
        return call

    for name in QUERIES:
        monkeypatch.setattr(polmexc.fund, name, recorder(name))
    return calls


@pytest.fixture
def on_bar():
    with ExecutionContext(EXECUTION_PHASE.ON_BAR):
        yield


def test_namespace_is_exported_with_the_ten_queries():
    assert orvanta.api.published["fund"] is fund is fund_calls.fund
    assert [name for name in vars(fund) if not name.startswith("__")] == QUERIES
    assert fund.__bases__ == (object,)
    assert fund_calls.VALID_NAV_FIELDS == ["acc_net_value", "unit_net_value", "subscribe_status", "redeem_status",
                                           "change_rate"]
    for name in QUERIES:
        wrapped = getattr(fund_calls, f"_fund_{name}")
        assert vars(fund)[name].__func__ is wrapped
        assert wrapped.__name__ == f"_fund_{name}"


@pytest.mark.parametrize("query, signature", [
    ("all_instruments", "(date=None)"),
    ("instruments", "(order_book_ids)"),
    ("get_holdings", "(order_book_id, date=None)"),
    ("get_asset_allocation", "(order_book_id, date=None)"),
    ("get_dividend", "(order_book_id)"),
    ("get_split", "(order_book_id)"),
    ("get_manager", "(order_book_ids)"),
    ("get_nav", "(order_book_ids=None, start_date=None, end_date=None, fields=None)"),
    ("get_ratings", "(order_book_id, date=None)"),
    ("get_units_change", "(order_book_id, date=None)"),
])
def test_signatures(query, signature):
    assert str(inspect.signature(getattr(fund, query))) == signature


@pytest.mark.parametrize("query, args, kwargs, forwarded", [
    ("all_instruments", (), {}, (None,)),
    ("all_instruments", ("20240102",), {}, ("20240102",)),
    ("instruments", (["000001", "110011"],), {}, (["000001", "110011"],)),
    ("instruments", (), {"order_book_ids": "000001"}, ("000001",)),
    ("get_holdings", ("000001",), {}, ("000001", None)),
    ("get_holdings", (), {"date": 20240102, "order_book_id": "000001"}, ("000001", 20240102)),
    ("get_asset_allocation", ("000001", datetime.date(2024, 1, 2)), {}, ("000001", datetime.date(2024, 1, 2))),
    ("get_dividend", ("000001",), {}, ("000001",)),
    ("get_split", (), {"order_book_id": "110011"}, ("110011",)),
    ("get_manager", ("000001",), {}, ("000001",)),
    ("get_nav", ("000001",), {}, ("000001", None, None, None)),
    ("get_nav", ("000001",), {"fields": ["unit_net_value"]}, ("000001", None, None, ["unit_net_value"])),
    ("get_nav", (["000001"], "2024-01-02", pd.Timestamp("2024-02-01"), "change_rate"), {},
     (["000001"], "2024-01-02", pd.Timestamp("2024-02-01"), "change_rate")),
    ("get_ratings", ("000001", None), {}, ("000001", None)),
    ("get_units_change", ("000001",), {"date": "2023-12-31"}, ("000001", "2023-12-31")),
])
def test_queries_forward_by_position_and_answer_the_client_object(client, on_bar, query, args, kwargs, forwarded):
    answer = getattr(fund, query)(*args, **kwargs)
    assert client == [(query, forwarded, {})]
    assert answer is getattr(polmexc.fund, query).answer


@pytest.mark.parametrize("query, args, kwargs", [
    ("all_instruments", ("not a date",), {}),
    ("all_instruments", (20241301,), {}),
    ("instruments", (123,), {}),
    ("instruments", (("000001",),), {}),       # a tuple is neither a text nor a list
    ("instruments", (), {}),                     # the rule sees None before the call is bound
    ("get_holdings", (["000001"],), {}),
    ("get_holdings", ("000001", "someday"), {}),
    ("get_asset_allocation", (["000001"],), {}),
    ("get_dividend", (["000001"],), {}),
    ("get_split", (1,), {}),
    ("get_manager", (None,), {}),
    ("get_nav", (), {}),                         # its default id None does not meet its own rule
    ("get_nav", ("000001",), {"fields": ["nav"]}),
    ("get_nav", ("000001",), {"fields": "nav"}),
    ("get_nav", ("000001", "2024-13-45"), {}),
    ("get_nav", ("000001",), {"end_date": "x"}),
    ("get_ratings", (["000001"],), {}),
    ("get_units_change", (["000001"], None), {}),
])
def test_rules_refuse_before_the_client_is_called(client, on_bar, query, args, kwargs):
    with pytest.raises(InvalidArgument):
        getattr(fund, query)(*args, **kwargs)
    assert client == []


@pytest.mark.parametrize("query, args, kwargs, error, message", [
    ("get_dividend", ("000001", "2024-01-02"), {}, TypeError,
     r"^_fund_get_dividend\(\) takes 1 positional argument but 2 were given$"),
    ("get_split", ("000001",), {"date": None}, TypeError, r"got an unexpected keyword argument 'date'$"),
    ("get_nav", ("000001",), {"field": "change_rate"}, TypeError, r"got an unexpected keyword argument 'field'$"),
    ("get_holdings", ("000001", None, None), {}, TypeError,
     r"takes from 1 to 2 positional arguments but 3 were given$"),
    ("get_ratings", ("000001",), {"order_book_id": "000001"}, TypeError,
     r"got multiple values for argument 'order_book_id'$"),
    # a missing id is None to the rules, which refuse it before the call is bound
    ("get_holdings", (), {"date": None}, InvalidArgument, r"invalid order_book_id argument"),
])
def test_bad_call_shapes_are_refused(client, on_bar, query, args, kwargs, error, message):
    with pytest.raises(error, match=message):
        getattr(fund, query)(*args, **kwargs)
    assert client == []


@pytest.mark.parametrize("phase", list(EXECUTION_PHASE), ids=lambda p: p.name)
@pytest.mark.parametrize("query, args", [("get_nav", ("000001",)), ("instruments", (123,))])
def test_phase_guard_comes_first(client, phase, query, args):
    with ExecutionContext(phase):
        if phase.name in ALLOWED and query == "get_nav":
            getattr(fund, query)(*args)
            assert len(client) == 1
        elif phase.name in ALLOWED:
            with pytest.raises(InvalidArgument):
                getattr(fund, query)(*args)
        else:
            # refused by phase even when the arguments are bad too
            with pytest.raises(PhaseError, match=f"_fund_{query}"):
                getattr(fund, query)(*args)
            assert client == []


def test_client_function_is_looked_up_at_every_call(client, on_bar, monkeypatch):
    assert fund.get_split("110011") is polmexc.fund.get_split.answer
    replacement = types.SimpleNamespace(get_split=lambda order_book_id: ("replaced", order_book_id))
    monkeypatch.setattr(polmexc, "fund", replacement)
    assert fund.get_split("110011") == ("replaced", "110011")
    monkeypatch.setattr(fund_calls, "polmexc", types.SimpleNamespace(fund=types.SimpleNamespace()))
    with pytest.raises(AttributeError, match="get_split"):
        fund.get_split("110011")


def test_client_answers_reach_the_strategy_untouched(on_bar):
    nav = fund.get_nav("000001", start_date="2024-01-02", end_date="2024-01-10", fields="unit_net_value")
    assert isinstance(nav, pd.DataFrame) and list(nav.columns) == ["unit_net_value"]
    # unknown ids: the client's None, not a substitute
    assert fund.get_dividend("999999") is None
    assert fund.get_manager(["999999"]) is None


BREAKAGES = {
    "no client": "sys.modules['polmexc'] = None",
    "no EXECUTION_PHASE": "import orvanta.const; del orvanta.const.EXECUTION_PHASE",
    "no ExecutionContext": "import orvanta.core.execution_context as m; del m.ExecutionContext",
    "no verify_that": "import orvanta.utils.arg_checker as m; del m.verify_that",
    "no export_as_api": "import orvanta; del orvanta.export_as_api",
}


@pytest.mark.parametrize("breakage", BREAKAGES.values(), ids=BREAKAGES.keys())
def test_missing_engine_or_client_names_fail_the_import(breakage):
    script = textwrap.dedent(f"""
        import sys
        {breakage}
        import orvanta.api
        try:
            import orvanta_mod_bellwarth_data.fund_calls
        except ImportError as e:
            print("ImportError", "fund" in orvanta.api.published)
        else:
            print("imported")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["ImportError", "False"]


def test_import_builds_each_query_from_its_guard_and_rules():
    # records what the import hands the engine, in order, before the module exists
    script = textwrap.dedent("""
        import json
        from orvanta.core.execution_context import ExecutionContext
        from orvanta.utils import arg_checker

        log = []
        enforce, apply = ExecutionContext.enforce_phase, arg_checker.apply_rules

        def enforce_phase(*phases):
            log.append(["guard"] + [p.name for p in phases])
            guard = enforce(*phases)
            return lambda f: log.append(["guarded", f.__name__]) or guard(f)

        def apply_rules(*rules):
            log.append(["rules"] + [r.arg_name for r in rules])
            return apply(*rules)

        def recording(check):
            original = getattr(arg_checker.ArgumentChecker, check)
            def record(self, *args, **kwargs):
                shown = []
                for a in args:
                    if isinstance(a, list):
                        shown.append(["list", id(a)])
                    elif isinstance(a, tuple):
                        shown.append([t.__name__ for t in a])
                    else:
                        shown.append(a.__name__)
                log.append([check, self.arg_name, shown, kwargs])
                return original(self, *args, **kwargs)
            return record

        ExecutionContext.enforce_phase = staticmethod(enforce_phase)
        arg_checker.apply_rules = apply_rules
        for check in ("is_valid_date", "is_instance_of", "are_valid_fields"):
            setattr(arg_checker.ArgumentChecker, check, recording(check))

        from orvanta_mod_bellwarth_data import fund_calls
        print(json.dumps([log, id(fund_calls.VALID_NAV_FIELDS)]))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    log, fields_id = json.loads(done.stdout)
    phases = ["guard"] + ALLOWED

    def date(name):
        return ["is_valid_date", name, [], {"ignore_none": True}]

    def text(name):
        return ["is_instance_of", name, ["str"], {}]

    def ids(name):
        return ["is_instance_of", name, [["str", "list"]], {}]

    expected = []
    for query, rules in [
        ("all_instruments", [date("date")]),
        ("instruments", [ids("order_book_ids")]),
        ("get_holdings", [text("order_book_id"), date("date")]),
        ("get_asset_allocation", [text("order_book_id"), date("date")]),
        ("get_dividend", [text("order_book_id")]),
        ("get_split", [text("order_book_id")]),
        ("get_manager", [ids("order_book_ids")]),
        ("get_nav", [ids("order_book_ids"), date("start_date"), date("end_date"),
                     ["are_valid_fields", "fields", [["list", fields_id]], {"ignore_none": True}]]),
        ("get_ratings", [text("order_book_id"), date("date")]),
        ("get_units_change", [text("order_book_id"), date("date")]),
    ]:
        # the guard is built first and applied last, around the checked body
        expected += [phases, *rules, ["rules"] + [r[1] for r in rules], ["guarded", f"_fund_{query}"]]
    assert log == expected
