// Allocation: raising requests, best fit, splitting, the list region filling
// up, the commit walk that commits a block's pages before it is handed out,
// and heap calls where no fault could be taken.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "heap_support.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <sys/wait.h>

#include <csignal>
#include <thread>
#endif

namespace vmheap::test {
namespace {

class HeapAllocTest : public HeapTest {
protected:
    // Blocks of these sizes from the front of a fresh heap, log consumed.
    std::vector<char*> carve(unsigned long h, std::initializer_list<unsigned long> sizes) {
        std::vector<char*> blocks;
        for (unsigned long size : sizes) blocks.push_back(static_cast<char*>(HeapAlloc(h, size)));
        new_log();
        return blocks;
    }
    void free_all(unsigned long h, std::initializer_list<char*> blocks) {
        for (char* p : blocks) {
            void* v = p;
            HeapFree(h, &v);
            EXPECT_EQ(v, nullptr);
        }
        new_log();
    }
};

TEST_F(HeapAllocTest, RequestsRiseToWholeGranulesCutFromTheFront) {
    const unsigned long h = create(4096);
    char* base = data_base(h);
    const struct {
        unsigned long request, block;
    } cases[] = {{1, 32}, {31, 32}, {32, 32}, {33, 64}, {100, 128}, {4032, 4032}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(HeapAlloc(h, c.request), base);
        EXPECT_EQ(new_log(), split_line(c.block, 4096) + allocated_line(c.block, h));
        const HEAPMEMORY& heap = heap_record(h);
        EXPECT_EQ(pieces(heap.usedList), (Pieces{{base, c.block}}));
        EXPECT_EQ(heap.usedList, list_record(h, 1)) << "a new record carved after the first";
        EXPECT_EQ(pieces(heap.freeList), (Pieces{{base + c.block, 4096 - c.block}}));
        EXPECT_EQ(heap.freeList, list_record(h, 0));
        EXPECT_EQ(heap.listUsed, 2 * kRecord);
        EXPECT_STREQ(validate(h), nullptr);
        HeapReset(h);
        new_log();
    }
}

TEST_F(HeapAllocTest, ZeroRequestFailsWithoutTouchingTheLastError) {
    const unsigned long h = create(4096);
    ASSERT_EQ(HeapAlloc(h, 8192), nullptr);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NO_FIT);
    new_log();
    EXPECT_EQ(HeapAlloc(h, 0), nullptr);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_SIZE_OUT_OF_RANGE);
    EXPECT_EQ(new_log(), kAllocFailed);
    EXPECT_EQ(GetZentError(h), HEAP_ERROR_NO_FIT);
    HeapReset(h);
    new_log();
    EXPECT_EQ(HeapAlloc(h, 0), nullptr);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_SIZE_OUT_OF_RANGE);
    EXPECT_EQ(GetZentError(h), 0u);
}

// Requests that rounding would wrap, or (on 64-bit builds) truncate, fit
// nowhere and reach no search; nor does the largest roundable one fit.
TEST_F(HeapAllocTest, RequestsAboveTheLargestRoundableSizeFitNowhere) {
    const unsigned long h = create(4096);
    std::vector<unsigned long> requests = {0xFFFFFFE0ul, 0xFFFFFFE1ul, 0xFFFFFFFFul};
    if (sizeof(unsigned long) > 4) {
        const unsigned long long big = 1ull << 32;
        for (unsigned long long r :
             {big, big + 1, big + 32, big + 4096, static_cast<unsigned long long>(ULONG_MAX)})
            requests.push_back(static_cast<unsigned long>(r));
    }
    for (unsigned long request : requests) {
        SCOPED_TRACE(request);
        EXPECT_EQ(HeapAlloc(h, request), nullptr);
        // The largest roundable request is searched for, and fits nowhere.
        EXPECT_EQ(new_reason(),
                  request > 0xFFFFFFE0ul ? VMHEAP_REASON_SIZE_OUT_OF_RANGE : VMHEAP_REASON_NO_FIT);
        EXPECT_EQ(new_log(), kAllocFailed);
        EXPECT_EQ(GetZentError(h), HEAP_ERROR_NO_FIT);
        EXPECT_EQ(pieces(heap_record(h).freeList), (Pieces{{data_base(h), 4096}}));
        EXPECT_EQ(heap_record(h).usedList, nullptr);
        EXPECT_STREQ(validate(h), nullptr);
        HeapReset(h);
        new_log();
    }
}

TEST_F(HeapAllocTest, NothingLargeEnoughSetsNoFitWithoutASplitLine) {
    const unsigned long h = create(4096);
    char* base = data_base(h);
    carve(h, {1024, 32, 1024});
    EXPECT_EQ(HeapAlloc(h, 4096 - 2080 + 1), nullptr);  // one byte more than the rest
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NO_FIT);
    EXPECT_EQ(new_log(), kAllocFailed);
    EXPECT_EQ(GetZentError(h), HEAP_ERROR_NO_FIT);
    EXPECT_EQ(pieces(heap_record(h).freeList), (Pieces{{base + 2080, 4096 - 2080}}));

    // An empty free list: a block that took all the rest.
    ASSERT_EQ(HeapAlloc(h, 4096 - 2080), base + 2080);
    EXPECT_EQ(heap_record(h).freeList, nullptr);
    new_log();
    HeapReset(h);
    new_log();
    carve(h, {4096});
    EXPECT_EQ(HeapAlloc(h, 1), nullptr);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NO_FIT);
    EXPECT_EQ(new_log(), kAllocFailed);
    EXPECT_EQ(GetZentError(h), HEAP_ERROR_NO_FIT);
    EXPECT_STREQ(validate(h), nullptr);
}

// A stretch at most 32 bytes larger than the raised request is handed out
// whole, its own record moved to the used list; more than 32 larger, split.
TEST_F(HeapAllocTest, StretchIsSplitOnlyWhenMoreThanThirtyTwoBytesWouldRemain) {
    const struct {
        unsigned long stretch, request, block;
        bool split;
    } cases[] = {{128, 128, 128, false}, {128, 97, 128, false}, {160, 128, 160, false},
                 {160, 100, 160, false}, {192, 128, 128, true}, {192, 100, 128, true}};
    const unsigned long h = create(4096);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stretch << " for " << c.request);
        HeapReset(h);
        // The stretch, then a block in use that keeps it from the rest.
        const std::vector<char*> b = carve(h, {c.stretch, 32});
        const USEDMEMORY* stretch_record = heap_record(h).usedList->next;
        free_all(h, {b[0]});
        const unsigned long used = heap_record(h).listUsed;
        const unsigned long raised = (c.request + 31) / 32 * 32;

        EXPECT_EQ(HeapAlloc(h, c.request), b[0]);
        EXPECT_EQ(new_log(), split_line(raised, c.stretch) + allocated_line(raised, h));
        const HEAPMEMORY& heap = heap_record(h);
        EXPECT_EQ(heap.usedList->size, c.block);
        char* rest = b[1] + 32;
        if (c.split) {
            EXPECT_EQ(heap.listUsed, used + kRecord);
            EXPECT_EQ(heap.freeList, stretch_record) << "the stretch keeps its record and place";
            EXPECT_EQ(pieces(heap.freeList),
                      (Pieces{{b[0] + c.block, c.stretch - c.block}, {rest, 4096 - (rest - b[0])}}));
        } else {
            EXPECT_EQ(heap.listUsed, used);
            EXPECT_EQ(heap.usedList, stretch_record);
            EXPECT_EQ(pieces(heap.freeList), (Pieces{{rest, 4096 - (rest - b[0])}}));
        }
        EXPECT_STREQ(validate(h), nullptr);
    }
}

// Best fit: the smallest stretch that holds the request, the lowest address
// among equals; a large stretch first in the list does not win.
TEST_F(HeapAllocTest, BestFitTakesTheSmallestStretchAndTheLowestAmongEquals) {
    const struct {
        unsigned long sizes[3], request, block, left;
        int chosen;
    } cases[] = {{{256, 128, 128}, 128, 128, 0, 1},
                 {{256, 192, 192}, 100, 128, 64, 1},
                 {{192, 256, 160}, 150, 160, 0, 2},
                 {{64, 64, 32}, 33, 64, 0, 0}};
    const unsigned long h = create(4096);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        HeapReset(h);
        // Three stretches, each followed by a block in use, then the rest.
        const std::vector<char*> b = carve(h, {c.sizes[0], 32, c.sizes[1], 32, c.sizes[2], 32});
        free_all(h, {b[0], b[2], b[4]});
        char* chosen = b[2 * c.chosen];
        EXPECT_EQ(HeapAlloc(h, c.request), chosen);
        EXPECT_EQ(new_log(), split_line(c.block, c.sizes[c.chosen]) + allocated_line(c.block, h));
        Pieces expected;
        for (int i = 0; i < 3; ++i) {
            if (i != c.chosen) expected.emplace_back(b[2 * i], c.sizes[i]);
            if (i == c.chosen && c.left > 0) expected.emplace_back(chosen + c.block, c.left);
        }
        char* rest = b[5] + 32;
        expected.emplace_back(rest, 4096 - (rest - b[0]));
        EXPECT_EQ(pieces(heap_record(h).freeList), expected);
        EXPECT_STREQ(validate(h), nullptr);
    }
}

// A split or a merge that changes a stretch's size files it under its new
// size, whether it was alone in its bin or not and whether the bin changes:
// the heap stays sound and best fit finds the stretch under its new size.
// Sizes from 32 KiB up share the last bin.
TEST_F(HeapAllocTest, AResizedStretchIsFoundUnderItsNewSize) {
    constexpr long long kHeap = 128 << 10;
    const struct {
        const char* what;
        std::vector<unsigned long> sizes;  // carved from the front
        std::vector<int> freed;            // then freed, by position
        unsigned long request;             // 0: the step frees block `block`
        int block;
        unsigned long probe, found;  // the next best fit and its offset
    } cases[] = {
        {"the last stretch, alone among the largest, split", {}, {}, 32, 0, kHeap - 32, 32},
        {"a stretch alone in its bin split into a smaller bin", {32, 128, 32}, {1}, 64, 0, 64, 96},
        {"a stretch alone in its bin grown by the block after it", {32, 64, 32, 32}, {1}, 0, 2, 96, 32},
        {"a stretch alone in its bin grown by the block before it", {32, 32, 64, 32}, {2}, 0, 1, 96, 32},
        {"two large stretches joined, the one left alone among the largest",
         {49152, 32, 49152, 32},
         {0, 2},
         0,
         1,
         98336,
         0},
        {"the last stretch grown beside another large one", {49152, 32, 32}, {0}, 0, 2, 81888, 49184},
        {"a large stretch grown past another of the largest",
         {40992, 32, 40960, 64, 32},
         {0, 2},
         0,
         3,
         40992,
         0},
    };
    const unsigned long h = create(kHeap);
    char* const base = data_base(h);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeapReset(h);
        std::vector<void*> blocks;
        for (unsigned long size : c.sizes) blocks.push_back(HeapAlloc(h, size));
        for (int i : c.freed) HeapFree(h, &blocks[i]);
        if (c.request != 0) {
            EXPECT_NE(HeapAlloc(h, c.request), nullptr);
        } else {
            HeapFree(h, &blocks[c.block]);
        }
        EXPECT_STREQ(validate(h), nullptr);
        EXPECT_EQ(HeapAlloc(h, c.probe), base + c.found);
        EXPECT_STREQ(validate(h), nullptr);
    }
}

// Records that merging emptied are taken again last in, first out, before
// the list region grows; their reserved word stays the caller's.
TEST_F(HeapAllocTest, SpareRecordsAreReusedLastInFirstOut) {
    const unsigned long h = create(4096);
    const std::vector<char*> b = carve(h, {100, 100, 100, 100});
    const HEAPMEMORY& heap = heap_record(h);
    USEDMEMORY* fourth = heap.usedList;
    USEDMEMORY* third = fourth->next;
    free_all(h, {b[3], b[2]});  // each merges with the rest: fourth's record, then third's, to the spare list
    ASSERT_EQ(records(heap.spareList), (std::vector<const USEDMEMORY*>{third, fourth}));
    third->reserved = 0x1234;
    const unsigned long used = heap.listUsed;

    EXPECT_EQ(HeapAlloc(h, 100), b[2]);
    EXPECT_EQ(heap.usedList, third);
    EXPECT_EQ(third->reserved, 0x1234u);
    EXPECT_EQ(HeapAlloc(h, 100), b[3]);
    EXPECT_EQ(heap.usedList, fourth);
    EXPECT_EQ(heap.listUsed, used);
    EXPECT_EQ(heap.spareList, nullptr);
    EXPECT_NE(HeapAlloc(h, 100), nullptr);
    EXPECT_EQ(heap.listUsed, used + kRecord);
    EXPECT_STREQ(validate(h), nullptr);
}

// A list region of four records (the 256-byte heap on 32-bit builds): three
// splits fill it; a fourth fails with the rest still free, while a request
// that needs no new record still succeeds.
TEST_F(HeapAllocTest, FullListRegionRefusesOnlyASplit) {
    const unsigned long D = 16 * kRecord;
    if (sizeof(void*) == 4) {
        EXPECT_EQ(D, 256u);
    }
    const unsigned long rest = D - 96;
    const unsigned long whole_requests[] = {rest, rest - 63};  // an exact fit; a stretch 32 larger
    const unsigned long h = create(static_cast<long long>(D));
    ASSERT_EQ(region_of(heap_record(h).listHandle)->size, static_cast<int>(4 * kRecord));
    for (unsigned long whole : whole_requests) {
        SCOPED_TRACE(whole);
        HeapReset(h);
        new_log();
        char* base = data_base(h);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(HeapAlloc(h, 32), base + 32 * i);
        new_log();
        const HEAPMEMORY& heap = heap_record(h);
        EXPECT_EQ(heap.listUsed, 4 * kRecord);

        EXPECT_EQ(HeapAlloc(h, 32), nullptr);
        EXPECT_EQ(new_reason(), VMHEAP_REASON_LIST_FULL);
        EXPECT_EQ(new_log(), split_line(32, rest) + kListFull + kAllocFailed);
        EXPECT_EQ(GetZentError(h), HEAP_ERROR_LIST_FULL);
        EXPECT_EQ(pieces(heap.freeList), (Pieces{{base + 96, rest}}));
        EXPECT_EQ(heap.listUsed, 4 * kRecord);
        EXPECT_STREQ(validate(h), nullptr);

        const unsigned long raised = (whole + 31) / 32 * 32;
        EXPECT_EQ(HeapAlloc(h, whole), base + 96);
        EXPECT_EQ(new_log(), split_line(raised, rest) + allocated_line(raised, h));
        EXPECT_EQ(heap.usedList->size, rest);
        EXPECT_EQ(heap.freeList, nullptr);
        EXPECT_EQ(heap.listUsed, 4 * kRecord);
        EXPECT_EQ(GetZentError(h), HEAP_ERROR_LIST_FULL) << "a success does not clear it";
        EXPECT_STREQ(validate(h), nullptr);
    }
}

// The commit walk commits the pages a read of one byte a page from just
// past the block downward would fault on, top down, each with its line
// after the allocated line. A
// region taken first gives the heap handle 1 and its data region handle 2,
// so the two lines show which handle each names.
TEST_F(HeapAllocTest, TouchWalkCommitsEveryPageOfTheBlockTopDown) {
    unsigned long region = INVALID_HANDLE;
    int one = 1;
    ASSERT_NE(VirtualReserve(&region, one), nullptr);
    const std::size_t P = page();
    const unsigned long h = create(static_cast<long long>(4 * P));  // 16384 with 4096-byte pages
    ASSERT_EQ(h, 1u);
    ASSERT_EQ(heap_record(h).dataHandle, 2u);
    char* base = data_base(h);

    EXPECT_EQ(HeapAlloc(h, 2 * P), base);  // 8192
    EXPECT_EQ(new_log(), split_line(2 * P, 4 * P) + allocated_line(2 * P, 1) + commit_line(2, base + 2 * P) +
                             commit_line(2, base + P));
    EXPECT_TRUE(page_accessible(base + P));
    EXPECT_TRUE(page_accessible(base + 2 * P));
    EXPECT_FALSE(page_accessible(base + 3 * P));
    EXPECT_STREQ(validate(h), nullptr);

    // The next block starts on a page committed already and ends inside it.
    EXPECT_EQ(HeapAlloc(h, 32), base + 2 * P);
    EXPECT_EQ(new_log(), split_line(32, 2 * P) + allocated_line(32, 1));
    std::memset(base, 0x5a, 2 * P + 32);
}

// A block that ends at the data region's end: the walk's reads there land
// on the region's last byte, never past it. With whole pages nothing can be
// committed past the region; ending inside a page, the order of commits is
// that of a read at the end itself.
TEST_F(HeapAllocTest, BlockEndingAtTheRegionsEndCommitsItWithoutReadingOutside) {
    const std::size_t P = page();
    const struct {
        std::size_t region, before, request;
        std::vector<std::size_t> commits;  // page offsets, in order
    } cases[] = {{4 * P, 0, 4 * P, {3 * P, 2 * P, P}},
                 {4 * P, 32, 4 * P - 32, {3 * P, 2 * P, P}},
                 {3 * P + 128, 0, 3 * P + 128, {3 * P, 2 * P, P}},
                 {3 * P + 100, 0, 3 * P + 100 - 4, {3 * P, 2 * P, P}},
                 {P, 0, P, {}},
                 {P + 64, 0, P + 64, {P}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.region << " bytes, " << c.before << " before");
        unsigned long h = create(static_cast<long long>(c.region));
        char* base = data_base(h);
        if (c.before > 0) carve(h, {c.before});
        const unsigned long raised = (c.request + 31) / 32 * 32;
        const unsigned long stretch = c.region - c.before;
        EXPECT_EQ(HeapAlloc(h, c.request), base + c.before);
        std::string expected = split_line(raised, stretch) + allocated_line(raised, h);
        for (std::size_t offset : c.commits)
            expected += commit_line(heap_record(h).dataHandle, base + offset);
        EXPECT_EQ(new_log(), expected);
        EXPECT_EQ(heap_record(h).freeList, nullptr);
        EXPECT_STREQ(validate(h), nullptr);
        std::memset(base, 0x77, c.region);  // every byte of it is committed
        HeapRelease(&h);
        new_log();
    }
}

// The walk against the whole walk, step by step: random requests and frees
// in fresh heaps of many pages (small blocks that stay on one page, blocks
// that cross one or more pages, blocks that end at the region's end). After
// each allocated line come exactly the commits that the reads of the whole
// walk (at the byte past the block, then a page lower each time, reads at
// or past the end landing on the last byte) fault on, in their order, and
// then no other commit: the next line is the next call's. The model's pages
// start as the reservation left them, only the first committed, and change
// only with the lines it expects; at the end of each heap they are the
// pages the platform reports committed. (The log is read once a heap: each
// reading costs a millisecond or more.)
TEST_F(HeapAllocTest, WalkCommitsWhatTheWholeWalkWouldInItsOrder) {
    const std::size_t P = page();
    const std::size_t pages = 24;
    std::mt19937 random(20261224);
    std::printf("(seed 20261224)\n");
    for (int round = 0; round < 4; ++round) {
        unsigned long h = create(static_cast<long long>(pages * P));
        char* base = data_base(h);
        const unsigned long data = heap_record(h).dataHandle;
        std::vector<bool> committed(pages);
        committed[0] = true;
        std::vector<void*> live;
        struct Step {
            std::string allocated, commits, where;
        };
        std::vector<Step> steps;
        for (int step = 0; step < 80; ++step) {
            while (!live.empty() && random() % 3 == 0) {
                const std::size_t i = random() % live.size();
                HeapFree(h, &live[i]);
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
            }
            const unsigned long request = random() % 2 == 0 ? 1 + random() % (3 * P) : 1 + random() % 512;
            char* const block = static_cast<char*>(HeapAlloc(h, request));
            if (block == nullptr) continue;  // no allocated line
            live.push_back(block);
            const unsigned long raised = (request + 31) / 32 * 32;
            std::string expected;
            const std::size_t last = pages * P - 1;
            auto read_at = [&](std::size_t offset) {
                const std::size_t byte = std::min(static_cast<std::size_t>(block - base) + offset, last);
                if (!committed[byte / P]) expected += commit_line(data, base + byte / P * P);
                committed[byte / P] = true;
            };
            std::size_t size = raised;
            read_at(size);
            while (size > P) {
                size -= P;
                read_at(size);
            }
            steps.push_back({allocated_line(raised, h), expected,
                             "round " + std::to_string(round) + ", step " + std::to_string(step) + ", " +
                                 std::to_string(raised) + " bytes at " +
                                 std::to_string(static_cast<std::size_t>(block - base))});
        }
        const std::string log = new_log();
        const std::string commit_start = commit_line(data, base).substr(0, 20);
        std::size_t cursor = 0;
        for (const Step& step : steps) {
            SCOPED_TRACE(step.where);
            const std::size_t at = log.find(step.allocated, cursor);
            ASSERT_NE(at, std::string::npos);
            cursor = at + step.allocated.size();
            ASSERT_EQ(log.substr(cursor, step.commits.size()), step.commits);
            cursor += step.commits.size();
            ASSERT_NE(log.compare(cursor, commit_start.size(), commit_start), 0)
                << "a commit the whole walk would not make: " << log.substr(cursor, 100);
        }
        for (std::size_t i = 0; i < pages; ++i)
            EXPECT_EQ(platform::is_committed(base + i * P), committed[i]) << "page " << i;
        EXPECT_STREQ(validate(h), nullptr);
        HeapRelease(&h);
        new_log();
    }
}

// Pages that a caller's own section committed above what the heap's walks
// committed: the walk commits, top down, only the others, and writes no
// line for these; after it, a walk over the same pages commits nothing.
TEST_F(HeapAllocTest, WalkLeavesPagesTheCallersSectionCommittedAlone) {
    const std::size_t P = page();
    const struct {
        std::vector<std::size_t> callers;  // data pages the caller's section touches first
    } cases[] = {{{5, 7}}, {{1, 2, 3, 4, 5, 6, 7}}, {{8}}, {{1, 8}}, {{}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.callers.size() << " pages the caller's");
        unsigned long h = create(static_cast<long long>(16 * P));
        const unsigned long data = heap_record(h).dataHandle;
        char* base = data_base(h);
        {
            GuardedSection guard(data);
            for (std::size_t p : c.callers) static_cast<volatile char*>(base)[p * P] = 1;
        }
        new_log();
        EXPECT_EQ(HeapAlloc(h, 8 * P), base);
        std::string expected = split_line(8 * P, 16 * P) + allocated_line(8 * P, h);
        for (std::size_t p = 8; p >= 1; --p) {
            if (std::find(c.callers.begin(), c.callers.end(), p) == c.callers.end())
                expected += commit_line(data, base + p * P);
        }
        EXPECT_EQ(new_log(), expected);
        for (std::size_t p = 0; p <= 8; ++p) EXPECT_TRUE(page_accessible(base + p * P)) << p;
        void* block = base;
        HeapFree(h, &block);
        new_log();
        EXPECT_EQ(HeapAlloc(h, 8 * P), base);
        EXPECT_EQ(new_log(), split_line(8 * P, 16 * P) + allocated_line(8 * P, h));
        EXPECT_STREQ(validate(h), nullptr);
        HeapRelease(&h);
        new_log();
    }
}

// A record that begins a list page past the first has that page committed
// during the split, before its first write, with the page's line.
TEST_F(HeapAllocTest, ARecordOnANewListPageCommitsItDuringTheSplit) {
    const std::size_t P = page();
    const unsigned long h = create(static_cast<long long>(16 * P));  // list region: 4 pages
    char* list = list_base(h);
    const std::size_t on_first_page = P / kRecord;
    for (std::size_t i = 1; i < on_first_page; ++i) ASSERT_NE(HeapAlloc(h, 32), nullptr);
    new_log();
    ASSERT_FALSE(page_accessible(list + P));
    char* expected_block = data_base(h) + 32 * (on_first_page - 1);
    EXPECT_EQ(HeapAlloc(h, 32), expected_block);
    // The block ends on a page boundary of the data region too, so the walk
    // commits the data page after it.
    char* block_end = expected_block + 32;
    ASSERT_EQ((block_end - data_base(h)) % P, 0u);
    EXPECT_EQ(new_log(), split_line(32, 16 * P - 32 * (on_first_page - 1)) +
                             commit_line(heap_record(h).listHandle, list + P) + allocated_line(32, h) +
                             commit_line(heap_record(h).dataHandle, block_end));
    EXPECT_EQ(heap_record(h).usedList, list_record(h, on_first_page));
    EXPECT_STREQ(validate(h), nullptr);
}

// A caller's own section around heap calls: a filter that commits what it
// is offered itself, without a line, and counts.
int committing_filter(void* context, _EXCEPTION_POINTERS* pointers) {
    ++*static_cast<int*>(context);
    const std::size_t P = platform::page_size();
    std::uintptr_t address = 0;
    if (!platform::access_violation_at(pointers, &address)) return EXCEPTION_CONTINUE_SEARCH;
    if (!platform::commit(reinterpret_cast<void*>(address / P * P), P)) return EXCEPTION_CONTINUE_SEARCH;
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Inside a section of the caller's, a heap call (the commit walk on the data
// region, a fresh record's first write on a list page) takes no fault: its
// lines come where they come without one, and the caller's filter is
// offered none, yet its section guards again once the
// call is done. After HeapReset the same calls carve the same records over
// pages committed before: the same lines without a commit.
TEST_F(HeapAllocTest, CallersOwnSectionIsOfferedNoFaultOfAHeapCall) {
    const std::size_t P = page();
    const unsigned long h = create(static_cast<long long>(16 * P));  // list region: 4 pages
    const unsigned long data = heap_record(h).dataHandle, list_handle = heap_record(h).listHandle;
    char* base = data_base(h);
    char* list = list_base(h);
    const std::size_t on_first_page = P / kRecord;  // records on the list's first page, the stretch's first
    auto* own = static_cast<volatile char*>(platform::reserve(2 * P));
    ASSERT_NE(own, nullptr);
    int offered = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "a fresh heap" : "after HeapReset");
        const bool fresh = round == 0;
        std::string expected;
        {
            GuardedSection caller(&committing_filter, &offered);
            // Blocks of 32 up to the first record on the list's second page.
            for (std::size_t i = 1; i <= on_first_page; ++i) {
                char* const block = base + 32 * (i - 1);
                EXPECT_EQ(HeapAlloc(h, 32), block);
                expected += split_line(32, 16 * P - 32 * (i - 1));
                if (fresh && i == on_first_page) expected += commit_line(list_handle, list + P);
                expected += allocated_line(32, h);
                if (fresh && (32 * i) % P == 0) expected += commit_line(data, block + 32);
            }
            // A block over two whole pages: the walk from the byte past it down.
            char* const block = base + 32 * on_first_page;
            ASSERT_EQ((block - base) % P, 0);
            EXPECT_EQ(HeapAlloc(h, 2 * P), block);
            expected += split_line(2 * P, 16 * P - 32 * on_first_page) + allocated_line(2 * P, h);
            if (fresh) expected += commit_line(data, block + 2 * P) + commit_line(data, block + P);
            EXPECT_EQ(offered, 0);
            own[round * P] = 1;  // the caller's section is the innermost again
            EXPECT_EQ(offered, 1);
            offered = 0;
        }
        EXPECT_EQ(new_log(), expected);
        EXPECT_EQ(heap_record(h).usedList->address, base + 32 * on_first_page);
        EXPECT_STREQ(validate(h), nullptr);
        HeapReset(h);
        EXPECT_EQ(new_log(), reset_line(static_cast<long long>(h)));
    }
    platform::release(const_cast<char*>(own), 2 * P);
}

// Fails the first commit asked for once armed, and counts the commits.
struct FailFirstCommit {
    bool armed = false;
    int commits = 0;
    static bool hook(platform::Op op, std::size_t, void* context) {
        auto* self = static_cast<FailFirstCommit*>(context);
        if (op != platform::Op::Commit || !self->armed) return false;
        ++self->commits;
        return self->commits == 1;
    }
};

// A commit that fails during the commit walk: the heap writes the failure
// line and reads the page all the same, the caller's section is offered
// that fault and commits the page itself, and the walk goes on down to the
// next page, which the heap commits with its line.
TEST_F(HeapAllocTest, WalkFaultTheHeapCannotCommitGoesOnToTheCallersSection) {
    const std::size_t P = page();
    const unsigned long h = create(static_cast<long long>(16 * P));
    const unsigned long data = heap_record(h).dataHandle;
    char* base = data_base(h);
    ASSERT_EQ(HeapAlloc(h, 32), base);  // its record is carved before the hook is armed
    new_log();
    FailFirstCommit injector;
    platform::set_fail_hook(&FailFirstCommit::hook, &injector);
    int offered = 0;
    void* block = nullptr;
    {
        GuardedSection caller(&committing_filter, &offered);
        injector.armed = true;
        block = HeapAlloc(h, 2 * P);
        injector.armed = false;
    }
    platform::set_fail_hook(nullptr, nullptr);
    EXPECT_EQ(block, base + 32);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NONE)
        << "the call succeeded: the refused commit is none of its failures";
    EXPECT_EQ(offered, 1);
    EXPECT_EQ(injector.commits, 3) << "the heap's that failed, the caller's, the heap's next";
    EXPECT_EQ(new_log(), split_line(2 * P, 16 * P - 32) + allocated_line(2 * P, h) +
                             lines::commit_failed(static_cast<long long>(data),
                                                  reinterpret_cast<std::uintptr_t>(base + 2 * P)) +
                             commit_line(data, base + P));
    EXPECT_TRUE(page_accessible(base + 2 * P));
    EXPECT_FALSE(page_accessible(base + 3 * P));
    EXPECT_STREQ(validate(h), nullptr);
}

// ---------------------------------------------------------------------------
// A heap call takes no fault of its own, so it works where a fault could not
// be taken: on a thread that blocks every signal (the kernel ends a process
// whose thread faults with the signal blocked), and beside a fault handler
// the program installed after the library's (it would receive the faults).
// Each case runs in a child process of its own, with a log of its own: a
// block whose walk commits many pages and a record that begins a list page,
// with the lines a normal call writes, every byte of the blocks written.

enum class Hostile { SignalsBlocked, ProgramsOwnHandler };

constexpr int kHandlerStole = 77;  // the program's handler received a fault

#if defined(_WIN32)
LONG CALLBACK programs_own_handler(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
        return EXCEPTION_CONTINUE_SEARCH;
    ExitProcess(kHandlerStole);
}
#else
void programs_own_handler(int) { _exit(kHandlerStole); }
#endif

// The calls, in a fresh heap of 4 MiB; answers what went wrong, or "".
std::string allocate_and_write() {
    const std::size_t P = page();
    const unsigned long S = 4u << 20, big = 1u << 20;
    unsigned long h = INVALID_HANDLE;
    int bytes = static_cast<int>(S);
    if (HeapCreate(&h, bytes) != 1) return "no heap";
    const unsigned long data = heap_record(h).dataHandle, list = heap_record(h).listHandle;
    char* base = data_base(h);
    std::string expected = split_line(big, S) + allocated_line(big, h);
    for (std::size_t offset = big; offset >= P; offset -= P) expected += commit_line(data, base + offset);
    const std::size_t record_on_second_page =
        P / kRecord;  // records 0 (the stretch) and 1 (`big`) come first
    std::vector<char*> blocks{static_cast<char*>(HeapAlloc(h, big))};
    for (std::size_t record = 2; record <= record_on_second_page; ++record) {
        const std::size_t offset = big + 32 * (record - 2);
        expected += split_line(32, S - offset);
        if (record == record_on_second_page) expected += commit_line(list, list_base(h) + P);
        expected += allocated_line(32, h);
        if ((offset + 32) % P == 0) expected += commit_line(data, base + offset + 32);
        blocks.push_back(static_cast<char*>(HeapAlloc(h, 32)));
    }
    if (blocks[0] != base) return "the big block is not at the base";
    std::memset(base, 0x5a, big);
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        if (blocks[i] != base + big + 32 * (i - 1)) return "block " + std::to_string(i) + " misplaced";
        std::memset(blocks[i], 0x3c, 32);
    }
    if (const char* broken = validate(h)) return broken;
    const std::string log = read_log();
    const std::size_t from = log.find(split_line(big, S));
    if (from == std::string::npos || log.substr(from) != expected)
        return "the log differs:\n" + log.substr(from);
    return "";
}

[[noreturn]] void allocate_in_hostile_child(Hostile hostile) {
    DllMain(nullptr, kProcessDetach, nullptr);
    enter_directory(hostile == Hostile::SignalsBlocked ? "child-blocked" : "child-handler");
    if (DllMain(nullptr, kProcessAttach, nullptr) != 1) std::_Exit(3);
    std::string problem;
    if (hostile == Hostile::ProgramsOwnHandler) {
#if defined(_WIN32)
        AddVectoredExceptionHandler(1, programs_own_handler);  // called before the library's
#else
        std::signal(SIGSEGV, programs_own_handler);
        std::signal(SIGBUS, programs_own_handler);
#endif
        problem = allocate_and_write();
    } else {
#if !defined(_WIN32)
        std::thread([&] {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            problem = allocate_and_write();
        }).join();
#endif
    }
    if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
    std::fflush(stderr);
    std::_Exit(problem.empty() ? 0 : 2);
}

using HeapAllocHostileTest = HeapAllocTest;

TEST_F(HeapAllocHostileTest, HeapCallsWorkWhereNoFaultCouldBeTaken) {
    const struct {
        Hostile hostile;
        const char* what;
    } cases[] = {
#if !defined(_WIN32)
        {Hostile::SignalsBlocked, "a thread with every signal blocked"},
#endif
        {Hostile::ProgramsOwnHandler, "the program's own fault handler installed after the library's"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(allocate_in_hostile_child(c.hostile), testing::ExitedWithCode(0), "") << c.what;
    }
}

// ---------------------------------------------------------------------------
// The guarded sections end with the call: a later fault outside any section
// of the caller's ends the process. Under AddressSanitizer a declined fault
// exits with status 1 instead.

#if !defined(_WIN32)
bool died_of_fault(int status) {
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) ||
           (WIFEXITED(status) && WEXITSTATUS(status) == 1);
}
#else
bool died_of_fault(int status) { return status == 5 || status == static_cast<int>(0xC0000005u); }
#endif

void touch(volatile char* p) { *p = 1; }

using HeapAllocDeathTest = HeapAllocTest;

TEST_F(HeapAllocDeathTest, NoGuardedSectionOutlivesTheCall) {
    const unsigned long sizes[] = {32, 1u << 20};  // a block handed out; a request that fits nowhere
    for (unsigned long size : sizes) {
        EXPECT_EXIT(
            {
                unsigned long h = INVALID_HANDLE;
                int bytes = static_cast<int>(8 * page());
                HeapCreate(&h, bytes);
                HeapAlloc(h, size);
                touch(data_base(h) + 4 * page());
            },
            died_of_fault, "")
            << size;
    }
}

}  // namespace
}  // namespace vmheap::test
