// The sink's formatter: "%d" (int), "%x" (uintptr_t), "%%"; anything else
// is copied as it stands. Writes at most `capacity` bytes and answers how
// many; a line that does not fit is cut, never overrun.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace logsink {

constexpr std::size_t kLineLimit = 1023;

inline std::size_t format_line(char* out, std::size_t capacity, const char* format, va_list args) {
    std::size_t n = 0;
    auto put = [&](char c) {
        if (n < capacity) out[n++] = c;
    };
    auto put_digits = [&](std::uintmax_t value, unsigned base) {
        char digits[24];
        int count = 0;
        do {
            const unsigned d = static_cast<unsigned>(value % base);
            digits[count++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
            value /= base;
        } while (value != 0);
        while (count > 0) put(digits[--count]);
    };
    for (const char* f = format; *f != '\0'; ++f) {
        if (*f != '%' || (f[1] != 'd' && f[1] != 'x' && f[1] != '%')) {
            put(*f);
            continue;
        }
        ++f;
        if (*f == '%') {
            put('%');
        } else if (*f == 'd') {
            const int value = va_arg(args, int);
            if (value < 0) put('-');
            // Negate in unsigned arithmetic so INT_MIN prints correctly.
            put_digits(value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value), 10);
        } else {
            put_digits(va_arg(args, std::uintptr_t), 16);
        }
    }
    return n;
}

}  // namespace logsink
