// The library's side of the log sink: every line goes through here, with the
// one log path of this load as the first argument.
//
// A line's format is a constexpr char array given as a template argument.
// It is split into literal runs and conversions at compile time, and the
// line is written here into a buffer on the stack as long as its longest
// possible text, then handed to the sink as bytes: the same bytes the sink's
// own formatter writes for that format and those arguments. "%d" takes an
// int (signed decimal), "%x" a uintptr_t (lower-case hex, no leading zeros),
// "%%" writes '%', and any other '%' stands as it is, taking no argument.
// The helpers dec() and hex() are the only way arguments are passed, and
// each argument's type is checked against its conversion at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "logsink.h"

namespace vmheap::log {

// Set once per load by `open` or `off`, before any other call. With the
// log off no call reaches the sink.
extern const char* g_path;
extern bool g_on;

inline void open(const char* path) {
    g_path = path;
    g_on = true;
    _InitLogFile(path);
}

// No file and no line (VMHEAP_LOG=off); a file of an earlier load is closed.
inline void off() {
    g_on = false;
    _InitLogFile(nullptr);
}

// A text without conversions, with its length known at compile time.
template <std::size_t N>
inline void text(const char (&line)[N]) {
    if (!g_on) return;
    _LogPrintOne(g_path, line, static_cast<int>(N - 1));
}

// A "%d" argument: handles, sizes and counts print as signed 32-bit values.
inline int dec(long long value) { return static_cast<int>(value); }
inline int dec(unsigned long long value) { return static_cast<int>(value); }
inline int dec(long value) { return static_cast<int>(value); }
inline int dec(unsigned long value) { return static_cast<int>(value); }
inline int dec(int value) { return value; }
inline int dec(unsigned value) { return static_cast<int>(value); }

// A "%x" argument: an address.
inline std::uintptr_t hex(const void* address) { return reinterpret_cast<std::uintptr_t>(address); }
inline std::uintptr_t hex(std::uintptr_t address) { return address; }

// The sink cuts a line at this many bytes; every line written here is
// shorter, so none is ever cut.
constexpr std::size_t kLineLimit = 1023;

namespace detail {

constexpr std::size_t kDecimalMost = 11;                      // "-2147483648"
constexpr std::size_t kHexMost = 2 * sizeof(std::uintptr_t);  // every nibble
enum class Kind : unsigned char { kLiteral, kDecimal, kHex };

// One step of a line: `length` literal bytes from `at` in Plan::literal, or
// one conversion.
struct Piece {
    Kind kind = Kind::kLiteral;
    std::size_t at = 0;
    std::size_t length = 0;
};

// A format split into steps, as the sink's formatter reads it: "%%" and a
// stray '%' join the literal run they stand in.
template <std::size_t N>
struct Plan {
    char literal[N] = {};
    Piece pieces[N] = {};
    std::size_t count = 0;        // pieces
    std::size_t conversions = 0;  // arguments read
    std::size_t most = 0;         // the longest text the line can have
};

template <std::size_t N>
constexpr Plan<N> plan_of(const char (&format)[N]) {
    Plan<N> plan;
    std::size_t used = 0;  // bytes of plan.literal
    auto literal = [&](char c) {
        if (plan.count == 0 || plan.pieces[plan.count - 1].kind != Kind::kLiteral)
            plan.pieces[plan.count++] = Piece{Kind::kLiteral, used, 0};
        plan.literal[used++] = c;
        ++plan.pieces[plan.count - 1].length;
        ++plan.most;
    };
    for (std::size_t i = 0; i + 1 < N && format[i] != '\0';) {
        const char next = format[i + 1];  // '\0' when the format ends in '%'
        if (format[i] != '%') {
            literal(format[i]);
            ++i;
        } else if (next == 'd' || next == 'x') {
            plan.pieces[plan.count++] = Piece{next == 'd' ? Kind::kDecimal : Kind::kHex, plan.conversions, 0};
            ++plan.conversions;
            plan.most += next == 'd' ? kDecimalMost : kHexMost;
            i += 2;
        } else {
            literal('%');
            i += next == '%' ? 2 : 1;
        }
    }
    return plan;
}

// Digit pairs "00" to "99".
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Powers of ten, with 0 for the first so that 0 counts one digit.
constexpr unsigned kPowersOfTen[] = {0,      10,      100,      1000,      10000,
                                     100000, 1000000, 10000000, 100000000, 1000000000};

// The digit count without a loop: bits * 1233 / 4096 is the count less one
// or less two, told apart by one comparison.
inline std::size_t decimal_count(unsigned value) {
    const unsigned bits = 32u - static_cast<unsigned>(__builtin_clz(value | 1));
    const unsigned t = (bits * 1233u) >> 12;
    return t + 1 - (value < kPowersOfTen[t] ? 1 : 0);
}

// A signed 32-bit decimal at `out`; answers its length. The magnitude is
// taken in unsigned arithmetic so that INT_MIN prints correctly.
inline std::size_t put_decimal(char* out, int value) {
    const std::size_t sign = value < 0 ? 1 : 0;
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    out[0] = '-';
    const std::size_t length = sign + decimal_count(magnitude);
    char* at = out + length;
    while (magnitude >= 10) {
        const unsigned pair = magnitude % 100;
        magnitude /= 100;
        at -= 2;
        std::memcpy(at, kPairs + 2 * pair, 2);
    }
    if (at != out + sign) *--at = static_cast<char>('0' + magnitude);
    return length;
}

// Lower-case hex without leading zeros at `out`; answers its length.
inline std::size_t put_hex(char* out, std::uintptr_t value) {
    const int bits = 64 - __builtin_clzll(static_cast<unsigned long long>(value) | 1);
    const std::size_t length = static_cast<std::size_t>(bits + 3) / 4;
    for (std::size_t i = length; i > 0; --i) {
        out[i - 1] = "0123456789abcdef"[value & 15];
        value >>= 4;
    }
    return length;
}

template <const auto& Format>
inline constexpr auto kPlan = plan_of(Format);

// The literal bytes alone: the one part of a plan that reaches the binary.
template <std::size_t N>
struct Literal {
    char bytes[N];
};
template <std::size_t N>
constexpr Literal<N> literal_of(const Plan<N>& plan) {
    Literal<N> literal = {};
    for (std::size_t i = 0; i < N; ++i) literal.bytes[i] = plan.literal[i];
    return literal;
}
template <const auto& Format>
inline constexpr auto kLiteral = literal_of(kPlan<Format>);

// Whether each argument's type is the one its conversion reads.
template <const auto& Format, typename... Args>
constexpr bool arguments_fit() {
    constexpr bool is_int[] = {std::is_same_v<Args, int>..., false};
    constexpr bool is_address[] = {std::is_same_v<Args, std::uintptr_t>..., false};
    constexpr auto& plan = kPlan<Format>;
    for (std::size_t i = 0; i < plan.count; ++i) {
        const Piece& p = plan.pieces[i];
        if (p.kind == Kind::kDecimal && !is_int[p.at]) return false;
        if (p.kind == Kind::kHex && !is_address[p.at]) return false;
    }
    return true;
}

// Step I of the line at out + n.
template <const auto& Format, std::size_t I, typename Values>
inline void put_piece(char* out, std::size_t& n, const Values& values) {
    constexpr Piece p = kPlan<Format>.pieces[I];
    if constexpr (p.kind == Kind::kLiteral) {
        std::memcpy(out + n, kLiteral<Format>.bytes + p.at, p.length);
        n += p.length;
    } else if constexpr (p.kind == Kind::kDecimal) {
        n += put_decimal(out + n, std::get<p.at>(values));
    } else {
        n += put_hex(out + n, std::get<p.at>(values));
    }
}

template <const auto& Format, typename Values, std::size_t... I>
inline std::size_t put_line([[maybe_unused]] char* out, [[maybe_unused]] const Values& values,
                            std::index_sequence<I...>) {
    std::size_t n = 0;
    (put_piece<Format, I>(out, n, values), ...);
    return n;
}

}  // namespace detail

// The longest text a line of `Format` can have: the size of the buffer
// `format` needs.
template <const auto& Format>
constexpr std::size_t kMost = detail::kPlan<Format>.most;

// Writes the line of `Format` with `args` at `out` (kMost<Format> bytes)
// and answers its length.
template <const auto& Format, typename... Args>
inline std::size_t format(char* out, Args... args) {
    constexpr auto& plan = detail::kPlan<Format>;
    static_assert(sizeof...(Args) == plan.conversions, "one argument for each conversion");
    static_assert(detail::arguments_fit<Format, Args...>(),
                  "log arguments go through dec() for \"%d\" and hex() for \"%x\"");
    static_assert(plan.most < kLineLimit, "a line the sink would cut");
    const std::tuple<Args...> values(args...);
    return detail::put_line<Format>(out, values, std::make_index_sequence<plan.count>());
}

template <const auto& Format, typename... Args>
inline void line(Args... args) {
    if (!g_on) return;
    char out[kMost<Format>];
    const std::size_t n = format<Format>(out, args...);
    _LogPrintOne(g_path, out, static_cast<int>(n));
}

}  // namespace vmheap::log
