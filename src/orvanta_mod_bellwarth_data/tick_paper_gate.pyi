from typing import Any

from orvanta.interface import AbstractFrontendValidator

class TickPTIsTradingValidator(AbstractFrontendValidator):
    _env: Any
    def __init__(self, env: Any) -> None: ...
