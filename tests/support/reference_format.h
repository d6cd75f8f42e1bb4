// The sink's formatter as it stood before it learned to write a line in
// pieces: the oracle that the differential tests hold the current one to,
// byte for byte. Kept as it was; not to be tidied.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace logsink::reference {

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

inline std::size_t format_line(char* out, std::size_t capacity, const char* format, va_list args) {
    std::size_t n = 0;
    // Appends [from, from + length), cut at the capacity; false once cut.
    auto append = [&](const char* from, std::size_t length) {
        const std::size_t room = capacity - n;
        const std::size_t taken = length < room ? length : room;
        std::memcpy(out + n, from, taken);
        n += taken;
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
        // scratch buffer so that the line is cut at the capacity.
        char scratch[3 * sizeof(std::uintptr_t) + 2];
        std::size_t length = 0;
        const bool fits = capacity - n >= sizeof scratch;
        char* const to = fits ? out + n : scratch;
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
            n += length;
        } else if (!append(scratch, length)) {
            break;
        }
        f += 2;
    }
    return n;
}

}  // namespace logsink::reference
