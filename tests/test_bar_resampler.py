"""Resampling of 1-minute bar arrays: the native resampler against a NumPy formulation of the same rules."""

import sys

import numpy as np
import pytest

from orvanta.model.instrument import Instrument

from orvanta_mod_bellwarth_data.data_sources import bar_resampler
from orvanta_mod_bellwarth_data.data_sources.bar_resampler import (
    FIELD_AGG_FUNCTIONS,
    _resample_future_bars,
    _simple_resample_bars,
    resample_bars,
)
from numpy_resample import REFERENCE_RULES, ref_future, ref_simple, result_dtype

NUMERIC_TYPES = ["f8", "f4", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8"]


def assert_same(got, expected):
    """Equal arrays, record type included, and equal bytes field by field (NaNs included: a NaN's sign and
    payload are NumPy's too)."""
    assert type(got) is type(expected)
    assert got.dtype == expected.dtype
    assert got.shape == expected.shape
    names = got.dtype.names or (None,)
    for name in names:
        a = got if name is None else got[name]
        b = expected if name is None else expected[name]
        assert a.tobytes() == b.tobytes(), name


# ---- random trading days ---------------------------------------------------------------------------------

def _stamp(date, hour, minute, second=0):
    return date * 1000000 + hour * 10000 + minute * 100 + second


def _session_minutes(ranges):
    out = []
    for (h0, m0), (h1, m1) in ranges:
        t, end = h0 * 60 + m0, h1 * 60 + m1
        while t != end:
            out.append(t)
            t = (t + 1) % 1440
    return out


DAY_SESSION = _session_minutes([((9, 31), (11, 31)), ((13, 1), (15, 1))])
NIGHT_SESSION = _session_minutes([((21, 1), (2, 31)), ((9, 1), (10, 16)), ((10, 31), (11, 31)), ((13, 31), (15, 1))])


def random_datetimes(rng, night):
    """One day of bar stamps: some minutes missing (empty windows), some minutes twice (other seconds)."""
    minutes = NIGHT_SESSION if night else DAY_SESSION
    keep = rng.random(len(minutes)) > rng.choice([0.0, 0.05, 0.4])
    if rng.random() < 0.3:  # a gap of half an hour or more
        at = rng.integers(len(minutes))
        keep[at:at + rng.integers(30, 90)] = False
    chosen = [m for m, k in zip(minutes, keep) if k] or [minutes[0]]
    stamps = []
    date = 20240105
    for i, m in enumerate(chosen):
        if night and i > 0 and m < chosen[i - 1]:
            date = 20240108  # past midnight: a later calendar date, which the grouping ignores
        stamps.append(_stamp(date, m // 60, m % 60))
        if rng.random() < 0.05:
            stamps.append(_stamp(date, m // 60, m % 60, 30))
    if rng.random() < 0.2:  # a day cut short
        stamps = stamps[: rng.integers(1, len(stamps) + 1)]
    return np.array(stamps, dtype=np.uint64)


def random_values(rng, type_code, n):
    dt = np.dtype(type_code)
    if dt.kind == "f":
        scale = 10.0 ** rng.integers(-3, 7)
        values = rng.normal(size=n) * scale
        mode = rng.integers(4)
        if mode == 1:
            values = -np.abs(values)  # zero maxima are common, so the sign of zero is tested
        elif mode == 2:
            values = np.round(values)  # ties
        specials = rng.random(n)
        values[specials < 0.15] = 0.0
        values[specials < 0.08] = -0.0
        values[specials > 0.97] = np.nan
        return values.astype(dt)
    info = np.iinfo(dt)
    if rng.random() < 0.5:
        return rng.integers(info.min, info.max, size=n, endpoint=True, dtype=dt)  # sums wrap
    return rng.integers(max(info.min, -3), min(info.max, 3), size=n, endpoint=True, dtype=dt)


def random_bars(rng, night=False):
    stamps = random_datetimes(rng, night)
    n = len(stamps)
    names = [name for name in REFERENCE_RULES if name != "datetime" and rng.random() < 0.6]
    names.append("datetime")
    rng.shuffle(names)
    layout = rng.choice(["packed", "aligned", "pad"])
    record = [(name, "u8" if name == "datetime" else rng.choice(NUMERIC_TYPES)) for name in names]
    if layout == "pad":
        record.insert(0, ("pad", "u1"))  # every later field sits at an odd address
    dtype = np.dtype(record, align=layout == "aligned")
    bars = np.zeros(n, dtype=dtype)
    bars["datetime"] = stamps
    for name, code in record:
        if name not in ("datetime", "pad"):
            bars[name] = random_values(rng, code, n)
            if np.dtype(code).kind == "f" and rng.random() < 0.3:
                # other NaNs and infinities of both signs: which NaN a sum of them gives is NumPy's order
                where = rng.random(n) < 0.05
                bars[name][where] = as_type(list(rng.choice(["-N", "A", "I", "-I"], where.sum())), str(code))
    return bars, [name for name, _ in record if name != "pad"], layout == "pad"


def random_fields(rng, names, has_pad):
    choice = rng.integers(4)
    if choice == 0 and not has_pad:
        return None
    if choice == 1:
        return str(rng.choice(names))
    picked = [str(x) for x in rng.permutation(names)[: rng.integers(1, len(names) + 1)]]
    return picked if choice == 2 else tuple(picked)


RESAMPLES = [1, 2, 3, 5, 7, 15, 30, 60, 120, 240, 500]


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("algorithm", ["count", "clock"])
def test_random_days_equal_the_numpy_formulation(seed, algorithm):
    rng = np.random.default_rng([seed, algorithm == "clock"])
    native, reference = ((_simple_resample_bars, ref_simple) if algorithm == "count"
                         else (_resample_future_bars, ref_future))
    for _ in range(120):
        bars, names, has_pad = random_bars(rng, night=rng.random() < 0.5)
        if algorithm == "count" and rng.random() < 0.2:
            bars = bars[:: int(rng.integers(1, 4))]  # strided views of the records
        before = [bars[name].tobytes() for name in bars.dtype.names]
        fields = random_fields(rng, names, has_pad)
        r = int(rng.choice(RESAMPLES))
        include_last = bool(rng.integers(2))
        with np.errstate(invalid="ignore", over="ignore"):
            expected = reference(bars, fields, r, include_last)
        assert_same(native(bars, fields, r, include_last), expected)
        assert [bars[name].tobytes() for name in bars.dtype.names] == before


@pytest.mark.parametrize("type_code", NUMERIC_TYPES)
@pytest.mark.parametrize("layout", ["packed", "aligned", "pad", "alone"])
def test_every_field_type_and_layout(type_code, layout):
    """Long groups (pairwise-summation blocks, vector loops) in each layout NumPy treats differently."""
    rng = np.random.default_rng(sum(map(ord, type_code + layout)))
    n = 2400
    if layout == "alone":
        record = [("high", type_code)]
    else:
        # neighbouring fields of one rule kind (high/low, volume/total_turnover) are reduced as pairs
        record = [("datetime", "u8"), ("high", type_code), ("low", type_code), ("volume", type_code),
                  ("total_turnover", type_code)]
        if layout == "pad":
            record.insert(0, ("pad", "u1"))
    bars = np.zeros(n, dtype=np.dtype(record, align=layout == "aligned"))
    names = [name for name, _ in record if name != "pad"]
    for name in names:
        bars[name] = random_values(rng, type_code, n) if name != "datetime" else np.arange(n, dtype=np.uint64)
    for r in (3, 9, 64, 65, 129, 130, 257, 1000, 2400):
        for include_last in (True, False):
            assert_same(_simple_resample_bars(bars, names, r, include_last), ref_simple(bars, names, r, include_last))


@pytest.mark.parametrize("type_code", ["f8", "f4"])
@pytest.mark.parametrize("layout", ["strided", "alone", "pad"])
def test_signed_zero_answers_follow_numpy(type_code, layout):
    """Only the order of operations decides the sign of a zero maximum, minimum or sum; it must be NumPy's.

    Zeros are made rare as well as common: a tie decides the answer only when no later zero overrides it.
    """
    rng = np.random.default_rng(11)
    record = {"strided": [("high", type_code), ("low", type_code), ("volume", type_code)],
            "alone": [("high", type_code)],
            "pad": [("pad", "u1"), ("high", type_code), ("low", type_code), ("volume", type_code)]}[layout]
    names = [name for name, _ in record if name != "pad"]
    bars = np.zeros(3000, dtype=record)
    for zeros in (0.05, 0.2, 0.6):
        for name, other in (("high", -1.0), ("low", 1.0), ("volume", -0.0)):
            if name in names:
                pool = np.array([0.0, -0.0, other], dtype=type_code)
                bars[name] = rng.choice(pool, len(bars), p=[zeros / 2, zeros / 2, 1 - zeros])
        for r in range(2, 300, 3):
            assert_same(_simple_resample_bars(bars, names, r), ref_simple(bars, names, r))


def nans_of_every_kind(type_code):
    """Quiet NaNs of both signs with distinct payloads: which one a maximum or minimum answers depends on
    the order in which NumPy compares."""
    if type_code == "f8":
        bits = np.array([0x7FF8000000000000, 0xFFF8000000000000, 0x7FF8000000000123, 0xFFFC0000000ABCDE], "u8")
    else:
        bits = np.array([0x7FC00000, 0xFFC00000, 0x7FC00123, 0xFFE0ABCD], "u4")
    return bits.view(type_code)


@pytest.mark.parametrize("type_code", ["f8", "f4"])
@pytest.mark.parametrize("layout", ["strided", "alone", "pad"])
def test_nan_answers_are_numpys_bit_for_bit(type_code, layout):
    """A group holding NaNs answers the very NaN (sign and payload) that NumPy's reduceat answers."""
    rng = np.random.default_rng(17)
    record = {"strided": [("datetime", "u8"), ("high", type_code), ("low", type_code), ("open", type_code)],
              "alone": [("high", type_code)],
              "pad": [("pad", "u1"), ("datetime", "u8"), ("high", type_code), ("low", type_code)]}[layout]
    names = [name for name, _ in record if name != "pad"]
    n = 2400
    bars = np.zeros(n, dtype=record)
    if "datetime" in names:
        bars["datetime"] = [_stamp(20240105, 9 + (30 + i // 2) // 60, (30 + i // 2) % 60, i % 2 * 30)
                            for i in range(n)]
    pool = nans_of_every_kind(type_code)
    for share in (0.01, 0.2, 0.7):
        for name in ("high", "low", "open"):
            if name in names:
                values = rng.normal(size=n).astype(type_code)
                where = rng.random(n) < share
                values[where] = rng.choice(pool, where.sum())
                bars[name] = values
        for r in (2, 3, 5, 8, 9, 16, 17, 30, 64, 129, 300):
            got = _simple_resample_bars(bars, names, r)
            assert got.tobytes() == ref_simple(bars, names, r).tobytes(), (share, r)
            if "datetime" in names:
                got = _resample_future_bars(bars, names, r, True)
                assert got.tobytes() == ref_future(bars, names, r, True).tobytes(), (share, r)


# ---- reductions whose answer is a NaN or a zero ----------------------------------------------------------
#
# NumPy's maximum or minimum of a group is one of its values, except that of NaNs it may answer its canonical
# quiet NaN instead (where its vector loops meet them). Only two kinds of group have answers whose bits hang
# on NumPy's order of comparisons: those holding NaNs other than the canonical one, and those whose answer is
# a zero while they hold zeros of both signs. A NaN sum carries one of the NaNs its additions met, the one
# NumPy's order of operands picks: its bits hang on that order when the group's NaNs differ, or when a NaN
# meets the NaN that infinities of both signs make. Every other group is the resampler's own to answer.

SPECIALS = {  # the bits of special values by name: N is np.nan, I infinity, M the largest finite value
    "f8": {"N": 0x7FF8000000000000, "-N": 0xFFF8000000000000, "A": 0x7FF8000000000123,
           "B": 0xFFFC0000000ABCDE, "S": 0x7FF0000000000005, "0": 0, "-0": 0x8000000000000000,
           "I": 0x7FF0000000000000, "-I": 0xFFF0000000000000, "M": 0x7FEFFFFFFFFFFFFF, "-M": 0xFFEFFFFFFFFFFFFF},
    "f4": {"N": 0x7FC00000, "-N": 0xFFC00000, "A": 0x7FC00123, "B": 0xFFE0ABCD, "S": 0x7F800005,
           "0": 0, "-0": 0x80000000, "I": 0x7F800000, "-I": 0xFF800000, "M": 0x7F7FFFFF, "-M": 0xFF7FFFFF},
}


def as_type(values, type_code):
    """Numbers and names of SPECIALS as an array of `type_code`, special bits kept exactly."""
    unsigned = f"u{np.dtype(type_code).itemsize}"
    bits = [SPECIALS[type_code][v] if isinstance(v, str) else np.array(v, type_code).view(unsigned)
            for v in values]
    return np.array(bits, unsigned).view(type_code)


def assert_same_bits(got, expected):
    assert got.dtype == expected.dtype and got.shape == expected.shape
    for name in got.dtype.names:
        unsigned = f"u{got.dtype[name].itemsize}"
        np.testing.assert_array_equal(got[name].view(unsigned), expected[name].view(unsigned), err_msg=name)


@pytest.fixture
def watched():
    """An ndarray subclass whose views record each ufunc call NumPy is asked to make on them, and the record."""
    asked = []

    class Watched(np.ndarray):
        def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
            asked.append((ufunc.__name__, method))
            inputs = tuple(x.view(np.ndarray) if isinstance(x, Watched) else x for x in inputs)
            return getattr(ufunc, method)(*inputs, **kwargs)

    return Watched, asked


# (rule, the group's values, whether only NumPy can answer it); "|" parts neighbouring groups of one length
REDUCTION_GROUPS = [
    # canonical NaNs propagate to the same bits in any order
    ("max", ["N", 1, 2, 3, 4], False),
    ("max", [1, 2, "N", 3, 4], False),
    ("min", [1, 2, 3, 4, "N"], False),
    ("min", ["N", "N", "N"], False),
    ("max", ["0", "N", "-0"], False),
    ("min", [1.0] * 9 + ["N"] + [2.0] * 9 + ["N"], False),  # longer than groups reduced in one walk
    # other NaNs: one of them, or the canonical NaN, as NumPy's loops meet them
    ("max", [1, "A", 2, "A"], True),
    ("min", ["A", "B"], True),
    ("max", ["N", 1, "-N"], True),
    ("min", ["B", 1, "N"], True),
    ("max", [1, "S"], True),
    ("max", [1.0] * 9 + ["A"] + [2.0] * 9 + ["B"], True),
    # zeros of one sign tie to that sign
    ("max", ["0", -1, "0"], False),
    ("max", ["-0", -1, "-0"], False),
    ("min", ["-0", 1, "-0", 2], False),
    ("min", ["0", 1], False),
    ("max", ["-0", 3, "0"], False),  # zeros that do not answer
    ("min", ["-0", 3, "-0"] * 6, False),
    # zeros of both signs: the tie goes by NumPy's order
    ("max", ["0", "-0"], True),
    ("max", ["-0", "0"], True),
    ("min", [1, "-0", 2, "0"], True),
    ("max", [-1.0] * 9 + ["0"] + [-2.0] * 9 + ["-0"], True),
    # infinities of both signs, no NaN among them
    ("max", [np.inf, -np.inf, 1], False),
    ("min", [-np.inf, np.inf, 1, np.inf], False),
    # a group of one bar is that bar's value
    ("max", ["A"], False),
    ("min", ["S"], False),
    ("max", ["-0"], False),
    ("sum", ["S"], False),
    # a NaN sum of one NaN, however often it occurs: that NaN (quieted), in any order of operands
    ("sum", ["N", 1, 2, 3, 4], False),
    ("sum", [1, "-N", 2, "-N"], False),
    ("sum", ["A", "A", 1], False),
    ("sum", [1, "S", 2], False),
    ("sum", [1.0] * 9 + ["-N"] + [2.0] * 9 + ["-N"], False),
    ("sum", ["N", "I", 1], False),  # an infinity beside a NaN
    ("sum", ["-I", "-N", 2, "-I"], False),
    ("sum", ["I", "-I", 1], False),  # infinities of both signs without a NaN make one NaN
    # NaNs of both signs or other payloads, infinities of both signs, each group holding one kind
    ("sum", ["N", 1, "|", "-N", 2, "|", "A", 3, "|", "B", "B"], False),
    ("sum", ["I", 1, "|", "-I", "N", "|", "-N", "I"], False),
    # NaNs that differ in one group: which one comes out is NumPy's order of operands
    ("sum", ["N", "-N"], True),
    ("sum", ["-N", 1, "N"], True),
    ("sum", [1, "A", 2, "B"], True),
    ("sum", ["N", 1, "A"], True),
    ("sum", ["S", "N"], True),  # quieted, a signalling NaN is still another NaN
    ("sum", [1.0] * 9 + ["N"] + [2.0] * 9 + ["-N"], True),
    ("sum", ["N", 1, "|", "-N", "N"], True),
    # a NaN beside infinities of both signs, or beside partial sums that overflow to both
    ("sum", ["I", "N", "-I"], True),
    ("sum", ["A", "I", 1, "-I"], True),
    ("sum", ["N", "M", "M", "-M", "-M", 1, 1, 1, 1], True),
]

REDUCTION_LAYOUTS = {  # by the two fields of maxima and minima; sums reduce volume and total_turnover there
    "pair": [("datetime", "u8"), ("high", "T"), ("low", "T")],  # neighbours reduced together
    "apart": [("datetime", "u8"), ("high", "T"), ("close", "T"), ("low", "T")],
    "pad": [("pad", "u1"), ("datetime", "u8"), ("low", "T"), ("high", "T")],  # odd addresses
    "alone": [("high", "T")],  # the column NumPy reads is contiguous (its vector loops)
}

REDUCED = {"max": ("high", "maximum"), "min": ("low", "minimum"), "sum": ("volume", "add")}


def reduction_record(layout, type_code, sums):
    rename = {"high": "volume", "low": "total_turnover"} if sums else {}
    return [(rename.get(field, field), type_code if code == "T" else code)
            for field, code in REDUCTION_LAYOUTS[layout]]


@pytest.mark.parametrize("rule, values, numpy_decides", REDUCTION_GROUPS)
@pytest.mark.parametrize("type_code", ["f8", "f4"])
@pytest.mark.parametrize("layout, algorithm", [(layout, algorithm) for layout in REDUCTION_LAYOUTS
                                               for algorithm in ("count", "clock")
                                               if (layout, algorithm) != ("alone", "clock")])
def test_nan_and_zero_reductions_bit_for_bit(watched, rule, values, numpy_decides, type_code, layout, algorithm):
    """Groups among others of their length (by clock, after a shorter first one) answer NumPy's bits, and
    NumPy is asked for them only when those bits hang on its order of operations."""
    name, ufunc = REDUCED[rule]
    record = reduction_record(layout, type_code, rule == "sum")
    if layout == "alone":
        record = [(name, type_code)]
    flat = [v for v in values if not (isinstance(v, str) and v == "|")]
    r = len(flat) // (len(values) - len(flat) + 1)
    lengths = [r] * 17
    if algorithm == "clock" and r > 1:
        lengths[0] = r - 1  # windows of unequal lengths take the general passes
    bars = np.zeros(sum(lengths), dtype=record)
    rng = np.random.default_rng(r)
    names = [field for field, _ in record if field != "pad"]
    for field in names:
        if field != "datetime":
            bars[field] = rng.normal(size=len(bars)) + 10
    at = sum(lengths[:8])
    bars[name][at:at + len(flat)] = as_type(flat, type_code)
    if "datetime" in names:
        minutes = [9 * 60 + 31 + g * r + j for g, length in enumerate(lengths) for j in range(length)]
        bars["datetime"] = [_stamp(20240105, m // 60, m % 60) for m in minutes]
    native, reference = ((_simple_resample_bars, ref_simple) if algorithm == "count"
                         else (_resample_future_bars, ref_future))
    Watched, asked = watched
    got = native(bars.view(Watched), names, r, True)  # without NumPy's warnings of overflows and infinities
    with np.errstate(invalid="ignore", over="ignore"):
        expected = reference(bars, names, r, True)
    assert_same_bits(got, expected)
    assert asked == ([(ufunc, "reduceat")] if numpy_decides else [])


EXTREMUM_SPECIALS = ["N", "N", "N", "-N", "A", "B", "S", "0", "-0"]
SUM_SPECIALS = ["N", "N", "N", "-N", "A", "B", "S", "I", "-I", "M", "-M"]


def special_column(rng, type_code, n, specials=EXTREMUM_SPECIALS):
    """Numbers of one sign (so that zeros answer maxima or minima) with a share of special values from a
    palette of one or two kinds, mostly np.nan: groups of one kind and mixtures both occur."""
    values = rng.normal(size=n) * rng.choice([-1.0, 1.0])
    if rng.random() < 0.3:
        values = np.round(values)
    palette = rng.choice(specials, size=rng.integers(1, 3))
    column = as_type(values, type_code)
    where = rng.random(n) < rng.choice([0.02, 0.1, 0.4])
    column[where] = as_type(list(rng.choice(palette, where.sum())), type_code)
    return column


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("algorithm", ["count", "clock"])
def test_random_nans_and_zeros_bit_for_bit(seed, algorithm):
    rng = np.random.default_rng([seed, algorithm == "clock", 7])
    native, reference = ((_simple_resample_bars, ref_simple) if algorithm == "count"
                         else (_resample_future_bars, ref_future))
    layouts = [layout for layout in REDUCTION_LAYOUTS if algorithm == "count" or layout != "alone"]
    for _ in range(150):
        type_code = str(rng.choice(["f8", "f4"]))
        layout = str(rng.choice(layouts))
        sums = rng.random() < 0.5
        record = reduction_record(layout, type_code, sums)
        specials = SUM_SPECIALS if sums else EXTREMUM_SPECIALS
        stamps = random_datetimes(rng, night=rng.random() < 0.5)
        bars = np.zeros(len(stamps), dtype=record)
        names = [field for field, _ in record if field != "pad"]
        for field in names:
            bars[field] = stamps if field == "datetime" else special_column(rng, type_code, len(bars), specials)
        r = int(rng.choice([1, 2, 3, 5, 8, 9, 10, 15, 17, 30, 60]))
        include_last = bool(rng.integers(2))
        got = native(bars, names, r, include_last)
        with np.errstate(invalid="ignore", over="ignore"):
            expected = reference(bars, names, r, include_last)
        assert_same_bits(got, expected)


SHORT_GROUP_RECORDS = {
    # every field a copy or an f8 reduction, neighbours of one kind reduced as pairs
    "day": [("datetime", "u8"), ("open", "f8"), ("high", "f8"), ("low", "f8"), ("close", "f8"),
            ("volume", "f8"), ("total_turnover", "f8")],
    # odd addresses, copies of other sizes, a high and a volume without a neighbour of their kind
    "pad": [("pad", "u1"), ("datetime", "u8"), ("high", "f8"), ("limit_up", "f4"), ("low", "f8"),
            ("trading_date", "i2"), ("volume", "f8"), ("open", "u1")],
    "low_high": [("low", "f8"), ("high", "f8"), ("total_turnover", "f8"), ("datetime", "u8")],
}


@pytest.mark.parametrize("record", list(SHORT_GROUP_RECORDS))
@pytest.mark.parametrize("step", [1, 2])
def test_short_groups_of_one_length(record, step):
    """Groups of 2 to 16 bars are reduced in one walk over the records; zeros, NaNs and infinities included."""
    rng = np.random.default_rng([len(record), step])
    dtype = np.dtype(SHORT_GROUP_RECORDS[record])
    names = [name for name in dtype.names if name != "pad"]
    for n in (2400, 241, 9):
        bars = np.zeros(n * step, dtype=dtype)
        for name in names:
            bars[name] = random_values(rng, dtype[name].str[1:], n * step)
            if dtype[name] == np.float64:
                bars[name][rng.random(n * step) < 0.02] = rng.choice([np.inf, -np.inf])
        bars = bars[::step]
        for r in range(2, 18):
            for include_last in (True, False):
                for fields in (None, names[::-1]) if record != "pad" else (names,):
                    assert_same(_simple_resample_bars(bars, fields, r, include_last),
                                ref_simple(bars, fields, r, include_last))


# ---- the rules' edge cases -----------------------------------------------------------------------------

BAR_DTYPE = np.dtype([("datetime", "u8"), ("open", "f8"), ("close", "f8"), ("high", "f8"), ("low", "f8"),
                      ("volume", "f8")])


def minute_bars(n, first=(9, 31), date=20240105):
    bars = np.zeros(n, dtype=BAR_DTYPE)
    start = first[0] * 60 + first[1]
    bars["datetime"] = [_stamp(date, ((start + i) // 60) % 24, (start + i) % 60) for i in range(n)]
    bars["open"] = np.arange(n) + 100.0
    bars["close"] = np.arange(n) + 100.5
    bars["high"] = (np.arange(n) * 7) % 11 + 101.0
    bars["low"] = (np.arange(n) * 5) % 13 + 90.0
    bars["volume"] = np.arange(n) + 1.0
    return bars


@pytest.mark.parametrize("n, r, include_last, groups", [
    (12, 5, True, [(0, 5), (5, 10), (10, 12)]),
    (12, 5, False, [(0, 5), (5, 10)]),
    (10, 5, True, [(0, 5), (5, 10)]),
    (10, 5, False, [(0, 5), (5, 10)]),
    (1, 5, True, [(0, 1)]),
])
def test_count_groups(n, r, include_last, groups):
    bars = minute_bars(n)
    out = _simple_resample_bars(bars, None, r, include_last)
    assert out.dtype == BAR_DTYPE
    assert len(out) == len(groups)
    for rec, (a, b) in zip(out, groups):
        assert rec["open"] == bars["open"][a]
        assert rec["close"] == bars["close"][b - 1] and rec["datetime"] == bars["datetime"][b - 1]
        assert rec["high"] == bars["high"][a:b].max() and rec["low"] == bars["low"][a:b].min()
        assert rec["volume"] == bars["volume"][a:b].sum()


def test_one_bar_is_its_own_group():
    bars = minute_bars(1)
    assert _simple_resample_bars(bars, None, 5).tobytes() == bars.tobytes()
    assert _resample_future_bars(bars, None, 5, True).tobytes() == bars.tobytes()


@pytest.mark.parametrize("fields", [["close"], "close", None])
@pytest.mark.parametrize("algorithm", [_simple_resample_bars, _resample_future_bars])
def test_no_whole_group_answers_an_empty_record_array(algorithm, fields):
    out = algorithm(minute_bars(3), fields, 5, False)
    assert out.shape == (0,)
    assert out.dtype == (BAR_DTYPE if fields is None else np.dtype([("close", "f8")]))


def test_count_empty_input_answers_empty_records():
    out = _simple_resample_bars(minute_bars(0), "close", 5)
    assert out.shape == (0,) and out.dtype.names == ("close",)


def test_fields_order_and_single_column():
    bars = minute_bars(12)
    out = _simple_resample_bars(bars, ["close", "open"], 5)
    assert out.dtype.names == ("close", "open")
    column = _simple_resample_bars(bars, "close", 5)
    assert column.dtype.names is None and column.ndim == 1
    np.testing.assert_array_equal(column, bars["close"][[4, 9, 11]])
    # names that can be walked once only
    once = _simple_resample_bars(bars, (name for name in ["open", "close"]), 5)
    assert once.dtype.names == ("open", "close")
    np.testing.assert_array_equal(once["open"], bars["open"][[0, 5, 10]])


def test_a_reused_fields_list_is_read_again():
    """Callers may reuse and change one list of names between calls: each call answers its current names."""
    bars = minute_bars(12)
    fields = ["close", "open"]
    first = _simple_resample_bars(bars, fields, 5)
    fields[1] = "high"
    second = _simple_resample_bars(bars, fields, 5)
    fields.append("volume")
    third = _simple_resample_bars(bars, fields, 5)
    assert first.dtype.names == ("close", "open")
    assert second.dtype.names == ("close", "high")
    assert third.dtype.names == ("close", "high", "volume")
    assert_same(third, ref_simple(bars, fields, 5))


@pytest.mark.parametrize("algorithm", [_simple_resample_bars, _resample_future_bars])
def test_fields_renamed_in_place_are_read_by_their_new_names(algorithm):
    """NumPy renames a record type's fields in place (`dtype.names = ...`): the same dtype object then
    names other columns, and each call reads the columns its names give now."""
    bars = minute_bars(12)
    bars = bars.view(np.dtype(bars.dtype.descr))  # a record type of its own: the rename changes no other array
    first = algorithm(bars, ["close", "open"], 5)
    names = list(bars.dtype.names)
    i, j = names.index("close"), names.index("open")
    names[i], names[j] = names[j], names[i]
    bars.dtype.names = names
    after = algorithm(bars, ["close", "open"], 5)
    reference = ref_simple if algorithm is _simple_resample_bars else ref_future
    assert_same(after, reference(bars, ["close", "open"], 5))
    assert not np.array_equal(after["close"], first["close"])
    if algorithm is _resample_future_bars:
        # the clock-based grouping's memo of where `datetime` lies follows a rename too
        names[names.index("datetime")] = "stamp"
        bars.dtype.names = names
        with pytest.raises(ValueError, match="no field of name datetime"):  # NumPy's own error
            algorithm(bars, ["close"], 5)


@pytest.mark.parametrize("dtype", [
    BAR_DTYPE,
    np.dtype([("datetime", "u8"), ("open", "f4"), ("volume", "i2")], align=True),
    np.dtype([("datetime", "u8"), ("open", "f8"), ("trading_date", "O")]),
])
@pytest.mark.parametrize("fields", [None, ["open", "datetime"]])
def test_results_are_plain_owning_arrays(dtype, fields):
    """A result owns its memory, is aligned and writable, and keeps no extra reference to its record type."""
    bars = np.zeros(12, dtype=dtype)
    bars["datetime"] = minute_bars(12)["datetime"]
    bars["open"] = np.arange(12)
    if "trading_date" in dtype.names:
        bars["trading_date"] = [f"day {i}" for i in range(12)]
    out = _simple_resample_bars(bars, fields, 5)
    assert out.dtype == result_dtype(bars, fields)
    assert out.flags.owndata and out.base is None
    assert out.flags.aligned and out.flags.writeable and out.flags.c_contiguous
    assert list(out["open"]) == [0, 5, 10]
    if "trading_date" in out.dtype.names:
        assert list(out["trading_date"]) == ["day 4", "day 9", "day 11"]
    record_type = out.dtype
    before = sys.getrefcount(record_type)
    for _ in range(1000):
        _simple_resample_bars(bars, fields, 5)
    assert abs(sys.getrefcount(record_type) - before) < 10


def night_bars(offsets, first=(21, 1)):
    start = first[0] * 60 + first[1]
    stamps = []
    for off in offsets:
        t = start + off
        date = 20240105 if t < 1440 else 20240108
        stamps.append(_stamp(date, (t // 60) % 24, t % 60))
    bars = np.zeros(len(offsets), dtype=BAR_DTYPE)
    bars["datetime"] = stamps
    bars["open"] = np.arange(len(offsets), dtype=float)
    bars["volume"] = 1.0
    return bars


def _offsets(*runs):
    """Minute offsets from (first, last, bars per minute) runs."""
    return [m for first, last, per in runs for m in range(first, last + 1) for _ in range(per)]


@pytest.mark.parametrize("offsets", [
    _offsets((0, 59, 1), (60, 119, 4)),              # windows suddenly hold many more bars than before
    _offsets((0, 59, 4), (60, 119, 1)),              # ... and many fewer
    _offsets((0, 9, 1), (500, 509, 1), (1430, 1439, 2)),  # long gaps, past midnight to the last minute
    _offsets((0, 0, 40), (1, 1, 1), (2, 30, 3)),     # one crowded minute
    _offsets((0, 299, 1)),                           # regular: every window as long as the first
])
@pytest.mark.parametrize("r", [1, 2, 5, 7, 30, 60])
@pytest.mark.parametrize("include_last", [True, False])
def test_clock_windows_of_uneven_days(offsets, r, include_last):
    """Window starts are searched for among the ascending offsets; any spacing of bars gives NumPy's groups."""
    bars = night_bars(offsets)
    bars["volume"] = np.arange(len(bars), dtype=float)
    expected = ref_future(bars, None, r, include_last)
    assert _resample_future_bars(bars, None, r, include_last).tobytes() == expected.tobytes()


def test_clock_windows_skip_empty_ones():
    bars = night_bars(list(range(0, 14)) + list(range(30, 45)))
    out = _resample_future_bars(bars, None, 5, True)
    np.testing.assert_array_equal(out["volume"], [5, 5, 4, 5, 5, 5])
    np.testing.assert_array_equal(out["open"], bars["open"][[0, 5, 10, 14, 19, 24]])
    np.testing.assert_array_equal(out["datetime"], bars["datetime"][[4, 9, 13, 18, 23, 28]])


def test_clock_windows_run_past_midnight():
    bars = night_bars([0, 1, 180, 1079])
    out = _resample_future_bars(bars, "open", 60, True)
    np.testing.assert_array_equal(out, [0, 2, 3])  # windows 0-59, 180-239, 1020-1079


def test_clock_bars_of_one_minute_share_a_window():
    bars = minute_bars(2)
    bars["datetime"] = [_stamp(20240105, 9, 31, 0), _stamp(20240105, 9, 31, 40)]
    assert len(_resample_future_bars(bars, None, 1, True)) == 1


@pytest.mark.parametrize("last_offset, include_last, expected", [
    (9, False, 2),    # the last bar ends its window: nothing dropped
    (12, False, 2),   # window 10-14 incomplete: dropped with all its bars
    (12, True, 3),
    (2, False, 0),    # the only window is dropped
])
def test_clock_incomplete_last_window(last_offset, include_last, expected):
    bars = night_bars(list(range(0, last_offset + 1)))
    out = _resample_future_bars(bars, ["open", "volume"], 5, include_last)
    assert len(out) == expected and out.dtype.names == ("open", "volume")


def test_nan_high_makes_a_nan_high():
    bars = minute_bars(10)
    bars["high"][6] = np.nan
    out = _simple_resample_bars(bars, "high", 5)
    assert not np.isnan(out[0]) and np.isnan(out[1])


# ---- dispatch, table, errors ---------------------------------------------------------------------------

def test_field_table():
    assert list(FIELD_AGG_FUNCTIONS) == list(REFERENCE_RULES)
    for name, rule in REFERENCE_RULES.items():
        assert FIELD_AGG_FUNCTIONS[name] == rule if isinstance(rule, str) else FIELD_AGG_FUNCTIONS[name] is rule


def _instrument(type_, exchange):
    return Instrument({"order_book_id": "X", "type": type_, "exchange": exchange})


@pytest.mark.parametrize("type_, exchange, algorithm", [
    ("CS", "XSHE", "_simple_resample_bars"),
    ("Future", "CFFEX", "_simple_resample_bars"),
    ("Future", "CCFX", "_simple_resample_bars"),
    ("Future", "SHFE", "_resample_future_bars"),
    ("Future", "DCE", "_resample_future_bars"),
])
def test_dispatch_by_instrument(monkeypatch, type_, exchange, algorithm):
    calls = []
    for name in ("_simple_resample_bars", "_resample_future_bars"):
        monkeypatch.setattr(bar_resampler, name, lambda *args, _name=name, **kw: calls.append((_name, args, kw)) or 7)
    bars = minute_bars(3)
    assert resample_bars(_instrument(type_, exchange), bars, ["close"], 5, include_last=0) == 7
    assert calls == [(algorithm, (bars, ["close"], 5, 0), {})]


def test_dispatch_results():
    bars = night_bars(list(range(0, 4)) + list(range(10, 13)))
    by_count = resample_bars(_instrument("Future", "CFFEX"), bars, ["volume"], 5)
    by_clock = resample_bars(_instrument("Future", "SHFE"), bars, ["volume"], 5)
    np.testing.assert_array_equal(by_count["volume"], [5, 2])
    np.testing.assert_array_equal(by_clock["volume"], [4, 3])


def test_table_is_read_at_call_time(monkeypatch):
    bars = minute_bars(10)
    monkeypatch.setitem(FIELD_AGG_FUNCTIONS, "close", "first")
    monkeypatch.setitem(FIELD_AGG_FUNCTIONS, "volume", np.multiply)  # a rule reduced by its own reduceat
    out = _simple_resample_bars(bars, ["close", "volume"], 5)
    np.testing.assert_array_equal(out["close"], bars["close"][[0, 5]])
    np.testing.assert_array_equal(out["volume"], np.multiply.reduceat(bars["volume"], [0, 5]))


def test_field_without_rule_raises_key_error():
    bars = np.zeros(4, dtype=[("datetime", "u8"), ("close", "f8"), ("vwap", "f8")])
    with pytest.raises(KeyError, match="vwap"):
        _simple_resample_bars(bars, None, 2)
    with pytest.raises(KeyError, match="vwap"):
        _resample_future_bars(bars, ["close", "vwap"], 2, True)


def test_name_missing_from_input_raises_key_error():
    with pytest.raises(KeyError):
        _simple_resample_bars(minute_bars(4), ["close", "settlement"], 2)


def test_clock_errors():
    no_datetime = np.zeros(3, dtype=[("close", "f8")])
    with pytest.raises(ValueError):
        _resample_future_bars(no_datetime, None, 5, True)
    signed = np.zeros(3, dtype=[("datetime", "i8"), ("close", "f8")])
    with pytest.raises(ValueError):
        _resample_future_bars(signed, None, 5, True)
    with pytest.raises(IndexError):
        _resample_future_bars(minute_bars(0), None, 5, True)
