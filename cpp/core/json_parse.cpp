#include "core/json_parse.hpp"

#include <cstdint>
#include <limits>

namespace bw::core::json {

double out_of_range_double(std::string_view text) {
    // Decimal exponent of the leading significant digit: positive means the value overflowed, otherwise it
    // underflowed. Far from zero either way, so the exponent may saturate without changing the answer.
    const bool negative = !text.empty() && text.front() == '-';
    std::size_t i = negative ? 1 : 0;
    std::int64_t lead = 0;  // position of the first nonzero digit relative to the decimal point
    bool seen = false;
    std::int64_t int_digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (seen || text[i] != '0') {
            if (!seen) seen = true;
            ++int_digits;
        }
    }
    if (seen) {
        lead = int_digits;
    } else if (i < text.size() && text[i] == '.') {
        std::int64_t zeros = 0;
        for (++i; i < text.size() && text[i] == '0'; ++i) ++zeros;
        lead = -zeros;
    }
    while (i < text.size() && text[i] != 'e' && text[i] != 'E') ++i;
    std::int64_t exponent = 0;
    if (i < text.size()) {
        ++i;
        bool exp_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
        for (; i < text.size(); ++i) {
            if (exponent < 1000000000) exponent = exponent * 10 + (text[i] - '0');
        }
        if (exp_negative) exponent = -exponent;
    }
    const double magnitude = (lead + exponent > 0) ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

}  // namespace bw::core::json
