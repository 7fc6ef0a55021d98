"""Errors of the ``polmexc`` stand-in (not the real client)."""


class PolmexcError(Exception):
    """Base of the errors the service answers with."""


class PermissionDenied(PolmexcError):
    """The account may not read the dataset asked for. The stand-in never raises it by itself: tests that
    need a refusal patch the call to raise it."""
