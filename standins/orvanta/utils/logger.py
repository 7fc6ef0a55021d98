"""Stand-in of the engine's loggers, for tests and the demo.

Each is a thin adapter over a standard ``logging`` logger (names "orvanta.system", "orvanta.user_system",
"orvanta.user"), so pytest's ``caplog`` sees their records. ``warn`` is offered as a plain alias of
``warning``: the plug-in calls both, and the standard ``warn`` would raise a deprecation warning.
"""

import logging


class EngineLogger(logging.LoggerAdapter):
    def __init__(self, name):
        super().__init__(logging.getLogger(name), {})

    def process(self, msg, kwargs):
        return msg, kwargs

    def warn(self, msg, *args, **kwargs):
        self.warning(msg, *args, **kwargs)


system_log = EngineLogger("orvanta.system")
user_system_log = EngineLogger("orvanta.user_system")
user_log = EngineLogger("orvanta.user")
