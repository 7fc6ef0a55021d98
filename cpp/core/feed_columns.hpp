// The current trading day's bars of the Redis feed as rows of a bar array, and the loops of the bar and
// limit queries over them.
//
// A current-day bar array has only 8-byte columns (`datetime` an unsigned integer, the rest doubles), so a
// row is `ncols` cells of 8 bytes in column order: exactly the record layout of the packed array, which is
// then filled with one copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/datetime_numbers.hpp"

namespace bw::core::feed {

struct BarRows {
    std::size_t ncols = 0;
    std::vector<std::uint64_t> cells;          // row-major, ncols per row; doubles as their bit patterns
    std::vector<std::uint64_t> dates;          // date number of each row (datetime / 1000000)
    std::vector<std::int64_t> trading_dates;   // `trading_date` of each row (raw reads only)

    std::size_t rows() const { return dates.size(); }
    void clear() {
        ncols = 0;
        cells.clear();
        dates.clear();
        trading_dates.clear();
    }
};

// Which records of a raw bar list belong to the current trading day, and which keys become columns.
struct BarQuery {
    std::vector<std::string> columns;  // column names in order; one of them is "datetime"
    std::size_t datetime_column = 0;
    bool by_trading_date = false;      // futures: `trading_date` == bound; others: `datetime` >= bound
    std::int64_t bound = 0;
};

enum class ReadStatus : std::uint8_t {
    ok,
    unusual,  // something the dict reader must decide (its answer or error is the system's own)
};

// Parses raw bar records (each the UTF-8 JSON text of one object), keeps those of the current day and puts
// their columns into `out` (cleared first). Anything but the plain case gives `unusual`: invalid JSON, a
// record that is not an object, an integer of more than 18 digits anywhere (json.loads may refuse it), a
// filter key that is missing or not an integer, and for a kept record a missing column, a value that is not
// a number or null, a negative or huge `datetime`, or a `trading_date` that is missing or not an integer.
// JSON null becomes NaN; duplicate keys keep the last value. Values no column needs are only checked.
ReadStatus read_bar_records(const std::vector<std::string_view> &records, const BarQuery &query, BarRows &out);

// Ascending distinct values.
std::vector<std::uint64_t> distinct(const std::vector<std::uint64_t> &values);

// Removes the rows whose date is one of `dropped` (ascending), keeping the order of the others.
void drop_dates(BarRows &rows, const std::vector<std::uint64_t> &dropped);

struct ColumnCopy {
    std::size_t src_offset, dst_offset, size;
};

// Copies rows [first, first + n) of records of `src_itemsize` bytes into packed records of `dst_itemsize`,
// column by column.
void copy_columns(const std::byte *src, std::size_t src_itemsize, std::size_t first, std::size_t n,
                  const std::vector<ColumnCopy> &columns, std::byte *dst, std::size_t dst_itemsize);

// Groups values by value / divisor: the distinct keys (ascending) and each value's position among them.
struct KeyIndex {
    std::vector<std::uint64_t> keys;
    std::vector<std::uint32_t> index;
};
KeyIndex index_keys(const std::uint64_t *values, std::size_t n, std::uint64_t divisor);

// Date number (YYYYMMDD) of a count of days since 1970-01-01.
using core::date_number_of_days;

// Records of the limit layout: datetime (u8), low, open, high, volume, close, limit_up, limit_down (f8),
// each row's limits taken from its key's entries.
struct LimitInputs {
    const std::uint64_t *datetime;
    const double *low, *open, *high, *volume, *close;
};
void fill_limit_records(const LimitInputs &in, std::size_t n, const std::uint32_t *key_index,
                        const double *limit_up, const double *limit_down, std::byte *out);

}  // namespace bw::core::feed
