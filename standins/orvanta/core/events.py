"""Stand-in of the engine's events and event bus, for tests and the demo."""

from collections import defaultdict
from enum import Enum


class EVENT(Enum):
    POST_SYSTEM_INIT = "post_system_init"
    POST_UNIVERSE_CHANGED = "post_universe_changed"
    PRE_BEFORE_TRADING = "pre_before_trading"
    BEFORE_TRADING = "before_trading"
    POST_BEFORE_TRADING = "post_before_trading"
    OPEN_AUCTION = "open_auction"
    PRE_BAR = "pre_bar"
    BAR = "bar"
    POST_BAR = "post_bar"
    PRE_TICK = "pre_tick"
    TICK = "tick"
    POST_TICK = "post_tick"
    PRE_AFTER_TRADING = "pre_after_trading"
    AFTER_TRADING = "after_trading"
    POST_AFTER_TRADING = "post_after_trading"
    PRE_SETTLEMENT = "pre_settlement"
    SETTLEMENT = "settlement"
    POST_SETTLEMENT = "post_settlement"

    def __repr__(self):
        return f"EVENT.{self.name}"


class Event:
    """An event of one kind; the keyword arguments become attributes (calendar_dt, trading_dt, tick, bar_dict...)."""

    def __init__(self, event_type, **kwargs):
        self.__dict__ = kwargs
        self.event_type = event_type

    def __repr__(self):
        fields = ", ".join(f"{k}={v!r}" for k, v in self.__dict__.items() if k != "event_type")
        return f"Event({self.event_type!r}{', ' if fields else ''}{fields})"


class EventBus:
    """Dispatches each published event to the listeners of its kind, in order.

    ``prepend_listener`` puts a listener ahead of all earlier ones of the kind; a listener that returns a
    true value stops the dispatch of that event.
    """

    def __init__(self):
        self._listeners = defaultdict(list)

    def add_listener(self, event_type, listener):
        self._listeners[event_type].append(listener)

    def prepend_listener(self, event_type, listener):
        self._listeners[event_type].insert(0, listener)

    def publish_event(self, event):
        # a listener may add listeners while it runs; they take part from the next event on
        for listener in list(self._listeners[event.event_type]):
            if listener(event):
                break
