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
//   begin_array(), end_array(std::size_t n)  the array held n values
//   begin_object(), end_object(std::size_t n)  the object held n (key, value) pairs, handed in order
//
// A handler may also have `bool wants_value()`, asked before each array item and after each object key:
// false makes the reader check that value (it must still be one json.loads takes) without handing anything
// of it over and without converting numbers or strings, which is several times cheaper. A checked value may
// end the parse with Status::unchecked where json.loads would decide by a setting of the interpreter: an
// integer of more than 18 digits (sys.get_int_max_str_digits()).
//
// And `bool checks_rest(std::string_view &key)`, asked after each value of an object: true makes the reader
// check the object's remaining members in one tight pass, handing nothing over, until its closing brace
// (then end_object) or until a member whose key is `key` or has an escape (then the members go on as
// usual from there); an empty `key` watches none.
#pragma once

#include <bit>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "core/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    unchecked,     // a value the handler did not want holds an integer of more than 18 digits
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

inline bool is_ws(char ch) {
    // one compare for most bytes: whitespace is at or below ' '
    return static_cast<unsigned char>(ch) <= ' ' &&
           ((1ull << static_cast<unsigned char>(ch)) & ((1ull << ' ') | (1ull << '\t') | (1ull << '\n') | (1ull << '\r')));
}

inline bool is_digit(char ch) { return static_cast<unsigned char>(ch - '0') < 10; }

// The first byte at or after p that is not a decimal digit, or end. Eight bytes at a time: a byte is a digit
// when its high nibble is 3 and stays 3 after adding 6; a carry out of a non-digit byte may flag bytes
// above it, never below.
inline const char *digits_end(const char *p, const char *end) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t nibbles = 0xF0F0F0F0F0F0F0F0ull, threes = 0x3030303030303030ull,
                                sixes = 0x0606060606060606ull;
        while (end - p >= 8) {
            std::uint64_t v;
            std::memcpy(&v, p, 8);
            const std::uint64_t other = ((v & nibbles) ^ threes) | (((v + sixes) & nibbles) ^ threes);
            if (other != 0) return p + (std::countr_zero(other) >> 3);
            p += 8;
        }
    }
    while (p != end && is_digit(*p)) ++p;
    return p;
}

// v * 10^n + the value of the n decimal digits at p (all digits; wraps beyond 19 digits in all, which callers
// refuse by the count). Eight at a time, as one word in three multiplications, then one by one.
inline std::uint64_t accumulate_digits(std::uint64_t v, const char *p, std::size_t n) {
    if constexpr (std::endian::native == std::endian::little) {
        for (; n >= 8; n -= 8, p += 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            w = ((w & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
            w = ((w & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
            w = ((w & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
            v = v * 100000000u + w;
        }
    }
    for (; n > 0; --n) v = v * 10 + static_cast<std::uint64_t>(*p++ - '0');
    return v;
}

// The first byte at or after p that is not plain string text ('"', '\\', a control character or a byte
// >= 0x80), or end. Eight bytes at a time: a byte is flagged when it equals '"' or '\\' (its xor is 0),
// is below 0x20, or has the high bit; a borrow may flag bytes above a flagged one, never below, so the
// lowest flag is exact.
inline const char *plain_text_end(const char *p, const char *end) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
        while (end - p >= 8) {
            std::uint64_t v;
            std::memcpy(&v, p, 8);
            const std::uint64_t quote = v ^ (ones * '"'), backslash = v ^ (ones * '\\');
            const std::uint64_t flags = ((quote - ones) | (backslash - ones) | (v - ones * 0x20) | v) & high;
            if (flags != 0) return p + (std::countr_zero(flags) >> 3);
            p += 8;
        }
    }
    while (p != end && byte_classes.c[static_cast<unsigned char>(*p)] == 0) ++p;
    return p;
}

// a[0, n) == b[0, n) for n of at least sizeof(Word): the first and the last word, which may overlap.
template <class Word>
inline bool same_ends(const char *a, const char *b, std::size_t n) {
    Word a0, a1, b0, b1;
    std::memcpy(&a0, a, sizeof(Word));
    std::memcpy(&b0, b, sizeof(Word));
    std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
    std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// a[0, n) == b[0, n) for n < 16, without a call.
inline bool same_short(const char *a, const char *b, std::size_t n) {
    if (n >= 8) return same_ends<std::uint64_t>(a, b, n);
    if (n >= 4) return same_ends<std::uint32_t>(a, b, n);
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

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
    static constexpr bool kSelective = requires(Handler &h) { { h.wants_value() } -> std::convertible_to<bool>; };
    static constexpr bool kChecksRest =
        requires(Handler &h, std::string_view &key) { { h.checks_rest(key) } -> std::convertible_to<bool>; };

    std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

    bool fail(Status s) {
        status_ = s;
        return false;
    }
    bool handled(bool ok) { return ok || fail(Status::handler); }

    void skip_ws() {
        while (p_ != end_ && detail::is_ws(*p_)) ++p_;
    }

    // p_ past whitespace onto `ch`, which must be there. Most documents put none or one space before it.
    bool expect(char ch) {
        if (p_ != end_ && *p_ == ch) return true;
        skip_ws();
        return p_ != end_ && *p_ == ch;
    }

    // After a separator: most documents put none or one space there.
    void skip_ws_after_separator() {
        if (p_ != end_ && *p_ == ' ') ++p_;
        if (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ') skip_ws();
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
            case '"': return string<false>();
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

    // The next value: handed over, or only checked when the handler does not want it.
    bool member(std::size_t depth) {
        if constexpr (kSelective) {
            if (!h_.wants_value()) return skip_value(depth);
        }
        return value(depth);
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
            if (!member(depth)) return false;
            ++n;
            if (expect(',')) {
                ++p_;
                skip_ws_after_separator();
                continue;
            }
            if (p_ != end_ && *p_ == ']') {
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
            if (!string<true>()) return false;
            if (!expect(':')) return fail(Status::syntax);
            ++p_;
            skip_ws_after_separator();
            if (!member(depth)) return false;
            ++n;
            if constexpr (kChecksRest) {
                std::string_view watched;
                if (h_.checks_rest(watched)) {
                    switch (check_rest(depth, watched, n)) {
                        case Rest::failed: return false;
                        case Rest::closed: return handled(h_.end_object(n));
                        case Rest::watched: break;  // p_ at the comma before that member
                    }
                }
            }
            if (expect(',')) {
                ++p_;
                skip_ws_after_separator();
                continue;
            }
            if (p_ != end_ && *p_ == '}') {
                ++p_;
                return handled(h_.end_object(n));
            }
            return fail(Status::syntax);
        }
    }

    enum class Rest : std::uint8_t { failed, closed, watched };

    // The members after a value, checked as skip_object() checks them and counted in n. Stops past the
    // closing brace, or at the comma before a key that is `watched` or may read as it once its escapes are
    // resolved.
    Rest check_rest(std::size_t depth, std::string_view watched, std::size_t &n) {
        for (;;) {
            if (plain_number_member(watched)) {
                ++n;
                continue;
            }
            if (!expect(',')) {
                if (p_ != end_ && *p_ == '}') {
                    ++p_;
                    return Rest::closed;
                }
                fail(Status::syntax);
                return Rest::failed;
            }
            const char *comma = p_++;
            skip_ws_after_separator();
            if (p_ == end_ || *p_ != '"') {
                fail(Status::syntax);
                return Rest::failed;
            }
            const char *key = p_ + 1;
            // most keys are plain text: what stops the scan is their closing quote
            const char *q = detail::plain_text_end(key, end_);
            bool escaped = false;
            if (q != end_ && *q == '"') {
                p_ = q + 1;
            } else if (!skip_string(&escaped)) {
                return Rest::failed;
            }
            if (!watched.empty() &&
                (escaped || std::string_view(key, static_cast<std::size_t>(p_ - 1 - key)) == watched)) {
                p_ = comma;
                return Rest::watched;
            }
            if (!expect(':')) {
                fail(Status::syntax);
                return Rest::failed;
            }
            ++p_;
            skip_ws_after_separator();
            if (!skip_value(depth)) return Rest::failed;
            ++n;
        }
    }

    // A member as writers mostly put it, `, "key": 12.5` (json.dumps' separators, a key of plain text that is
    // not `watched`, a number without exponent that json.loads takes whatever the interpreter's settings),
    // checked in one straight pass: true and p_ past it. Anything else answers false with p_ unmoved, for the
    // general way to check or refuse.
    bool plain_number_member(std::string_view watched) {
#if defined(__SSE2__)
        // the common member in two 16-byte looks, one at the key and one at the number; what does not fit
        // them (a key of 16 bytes or more, a number of 16 characters or more, the end near) goes the long way
        if (end_ - p_ >= 40) {
            if (p_[0] != ',' || p_[1] != ' ' || p_[2] != '"') return false;
            const char *key = p_ + 3;
            const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key));
            // '"', '\\', and below 0x20 as a signed byte: control characters and every byte >= 0x80
            const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(k, _mm_set1_epi8('"')), _mm_cmpeq_epi8(k, _mm_set1_epi8('\\'))),
                             _mm_cmplt_epi8(k, _mm_set1_epi8(0x20)))));
            const unsigned key_length = static_cast<unsigned>(std::countr_zero(stops | 0x10000u));
            if (key_length < 16) {
                const char *q = key + key_length;
                if (q[0] != '"' || q[1] != ':' || q[2] != ' ') return false;
                if (!watched.empty() && key_length == watched.size() && detail::same_short(key, watched.data(), key_length))
                    return false;
                const char *d = q + 3 + (q[3] == '-');
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d));
                const unsigned digits = static_cast<unsigned>(_mm_movemask_epi8(
                    _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)))));
                const unsigned others = ~digits & 0xFFFFu;
                const unsigned int_length = static_cast<unsigned>(std::countr_zero(others | 0x10000u));
                if (int_length == 0 || (d[0] == '0' && int_length > 1)) return false;
                if (int_length < 16) {
                    unsigned length = int_length;
                    if (d[length] == '.') {
                        const unsigned after = others & ~((2u << length) - 1u);  // non-digits past the point
                        if (after != 0) {
                            const unsigned frac_end = static_cast<unsigned>(std::countr_zero(after));
                            if (frac_end == length + 1) return false;
                            length = frac_end;
                        } else {
                            length = 16;  // the fraction runs on: the long way
                        }
                    }
                    if (length < 16) {
                        if (d[length] == 'e' || d[length] == 'E') return false;
                        p_ = d + length;
                        return true;
                    }
                }
            }
        }
#endif
        if (end_ - p_ < 3 || p_[0] != ',' || p_[1] != ' ' || p_[2] != '"') return false;
        const char *key = p_ + 3;
        const char *q = detail::plain_text_end(key, end_);
        if (end_ - q < 3 || q[0] != '"' || q[1] != ':' || q[2] != ' ') return false;
        if (!watched.empty() && std::string_view(key, static_cast<std::size_t>(q - key)) == watched) return false;
        const char *d = q + 3;
        if (d != end_ && *d == '-') ++d;
        const char *e = detail::digits_end(d, end_);
        if (e == d || (*d == '0' && e - d > 1)) return false;
        bool is_float = false;
        if (e != end_ && *e == '.') {
            const char *f = detail::digits_end(e + 1, end_);
            if (f == e + 1) return false;
            e = f;
            is_float = true;
        }
        if (e != end_ && (*e == 'e' || *e == 'E')) return false;
        if (!is_float && e - d > 18) return false;
        p_ = e;
        return true;
    }

    // ---- checking without events: the same grammar as above, nothing converted

    bool skip_value(std::size_t depth) {
        if (p_ == end_) return fail(Status::syntax);
        if (detail::is_digit(*p_)) return skip_number();
        switch (*p_) {
            case '"': return skip_string();
            case '{': return skip_object(depth + 1);
            case '[': return skip_array(depth + 1);
            case 'n': return literal("null");
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'N': return literal("NaN");
            case 'I': return literal("Infinity");
            case '-':
                if (p_ + 1 != end_ && p_[1] == 'I') return literal("-Infinity");
                return skip_number();
            default: return fail(Status::syntax);
        }
    }

    bool skip_array(std::size_t depth) {
        if (depth > max_depth_) return fail(Status::too_deep);
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            if (!skip_value(depth)) return false;
            if (expect(',')) {
                ++p_;
                skip_ws_after_separator();
                continue;
            }
            if (p_ != end_ && *p_ == ']') {
                ++p_;
                return true;
            }
            return fail(Status::syntax);
        }
    }

    bool skip_object(std::size_t depth) {
        if (depth > max_depth_) return fail(Status::too_deep);
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            if (p_ == end_ || *p_ != '"') return fail(Status::syntax);
            if (!skip_string()) return false;
            if (!expect(':')) return fail(Status::syntax);
            ++p_;
            skip_ws_after_separator();
            if (!skip_value(depth)) return false;
            if (expect(',')) {
                ++p_;
                skip_ws_after_separator();
                continue;
            }
            if (p_ != end_ && *p_ == '}') {
                ++p_;
                return true;
            }
            return fail(Status::syntax);
        }
    }

    // p_ at the opening quote. Escapes are checked as the reader resolves them: any \uXXXX is taken
    // (lone surrogates included), so pairs need no look at their neighbour. *escaped tells whether the
    // string held one.
    bool skip_string(bool *escaped = nullptr) {
        ++p_;
        for (;;) {
            p_ = detail::plain_text_end(p_, end_);
            if (p_ == end_) return fail(Status::syntax);
            switch (detail::byte_classes.c[static_cast<unsigned char>(*p_)]) {
                case 1: ++p_; return true;
                case 2: {
                    if (end_ - p_ < 2) return fail(Status::syntax);
                    if (escaped != nullptr) *escaped = true;
                    switch (p_[1]) {
                        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                            p_ += 2;
                            break;
                        case 'u': {
                            std::uint32_t cp = 0;
                            if (!hex4(p_ + 2, cp)) return fail(Status::syntax);
                            p_ += 6;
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
                    p_ += len;
                }
            }
        }
    }

    // What number() reads, without converting it.
    bool skip_number() {
        const char *q = p_ + (*p_ == '-');
        const char *e = detail::digits_end(q, end_);
        if (e == q || (*q == '0' && e - q > 1)) return fail(Status::syntax);
        const auto int_digits = e - q;
        bool is_float = false;
        if (e != end_ && *e == '.') {
            const char *f = detail::digits_end(e + 1, end_);
            if (f == e + 1) return fail(Status::syntax);
            e = f;
            is_float = true;
        }
        if (e != end_ && (*e == 'e' || *e == 'E')) {
            const char *x = e + 1;
            if (x != end_ && (*x == '+' || *x == '-')) ++x;
            const char *f = detail::digits_end(x, end_);
            if (f == x) return fail(Status::syntax);
            e = f;
            is_float = true;
        }
        p_ = e;
        if (!is_float && int_digits > 18) return fail(Status::unchecked);
        return true;
    }

    template <bool is_key>
    bool emit_string(std::string_view text, StringKind kind) {
        if constexpr (is_key) return handled(h_.key(text, kind));
        else return handled(h_.string(text, kind));
    }

    // p_ at the opening quote.
    template <bool is_key>
    bool string() {
        const char *start = ++p_;
        bool non_ascii = false;
        // Fast scan: no escapes, so the text can be handed over in place.
        for (;;) {
            p_ = detail::plain_text_end(p_, end_);
            if (p_ == end_) return fail(Status::syntax);
            switch (detail::byte_classes.c[static_cast<unsigned char>(*p_)]) {
                case 1: {
                    std::string_view text(start, static_cast<std::size_t>(p_ - start));
                    ++p_;
                    return emit_string<is_key>(text, non_ascii ? StringKind::utf8 : StringKind::ascii);
                }
                case 2: return escaped_string<is_key>(start, non_ascii);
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
    }

    // Slow path from the first backslash on; text before it is copied into scratch.
    template <bool is_key>
    bool escaped_string(const char *start, bool non_ascii) {
        std::string &out = scratch_;
        out.assign(start, static_cast<std::size_t>(p_ - start));
        bool surrogates = false;
        for (;;) {
            const char *run = p_;
            p_ = detail::plain_text_end(p_, end_);
            out.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_) return fail(Status::syntax);
            switch (detail::byte_classes.c[static_cast<unsigned char>(*p_)]) {
                case 1: {
                    ++p_;
                    const StringKind kind =
                        surrogates ? StringKind::surrogates : (non_ascii ? StringKind::utf8 : StringKind::ascii);
                    return emit_string<is_key>(std::string_view(out), kind);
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

    // The numbers of most documents: -?(0|[1-9][0-9]*)(\.[0-9]+)? of at most 19 digits, in one short pass that
    // also gathers the digits' value. Everything else (exponents, long or refused numbers) is left to
    // number_general(), from the start again.
    bool number() {
        const char *int_start = p_ + (*p_ == '-');
        const char *q = detail::digits_end(int_start, end_);
        const std::size_t int_digits = static_cast<std::size_t>(q - int_start);
        if (int_digits == 0 || int_digits > 18 || (*int_start == '0' && int_digits > 1)) return number_general();
        std::uint64_t mantissa = detail::accumulate_digits(0, int_start, int_digits);
        if (q == end_ || *q != '.') {
            if (q != end_ && (*q == 'e' || *q == 'E')) return number_general();
            const auto v = static_cast<std::int64_t>(mantissa);
            const bool negative = *p_ == '-';
            p_ = q;
            return handled(h_.integer(negative ? -v : v));
        }
        const char *frac_start = ++q;
        q = detail::digits_end(q, end_);
        const std::size_t frac_digits = static_cast<std::size_t>(q - frac_start);
        if (frac_digits == 0 || int_digits + frac_digits > 19) return number_general();
        mantissa = detail::accumulate_digits(mantissa, frac_start, frac_digits);
        if (mantissa > (std::uint64_t{1} << 53) || frac_digits > 22 || (q != end_ && (*q == 'e' || *q == 'E')))
            return number_general();
        // Clinger's fast path: the mantissa and the power of ten are exact doubles, so one division rounds
        // correctly.
        const double v = static_cast<double>(mantissa) / kPowersOfTen[frac_digits];
        const bool negative = *p_ == '-';
        p_ = q;
        return handled(h_.floating(negative ? -v : v));
    }

    static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                              1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? at p_, which then moves past it, in one pass that also
    // gathers the digits' value. What Python's reader would leave for the enclosing value to refuse (a digit
    // after a leading zero, a '.' or an exponent mark without digits) is refused here: no value may be
    // followed by it.
    [[gnu::noinline]] bool number_general() {
        const char *start = p_;
        const bool negative = *p_ == '-';
        const char *q = p_ + negative;
        const char *int_start = q;
        std::uint64_t mantissa = 0;  // exact while there are at most 19 digits
        while (q != end_ && detail::is_digit(*q)) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*q++ - '0');
        const std::size_t int_digits = static_cast<std::size_t>(q - int_start);
        if (int_digits == 0 || (*int_start == '0' && int_digits > 1)) return fail(Status::syntax);
        std::size_t frac_digits = 0;
        bool is_float = false;
        if (q != end_ && *q == '.') {
            const char *frac_start = ++q;
            while (q != end_ && detail::is_digit(*q)) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*q++ - '0');
            frac_digits = static_cast<std::size_t>(q - frac_start);
            if (frac_digits == 0) return fail(Status::syntax);
            is_float = true;
        }
        int exponent = 0;  // saturates far beyond any exponent the fast path takes
        if (q != end_ && (*q == 'e' || *q == 'E')) {
            ++q;
            bool exp_negative = false;
            if (q != end_ && (*q == '+' || *q == '-')) exp_negative = *q++ == '-';
            const char *exp_start = q;
            for (; q != end_ && detail::is_digit(*q); ++q)
                if (exponent < 100000) exponent = exponent * 10 + (*q - '0');
            if (q == exp_start) return fail(Status::syntax);
            if (exp_negative) exponent = -exponent;
            is_float = true;
        }
        p_ = q;
        if (!is_float) {
            if (int_digits > 18) return handled(h_.big_integer(std::string_view(start, static_cast<std::size_t>(p_ - start))));
            const auto v = static_cast<std::int64_t>(mantissa);
            return handled(h_.integer(negative ? -v : v));
        }
        // Clinger's fast path: a mantissa up to 2^53 and a power of ten up to 1e22 are both exact doubles, so
        // one multiplication or division rounds correctly.
        if (int_digits + frac_digits <= 19 && mantissa <= (std::uint64_t{1} << 53)) {
            const int scale = exponent - static_cast<int>(frac_digits);
            if (scale >= -22 && scale <= 22) {
                double v = static_cast<double>(mantissa);
                v = scale < 0 ? v / kPowersOfTen[-scale] : v * kPowersOfTen[scale];
                return handled(h_.floating(negative ? -v : v));
            }
        }
        return handled(h_.floating(to_double(std::string_view(start, static_cast<std::size_t>(p_ - start)))));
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
