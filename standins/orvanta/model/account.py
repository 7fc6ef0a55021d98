"""Stand-in of the engine's account model, for tests and the demo."""


class Account:
    """An account of one type ("STOCK" or "FUTURE") with its cash."""

    def __init__(self, account_type="STOCK", cash=0.0):
        self.type = account_type
        self.cash = cash

    def __repr__(self):
        return "Account(type={!r}, cash={})".format(self.type, self.cash)
