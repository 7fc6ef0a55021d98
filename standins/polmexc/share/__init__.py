"""Service-side helpers of the ``polmexc`` stand-in (not the real client); only its errors are used."""

from . import errors  # noqa: F401
