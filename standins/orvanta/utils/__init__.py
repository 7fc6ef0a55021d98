"""Stand-in of the engine's small helpers, for tests and the demo."""


def safe_div(a, b):
    """``a / b``, and 0 when ``b`` is 0 (a day without volume has no average price)."""
    if b == 0:
        return 0
    return a / b
