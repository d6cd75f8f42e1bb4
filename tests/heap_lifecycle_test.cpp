// Creating, resetting and releasing heaps, the walk of the blocks in use and
// the last error.
#include <cstring>
#include <string>

#include "heap_support.h"

namespace vmheap::test {
namespace {

// The lines of the handle table and of reservations that a heap's life
// writes around its own; each assumes the next free record is the one after
// the record taken.
std::string heap_taken(int h, int record, int next_handle) {
    const LibraryState& s = g_state;
    return lines::heap_taken(h, &s.block->heaps[record]) +
           (next_handle >= 0 ? lines::next_handle(next_handle) : "") +
           lines::next_heap(reinterpret_cast<std::uintptr_t>(&s.block->heaps[record + 1]), s.heapEnd);
}
std::string region_taken(int h, int record, int next_handle) {
    const LibraryState& s = g_state;
    return lines::region_taken(h, &s.block->regions[record]) + lines::next_handle(next_handle) +
           lines::next_region(reinterpret_cast<std::uintptr_t>(&s.block->regions[record + 1]), s.regionEnd);
}
// A give-back; the cursor lines appear when it lowers the next free handle
// or record.
std::string region_given_back(int h, int record, bool lowers_handle, bool lowers_record) {
    const LibraryState& s = g_state;
    const void* r = &s.block->regions[record];
    return lines::region_freed(h, r) + (lowers_handle ? lines::next_handle(h) : "") +
           (lowers_record ? lines::next_region(reinterpret_cast<std::uintptr_t>(r), s.regionEnd) : "");
}
std::string heap_given_back(int h, int record, bool lowers_handle, bool lowers_record) {
    const LibraryState& s = g_state;
    const void* r = &s.block->heaps[record];
    return lines::heap_freed(h, r) + (lowers_handle ? lines::next_handle(h) : "") +
           (lowers_record ? lines::next_heap(reinterpret_cast<std::uintptr_t>(r), s.heapEnd) : "");
}
std::string reserved_line(long long size, const void* base) {
    return lines::reserved(size, base, static_cast<const char*>(base) + size);
}
std::string region_released_line(const void* base) { return lines::region_released(base); }
using lines::kReserveFailed;

// The base a reservation line of `log` shows (the n-th, from 0).
const void* reserved_base(const std::string& log, int n = 0) {
    std::size_t at = 0;
    for (int i = 0; i <= n; ++i) {
        at = log.find("Virtual memory is reserved ", at);
        if (at == std::string::npos) return nullptr;
        at = log.find(" from 0x", at) + 8;
    }
    return reinterpret_cast<const void*>(std::stoull(log.substr(at), nullptr, 16));
}

bool all_zero(const HEAPMEMORY& record) {
    static const HEAPMEMORY zero{};
    return std::memcmp(&record, &zero, sizeof record) == 0;
}

using HeapLifecycleTest = HeapTest;

TEST_F(HeapLifecycleTest, FirstCreateTakesHandleZeroAndRegionsOneAndTwo) {
    unsigned long h = 77;
    int size = 4096;
    ASSERT_EQ(HeapCreate(&h, size), 1);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(size, 4096);
    const HEAPMEMORY& heap = heap_record(h);
    EXPECT_EQ(heap.dataHandle, 1u);
    EXPECT_EQ(heap.listHandle, 2u);
    EXPECT_EQ(region_of(2)->size, 1024);
    EXPECT_EQ(new_log(), heap_taken(0, 0, 1) + region_taken(1, 0, 2) + reserved_line(4096, data_base(h)) +
                             region_taken(2, 1, 3) + reserved_line(1024, list_base(h)) +
                             created_line(4096, 1024, 0));

    // Empty: one stretch over the whole data region, in the list's first record.
    EXPECT_EQ(GetMemoryListHead(h), nullptr);
    EXPECT_EQ(heap.freeList, list_record(h, 0));
    EXPECT_EQ(pieces(heap.freeList), (Pieces{{data_base(h), 4096}}));
    EXPECT_EQ(heap.usedList, nullptr);
    EXPECT_EQ(heap.spareList, nullptr);
    EXPECT_EQ(heap.listUsed, kRecord);
    EXPECT_EQ(heap.lastError, 0u);
    EXPECT_EQ(GetZentError(h), 0u);
    EXPECT_STREQ(validate(h), nullptr);
    EXPECT_EQ(new_log(), "") << "queries write nothing";
}

// A list region of 1024 bytes holds 1024 / kRecord records, the first one
// included: that many blocks less one can be split off before it is full.
TEST_F(HeapLifecycleTest, ListRegionOfAQuarterHoldsItsSizeInRecords) {
    const unsigned long h = create(4096);
    const std::size_t records = 1024 / kRecord;
    for (std::size_t i = 1; i < records; ++i) ASSERT_NE(HeapAlloc(h, 32), nullptr) << i;
    EXPECT_EQ(heap_record(h).listUsed, 1024u);
    EXPECT_EQ(GetZentError(h), 0u);
    EXPECT_EQ(HeapAlloc(h, 32), nullptr);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_LIST_FULL);
    EXPECT_EQ(GetZentError(h), HEAP_ERROR_LIST_FULL);
    EXPECT_STREQ(validate(h), nullptr);
}

// Refused arguments: the failure line with the values at hand, and neither
// variable changed. A missing handle variable shows as -1.
TEST_F(HeapLifecycleTest, RefusedArgumentsWriteTheFailureLineAndTakeNothing) {
    struct Case {
        bool has_variable;
        int size;
        VmheapReason reason;
    } cases[] = {{true, 0, VMHEAP_REASON_SIZE_OUT_OF_RANGE},
                 {true, -5, VMHEAP_REASON_SIZE_OUT_OF_RANGE},
                 {true, INT32_MIN, VMHEAP_REASON_SIZE_OUT_OF_RANGE},
                 {false, 4096, VMHEAP_REASON_NULL_ARGUMENT}};
    for (const Case& c : cases) {
        unsigned long h = 7;
        int size = c.size;
        EXPECT_EQ(HeapCreate(c.has_variable ? &h : nullptr, size), 0) << c.size;
        EXPECT_EQ(new_reason(), c.reason) << c.size;
        EXPECT_EQ(h, 7u);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(new_log(), create_failed_line(c.size, 0, c.has_variable ? 7 : -1));
    }
    EXPECT_EQ(g_state.nextHandle, 0);
    EXPECT_EQ(g_state.nextHeap, g_state.heapBase);
}

TEST_F(HeapLifecycleTest, CreateBeforeStartUpFailsAndTakesNothing) {
    DllMain(nullptr, kProcessDetach, nullptr);
    new_log();
    unsigned long h = 7;
    int size = 4096;
    EXPECT_EQ(HeapCreate(&h, size), 0);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NOT_INITIALISED);
    EXPECT_EQ(h, 7u);
    EXPECT_EQ(size, 4096);
    EXPECT_EQ(new_log(), create_failed_line(4096, 0, 7));
}

// Every handle below 64 held by regions: no heap handle is free.
TEST_F(HeapLifecycleTest, NoFreeHeapHandleLeavesBothVariables) {
    unsigned long regions[64];
    for (unsigned long& r : regions) {
        int one = 1;
        ASSERT_NE(VirtualReserve(&r, one), nullptr);
    }
    new_log();
    unsigned long h = 7;
    int size = 4096;
    EXPECT_EQ(HeapCreate(&h, size), 0);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NO_HANDLE_FREE);
    EXPECT_EQ(h, 7u);
    EXPECT_EQ(size, 4096);
    EXPECT_EQ(new_log(), lines::kHeapObjectFailed + create_failed_line(4096, 0, 7));
    for (unsigned long& r : regions) VirtualRelease(&r);
}

// The heap takes the last free handle, so its data region finds none: the
// heap record goes back, the size is untouched.
TEST_F(HeapLifecycleTest, NoFreeRegionHandleGivesTheHeapRecordBack) {
    unsigned long regions[63];
    for (unsigned long& r : regions) {
        int one = 1;
        ASSERT_NE(VirtualReserve(&r, one), nullptr);
    }
    new_log();
    unsigned long h = 7;
    int size = 4096;
    EXPECT_EQ(HeapCreate(&h, size), 0);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NO_HANDLE_FREE);
    EXPECT_EQ(h, INVALID_HANDLE);
    EXPECT_EQ(size, 4096);
    EXPECT_EQ(new_log(), heap_taken(63, 0, -1) + lines::kRegionHandleFailed +
                             heap_given_back(63, 0, true, true) + create_failed_line(4096, 0, -1));
    EXPECT_TRUE(all_zero(g_state.block->heaps[0]));
    EXPECT_EQ(g_state.block->table[63], nullptr);
    for (unsigned long& r : regions) VirtualRelease(&r);
}

// Every reservation refused: the data size shrinks by pages below 0, and
// the heap record goes back zero-filled.
TEST_F(HeapLifecycleTest, DataRegionRefusedShrinksTheSizeAndGivesEverythingBack) {
    FailPlan plan;
    plan.op = platform::Op::Reserve;
    plan.fail_from = 0;
    platform::set_fail_hook(&FailPlan::hook, &plan);
    const int P = static_cast<int>(page());
    unsigned long h = 7;
    int size = 2 * P + P / 2;
    EXPECT_EQ(HeapCreate(&h, size), 0);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NO_ADDRESS_SPACE);
    EXPECT_EQ(h, INVALID_HANDLE);
    EXPECT_EQ(size, -P / 2);
    EXPECT_EQ(plan.calls[static_cast<int>(platform::Op::Reserve)], 3);
    EXPECT_EQ(new_log(), heap_taken(0, 0, 1) + region_taken(1, 0, 2) + region_given_back(1, 0, true, true) +
                             kReserveFailed + heap_given_back(0, 0, true, true) +
                             create_failed_line(-P / 2, 0, -1));
    EXPECT_TRUE(all_zero(g_state.block->heaps[0]));
    EXPECT_EQ(g_state.block->table[0], nullptr);
    EXPECT_EQ(g_state.block->table[1], nullptr);
}

// The data region granted, the list region refused at every size: the data
// region is released, the size variable keeps the data size and the line
// shows the list size as it shrank.
TEST_F(HeapLifecycleTest, ListRegionRefusedReleasesTheDataRegion) {
    FailPlan plan;
    plan.op = platform::Op::Reserve;
    plan.fail_from = 1;
    platform::set_fail_hook(&FailPlan::hook, &plan);
    const int P = static_cast<int>(page());
    unsigned long h = 7;
    int size = 10 * P;  // list: 2.5 pages, then 1.5, then 0.5, then below 0
    EXPECT_EQ(HeapCreate(&h, size), 0);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NO_ADDRESS_SPACE) << "the list region's";
    EXPECT_EQ(h, INVALID_HANDLE);
    EXPECT_EQ(size, 10 * P);
    const std::string log = new_log();
    const void* data = reserved_base(log);
    ASSERT_NE(data, nullptr) << log;
    EXPECT_EQ(log, heap_taken(0, 0, 1) + region_taken(1, 0, 2) + reserved_line(10 * P, data) +
                       region_taken(2, 1, 3) + region_given_back(2, 1, true, true) + kReserveFailed +
                       region_released_line(data) + region_given_back(1, 0, true, true) +
                       heap_given_back(0, 0, true, true) + create_failed_line(10 * P, -P / 2, -1));
    EXPECT_TRUE(all_zero(g_state.block->heaps[0]));
    for (int slot : {0, 1, 2}) EXPECT_EQ(g_state.block->table[slot], nullptr) << slot;
    EXPECT_EQ(g_state.nextRegion, g_state.regionBase);
}

// Sizes 1 to 3 give a list size of 0, which the reservation refuses without
// a line: the data region is reserved and released again.
TEST_F(HeapLifecycleTest, SizeBelowFourNeverMakesAHeap) {
    unsigned long h = 7;
    int size = 3;
    EXPECT_EQ(HeapCreate(&h, size), 0);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_SIZE_OUT_OF_RANGE) << "the list size of 0";
    EXPECT_EQ(h, INVALID_HANDLE);
    EXPECT_EQ(size, 3);
    const std::string log = new_log();
    const void* data = reserved_base(log);
    ASSERT_NE(data, nullptr) << log;
    EXPECT_EQ(log, heap_taken(0, 0, 1) + region_taken(1, 0, 2) + reserved_line(3, data) +
                       region_released_line(data) + region_given_back(1, 0, true, true) +
                       heap_given_back(0, 0, true, true) + create_failed_line(3, 0, -1));
    EXPECT_EQ(g_state.block->table[0], nullptr);
}

// The smallest heap: 4 bytes of data, a list region of one byte that still
// takes its first record and can carve no other.
TEST_F(HeapLifecycleTest, FourByteHeapHasOneStretchAndNoRoomToSplit) {
    const unsigned long h = create(4);
    EXPECT_EQ(region_of(heap_record(h).listHandle)->size, 1);
    EXPECT_EQ(pieces(heap_record(h).freeList), (Pieces{{data_base(h), 4}}));
    EXPECT_STREQ(validate(h), nullptr);
    EXPECT_EQ(HeapAlloc(h, 1), nullptr);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NO_FIT);
    EXPECT_EQ(GetZentError(h), HEAP_ERROR_NO_FIT);
    EXPECT_STREQ(validate(h), nullptr);
}

TEST_F(HeapLifecycleTest, ReleaseGivesBothRegionsAndTheHandleBack) {
    unsigned long h = create(4096);
    const void* data = data_base(h);
    const void* list = list_base(h);
    HeapRelease(&h);
    EXPECT_EQ(h, INVALID_HANDLE);
    EXPECT_EQ(new_log(), released_line(0) + region_released_line(data) + region_given_back(1, 0, true, true) +
                             region_released_line(list) + region_given_back(2, 1, false, false) +
                             heap_given_back(0, 0, true, true));
    EXPECT_TRUE(all_zero(g_state.block->heaps[0]));

    HeapRelease(&h);  // the variable holds -1 now
    EXPECT_EQ(h, INVALID_HANDLE);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_BAD_HANDLE);
    EXPECT_EQ(new_log(), "");

    // Handles and records are taken lowest first again.
    unsigned long again = create(4096);
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(heap_record(again).dataHandle, 1u);
    EXPECT_EQ(heap_record(again).listHandle, 2u);
}

TEST_F(HeapLifecycleTest, ReleaseOfAnEmptySlotWritesOnlyItsLine) {
    unsigned long h = 5;
    HeapRelease(&h);
    EXPECT_EQ(h, 5u);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_BAD_HANDLE);
    EXPECT_EQ(new_log(), released_line(5));
    HeapReset(5);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_BAD_HANDLE);
    EXPECT_EQ(new_log(), "");
}

TEST_F(HeapLifecycleTest, ResetEmptiesTheHeapAndKeepsItsPagesAndContents) {
    const unsigned long h = create(static_cast<int>(8 * page()));
    char* a = static_cast<char*>(HeapAlloc(h, 3 * page()));
    void* b = HeapAlloc(h, 100);
    void* c = HeapAlloc(h, 100);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(b, nullptr);
    HeapFree(h, &c);  // merges with the rest: a record on the spare list
    ASSERT_NE(heap_record(h).spareList, nullptr);
    EXPECT_EQ(HeapAlloc(h, 100 * page()), nullptr);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NO_FIT);
    ASSERT_NE(GetMemoryListHead(h), nullptr);
    list_record(h, 0)->reserved = 0x5a5a;
    a[2 * page()] = 'k';
    new_log();

    HeapReset(h);
    EXPECT_EQ(new_log(), reset_line(h));
    const HEAPMEMORY& heap = heap_record(h);
    EXPECT_EQ(heap.listUsed, kRecord);
    EXPECT_EQ(heap.usedList, nullptr);
    EXPECT_EQ(heap.spareList, nullptr);
    EXPECT_EQ(heap.cursor, nullptr);
    EXPECT_EQ(heap.freeList, list_record(h, 0));
    EXPECT_EQ(pieces(heap.freeList), (Pieces{{data_base(h), 8 * page()}}));
    EXPECT_EQ(list_record(h, 0)->reserved, 0x5a5au) << "the reserved word is the caller's";
    EXPECT_EQ(GetZentError(h), 0u);
    EXPECT_EQ(GetMemoryListHead(h), nullptr);
    EXPECT_EQ(GetMemoryListNext(h), nullptr);
    EXPECT_STREQ(validate(h), nullptr);
    EXPECT_TRUE(page_accessible(a + 2 * page())) << "nothing is decommitted";
    EXPECT_EQ(a[2 * page()], 'k') << "nothing is cleared";
    EXPECT_EQ(HeapAlloc(h, 100), data_base(h));
}

TEST_F(HeapLifecycleTest, WalkAnswersTheNewestBlockFirst) {
    const unsigned long h = create(4096);
    void* a = HeapAlloc(h, 100);
    void* b = HeapAlloc(h, 100);
    void* c = HeapAlloc(h, 100);
    new_log();
    const USEDMEMORY* r = GetMemoryListHead(h);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->address, c);
    EXPECT_EQ(r->size, 128u);
    // A block allocated once the walk has begun goes in ahead of it.
    void* d = HeapAlloc(h, 32);
    ASSERT_NE(d, nullptr);
    r = GetMemoryListNext(h);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->address, b);
    r = GetMemoryListNext(h);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->address, a);
    EXPECT_EQ(GetMemoryListNext(h), nullptr);
    EXPECT_EQ(GetMemoryListNext(h), nullptr);
    EXPECT_EQ(GetMemoryListHead(h)->address, d);
}

// The walk follows the `next` of the record at its cursor, whatever list
// that record has moved to.
TEST_F(HeapLifecycleTest, WalkAcrossAFreeFollowsTheRecordIntoItsNewList) {
    const unsigned long h = create(4096);
    char* base = data_base(h);
    void* blocks[5];
    for (void*& p : blocks) p = HeapAlloc(h, 100);  // at base + 128 * i
    ASSERT_EQ(blocks[0], base);
    const HEAPMEMORY& heap = heap_record(h);

    // The newest block merges with the rest of the heap: its record goes to
    // the spare list.
    const USEDMEMORY* e_record = heap.usedList;
    HeapFree(h, &blocks[4]);
    ASSERT_EQ(heap.spareList, e_record);

    // The block at the cursor merges too; its record now heads the spare
    // list, ahead of the one before.
    ASSERT_EQ(GetMemoryListHead(h)->address, blocks[3]);
    HeapFree(h, &blocks[3]);
    EXPECT_EQ(GetMemoryListNext(h), e_record);
    EXPECT_EQ(GetMemoryListNext(h), nullptr);

    // A block at the cursor with used neighbours goes into the free list,
    // ahead of the rest of the heap.
    ASSERT_EQ(GetMemoryListHead(h)->address, blocks[2]);
    ASSERT_EQ(GetMemoryListNext(h)->address, blocks[1]);
    HeapFree(h, &blocks[1]);
    const USEDMEMORY* rest = GetMemoryListNext(h);
    EXPECT_EQ(rest, list_record(h, 0));
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->address, base + 384);
    EXPECT_EQ(rest->size, 4096u - 384);
    EXPECT_EQ(GetMemoryListNext(h), nullptr);
    EXPECT_STREQ(validate(h), nullptr);
}

TEST_F(HeapLifecycleTest, LastErrorHoldsTheLatestFailureUntilReset) {
    const unsigned long h = create(256);
    EXPECT_EQ(HeapAlloc(h, 512), nullptr);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NO_FIT);
    EXPECT_EQ(GetZentError(h), HEAP_ERROR_NO_FIT);
    EXPECT_NE(HeapAlloc(h, 32), nullptr);
    EXPECT_EQ(GetZentError(h), HEAP_ERROR_NO_FIT) << "a success does not clear it";
    EXPECT_EQ(HeapAlloc(h, 0), nullptr);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_SIZE_OUT_OF_RANGE);
    EXPECT_EQ(GetZentError(h), HEAP_ERROR_NO_FIT) << "a refused argument does not set it";
    HeapReset(h);
    EXPECT_EQ(GetZentError(h), 0u);
}

// Handles that name no heap: out of range, an empty slot, or a region's.
// Nothing changes anywhere; only the lines written before the slot is
// looked at appear.
TEST_F(HeapLifecycleTest, HandlesThatNameNoHeapChangeNothing) {
    unsigned long region = INVALID_HANDLE;
    int size = 4096;
    ASSERT_NE(VirtualReserve(&region, size), nullptr);
    ASSERT_EQ(region, 0u);
    const unsigned long h = create(4096);  // handle 1: its record must stay as it is too
    ASSERT_EQ(h, 1u);
    new_log();
    std::vector<char> before(sizeof(ControlBlock));
    std::memcpy(before.data(), g_state.block, before.size());

    char block_byte = 0;
    struct Case {
        unsigned long handle;
        bool checked_in_range;  // lines written before the slot is looked at
        VmheapReason reason;    // every call's
    } cases[] = {{region, true, VMHEAP_REASON_WRONG_KIND}, {7, true, VMHEAP_REASON_BAD_HANDLE},
                 {63, true, VMHEAP_REASON_BAD_HANDLE},     {64, false, VMHEAP_REASON_BAD_HANDLE},
                 {127, false, VMHEAP_REASON_BAD_HANDLE},   {INVALID_HANDLE, false, VMHEAP_REASON_BAD_HANDLE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handle);
        auto expect_reason = [&](const char* call) { EXPECT_EQ(new_reason(), c.reason) << call; };
        void* p = &block_byte;
        EXPECT_EQ(HeapAlloc(c.handle, 32), nullptr);
        expect_reason("HeapAlloc");
        HeapFree(c.handle, &p);
        EXPECT_EQ(p, &block_byte);
        expect_reason("HeapFree");
        HeapReset(c.handle);
        expect_reason("HeapReset");
        EXPECT_EQ(GetMemoryListHead(c.handle), nullptr);
        expect_reason("GetMemoryListHead");
        EXPECT_EQ(GetMemoryListNext(c.handle), nullptr);
        expect_reason("GetMemoryListNext");
        EXPECT_EQ(GetZentError(c.handle), 0u);
        expect_reason("GetZentError");
        unsigned long variable = c.handle;
        HeapRelease(&variable);
        EXPECT_EQ(variable, c.handle);
        expect_reason("HeapRelease");
        EXPECT_EQ(new_log(),
                  kAllocFailed + (c.checked_in_range ? freed_line(&block_byte) + released_line(c.handle)
                                                     : std::string()));
        EXPECT_EQ(std::memcmp(before.data(), g_state.block, before.size()), 0) << "the control block changed";
    }
    HeapRelease(nullptr);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NULL_ARGUMENT);
    EXPECT_EQ(new_log(), "");
    EXPECT_STREQ(validate(h), nullptr);
}

TEST_F(HeapLifecycleTest, EveryCallAfterShutDownAnswersItsFailureValue) {
    unsigned long h = create(4096);
    void* p = HeapAlloc(h, 32);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(GetMemoryListHead(h), nullptr);
    DllMain(nullptr, kProcessDetach, nullptr);
    new_log();
    auto not_initialised = [&](const char* call) {
        EXPECT_EQ(new_reason(), VMHEAP_REASON_NOT_INITIALISED) << call;
    };
    EXPECT_EQ(GetMemoryListHead(h), nullptr);
    not_initialised("GetMemoryListHead");
    EXPECT_EQ(GetMemoryListNext(h), nullptr);
    not_initialised("GetMemoryListNext");
    EXPECT_EQ(GetZentError(h), 0u);
    not_initialised("GetZentError");
    HeapReset(h);
    not_initialised("HeapReset");
    HeapFree(h, &p);
    EXPECT_NE(p, nullptr);
    not_initialised("HeapFree");
    HeapRelease(&h);
    EXPECT_EQ(h, 0u);
    not_initialised("HeapRelease");
    EXPECT_EQ(new_log(), "");
    EXPECT_EQ(HeapAlloc(h, 32), nullptr);
    not_initialised("HeapAlloc");
    // Down comes before any argument: a request of 0 too.
    EXPECT_EQ(HeapAlloc(h, 0), nullptr);
    not_initialised("HeapAlloc of 0");
    EXPECT_EQ(new_log(), kAllocFailed + kAllocFailed);
}

}  // namespace
}  // namespace vmheap::test
