"""The algo window figures written plainly in pandas: the oracle of the algo store's tests and the reference
its benchmark times.

Per trading day, over the day's bars inside the window (bounds on the bar's own calendar date, both ends
included): VWAP by `calc_vwap` on the day's frame with `Series.sum()`, TWAP `Series.mean()`, volume
`Series.sum()`. Days are taken one frame at a time on purpose: `groupby().sum()/mean()` switches between
`add.reduceat` and compensated sums depending on NaNs anywhere in the column, so its bits are not those of
the per-day sums.
"""

import h5py
import numpy as np
import pandas as pd

from orvanta.const import ALGO
from orvanta.utils import safe_div

FIELDS = ["datetime", "close", "volume", "total_turnover", "high", "low"]
DTYPES = {"date": "<u4", ALGO.VWAP.value: "<f8", ALGO.TWAP.value: "<f8", "volume": "<u8"}


def calc_vwap(df, contract_multiplier):
    if (df["high"] == df["low"]).all() and df["high"].nunique() == 1:
        return df["high"].iloc[0]
    return safe_div(df["total_turnover"].sum(), df["volume"].sum()) / contract_multiplier


def day_records(index, rows, first_row, start_min, end_min, contract_multiplier):
    """The algo day records of the kept days ``index`` (records of date, line_no) from the bar ``rows``
    whose first row is the absolute row ``first_row``; None when no bar lies in the window."""
    df = pd.DataFrame({name: rows[name] for name in FIELDS},
                      index=pd.RangeIndex(first_row, first_row + len(rows)))
    dates = pd.Series(np.nan, index=df.index)
    for date, line in zip(index["date"].tolist(), index["line_no"].tolist()):
        if line in dates.index:
            dates[line] = date
    df["date"] = dates.ffill()
    day = df["datetime"] // 1000000 * 1000000
    df = df[(day + start_min * 100 <= df["datetime"]) & (df["datetime"] <= day + end_min * 100)]
    if df.empty:
        return None
    rows_out = {}
    for date, g in df.groupby("date", sort=True):
        rows_out[int(date)] = (calc_vwap(g, contract_multiplier), g["close"].mean(), g["volume"].sum())
    table = pd.DataFrame.from_dict(rows_out, orient="index", columns=[ALGO.VWAP.value, ALGO.TWAP.value, "volume"])
    table = table.reindex(index["date"].astype(np.int64))
    table["volume"] = table["volume"].fillna(0)
    out = np.zeros(len(table), dtype=np.dtype({"names": list(DTYPES), "formats": list(DTYPES.values()),
                                               "offsets": [0, 4, 12, 20], "itemsize": 28}))
    out["date"] = table.index.to_numpy()
    out[ALGO.VWAP.value] = table[ALGO.VWAP.value].to_numpy()
    out[ALGO.TWAP.value] = table[ALGO.TWAP.value].to_numpy()
    out["volume"] = table["volume"].to_numpy().astype("<u8")
    return out


def records_of_file(minute_path, start_min, end_min, contract_multiplier, from_date=None):
    """The algo day records of a minute-bar file, from ``from_date`` (all days for None)."""
    with h5py.File(minute_path, "r") as f:
        index = f["index"][:]
        if from_date is not None:
            index = index[index["date"] >= from_date]
        first = int(index["line_no"][0])
        rows = f["data"].fields(FIELDS)[first:]
    return day_records(index, rows, first, start_min, end_min, contract_multiplier)
