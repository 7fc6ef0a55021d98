// Row loops of the service data source: date-time columns to datetime and date numbers, per-row trading
// days and their runs, and the copies that build bar arrays from frame columns and day pieces.
//
// Columns are a base pointer and a byte stride, so a column of a frame or a field of a record array is
// read in place. Date-times come as int64 counts of their own unit since the epoch (NumPy datetime64);
// they are first taken to microseconds, with floor division so that times before 1970 keep their day.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/datetime_numbers.hpp"

namespace bw::core {

constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000LL;

// microseconds = value * mul, or floor(value / div) for units finer than a microsecond
struct TimeUnit {
    std::int64_t mul = 1, div = 1;
};

// The unit of a datetime64 unit code ("D", "h", "m", "s", "ms", "us", "ns"); false for any other.
bool time_unit_of(const char *code, std::size_t size, TimeUnit &unit);

constexpr std::int64_t to_micros(std::int64_t v, TimeUnit u) {
    if (v == kNaT) return kNaT;
    return u.div == 1 ? v * u.mul : floor_div(v, u.div);
}

struct Column {
    const char *data = nullptr;
    std::ptrdiff_t stride = 0;

    const char *at(std::size_t i) const { return data + static_cast<std::ptrdiff_t>(i) * stride; }
};

struct OutColumn {
    char *data = nullptr;
    std::ptrdiff_t stride = 0;

    char *at(std::size_t i) const { return data + static_cast<std::ptrdiff_t>(i) * stride; }
};

// Microseconds of n date-times (NaT stays NaT).
void micros_of(Column src, std::size_t n, TimeUnit unit, std::int64_t *out);

// Datetime numbers YYYYMMDDHHMMSS (uint64) of rows `rows` (nullptr: 0..n-1) of a date-time column of
// microseconds; NaT gives 0.
void datetime_numbers(const std::int64_t *micros, const std::int64_t *rows, std::size_t n, OutColumn dst);

// Date numbers YYYYMMDD of microsecond date-times, times `factor`, as uint32 (`wide` false) or int64;
// NaT gives 0.
void date_numbers(const std::int64_t *micros, const std::int64_t *rows, std::size_t n, std::int64_t factor,
                  bool wide, OutColumn dst);

// Day counts since the epoch of microsecond date-times (NaT stays NaT).
void day_keys(const std::int64_t *micros, std::size_t n, std::int64_t *out);

// Bounds of the runs of equal keys: starts of each run followed by n. False when the keys are not in
// ascending order (then nothing is written).
bool run_bounds(const std::int64_t *keys, std::size_t n, std::vector<std::size_t> &bounds);

// Row order that sorts the keys ascending and keeps equal keys in their order.
void stable_order(const std::int64_t *keys, std::size_t n, std::vector<std::int64_t> &order);

// Copies `itemsize` bytes of rows `rows` (nullptr: 0..n-1) of a column into consecutive slots of `dst`.
void gather(Column src, const std::int64_t *rows, std::size_t n, std::size_t itemsize, OutColumn dst);

// Positions in the ascending `values` of each of `wanted` (nullptr: no position when absent: -1).
void find_sorted(const std::int64_t *values, std::size_t n, const std::int64_t *wanted, std::size_t m,
                 std::int64_t *positions);

// True when the values rise strictly (no NaT).
bool strictly_ascending(const std::int64_t *values, std::size_t n);

// One field of a record copy: bytes of a source record to a place in a destination record.
struct FieldCopy {
    std::size_t src_offset, dst_offset, size;
};

// Records [first, first + n) of a record buffer, field by field, into consecutive destination records.
void copy_records(const char *src, std::ptrdiff_t src_stride, std::size_t first, std::size_t n,
                  const std::vector<FieldCopy> &fields, char *dst, std::ptrdiff_t dst_stride);

}  // namespace bw::core
