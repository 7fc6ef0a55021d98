"""The data-client stand-in: stable answers, and the frame shapes the plug-in reads."""

import datetime as dt
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import polmexc

# columns the bar resampler knows how to aggregate; minute frames may carry no others
RESAMPLABLE = {"datetime", "open", "close", "high", "low", "limit_up", "limit_down", "total_turnover", "volume",
               "acc_net_value", "unit_net_value", "discount_rate", "settlement", "prev_settlement",
               "open_interest", "basis_spread", "trading_date"}

DIGEST = """
import hashlib, polmexc, pandas as pd
h = hashlib.sha256()
for frame in (polmexc.get_price("AU2412", "2024-06-03", "2024-06-04", frequency="1m"),
              polmexc.get_price("000001.XSHE", "2024-06-14", "2024-06-18", frequency="tick"),
              polmexc.get_price("000001.XSHE", "2016-06-01", "2024-06-30", adjust_type="pre"),
              polmexc.get_price("RB88", "2024-03-01", "2024-05-31"),
              polmexc.fund.get_nav("110011", "2015-01-01", "2015-12-31")):
    h.update(pd.util.hash_pandas_object(frame).to_numpy().tobytes())
print(h.hexdigest())
"""


def _digest_in_fresh_process():
    path = os.pathsep.join([os.path.dirname(os.path.dirname(polmexc.__file__)), os.environ.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, "-c", DIGEST], env={**os.environ, "PYTHONPATH": path},
                          capture_output=True, text=True, check=True)
    return done.stdout.strip()


def test_answers_do_not_depend_on_the_process_or_the_order_of_questions():
    # ask other things first here, so that caches and generators are warm in another order
    polmexc.get_price("AU2412", "2024-05-01", "2024-06-30", frequency="1m")
    polmexc.get_price("000001.XSHE", "2024-06-17", "2024-06-17", frequency="1m")
    first = _digest_in_fresh_process()
    here = {}
    exec(DIGEST.replace("print(h.hexdigest())", "out = h.hexdigest()"), here)
    assert here["out"] == first


def test_calendar_bounds_and_holidays():
    dates = polmexc.get_trading_dates("2005-01-04", "2050-01-01")
    assert dates[0] == dt.date(2005, 1, 4)
    assert dates[-1] <= dt.date(2050, 1, 1)
    assert all(type(d) is dt.date for d in dates[:3])
    assert all(a < b for a, b in zip(dates, dates[1:]))
    days = pd.DatetimeIndex(dates)
    assert not (days.day_of_week >= 5).any()
    for month, day in [(1, 1), (5, 1), (5, 3), (10, 1), (10, 7)]:
        assert not ((days.month == month) & (days.day == day)).any()
    # a weekday outside the holidays is a trading date
    assert dt.date(2024, 10, 8) in dates and dt.date(2024, 4, 30) in dates


@pytest.mark.parametrize("adjust_type", ["none", "pre"])
def test_a_stock_day_has_240_minute_bars_that_agree_with_its_day_bar(adjust_type):
    day = "2024-06-17"  # an ex-dividend date of the stock: adjusted prices must still agree
    bars = polmexc.get_price("000001.XSHE", day, day, frequency="1m", adjust_type=adjust_type)
    daybar = polmexc.get_price("000001.XSHE", day, day, adjust_type=adjust_type).iloc[0]
    stamps = bars.index.get_level_values("datetime")
    assert len(bars) == 240
    assert bars.index.names == ["order_book_id", "datetime"] and stamps.dtype == "datetime64[ns]"
    assert [stamps[0], stamps[119], stamps[120], stamps[-1]] == [pd.Timestamp(f"{day} {t}") for t in
                                                                  ("09:31", "11:30", "13:01", "15:00")]
    assert set(bars.columns) <= RESAMPLABLE
    assert bars.open.iloc[0] == daybar.open and bars.close.iloc[-1] == daybar.close
    assert bars.high.max() == daybar.high and bars.low.min() == daybar.low
    assert bars.volume.sum() == daybar.volume
    assert bars.total_turnover.sum() == pytest.approx(daybar.total_turnover)


@pytest.mark.parametrize("oid, day, first, last, count", [
    # Monday's night session is on the Friday evening
    ("RB2410", "2024-06-03", "2024-05-31 21:01", "2024-06-03 15:00", 345),
    # a night session past midnight ends on the Saturday
    ("AU2412", "2024-06-03", "2024-05-31 21:01", "2024-06-03 15:00", 555),
    # none before the first trading date after the October holiday
    ("RB2501", "2024-10-08", "2024-10-08 09:01", "2024-10-08 15:00", 225),
    # index futures trade the stock hours and have no night session
    ("IF2406", "2024-06-03", "2024-06-03 09:31", "2024-06-03 15:00", 240),
])
def test_futures_minute_bars_follow_trading_hours_and_carry_the_trading_date(oid, day, first, last, count):
    bars = polmexc.get_price(oid, day, day, frequency="1m")
    stamps = bars.index.get_level_values("datetime")
    assert (stamps[0], stamps[-1], len(bars)) == (pd.Timestamp(first), pd.Timestamp(last), count)
    assert stamps.is_monotonic_increasing
    assert bars.trading_date.dtype == "datetime64[ns]" and (bars.trading_date == pd.Timestamp(day)).all()
    assert set(bars.columns) <= RESAMPLABLE


def test_past_midnight_bars_of_a_night_session_carry_the_next_trading_date():
    bars = polmexc.get_price("AU2412", "2024-06-03", "2024-06-03", frequency="1m").droplevel(0)
    after_midnight = bars.loc["2024-06-01 00:01":"2024-06-01 02:30"]
    assert len(after_midnight) == 150
    assert (after_midnight.trading_date == pd.Timestamp("2024-06-03")).all()


def test_dominant_contract_changes_and_the_continuous_id_follows_it():
    dom = polmexc.get_dominant_future("RB", "2024-01-01", "2024-12-31")
    runs = dom[dom != dom.shift()]
    # each contract hands over 30 days before its maturity on the 15th of its delivery month
    assert list(runs) == ["RB2405", "RB2410", "RB2501", "RB2505"]
    assert list(runs.index[1:]) == list(pd.DatetimeIndex(["2024-04-15", "2024-09-16", "2024-12-16"]))
    assert dom.index.is_monotonic_increasing and dom.index.name == "date"
    assert polmexc.futures.get_dominant("RB", "2024-01-01", "2024-12-31").equals(dom)
    for day, contract in dom.iloc[[0, len(dom) // 2, -1]].items():
        listed = polmexc.instruments(contract)
        assert listed.listed_date <= f"{day:%Y-%m-%d}" <= listed.de_listed_date
        continuous = polmexc.get_price("RB88", day, day).droplevel(0)
        own = polmexc.get_price(contract, day, day).droplevel(0)
        pd.testing.assert_frame_equal(continuous, own)
    # one element for one day, also asked with a date-time; none on a weekend
    assert list(polmexc.get_dominant_future("IF", dt.datetime(2024, 6, 3, 10), dt.datetime(2024, 6, 3, 10))) \
        == ["IF2406"]
    assert polmexc.get_dominant_future("IF", "2024-06-01", "2024-06-01") is None


def test_suspended_days_have_flags_and_no_bars():
    oid, days = "000002.XSHE", ["2024-04-08", "2024-04-09", "2024-04-10"]
    flags = polmexc.is_suspended(oid, "2024-04-03", "2024-04-12")[oid]
    assert flags.dtype == bool and list(flags[flags].index) == list(pd.DatetimeIndex(days))
    daily = polmexc.get_price(oid, "2024-04-03", "2024-04-12").index.get_level_values("date")
    assert not set(pd.DatetimeIndex(days)) & set(daily) and len(daily) == len(flags) - 3
    for day in days:
        assert polmexc.get_price(oid, day, day, frequency="1m") is None
        assert polmexc.get_price(oid, day, day, frequency="tick") is None
        assert polmexc.get_open_auction_info(oid, day, day) is None
    # without dates the flags reach back to the calendar's start; other types are never suspended
    whole = polmexc.is_suspended(oid)
    assert whole.index[0] == pd.Timestamp("2005-01-04") and whole[oid].sum() > 100
    assert not polmexc.is_suspended("000001.XSHG", "2024-04-08", "2024-04-10").any().any()


@pytest.mark.parametrize("day, flagged", [("2019-02-28", False), ("2019-03-01", True), ("2020-06-30", True),
                                          ("2020-07-01", False)])
def test_special_treatment_period_and_its_narrower_price_limits(day, flagged):
    assert polmexc._is_st_stock("600000.XSHG", day) is flagged
    assert polmexc.is_st_stock("600000.XSHG", day, day)["600000.XSHG"].iloc[0] == flagged
    bar = polmexc.get_price("600000.XSHG", day, day, adjust_type="none").iloc[0]
    assert bar.limit_up == pytest.approx(round(bar.prev_close * (1.05 if flagged else 1.1), 2))


def test_pre_adjusted_prices_do_not_jump_at_an_ex_date():
    ex = polmexc.get_dividend("000001.XSHE").ex_dividend_date.iloc[-2]
    raw = polmexc.get_price("000001.XSHE", ex - pd.Timedelta(days=7), ex, adjust_type="none").droplevel(0)
    pre = polmexc.get_price("000001.XSHE", ex - pd.Timedelta(days=7), ex, adjust_type="pre").droplevel(0)
    assert raw.prev_close.iloc[-1] < raw.close.iloc[-2]  # the dividend leaves the raw price
    assert pre.prev_close.iloc[-1] == pytest.approx(pre.close.iloc[-2], abs=0.01)
    split = polmexc.get_split("000001.XSHE").iloc[0]
    assert split.split_coefficient_to / split.split_coefficient_from == 1.2


def test_raw_tick_request_matches_the_tick_frame():
    ticks = polmexc.get_price("RB2410", "2024-06-03", "2024-06-03", frequency="tick")
    fields = list(polmexc.client.TICK_FIELDS)
    assert len(fields) == 28
    answer = polmexc.client.get_client().execute("get_tickbar", "RB2410", 20240603, 20240603, fields, "cn")
    columns = {name: np.frombuffer(*answer[0][1][name]) for name in fields}
    stamps = ticks.index
    assert (columns["date"] == stamps.year * 10000 + stamps.month * 100 + stamps.day).all()
    assert columns["time"][1] == 21 * 10_000_000 + 0 * 100_000 + 33 * 1000 + 500  # Friday 21:00:33.500
    for name in fields[2:]:
        assert (columns[name] == ticks[name].to_numpy()).all(), name
    assert polmexc.client.get_client().execute("get_tickbar", "RB2410", 20240601, 20240601, fields, "cn") == []
    # stock ticks have no open interest: the raw answer carries zeros for it
    stock = polmexc.client.get_client().execute("get_tickbar", "000001.XSHE", "2024-06-03", "2024-06-03",
                                                ["open_interest"], "cn")
    assert "open_interest" not in polmexc.get_price("000001.XSHE", "2024-06-03", "2024-06-03", "tick").columns
    assert not np.frombuffer(*stock[0][1]["open_interest"]).any()


def test_instruments_carry_what_the_engine_reads():
    ids = polmexc.all_instruments().order_book_id.tolist()
    objs = polmexc.instruments(ids)
    assert [o.order_book_id for o in objs] == ids
    by_id = {o.order_book_id: o for o in objs}
    rb = by_id["RB88"]
    assert (rb.type, rb.exchange, rb.underlying_symbol, rb.de_listed_date) == ("Future", "SHFE", "RB", "0000-00-00")
    assert rb.trading_hours == "21:00-23:00,09:00-10:15,10:30-11:30,13:30-15:00"
    assert by_id["IF88"].exchange == "CFFEX" and by_id["IF2406"].contract_multiplier == 300
    assert {by_id[i].type for i in ("000001.XSHE", "000001.XSHG", "510050.XSHG")} == {"CS", "INDX", "ETF"}
    assert by_id["688123.XSHG"].listed_date == "2026-09-14" and by_id["000005.XSHE"].de_listed_date == "2019-12-26"
    assert (polmexc.instruments("AU2412").tick_size(), polmexc.instruments("510050.XSHG").tick_size()) == (0.02, 0.001)
    assert "tick_size" not in vars(rb) and polmexc.instruments("nope") is None
    assert polmexc.get_trading_hours("AU88", frequency="tick").startswith("21:00-02:30,")


@pytest.mark.parametrize("call", [
    lambda: polmexc.get_price("000001.XSHE", "2024-06-03", "2024-06-03", fields=["close", "nope"]),
    lambda: polmexc.get_price("000001.XSHE", "2024-06-03", "2024-06-03", frequency="1w"),
    lambda: polmexc.get_price("000001.XSHE", "2024-06-03", "2024-06-03", adjust_type="sideways"),
    lambda: polmexc.is_suspended("NOPE.XSHE", "2024-06-03", "2024-06-03"),
    lambda: polmexc.is_suspended("000001.XSHE", "2024-06-04", "2024-06-03"),
    lambda: polmexc.future_commission_margin("RB2410", hedge_flag="gamble"),
])
def test_bad_requests_raise_value_error(call):
    with pytest.raises(ValueError):
        call()


@pytest.mark.parametrize("call", [
    lambda: polmexc.get_price("000001.XSHE", "2024-06-01", "2024-06-02"),  # a weekend
    lambda: polmexc.get_price("688123.XSHG", "2026-09-01", "2026-09-11"),  # before listing
    lambda: polmexc.get_price("NOPE.XSHE", "2024-06-03", "2024-06-03"),
    lambda: polmexc.get_dividend("IF2406"),
    lambda: polmexc.futures.get_trading_parameters("A2401"),
    lambda: polmexc.future_commission_margin("000001.XSHE"),
    lambda: polmexc.get_share_transformation("000001.XSHE"),
    lambda: polmexc.fund.get_nav("nope"),
])
def test_no_data_is_none(call):
    assert call() is None
