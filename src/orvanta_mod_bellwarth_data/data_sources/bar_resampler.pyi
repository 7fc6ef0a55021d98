from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from orvanta_mod_bellwarth_data.data_sources.fast_kernels import to_minutes as to_minutes
from orvanta_mod_bellwarth_data.data_sources.fast_kernels import unique_sorted as unique_sorted

FIELD_AGG_FUNCTIONS: dict[str, str | np.ufunc]

def resample_bars(
    instrument: Any,
    bars: npt.NDArray[Any],
    fields: str | Sequence[str] | None,
    resample: int,
    include_last: Any = True,
) -> npt.NDArray[Any]: ...
def _simple_resample_bars(
    bars: npt.NDArray[Any], fields: str | Sequence[str] | None, resample: int, include_last: Any = True
) -> npt.NDArray[Any]: ...
def _resample_future_bars(
    bars: npt.NDArray[Any], fields: str | Sequence[str] | None, resample: int, include_last: Any = True
) -> npt.NDArray[Any]: ...
