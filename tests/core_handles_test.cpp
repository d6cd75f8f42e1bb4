// The handle table and its two record pools: handles and records taken
// lowest first, given back at once, and every line they write.
#include <string>

#include "core/handles.h"
#include "support/library_fixture.h"

namespace vmheap::test {
namespace {

// The lines of the handle and record operations (support/log_texts.h).
std::string region_taken(int h, const void* r) { return lines::region_taken(h, r); }
std::string heap_taken(int h, const void* r) { return lines::heap_taken(h, r); }
std::string next_handle(int h) { return lines::next_handle(h); }
std::string next_region(std::uintptr_t r) { return lines::next_region(r, g_state.regionEnd); }
std::string next_heap(std::uintptr_t r) { return lines::next_heap(r, g_state.heapEnd); }
std::string next_region(const void* r) { return next_region(reinterpret_cast<std::uintptr_t>(r)); }
std::string next_heap(const void* r) { return next_heap(reinterpret_cast<std::uintptr_t>(r)); }
std::string region_freed(int h, const void* r) { return lines::region_freed(h, r); }
std::string heap_freed(int h, const void* r) { return lines::heap_freed(h, r); }
const std::string& kRegionFail = lines::kRegionHandleFailed;
const std::string& kHeapFail = lines::kHeapObjectFailed;

// These tests take handles and forge the records' contents, so the check of
// the whole library at the end does not apply.
class HandlesTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        check_library_at_end_ = false;
    }

    VIRTUALMEMORY* region(int i) { return g_state.regionBase + i; }
    HEAPMEMORY* heap(int i) { return g_state.heapBase + i; }

    // A region record in use has a base once its reservation is granted;
    // mark the ones a test takes that way.
    VIRTUALMEMORY* take_region(unsigned long* h) {
        VIRTUALMEMORY* r = GetVirtualObject(h);
        if (r != nullptr) r->base = r;
        return r;
    }

    // A heap record in use is never all zero (HeapCreate gives it listUsed
    // 16 at least); mark the ones a test takes that way.
    HEAPMEMORY* take_heap(unsigned long* h) {
        HEAPMEMORY* r = GetHeapObject(h);
        if (r != nullptr) r->listUsed = 16;
        return r;
    }
};

TEST_F(HandlesTest, HandlesAndRecordsAreTakenLowestFirstAndReused) {
    unsigned long a = 99, b = 99, c = 99;
    EXPECT_EQ(take_region(&a), region(0));
    EXPECT_EQ(take_region(&b), region(1));
    EXPECT_EQ(take_region(&c), region(2));
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 1u);
    EXPECT_EQ(c, 2u);
    EXPECT_EQ(new_log(), region_taken(0, region(0)) + next_handle(1) + next_region(region(1)) +
                             region_taken(1, region(1)) + next_handle(2) + next_region(region(2)) +
                             region_taken(2, region(2)) + next_handle(3) + next_region(region(3)));
    FreeVirtualObject(&b);
    EXPECT_EQ(b, INVALID_HANDLE);
    EXPECT_EQ(region(1)->base, nullptr);
    EXPECT_EQ(g_state.block->table[1], nullptr);
    EXPECT_EQ(new_log(), region_freed(1, region(1)) + next_handle(1) + next_region(region(1)));

    unsigned long again = 99, after = 99;
    EXPECT_EQ(take_region(&again), region(1));
    EXPECT_EQ(again, 1u);
    EXPECT_EQ(take_region(&after), region(3));
    EXPECT_EQ(after, 3u);
    EXPECT_EQ(new_log(), region_taken(1, region(1)) + next_handle(3) + next_region(region(3)) +
                             region_taken(3, region(3)) + next_handle(4) + next_region(region(4)));
}

TEST_F(HandlesTest, GivingBackAboveTheCursorsWritesNoCursorLines) {
    unsigned long h[3];
    for (auto& x : h) take_region(&x);
    FreeVirtualObject(&h[0]);
    new_log();
    FreeVirtualObject(&h[2]);  // above the next free handle 0 and record 0
    EXPECT_EQ(new_log(), region_freed(2, region(2)));
    EXPECT_EQ(g_state.nextHandle, 0);
    EXPECT_EQ(g_state.nextRegion, region(0));
}

TEST_F(HandlesTest, RecordsHandedOutStayEmptyUntilFilled) {
    unsigned long h = 99;
    VIRTUALMEMORY* r = GetVirtualObject(&h);
    ASSERT_EQ(r, region(0));
    EXPECT_EQ(r->base, nullptr);
    EXPECT_EQ(r->size, 0);
    EXPECT_EQ(g_state.block->table[0], r);
}

TEST_F(HandlesTest, GivingBackAnEmptySlotOnlyResetsTheVariable) {
    unsigned long h = 5;
    FreeVirtualObject(&h);
    EXPECT_EQ(h, INVALID_HANDLE);
    h = 6;
    FreeHeapObject(&h);
    EXPECT_EQ(h, INVALID_HANDLE);
    EXPECT_EQ(new_log(), "");
    EXPECT_EQ(g_state.nextHandle, 0);
}

TEST_F(HandlesTest, TheSixtyFourthRegionRecordIsHandedOutAndTheNextAcquisitionFails) {
    unsigned long h = 0;
    for (int i = 0; i < 63; ++i) ASSERT_EQ(take_region(&h), region(i));
    new_log();
    EXPECT_EQ(take_region(&h), region(63));
    EXPECT_EQ(h, 63u);
    // Handle 63 looks at no slot: no "Finding next handle" line.
    EXPECT_EQ(new_log(), region_taken(63, region(63)) + next_region(std::uintptr_t{0}));
    EXPECT_EQ(g_state.nextRegion, nullptr);
    EXPECT_EQ(g_state.nextHandle, -1) << "no acquisition hands out a handle above 63";

    unsigned long untouched = 1234;
    EXPECT_EQ(take_region(&untouched), nullptr);
    EXPECT_EQ(untouched, 1234u);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NO_HANDLE_FREE);
    EXPECT_EQ(new_log(), kRegionFail);
    for (int slot = 64; slot < 128; ++slot) EXPECT_EQ(g_state.block->table[slot], nullptr) << slot;
}

// With handle 0 held by a heap, 63 regions take handles 1 to 63: the table
// is full while a region record is still free, and the next region
// acquisition fails until a handle comes back.
TEST_F(HandlesTest, HandleLimitReachedWhileARegionRecordIsFree) {
    unsigned long h = 0, heapHandle = 0;
    take_heap(&heapHandle);
    for (int i = 0; i < 62; ++i) ASSERT_NE(take_region(&h), nullptr);
    new_log();
    ASSERT_EQ(take_region(&h), region(62));
    EXPECT_EQ(h, 63u);
    EXPECT_EQ(new_log(), region_taken(63, region(62)) + next_region(region(63)));
    EXPECT_EQ(g_state.nextHandle, -1);

    unsigned long keep = 42;
    EXPECT_EQ(take_region(&keep), nullptr);
    EXPECT_EQ(keep, 42u);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NO_HANDLE_FREE);
    EXPECT_EQ(new_log(), kRegionFail);

    FreeHeapObject(&heapHandle);
    EXPECT_EQ(new_log(), heap_freed(0, heap(0)) + next_handle(0) + next_heap(heap(0)));
    EXPECT_EQ(take_region(&h), region(63));
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(new_log(), region_taken(0, region(63)) + next_region(std::uintptr_t{0}));
    EXPECT_EQ(g_state.nextRegion, nullptr);
}

TEST_F(HandlesTest, HeapAcquisitionsScanHandlesUpTo63AndBothKindsShareTheTable) {
    unsigned long h = 0;
    EXPECT_EQ(take_heap(&h), heap(0));
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(new_log(), heap_taken(0, heap(0)) + next_handle(1) + next_heap(heap(1)));
    unsigned long r = 0;
    EXPECT_EQ(take_region(&r), region(0));
    EXPECT_EQ(r, 1u);
    EXPECT_EQ(take_heap(&h), heap(1));
    EXPECT_EQ(h, 2u);
    new_log();

    // Fill every handle up to 63 with heaps: the table, not the heap pool, runs out.
    for (unsigned long expect = 3; expect < 64; ++expect) {
        ASSERT_NE(take_heap(&h), nullptr);
        ASSERT_EQ(h, expect);
    }
    EXPECT_EQ(g_state.nextHandle, -1);
    EXPECT_EQ(g_state.nextHeap, heap(63)) << "one heap record is still free";
    new_log();
    unsigned long keep = 77;
    EXPECT_EQ(take_heap(&keep), nullptr);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NO_HANDLE_FREE);
    EXPECT_EQ(take_region(&keep), nullptr);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NO_HANDLE_FREE);
    EXPECT_EQ(keep, 77u);
    EXPECT_EQ(new_log(), kHeapFail + kRegionFail);

    // Giving back heap 2 (the record at index 1) frees its handle and its record.
    unsigned long two = 2;
    FreeHeapObject(&two);
    EXPECT_EQ(two, INVALID_HANDLE);
    EXPECT_EQ(new_log(), heap_freed(2, heap(1)) + next_handle(2) + next_heap(heap(1)));
    for (const auto& field : {heap(1)->listUsed, heap(1)->dataHandle, heap(1)->lastError})
        EXPECT_EQ(field, 0u);
    EXPECT_EQ(take_heap(&h), heap(1));
    EXPECT_EQ(h, 2u);
}

TEST_F(HandlesTest, HeapScanPassesOverRecordsInUse) {
    unsigned long a = 0, b = 0, c = 0;
    take_heap(&a);
    take_heap(&b);
    take_heap(&c);
    FreeHeapObject(&a);  // record 0 free; records 1 and 2 in use
    new_log();
    unsigned long x = 0, y = 0;
    EXPECT_EQ(take_heap(&x), heap(0));
    EXPECT_EQ(new_log(), heap_taken(0, heap(0)) + next_handle(3) + next_heap(heap(3)));
    EXPECT_EQ(take_heap(&y), heap(3));
}

TEST_F(HandlesTest, KindFollowsFromThePool) {
    unsigned long r = 0, h = 0;
    take_region(&r);
    take_heap(&h);
    EXPECT_EQ(region_of(r), region(0));
    EXPECT_EQ(heap_of(r), nullptr);
    EXPECT_EQ(heap_of(h), heap(0));
    EXPECT_EQ(region_of(h), nullptr);
    EXPECT_EQ(region_of(2), nullptr);
    EXPECT_EQ(heap_of(2), nullptr);
}

}  // namespace
}  // namespace vmheap::test
