from typing import Any

from orvanta.interface import AbstractPriceBoard

class TickPriceBoard(AbstractPriceBoard):
    _env: Any
    _redis_reader: Any
    _tick_board: dict[str, Any]
    _tick_updated_dt: dict[str, Any]
    def __init__(self, redis_reader: Any) -> None: ...
    def _on_tick(self, event: Any) -> None: ...
