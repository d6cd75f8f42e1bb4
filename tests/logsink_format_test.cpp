// The sink's formatter: the two conversions, "%%", what it leaves alone,
// and where it stops when the buffer is short.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "logsink/format.h"

namespace logsink::test {
namespace {

// Formats into a buffer of `capacity` bytes guarded by a sentinel run, and
// fails when a byte past the capacity changed.
std::string format(std::size_t capacity, const char* text, ...) {
    char buffer[kLineLimit + 16];
    std::memset(buffer, '#', sizeof buffer);
    va_list args;
    va_start(args, text);
    const std::size_t n = format_line(buffer, capacity, text, args);
    va_end(args);
    EXPECT_LE(n, capacity);
    for (std::size_t i = capacity; i < sizeof buffer; ++i) {
        if (buffer[i] != '#') ADD_FAILURE() << "byte " << i << " written past a capacity of " << capacity;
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
    for (const Case& c : {Case{0, ""}, Case{3, "ab:"}, Case{5, "ab:-1"}, Case{8, "ab:-1234"}, Case{12, "ab:-12345|ff"},
                          Case{13, "ab:-12345|ff%"}, Case{20, "ab:-12345|ff%!"}}) {
        SCOPED_TRACE(c.capacity);
        EXPECT_EQ(format(c.capacity, "ab:%d|%x%%!", -12345, std::uintptr_t{0xff}), c.expected);
    }
}

}  // namespace
}  // namespace logsink::test
