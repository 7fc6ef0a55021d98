"""Stand-in of the engine's execution phases, for tests and the demo.

The current phase is the innermost ``with ExecutionContext(phase):`` block, else the phase set with
``ExecutionContext.set_phase`` (``GLOBAL`` at first). The runner enters the matching phase around every
strategy handler.
"""

import functools

from orvanta.const import EXECUTION_PHASE
from orvanta.utils.exception import PhaseError
from orvanta.utils.i18n import gettext as _


class ExecutionContext:
    _stack = []
    _base_phase = EXECUTION_PHASE.GLOBAL

    def __init__(self, phase):
        self.phase_ = phase

    def __enter__(self):
        ExecutionContext._stack.append(self.phase_)
        return self

    def __exit__(self, *exc_info):
        ExecutionContext._stack.pop()
        return False

    @classmethod
    def phase(cls):
        return cls._stack[-1] if cls._stack else cls._base_phase

    @classmethod
    def set_phase(cls, phase):
        """Sets the phase outside any ``with`` block (tests use it to call guarded functions)."""
        cls._base_phase = phase

    @staticmethod
    def enforce_phase(*phases):
        """Decorator: the wrapped function raises ``PhaseError`` unless called in one of ``phases``."""
        allowed = frozenset(phases)

        def decorate(func):
            name = getattr(func, "__name__", repr(func))

            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                phase = ExecutionContext.phase()
                if phase not in allowed:
                    raise PhaseError(_("You cannot call {} in {}").format(name, phase.name))
                return func(*args, **kwargs)

            return wrapper

        return decorate
