import datetime
import functools
from typing import Any, Generator, Mapping, NoReturn, Sequence

import redis

from orvanta.utils.trading_period import TimeRange

from .paper_events import PTEventSource

@functools.lru_cache(maxsize=128)
def get_tick_trading_period(order_book_id: str) -> list[TimeRange]: ...
def convert_int_to_datetime_with_ms(dt_int: int | str) -> datetime.datetime: ...

class TickPtEventSource(PTEventSource):
    _tick_redis: redis.Redis
    _bar_redis: redis.Redis
    def __init__(self, bar_redis_url: str, logger: Any) -> None: ...
    @staticmethod
    def _filter_ticks(events: Mapping[str, Sequence[str]]) -> dict[str, str]: ...
    @staticmethod
    def _convert_tick_datetime(date: int, time: int) -> datetime.datetime: ...
    def events(self, start_date: Any, end_date: Any, frequency: str) -> Generator[Any, None, NoReturn]: ...
