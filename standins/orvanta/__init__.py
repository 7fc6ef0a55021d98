"""Stand-in of the orvanta engine, for the plug-in's tests and demo only; not the engine itself.

It offers the small part of the engine that the plug-in uses: interfaces, constants, events, the environment
and data proxy, models, storages, helpers and a small runner.
"""

from orvanta.api import export_as_api, register_api

__version__ = "0.1.0"

__all__ = ["__version__", "export_as_api", "register_api"]
