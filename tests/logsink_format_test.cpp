// The sink's formatter: the two conversions, "%%", what it leaves alone,
// where it stops when the buffer is short, and (against the formatter as it
// was, support/reference_format.h) that every line and every piece of one is
// byte for byte what it wrote.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "logsink.h"
#include "logsink/format.h"
#include "logsink_support.h"
#include "support/library_fixture.h"
#include "support/reference_format.h"

namespace logsink::test {
namespace {

// Formats into a buffer of `capacity` bytes guarded by a sentinel run, and
// fails when a byte past the capacity changed; the head formatter must agree.
std::string format(std::size_t capacity, const char* text, ...) {
    char buffer[kLineLimit + 16];
    std::memset(buffer, '#', sizeof buffer);
    va_list args;
    va_start(args, text);
    va_list again;
    va_copy(again, args);
    const std::size_t n = format_line(buffer, capacity, text, args);
    va_end(args);
    EXPECT_LE(n, capacity);
    for (std::size_t i = capacity; i < sizeof buffer; ++i) {
        if (buffer[i] != '#') ADD_FAILURE() << "byte " << i << " written past a capacity of " << capacity;
    }
    // The head formatter writes the same bytes, and nothing past them.
    char head[kLineLimit + 16];
    std::memset(head, '#', sizeof head);
    const std::size_t head_n = format_head(head, capacity, text, again);
    va_end(again);
    EXPECT_EQ(std::string(head, head_n), std::string(buffer, n)) << "format_head";
    for (std::size_t i = capacity; i < sizeof head; ++i) {
        if (head[i] != '#')
            ADD_FAILURE() << "format_head wrote byte " << i << " past a capacity of " << capacity;
    }
    return std::string(buffer, n);
}

constexpr std::size_t kRoom = kLineLimit;
const std::uintptr_t kAllOnes = ~std::uintptr_t{0};
const std::string kAllOnesHex(2 * sizeof(std::uintptr_t), 'f');

TEST(FormatLine, ConversionsAsTheLibraryUsesThem) {
    EXPECT_EQ(format(kRoom, "\t handle = %d, address = 0x%x!\n", 7, std::uintptr_t{0x7f001000}),
              "\t handle = 7, address = 0x7f001000!\n");
    EXPECT_EQ(format(kRoom, "%d|%d|%d|%d", 0, -1, INT_MAX, INT_MIN), "0|-1|2147483647|-2147483648");
    EXPECT_EQ(format(kRoom, "%x|%x|%x", std::uintptr_t{0}, std::uintptr_t{0xabcdef}, kAllOnes),
              "0|abcdef|" + kAllOnesHex);
    EXPECT_EQ(format(kRoom, "100%% of %d", 3), "100% of 3");
}

TEST(FormatLine, OtherPercentSequencesAreCopiedAsTheyStand) {
    EXPECT_EQ(format(kRoom, "%s %u %5d %"), "%s %u %5d %");
    EXPECT_EQ(format(kRoom, "%s then %d", 4), "%s then 4") << "an unknown sequence takes no argument";
}

// A short buffer cuts the line at its last byte, inside a number too.
TEST(FormatLine, CutsAtTheCapacity) {
    struct Case {
        std::size_t capacity;
        const char* expected;
    };
    for (const Case& c : {Case{0, ""}, Case{3, "ab:"}, Case{5, "ab:-1"}, Case{8, "ab:-1234"},
                          Case{12, "ab:-12345|ff"}, Case{13, "ab:-12345|ff%"}, Case{20, "ab:-12345|ff%!"}}) {
        SCOPED_TRACE(c.capacity);
        EXPECT_EQ(format(c.capacity, "ab:%d|%x%%!", -12345, std::uintptr_t{0xff}), c.expected);
    }
}

// A random format of literal runs (with "%%", stray '%' and unknown
// sequences among them) and up to four conversions, with its arguments.
struct RandomLine {
    std::string format;
    std::vector<std::pair<bool, std::uintptr_t>> args;  // (is "%d", value)
};

RandomLine random_line(std::mt19937& random) {
    static const char* const kPieces[] = {
        "\t Heap memory is allocated, address = 0x", "abc", " ", "%%", "%s", "%5d", "\n"};
    static const std::string kLong(300, 'L');
    RandomLine line;
    const int parts = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < parts; ++i) {
        const unsigned pick = random() % 12;
        if (pick < 8) {
            line.format += pick == 7 ? kLong : std::string(kPieces[pick]);
        } else if (line.args.size() < 4 && pick < 11) {
            const bool decimal = pick < 10;
            line.format += decimal ? "%d" : "%x";
            std::uintptr_t value = random();
            if (random() % 2 == 0)
                value = static_cast<std::uintptr_t>(std::int64_t{-1} * static_cast<int>(random()));
            line.args.push_back({decimal, value});
        }
    }
    if (random() % 8 == 0) line.format += "%";  // a format that ends in '%'
    return line;
}

// Calls `f(args...)` with the line's arguments as the types its
// conversions read: an int for "%d", a uintptr_t for "%x".
template <typename F, typename... A>
std::string with_args(const RandomLine& line, F f, A... a) {
    if constexpr (sizeof...(A) < 4) {
        const std::size_t i = sizeof...(A);
        if (i < line.args.size()) {
            if (line.args[i].first) return with_args(line, f, a..., static_cast<int>(line.args[i].second));
            return with_args(line, f, a..., line.args[i].second);
        }
    }
    return f(a...);
}

std::string today(std::size_t capacity, const char* text, ...) {
    char buffer[kLineLimit];
    va_list args;
    va_start(args, text);
    const std::size_t n = reference::format_line(buffer, capacity, text, args);
    va_end(args);
    return std::string(buffer, n);
}

std::string piece(std::size_t capacity, std::size_t skip, const char* text, ...) {
    char buffer[kLineLimit];
    va_list args;
    va_start(args, text);
    const std::size_t n = format_line(buffer, capacity, text, args, skip);
    va_end(args);
    return std::string(buffer, n);
}

std::string head(std::size_t capacity, const char* text, ...) {
    char buffer[kLineLimit + 8];
    std::memset(buffer, '#', sizeof buffer);
    va_list args;
    va_start(args, text);
    const std::size_t n = format_head(buffer, capacity, text, args);
    va_end(args);
    for (std::size_t i = capacity; i < sizeof buffer; ++i) {
        if (buffer[i] != '#') ADD_FAILURE() << "byte " << i << " written past a capacity of " << capacity;
    }
    return std::string(buffer, n);
}

TEST(FormatLine, EveryLineAndEveryPieceIsWhatTodaysFormatterWrote) {
    std::mt19937 random(1223);
    std::printf("(seed 1223)\n");
    for (int round = 0; round < 4000; ++round) {
        const RandomLine line = random_line(random);
        SCOPED_TRACE(line.format);
        const char* const f = line.format.c_str();
        const unsigned reach = random() % 3;
        const std::size_t capacity = reach == 0   ? random() % 64
                                     : reach == 1 ? random() % (kLineLimit + 1)
                                                  : kLineLimit;
        const std::string whole = with_args(line, [&](auto... a) { return today(capacity, f, a...); });
        ASSERT_EQ(with_args(line, [&](auto... a) { return piece(capacity, 0, f, a...); }), whole);
        ASSERT_EQ(with_args(line, [&](auto... a) { return head(capacity, f, a...); }), whole);
        // The pieces a sink asks for in turn join to the whole line.
        const std::size_t size = 1 + random() % 200;
        std::string joined;
        for (std::size_t skip = 0; skip < whole.size() + size; skip += size) {
            const std::size_t room = capacity - std::min(capacity, skip);
            joined += with_args(line, [&](auto... a) { return piece(std::min(size, room), skip, f, a...); });
        }
        ASSERT_EQ(joined, whole) << "pieces of " << size;
    }
}

// The same lines through the sink, short ones and those it writes in
// pieces: the file holds what today's formatter wrote, line after line.
TEST(FormatLine, LinesThroughTheSinkAreWhatTodaysFormatterWrote) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    vmheap::test::enter_test_directory();
    const std::string log = absolute("mem.log");
    _InitLogFile(log.c_str());
    std::mt19937 random(2412);
    std::string expected;
    for (int round = 0; round < 3000; ++round) {
        const RandomLine line = random_line(random);
        const char* const f = line.format.c_str();
        expected += with_args(line, [&](auto... a) { return today(kLineLimit, f, a...); });
        with_args(line, [&](auto... a) {
            _LogPrint(log.c_str(), f, a...);
            return std::string();
        });
    }
    switch_log_away();
    EXPECT_TRUE(file_is(log, expected));
    ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
}  // namespace logsink::test
