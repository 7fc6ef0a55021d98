"""The typed loops of clock-based resampling: minute offsets and runs of equal values."""

import numpy as np
import pytest

from orvanta_mod_bellwarth_data.data_sources.fast_kernels import to_minutes, unique_sorted


def stamps(*times, date=20240105):
    """Datetime numbers of times "HH:MM:SS" (a leading "+" moves to a later date)."""
    out = []
    for t in times:
        day = date + 3 if t.startswith("+") else date
        h, m, s = (int(x) for x in t.lstrip("+").split(":"))
        out.append(day * 1000000 + h * 10000 + m * 100 + s)
    return np.array(out, dtype=np.uint64)


@pytest.mark.parametrize("times, expected", [
    (("21:01:00", "21:02:00", "+00:01:00", "+15:00:00"), [0, 1, 180, 1079]),  # past midnight
    (("09:30:00", "09:30:59"), [0, 0]),                                          # seconds ignored
    (("09:30:00", "09:29:00"), [0, 1439]),                                       # earlier wraps
    (("09:30:00", "+09:35:00"), [0, 5]),                                         # dates ignored
    (("13:45:10",), [0]),
])
def test_to_minutes(times, expected):
    out = to_minutes(stamps(*times))
    assert out.dtype == np.int64
    np.testing.assert_array_equal(out, expected)


def test_to_minutes_of_nothing():
    out = to_minutes(np.array([], dtype=np.uint64))
    assert out.dtype == np.int64 and out.shape == (0,)


@pytest.mark.parametrize("packed", [False, True])
def test_to_minutes_reads_a_record_column_in_place(packed):
    record = [("flag", "u1"), ("datetime", "u8"), ("close", "f8")]
    bars = np.zeros(4, dtype=np.dtype(record, align=not packed))
    bars["datetime"] = stamps("21:01:00", "21:02:30", "+00:01:00", "+15:00:00")
    column = bars["datetime"]
    assert not column.flags.contiguous
    np.testing.assert_array_equal(to_minutes(column), [0, 1, 180, 1079])


def test_to_minutes_agrees_with_numpy_on_odd_digits():
    rng = np.random.default_rng(3)
    values = rng.integers(0, 2 ** 64, size=5000, dtype=np.uint64)  # times of day out of range included
    # next to the top of the range, then small values
    values[:4] = [2 ** 64 - 1, 0, 93000, 2 ** 64 - 1000000]
    x = values % np.uint64(1000000)
    clock = ((x // np.uint64(10000)) * np.uint64(60) + (x % np.uint64(10000)) // np.uint64(100)).astype(np.int64)
    expected = clock - clock[0]
    expected[expected < 0] += 1440
    np.testing.assert_array_equal(to_minutes(values), expected)


@pytest.mark.parametrize("values, expected", [
    ([0, 0, 3, 3, 3, 7], [0, 3, 7]),
    ([5], [5]),
    ([1, 1, 2, 1], [1, 2, 1]),  # runs, not distinct values
    ([-4, -4, 2 ** 62], [-4, 2 ** 62]),
])
def test_unique_sorted(values, expected):
    array = np.array(values, dtype=np.int64)
    out = unique_sorted(array)
    assert out.dtype == np.int64
    np.testing.assert_array_equal(out, expected)
    np.testing.assert_array_equal(array, values)  # input untouched


def test_unique_sorted_reads_strided_views():
    array = np.array([1, 9, 1, 9, 2, 9, 2, 9, 3], dtype=np.int64)
    np.testing.assert_array_equal(unique_sorted(array[::2]), [1, 2, 3])


@pytest.mark.parametrize("function, argument, error", [
    (to_minutes, [20240105093000], TypeError),
    (to_minutes, 20240105093000, TypeError),
    (to_minutes, np.array([20240105093000], dtype=np.int64), ValueError),
    (to_minutes, np.array([2.0e13]), ValueError),
    (to_minutes, np.array([20240105093000], dtype=">u8"), ValueError),
    (to_minutes, np.zeros((2, 2), dtype=np.uint64), ValueError),
    (to_minutes, np.uint64(20240105093000), TypeError),
    (unique_sorted, [1, 2], TypeError),
    (unique_sorted, np.array([1, 2], dtype=np.uint64), ValueError),
    (unique_sorted, np.array([1, 2], dtype=np.int32), ValueError),
    (unique_sorted, np.array(5, dtype=np.int64), ValueError),
])
def test_refused_arguments(function, argument, error):
    with pytest.raises(error):
        function(argument)
