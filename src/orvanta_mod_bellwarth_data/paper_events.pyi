import random as _random
from typing import Any, ClassVar, Generator, NoReturn

import redis

from orvanta.interface import AbstractEventSource

random: _random.Random

class PTEventSource(AbstractEventSource):
    EVENTS: ClassVar[set[str]]
    EVENT_DELAY_MAX: ClassVar[int]
    _redis: redis.Redis
    _logger: Any
    _trading_period: Any
    _need_night_trading: bool
    _env: Any
    _is_first_before_trading_bar: bool
    def __init__(self, redis_url: str, logger: Any) -> None: ...
    def set_state(self, state: bytes) -> None: ...
    def get_state(self) -> bytes: ...
    def _gen_trading_period(self, *args: Any) -> None: ...
    @staticmethod
    def _is_valid_event(e: str) -> bool: ...
    @staticmethod
    def _filter_bars(events: Any) -> list[str]: ...
    def events(self, start_date: Any, end_date: Any, frequency: str) -> Generator[Any, None, NoReturn]: ...
