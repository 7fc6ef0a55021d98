"""Stand-in of the engine's strategy API registry, for tests and the demo.

``published`` holds every name published to strategies; tests read it (and may clear it).
"""

published = {}


def register_api(name, value):
    """Publishes ``value`` to strategies under ``name``; a later registration of the name replaces it."""
    published[name] = value
    return value


def export_as_api(obj, name=None):
    """Publishes a function or class under its ``__name__`` (or ``name``) and returns it unchanged."""
    register_api(name or obj.__name__, obj)
    return obj
