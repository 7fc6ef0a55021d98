"""Stand-in of the engine's argument checker for strategy API functions, for tests and the demo.

``apply_rules(verify_that("date").is_valid_date(ignore_none=True), ...)`` wraps a function; each call binds
the arguments to the function's parameter names (however they were passed) and runs every rule on its
argument, refusing with ``InvalidArgument`` before the function runs. An argument left out counts as None.
"""

import datetime
import functools
import inspect
import re

import numpy as np
import pandas as pd

from orvanta.utils.exception import InvalidArgument
from orvanta.utils.i18n import gettext as _


def _parameter_names(func):
    """Parameter names of ``func`` in order, or None when they cannot be found.

    Compiled functions often have no inspectable signature; their docstring's first line
    "name(a: T, b: T = None) -> R" still names the parameters.
    """
    try:
        params = inspect.signature(func).parameters.values()
        return [p.name for p in params if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
    except (TypeError, ValueError):
        pass
    doc = (getattr(func, "__doc__", None) or "").lstrip().splitlines()
    match = re.match(r"^[\w.]*\((.*)\)", doc[0]) if doc else None
    if match is None:
        return None
    names, depth, current = [], 0, ""
    for ch in match.group(1) + ",":
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        if ch == "," and depth == 0:
            name = re.split(r"[:=]", current, maxsplit=1)[0].strip().lstrip("*")
            if name and name not in ("self", "/"):
                names.append(name)
            current = ""
        else:
            current += ch
    return names


class ArgumentChecker:
    """The checks on one named argument, built by ``verify_that(name)``; every check returns the checker."""

    def __init__(self, arg_name):
        self.arg_name = arg_name
        self._checks = []

    def verify(self, func_name, value):
        for check in self._checks:
            check(func_name, value)

    def _refuse(self, func_name, value, expected):
        raise InvalidArgument(_(
            "function {}: invalid {} argument, expect {}, got {} (type: {})"
        ).format(func_name, self.arg_name, expected, repr(value), type(value).__name__))

    def is_instance_of(self, types):
        def check(func_name, value):
            if not isinstance(value, types):
                self._refuse(func_name, value, "a value of type {}".format(types))

        self._checks.append(check)
        return self

    def is_valid_date(self, ignore_none=True):
        def check(func_name, value):
            if value is None and ignore_none:
                return
            if isinstance(value, (datetime.date, pd.Timestamp, np.datetime64)):
                return
            if isinstance(value, (str, int)) and not isinstance(value, bool):
                try:
                    text = str(value)
                    if text.isdigit():
                        datetime.datetime.strptime(text, "%Y%m%d")
                    else:
                        pd.Timestamp(text)
                    return
                except ValueError:
                    pass
            self._refuse(func_name, value, "a valid date")

        self._checks.append(check)
        return self

    def are_valid_fields(self, valid_fields, ignore_none=True):
        valid = set(valid_fields)

        def check(func_name, value):
            if value is None and ignore_none:
                return
            if isinstance(value, str):
                if value in valid:
                    return
            elif isinstance(value, (list, tuple)) and all(isinstance(f, str) and f in valid for f in value):
                return
            self._refuse(func_name, value, "any of {}".format(list(valid_fields)))

        self._checks.append(check)
        return self


def verify_that(arg_name):
    return ArgumentChecker(arg_name)


def apply_rules(*rules):
    def decorate(func):
        names = _parameter_names(func)
        if names is None:
            # no signature at all: the rules name the leading parameters in order
            names = [rule.arg_name for rule in rules]
        func_name = getattr(func, "__name__", repr(func))

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            values = dict(zip(names, args))
            values.update(kwargs)
            for rule in rules:
                rule.verify(func_name, values.get(rule.arg_name))
            return func(*args, **kwargs)

        return wrapper

    return decorate
