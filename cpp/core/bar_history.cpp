/*
 * Takes date-time columns to microseconds, derives calendar numbers and day keys from them, and
 * copies rows and record fields by byte stride. micros_of comes first, since datetime_numbers,
 * date_numbers and day_keys read its output. The keys can then go to run_bounds, or to
 * stable_order when they are out of order, whose result fits the `rows` argument of the other
 * loops. Nothing is kept between calls, and sizes and row indices are not checked, so callers must
 * pass valid ones.
 */
#include "core/bar_history.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string_view>

namespace bw::core {

// An unknown code returns false and leaves `unit` untouched. Case matters: "m" is minutes, "M" is
// refused.
bool time_unit_of(const char *code, std::size_t size, TimeUnit &unit) {
    const std::string_view c(code, size);
    if (c == "ns") unit = {1, 1000};
    else if (c == "us") unit = {1, 1};
    else if (c == "ms") unit = {1000, 1};
    else if (c == "s") unit = {1000000, 1};
    else if (c == "m") unit = {60LL * 1000000, 1};
    else if (c == "h") unit = {3600LL * 1000000, 1};
    else if (c == "D") unit = {kMicrosPerDay, 1};
    else return false;
    return true;
}

namespace {

template <std::int64_t Mul, std::int64_t Div>
void micros_fixed(Column src, std::size_t n, std::int64_t *out) {
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t v;
        std::memcpy(&v, src.at(i), sizeof v);
        // NaT is the smallest int64, so it is tested before the arithmetic, which would overflow
        // or turn it into an ordinary time. Flooring takes -1 ns to -1 us, not to 0.
        out[i] = v == kNaT ? kNaT : (Div == 1 ? v * Mul : floor_div(v, Div));
    }
}

}  // namespace

void micros_of(Column src, std::size_t n, TimeUnit unit, std::int64_t *out) {
    // the common units with constant factors: a division by a variable costs more than the rest of a row
    if (unit.mul == 1 && unit.div == 1000) return micros_fixed<1, 1000>(src, n, out);
    if (unit.mul == 1 && unit.div == 1) return micros_fixed<1, 1>(src, n, out);
    if (unit.mul == 1000 && unit.div == 1) return micros_fixed<1000, 1>(src, n, out);
    if (unit.mul == 1000000 && unit.div == 1) return micros_fixed<1000000, 1>(src, n, out);
    // Minutes, hours and days end up here.
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t v;
        std::memcpy(&v, src.at(i), sizeof v);
        out[i] = to_micros(v, unit);
    }
}

namespace {

// Neighbouring rows mostly share their day: the calendar split is redone only when the day changes.
struct DayCache {
    // No day count derived from microseconds reaches kNaT, so the first lookup always computes.
    std::int64_t day = kNaT, date = 0;

    std::int64_t date_of(std::int64_t d) {
        if (d != day) {
            day = d;
            date = date_number_of_days(d);
        }
        return date;
    }
};

}  // namespace

void datetime_numbers(const std::int64_t *micros, const std::int64_t *rows, std::size_t n, OutColumn dst) {
    // the day's start and its date part are kept while the rows stay in that day
    std::int64_t day_start = 0, day_end = 0;
    std::uint64_t date_part = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t us = micros[rows ? rows[i] : static_cast<std::int64_t>(i)];
        std::uint64_t number = 0;
        if (us != kNaT) {
            // The range starts empty (0 to 0), so the first valid row always fails this test and
            // fills the cache.
            if (us < day_start || us >= day_end) {
                const std::int64_t day = floor_div(us, kMicrosPerDay);
                day_start = day * kMicrosPerDay;
                day_end = day_start + kMicrosPerDay;
                // Leaves six digits for the time: 20240315 becomes 20240315000000.
                date_part = static_cast<std::uint64_t>(date_number_of_days(day)) * 1000000u;
            }
            // Drops fractions of a second. For example, 34215 s gives h 9, rest 1815, m 30 and 15
            // seconds, so 93015 is added.
            const auto sod = static_cast<std::uint32_t>(static_cast<std::uint64_t>(us - day_start) / 1000000u);
            const std::uint32_t h = sod / 3600u, rest = sod - h * 3600u, m = rest / 60u;
            number = date_part + h * 10000u + m * 100u + (rest - m * 60u);
        }
        std::memcpy(dst.at(i), &number, sizeof number);
    }
}

void date_numbers(const std::int64_t *micros, const std::int64_t *rows, std::size_t n, std::int64_t factor,
                  bool wide, OutColumn dst) {
    DayCache cache;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t us = micros[rows ? rows[i] : static_cast<std::int64_t>(i)];
        const std::int64_t number = us == kNaT ? 0 : cache.date_of(floor_div(us, kMicrosPerDay)) * factor;
        if (wide) {
            std::memcpy(dst.at(i), &number, sizeof number);
        } else {
            // Keeps the low 32 bits: 20240315 * 100 still fits, while a factor of 1000 needs
            // `wide`.
            const auto narrow = static_cast<std::uint32_t>(number);
            std::memcpy(dst.at(i), &narrow, sizeof narrow);
        }
    }
}

void day_keys(const std::int64_t *micros, std::size_t n, std::int64_t *out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = micros[i] == kNaT ? kNaT : floor_div(micros[i], kMicrosPerDay);
}

// Order is checked in full before `bounds` is cleared, so a refusal leaves it intact. Keys 5, 5, 7
// give 0, 2, 3; no keys give just 0. NaT keys form a run of their own at the front.
bool run_bounds(const std::int64_t *keys, std::size_t n, std::vector<std::size_t> &bounds) {
    for (std::size_t i = 1; i < n; ++i)
        if (keys[i] < keys[i - 1]) return false;
    bounds.clear();
    for (std::size_t i = 0; i < n; ++i)
        if (i == 0 || keys[i] != keys[i - 1]) bounds.push_back(i);
    bounds.push_back(n);
    return true;
}

void stable_order(const std::int64_t *keys, std::size_t n, std::vector<std::int64_t> &order) {
    order.resize(n);
    std::iota(order.begin(), order.end(), 0);
    // Sorts row indices, not keys: 7, 5, 7 gives 1, 0, 2.
    std::stable_sort(order.begin(), order.end(), [keys](std::int64_t a, std::int64_t b) { return keys[a] < keys[b]; });
}

void gather(Column src, const std::int64_t *rows, std::size_t n, std::size_t itemsize, OutColumn dst) {
    if (itemsize == 8) {
        for (std::size_t i = 0; i < n; ++i)
            std::memcpy(dst.at(i), src.at(rows ? static_cast<std::size_t>(rows[i]) : i), 8);
        return;
    }
    // Both sides are packed, so one block copy does; the buffers must not overlap.
    if (!rows && src.stride == static_cast<std::ptrdiff_t>(itemsize) && dst.stride == src.stride) {
        std::memcpy(dst.data, src.data, n * itemsize);
        return;
    }
    for (std::size_t i = 0; i < n; ++i)
        std::memcpy(dst.at(i), src.at(rows ? static_cast<std::size_t>(rows[i]) : i), itemsize);
}

void find_sorted(const std::int64_t *values, std::size_t n, const std::int64_t *wanted, std::size_t m,
                 std::int64_t *positions) {
    for (std::size_t i = 0; i < m; ++i) {
        // Needs ascending values; among duplicates the first position wins.
        const std::int64_t *p = std::lower_bound(values, values + n, wanted[i]);
        // The end test comes first, so nothing past the array is read. In 3, 5, 9, wanted 5 gives
        // 1 and 6 gives -1.
        positions[i] = (p != values + n && *p == wanted[i]) ? p - values : -1;
    }
}

// Equal neighbours fail; an empty array passes.
bool strictly_ascending(const std::int64_t *values, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (values[i] == kNaT || (i > 0 && values[i] <= values[i - 1])) return false;
    return true;
}

void copy_records(const char *src, std::ptrdiff_t src_stride, std::size_t first, std::size_t n,
                  const std::vector<FieldCopy> &fields, char *dst, std::ptrdiff_t dst_stride) {
    // The signed cast keeps a negative stride working.
    const char *s = src + static_cast<std::ptrdiff_t>(first) * src_stride;
    if (fields.size() == 1 && fields[0].size == 8) {
        const FieldCopy f = fields[0];
        for (std::size_t i = 0; i < n; ++i, s += src_stride, dst += dst_stride)
            std::memcpy(dst + f.dst_offset, s + f.src_offset, 8);
        return;
    }
    // Destination bytes that no field covers keep their old content.
    for (std::size_t i = 0; i < n; ++i, s += src_stride, dst += dst_stride)
        for (const FieldCopy &f : fields) std::memcpy(dst + f.dst_offset, s + f.src_offset, f.size);
}

}  // namespace bw::core
