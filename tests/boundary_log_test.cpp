// The library's line writer (boundary/log.h) against the sink's formatter:
// for every format the library writes and for formats that hold "%%", a
// stray '%' and unknown sequences, with edge and random arguments, the line
// it builds at compile time is byte for byte the line the sink's formatter
// writes, and nothing is written past the buffer it sizes for the line.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <utility>

#include "boundary/log.h"
#include "logsink/format.h"
#include "support/log_formats.h"

namespace vmheap::test {
namespace {

using namespace formats;

// What the sink's formatter reads besides the two conversions.
constexpr char kPercents[] = "100%% of %d, %s %5d %u %%%x%%";
constexpr char kTrailingPercent[] = "%x at the end %";
constexpr char kOnlyConversions[] = "%d%x%d%x";
constexpr char kNoConversion[] = "no conversion, 50%%!\n";
constexpr char kEmpty[] = "";

// The conversion (true for "%d") that reads argument `index` of `Format`.
template <const auto& Format>
constexpr bool is_decimal(std::size_t index) {
    constexpr auto& plan = log::detail::kPlan<Format>;
    for (std::size_t i = 0; i < plan.count; ++i) {
        if (plan.pieces[i].kind != log::detail::Kind::kLiteral && plan.pieces[i].at == index)
            return plan.pieces[i].kind == log::detail::Kind::kDecimal;
    }
    return false;
}

std::string sink_line(const char* format, ...) {
    char out[logsink::kLineLimit];
    va_list args;
    va_start(args, format);
    const std::size_t n = logsink::format_line(out, sizeof out, format, args);
    va_end(args);
    return std::string(out, n);
}

// The line of `Format` for argument values `raw` (each cast to the type its
// conversion reads), here and through the sink's formatter.
template <const auto& Format, std::size_t... I>
void expect_same_line(const std::uint64_t* raw, std::index_sequence<I...>) {
    [[maybe_unused]] const auto args = std::make_tuple(
        static_cast<std::conditional_t<is_decimal<Format>(I), int, std::uintptr_t>>(raw[I])...);
    constexpr std::size_t kGuard = 32;
    char out[log::kRoom<Format> + kGuard];
    std::memset(out, '#', sizeof out);
    const std::size_t n = log::format<Format>(out, std::get<I>(args)...);
    ASSERT_LE(n, log::kMost<Format>);
    ASSERT_EQ(std::string(out, n), sink_line(Format, std::get<I>(args)...));
    for (std::size_t i = log::kRoom<Format>; i < sizeof out; ++i)
        ASSERT_EQ(out[i], '#') << "byte " << i << " written past the line's buffer";
}

// Every argument at every edge value in turn, the others random; then
// random values throughout.
template <const auto& Format>
void check_format(std::mt19937_64& random) {
    SCOPED_TRACE(Format);
    constexpr std::size_t kArgs = log::detail::kPlan<Format>.conversions;
    // Each digit count's ends; the eight-digit words split at 10^4 and
    // 10^8, and hex words at eight nibbles.
    const std::uint64_t edges[] = {0,
                                   1,
                                   9,
                                   10,
                                   99,
                                   100,
                                   9999,
                                   10000,
                                   10001,
                                   99999999,
                                   100000000,
                                   100000001,
                                   199999999,
                                   999999999,
                                   1000000000,
                                   0xf,
                                   0x10,
                                   0xabcdef,
                                   0x123456789ull,
                                   static_cast<std::uint32_t>(INT_MAX),
                                   static_cast<std::uint32_t>(INT_MIN),
                                   static_cast<std::uint32_t>(-1),
                                   static_cast<std::uint32_t>(-10),
                                   static_cast<std::uint32_t>(-100000),
                                   0xffffffffull,
                                   0x100000000ull,
                                   0x7f0012345000ull,
                                   ~std::uint64_t{0}};
    std::uint64_t raw[kArgs + 1] = {};
    for (std::size_t round = 0; round < 2000; ++round) {
        for (std::size_t i = 0; i < kArgs; ++i) {
            // Random values of every length: the low 4 to 64 bits.
            raw[i] = random() >> (random() % 61);
        }
        if (round < kArgs * std::size(edges)) raw[round / std::size(edges)] = edges[round % std::size(edges)];
        expect_same_line<Format>(raw, std::make_index_sequence<kArgs>());
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(LogLine, EveryLineIsWhatTheSinksFormatterWrites) {
    std::mt19937_64 random(20261223);
    std::printf("(seed 20261223)\n");
    check_format<kInitialized>(random);
    check_format<kRegionTaken>(random);
    check_format<kHeapTaken>(random);
    check_format<kNextHandle>(random);
    check_format<kNextRegion>(random);
    check_format<kNextHeap>(random);
    check_format<kRegionFreed>(random);
    check_format<kHeapFreed>(random);
    check_format<kCommitted>(random);
    check_format<kCommitFailed>(random);
    check_format<kReserved>(random);
    check_format<kRegionReleased>(random);
    check_format<kSplit>(random);
    check_format<kAllocated>(random);
    check_format<kFreed>(random);
    check_format<kInserted>(random);
    check_format<kMerged>(random);
    check_format<kCreated>(random);
    check_format<kCreateFailed>(random);
    check_format<kReset>(random);
    check_format<kHeapReleased>(random);
    check_format<kPercents>(random);
    check_format<kTrailingPercent>(random);
    check_format<kOnlyConversions>(random);
    check_format<kNoConversion>(random);
    check_format<kEmpty>(random);
}

// The digit writers on their own, against the standard library: every
// decimal below 2^20 and a stride through all 2^32 bit patterns, and every
// hex digit count with each nibble value at its top and bottom.
TEST(LogLine, NumbersMatchTheStandardLibrary) {
    char out[32];
    auto decimal = [&](std::uint32_t bits) {
        const int value = static_cast<int>(bits);
        const std::size_t n = log::detail::put_decimal(out, value);
        ASSERT_EQ(std::string(out, n), std::to_string(value)) << "bits " << bits;
    };
    for (std::uint32_t bits = 0; bits < (1u << 20); ++bits) decimal(bits);
    for (std::uint64_t bits = 0; bits <= 0xffffffffull; bits += 65521)
        decimal(static_cast<std::uint32_t>(bits));
    decimal(0xffffffffu);
    for (std::size_t digits = 1; digits <= 2 * sizeof(std::uintptr_t); ++digits) {
        for (std::uintptr_t nibble = 1; nibble < 16; ++nibble) {
            const std::uintptr_t shift = 4 * (digits - 1);
            for (const std::uintptr_t value :
                 {nibble << shift, (nibble << shift) | ((std::uintptr_t{1} << shift) - 1),
                  (nibble << shift) | (nibble % (std::uintptr_t{1} << shift))}) {
                char expected[32];
                std::snprintf(expected, sizeof expected, "%llx", static_cast<unsigned long long>(value));
                const std::size_t n = log::detail::put_hex(out, value);
                ASSERT_EQ(std::string(out, n), expected);
            }
        }
    }
}

// A few lines spelled out, so that a fault shared with the sink's formatter
// shows too.
TEST(LogLine, WritesTheConversionsAsSpelledOut) {
    char out[log::kRoom<kPercents>];
    std::size_t n = log::format<kPercents>(out, 7, std::uintptr_t{0xab});
    EXPECT_EQ(std::string(out, n), "100% of 7, %s %5d %u %ab%");
    char reserved[log::kRoom<kReserved>];
    n = log::format<kReserved>(reserved, INT_MIN, std::uintptr_t{0}, ~std::uintptr_t{0});
    EXPECT_EQ(std::string(reserved, n), "Virtual memory is reserved -2147483648 bytes from 0x0 to 0x" +
                                            std::string(2 * sizeof(std::uintptr_t), 'f') + "!\n");
    char trailing[log::kRoom<kTrailingPercent>];
    n = log::format<kTrailingPercent>(trailing, std::uintptr_t{0x10});
    EXPECT_EQ(std::string(trailing, n), "10 at the end %");
}

}  // namespace
}  // namespace vmheap::test
