"""Stand-in of the engine's interfaces, for tests and the demo.

Only ``AbstractMod.start_up``/``tear_down`` and ``AbstractEventSource.events`` are abstract; every other
operation is a plain method that raises ``NotImplementedError`` without text, so a component overrides just
what it answers.
"""

import abc


class AbstractMod(metaclass=abc.ABCMeta):
    """A plug-in: started before a run and stopped at its end."""

    @abc.abstractmethod
    def start_up(self, env, mod_config):
        raise NotImplementedError

    @abc.abstractmethod
    def tear_down(self, code, exception=None):
        raise NotImplementedError


class AbstractDataSource(metaclass=abc.ABCMeta):
    """Answers the engine's data queries; instruments are the engine's ``Instrument`` objects."""

    def get_instruments(self, id_or_syms=None, types=None):
        raise NotImplementedError

    def get_trading_calendars(self):
        raise NotImplementedError

    def get_yield_curve(self, start_date, end_date, tenor=None):
        raise NotImplementedError

    def get_dividend(self, instrument):
        raise NotImplementedError

    def get_split(self, instrument):
        raise NotImplementedError

    def get_share_transformation(self, order_book_id):
        raise NotImplementedError

    def get_bar(self, instrument, dt, frequency):
        raise NotImplementedError

    def get_open_auction_bar(self, instrument, dt):
        raise NotImplementedError

    def get_open_auction_volume(self, instrument, dt):
        raise NotImplementedError

    def get_settle_price(self, instrument, date):
        raise NotImplementedError

    def get_last_price(self, instrument, dt):
        raise NotImplementedError

    def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        raise NotImplementedError

    def history_ticks(self, instrument, count, dt):
        raise NotImplementedError

    def current_snapshot(self, instrument, frequency, dt):
        raise NotImplementedError

    def get_trading_minutes_for(self, instrument, trading_dt):
        raise NotImplementedError

    def available_data_range(self, frequency):
        raise NotImplementedError

    def get_commission_info(self, instrument):
        raise NotImplementedError

    def get_futures_trading_parameters(self, instrument, dt):
        raise NotImplementedError

    def get_merge_ticks(self, order_book_id_list, trading_date, last_dt=None):
        raise NotImplementedError

    def get_algo_bar(self, id_or_ins, start_min, end_min, dt):
        raise NotImplementedError

    def is_suspended(self, order_book_id, dates):
        raise NotImplementedError

    def is_st_stock(self, order_book_id, dates):
        raise NotImplementedError


class AbstractEventSource(metaclass=abc.ABCMeta):
    """The engine's clock: a lazy sequence of ``Event`` objects."""

    @abc.abstractmethod
    def events(self, start_date, end_date, frequency):
        raise NotImplementedError

    def get_state(self):
        pass

    def set_state(self, state):
        pass


class AbstractPriceBoard(metaclass=abc.ABCMeta):
    """Prices for order matching."""

    def get_last_price(self, order_book_id):
        raise NotImplementedError

    def get_limit_up(self, order_book_id):
        raise NotImplementedError

    def get_limit_down(self, order_book_id):
        raise NotImplementedError

    def get_a1(self, order_book_id):
        raise NotImplementedError

    def get_b1(self, order_book_id):
        raise NotImplementedError


class AbstractFrontendValidator(metaclass=abc.ABCMeta):
    """Checks orders before they reach matching: None lets one through, a text refuses it with that reason."""

    def validate_submission(self, order, account=None):
        raise NotImplementedError

    def validate_cancellation(self, order, account=None):
        raise NotImplementedError
