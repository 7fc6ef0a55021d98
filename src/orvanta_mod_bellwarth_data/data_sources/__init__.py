"""Data sources of the plug-in: the backtest's bundle source and the paper-trading source."""

from orvanta_mod_bellwarth_data.data_sources.bundle_source import BundleDataSource
from orvanta_mod_bellwarth_data.data_sources.paper_source import PTDataSource

__all__ = ["BundleDataSource", "PTDataSource"]
