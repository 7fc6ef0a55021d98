"""orvanta_mod_bellwarth_data: the market-data plug-in of the orvanta engine.

The engine obtains the plug-in through :func:`load_mod` and reads its default settings from ``__config__``;
a run's own settings for the plug-in override them.
"""

# Importing the module publishes the strategy namespace ``fund``; no other module imports it.
from orvanta_mod_bellwarth_data import fund_calls  # noqa: F401

__all__ = ["load_mod", "__config__"]

__config__ = {
    # backtest: directory tree of per-instrument minute-bar files
    "h5_minbar_path": "~/.orvanta/bundle/h5/minbar",
    # backtest: directory tree of per-instrument tick files
    "h5_tick_path": "~/.orvanta/bundle/ticks",
    # backtest: where ticks come from, "h5" (local files) or "polmexc" (the data service)
    "tick_type": "h5",
    # paper trading: the real-time feed; credentials belong in the run's settings, not here
    "redis_url": "redis://127.0.0.1:6379/0",
}


def load_mod():
    from orvanta_mod_bellwarth_data.mod import BellwarthDataMod

    return BellwarthDataMod()
