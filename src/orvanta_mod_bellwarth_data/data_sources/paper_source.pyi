from typing import Any

from orvanta.interface import AbstractDataSource

from .polmex_source import PolmexDataSource

class PTDataSource(AbstractDataSource):
    _polmex_source: PolmexDataSource
    _redis_reader: Any
    _customized_future_info: Any
    def __init__(self, redis_reader: Any, future_info: Any) -> None: ...
