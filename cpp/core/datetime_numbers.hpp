// Date, time and datetime numbers of the feed and the bar arrays, taken apart with integer arithmetic.
//
//   date number           YYYYMMDD
//   time number           HHMMSSmmm
//   datetime number       YYYYMMDDHHMMSS
//   millisecond datetime  YYYYMMDDHHMMSSmmm
//
// Splits use floor division, as the Python code that reads these numbers does, so that odd inputs give
// the same (out of range) fields and fail in the same place: when a calendar date-time is built.
#pragma once

#include <cstdint>

namespace bw::core {

struct DateTimeFields {
    std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, microsecond = 0;
};

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
// From the truncated remainder: `a - floor_div(a, b) * b` overflows near the ends of the range.
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
    const std::int64_t r = a % b;
    return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

// A date number and a time number (HHMMSSmmm).
DateTimeFields split_date_time(std::int64_t date, std::int64_t time);

// A millisecond datetime number (YYYYMMDDHHMMSSmmm).
DateTimeFields split_ms_datetime(std::int64_t value);

// Hour * 60 + minute of the time of day of a datetime number; the date and the seconds are ignored.
constexpr std::int64_t clock_minute(std::uint64_t datetime_number) {
    const std::uint64_t x = datetime_number % 1000000u;
    return static_cast<std::int64_t>((x / 10000u) * 60u + (x % 10000u) / 100u);
}

// True when the fields name an existing calendar date and a valid time of day.
bool valid_date_time(const DateTimeFields &f);

}  // namespace bw::core

namespace bw::core {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (exact for every int64 day count that
// fits a year in int64).
constexpr std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The date number YYYYMMDD of a day count since 1970-01-01.
constexpr std::int64_t date_number_of_days(std::int64_t days) {
    days += 719468;
    const std::int64_t era = floor_div(days, 146097);
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    return ((yoe + era * 400 + (m <= 2)) * 100 + m) * 100 + d;
}

}  // namespace bw::core
