/*
 * Takes packed decimal numbers apart with floor division and remainder, and checks fields against
 * the Gregorian calendar. The two split functions accept any number and report nothing: a negative
 * or oversized one simply gives fields out of range, so valid_date_time has to pass before the
 * fields are used as a date.
 */
#include "core/datetime_numbers.hpp"

namespace bw::core {

DateTimeFields split_date_time(std::int64_t date, std::int64_t time) {
    DateTimeFields f;
    f.year = floor_div(date, 10000);
    std::int64_t rest = floor_mod(date, 10000);
    f.month = floor_div(rest, 100);
    f.day = floor_mod(rest, 100);
    f.hour = floor_div(time, 10000000);
    rest = floor_mod(time, 10000000);
    f.minute = floor_div(rest, 100000);
    rest = floor_mod(rest, 100000);
    f.second = floor_div(rest, 1000);
    // The last three digits are milliseconds: time 93015250 splits into 9, 30, 15 and 250, stored
    // as 250000 microseconds.
    f.microsecond = floor_mod(rest, 1000) * 1000;
    return f;
}

DateTimeFields split_ms_datetime(std::int64_t value) {
    DateTimeFields f;
    f.year = floor_div(value, 10000000000000LL);
    std::int64_t rest = floor_mod(value, 10000000000000LL);
    f.month = floor_div(rest, 100000000000LL);
    rest = floor_mod(rest, 100000000000LL);
    f.day = floor_div(rest, 1000000000LL);
    rest = floor_mod(rest, 1000000000LL);
    f.hour = floor_div(rest, 10000000LL);
    rest = floor_mod(rest, 10000000LL);
    f.minute = floor_div(rest, 100000LL);
    rest = floor_mod(rest, 100000LL);
    f.second = floor_div(rest, 1000);
    f.microsecond = floor_mod(rest, 1000) * 1000;
    return f;
}

bool valid_date_time(const DateTimeFields &f) {
    // The month must be checked before it indexes days[] below.
    if (f.year < 1 || f.year > 9999 || f.month < 1 || f.month > 12 || f.day < 1) return false;
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Century years are leap only when divisible by 400: 2000 is, 1900 is not.
    const bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
    const std::int64_t month_days = days[f.month - 1] + ((f.month == 2 && leap) ? 1 : 0);
    if (f.day > month_days) return false;
    return f.hour >= 0 && f.hour < 24 && f.minute >= 0 && f.minute < 60 && f.second >= 0 && f.second < 60 &&
           f.microsecond >= 0 && f.microsecond < 1000000;
}

}  // namespace bw::core
