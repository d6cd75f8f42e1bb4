// The sink's formatter: "%d" (int), "%x" (uintptr_t), "%%"; anything else
// is copied as it stands. Writes at most `capacity` bytes and answers how
// many; a line that does not fit is cut, never overrun.
//
// It runs on every log call, inside fault handlers too: no allocation, no
// locale, no division for "%x", and one bounds test per byte written.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace logsink {

constexpr std::size_t kLineLimit = 1023;

inline std::size_t format_line(char* out, std::size_t capacity, const char* format, va_list args) {
    char* p = out;
    char* const limit = out + capacity;
    for (const char* f = format; *f != '\0' && p != limit; ++f) {
        const char c = *f;
        if (c != '%' || (f[1] != 'd' && f[1] != 'x' && f[1] != '%')) {
            *p++ = c;
            continue;
        }
        const char conversion = *++f;
        if (conversion == '%') {
            *p++ = '%';
            continue;
        }
        // Digits are built backwards at the end of `digits`, then copied.
        char digits[3 * sizeof(std::uintptr_t) + 2];
        char* const digits_end = digits + sizeof digits;
        char* d = digits_end;
        if (conversion == 'd') {
            const int value = va_arg(args, int);
            // Negate in unsigned arithmetic so INT_MIN prints correctly.
            unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
            do {
                *--d = static_cast<char>('0' + magnitude % 10);
                magnitude /= 10;
            } while (magnitude != 0);
            if (value < 0) *--d = '-';
        } else {
            std::uintptr_t value = va_arg(args, std::uintptr_t);
            do {
                *--d = "0123456789abcdef"[value & 15];
                value >>= 4;
            } while (value != 0);
        }
        while (d != digits_end && p != limit) *p++ = *d++;
    }
    return static_cast<std::size_t>(p - out);
}

}  // namespace logsink
