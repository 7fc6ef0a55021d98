"""The backtest's data source: the engine's bundle data plus the plug-in's local HDF5 stores."""

from orvanta.data.base_data_source import BaseDataSource


class BundleDataSource(BaseDataSource):
    """Data source of backtests.

    ``path`` is the engine's data bundle directory; ``h5_minbar_path`` and ``h5_tick_path`` are the trees of
    per-instrument minute-bar and tick files; ``tick_type`` chooses where ticks come from.
    """

    def __init__(self, path, h5_minbar_path, h5_tick_path, tick_type="h5", custom_future_info=None):
        super().__init__(path, custom_future_info)
        self._h5_minbar_path = h5_minbar_path
        self._h5_tick_path = h5_tick_path
        self._tick_type = tick_type
