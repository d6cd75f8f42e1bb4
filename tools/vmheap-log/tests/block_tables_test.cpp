// The heap's tables against today's rules over vectors (reference_heap.h):
// random runs of allocations, frees of blocks in use and of addresses that
// begin none, resizes in place, and resets, on heaps from a few blocks to thousands, must
// choose the same stretches, find the same blocks, write the same free
// lines and leave the same lists, which keep tiling the data region.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "block_spans.h"
#include "heap_rules.h"
#include "reference_heap.h"

namespace vmlog {
namespace {

using test::Spans;
using test::spans;

struct Shape {
    const char* what;
    std::uint64_t dataSize;
    std::uint64_t largestRequest;  // requests are 32 to this, in granules
    int steps;
    int allocShare;  // in 100: allocations, the rest frees (and a reset now and then)
};

TEST(BlockTables, RandomRunsMatchTheVectorRules) {
    const Shape shapes[] = {
        {"a small heap that fills: list full and no fit", 16384, 2048, 4000, 60},
        {"thousands of small blocks held", 1u << 22, 512, 40000, 55},
        {"sizes from few granules: many equal stretches for the tie rule", 1u << 16, 128, 20000, 50},
        {"large blocks, churn", 1u << 24, 65536, 20000, 50},
    };
    constexpr std::uint64_t kRecord = 32, kBase = 0x7f0000100000;
    for (const Shape& shape : shapes) {
        for (unsigned seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(std::string(shape.what) + ", seed " + std::to_string(seed));
            std::mt19937_64 random(seed);
            Heap heap;
            reference::Heap old;
            heap.dataBase = old.dataBase = kBase;
            heap.dataSize = old.dataSize = shape.dataSize;
            heap.listSize = old.listSize = shape.dataSize / 4;
            empty_heap(heap, kRecord);
            reference::empty_heap(old, kRecord);
            for (int step = 1; step <= shape.steps; ++step) {
                const std::uint64_t r = random() % 100;
                if (r < static_cast<std::uint64_t>(shape.allocShare)) {
                    const std::uint64_t request =
                        kGranule * (1 + random() % (shape.largestRequest / kGranule));
                    const int i = reference::best_fit(old, request);
                    const Block* fit = best_fit(heap, request);
                    ASSERT_EQ(i < 0, fit == nullptr) << step;
                    if (fit == nullptr) continue;
                    const Block& stretch = old.free[static_cast<std::size_t>(i)];
                    ASSERT_EQ(fit->address, stretch.address) << step;
                    ASSERT_EQ(fit->size, stretch.size) << step;
                    const bool split = splits(stretch.size, request);
                    ASSERT_EQ(list_full(heap, kRecord),
                              old.spare == 0 && old.listUsed + kRecord > old.listSize);
                    if (split && list_full(heap, kRecord)) continue;
                    const Block a = reference::take_block(old, i, request, kRecord, step);
                    const Block b = take_block(heap, fit->address, request, kRecord, step);
                    ASSERT_EQ(a.address, b.address) << step;
                    ASSERT_EQ(a.size, b.size) << step;
                } else if (r < static_cast<std::uint64_t>(shape.allocShare) + 8 && !old.used.empty()) {
                    // A block grown into the stretch after it, or shrunk with its tail given to
                    // that stretch: the tables' own moves, against the vectors'.
                    const std::size_t index = static_cast<std::size_t>(random() % old.used.size());
                    Block& block = old.used[index];
                    const std::uint64_t end = block.address + block.size;
                    const auto after = std::find_if(old.free.begin(), old.free.end(),
                                                    [&](const Block& f) { return f.address == end; });
                    const Block* stretch = heap.free.starting_at(end);
                    ASSERT_EQ(after == old.free.end(), stretch == nullptr) << step;
                    if (stretch == nullptr || block.size <= kGranule) continue;
                    const bool grow = random() % 2 == 0 && after->size > kGranule;
                    const std::uint64_t by = kGranule;
                    ASSERT_TRUE(heap.used.resize(block.address, grow ? block.size + by : block.size - by));
                    heap.free.change(end, grow ? end + by : end - by,
                                     grow ? after->size - by : after->size + by);
                    block.size = grow ? block.size + by : block.size - by;
                    after->address = grow ? end + by : end - by;
                    after->size = grow ? after->size - by : after->size + by;
                    old.inUse = grow ? old.inUse + by : old.inUse - by;
                    heap.inUse = old.inUse;
                } else if (r < 99 || old.used.empty()) {
                    // A block in use, or an address that begins none.
                    std::uint64_t address = kBase + kGranule * (random() % (shape.dataSize / kGranule));
                    if (!old.used.empty() && random() % 4 != 0)
                        address = old.used[static_cast<std::size_t>(random() % old.used.size())].address;
                    const int index = reference::find_used(old, address);
                    const Block* found = find_used(heap, address);
                    ASSERT_EQ(index < 0, found == nullptr) << step;
                    if (found == nullptr) {
                        ASSERT_EQ(reference::inside_block(old, address), inside_used_block(heap, address))
                            << step << " " << hex(address);
                        continue;
                    }
                    const Block block = old.used[static_cast<std::size_t>(index)];
                    ASSERT_EQ(found->size, block.size);
                    ASSERT_EQ(found->line, block.line);
                    const reference::FreePlan p = reference::plan_free(old, block);
                    const FreePlan q = plan_free(heap, block);
                    ASSERT_EQ(reference::free_lines(old, block, p), free_lines(block, q)) << step;
                    old.used.erase(old.used.begin() + index);
                    old.inUse -= block.size;
                    reference::apply_free(old, block, p);
                    ASSERT_TRUE(heap.used.erase(address));
                    heap.inUse -= block.size;
                    apply_free(heap, block, q);
                } else {
                    reference::empty_heap(old, kRecord);
                    empty_heap(heap, kRecord);
                }
                ASSERT_EQ(spans(heap.used), spans(old.used)) << step;
                ASSERT_EQ(spans(heap.free), spans(old.free)) << step;
                ASSERT_EQ(heap.spare, old.spare) << step;
                ASSERT_EQ(heap.listUsed, old.listUsed) << step;
                ASSERT_EQ(heap.inUse, old.inUse) << step;
                ASSERT_EQ(largest_free(heap), reference::largest_free(old)) << step;
                ASSERT_EQ(heap_tiles(heap), "") << step;
            }
        }
    }
}

// The table of blocks in use keeps its taking order through removals from
// anywhere (the probe chains' repair moves slots, never the order), and a
// removed address is gone while its neighbours in the table stay.
TEST(BlockTables, BlocksInUseKeepTheirOrderAndAreFoundByAddress) {
    UsedBlocks used;
    std::vector<Block> expected;
    // Addresses 4096 apart collide often in a small table.
    for (int i = 0; i < 3000; ++i) {
        const Block b{0x10000000u + 4096u * static_cast<std::uint64_t>((i * 7919) % 3000), 32, i + 1};
        used.push_back(b);
        expected.push_back(b);
    }
    std::mt19937 random(7);
    while (expected.size() > 10) {
        const std::size_t i = random() % expected.size();
        const std::uint64_t gone = expected[i].address;
        ASSERT_TRUE(used.erase(gone));
        expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(i));
        EXPECT_EQ(used.find(gone), nullptr);
        EXPECT_FALSE(used.erase(gone));
        if (expected.size() % 500 == 0) {
            ASSERT_EQ(spans(used), spans(expected));
            for (const Block& b : expected) ASSERT_NE(used.find(b.address), nullptr) << hex(b.address);
        }
    }
    Spans backwards;
    for (auto it = used.rbegin(); it != used.rend(); ++it) backwards.emplace_back(it->address, it->size);
    Spans reversed = spans(expected);
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(backwards, reversed);
    used.push_back({0x20000000, 64, 9999});  // a node reused from the spare chain goes last
    EXPECT_EQ((--used.end())->line, 9999);
    EXPECT_EQ(used.size(), 11u);
}

}  // namespace
}  // namespace vmlog
