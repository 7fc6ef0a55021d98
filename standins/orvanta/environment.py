"""Stand-in of the engine's environment, for tests and the demo.

``Environment(config)`` makes the run's one environment and registers it: ``Environment.get_instance()``
answers the latest one made (tests make a fresh one per test). ``config`` is a dictionary
{"base": {...}, "mod": {...}} or an object with such attributes; its sections are read by attribute.
"""

from orvanta.const import RUN_TYPE
from orvanta.core.events import EVENT, Event, EventBus
from orvanta.data.data_proxy import DataProxy
from orvanta.model.bar import BarObject
from orvanta.model.tick import NANDict
from orvanta.utils.logger import system_log, user_system_log

BASE_DEFAULTS = {
    "data_bundle_path": None,
    "run_type": RUN_TYPE.BACKTEST,
    "frequency": "1d",
    "future_info": {},
    "accounts": {"STOCK": 1000000},
    "start_date": None,
    "end_date": None,
}


class AttrDict(dict):
    """A dictionary whose entries read as attributes too; a missing one raises ``AttributeError``."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        self[name] = value


def make_config(config=None):
    """The run configuration: base settings over ``BASE_DEFAULTS`` (a run type may be given by its name),
    and the plug-in section; values inside the sections are kept as given."""
    if config is None:
        config = {}
    if not isinstance(config, dict):
        return config
    base = AttrDict(BASE_DEFAULTS)
    base["future_info"] = {}
    base.update(config.get("base", {}))
    if isinstance(base.run_type, str):
        base.run_type = RUN_TYPE[base.run_type]
    made = AttrDict((k, v) for k, v in config.items() if k not in ("base", "mod"))
    made.base = base
    made.mod = AttrDict(config.get("mod", {}))
    return made


class Environment:
    _env = None

    def __init__(self, config=None):
        Environment._env = self
        self.config = make_config(config)
        self.mod_config = None
        self.event_bus = EventBus()
        self.data_source = None
        self.data_proxy = None
        self.price_board = None
        self.event_source = None
        self.calendar_dt = None
        self.trading_dt = None
        self.system_log = system_log
        self.user_system_log = user_system_log
        self.polmexc_init = False
        self.bar_dict = None
        self._universe = set()
        self._frontend_validators = []

    @classmethod
    def get_instance(cls):
        if cls._env is None:
            raise RuntimeError("the engine environment has not been created")
        return cls._env

    def set_data_source(self, data_source):
        self.data_source = data_source
        self.data_proxy = DataProxy(data_source, self.price_board)

    def set_price_board(self, price_board):
        self.price_board = price_board
        if self.data_proxy is not None:
            self.data_proxy._price_board = price_board

    def set_event_source(self, event_source):
        self.event_source = event_source

    def add_frontend_validator(self, validator):
        self._frontend_validators.append(validator)

    @property
    def frontend_validators(self):
        return list(self._frontend_validators)

    def validate_submission(self, order, account=None):
        """The first refusal reason of the validators for an order, or None when all let it through."""
        for validator in self._frontend_validators:
            reason = validator.validate_submission(order, account)
            if reason is not None:
                return reason
        return None

    def get_universe(self):
        return set(self._universe)

    def update_universe(self, order_book_ids):
        universe = set(order_book_ids)
        if universe != self._universe:
            self._universe = universe
            self.event_bus.publish_event(Event(EVENT.POST_UNIVERSE_CHANGED, universe=set(universe)))

    def get_instrument(self, order_book_id):
        return self.data_proxy.instrument(order_book_id)

    def get_bar(self, order_book_id):
        """The current bar of an instrument: from the bar event's bar dictionary when one is being
        dispatched, else the data proxy's bar at the calendar time (at "1d" and "tick" the bar of the last day
        closed by then: a day's bar is not known before its close); a bar of NaN fields when there is none."""
        if self.bar_dict is not None:
            return self.bar_dict[order_book_id]
        frequency = self.config.base.frequency
        bar = None
        dt = self.calendar_dt
        if dt is not None and frequency in ("1d", "tick"):
            dt = self.data_proxy.last_closed_date(dt)
            frequency = "1d"
        if dt is not None:
            bar = self.data_proxy.get_bar(order_book_id, dt, frequency)
        if bar is None:
            return BarObject(self.data_proxy.instrument(order_book_id), NANDict)
        return bar
