// Loops of the local data stores over HDF5 records: strided numeric columns of compound records, copied
// and converted between element types the way NumPy assigns them (C casts), tick scaling, and the per-day
// figures of an algo window.
//
// A column is a base pointer, a byte stride and a little-endian element type; the records it points into
// are owned by the caller (NumPy arrays read straight from the file's own compound type).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace bw::core::depot {

enum class Num : std::uint8_t { u1, u2, u4, u8, i1, i2, i4, i8, f4, f8 };

// The element type of a NumPy type text such as "<f8" or "|u1"; none for other types (big-endian, f2,
// complex...), which callers leave to NumPy.
std::optional<Num> num_of(char byteorder, char kind, int itemsize);
std::size_t size_of(Num type);

struct Column {
    const char *base = nullptr;
    std::ptrdiff_t stride = 0;
    Num type = Num::f8;
};

struct OutColumn {
    char *base = nullptr;
    std::ptrdiff_t stride = 0;
    Num type = Num::f8;
};

// dst[i] = src[i] converted as NumPy's unsafe cast does, for i < n.
void copy_convert(const Column &src, const OutColumn &dst, std::size_t n);

// dst[i] = src[i] / scale with NumPy's true division (float32 stays float32; integers divide as float64),
// then converted to dst's type.
void divide_convert(const Column &src, std::int64_t scale, const OutColumn &dst, std::size_t n);

// One field of a record build: src copied (scale 0) or divided by scale, converted to dst's type.
struct FieldJob {
    Column src;
    OutColumn dst;
    std::int64_t scale = 0;
};

// Runs the jobs over n rows a block of rows at a time, so that source and destination records stay in cache
// while every field is filled (one pass over the records, not one per field).
void convert_records(const std::vector<FieldJob> &jobs, std::size_t n);

// Fills n whole records of `record_size` bytes at `out` whose every byte belongs to the field of exactly one
// job (dst.base pointing into out's first record, dst.stride == record_size). Each record is written once,
// a few at a time from a small staging block; a large output is shared with the kept helper threads (one
// core's memory traffic bounds it: 1 MB takes 70 us to copy).
void fill_records(const std::vector<FieldJob> &jobs, std::size_t n, char *out, std::size_t record_size);

// Value i of an integer or float column as int64 (floats truncated).
std::int64_t int_at(const Column &c, std::size_t i);
double double_at(const Column &c, std::size_t i);

// The first position whose value is not less than `key` (bisect_left) in an ascending integer column.
std::size_t lower_bound(const Column &c, std::size_t n, std::int64_t key);

// NumPy's pairwise summation of doubles (the reduction `numpy.add.reduce` runs over a contiguous array).
double pairwise_sum(const double *a, std::size_t n);

// ---- algo window

struct AlgoInput {
    // kept days of the minute-bar day index: date numbers and first rows (absolute), ascending
    std::vector<std::int64_t> day_dates, day_lines;
    std::int64_t first_row = 0;  // absolute number of the first bar row given
    std::size_t n_rows = 0;
    Column datetime, close, volume, turnover, high, low;
    std::int64_t start_min = 0, end_min = 0;
};

struct DayFigures {
    bool any = false;        // a bar of the day lies in the window
    bool flat = false;       // every window bar has high == low, all at one price
    double flat_price = 0;   // the first window bar's high
    double turnover = 0;     // sums with NaN as 0
    double volume = 0;
    double twap = 0;         // mean close, NaN skipped
};

// Per kept day, in their order: each bar row belongs to the last day whose first row is at or before it;
// the window is taken on the bar's own calendar date, both ends included.
std::vector<DayFigures> window_figures(const AlgoInput &in);

#pragma pack(push, 1)
struct AlgoRecord {
    std::uint32_t date;
    double vwap;
    double twap;
    std::uint64_t volume;
};
#pragma pack(pop)
static_assert(sizeof(AlgoRecord) == 28);

// Packs the records; the volume of a day without window bars is 0. Returns the position of the first day
// whose volume sum cannot be stored as an unsigned 64-bit integer (negative, not finite, too large), or -1.
std::ptrdiff_t pack_algo_records(const std::vector<std::int64_t> &dates, const std::vector<DayFigures> &days,
                                 const std::vector<double> &vwap, AlgoRecord *out);

// ---- ticks

// Date numbers and time numbers (HHMMSSmmm plus the microseconds' fraction) of tz-naive datetime64 values
// in units of `unit_per_second` per second (1e9 for ns, 1e6 for us...).
void date_time_numbers(const std::int64_t *values, std::size_t n, std::int64_t unit_per_second,
                       std::uint32_t *dates, double *times);

}  // namespace bw::core::depot
