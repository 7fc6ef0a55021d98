// A strict JSON reader over UTF-8 bytes that hands what it reads to a handler (SAX style).
//
// It accepts exactly what Python's `json.loads(data.decode("utf-8"))` accepts, with its default settings
// (NaN, Infinity and -Infinity included, control characters in strings refused), and reports everything
// else as an error; it may refuse more than that on purpose (nesting deeper than `max_depth`) so that the
// caller can hand such rare documents to a slower reader. Invalid UTF-8 anywhere is an error.
//
// Handler, every call answering false to stop the parse:
//   null_value(), boolean(bool), integer(std::int64_t),
//   big_integer(std::string_view text)      an integer of more than 18 digits, sign included in `text`
//   floating(double)                         correctly rounded; overflow gives +-inf, underflow +-0
//   string(std::string_view, StringKind)     UTF-8 text, escapes already resolved
//   key(std::string_view, StringKind)        an object key, same form
//   begin_array(), end_array(std::size_t n)  n values were handed in between
//   begin_object(), end_object(std::size_t n)  n (key, value) pairs were handed in between, in order
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "core/utf8.hpp"

namespace bw::core::json {

enum class StringKind : std::uint8_t {
    ascii,       // every byte below 0x80
    utf8,        // valid UTF-8 with non-ASCII characters
    surrogates,  // holds lone surrogates from \u escapes, written as 3-byte sequences (Python's
                 // "surrogatepass" form); Python keeps such characters in its str
};

enum class Status : std::uint8_t {
    ok,
    syntax,        // not JSON (or invalid UTF-8 inside a string)
    too_deep,      // nesting beyond max_depth
    handler,       // the handler answered false
};

struct Result {
    Status status = Status::ok;
    std::size_t offset = 0;  // byte offset where the parse stopped
};

// A number that std::from_chars found out of range: the sign and magnitude of the text decide between
// infinity and zero, as correctly rounded conversion would.
double out_of_range_double(std::string_view text);

// A JSON number text (grammar already checked) to the nearest double.
inline double to_double(std::string_view text) {
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) return out_of_range_double(text);
    (void)ptr;
    return value;
}

namespace detail {

// 0: plain ASCII in a string, 1: '"', 2: '\\', 3: control character, 4: first byte of a multibyte sequence
// or any other byte >= 0x80.
struct ByteClasses {
    std::uint8_t c[256];
    constexpr ByteClasses() : c() {
        for (int i = 0; i < 256; ++i) c[i] = i < 0x20 ? 3 : (i >= 0x80 ? 4 : 0);
        c[static_cast<unsigned char>('"')] = 1;
        c[static_cast<unsigned char>('\\')] = 2;
    }
};
inline constexpr ByteClasses byte_classes{};

inline bool is_ws(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

inline int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

inline void append_utf8(std::string &out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {  // lone surrogates land here too, in the "surrogatepass" form
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace detail

// One parse of one document. `scratch` holds strings with escapes; keep it between parses to reuse its
// memory. Recursion is bounded by max_depth, so the C stack stays small whatever the input.
template <class Handler>
class Parser {
  public:
    Parser(std::string_view text, Handler &handler, std::string &scratch, std::size_t max_depth)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), h_(handler), scratch_(scratch),
          max_depth_(max_depth) {}

    Result run() {
        skip_ws();
        if (!value(0)) return {status_, offset()};
        skip_ws();
        if (p_ != end_) return {Status::syntax, offset()};
        return {Status::ok, offset()};
    }

  private:
    std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

    bool fail(Status s) {
        status_ = s;
        return false;
    }
    bool handled(bool ok) { return ok || fail(Status::handler); }

    void skip_ws() {
        while (p_ != end_ && detail::is_ws(*p_)) ++p_;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return fail(Status::syntax);
        p_ += word.size();
        return true;
    }

    bool value(std::size_t depth) {
        if (p_ == end_) return fail(Status::syntax);
        switch (*p_) {
            case '"': return string(false);
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case 'n': return literal("null") && handled(h_.null_value());
            case 't': return literal("true") && handled(h_.boolean(true));
            case 'f': return literal("false") && handled(h_.boolean(false));
            case 'N': return literal("NaN") && handled(h_.floating(std::numeric_limits<double>::quiet_NaN()));
            case 'I':
                return literal("Infinity") && handled(h_.floating(std::numeric_limits<double>::infinity()));
            case '-':
                if (p_ + 1 != end_ && p_[1] == 'I')
                    return literal("-Infinity") && handled(h_.floating(-std::numeric_limits<double>::infinity()));
                return number();
            default:
                if (*p_ >= '0' && *p_ <= '9') return number();
                return fail(Status::syntax);
        }
    }

    bool array(std::size_t depth) {
        if (depth > max_depth_) return fail(Status::too_deep);
        ++p_;
        if (!handled(h_.begin_array())) return false;
        skip_ws();
        std::size_t n = 0;
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return handled(h_.end_array(0));
        }
        for (;;) {
            if (!value(depth)) return false;
            ++n;
            skip_ws();
            if (p_ == end_) return fail(Status::syntax);
            if (*p_ == ',') {
                ++p_;
                skip_ws();
                continue;
            }
            if (*p_ == ']') {
                ++p_;
                return handled(h_.end_array(n));
            }
            return fail(Status::syntax);
        }
    }

    bool object(std::size_t depth) {
        if (depth > max_depth_) return fail(Status::too_deep);
        ++p_;
        if (!handled(h_.begin_object())) return false;
        skip_ws();
        std::size_t n = 0;
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return handled(h_.end_object(0));
        }
        for (;;) {
            if (p_ == end_ || *p_ != '"') return fail(Status::syntax);
            if (!string(true)) return false;
            skip_ws();
            if (p_ == end_ || *p_ != ':') return fail(Status::syntax);
            ++p_;
            skip_ws();
            if (!value(depth)) return false;
            ++n;
            skip_ws();
            if (p_ == end_) return fail(Status::syntax);
            if (*p_ == ',') {
                ++p_;
                skip_ws();
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                return handled(h_.end_object(n));
            }
            return fail(Status::syntax);
        }
    }

    bool emit_string(bool is_key, std::string_view text, StringKind kind) {
        return handled(is_key ? h_.key(text, kind) : h_.string(text, kind));
    }

    // p_ at the opening quote.
    bool string(bool is_key) {
        const char *start = ++p_;
        bool non_ascii = false;
        // Fast scan: no escapes, so the text can be handed over in place.
        while (p_ != end_) {
            const auto b = static_cast<unsigned char>(*p_);
            switch (detail::byte_classes.c[b]) {
                case 0: ++p_; continue;
                case 1: {
                    std::string_view text(start, static_cast<std::size_t>(p_ - start));
                    ++p_;
                    return emit_string(is_key, text, non_ascii ? StringKind::utf8 : StringKind::ascii);
                }
                case 2: return escaped_string(is_key, start, non_ascii);
                case 3: return fail(Status::syntax);
                default: {
                    const std::size_t len = core::utf8_sequence(reinterpret_cast<const unsigned char *>(p_),
                                                                  reinterpret_cast<const unsigned char *>(end_));
                    if (len == 0) return fail(Status::syntax);
                    p_ += len;
                    non_ascii = true;
                }
            }
        }
        return fail(Status::syntax);
    }

    // Slow path from the first backslash on; text before it is copied into scratch.
    bool escaped_string(bool is_key, const char *start, bool non_ascii) {
        std::string &out = scratch_;
        out.assign(start, static_cast<std::size_t>(p_ - start));
        bool surrogates = false;
        while (p_ != end_) {
            const auto b = static_cast<unsigned char>(*p_);
            switch (detail::byte_classes.c[b]) {
                case 0: out.push_back(*p_++); continue;
                case 1: {
                    ++p_;
                    const StringKind kind =
                        surrogates ? StringKind::surrogates : (non_ascii ? StringKind::utf8 : StringKind::ascii);
                    return emit_string(is_key, std::string_view(out), kind);
                }
                case 2: {
                    if (end_ - p_ < 2) return fail(Status::syntax);
                    const char e = p_[1];
                    p_ += 2;
                    switch (e) {
                        case '"': out.push_back('"'); break;
                        case '\\': out.push_back('\\'); break;
                        case '/': out.push_back('/'); break;
                        case 'b': out.push_back('\b'); break;
                        case 'f': out.push_back('\f'); break;
                        case 'n': out.push_back('\n'); break;
                        case 'r': out.push_back('\r'); break;
                        case 't': out.push_back('\t'); break;
                        case 'u': {
                            std::uint32_t cp = 0;
                            if (!hex4(p_, cp)) return fail(Status::syntax);
                            p_ += 4;
                            if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                                std::uint32_t low = 0;
                                if (!hex4(p_ + 2, low)) return fail(Status::syntax);
                                if (low >= 0xDC00 && low <= 0xDFFF) {
                                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                                    p_ += 6;
                                }
                            }
                            if (cp >= 0xD800 && cp <= 0xDFFF) surrogates = true;
                            if (cp >= 0x80) non_ascii = true;
                            detail::append_utf8(out, cp);
                            break;
                        }
                        default: return fail(Status::syntax);
                    }
                    continue;
                }
                case 3: return fail(Status::syntax);
                default: {
                    const std::size_t len = core::utf8_sequence(reinterpret_cast<const unsigned char *>(p_),
                                                                  reinterpret_cast<const unsigned char *>(end_));
                    if (len == 0) return fail(Status::syntax);
                    out.append(p_, len);
                    p_ += len;
                    non_ascii = true;
                }
            }
        }
        return fail(Status::syntax);
    }

    bool hex4(const char *q, std::uint32_t &cp) {
        if (end_ - q < 4) return false;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = detail::hex_value(q[i]);
            if (d < 0) return false;
            v = (v << 4) | static_cast<std::uint32_t>(d);
        }
        cp = v;
        return true;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
    bool number() {
        const char *start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail(Status::syntax);
        // Digits of integer and fraction parts, while they fit: enough for the exact fast paths below.
        std::uint64_t mantissa = 0;
        int ndigits = 0;
        if (*p_ == '0') {
            ++p_;
            ndigits = 1;
        } else {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
                if (ndigits < 19) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p_ - '0');
                ++ndigits;
                ++p_;
            }
        }
        const int int_digits = ndigits;
        bool is_float = false;
        // A '.' or an exponent mark without digits after it ends the number before it, as Python's reader
        // does; what follows is then an error of the enclosing value.
        if (p_ != end_ && *p_ == '.' && end_ - p_ >= 2 && p_[1] >= '0' && p_[1] <= '9') {
            ++p_;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
                if (ndigits < 19) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p_ - '0');
                ++ndigits;
                ++p_;
            }
            is_float = true;
        }
        int exponent = 0;
        bool exponent_small = true;
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            const char *q = p_ + 1;
            bool exp_negative = false;
            if (q != end_ && (*q == '+' || *q == '-')) exp_negative = *q++ == '-';
            if (q != end_ && *q >= '0' && *q <= '9') {
                while (q != end_ && *q >= '0' && *q <= '9') {
                    if (exponent < 10000) exponent = exponent * 10 + (*q - '0');
                    else exponent_small = false;
                    ++q;
                }
                if (exp_negative) exponent = -exponent;
                p_ = q;
                is_float = true;
            }
        }
        const std::string_view text(start, static_cast<std::size_t>(p_ - start));
        if (!is_float) {
            if (int_digits > 18) return handled(h_.big_integer(text));
            const auto v = static_cast<std::int64_t>(mantissa);
            return handled(h_.integer(negative ? -v : v));
        }
        // Clinger's fast path: a mantissa of at most 15 digits and a power of ten up to 1e22 are both exact
        // doubles, so one multiplication or division rounds correctly.
        const int scale = exponent - (ndigits - int_digits);
        if (ndigits <= 15 && exponent_small && scale >= -22 && scale <= 22) {
            static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
            double v = static_cast<double>(mantissa);
            v = scale < 0 ? v / powers[-scale] : v * powers[scale];
            return handled(h_.floating(negative ? -v : v));
        }
        return handled(h_.floating(to_double(text)));
    }

    const char *begin_;
    const char *p_;
    const char *end_;
    Handler &h_;
    std::string &scratch_;
    std::size_t max_depth_;
    Status status_ = Status::ok;
};

template <class Handler>
Result parse(std::string_view text, Handler &handler, std::string &scratch, std::size_t max_depth) {
    return Parser<Handler>(text, handler, scratch, max_depth).run();
}

}  // namespace bw::core::json
