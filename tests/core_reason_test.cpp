// Failure reasons: every way a call of regions and heaps can fail leaves its
// own reason on the calling thread, through the C++ and the C interface
// alike; a call that succeeds, or that was asked nothing (a free of NULL,
// the end of a walk), leaves the reason as it was; each thread has its own.
#include <set>
#include <string>
#include <thread>

#include "heap_support.h"
#include "vmheap_c.h"

namespace vmheap::test {
namespace {

// Checks failing calls from a table and in longer scenarios by comparing the code left on the
// calling thread with the expected one. The fixture holds a live region, a live heap and the
// handle of that heap's data region, so a call can be given a handle of the wrong kind as well as
// an empty or out-of-range one. A reason stays until another failure replaces it, so mark() plants
// -7 before a checked call; otherwise an older failure with the same code would pass for a new
// one. The handles are public because the table's functions are not members.
class ReasonTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_NE(VirtualReserve(&region_, region_size_), nullptr);
        ASSERT_EQ(HeapCreate(&heap_, heap_size_), 1);
        // Read only after HeapCreate has succeeded, since the ASSERT above leaves SetUp before
        // this line otherwise.
        data_ = heap_of(heap_)->dataHandle;
    }
    void TearDown() override {
        HeapRelease(&heap_);
        VirtualRelease(&region_);
        LibraryTest::TearDown();
    }

    // Puts a reason on the thread that no case below answers, so that a case
    // that leaves none shows.
    static void mark() { platform::set_thread_reason(-7); }

    // Variables rather than literals because both create calls take the size by non-const
    // reference.
    int region_size_ = 1 << 16, heap_size_ = 1 << 16;

public:
    // A region, a heap and the heap's data region, for the table's cases.
    unsigned long region_ = INVALID_HANDLE, heap_ = INVALID_HANDLE, data_ = INVALID_HANDLE;
};

// One failing call and the reason expected from it. The function pointer accepts only lambdas
// without captures, so whatever a case needs from the fixture comes in through its parameter.
struct Case {
    const char* call;
    VmheapReason reason;
    bool (*failed)(ReasonTest& test);  // makes the call, true when it answered its failure value
};

// Far beyond the handle limit, which TakenHandlesAndAFullListRegion expects to meet before 200
// regions.
constexpr unsigned long kOutOfRange = 1000;
constexpr unsigned long kEmptySlot = 100;  // in range, never taken by these tests

// VirtualRelease returns nothing, but a successful release sets the handle to INVALID_HANDLE, so
// an unchanged copy means a refusal. Do not pass INVALID_HANDLE itself: both outcomes would then
// look the same.
bool release_fails(unsigned long handle) {
    unsigned long copy = handle;
    VirtualRelease(&copy);
    return copy == handle;
}
bool heap_release_fails(unsigned long handle) {
    unsigned long copy = handle;
    HeapRelease(&copy);
    return copy == handle;
}
// A successful free sets the caller's pointer to NULL, so an unchanged copy means a refusal. The
// block must not be NULL, or a call with nothing to free would count as failed.
bool free_fails(unsigned long handle, void* block) {
    void* copy = block;
    HeapFree(handle, &copy);
    return copy == block;
}

// The rows run in order on one fixture, so each must leave its region and heap usable for the
// next. Where a call has no result to inspect, the row returns true and the reason alone decides.
// Two rows sit on either side of a boundary: 1ul << 20 is a valid size but 16 times the 64 KiB
// heap, giving NO_FIT, while 0xFFFFFFF0 is refused as a size before any fit matters.
const Case kCases[] = {
    {"VirtualReserve(NULL handle)", VMHEAP_REASON_NULL_ARGUMENT,
     [](ReasonTest&) {
         int size = 4096;
         return VirtualReserve(nullptr, size) == nullptr;
     }},
    {"VirtualReserve(size 0)", VMHEAP_REASON_SIZE_OUT_OF_RANGE,
     [](ReasonTest&) {
         unsigned long h = INVALID_HANDLE;
         int size = 0;
         return VirtualReserve(&h, size) == nullptr;
     }},
    {"VirtualReserve(size -4096)", VMHEAP_REASON_SIZE_OUT_OF_RANGE,
     [](ReasonTest&) {
         unsigned long h = INVALID_HANDLE;
         int size = -4096;
         return VirtualReserve(&h, size) == nullptr;
     }},
    {"VirtualRelease(NULL)", VMHEAP_REASON_NULL_ARGUMENT,
     [](ReasonTest&) {
         VirtualRelease(nullptr);
         return true;
     }},
    {"VirtualRelease(out of range)", VMHEAP_REASON_BAD_HANDLE,
     [](ReasonTest&) { return release_fails(kOutOfRange); }},
    {"VirtualRelease(empty slot)", VMHEAP_REASON_BAD_HANDLE,
     [](ReasonTest&) { return release_fails(kEmptySlot); }},
    {"VirtualRelease(a heap)", VMHEAP_REASON_WRONG_KIND,
     [](ReasonTest& t) { return release_fails(t.heap_); }},
    {"VirtualRelease(a heap's data region)", VMHEAP_REASON_WRONG_KIND,
     [](ReasonTest& t) { return release_fails(t.data_); }},
    {"HeapCreate(NULL handle)", VMHEAP_REASON_NULL_ARGUMENT,
     [](ReasonTest&) {
         // The same size SetUp creates its heap with, so the NULL handle is the only thing wrong.
         int size = 1 << 16;
         return HeapCreate(nullptr, size) == 0;
     }},
    {"HeapCreate(size 0)", VMHEAP_REASON_SIZE_OUT_OF_RANGE,
     [](ReasonTest&) {
         unsigned long h = INVALID_HANDLE;
         int size = 0;
         return HeapCreate(&h, size) == 0;
     }},
    {"HeapRelease(NULL)", VMHEAP_REASON_NULL_ARGUMENT,
     [](ReasonTest&) {
         HeapRelease(nullptr);
         return true;
     }},
    {"HeapRelease(out of range)", VMHEAP_REASON_BAD_HANDLE,
     [](ReasonTest&) { return heap_release_fails(kOutOfRange); }},
    {"HeapRelease(empty slot)", VMHEAP_REASON_BAD_HANDLE,
     [](ReasonTest&) { return heap_release_fails(kEmptySlot); }},
    {"HeapRelease(a region)", VMHEAP_REASON_WRONG_KIND,
     [](ReasonTest& t) { return heap_release_fails(t.region_); }},
    {"HeapReset(a region)", VMHEAP_REASON_WRONG_KIND,
     [](ReasonTest& t) {
         HeapReset(t.region_);
         return true;
     }},
    {"HeapReset(empty slot)", VMHEAP_REASON_BAD_HANDLE,
     [](ReasonTest&) {
         HeapReset(kEmptySlot);
         return true;
     }},
    {"GetMemoryListHead(out of range)", VMHEAP_REASON_BAD_HANDLE,
     [](ReasonTest&) { return GetMemoryListHead(kOutOfRange) == nullptr; }},
    {"GetMemoryListNext(a region)", VMHEAP_REASON_WRONG_KIND,
     [](ReasonTest& t) { return GetMemoryListNext(t.region_) == nullptr; }},
    {"GetZentError(empty slot)", VMHEAP_REASON_BAD_HANDLE,
     [](ReasonTest&) { return GetZentError(kEmptySlot) == 0; }},
    {"GetZentError(a heap's data region)", VMHEAP_REASON_WRONG_KIND,
     [](ReasonTest& t) { return GetZentError(t.data_) == 0; }},
    {"HeapAlloc(size 0)", VMHEAP_REASON_SIZE_OUT_OF_RANGE,
     [](ReasonTest& t) { return HeapAlloc(t.heap_, 0) == nullptr; }},
    {"HeapAlloc(size above the largest request)", VMHEAP_REASON_SIZE_OUT_OF_RANGE,
     [](ReasonTest& t) { return HeapAlloc(t.heap_, 0xFFFFFFF0ul) == nullptr; }},
    {"HeapAlloc(larger than the heap)", VMHEAP_REASON_NO_FIT,
     [](ReasonTest& t) { return HeapAlloc(t.heap_, 1ul << 20) == nullptr; }},
    {"HeapAlloc(a region)", VMHEAP_REASON_WRONG_KIND,
     [](ReasonTest& t) { return HeapAlloc(t.region_, 32) == nullptr; }},
    {"HeapFree(NULL)", VMHEAP_REASON_NULL_ARGUMENT,
     [](ReasonTest& t) {
         // A NULL address is a failure, whereas the address of a pointer that holds NULL is not;
         // the latter is covered by WhatSucceedsOrAsksNothingLeavesTheReason.
         HeapFree(t.heap_, nullptr);
         return true;
     }},
    {"HeapFree(a foreign pointer)", VMHEAP_REASON_NOT_IN_USE,
     [](ReasonTest& t) {
         // Static storage, so its address cannot lie inside the heap.
         static char foreign;
         return free_fails(t.heap_, &foreign);
     }},
    {"HeapFree(a block freed already)", VMHEAP_REASON_NOT_IN_USE,
     [](ReasonTest& t) {
         void* block = HeapAlloc(t.heap_, 64);
         // The first free clears block, so the address has to be kept for the second. The row also
         // requires that first free to succeed, or the second would prove nothing.
         void* kept = block;
         HeapFree(t.heap_, &block);
         return block == nullptr && free_fails(t.heap_, kept);
     }},
    {"HeapFree(inside a block)", VMHEAP_REASON_NOT_IN_USE,
     [](ReasonTest& t) {
         char* block = static_cast<char*>(HeapAlloc(t.heap_, 64));
         // The whole block is freed afterwards to leave the heap as it was. That does not disturb
         // the check, because a successful free leaves the reason from this refusal in place.
         const bool failed = free_fails(t.heap_, block + 32);
         void* whole = block;
         HeapFree(t.heap_, &whole);
         return failed;
     }},
    {"HeapFree(empty slot)", VMHEAP_REASON_BAD_HANDLE,
     [](ReasonTest& t) { return free_fails(kEmptySlot, data_base(t.heap_)); }},
    {"HeapFree(a region)", VMHEAP_REASON_WRONG_KIND,
     [](ReasonTest& t) { return free_fails(t.region_, data_base(t.heap_)); }},
};

TEST_F(ReasonTest, EveryFailureLeavesItsReason) {
    for (const Case& c : kCases) {
        // Needed for every row: neighbours often expect the same code, such as the two
        // VirtualReserve size rows.
        mark();
        EXPECT_TRUE(c.failed(*this)) << c.call << " did not fail";
        EXPECT_EQ(GetVmheapReason(), c.reason) << c.call << ": " << VmheapReasonText(GetVmheapReason());
        // Read after the C++ function, so this also shows that reading a reason does not clear it.
        EXPECT_EQ(vmheap_last_reason(), c.reason) << c.call << " (C)";
    }
}

TEST_F(ReasonTest, PlatformRefusalsHaveReasonsOfTheirOwn) {
    struct Refusal {
        const char* call;
        platform::Op op;
        VmheapReason reason;
    };
    const Refusal refusals[] = {
        {"every reservation refused", platform::Op::Reserve, VMHEAP_REASON_NO_ADDRESS_SPACE},
        {"the first page's commit refused", platform::Op::Commit, VMHEAP_REASON_PLATFORM_REFUSED},
    };
    for (const Refusal& r : refusals) {
        // The hook keeps this local's address, so it must be removed before the loop body ends.
        // That is why the checks below are EXPECT and not ASSERT: an early return would leave the
        // hook pointing at a dead plan.
        FailPlan plan;
        plan.op = r.op;
        plan.fail_from = 0;
        platform::set_fail_hook(&FailPlan::hook, &plan);
        mark();
        unsigned long region = INVALID_HANDLE;
        int size = 1 << 16;
        EXPECT_EQ(VirtualReserve(&region, size), nullptr) << r.call;
        EXPECT_EQ(GetVmheapReason(), r.reason) << r.call;
        // A heap's regions are reservations too: HeapCreate answers with theirs.
        mark();
        unsigned long heap = INVALID_HANDLE;
        int heap_size = 1 << 16;
        EXPECT_EQ(HeapCreate(&heap, heap_size), 0) << r.call;
        EXPECT_EQ(GetVmheapReason(), r.reason) << r.call << " (HeapCreate)";
        platform::set_fail_hook(nullptr, nullptr);
    }
}

TEST_F(ReasonTest, TakenHandlesAndAFullListRegion) {
    std::vector<unsigned long> taken;
    for (;;) {
        unsigned long h = INVALID_HANDLE;
        int size = 4096;
        if (VirtualReserve(&h, size) == nullptr) break;
        taken.push_back(h);
        // Stops the loop if the library never refuses.
        ASSERT_LT(taken.size(), 200u) << "no handle limit reached";
    }
    EXPECT_EQ(GetVmheapReason(), VMHEAP_REASON_NO_HANDLE_FREE);
    // By reference, as VirtualRelease writes to the handle it is given.
    for (unsigned long& h : taken) VirtualRelease(&h);

    // 32-byte blocks outnumber the records a quarter-size list region holds.
    mark();
    // By size alone 65536 / 32 = 2048 blocks is the ceiling, so the loop ends in any case; the
    // check on the heap's error shows that the list ran out first.
    int carved = 0;
    while (HeapAlloc(heap_, 32) != nullptr) ++carved;
    EXPECT_GT(carved, 0);
    EXPECT_EQ(GetZentError(heap_), HEAP_ERROR_LIST_FULL);
    // The call that ended the loop was refused too, so its reason is overwritten here and the
    // repeated request has to leave LIST_FULL itself.
    mark();
    EXPECT_EQ(HeapAlloc(heap_, 32), nullptr);
    EXPECT_EQ(GetVmheapReason(), VMHEAP_REASON_LIST_FULL);
}

TEST_F(ReasonTest, ACallAfterShutDownIsNotInitialised) {
    DllMain(nullptr, kProcessDetach, nullptr);
    unsigned long h = INVALID_HANDLE;
    int size = 4096;
    // The calls run while this array is initialised, in order, each after its own mark(). The
    // reason read after the loop is therefore the one left by HeapAlloc, the last of them.
    const struct {
        const char* call;
        bool failed;
    } calls[] = {
        {"VirtualReserve", (mark(), VirtualReserve(&h, size) == nullptr)},
        {"HeapCreate", (mark(), HeapCreate(&h, size) == 0)},
        {"HeapAlloc", (mark(), HeapAlloc(0, 32) == nullptr)},
    };
    for (const auto& c : calls) EXPECT_TRUE(c.failed) << c.call;
    EXPECT_EQ(GetVmheapReason(), VMHEAP_REASON_NOT_INITIALISED);
    mark();
    // h still holds INVALID_HANDLE, yet NOT_INITIALISED is expected and not BAD_HANDLE: the
    // library's state is checked before the handle.
    VirtualRelease(&h);
    EXPECT_EQ(GetVmheapReason(), VMHEAP_REASON_NOT_INITIALISED);
    // The library has to be up again for the fixture's tear-down.
    ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);
    (void)new_log();
    // The fixture's handles are gone with the detach.
    region_ = heap_ = INVALID_HANDLE;
}

TEST_F(ReasonTest, WhatSucceedsOrAsksNothingLeavesTheReason) {
    // One mark covers the whole run, since a reason set by any call below would replace -7.
    mark();
    void* block = HeapAlloc(heap_, 100);
    ASSERT_NE(block, nullptr);
    EXPECT_NE(GetMemoryListHead(heap_), nullptr);
    EXPECT_EQ(GetMemoryListNext(heap_), nullptr);  // the walk's end is no failure
    void* none = nullptr;
    HeapFree(heap_, &none);  // nothing to free
    HeapFree(heap_, &block);
    HeapReset(heap_);
    // GetZentError also answers 0 for a bad handle, so only the reason tells a heap without errors
    // from a refused call.
    EXPECT_EQ(GetZentError(heap_), 0u);
    EXPECT_EQ(GetVmheapReason(), -7);
    EXPECT_EQ(vmheap_last_reason(), -7);
}

TEST_F(ReasonTest, EachThreadHasItsOwn) {
    EXPECT_EQ(HeapAlloc(heap_, 0), nullptr);
    ASSERT_EQ(GetVmheapReason(), VMHEAP_REASON_SIZE_OUT_OF_RANGE);
    // -1 is not a reason code, so a value the thread never wrote would show.
    int fresh = -1, after = -1;
    std::thread other([&] {
        fresh = GetVmheapReason();
        // Fails differently from the main thread's call, so a shared reason would be noticed on
        // either side.
        EXPECT_EQ(HeapAlloc(heap_, 1ul << 20), nullptr);
        after = GetVmheapReason();
    });
    // The join must come before fresh and after are read, as the other thread writes them without
    // a lock.
    other.join();
    EXPECT_EQ(fresh, VMHEAP_REASON_NONE);
    EXPECT_EQ(after, VMHEAP_REASON_NO_FIT);
    EXPECT_EQ(GetVmheapReason(), VMHEAP_REASON_SIZE_OUT_OF_RANGE);
}

TEST(ReasonTextTest, EveryCodeHasATextOfItsOwn) {
    std::set<std::string> seen;
    // Relies on the codes being consecutive with NESTED_CALL the last. A code added after it needs
    // this bound and the one-past-the-end check below moved.
    for (int code = VMHEAP_REASON_NONE; code <= VMHEAP_REASON_NESTED_CALL; ++code) {
        const char* text = VmheapReasonText(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_STRNE(text, "unknown reason") << code;
        // insert reports false for a text already present; std::string compares the characters, so
        // equal texts at different addresses are caught too.
        EXPECT_TRUE(seen.insert(text).second) << code << " repeats \"" << text << "\"";
        EXPECT_STREQ(vmheap_reason_text(code), text) << code;
    }
    EXPECT_STREQ(VmheapReasonText(-1), "unknown reason");
    EXPECT_STREQ(VmheapReasonText(VMHEAP_REASON_NESTED_CALL + 1), "unknown reason");
    EXPECT_STREQ(VmheapReasonText(VMHEAP_REASON_NO_FIT), "no free stretch is large enough");
}

}  // namespace
}  // namespace vmheap::test
