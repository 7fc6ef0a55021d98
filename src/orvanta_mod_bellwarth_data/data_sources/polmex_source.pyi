from collections.abc import Iterable, Iterator
from typing import Any

import pandas as pd
from orvanta.data.trading_dates_mixin import TradingDatesMixin
from orvanta.interface import AbstractDataSource

def _get_tick_size(order_book_id: str) -> float: ...
def _is_valid_order_book_ie(order_book_id: Any) -> bool: ...

class PolmexDataSource(TradingDatesMixin, AbstractDataSource):
    _ins_id_or_sym_type_map: dict[str, Any]
    _instruments_stores: dict[Any, Any]
    _trading_dates: pd.DatetimeIndex
    _history_cache: dict[Any, Any]
    _minute_bar_cache: Any
    def __init__(self) -> None: ...
    def get_trading_calendars(self) -> dict[Any, pd.DatetimeIndex]: ...
    def get_instruments(self, id_or_syms: Iterable[str] | None = None, types: Iterable[Any] | None = None) -> Iterator[Any]: ...
