from typing import Any

from orvanta.interface import AbstractPriceBoard

class SnapshotPriceBoard(AbstractPriceBoard):
    _env: Any
    def __init__(self, env: Any) -> None: ...
