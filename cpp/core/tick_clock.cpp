/*
 * Turns trading-hours text into periods and tests times of day against them, splits millisecond
 * datetime numbers into calendar fields, decides when a stock order is refused, and masks secrets
 * in text. Parsing goes piece by piece: each field passes through the reader, then clock_time
 * checks its range, and the resulting periods are what in_trading_periods later searches.
 * Malformed hours text throws, while the datetime split reports failure by its return value. No
 * state is kept between calls.
 */
#include "core/tick_clock.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace bw::core {

namespace {

// The ASCII characters that Python's int() takes as white space (str.isspace() also takes \x1c-\x1f).
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

[[noreturn]] void bad_literal(std::string_view field) {
    throw std::invalid_argument("invalid literal for int() with base 10: '" + std::string(field) + "'");
}

// One field as Python's int(field) reads it.
std::int64_t parse_int(std::string_view field) {
    std::size_t b = 0, e = field.size();
    while (b < e && is_space(field[b])) ++b;
    while (e > b && is_space(field[e - 1])) --e;
    // Blanks are trimmed before the sign is read, so " -5 " is accepted but "- 5" fails on its
    // inner blank.
    std::size_t i = b;
    bool negative = false;
    if (i < e && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    if (i == e) bad_literal(field);
    // Once the value reaches 10^12 further digits are checked but no longer added, so it stays
    // below 10^13 and cannot overflow.
    std::int64_t value = 0;
    bool last_digit = false;
    for (; i < e; ++i) {
        const char c = field[i];
        if (c >= '0' && c <= '9') {
            // an hour or a minute: anything this long is out of range anyway
            if (value < 1000000000000LL) value = value * 10 + (c - '0');
            last_digit = true;
        } else if (c == '_' && last_digit && i + 1 < e) {
            // Clearing the flag makes a second underscore in a row fail, so "1_0" reads as 10
            // while "1__0", "_1" and "1_" are refused.
            last_digit = false;
        } else {
            bad_literal(field);
        }
    }
    if (!last_digit) bad_literal(field);
    return negative ? -value : value;
}

// The range is checked on the 64-bit values, before they are narrowed to int. 24:00 is refused.
ClockTime clock_time(std::int64_t hour, std::int64_t minute) {
    if (hour < 0 || hour > 23) throw std::invalid_argument("hour must be in 0..23");
    if (minute < 0 || minute > 59) throw std::invalid_argument("minute must be in 0..59");
    return {static_cast<int>(hour), static_cast<int>(minute)};
}

}  // namespace

std::vector<TradingPeriod> parse_tick_trading_hours(std::string_view text, FieldReader read_field) {
    if (read_field == nullptr) read_field = parse_int;
    std::vector<TradingPeriod> periods;
    // "-" counts as ":", so every range is four ":"-separated fields
    std::size_t pos = 0;
    for (;;) {
        const std::size_t comma = text.find(',', pos);
        const std::string_view piece = text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos);
        std::int64_t fields[4] = {0, 0, 0, 0};
        std::size_t count = 0, start = 0;
        for (;;) {
            std::size_t sep = start;
            while (sep < piece.size() && piece[sep] != ':' && piece[sep] != '-') ++sep;
            const std::int64_t v = read_field(piece.substr(start, sep - start));
            // Fields past the fourth are still read, though not stored, so a bad literal among
            // them is reported ahead of the wrong count.
            if (count < 4) fields[count] = v;
            ++count;
            if (sep >= piece.size()) break;
            start = sep + 1;
        }
        if (count < 4)
            throw std::invalid_argument("not enough values to unpack (expected 4, got " + std::to_string(count) +
                                        ")");
        if (count > 4) throw std::invalid_argument("too many values to unpack (expected 4)");
        const ClockTime s = clock_time(fields[0], fields[1]);
        const ClockTime e = clock_time(fields[2], fields[3]);
        // Equal start and end stay one period, which holds that single instant.
        if (s.micros() > e.micros()) {
            periods.push_back({s, {23, 59}});
            periods.push_back({{0, 0}, e});
        } else {
            periods.push_back({s, e});
        }
        if (comma == std::string_view::npos) break;
        // After a trailing comma this equals the text's length, so the next piece is empty and
        // goes to the reader as an empty field.
        pos = comma + 1;
    }
    return periods;
}

bool in_trading_periods(DayMicros t, const std::vector<TradingPeriod> &periods) {
    for (const TradingPeriod &p : periods)
        if (t >= p.start.micros() && t <= p.end.micros()) return true;
    return false;
}

bool is_exchange_stock(std::string_view id) { return id.ends_with(".XSHE") || id.ends_with(".XSHG"); }

bool engine_ms_fields(std::int64_t value, DateTimeFields &out) {
    // Floor division keeps the millisecond part in 0..999 for negative values too.
    std::int64_t dt = floor_div(value, 1000);
    const std::int64_t ms = floor_mod(value, 1000);
    if (dt < 100000000) {
        // Below this bound the multiplication by 10^6 would overflow.
        if (dt < INT64_MIN / 1000000) return false;
        dt *= 1000000;
    }
    // For 20240105093015250, dt is 20240105093015 and ms is 250; date becomes 20240105 and time
    // 93015, giving 9, 30, 15 and 250000 microseconds. Fields are not range-checked, so true does
    // not mean that the date exists.
    const std::int64_t date = floor_div(dt, 1000000), time = floor_mod(dt, 1000000);
    out.year = floor_div(date, 10000);
    const std::int64_t month_day = floor_mod(date, 10000);
    out.month = floor_div(month_day, 100);
    out.day = floor_mod(month_day, 100);
    out.hour = floor_div(time, 10000);
    const std::int64_t minute_second = floor_mod(time, 10000);
    out.minute = floor_div(minute_second, 100);
    out.second = floor_mod(minute_second, 100);
    out.microsecond = ms * 1000;
    return true;
}

std::string redact(std::string text, std::vector<std::string> secrets) {
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    for (const std::string &secret : secrets) {
        // An empty secret matches at every position, so the loop below would insert asterisks
        // without end.
        if (secret.empty()) continue;
        // The search resumes after the three asterisks just written; otherwise a secret such as
        // "*" would match its own replacement forever.
        for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
            text.replace(pos, secret.size(), "***");
    }
    return text;
}

}  // namespace bw::core

// --- order periods of the tick-level order validator ------------------------------------------------------

namespace bw::core {

bool refuses_stock_order(std::string_view order_book_id, DayMicros t) {
    if (!is_exchange_stock(order_book_id)) return false;
    const bool morning = t >= day_micros(9, 30) && t < day_micros(11, 30);
    const bool afternoon = t >= day_micros(13, 0) && t < day_micros(15, 0);
    // Exactly 11:30 and exactly 15:00 are already refused here, for both suffixes.
    if (!morning && !afternoon) return true;
    return order_book_id.ends_with(".XSHE") && t >= day_micros(14, 47) && t <= day_micros(15, 0);
}

}  // namespace bw::core
