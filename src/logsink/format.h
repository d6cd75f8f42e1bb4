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
    const int bits = 64 - __builtin_clzll(static_cast<unsigned long long>(value) | 1);
    return (bits + 3) / 4;
}

// Room for the longest number a conversion writes.
constexpr std::size_t kNumberChars = 3 * sizeof(std::uintptr_t) + 2;

// The digits of a "%d" argument at `to` (kNumberChars bytes of room);
// answers their length. INT_MIN prints correctly: the magnitude is negated
// in unsigned arithmetic.
inline std::size_t put_signed(char* to, int value) {
    const unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    const int sign = value < 0 ? 1 : 0;
    const int count = decimal_count(magnitude);
    to[0] = '-';
    put_decimal(to + sign, magnitude, count);
    return static_cast<std::size_t>(sign + count);
}

// The digits of a "%x" argument at `to`; answers their length.
inline std::size_t put_address(char* to, std::uintptr_t value) {
    const int count = hex_count(value);
    put_hex(to, value, count);
    return static_cast<std::size_t>(count);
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
        char scratch[detail::kNumberChars];
        std::size_t length = 0;
        const bool fits = pos >= skip && capacity - (pos - skip) >= sizeof scratch;
        char* const to = fits ? out + (pos - skip) : scratch;
        if (conversion == 'd') {
            length = detail::put_signed(to, va_arg(args, int));
        } else if (conversion == 'x') {
            length = detail::put_address(to, va_arg(args, std::uintptr_t));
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

// The head of a line, as format_line(out, capacity, format, args, 0) writes
// it, byte for byte, in fewer steps: literal runs are copied eight bytes at a
// time while the word is searched for '%' (past the run's end the word's
// bytes land in `out` but are written over or left beyond the answer).
// Reads nothing past the format's terminator.
inline std::size_t format_head(char* out, std::size_t capacity, const char* format, va_list args) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    constexpr std::uint64_t kPercents = 0x2525252525252525ull;  // '%' in every byte
    const char* f = format;
    const char* const end = format + std::strlen(format);
    std::size_t n = 0;
    for (;;) {
        // The literal run up to the next '%' or the end.
        bool at_percent = false;
        while (end - f >= 8 && capacity - n >= 8) {
            std::uint64_t word;
            std::memcpy(&word, f, 8);
            std::memcpy(out + n, &word, 8);
            const std::uint64_t x = word ^ kPercents;
            // The lowest set high bit marks the first '%' exactly.
            const std::uint64_t hits = (x - kOnes) & ~x & kHighs;
            if (hits == 0) {
                f += 8;
                n += 8;
                continue;
            }
            const unsigned at = static_cast<unsigned>(__builtin_ctzll(hits)) / 8;
            f += at;
            n += at;
            at_percent = true;
            break;
        }
        if (!at_percent) {
            while (f != end && *f != '%') {
                if (n == capacity) return n;
                out[n++] = *f++;
            }
            if (f == end) return n;
        }
        const char conversion = f[1];  // '\0' when the format ends in '%'
        char scratch[detail::kNumberChars];
        const std::size_t room = capacity - n;
        const bool fits = room >= sizeof scratch;
        char* const to = fits ? out + n : scratch;
        std::size_t length = 0;
        if (conversion == 'd') {
            length = detail::put_signed(to, va_arg(args, int));
        } else if (conversion == 'x') {
            length = detail::put_address(to, va_arg(args, std::uintptr_t));
        } else {
            // "%%" writes one '%'; any other '%' is copied as it stands.
            if (room == 0) return n;
            out[n++] = '%';
            f += conversion == '%' ? 2 : 1;
            continue;
        }
        if (!fits && length > room) {
            std::memcpy(out + n, scratch, room);
            return capacity;
        }
        if (!fits) std::memcpy(out + n, scratch, length);
        n += length;
        f += 2;
    }
}

}  // namespace logsink
