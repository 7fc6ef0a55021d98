/*
 * Converts strided numeric columns and computes per-day figures from bar rows. A runtime element
 * type is turned into a C++ type by with_type once per column call, so the inner loops of the
 * conversions run on fixed types. convert_records writes fields in place, while fill_records
 * builds whole records in a staging block and copies them out. For an algo window, window_figures
 * reduces the rows to one DayFigures per day, and pack_algo_records joins these, by position, with
 * dates and vwap values supplied by the caller. Threads share the input read-only and write
 * separate rows or days.
 */
#include "core/depot_columns.hpp"

#include "core/datetime_numbers.hpp"
#include "core/depot_workers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <type_traits>

namespace bw::core::depot {

namespace {

// Goes through memcpy because a field of a packed record may sit at an address not aligned for T,
// where a direct read through a T pointer would be undefined.
template <class T>
inline T load(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <class T>
inline void store(char *p, T v) {
    std::memcpy(p, &v, sizeof(T));
}

// Calls f(T{}) with the C++ type of a column's elements.
template <class F>
decltype(auto) with_type(Num t, F &&f) {
    // Every branch must return the same type, since decltype(auto) deduces one for the whole
    // function. f8 leaves the switch and shares the final return.
    switch (t) {
        case Num::u1: return f(std::uint8_t{});
        case Num::u2: return f(std::uint16_t{});
        case Num::u4: return f(std::uint32_t{});
        case Num::u8: return f(std::uint64_t{});
        case Num::i1: return f(std::int8_t{});
        case Num::i2: return f(std::int16_t{});
        case Num::i4: return f(std::int32_t{});
        case Num::i8: return f(std::int64_t{});
        case Num::f4: return f(float{});
        case Num::f8: break;
    }
    return f(double{});
}

}  // namespace

std::optional<Num> num_of(char byteorder, char kind, int itemsize) {
    // Only '>' is refused; any other byte order character is taken as little-endian or as not
    // mattering.
    if (byteorder == '>') return std::nullopt;
    if (kind == 'f') {
        if (itemsize == 4) return Num::f4;
        if (itemsize == 8) return Num::f8;
        return std::nullopt;
    }
    if (kind == 'u' || kind == 'i') {
        const bool u = kind == 'u';
        switch (itemsize) {
            case 1: return u ? Num::u1 : Num::i1;
            case 2: return u ? Num::u2 : Num::i2;
            case 4: return u ? Num::u4 : Num::i4;
            case 8: return u ? Num::u8 : Num::i8;
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

std::size_t size_of(Num type) {
    return with_type(type, [](auto v) { return sizeof v; });
}

void copy_convert(const Column &src, const OutColumn &dst, std::size_t n) {
    // The two nested calls settle source and destination type before the loop, so each pair of
    // types gets its own loop with no type test per element.
    with_type(src.type, [&](auto s) {
        using S = decltype(s);
        with_type(dst.type, [&](auto d) {
            using D = decltype(d);
            const char *p = src.base;
            char *q = dst.base;
            const std::ptrdiff_t ps = src.stride, qs = dst.stride;  // locals: stores cannot alias them
            for (std::size_t i = 0; i < n; ++i, p += ps, q += qs) store<D>(q, static_cast<D>(load<S>(p)));
        });
    });
}

void divide_convert(const Column &src, std::int64_t scale, const OutColumn &dst, std::size_t n) {
    with_type(src.type, [&](auto s) {
        using S = decltype(s);
        // float32 divided by a Python integer stays float32 in NumPy; everything else divides as float64
        using Q = std::conditional_t<std::is_same_v<S, float>, float, double>;
        // The division is done in Q before the cast to the destination: an integer 12345 with
        // scale 100 gives 123.45 as a double, which an integer destination then truncates to 123.
        const Q divisor = static_cast<Q>(scale);
        with_type(dst.type, [&](auto d) {
            using D = decltype(d);
            const char *p = src.base;
            char *q = dst.base;
            const std::ptrdiff_t ps = src.stride, qs = dst.stride;
            for (std::size_t i = 0; i < n; ++i, p += ps, q += qs)
                store<D>(q, static_cast<D>(static_cast<Q>(load<S>(p)) / divisor));
        });
    });
}

void convert_records(const std::vector<FieldJob> &jobs, std::size_t n) {
    constexpr std::size_t block = 128;
    for (std::size_t start = 0; start < n; start += block) {
        // The last block may be shorter: 130 rows run as 128 and 2.
        const std::size_t len = std::min(block, n - start);
        for (const FieldJob &j : jobs) {
            const auto at = static_cast<std::ptrdiff_t>(start);
            // Both columns are moved to the block's first row, so the conversion loops can count
            // from 0.
            const Column src{j.src.base + at * j.src.stride, j.src.stride, j.src.type};
            const OutColumn dst{j.dst.base + at * j.dst.stride, j.dst.stride, j.dst.type};
            // x / 1 is x exactly in float arithmetic: a plain conversion gives the same bits
            if (j.scale == 0 || j.scale == 1)
                copy_convert(src, dst, len);
            else
                divide_convert(src, j.scale, dst, len);
        }
    }
}

namespace {

// Builds rows [from, to) in a small buffer and copies each finished block to out. The buffer
// starts zeroed and whole records are copied, so a byte that no job covers would overwrite the
// output with zero; this is why the jobs must cover the record completely.
void fill_rows(const std::vector<FieldJob> &jobs, std::size_t from, std::size_t to, char *out,
               std::size_t record_size) {
    constexpr std::size_t block = 32;
    std::vector<char> staging(block * record_size);
    char *buf = staging.data();
    for (std::size_t start = from; start < to; start += block) {
        const std::size_t len = std::min(block, to - start);
        const auto at = static_cast<std::ptrdiff_t>(start);
        for (const FieldJob &j : jobs) {
            const Column src{j.src.base + at * j.src.stride, j.src.stride, j.src.type};
            // j.dst.base - out is the field's offset within the record, so a field at out + 4 is
            // staged at buf + 4. Rows in the buffer lie record_size apart, just as in the output.
            const OutColumn dst{buf + (j.dst.base - out), static_cast<std::ptrdiff_t>(record_size), j.dst.type};
            if (j.scale == 0 || j.scale == 1)
                copy_convert(src, dst, len);
            else
                divide_convert(src, j.scale, dst, len);
        }
        std::memcpy(out + start * record_size, buf, len * record_size);
    }
}

}  // namespace

void fill_records(const std::vector<FieldJob> &jobs, std::size_t n, char *out, std::size_t record_size) {
    // Outputs under 512 KiB stay on the calling thread.
    if (n * record_size < (std::size_t{512} << 10)) {
        fill_rows(jobs, 0, n, out, record_size);
        return;
    }
    // one core's memory traffic bounds the copy: kept helper threads share it, in parts of 64 KB or more
    const std::size_t parts = std::min<std::size_t>(16, n * record_size / (std::size_t{64} << 10));
    // Each part ends where the next begins, so no row is skipped or written twice. For 20000
    // records of 28 bytes, 560000 bytes make 8 parts of 2500 rows.
    run_parts(parts, 3, [&](std::size_t i) { fill_rows(jobs, n * i / parts, n * (i + 1) / parts, out, record_size); });
}

std::int64_t int_at(const Column &c, std::size_t i) {
    return with_type(c.type, [&](auto s) -> std::int64_t {
        using S = decltype(s);
        return static_cast<std::int64_t>(load<S>(c.base + static_cast<std::ptrdiff_t>(i) * c.stride));
    });
}

double double_at(const Column &c, std::size_t i) {
    return with_type(c.type, [&](auto s) -> double {
        using S = decltype(s);
        return static_cast<double>(load<S>(c.base + static_cast<std::ptrdiff_t>(i) * c.stride));
    });
}

// Positions before lo hold values below key, and those from hi on hold values not below it. For
// 10, 20, 20, 30 and key 20, hi drops to 2 and then 1, lo rises to 1, and 1 is returned. An empty
// column gives 0, and a key above all values gives n.
std::size_t lower_bound(const Column &c, std::size_t n, std::int64_t key) {
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (int_at(c, mid) < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// The order of additions is part of the result, because floating-point rounding depends on it.
// Regrouping these loops can change the last bits of a sum.
double pairwise_sum(const double *a, std::size_t n) {
    if (n < 8) {
        // Starting from -0.0 keeps the sign of a sum of negative zeros, which 0.0 would lose. An
        // empty array therefore gives -0.0; figures() adds 0.0 to its sums, which turns that into
        // plain zero.
        double res = -0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        // Eight running sums take every eighth value each. With n = 20 this loop stops at 16, and
        // the last four values are added one by one after the eight sums are joined.
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    // Keeps the left part a multiple of 8: n = 200 is cut into 96 and 104, not 100 and 100.
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

namespace {

// The figures of every kept day, with the element types of the columns fixed at compile time (DT the
// datetime, V the five value columns) or read through their runtime types (Generic).
struct Generic {};

template <class T>
struct Reader {
    static double value(const Column &c, std::size_t i) {
        return static_cast<double>(load<T>(c.base + static_cast<std::ptrdiff_t>(i) * c.stride));
    }
    static std::int64_t integer(const Column &c, std::size_t i) {
        return static_cast<std::int64_t>(load<T>(c.base + static_cast<std::ptrdiff_t>(i) * c.stride));
    }
};
// The fallback looks up the column type again for each value, which is slower but handles every
// Num.
template <>
struct Reader<Generic> {
    static double value(const Column &c, std::size_t i) { return double_at(c, i); }
    static std::int64_t integer(const Column &c, std::size_t i) { return int_at(c, i); }
};

// Fills out[k] for days k_from to k_to - 1. k counts from the first day of the whole input, so
// threads given separate ranges can share one out array. The entries must come in with their
// default values, as f.any is tested before it is set.
template <class DT, class V>
void figures(const AlgoInput &in, std::size_t k_from, std::size_t k_to, DayFigures *out) {
    const std::size_t days = in.day_dates.size();
    const std::int64_t end_row = in.first_row + static_cast<std::int64_t>(in.n_rows);
    std::vector<double> turnover, volume, close;
    turnover.reserve(512);
    volume.reserve(512);
    close.reserve(512);
    // The minutes are used as HHMM and scaled to HHMMSS: 930 becomes 93000, so on 20240102 the
    // window opens at 20240102093000. With end_min 1500, a bar at 15:00:00 counts and one at
    // 15:00:30 does not.
    const std::int64_t lo_offset = in.start_min * 100, hi_offset = in.end_min * 100;
    for (std::size_t k = k_from; k < k_to; ++k) {
        const std::int64_t lo = std::max(in.day_lines[k], in.first_row);
        // A day ends where the next begins, the last one at the end of the rows. Both limits are
        // clipped to the rows given, so a day wholly outside them has an empty loop and keeps any
        // == false.
        const std::int64_t hi = std::min(k + 1 < days ? in.day_lines[k + 1] : end_row, end_row);
        turnover.clear();
        volume.clear();
        close.clear();
        std::size_t counted = 0;
        bool flat = true;
        double first_high = 0;
        DayFigures &f = out[k];
        for (std::int64_t r = lo; r < hi; ++r) {
            const std::size_t i = static_cast<std::size_t>(r - in.first_row);
            const std::int64_t dt = Reader<DT>::integer(in.datetime, i);
            // Cuts off the six time digits to get midnight of the bar's own date, which need not
            // equal day_dates[k].
            const std::int64_t day = floor_div(dt, 1000000) * 1000000;
            if (dt < day + lo_offset || dt > day + hi_offset) continue;
            const double t = Reader<V>::value(in.turnover, i), v = Reader<V>::value(in.volume, i);
            const double c = Reader<V>::value(in.close, i);
            const double h = Reader<V>::value(in.high, i), l = Reader<V>::value(in.low, i);
            // NaN becomes 0 rather than being dropped, so the later values keep their places in
            // the pairwise sum.
            turnover.push_back(std::isnan(t) ? 0.0 : t);
            volume.push_back(std::isnan(v) ? 0.0 : v);
            close.push_back(std::isnan(c) ? 0.0 : c);
            // Counts real closes only: 10, NaN and 12 sum to 22 and are divided by 2, giving 11.
            counted += std::isnan(c) ? 0 : 1;
            // Must come before any is set, as it picks out the first window bar.
            if (!f.any) first_high = h;
            f.any = true;
            // A NaN high or low makes the comparison false, so such a day is not flat.
            flat = flat && h == l && h == first_high;
        }
        if (!f.any) continue;
        f.flat = flat;
        f.flat_price = first_high;
        // a reduction starts from the identity 0.0
        f.turnover = 0.0 + pairwise_sum(turnover.data(), turnover.size());
        f.volume = 0.0 + pairwise_sum(volume.data(), volume.size());
        // If every close in the window is NaN, this is 0.0 / 0 and twap becomes NaN.
        f.twap = (0.0 + pairwise_sum(close.data(), close.size())) / static_cast<double>(counted);
    }
}

// Days are independent: years of bars are cut into runs of days, one per thread.
template <class DT, class V>
std::vector<DayFigures> all_figures(const AlgoInput &in) {
    const std::size_t days = in.day_dates.size();
    std::vector<DayFigures> out(days);
    constexpr std::size_t rows_per_thread = 50000;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // A second thread needs at least 100000 rows and two days; with fewer, or with no days at all,
    // the calling thread does everything.
    const std::size_t threads = std::min({cores, std::size_t{4}, days, in.n_rows / rows_per_thread});
    if (threads < 2) {
        figures<DT, V>(in, 0, days, out.data());
        return out;
    }
    std::vector<std::thread> workers;
    for (std::size_t t = 1; t < threads; ++t)
        workers.emplace_back([&, t] { figures<DT, V>(in, days * t / threads, days * (t + 1) / threads, out.data()); });
    // The calling thread takes the first run of days, the share of t = 0.
    figures<DT, V>(in, 0, days / threads, out.data());
    for (std::thread &w : workers) w.join();
    return out;
}

}  // namespace

std::vector<DayFigures> window_figures(const AlgoInput &in) {
    // The fixed-type versions apply only when all five value columns are f8 and the datetime is a
    // 64-bit integer. One column of another type sends the whole input through Generic.
    const bool f8 = in.close.type == Num::f8 && in.volume.type == Num::f8 && in.turnover.type == Num::f8 &&
                    in.high.type == Num::f8 && in.low.type == Num::f8;
    if (f8 && in.datetime.type == Num::u8) return all_figures<std::uint64_t, double>(in);
    if (f8 && in.datetime.type == Num::i8) return all_figures<std::int64_t, double>(in);
    return all_figures<Generic, Generic>(in);
}

// dates and vwap must have at least as many entries as days, since all are read at the same k.
// When a position is returned, the records before it have already been written to out and those
// from it on have not.
std::ptrdiff_t pack_algo_records(const std::vector<std::int64_t> &dates, const std::vector<DayFigures> &days,
                                 const std::vector<double> &vwap, AlgoRecord *out) {
    const double nan = std::nan("");
    for (std::size_t k = 0; k < days.size(); ++k) {
        const DayFigures &f = days[k];
        AlgoRecord r;
        r.date = static_cast<std::uint32_t>(dates[k]);
        if (f.any) {
            // 2^64 is exactly representable; anything at or above it, negative or NaN cannot be stored
            if (!(f.volume >= 0.0 && f.volume < 18446744073709551616.0)) return static_cast<std::ptrdiff_t>(k);
            r.vwap = vwap[k];
            r.twap = f.twap;
            // The cast drops a fraction: 12.9 is stored as 12.
            r.volume = static_cast<std::uint64_t>(f.volume);
        } else {
            r.vwap = nan;
            r.twap = nan;
            r.volume = 0;
        }
        std::memcpy(out + k, &r, sizeof r);
    }
    return -1;
}

void date_time_numbers(const std::int64_t *values, std::size_t n, std::int64_t unit_per_second,
                       std::uint32_t *dates, double *times) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t v = values[i];
        // Floor division keeps times before 1970 on the right day. For -1 in milliseconds, secs is
        // -1 and sub is 999, so the day is -1 and the time of day 86399 seconds: 19691231 and
        // 235959999.
        const std::int64_t secs = floor_div(v, unit_per_second);
        const std::int64_t sub = v - secs * unit_per_second;  // in [0, unit_per_second)
        // Finer units are divided down, so nanoseconds below a microsecond are dropped; coarser
        // ones are multiplied up. unit_per_second has to be positive, and a power of ten keeps
        // both divisions exact.
        const std::int64_t microsecond = unit_per_second >= 1000000 ? sub / (unit_per_second / 1000000)
                                                                    : sub * (1000000 / unit_per_second);
        const std::int64_t days = floor_div(secs, 86400);
        const std::int64_t tod = secs - days * 86400;
        dates[i] = static_cast<std::uint32_t>(date_number_of_days(days));
        // 34215 seconds are 9:30:15 and give 93015000.
        const std::int64_t whole = (tod / 3600) * 10000000 + ((tod / 60) % 60) * 100000 + (tod % 60) * 1000;
        // Microseconds are added as milliseconds with a fraction: 250500 adds 250.5, making
        // 93015250.5.
        times[i] = static_cast<double>(whole) + static_cast<double>(microsecond) / 1000.0;
    }
}

}  // namespace bw::core::depot
