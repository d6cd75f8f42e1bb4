// The sink's formatter: "%d" (int), "%x" (uintptr_t), "%%"; anything else
// is copied as it stands. Writes bytes [skip, skip + capacity) of the line
// at `out` and answers how many; a line that does not fit is cut, never
// overrun. With skip 0 that is the line's head, cut at the capacity; a
// sink that formats a long line in pieces asks for each piece in turn.
//
// It runs on every log call, inside fault handlers too: no allocation, no
// locale, and only the string functions that POSIX lists as safe in a
// signal handler (strlen, memchr, memcpy). Literal runs are found and copied
// whole; numbers are written in place.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace logsink {

constexpr std::size_t kLineLimit = 1023;

namespace detail {

// The digits of `value`, written at `out` in `count` bytes (its exact
// digit count). Written in place, not copied from a scratch buffer: a copy
// of bytes just stored one by one stalls on store forwarding.
inline void put_decimal(char* out, unsigned value, int count) {
    do {
        out[--count] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (count > 0);
}

inline int decimal_count(unsigned value) {
    int count = 1;
    while (value >= 10) {
        value /= 10;
        ++count;
    }
    return count;
}

inline void put_hex(char* out, std::uintptr_t value, int count) {
    do {
        out[--count] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (count > 0);
}

inline int hex_count(std::uintptr_t value) {
    int count = 1;
    while (value >= 16) {
        value >>= 4;
        ++count;
    }
    return count;
}

}  // namespace detail

inline std::size_t format_line(char* out, std::size_t capacity, const char* format, va_list args,
                               std::size_t skip = 0) {
    std::size_t pos = 0;  // bytes of the whole line produced so far, the skipped ones included
    // Appends [from, from + length): the part before `skip` is dropped, the
    // part past the capacity cut; false once cut.
    auto append = [&](const char* from, std::size_t length) {
        if (pos < skip) {
            const std::size_t dropped = length < skip - pos ? length : skip - pos;
            pos += dropped;
            from += dropped;
            length -= dropped;
            if (length == 0) return true;
        }
        const std::size_t n = pos - skip;
        const std::size_t room = capacity - n;
        const std::size_t taken = length < room ? length : room;
        std::memcpy(out + n, from, taken);
        pos += taken;
        return taken == length;
    };
    const char* f = format;
    const char* const end = format + std::strlen(format);
    while (f != end) {
        const auto* percent =
            static_cast<const char*>(std::memchr(f, '%', static_cast<std::size_t>(end - f)));
        const char* const run_end = percent != nullptr ? percent : end;
        if (!append(f, static_cast<std::size_t>(run_end - f))) break;
        f = run_end;
        if (f == end) break;
        const char conversion = f[1];  // '\0' when the format ends in '%'
        // A number: its digits go in place when they fit, else through a
        // scratch buffer so that the line is cut at the capacity (or its
        // head dropped before `skip`).
        char scratch[3 * sizeof(std::uintptr_t) + 2];
        std::size_t length = 0;
        const bool fits = pos >= skip && capacity - (pos - skip) >= sizeof scratch;
        char* const to = fits ? out + (pos - skip) : scratch;
        if (conversion == 'd') {
            const int value = va_arg(args, int);
            // Negate in unsigned arithmetic so INT_MIN prints correctly.
            const unsigned magnitude =
                value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
            const int sign = value < 0 ? 1 : 0;
            const int count = detail::decimal_count(magnitude);
            to[0] = '-';
            detail::put_decimal(to + sign, magnitude, count);
            length = static_cast<std::size_t>(sign + count);
        } else if (conversion == 'x') {
            const std::uintptr_t value = va_arg(args, std::uintptr_t);
            const int count = detail::hex_count(value);
            detail::put_hex(to, value, count);
            length = static_cast<std::size_t>(count);
        } else {
            // "%%" writes one '%'; any other '%' is copied as it stands.
            if (!append("%", 1)) break;
            f += conversion == '%' ? 2 : 1;
            continue;
        }
        if (fits) {
            pos += length;
        } else if (!append(scratch, length)) {
            break;
        }
        f += 2;
    }
    return pos > skip ? pos - skip : 0;
}

}  // namespace logsink
