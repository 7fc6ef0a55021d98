// Pieces of the paper-trading clocks that need no Python: the tick trading-hours text, the trading-period
// and closing-auction tests on a tick's time of day, and the redaction of secrets from texts the clocks log.
//
// Trading hours text: ranges joined by ","; a range is "HH:MM-HH:MM"; a range whose start is later than
// its end crosses midnight and becomes two periods, (start, 23:59) then (00:00, end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/datetime_numbers.hpp"

namespace bw::core {

// A time of day as microseconds since midnight.
using DayMicros = std::int64_t;

constexpr DayMicros day_micros(std::int64_t hour, std::int64_t minute, std::int64_t second = 0,
                               std::int64_t microsecond = 0) {
    return ((hour * 60 + minute) * 60 + second) * 1000000 + microsecond;
}

struct ClockTime {
    int hour = 0;
    int minute = 0;
    constexpr DayMicros micros() const { return day_micros(hour, minute); }
};

struct TradingPeriod {
    ClockTime start;
    ClockTime end;
};

// Reads a trading-hours text as Python's int() reads each field of ASCII text (blanks around a field, a
// sign and single underscores between digits are accepted); `read_field`, when given, reads each field
// instead (the caller's way for other text: int() also takes other digits and blanks). Throws
// std::invalid_argument, with the text Python would give, for an empty field, a range of other than four
// numbers or an hour or minute out of range.
using FieldReader = std::int64_t (*)(std::string_view field);
std::vector<TradingPeriod> parse_tick_trading_hours(std::string_view text, FieldReader read_field = nullptr);

// True when the time of day lies in one of the periods, both bounds included.
bool in_trading_periods(DayMicros t, const std::vector<TradingPeriod> &periods);

// Stocks of the two exchanges ignore ticks of the closing call auction, 14:57:00 to 15:00:00 inclusive.
bool is_exchange_stock(std::string_view order_book_id);
constexpr bool in_closing_auction(DayMicros t) { return t >= day_micros(14, 57) && t <= day_micros(15, 0); }

// The fields that the engine's convert_ms_int_to_datetime reads from a millisecond datetime number: without
// its last three digits it is a datetime number or, below 10^8, a date number that stands for its
// midnight. False when 64-bit arithmetic cannot follow the engine's (the caller asks the engine then).
bool engine_ms_fields(std::int64_t value, DateTimeFields &out);

// `text` with every occurrence of each non-empty secret replaced by "***" (longest secrets first, so a
// secret that contains another is hidden whole).
std::string redact(std::string text, std::vector<std::string> secrets);

}  // namespace bw::core

// --- order periods and tick age of the tick-level price board and order validator ---------------------

namespace bw::core {

// Stock orders of the two exchanges are taken in the continuous auction only: 09:30 to 11:30 and 13:00 to
// 15:00, ends excluded; Shenzhen stops taking them at 14:47 (14:47 to 15:00, both included). Ids of other
// exchanges are never refused.
bool refuses_stock_order(std::string_view order_book_id, DayMicros t);

// A naive date-time as microseconds on one line (days counted from 1970-01-01, proleptic Gregorian), so
// that two of them subtract exactly as datetime's own subtraction does.
constexpr std::int64_t timeline_micros(std::int64_t year, std::int64_t month, std::int64_t day, DayMicros t) {
    return days_from_civil(year, month, day) * day_micros(24, 0) + t;
}

// A held tick serves while it is at most 5 seconds old; one stamped after the clock serves too.
constexpr DayMicros tick_fresh_for = day_micros(0, 0, 5);
constexpr bool tick_is_fresh(std::int64_t now, std::int64_t stamped) { return now - stamped <= tick_fresh_for; }

}  // namespace bw::core
