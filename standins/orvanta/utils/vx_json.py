"""Stand-in of the engine's JSON helpers for persisted state, for tests and the demo."""

import datetime
import json
from enum import Enum


def _default(value):
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, Enum):
        return value.name
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


def convert_dict_to_json(d):
    """JSON text of a dictionary; dates become ISO texts and enum members their names."""
    return json.dumps(d, default=_default)


def convert_json_to_dict(text):
    """The object of a JSON text (str, bytes or bytearray)."""
    return json.loads(text)
