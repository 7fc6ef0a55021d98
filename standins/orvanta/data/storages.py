"""Stand-in of the engine's storages, for tests and the demo.

Automatically updated bundle file (``AutomaticUpdateBundle``): one HDF5 file, ``path/filename``, holding one
dataset per ``order_book_id``: one-dimensional compound records of ``trading_dt`` (int64 datetime number,
ascending) followed by the bundle's fields as float64, chunked, resizable and gzip-compressed. Rows come from
``api(order_book_id, start_date, end_date, fields)``, a frame indexed by (``order_book_id``, date-time) with the
fields as columns, or None.
"""

import contextlib
import datetime
import os
from collections import namedtuple

import h5py
import numpy as np

from orvanta.utils.datetime_func import convert_dt_to_int, to_timestamp


class InstrumentStore:
    """The instruments of one type, out of a full list, answering by order_book_id or symbol."""

    def __init__(self, instruments, instrument_type):
        self._instrument_type = instrument_type
        self._instruments = {}
        self._sym_id_map = {}
        for ins in instruments:
            if ins.type != instrument_type:
                continue
            self._instruments[ins.order_book_id] = ins
            symbol = getattr(ins, "symbol", None)
            if symbol:
                self._sym_id_map.setdefault(symbol, ins.order_book_id)

    @property
    def instrument_type(self):
        return self._instrument_type

    @property
    def all_id_and_syms(self):
        return list(self._instruments) + list(self._sym_id_map)

    def get_instruments(self, id_or_syms):
        """The instruments of the given ids and symbols, in the given order (unknown ones left out);
        all of them for None."""
        if id_or_syms is None:
            return list(self._instruments.values())
        found = []
        for key in id_or_syms:
            order_book_id = key if key in self._instruments else self._sym_id_map.get(key)
            if order_book_id is not None:
                found.append(self._instruments[order_book_id])
        return found


FuturesTradingParameters = namedtuple("FuturesTradingParameters", [
    "long_margin_ratio", "short_margin_ratio", "commission_type",
    "open_commission_ratio", "close_commission_ratio", "close_commission_today_ratio",
])


@contextlib.contextmanager
def h5_file(path, mode="r"):
    """An HDF5 file open for the block; a missing file in mode "r" raises ``OSError``."""
    f = h5py.File(path, mode)
    try:
        yield f
    finally:
        f.close()


def _date_number(value):
    if isinstance(value, (int, np.integer)) and value < 100000000:
        return int(value)
    ts = to_timestamp(value)
    return ts.year * 10000 + ts.month * 100 + ts.day


def _as_date(date_number):
    year, md = divmod(date_number, 10000)
    return datetime.date(year, *divmod(md, 100))


class AutomaticUpdateBundle:
    """A bundle file kept up to date from a fetch function, one instrument at a time.

    The first ``get_data`` of an instrument in this object brings its dataset up to ``end_date``: it asks
    ``api`` for the days after the last stored one (from ``start_date`` when nothing is stored) and appends
    the rows; later reads of the instrument use the file as it is. ``get_data(instrument, dt)`` answers a copy
    of the stored record of ``dt``'s date, or None. Nothing is fetched at construction.
    """

    def __init__(self, path, filename, api, fields, end_date, start_date=20050104):
        self._path = str(path)
        self._file = os.path.join(self._path, filename)
        self._api = api
        self._fields = list(fields)
        self._end_date = _date_number(end_date)
        self._start_date = _date_number(start_date)
        self._dtype = np.dtype([("trading_dt", "<i8")] + [(f, "<f8") for f in self._fields])
        self._updated = set()

    @property
    def file_path(self):
        return self._file

    def _update(self, order_book_id):
        os.makedirs(self._path, exist_ok=True)
        with h5py.File(self._file, "a") as h5:
            ds = h5[order_book_id] if order_book_id in h5 else None
            start = self._start_date
            if ds is not None and len(ds):
                last = int(ds[-1]["trading_dt"]) // 1000000
                start = _date_number(_as_date(last) + datetime.timedelta(days=1))
            if start > self._end_date:
                return
            df = self._api(order_book_id, _as_date(start), _as_date(self._end_date), self._fields)
            if df is None or len(df) == 0:
                return
            rows = np.zeros(len(df), dtype=self._dtype)
            rows["trading_dt"] = [convert_dt_to_int(to_timestamp(v)) for v in df.index.get_level_values(1)]
            for field in self._fields:
                rows[field] = df[field].to_numpy(dtype=np.float64)
            rows.sort(order="trading_dt")
            if ds is None:
                h5.create_dataset(order_book_id, data=rows, maxshape=(None,), chunks=True, compression="gzip")
            else:
                old = len(ds)
                ds.resize((old + len(rows),))
                ds[old:] = rows

    def get_data(self, instrument, dt):
        order_book_id = instrument.order_book_id
        if order_book_id not in self._updated:
            self._update(order_book_id)
            self._updated.add(order_book_id)
        try:
            with h5py.File(self._file, "r") as h5:
                if order_book_id not in h5:
                    return None
                days = h5[order_book_id]["trading_dt"] // 1000000
                pos = int(np.searchsorted(days, _date_number(dt)))
                if pos >= len(days) or days[pos] != _date_number(dt):
                    return None
                return h5[order_book_id][pos:pos + 1].copy()[0]
        except FileNotFoundError:
            return None
