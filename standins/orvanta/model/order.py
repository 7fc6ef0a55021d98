"""Stand-in of the engine's order model, for tests and the demo."""

import itertools

_ids = itertools.count(1)


class Order:
    """An order of ``quantity`` of an instrument; ``side`` is "BUY" or "SELL"."""

    def __init__(self, order_book_id, side, quantity=0, price=None, account=None):
        self.order_id = next(_ids)
        self.order_book_id = order_book_id
        self.side = side
        self.quantity = quantity
        self.price = price
        self.account = account

    def __repr__(self):
        return "Order(order_id={}, order_book_id={!r}, side={!r}, quantity={})".format(
            self.order_id, self.order_book_id, self.side, self.quantity)
