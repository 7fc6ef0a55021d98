"""Stand-in of the engine's bar price board, for tests and the demo."""

from orvanta.environment import Environment
from orvanta.interface import AbstractPriceBoard


class BarDictPriceBoard(AbstractPriceBoard):
    """Prices from the environment's current bar of an instrument: last price is the close; a bar carries
    no quotes, so the best ask and bid are NaN."""

    def __init__(self):
        self._env = Environment.get_instance()

    def get_last_price(self, order_book_id):
        return self._env.get_bar(order_book_id).last

    def get_limit_up(self, order_book_id):
        return self._env.get_bar(order_book_id).limit_up

    def get_limit_down(self, order_book_id):
        return self._env.get_bar(order_book_id).limit_down

    def get_a1(self, order_book_id):
        return float("nan")

    def get_b1(self, order_book_id):
        return float("nan")
