#include "core/resample.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bw::core {

namespace {

// Fields of packed records may sit at any address: read and write through memcpy.
template <typename T>
inline T load(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
inline void store(char *p, T v) {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace

// ---- minute and run kernels --------------------------------------------------------------------------

namespace {

// Hour * 60 + minute of a time of day HHMMSS (below 1000000): HHMM - 40 * HH.
inline std::int64_t clock_minute_of_day(std::uint32_t hhmmss) {
    const std::uint32_t hhmm = hhmmss / 100u;
    return static_cast<std::int64_t>(hhmm - 40u * (hhmm / 100u));
}

}  // namespace

void to_minutes(const char *data, std::ptrdiff_t stride, std::size_t n, std::int64_t *out) {
    if (n == 0) return;
    // A day of bars spans one or two dates: the time of day is the distance from the current date's
    // midnight, and a division is needed only when the date changes.
    const std::uint64_t first = load<std::uint64_t>(data);
    std::uint64_t midnight = first - first % 1000000u;
    auto time_of_day = [&midnight](std::uint64_t value) {
        if (value < midnight || value - midnight >= 1000000u) midnight = value - value % 1000000u;
        return static_cast<std::uint32_t>(value - midnight);
    };
    const std::int64_t start = clock_minute_of_day(time_of_day(first));
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t value = load<std::uint64_t>(data + static_cast<std::ptrdiff_t>(i) * stride);
        const std::int64_t offset = clock_minute_of_day(time_of_day(value)) - start;
        out[i] = offset < 0 ? offset + 1440 : offset;
    }
}

void unique_sorted(const char *data, std::ptrdiff_t stride, std::size_t n, std::vector<std::int64_t> &out) {
    if (n == 0) return;
    std::int64_t current = load<std::int64_t>(data);
    for (std::size_t i = 1; i < n; ++i) {
        const std::int64_t next = load<std::int64_t>(data + static_cast<std::ptrdiff_t>(i) * stride);
        if (next != current) out.push_back(current);
        current = next;
    }
    out.push_back(current);
}

// ---- groups --------------------------------------------------------------------------------------------

void count_groups(std::size_t n, std::int64_t r, bool include_last, Int64s &bounds) {
    const auto step = static_cast<std::size_t>(r);
    const std::size_t length = include_last ? (n + step - 1) / step : n / step;
    bounds.resize(length + 1);
    char *out = reinterpret_cast<char *>(bounds.data());
    using I64Pair = std::int64_t __attribute__((vector_size(16)));
    I64Pair starts{0, r};
    std::size_t k = 0;
    for (; k + 2 <= length; k += 2, starts += 2 * r) store<I64Pair>(out + k * sizeof(std::int64_t), starts);
    if (k < length) bounds[k] = static_cast<std::int64_t>(k * step);
    bounds[length] = static_cast<std::int64_t>(include_last ? n : length * step);
}

namespace {

// Minute offsets of single bars, as to_minutes gives them.
struct MinuteOffsets {
    const char *stamps;
    std::ptrdiff_t stride;
    std::int64_t start = 0;

    std::int64_t operator()(std::size_t i) const {
        const std::uint64_t value = load<std::uint64_t>(stamps + static_cast<std::ptrdiff_t>(i) * stride);
        const std::int64_t offset = clock_minute_of_day(static_cast<std::uint32_t>(value % 1000000u)) - start;
        return offset < 0 ? offset + 1440 : offset;
    }
};

}  // namespace

void clock_groups(const char *stamps, std::ptrdiff_t stride, std::size_t n, std::int64_t r, bool include_last,
                  Int64s &bounds) {
    bounds.clear();
    MinuteOffsets offset{stamps, stride};
    offset.start = offset(0);
    const std::int64_t last = offset(n - 1);
    // The first bar of every window that holds one, found by search over the ascending offsets (bars in time
    // order): from the first bar of a window, the next group starts at the first bar at or past the window's
    // end. A day's windows mostly hold equally many bars, so the search first tries the previous distance.
    if (last >= 0) {
        std::size_t i = 0, distance = 1;
        std::int64_t at = 0, window_end = 0;  // offset of bar i; end of its window
        for (;;) {
            bounds.push_back(static_cast<std::int64_t>(i));
            window_end += r;
            if (window_end <= at) window_end = at - at % r + r;  // windows without bars skipped
            if (last < window_end) break;                       // the rest lies in this window
            // the first bar j > i with offset(j) >= window_end: it exists, since last >= window_end
            std::size_t below = i, above = n - 1;  // offset(below) < window_end <= offset(above)
            const std::size_t guess = i + distance;
            if (guess < n - 1) {
                if (offset(guess) >= window_end) {
                    above = guess;
                    if (offset(guess - 1) < window_end) below = guess - 1;
                } else {
                    below = guess;
                    for (std::size_t step = distance; below + step < n - 1; step *= 2) {  // gallop
                        if (offset(below + step) >= window_end) {
                            above = below + step;
                            break;
                        }
                        below += step;
                    }
                }
            }
            while (above - below > 1) {
                const std::size_t middle = below + (above - below) / 2;
                (offset(middle) >= window_end ? above : below) = middle;
            }
            distance = above - i;
            i = above;
            at = offset(i);
        }
    }
    // The last window is dropped, with its bars, unless it ends on the last bar's minute.
    if (!bounds.empty() && !include_last && (last + 1) % r != 0) return;
    bounds.push_back(static_cast<std::int64_t>(n));
}

// ---- reductions ----------------------------------------------------------------------------------------

namespace {

// Two neighbouring f64 fields of a record, loaded at once and reduced lane by lane: each lane keeps its
// field's own order of operations, and a day of records needs half the loads.
using F64Pair = double __attribute__((vector_size(16)));

template <typename T>
inline T splat(double v) {
    if constexpr (std::is_same_v<T, F64Pair>)
        return F64Pair{v, v};
    else
        return static_cast<T>(v);
}

// NumPy's pairwise summation (blocks of 8 partial sums up to 128 values, halving above).
template <typename T>
T pairwise_sum(const char *a, std::ptrdiff_t n, std::ptrdiff_t stride) {
    auto at = [&](std::ptrdiff_t i) { return load<T>(a + i * stride); };
    if (n < 8) {
        T res = splat<T>(-0.0);  // keeps a sum of negative zeros negative
        for (std::ptrdiff_t i = 0; i < n; ++i) res += at(i);
        return res;
    }
    if (n <= 128) {
        T r[8];
        for (int k = 0; k < 8; ++k) r[k] = at(k);
        std::ptrdiff_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int k = 0; k < 8; ++k) r[k] += at(i + k);
        T res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += at(i);
        return res;
    }
    std::ptrdiff_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum<T>(a, n2, stride) + pairwise_sum<T>(a + n2 * stride, n - n2, stride);
}

template <typename T>
struct Bits;
template <>
struct Bits<double> {
    using U = std::uint64_t;
    static constexpr U canonical_nan = 0x7FF8000000000000u;
    static constexpr U quiet = 0x0008000000000000u;
};
template <>
struct Bits<float> {
    using U = std::uint32_t;
    static constexpr U canonical_nan = 0x7FC00000u;
    static constexpr U quiet = 0x00400000u;
};

// A group whose answer only NumPy can give: its slot is handed back to the caller.
[[gnu::noinline, gnu::cold]] void leave_open(Slots *redo, char *slot) { redo->push_back(slot); }

// A column to reduce, held in locals: stores through `dst` may alias anything, so nothing the loops read
// may live behind a reference.
template <typename T>
struct Columns {
    const char *src;
    std::ptrdiff_t ss;
    char *dst;
    std::ptrdiff_t ds;
    const std::int64_t *bounds;
    std::size_t groups;
    Slots *redo;

    const char *at(std::int64_t row) const { return src + row * ss; }
    char *slot(std::size_t k) const { return dst + static_cast<std::ptrdiff_t>(k) * ds; }
    void put(std::size_t k, T value) const { store<T>(slot(k), value); }
};

template <typename T>
Columns<T> columns(const FieldJob &job, const std::int64_t *bounds, std::size_t groups) {
    return {job.src, job.src_stride, job.dst, job.dst_stride, bounds, groups, job.redo};
}

// Neighbouring groups of one length (the usual case) are reduced side by side: each keeps its own order
// of operations, but their dependency chains overlap. The lanes are unrolled at compile time so that they
// live in registers.
constexpr std::size_t side_by_side = 8;
using Lanes = std::make_index_sequence<side_by_side>;

inline std::int64_t common_length(const std::int64_t *bounds, std::size_t groups, std::size_t k) {
    if (k + side_by_side > groups) return 0;
    const std::int64_t length = bounds[k + 1] - bounds[k];
    for (std::size_t g = 1; g < side_by_side; ++g)
        if (bounds[k + g + 1] - bounds[k + g] != length) return 0;
    return length;
}

// A sum that comes out NaN has the bits of one of the NaNs its additions met (quieted), and which one
// depends on the order of the operands, which NumPy's compiled loops choose, not the order of the
// additions, which is reproduced here. So the bits are the same in every order when the group's NaNs are
// one NaN once quieted and no infinities of both signs can meet (that sum is the processor's default NaN,
// another one); in a group without NaNs only default NaNs meet. Infinities may also come from partial
// sums of finite values that overflow, so a group of large values counts as holding both signs.
//
// Missing values make NaN sums common, and theirs are NumPy's own NaN among ordinary numbers: such a group
// is told by one pass without branches (values below `ordinary` cannot add up to an overflow).
template <typename T>
[[gnu::always_inline]] inline bool plain_nans(const char *p, std::int64_t length, std::ptrdiff_t ss) {
    using U = typename Bits<T>::U;
    constexpr U unsigned_bits = ~U(0) >> 1;
    constexpr U ordinary = std::bit_cast<U>(static_cast<T>(sizeof(T) == 8 ? 0x1p960 : 0x1p60));
    bool plain = true;
    for (std::int64_t i = 0; i < length; ++i) {
        const U bits = load<U>(p + i * ss);
        plain &= ((bits & unsigned_bits) < ordinary) | (bits == Bits<T>::canonical_nan);
    }
    return plain;
}

template <typename T>
bool sum_order_free(const char *p, std::int64_t length, std::ptrdiff_t ss) {
    using U = typename Bits<T>::U;
    constexpr U unsigned_bits = ~U(0) >> 1;
    constexpr U inf = std::bit_cast<U>(std::numeric_limits<T>::infinity());
    U least = ~U(0), most = 0;  // the quieted NaNs, which are never 0
    U biggest = 0;              // the largest finite magnitude, as bits (they order as the magnitudes)
    bool plus_inf = false, minus_inf = false;
    for (std::int64_t i = 0; i < length; ++i) {
        const U bits = load<U>(p + i * ss);
        const U magnitude = bits & unsigned_bits;
        const bool nan = magnitude > inf;
        const U quieted = bits | Bits<T>::quiet;
        least = nan && quieted < least ? quieted : least;
        most = nan && quieted > most ? quieted : most;
        biggest = magnitude < inf && magnitude > biggest ? magnitude : biggest;
        plus_inf |= bits == inf;
        minus_inf |= bits == (inf | ~unsigned_bits);
    }
    if (most == 0) return true;
    if (least != most) return false;
    // no partial sum reaches the largest finite value while the values add up to well below it
    const double bound = static_cast<double>(std::bit_cast<T>(biggest)) * static_cast<double>(length);
    return !(plus_inf && minus_inf) && bound < static_cast<double>(std::numeric_limits<T>::max()) / 4;
}

template <typename T>
[[gnu::noinline, gnu::cold]] void settle_sum_closely(char *slot, const char *p, std::int64_t length,
                                                     std::ptrdiff_t ss, Slots *redo) {
    if (!sum_order_free<T>(p, length, ss)) leave_open(redo, slot);
}

// Stores a group's sum; a NaN is looked at again bar by bar (`p`: the field in the group's first bar).
template <typename T>
inline void settle_sum(char *slot, T value, const char *p, std::int64_t length, std::ptrdiff_t ss, Slots *redo) {
    store<T>(slot, value);
    if (std::isnan(value)) [[unlikely]]
        if (!plain_nans<T>(p, length, ss)) settle_sum_closely<T>(slot, p, length, ss, redo);
}

// Whether either lane is NaN.
inline bool any_nan(F64Pair v) {
#if defined(__SSE2__)
    return _mm_movemask_pd(_mm_cmpunord_pd(reinterpret_cast<__m128d>(v), reinterpret_cast<__m128d>(v))) != 0;
#else
    return std::isnan(v[0]) || std::isnan(v[1]);
#endif
}

// Stores the sums of two neighbouring f64 fields (`p`: the first field in the group's first bar).
inline void settle_sum_pair(char *slot_a, Slots *redo_a, char *slot_b, Slots *redo_b, F64Pair value,
                            const char *p, std::int64_t length, std::ptrdiff_t ss) {
    store<double>(slot_a, value[0]);
    store<double>(slot_b, value[1]);
    if (any_nan(value)) [[unlikely]] {
        if (std::isnan(value[0]) && !plain_nans<double>(p, length, ss))
            settle_sum_closely<double>(slot_a, p, length, ss, redo_a);
        if (std::isnan(value[1]) && !plain_nans<double>(p + 8, length, ss))
            settle_sum_closely<double>(slot_b, p + 8, length, ss, redo_b);
    }
}

// NumPy's pairwise sum of fewer than 16 values, for neighbouring groups side by side: below 8 values it
// adds them one by one to -0.0; from 8 on it adds the first eight as a fixed tree, then the rest one by one.
// The group's first value is added last.
template <typename T, std::size_t... G>
void short_sums(const Columns<T> &c, std::size_t k, std::int64_t length, std::index_sequence<G...>) {
    const char *p[] = {c.at(c.bounds[k + G])...};
    const std::ptrdiff_t ss = c.ss;
    T rest[sizeof...(G)];
    std::int64_t i = 1;
    if (length - 1 < 8) {
        ((rest[G] = static_cast<T>(-0.0)), ...);
    } else {
        auto eight = [ss](const char *q) {
            auto at = [q, ss](int j) { return load<T>(q + j * ss); };
            return ((at(1) + at(2)) + (at(3) + at(4))) + ((at(5) + at(6)) + (at(7) + at(8)));
        };
        ((rest[G] = eight(p[G])), ...);
        i = 9;
    }
    for (; i < length; ++i) {
        const std::ptrdiff_t off = i * ss;
        ((rest[G] += load<T>(p[G] + off)), ...);
    }
    (settle_sum<T>(c.slot(k + G), load<T>(p[G]) + rest[G], p[G], length, ss, c.redo), ...);
}

template <typename T>
void sum_float(const Columns<T> c) {
    std::size_t k = 0;
    while (k < c.groups) {
        const std::int64_t length = common_length(c.bounds, c.groups, k);
        if (length >= 2 && length <= 16) {
            short_sums<T>(c, k, length, Lanes{});
            k += side_by_side;
            continue;
        }
        const char *p = c.at(c.bounds[k]);
        T value = load<T>(p);
        const std::int64_t rest = c.bounds[k + 1] - c.bounds[k] - 1;
        if (rest > 0) value = value + pairwise_sum<T>(p + c.ss, rest, c.ss);
        settle_sum<T>(c.slot(k), value, p, rest + 1, c.ss, c.redo);
        ++k;
    }
}

template <bool Max, typename T>
inline T better(T m, T x) {
    if constexpr (Max)
        return m > x ? m : x;
    else
        return m < x ? m : x;
}

// NumPy's maximum or minimum of a group is one of its values whatever the order of comparisons, so only
// two kinds of answer can show that order in their bits: a zero (a tie between +0 and -0 goes either way)
// and a NaN (they propagate, and which one wins depends on the order). Of NaNs, NumPy answers one of the
// group's own or, where its vector loops reduce lanes that hold one, its canonical quiet NaN, whatever the
// NaNs were. A group's answer is therefore settled here when its zeros all have one sign, or when every NaN
// in it is the canonical one (np.nan, what a missing value reads as); any other is left to NumPy.
//
// Stores the answer every order of comparisons gives, if there is one.
template <bool Max, typename T>
bool order_free(char *slot, const char *p, std::int64_t length, std::ptrdiff_t ss) {
    using U = typename Bits<T>::U;
    bool nan = false, plus_zero = false, minus_zero = false;
    T m = std::numeric_limits<T>::quiet_NaN();
    for (std::int64_t i = 0; i < length; ++i) {
        const T x = load<T>(p + i * ss);
        if (std::isnan(x)) {
            if (std::bit_cast<U>(x) != Bits<T>::canonical_nan) return false;
            nan = true;
            continue;
        }
        if (x == T(0)) (std::signbit(x) ? minus_zero : plus_zero) = true;
        m = std::isnan(m) ? x : better<Max>(m, x);
    }
    if (nan) {
        store<U>(slot, Bits<T>::canonical_nan);
        return true;
    }
    if (m == T(0) && plus_zero && minus_zero) return false;
    store<T>(slot, m);
    return true;
}

template <bool Max, typename T>
[[gnu::noinline, gnu::cold]] void settle_closely(char *slot, const char *p, std::int64_t length, std::ptrdiff_t ss,
                                                 Slots *redo) {
    if (!order_free<Max, T>(slot, p, length, ss)) leave_open(redo, slot);
}

// Stores a group's extremum `m` as the plain pass found it; a zero, or a group that met a NaN, is looked at
// again bar by bar (`p`: the field in the group's first bar). A group of one bar is its bar's value.
template <bool Max, typename T>
inline void settle(char *slot, T m, const char *p, std::int64_t length, std::ptrdiff_t ss, bool nan, Slots *redo) {
    store<T>(slot, m);
    if (length > 1 && (nan || m == T(0))) [[unlikely]]
        settle_closely<Max, T>(slot, p, length, ss, redo);
}

// Sum of eight lanes as a balanced tree (short dependency chains).
template <typename T>
inline T tree_sum(const T (&x)[8]) {
    return ((x[0] + x[1]) + (x[2] + x[3])) + ((x[4] + x[5]) + (x[6] + x[7]));
}

// A plain pass finds the extremum of each group; NaNs are caught by one running sum over all the groups
// (a NaN in one group, or infinities of both signs, only has all of them looked at again).
template <typename T, bool Max, std::size_t... G>
void side_extrema(const Columns<T> &c, std::size_t k, std::int64_t length, std::index_sequence<G...>) {
    static_assert(sizeof...(G) == 8);
    const char *p[] = {c.at(c.bounds[k + G])...};
    T m[] = {load<T>(p[G])...};
    T sum = tree_sum(m);
    for (std::int64_t i = 1; i < length; ++i) {
        const std::ptrdiff_t off = i * c.ss;
        const T x[] = {load<T>(p[G] + off)...};
        ((m[G] = better<Max>(m[G], x[G])), ...);
        sum += tree_sum(x);
    }
    const bool nan = std::isnan(sum);
    (settle<Max, T>(c.slot(k + G), m[G], p[G], length, c.ss, nan, c.redo), ...);
}

template <typename T, bool Max>
void extremum_float(const Columns<T> c) {
    std::size_t k = 0;
    while (k < c.groups) {
        const std::int64_t length = common_length(c.bounds, c.groups, k);
        if (length >= 2) {
            side_extrema<T, Max>(c, k, length, Lanes{});
            k += side_by_side;
            continue;
        }
        const char *p = c.at(c.bounds[k]);
        const std::int64_t rest = c.bounds[k + 1] - c.bounds[k] - 1;
        T m = load<T>(p);
        T sum = m;
        for (std::int64_t i = 1; i <= rest; ++i) {
            const T x = load<T>(p + i * c.ss);
            m = better<Max>(m, x);
            sum += x;
        }
        settle<Max, T>(c.slot(k), m, p, rest + 1, c.ss, std::isnan(sum), c.redo);
        ++k;
    }
}

// Integer sums wrap in the field's own width; maxima and minima have one answer whatever the order.
template <typename T>
void reduce_int(const Columns<T> c, const Agg agg) {
    using U = std::make_unsigned_t<T>;
    for (std::size_t k = 0; k < c.groups; ++k) {
        const char *p = c.at(c.bounds[k]);
        const std::int64_t count = c.bounds[k + 1] - c.bounds[k];
        T value = load<T>(p);
        if (agg == Agg::add) {
            U acc = static_cast<U>(value);
            for (std::int64_t i = 1; i < count; ++i) acc = static_cast<U>(acc + static_cast<U>(load<T>(p + i * c.ss)));
            value = static_cast<T>(acc);
        } else if (agg == Agg::maximum) {
            for (std::int64_t i = 1; i < count; ++i) value = std::max(value, load<T>(p + i * c.ss));
        } else {
            for (std::int64_t i = 1; i < count; ++i) value = std::min(value, load<T>(p + i * c.ss));
        }
        c.put(k, value);
    }
}

inline const char *group_start(const Columns<double> &c, std::size_t k, std::int64_t &length) {
    const std::int64_t begin = c.bounds[k];
    length = c.bounds[k + 1] - begin;
    return c.at(begin);
}

// Sums of two neighbouring f64 fields (`b` is `a` shifted by 8 bytes).
void pair_sums(const Columns<double> a, const Columns<double> b) {
    const std::ptrdiff_t ss = a.ss;
    for (std::size_t k = 0; k < a.groups; ++k) {
        std::int64_t length;
        const char *p = group_start(a, k, length);
        F64Pair value = load<F64Pair>(p);
        const std::int64_t rest = length - 1;
        if (rest > 0 && rest < 8) {  // the usual short groups, without a call
            F64Pair sum = splat<F64Pair>(-0.0);
            for (std::int64_t i = 1; i <= rest; ++i) sum += load<F64Pair>(p + i * ss);
            value = value + sum;
        } else if (rest >= 8 && rest < 16) {  // eight as a tree, then one by one (pairwise_sum's order)
            auto at = [p, ss](std::int64_t i) { return load<F64Pair>(p + i * ss); };
            F64Pair sum = ((at(1) + at(2)) + (at(3) + at(4))) + ((at(5) + at(6)) + (at(7) + at(8)));
            for (std::int64_t i = 9; i <= rest; ++i) sum += at(i);
            value = value + sum;
        } else if (rest > 0) {
            value = value + pairwise_sum<F64Pair>(p + ss, rest, ss);
        }
        settle_sum_pair(a.slot(k), a.redo, b.slot(k), b.redo, value, p, length, ss);
    }
}

// Maxima and minima of two neighbouring f64 fields, each lane answering for its own rule. The order of
// comparisons matters only for zeros and NaNs, which settle() looks at again; NaNs are caught by a running
// sum per lane.
template <bool MaxA, bool MaxB>
void pair_extrema(const Columns<double> a, const Columns<double> b) {
    const std::ptrdiff_t ss = a.ss;
    for (std::size_t k = 0; k < a.groups; ++k) {
        std::int64_t length;
        const char *p = group_start(a, k, length);
        const F64Pair first = load<F64Pair>(p);
        F64Pair hi = first, lo = first, sum = first;
        for (std::int64_t i = 1; i < length; ++i) {
            const F64Pair x = load<F64Pair>(p + i * ss);
            hi = hi > x ? hi : x;
            lo = lo < x ? lo : x;
            sum += x;
        }
        settle<MaxA, double>(a.slot(k), MaxA ? hi[0] : lo[0], p, length, ss, std::isnan(sum[0]), a.redo);
        settle<MaxB, double>(b.slot(k), MaxB ? hi[1] : lo[1], p + 8, length, ss, std::isnan(sum[1]), b.redo);
    }
}

template <std::size_t Size>
void copy_rows(const FieldJob &job, const std::int64_t *bounds, std::size_t groups, bool last) {
    const char *src = job.src;
    char *dst = job.dst;
    const std::ptrdiff_t ss = job.src_stride, ds = job.dst_stride;
    const std::size_t size = Size == 0 ? job.itemsize : Size;
    const std::int64_t *rows = last ? bounds + 1 : bounds;
    const std::int64_t shift = last ? 1 : 0;
    for (std::size_t k = 0; k < groups; ++k)
        std::memcpy(dst + static_cast<std::ptrdiff_t>(k) * ds, src + (rows[k] - shift) * ss, size);
}

void copy_at(const FieldJob &job, const std::int64_t *bounds, std::size_t groups, bool last) {
    switch (job.itemsize) {
        case 1: copy_rows<1>(job, bounds, groups, last); break;
        case 2: copy_rows<2>(job, bounds, groups, last); break;
        case 4: copy_rows<4>(job, bounds, groups, last); break;
        case 8: copy_rows<8>(job, bounds, groups, last); break;
        default: copy_rows<0>(job, bounds, groups, last); break;
    }
}

template <typename T>
void reduce_float(const FieldJob &job, const std::int64_t *bounds, std::size_t groups) {
    const Columns<T> c = columns<T>(job, bounds, groups);
    switch (job.agg) {
        case Agg::add: sum_float<T>(c); break;
        case Agg::maximum: extremum_float<T, true>(c); break;
        case Agg::minimum: extremum_float<T, false>(c); break;
        default: break;
    }
}

template <typename T>
void reduce_integer(const FieldJob &job, const std::int64_t *bounds, std::size_t groups) {
    reduce_int<T>(columns<T>(job, bounds, groups), job.agg);
}

void aggregate_range(const FieldJob &job, const std::int64_t *bounds, std::size_t groups) {
    if (job.agg == Agg::first || job.agg == Agg::last) {
        copy_at(job, bounds, groups, job.agg == Agg::last);
        return;
    }
    switch (job.num) {
        case Num::f64: reduce_float<double>(job, bounds, groups); break;
        case Num::f32: reduce_float<float>(job, bounds, groups); break;
        case Num::i8: reduce_integer<std::int8_t>(job, bounds, groups); break;
        case Num::i16: reduce_integer<std::int16_t>(job, bounds, groups); break;
        case Num::i32: reduce_integer<std::int32_t>(job, bounds, groups); break;
        case Num::i64: reduce_integer<std::int64_t>(job, bounds, groups); break;
        case Num::u8: reduce_integer<std::uint8_t>(job, bounds, groups); break;
        case Num::u16: reduce_integer<std::uint16_t>(job, bounds, groups); break;
        case Num::u32: reduce_integer<std::uint32_t>(job, bounds, groups); break;
        case Num::u64: reduce_integer<std::uint64_t>(job, bounds, groups); break;
        case Num::other: break;  // the caller reduces these through NumPy
    }
}

bool is_extremum(Agg agg) { return agg == Agg::maximum || agg == Agg::minimum; }

// Two f64 reductions of the same kind whose fields are neighbours in the record.
bool pairs_with(const FieldJob &a, const FieldJob &b) {
    if (b.src != a.src + 8 || a.num != Num::f64 || b.num != Num::f64 || a.src_stride != b.src_stride) return false;
    return (a.agg == Agg::add && b.agg == Agg::add) || (is_extremum(a.agg) && is_extremum(b.agg));
}

[[gnu::noinline]] void aggregate_pair(const FieldJob &a, const FieldJob &b, const std::int64_t *bounds,
                                      std::size_t groups) {
    const Columns<double> ca = columns<double>(a, bounds, groups), cb = columns<double>(b, bounds, groups);
    if (a.agg == Agg::add) {
        pair_sums(ca, cb);
        return;
    }
    const bool max_a = a.agg == Agg::maximum, max_b = b.agg == Agg::maximum;
    if (max_a && max_b)
        pair_extrema<true, true>(ca, cb);
    else if (max_a)
        pair_extrema<true, false>(ca, cb);
    else if (max_b)
        pair_extrema<false, true>(ca, cb);
    else
        pair_extrema<false, false>(ca, cb);
}


// ---- one walk for short groups of one length ---------------------------------------------------------
//
// Groups of 2 to 16 bars (5-, 10- or 15-minute bars of a day, say) leave the general passes little work per group, and
// their per-group checks cost more than the arithmetic. When all groups but the last have one length and
// every field is a copy or an f64 reduction, the length is a template argument (loops fully unrolled,
// consecutive groups a fixed distance apart) and each kind of field has its own list, so no loop asks which
// rule a field follows.

constexpr std::int64_t fused_min_length = 2, fused_max_length = 16;

struct FusedField {
    const char *src;
    char *dst;
    std::ptrdiff_t ds;
    std::size_t size;                      // copies
    bool max_a = false, max_b = false;     // extrema: which rule each lane follows
    char *dst_b = nullptr;                 // pairs: the second field's result column
    std::ptrdiff_t ds_b = 0;
    Slots *redo_a = nullptr, *redo_b = nullptr;  // floating reductions: groups left to NumPy
};

// The fields by kind, one after the other in one buffer.
enum FusedKind : std::size_t { sum_pair, sum_one, extremum_pair, extremum_one, copy_first, copy_last, kinds };

struct FusedPlan {
    std::vector<FusedField> fields;
    std::size_t begin[kinds + 1] = {};
    std::ptrdiff_t ss = 0;

    struct Range {
        const FusedField *first, *last;
        const FusedField *begin() const { return first; }
        const FusedField *end() const { return last; }
    };
    Range of(FusedKind kind) const { return {fields.data() + begin[kind], fields.data() + begin[kind + 1]}; }
};

bool copies(const FieldJob &job) { return job.agg == Agg::first || job.agg == Agg::last; }

// Records of more fields than this take the general passes (a day of bars has a dozen at most).
constexpr std::size_t max_fused_fields = 64;

bool fusable(const std::vector<FieldJob> &jobs) {
    if (jobs.size() > max_fused_fields) return false;
    for (const auto &job : jobs) {
        if (job.src_stride != jobs.front().src_stride) return false;
        if (!copies(job) && job.num != Num::f64) return false;
    }
    return true;
}

FusedPlan fused_plan(const std::vector<FieldJob> &jobs, const std::vector<std::ptrdiff_t> &partner) {
    FusedPlan plan;
    plan.ss = jobs.front().src_stride;
    plan.fields.resize(jobs.size());
    // each field's kind once, then the fields placed kind by kind in their order (a counting sort)
    std::size_t count[kinds] = {};
    FusedKind kind_of[max_fused_fields];
    const std::size_t n = std::min(jobs.size(), max_fused_fields);
    for (std::size_t i = 0; i < n; ++i) {
        if (partner[i] == -2) continue;
        const bool paired = partner[i] >= 0;
        switch (jobs[i].agg) {
            case Agg::first: kind_of[i] = copy_first; break;
            case Agg::last: kind_of[i] = copy_last; break;
            case Agg::add: kind_of[i] = paired ? sum_pair : sum_one; break;
            default: kind_of[i] = paired ? extremum_pair : extremum_one; break;
        }
        ++count[kind_of[i]];
    }
    std::size_t next[kinds];
    for (std::size_t kind = 0; kind < kinds; ++kind) {
        next[kind] = plan.begin[kind];
        plan.begin[kind + 1] = plan.begin[kind] + count[kind];
    }
    plan.fields.resize(plan.begin[kinds]);
    for (std::size_t i = 0; i < n; ++i) {
        if (partner[i] == -2) continue;
        const FieldJob &a = jobs[i];
        FusedField &f = plan.fields[next[kind_of[i]]++];
        f = FusedField{a.src, a.dst, a.dst_stride, a.itemsize};
        f.max_a = a.agg == Agg::maximum;
        f.redo_a = a.redo;
        if (partner[i] >= 0) {
            const FieldJob &b = jobs[static_cast<std::size_t>(partner[i])];
            f.dst_b = b.dst;
            f.ds_b = b.dst_stride;
            f.max_b = b.agg == Agg::maximum;
            f.redo_b = b.redo;
        }
    }
    return plan;
}

// The kernels below take their field by value: result stores may alias anything, so what the loops read
// must live in locals. Source and result pointers step by a fixed distance: no index arithmetic per group.
template <std::int64_t L>
void fused_copies(const FusedField f, std::ptrdiff_t start, std::size_t groups, std::ptrdiff_t ss,
                  std::ptrdiff_t shift) {
    const char *row = f.src + start + shift;
    char *out = f.dst;
    const std::ptrdiff_t step = L * ss, ds = f.ds;
    if (f.size == 8) {
        for (std::size_t k = 0; k < groups; ++k, row += step, out += ds)
            store<std::uint64_t>(out, load<std::uint64_t>(row));
    } else {
        for (std::size_t k = 0; k < groups; ++k, row += step, out += ds) std::memcpy(out, row, f.size);
    }
}

template <std::int64_t L, typename T>
void fused_sums(const FusedField f, std::ptrdiff_t start, std::size_t groups, std::ptrdiff_t ss) {
    const char *p = f.src + start;
    char *out = f.dst, *out_b = f.dst_b;
    const std::ptrdiff_t ds = f.ds, ds_b = f.ds_b;
    for (std::size_t k = 0; k < groups; ++k, p += L * ss, out += ds, out_b += ds_b) {
        auto at = [p, ss](std::int64_t i) { return load<T>(p + i * ss); };
        T rest;
        if constexpr (L - 1 < 8) {
            rest = splat<T>(-0.0);  // NumPy's sum of fewer than 8 values
#pragma GCC unroll 8
            for (std::int64_t i = 1; i < L; ++i) rest += at(i);
        } else {
            // of 8 to 15 values: the first eight as a tree, then one by one
            rest = ((at(1) + at(2)) + (at(3) + at(4))) + ((at(5) + at(6)) + (at(7) + at(8)));
#pragma GCC unroll 8
            for (std::int64_t i = 9; i < L; ++i) rest += at(i);
        }
        const T value = load<T>(p) + rest;
        if constexpr (std::is_same_v<T, F64Pair>)
            settle_sum_pair(out, f.redo_a, out_b, f.redo_b, value, p, L, ss);
        else
            settle_sum<double>(out, value, p, L, ss, f.redo_a);
    }
}

template <std::int64_t L, bool MaxA>
void fused_extrema(const FusedField f, std::ptrdiff_t start, std::size_t groups, std::ptrdiff_t ss) {
    const char *p = f.src + start;
    char *out = f.dst;
    const std::ptrdiff_t ds = f.ds;
    for (std::size_t k = 0; k < groups; ++k, p += L * ss, out += ds) {
        double m = load<double>(p), sum = m;
#pragma GCC unroll 16
        for (std::int64_t i = 1; i < L; ++i) {
            const double x = load<double>(p + i * ss);
            m = better<MaxA>(m, x);
            sum += x;
        }
        settle<MaxA, double>(out, m, p, L, ss, std::isnan(sum), f.redo_a);
    }
}

// Whether either lane of `m` is zero or either lane of `sum` is NaN.
inline bool zero_or_nan(F64Pair m, F64Pair sum) {
#if defined(__SSE2__)
    const __m128d zero = _mm_cmpeq_pd(reinterpret_cast<__m128d>(m), _mm_setzero_pd());
    const __m128d nan = _mm_cmpunord_pd(reinterpret_cast<__m128d>(sum), reinterpret_cast<__m128d>(sum));
    return _mm_movemask_pd(_mm_or_pd(zero, nan)) != 0;
#else
    return m[0] == 0.0 || m[1] == 0.0 || std::isnan(sum[0]) || std::isnan(sum[1]);
#endif
}

template <std::int64_t L, bool MaxA, bool MaxB>
void fused_extremum_pairs(const FusedField f, std::ptrdiff_t start, std::size_t groups, std::ptrdiff_t ss) {
    const char *p = f.src + start;
    char *out = f.dst, *out_b = f.dst_b;
    const std::ptrdiff_t ds = f.ds, ds_b = f.ds_b;
    for (std::size_t k = 0; k < groups; ++k, p += L * ss, out += ds, out_b += ds_b) {
        const F64Pair first = load<F64Pair>(p);
        F64Pair hi = first, lo = first, sum = first;
#pragma GCC unroll 16
        for (std::int64_t i = 1; i < L; ++i) {
            const F64Pair x = load<F64Pair>(p + i * ss);
            if constexpr (MaxA || MaxB) hi = hi > x ? hi : x;
            if constexpr (!MaxA || !MaxB) lo = lo < x ? lo : x;
            sum += x;
        }
        F64Pair m;
        if constexpr (MaxA && MaxB)
            m = hi;
        else if constexpr (!MaxA && !MaxB)
            m = lo;
        else
            m = F64Pair{MaxA ? hi[0] : lo[0], MaxB ? hi[1] : lo[1]};
        store<double>(out, m[0]);
        store<double>(out_b, m[1]);
        // both lanes checked at once: a zero answer or a NaN in either is looked at lane by lane
        if (zero_or_nan(m, sum)) [[unlikely]] {
            settle<MaxA, double>(out, m[0], p, L, ss, std::isnan(sum[0]), f.redo_a);
            settle<MaxB, double>(out_b, m[1], p + 8, L, ss, std::isnan(sum[1]), f.redo_b);
        }
    }
}

// Up to four 8-byte copies whose results share one record: one walk for all of them, each field an offset
// from the first one's bar and result.
constexpr std::size_t max_packed_copies = 4;

struct PackedCopies {
    std::size_t count = 0;  // 0: copies go field by field
    const char *src = nullptr;
    char *dst = nullptr;
    std::ptrdiff_t ds = 0;
    std::ptrdiff_t src_off[max_packed_copies] = {}, dst_off[max_packed_copies] = {};
    bool last[max_packed_copies] = {};
};

PackedCopies packed_copies(const FusedPlan &plan) {
    PackedCopies packed;
    const FusedField *first = plan.fields.data() + plan.begin[copy_first];
    const FusedField *end = plan.fields.data() + plan.begin[copy_last + 1];
    const auto n = static_cast<std::size_t>(end - first);
    if (n < 2 || n > max_packed_copies) return packed;
    for (std::size_t j = 0; j < n; ++j) {
        const FusedField &f = first[j];
        if (f.size != 8 || f.ds != first->ds) return packed;
        packed.src_off[j] = f.src - first->src;
        packed.dst_off[j] = f.dst - first->dst;
        packed.last[j] = first + j >= plan.fields.data() + plan.begin[copy_last];
    }
    packed.count = n;
    packed.src = first->src;
    packed.dst = first->dst;
    packed.ds = first->ds;
    return packed;
}

template <std::int64_t L, std::size_t N>
void packed_copy_rows(const PackedCopies &c, std::size_t first, std::ptrdiff_t start, std::size_t groups,
                      std::ptrdiff_t ss) {
    std::ptrdiff_t from[N], to[N];
#pragma GCC unroll 4
    for (std::size_t j = 0; j < N; ++j) {
        from[j] = c.src_off[j] + (c.last[j] ? (L - 1) * ss : 0);
        to[j] = c.dst_off[j];
    }
    const char *row = c.src + start;
    char *out = c.dst + static_cast<std::ptrdiff_t>(first) * c.ds;
    const std::ptrdiff_t step = L * ss, ds = c.ds;
    for (std::size_t k = 0; k < groups; ++k, row += step, out += ds) {
        std::uint64_t v[N];
#pragma GCC unroll 4
        for (std::size_t j = 0; j < N; ++j) v[j] = load<std::uint64_t>(row + from[j]);
#pragma GCC unroll 4
        for (std::size_t j = 0; j < N; ++j) store<std::uint64_t>(out + to[j], v[j]);
    }
}

inline FusedField advanced(FusedField f, std::size_t first) {
    f.dst += static_cast<std::ptrdiff_t>(first) * f.ds;
    f.dst_b += static_cast<std::ptrdiff_t>(first) * f.ds_b;
    return f;
}

// Block by block of groups whose records stay in the first-level cache, every field of the block.
template <std::int64_t L>
void fused_groups(const FusedPlan &plan, const std::int64_t *bounds, std::size_t groups,
                  std::size_t block) {
    const std::ptrdiff_t ss = plan.ss;
    const PackedCopies packed = packed_copies(plan);
    for (std::size_t first = 0; first < groups; first += block) {
        const std::size_t count = std::min(block, groups - first);
        const std::ptrdiff_t b = bounds[first] * ss;  // groups of one length follow each other
        for (const auto &f : plan.of(sum_pair)) fused_sums<L, F64Pair>(advanced(f, first), b, count, ss);
        for (const auto &f : plan.of(sum_one)) fused_sums<L, double>(advanced(f, first), b, count, ss);
        for (const auto &f : plan.of(extremum_pair)) {
            const FusedField g = advanced(f, first);
            if (f.max_a && f.max_b)
                fused_extremum_pairs<L, true, true>(g, b, count, ss);
            else if (f.max_a)
                fused_extremum_pairs<L, true, false>(g, b, count, ss);
            else if (f.max_b)
                fused_extremum_pairs<L, false, true>(g, b, count, ss);
            else
                fused_extremum_pairs<L, false, false>(g, b, count, ss);
        }
        for (const auto &f : plan.of(extremum_one)) {
            if (f.max_a)
                fused_extrema<L, true>(advanced(f, first), b, count, ss);
            else
                fused_extrema<L, false>(advanced(f, first), b, count, ss);
        }
        switch (packed.count) {
            case 2: packed_copy_rows<L, 2>(packed, first, b, count, ss); continue;
            case 3: packed_copy_rows<L, 3>(packed, first, b, count, ss); continue;
            case 4: packed_copy_rows<L, 4>(packed, first, b, count, ss); continue;
            default: break;
        }
        for (const auto &f : plan.of(copy_first)) fused_copies<L>(advanced(f, first), b, count, ss, 0);
        for (const auto &f : plan.of(copy_last)) fused_copies<L>(advanced(f, first), b, count, ss, (L - 1) * ss);
    }
}

// How many leading groups the walk by length took (0 when it does not apply); the rest go the general way.
std::size_t fused_run(const std::vector<FieldJob> &jobs, const std::vector<std::ptrdiff_t> &partner,
                      const std::int64_t *bounds, std::size_t groups,
                      std::int64_t bars_per_run, bool uniform) {
    const std::int64_t length = bounds[1] - bounds[0];
    if (length < fused_min_length || length > fused_max_length || !fusable(jobs)) return 0;
    if (!uniform) {
        // every group but the last of that length: two at a time, without an early exit
        using I64Pair = std::int64_t __attribute__((vector_size(16)));
        I64Pair differ{0, 0};
        std::size_t k = 1;
        const char *at = reinterpret_cast<const char *>(bounds);
        for (; k + 2 < groups; k += 2) {
            const auto row = static_cast<std::ptrdiff_t>(k * sizeof *bounds);
            differ |= (load<I64Pair>(at + row + 8) - load<I64Pair>(at + row)) ^ length;
        }
        for (; k + 1 < groups; ++k) differ[0] |= (bounds[k + 1] - bounds[k]) ^ length;
        if ((differ[0] | differ[1]) != 0) return 0;
    }
    const std::size_t run = bounds[groups] - bounds[groups - 1] == length ? groups : groups - 1;
    const FusedPlan plan = fused_plan(jobs, partner);
    const std::size_t block = static_cast<std::size_t>(std::max<std::int64_t>(1, bars_per_run / length));
    switch (length) {
        case 2: fused_groups<2>(plan, bounds, run, block); break;
        case 3: fused_groups<3>(plan, bounds, run, block); break;
        case 4: fused_groups<4>(plan, bounds, run, block); break;
        case 5: fused_groups<5>(plan, bounds, run, block); break;
        case 6: fused_groups<6>(plan, bounds, run, block); break;
        case 7: fused_groups<7>(plan, bounds, run, block); break;
        case 8: fused_groups<8>(plan, bounds, run, block); break;
        case 9: fused_groups<9>(plan, bounds, run, block); break;
        case 10: fused_groups<10>(plan, bounds, run, block); break;
        case 11: fused_groups<11>(plan, bounds, run, block); break;
        case 12: fused_groups<12>(plan, bounds, run, block); break;
        case 13: fused_groups<13>(plan, bounds, run, block); break;
        case 14: fused_groups<14>(plan, bounds, run, block); break;
        case 15: fused_groups<15>(plan, bounds, run, block); break;
        default: fused_groups<16>(plan, bounds, run, block); break;
    }
    return run;
}

}  // namespace

void aggregate(const FieldJob &job, const std::int64_t *bounds, std::size_t groups) {
    aggregate_range(job, bounds, groups);
}

void aggregate_all(const std::vector<FieldJob> &jobs, const std::int64_t *bounds, std::size_t groups,
                   bool uniform) {
    if (jobs.empty() || groups == 0) return;
    std::ptrdiff_t stride = 1;
    for (const auto &job : jobs) stride = std::max(stride, job.src_stride < 0 ? -job.src_stride : job.src_stride);
    // Runs of groups whose bars fit the first-level cache, so that every field of a record is read from it.
    const std::int64_t bars_per_run = std::max<std::int64_t>(1, 16384 / stride);
    // partner[i]: the job reduced together with job i (i's field first), -2 for a job taken by its partner
    std::vector<std::ptrdiff_t> partner(jobs.size(), -1);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        for (std::size_t j = 0; j < jobs.size() && partner[i] == -1; ++j) {
            if (j != i && partner[j] == -1 && pairs_with(jobs[i], jobs[j])) {
                partner[i] = static_cast<std::ptrdiff_t>(j);
                partner[j] = -2;
            }
        }
    }
    auto shifted = [](FieldJob job, std::size_t first) {
        job.dst += static_cast<std::ptrdiff_t>(first) * job.dst_stride;
        return job;
    };
    std::size_t first = fused_run(jobs, partner, bounds, groups, bars_per_run, uniform);
    while (first < groups) {
        std::size_t last = first + 1;
        while (last < groups && bounds[last + 1] - bounds[first] <= bars_per_run) ++last;
        // reductions read every record of the run, so the copies after them find their rows cached
        for (const bool copies : {false, true}) {
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                if ((jobs[i].agg == Agg::first || jobs[i].agg == Agg::last) != copies || partner[i] == -2) continue;
                const FieldJob job = shifted(jobs[i], first);
                if (partner[i] >= 0)
                    aggregate_pair(job, shifted(jobs[static_cast<std::size_t>(partner[i])], first), bounds + first,
                                   last - first);
                else
                    aggregate_range(job, bounds + first, last - first);
            }
        }
        first = last;
    }
}

}  // namespace bw::core
