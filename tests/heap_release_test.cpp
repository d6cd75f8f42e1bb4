// Release: finding a block by its exact address, merging it with the free
// stretches around it, and the records that merging puts on the spare list.
#include <string>

#include "heap_support.h"

namespace vmheap::test {
namespace {

class HeapReleaseTest : public LibraryTest {
protected:
    // A fresh heap of 4096 bytes with three blocks of 128 at its base; the
    // rest is free from base + 384.
    void SetUp() override {
        LibraryTest::SetUp();
        int size = 4096;
        ASSERT_EQ(HeapCreate(&h, size), 1);
        base = data_base(h);
        a = HeapAlloc(h, 100);
        b = HeapAlloc(h, 100);
        c = HeapAlloc(h, 100);
        ASSERT_EQ(a, base);
        ASSERT_EQ(b, base + 128);
        ASSERT_EQ(c, base + 256);
        const HEAPMEMORY& heap = heap_record(h);
        c_record = heap.usedList;
        b_record = c_record->next;
        a_record = b_record->next;
        rest_record = heap.freeList;
        new_log();
    }

    const HEAPMEMORY& heap() { return heap_record(h); }

    unsigned long h = INVALID_HANDLE;
    char* base = nullptr;
    void *a = nullptr, *b = nullptr, *c = nullptr;
    const USEDMEMORY *a_record = nullptr, *b_record = nullptr, *c_record = nullptr, *rest_record = nullptr;
};

// No variable is a failure; a variable that holds NULL asks nothing.
TEST_F(HeapReleaseTest, NothingToFreeWritesNothing) {
    HeapFree(h, nullptr);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NULL_ARGUMENT);
    void* none = nullptr;
    HeapFree(h, &none);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NONE);
    EXPECT_EQ(new_log(), "");

    // A second free with the variable the first one cleared.
    HeapFree(h, &c);
    EXPECT_EQ(c, nullptr);
    new_log();
    HeapFree(h, &c);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NONE);
    EXPECT_EQ(new_log(), "");
    EXPECT_STREQ(validate(h), nullptr);
}

// An address that no block in use begins at: inside a block, already freed,
// in the free rest, past the data region's end (on granules the heap's map
// covers, its last page, but never names), or another heap's block. Only
// the freed line appears.
TEST_F(HeapReleaseTest, AnAddressNoBlockBeginsAtChangesNothing) {
    int size = 4096;
    unsigned long other = INVALID_HANDLE;
    ASSERT_EQ(HeapCreate(&other, size), 1);
    void* foreign = HeapAlloc(other, 32);
    void* stale = c;
    HeapFree(h, &stale);
    new_log();
    const unsigned long used = heap().listUsed;
    const Pieces used_before = pieces(heap().usedList), free_before = pieces(heap().freeList);
    const Pieces spare_before = pieces(heap().spareList);

    void* addresses[] = {base + 1,    base + 32,   base + 127,       c,
                         base + 1024, base + 4096, base + 4096 + 32, foreign};
    for (void* address : addresses) {
        SCOPED_TRACE(hex(address));
        void* p = address;
        HeapFree(h, &p);
        EXPECT_EQ(p, address) << "the variable keeps its value";
        EXPECT_EQ(new_reason(), VMHEAP_REASON_NOT_IN_USE);
        EXPECT_EQ(new_log(), freed_line(address));
        EXPECT_EQ(pieces(heap().usedList), used_before);
        EXPECT_EQ(pieces(heap().freeList), free_before);
        EXPECT_EQ(pieces(heap().spareList), spare_before);
        EXPECT_EQ(heap().listUsed, used);
    }
    EXPECT_STREQ(validate(h), nullptr);
    EXPECT_STREQ(validate(other), nullptr);
}

TEST_F(HeapReleaseTest, FreeingTheOnlyBlockMergesBackIntoTheFirstRecord) {
    HeapReset(h);
    void* p = HeapAlloc(h, 100);
    const USEDMEMORY* block_record = heap().usedList;
    new_log();
    HeapFree(h, &p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(new_log(), freed_line(base) + merged_line(base + 128, base + 4096));
    EXPECT_EQ(heap().freeList, list_record(h, 0));
    EXPECT_EQ(pieces(heap().freeList), (Pieces{{base, 4096}}));
    EXPECT_EQ(records(heap().spareList), (std::vector<const USEDMEMORY*>{block_record}));
    EXPECT_STREQ(validate(h), nullptr);

    // The next split takes the spare record: the list region does not grow.
    EXPECT_EQ(HeapAlloc(h, 100), base);
    EXPECT_EQ(heap().usedList, block_record);
    EXPECT_EQ(heap().listUsed, 2 * kRecord);
}

// Three blocks freed middle, first, last: an insert, a merge with the
// stretch after, then a merge with the stretch before and the one after.
TEST_F(HeapReleaseTest, ThreeBlocksMergeBackIntoOneStretch) {
    HeapFree(h, &b);
    EXPECT_EQ(new_log(), freed_line(base + 128) + inserted_line(base + 128, base + 256, 128));
    EXPECT_EQ(pieces(heap().freeList), (Pieces{{base + 128, 128}, {base + 384, 4096 - 384}}));
    EXPECT_EQ(heap().freeList, b_record);
    EXPECT_EQ(heap().spareList, nullptr);
    EXPECT_STREQ(validate(h), nullptr);

    HeapFree(h, &a);
    EXPECT_EQ(new_log(), freed_line(base) + merged_line(base + 128, base + 256));
    EXPECT_EQ(heap().freeList, b_record);
    EXPECT_EQ(b_record->address, base);
    EXPECT_EQ(b_record->size, 256u);
    EXPECT_EQ(records(heap().spareList), (std::vector<const USEDMEMORY*>{a_record}));
    EXPECT_STREQ(validate(h), nullptr);

    HeapFree(h, &c);
    EXPECT_EQ(new_log(),
              freed_line(base + 256) + merged_line(base, base + 384) + merged_line(base + 384, base + 4096));
    EXPECT_EQ(heap().freeList, b_record);
    EXPECT_EQ(pieces(heap().freeList), (Pieces{{base, 4096}}));
    EXPECT_EQ(records(heap().spareList), (std::vector<const USEDMEMORY*>{rest_record, c_record, a_record}));
    EXPECT_EQ(heap().usedList, nullptr);
    EXPECT_STREQ(validate(h), nullptr);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(c, nullptr);
}

// The first block, then the second: the second merges with the stretch
// before it alone, since a block in use follows it.
TEST_F(HeapReleaseTest, BlockMergesWithTheStretchBeforeAlone) {
    HeapFree(h, &a);
    EXPECT_EQ(new_log(), freed_line(base) + inserted_line(base, base + 128, 128));
    HeapFree(h, &b);
    EXPECT_EQ(new_log(), freed_line(base + 128) + merged_line(base, base + 256));
    EXPECT_EQ(heap().freeList, a_record);
    EXPECT_EQ(pieces(heap().freeList), (Pieces{{base, 256}, {base + 384, 4096 - 384}}));
    EXPECT_EQ(records(heap().spareList), (std::vector<const USEDMEMORY*>{b_record}));
    EXPECT_STREQ(validate(h), nullptr);
}

// The used list is searched from its head with the record before kept: the
// oldest block, in the middle and at the tail, unlinks cleanly.
TEST_F(HeapReleaseTest, AnyBlockOfTheUsedListUnlinks) {
    HeapFree(h, &a);
    EXPECT_EQ(records(heap().usedList), (std::vector<const USEDMEMORY*>{c_record, b_record}));
    HeapFree(h, &c);
    EXPECT_EQ(records(heap().usedList), (std::vector<const USEDMEMORY*>{b_record}));
    EXPECT_STREQ(validate(h), nullptr);
}

// A block that took the whole data region leaves the free list empty; freed,
// its record becomes the free list's only one.
TEST_F(HeapReleaseTest, FreeingIntoAnEmptyFreeListInsertsTheBlock) {
    HeapReset(h);
    void* all = HeapAlloc(h, 4096);
    ASSERT_EQ(all, base);
    ASSERT_EQ(heap().freeList, nullptr);
    const USEDMEMORY* record = heap().usedList;
    new_log();
    HeapFree(h, &all);
    EXPECT_EQ(new_log(), freed_line(base) + inserted_line(base, base + 4096, 4096));
    EXPECT_EQ(heap().freeList, record);
    EXPECT_EQ(record->next, nullptr);
    EXPECT_EQ(heap().usedList, nullptr);
    EXPECT_STREQ(validate(h), nullptr);
}

// A region whose size is no multiple of the granule: the last block ends
// off a granule and merges back all the same.
TEST_F(HeapReleaseTest, LastBlockOfAnOddSizedRegionMergesBack) {
    unsigned long odd = INVALID_HANDLE;
    int size = 1000;
    ASSERT_EQ(HeapCreate(&odd, size), 1);
    char* odd_base = data_base(odd);
    void* first = HeapAlloc(odd, 500);  // 512
    void* last = HeapAlloc(odd, 456);   // 480: the stretch of 488 is taken whole
    ASSERT_EQ(last, odd_base + 512);
    EXPECT_EQ(heap_record(odd).usedList->size, 488u);
    new_log();
    HeapFree(odd, &first);
    HeapFree(odd, &last);
    EXPECT_EQ(new_log(), freed_line(odd_base) + inserted_line(odd_base, odd_base + 512, 512) +
                             freed_line(odd_base + 512) + merged_line(odd_base, odd_base + 1000));
    EXPECT_EQ(pieces(heap_record(odd).freeList), (Pieces{{odd_base, 1000}}));
    EXPECT_STREQ(validate(odd), nullptr);
}

// Freeing never changes the record count, the last error or the walk.
TEST_F(HeapReleaseTest, FreeingLeavesListUsedTheLastErrorAndTheCursor) {
    EXPECT_EQ(HeapAlloc(h, 8192), nullptr);
    const USEDMEMORY* cursor = GetMemoryListHead(h);
    const unsigned long used = heap().listUsed;
    for (void** p : {&b, &a, &c}) {
        HeapFree(h, p);
        EXPECT_EQ(heap().listUsed, used);
        EXPECT_EQ(GetZentError(h), HEAP_ERROR_NO_FIT);
        EXPECT_EQ(heap().cursor, cursor);
    }
}

// Freeing touches no block memory: a block's bytes are there after it
// went back, and nothing was decommitted.
TEST_F(HeapReleaseTest, FreeingLeavesTheBlocksBytes) {
    static_cast<char*>(b)[5] = 'q';
    HeapFree(h, &b);
    EXPECT_TRUE(page_accessible(base + 128));
    EXPECT_EQ(base[128 + 5], 'q');
}

}  // namespace
}  // namespace vmheap::test
