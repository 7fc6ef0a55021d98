// Strict UTF-8 as Python's decoder takes it: no overlong forms, no surrogates, nothing past U+10FFFF.
// The one validator of the package: the JSON reader checks its strings with it, the tick clock its payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bw::core {

// Length of the valid multibyte sequence at p (p[0] >= 0x80), 0 when it is invalid.
inline std::size_t utf8_sequence(const unsigned char *p, const unsigned char *end) {
    const std::size_t left = static_cast<std::size_t>(end - p);
    const unsigned char b0 = p[0];
    auto cont = [](unsigned char b) { return (b & 0xC0u) == 0x80u; };
    if (b0 >= 0xC2 && b0 <= 0xDF) return (left >= 2 && cont(p[1])) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3 || !cont(p[2])) return 0;
        const unsigned char b1 = p[1];
        if (b0 == 0xE0) return (b1 >= 0xA0 && b1 <= 0xBF) ? 3 : 0;
        if (b0 == 0xED) return (b1 >= 0x80 && b1 <= 0x9F) ? 3 : 0;
        return cont(b1) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4 || !cont(p[2]) || !cont(p[3])) return 0;
        const unsigned char b1 = p[1];
        if (b0 == 0xF0) return (b1 >= 0x90 && b1 <= 0xBF) ? 4 : 0;
        if (b0 == 0xF4) return (b1 >= 0x80 && b1 <= 0x8F) ? 4 : 0;
        return cont(b1) ? 4 : 0;
    }
    return 0;
}

inline bool valid_utf8(const char *data, std::size_t size) {
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    const unsigned char *end = p + size;
    while (p != end) {
        // feed records are ASCII: skip eight bytes at a time while no high bit is set
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (word & 0x8080808080808080ULL) break;
            p += 8;
        }
        if (p == end) break;
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const std::size_t len = utf8_sequence(p, end);
        if (len == 0) return false;
        p += len;
    }
    return true;
}

}  // namespace bw::core
