// The library's side of the log sink: every line goes through here, with the
// one log path of this load as the first argument.
//
// A line's format is a constexpr char array given as a template argument.
// It is split into literal runs and conversions at compile time, and the
// line is written here into a buffer on the stack as long as its longest
// possible text and one word, then handed to the sink as bytes: the same bytes the sink's
// own formatter writes for that format and those arguments. "%d" takes an
// int (signed decimal), "%x" a uintptr_t (lower-case hex, no leading zeros),
// "%%" writes '%', and any other '%' stands as it is, taking no argument.
// The helpers dec() and hex() are the only way arguments are passed, and
// each argument's type is checked against its conversion at compile time.
//
// Inside an exported call a line is written into the call's frame (call.h)
// instead, after the call's earlier lines, and the call's lines go to the
// sink as one range when it returns (end_call), before it gives back its
// locks: so calls on different heaps, which run at the same time, never
// split each other's lines, and calls on one heap, or on the handle
// table, stand in the log in the order they ran. A call whose lines
// outgrow its frame (a touch walk over many fresh pages) takes the log's
// gate: lines from elsewhere wait until it returns, and its own go out a
// frame at a time. Lines written outside a call (start-up, shut-down, the
// filter's lines of a caller's guarded sections) go out one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "boundary/call.h"
#include "boundary/platform.h"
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

// No file and no line (VMHEAP_LOG=off, and at an unload after the shut-down
// line); a file of an earlier load is closed.
inline void off() {
    g_on = false;
    _InitLogFile(nullptr);
}

// Writes `length` bytes of whole lines: into the current call's frame,
// or, outside a call or when the frame cannot take them now, on to the
// sink through the gate.
void put(const char* bytes, std::size_t length);

// Writes out the frame's lines, then lets the gate go if the call held it.
// The call's last step before it gives back its locks.
void write_out_call(CallFrame& frame);
inline void end_call(CallFrame& frame) {
    if (frame.used != 0 || frame.straight) write_out_call(frame);
}

// Writes out the current call's lines so far, when there is a current
// call: for a shut-down at exit that runs inside one, which will never
// return.
void flush_current_call();

// The gate as this thread alone finds it in a forked child: held by this
// thread's call when that call held it, else free.
void take_over_gate();

// The frame of the current call when `length` more bytes fit into it and
// no append of its own is under way: marked busy, for a caller that writes
// its line at frame->lines + frame->used and then calls done_appending.
inline CallFrame* frame_for(std::size_t length) {
    CallFrame* const frame = platform::current_call();
    if (frame == nullptr || frame->busy != 0 || kCallLineBytes - frame->used < length) return nullptr;
    frame->busy = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return frame;
}

inline void done_appending(CallFrame& frame, std::size_t length) {
    frame.used += length;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    frame.busy = 0;
}

// A text without conversions, with its length known at compile time.
template <std::size_t N>
inline void text(const char (&line)[N]) {
    if (!g_on) return;
    constexpr std::size_t n = N - 1;
    if (CallFrame* const frame = frame_for(n)) {
        std::memcpy(frame->lines + frame->used, line, n);
        done_appending(*frame, n);
        return;
    }
    put(line, n);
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

// Numbers are written eight digits at a time in one 64-bit word (the
// first digit in its lowest byte, so that a little-endian store puts them in
// order), without a loop over the digits and without a division by a
// variable. A conversion stores whole words of eight bytes, at least one of
// them its own: less than kSpill bytes land past its text, which the next
// step writes over or which lie beyond the line's length. The buffer of a
// line therefore holds its longest text plus kSpill.
constexpr std::size_t kSpill = 8;
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a word's lowest byte is stored first");

constexpr std::uint64_t kEachByte = 0x0101010101010101ull;

inline void store_word(char* out, std::uint64_t word) { std::memcpy(out, &word, 8); }

// The eight digits of `value` (below 10^8, leading zeros included) as byte
// values 0 to 9, the first digit in the lowest byte. The value is split
// into halves of four digits, each half into pairs, each pair into digits,
// all lanes of the word at once. The multiply-and-shift quotients are exact
// over each lane's range: n * 5243 >> 19 is n / 100 for n below 43699,
// n * 103 >> 10 is n / 10 for n below 179; no lane's product reaches the
// next lane.
inline std::uint64_t eight_digits(std::uint32_t value) {
    const std::uint32_t high = value / 10000;
    std::uint64_t word = high | (static_cast<std::uint64_t>(value - high * 10000) << 32);
    const std::uint64_t hundreds = ((word * 5243) >> 19) & 0x0000007f0000007full;
    word = hundreds | ((word - hundreds * 100) << 16);
    const std::uint64_t tens = ((word * 103) >> 10) & 0x000f000f000f000full;
    return tens | ((word - tens * 10) << 8);
}

// A signed 32-bit decimal at `out`; answers its length. The magnitude is
// taken in unsigned arithmetic so that INT_MIN prints correctly. Below 10^8
// (nearly every value) the leading zero bytes of the eight digits are
// shifted out; above, the one or two leading digits come first.
inline std::size_t put_decimal(char* out, int value) {
    const std::size_t sign = value < 0 ? 1 : 0;
    const std::uint32_t magnitude =
        value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    out[0] = '-';
    char* const at = out + sign;
    constexpr std::uint32_t kEightDigits = 100000000;
    if (magnitude < kEightDigits) {
        const std::uint64_t digits = eight_digits(magnitude);
        // Leading zeros: whole zero bytes below the first nonzero digit; 0
        // itself keeps its last digit.
        const unsigned zeros = static_cast<unsigned>(__builtin_ctzll(digits | (std::uint64_t{1} << 56))) / 8;
        store_word(at, (digits + '0' * kEachByte) >> (8 * zeros));
        return sign + 8 - zeros;
    }
    const std::uint32_t top = magnitude / kEightDigits;  // 1 to 42
    const std::size_t lead = top < 10 ? 1 : 2;
    at[0] = static_cast<char>('0' + top / 10);
    at[lead - 1] = static_cast<char>('0' + top % 10);
    store_word(at + lead, eight_digits(magnitude - top * kEightDigits) + '0' * kEachByte);
    return sign + lead + 8;
}

// The eight nibbles of `value` as hex digits, the first in the lowest byte:
// each nibble is spread into a byte of its own, the bytes reversed into
// reading order, and 'a' - '0' - 10 added to the digits above 9.
inline std::uint64_t eight_hex_digits(std::uint32_t value) {
    std::uint64_t word = value;
    word = (word | (word << 16)) & 0x0000ffff0000ffffull;
    word = (word | (word << 8)) & 0x00ff00ff00ff00ffull;
    word = (word | (word << 4)) & 0x0f0f0f0f0f0f0f0full;
    word = __builtin_bswap64(word);
    const std::uint64_t letters = ((word + 6 * kEachByte) >> 4) & kEachByte;
    return word + '0' * kEachByte + letters * ('a' - '0' - 10);
}

#if defined(__SSE2__) && UINTPTR_MAX > 0xffffffffu
// The sixteen nibbles of `value` as hex digits in one 16-byte store, the
// first (the top nibble) at out[0]: the bytes in reading order, each split
// into its high and low nibble, interleaved, and 'a' - '0' - 10 added to
// the digits above 9. A 64-bit address has at most sixteen digits, so the
// store stays within the conversion's own room.
inline void store_sixteen_hex_digits(char* out, std::uint64_t value) {
    const __m128i bytes = _mm_cvtsi64_si128(static_cast<long long>(__builtin_bswap64(value)));
    const __m128i low = _mm_set1_epi8(0x0f);
    const __m128i nibbles =
        _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(bytes, 4), low), _mm_and_si128(bytes, low));
    const __m128i letters =
        _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters));
}
#endif

// Lower-case hex without leading zeros at `out`; answers its length. The
// value is shifted up so that its first digit is the word's top nibble.
inline std::size_t put_hex(char* out, std::uintptr_t value) {
    const std::uint64_t wide = value;
    const int bits = 64 - __builtin_clzll(wide | 1);
    const std::size_t length = static_cast<std::size_t>(bits + 3) / 4;
    const std::uint64_t top = wide << (64 - 4 * length);
#if defined(__SSE2__) && UINTPTR_MAX > 0xffffffffu
    store_sixteen_hex_digits(out, top);
#else
    store_word(out, eight_hex_digits(static_cast<std::uint32_t>(top >> 32)));
    if (length > 8) store_word(out + 8, eight_hex_digits(static_cast<std::uint32_t>(top)));
#endif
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

// The longest text a line of `Format` can have.
template <const auto& Format>
constexpr std::size_t kMost = detail::kPlan<Format>.most;

// The size of the buffer `format` needs: the longest text and what its
// conversions may store past it.
template <const auto& Format>
constexpr std::size_t kRoom = kMost<Format> + detail::kSpill;

// Writes the line of `Format` with `args` at `out` (kRoom<Format> bytes)
// and answers its length; bytes past the length are undefined.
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
    if (CallFrame* const frame = frame_for(kRoom<Format>)) {
        done_appending(*frame, format<Format>(frame->lines + frame->used, args...));
        return;
    }
    char out[kRoom<Format>];
    const std::size_t n = format<Format>(out, args...);
    put(out, n);
}

}  // namespace vmheap::log
