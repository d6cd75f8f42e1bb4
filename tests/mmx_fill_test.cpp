// The fill entry points: one body under three names, which answers 0 and
// neither reads nor writes the memory it is given.
#include <gtest/gtest.h>

#include <cstring>

#include "support/fence.h"
#include "vmheap.h"

namespace vmheap::test {
namespace {

using Fill = int (*)(void*, int, unsigned long);

struct Entry {
    const char* name;
    Fill fill;
};
// The two loops below run over this table, but ThreeNamesShareOneBody lists its functions itself,
// so another entry point has to be added in both places.
const Entry kFills[] = {
    {"mmx_SetBMemory", &mmx_SetBMemory},
    {"mmx_SetWMemory", &mmx_SetWMemory},
    {"mmx_SetDWMemory", &mmx_SetDWMemory},
};

TEST(MmxFill, ThreeNamesShareOneBody) {
    // Compares addresses, so separate functions that merely behaved alike would fail.
    EXPECT_EQ(reinterpret_cast<void*>(&mmx_SetWMemory), reinterpret_cast<void*>(&mmx_SetBMemory));
    EXPECT_EQ(reinterpret_cast<void*>(&mmx_SetDWMemory), reinterpret_cast<void*>(&mmx_SetBMemory));
}

TEST(MmxFill, AnswersZeroAndLeavesMemoryAlone) {
    alignas(32) unsigned char buffer[96];
    // 37 is odd, so all 96 bytes differ (byte 0 is 11, byte 7 is 270 - 256 = 14) and a fill with
    // one repeated value would show.
    for (unsigned i = 0; i < sizeof buffer; ++i) buffer[i] = static_cast<unsigned char>(i * 37 + 11);
    unsigned char before[sizeof buffer];
    std::memcpy(before, buffer, sizeof buffer);

    for (const Entry& entry : kFills) {
        // Starts off alignment and covers bytes 3 to 66, inside the buffer.
        EXPECT_EQ(entry.fill(buffer + 3, 64, 0xABu), 0) << entry.name;
        EXPECT_EQ(entry.fill(buffer, static_cast<int>(sizeof buffer), 0xFFFFFFFFu), 0) << entry.name;
        EXPECT_EQ(entry.fill(nullptr, 64, 0x12345678u), 0) << entry.name << ", null destination";
        EXPECT_EQ(entry.fill(buffer, -1, 0), 0) << entry.name << ", negative count";
        EXPECT_EQ(std::memcmp(buffer, before, sizeof buffer), 0) << entry.name << " changed the memory";
    }
}

// A read leaves no trace for memcmp to find, so here the access itself is watched.
TEST(MmxFill, ReadsNothing) {
    Fence no_access(0), unused(0);
    for (const Entry& entry : kFills) {
        FenceWatch watch(no_access, unused);
        EXPECT_EQ(entry.fill(no_access.hi, 4096, 0x5Au), 0) << entry.name;
        EXPECT_EQ(watch.touches, 0) << entry.name << " touched the no-access page";
    }
}

}  // namespace
}  // namespace vmheap::test
