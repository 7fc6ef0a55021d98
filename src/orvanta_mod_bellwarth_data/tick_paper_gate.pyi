from typing import Any

from orvanta.interface import AbstractFrontendValidator
from orvanta.utils.i18n import gettext as _

class TickPTIsTradingValidator(AbstractFrontendValidator):
    _env: Any
    def __init__(self, env: Any) -> None: ...
    def validate_submission(self, order: Any, account: Any = None) -> str | None: ...
    def validate_cancellation(self, order: Any, account: Any = None) -> None: ...
