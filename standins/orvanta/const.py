"""Stand-in of the engine's constants, for tests and the demo."""

from enum import Enum, StrEnum


class _Enum(Enum):
    def __repr__(self):
        return f"{type(self).__name__}.{self.name}"


class RUN_TYPE(_Enum):
    BACKTEST = "b"
    PAPER_TRADING = "p"
    LIVE_TRADING = "r"


class COMMISSION_TYPE(_Enum):
    BY_MONEY = "BY_MONEY"
    BY_VOLUME = "BY_VOLUME"


class TRADING_CALENDAR_TYPE(_Enum):
    EXCHANGE = "EXCHANGE"


class ALGO(_Enum):
    VWAP = "VWAP"
    TWAP = "TWAP"


class EXECUTION_PHASE(_Enum):
    GLOBAL = "GLOBAL"
    ON_INIT = "ON_INIT"
    BEFORE_TRADING = "BEFORE_TRADING"
    OPEN_AUCTION = "OPEN_AUCTION"
    ON_BAR = "ON_BAR"
    ON_TICK = "ON_TICK"
    AFTER_TRADING = "AFTER_TRADING"
    FINALIZED = "FINALIZED"
    SCHEDULED = "SCHEDULED"


class INSTRUMENT_TYPE(StrEnum):
    # the values are the data client's own type texts, so members compare, sort and hash like those texts
    CS = "CS"
    FUTURE = "Future"
    INDX = "INDX"
    ETF = "ETF"
    LOF = "LOF"
    FENJI_MU = "FenjiMu"
    FENJI_A = "FenjiA"
    FENJI_B = "FenjiB"
    PUBLIC_FUND = "PublicFund"
    OPTION = "Option"
    CONVERTIBLE = "Convertible"

    def __repr__(self):
        return f"INSTRUMENT_TYPE.{self.name}"


class DEFAULT_ACCOUNT_TYPE(_Enum):
    STOCK = "STOCK"
    FUTURE = "FUTURE"
