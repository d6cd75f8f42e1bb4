// Reserving and releasing regions: the shrinking retry, the first page
// committed, the release, and every line they write.
#include <algorithm>
#include <string>
#include <vector>

#include "boundary/platform.h"
#include "core/handles.h"
#include "support/library_fixture.h"

namespace vmheap::test {
namespace {

std::string d(long long v) { return std::to_string(v); }

std::string taken_lines(int h, int next) {
    const VIRTUALMEMORY* r = g_state.regionBase + h;
    return lines::region_taken(h, r) + lines::next_handle(next) +
           lines::next_region(reinterpret_cast<std::uintptr_t>(r + 1), g_state.regionEnd);
}
std::string reserved_line(int size, const void* base) {
    return lines::reserved(size, base, static_cast<const char*>(base) + size);
}
std::string released_lines(int h, const void* base) {
    const VIRTUALMEMORY* r = g_state.regionBase + h;
    return lines::region_released(base) + lines::region_freed(h, r) + lines::next_handle(h) +
           lines::next_region(reinterpret_cast<std::uintptr_t>(r), g_state.regionEnd);
}
using lines::kReserveFailed;

// Records the size of each reservation asked for and refuses those above a
// limit.
struct ReservePlan {
    std::size_t refuse_above;
    std::vector<std::size_t> asked;
    static bool hook(platform::Op op, std::size_t bytes, void* context) {
        auto* plan = static_cast<ReservePlan*>(context);
        if (op != platform::Op::Reserve) return false;
        plan->asked.push_back(bytes);
        return bytes > plan->refuse_above;
    }
};

using RegionsTest = LibraryTest;

TEST_F(RegionsTest, ReserveAtFullSizeCommitsOnlyTheFirstPage) {
    unsigned long h = 12345;
    int size = static_cast<int>(4 * page());
    auto* base = static_cast<char*>(VirtualReserve(&h, size));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(size, static_cast<int>(4 * page()));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(base) % page(), 0u);
    EXPECT_EQ(new_log(), taken_lines(0, 1) + reserved_line(size, base));
    const VIRTUALMEMORY* r = region_of(h);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->base, base);
    EXPECT_EQ(r->size, size);
    EXPECT_TRUE(page_accessible(base));
    EXPECT_TRUE(page_accessible(base + page() - 1));
    EXPECT_EQ(base[0], 0);
    base[page() - 1] = 1;  // the first page is usable without a guarded section
    for (int p = 1; p < 4; ++p) EXPECT_FALSE(page_accessible(base + p * page())) << "page " << p;
    EXPECT_FALSE(page_accessible(base + 4 * page())) << "the page after a reservation is never mapped";
}

TEST_F(RegionsTest, ShrinksByWholePagesUntilGranted) {
    const int p = static_cast<int>(page());
    ReservePlan plan{static_cast<std::size_t>(p + p / 2), {}};
    platform::set_fail_hook(&ReservePlan::hook, &plan);
    unsigned long h = 0;
    int size = 2 * p + p / 2;
    void* base = VirtualReserve(&h, size);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(plan.asked, (std::vector<std::size_t>{std::size_t(2 * p + p / 2), std::size_t(p + p / 2)}));
    EXPECT_EQ(size, p + p / 2);
    EXPECT_EQ(region_of(h)->size, p + p / 2) << "the record keeps the shrunken size, not page-rounded";
    EXPECT_EQ(new_log(), taken_lines(0, 1) + reserved_line(p + p / 2, base));
}

// The handle taken and given back again, and the failure line, as a
// reservation refused at every size writes them.
std::string refused_lines() {
    const VIRTUALMEMORY* r = g_state.regionBase;
    return taken_lines(0, 1) + lines::region_freed(0, r) + lines::next_handle(0) +
           lines::next_region(reinterpret_cast<std::uintptr_t>(r), g_state.regionEnd) + kReserveFailed;
}

// The shrinking loop as VirtualReserve ran it before it searched: one page
// at a time, through the same platform calls. The reference the search
// must agree with.
void* reserve_page_by_page(int& size) {
    const int page = static_cast<int>(g_state.pageSize);
    void* base = platform::reserve(static_cast<unsigned>(size));
    while (base == nullptr) {
        size -= page;
        if (size <= 0) break;
        base = platform::reserve(static_cast<unsigned>(size));
    }
    return base;
}

int binary_digits(long long n) {
    int digits = 0;
    for (; n > 0; n >>= 1) ++digits;
    return digits;
}

// A platform that refuses every size above a threshold, at thresholds on,
// beside and between the sizes the search can land on: the size granted,
// the size variable, the answer and every log line are those of the
// page-by-page loop, and the calls grow with the logarithm of the pages
// given up.
TEST_F(RegionsTest, SearchFindsTheSizeThePageByPageLoopFinds) {
    const long long p = static_cast<long long>(page());
    std::vector<std::pair<long long, long long>> cases;  // size asked, largest size granted
    for (long long size : {1LL, p - 1, p, p + 1, 2 * p + p / 2, 5 * p, 37 * p + 123, 1000 * p + 1}) {
        for (long long t : {0LL, 1LL, p - 1, p, p + 1, size - 1, size, size + 1, size + p})
            cases.push_back({size, t});
        for (long long k = 0; k * p < size + p; k += 1 + k / 4) {
            for (long long t : {size - k * p - 1, size - k * p, size - k * p + 1}) {
                if (t >= 0) cases.push_back({size, t});
            }
        }
    }
    for (long long t : {0LL, p, 1000 * p + 5, 1LL << 24, (1LL << 26) + 3 * p + 7})
        cases.push_back({2147483647LL, t});

    // The log is read once at the end: reading it is what a case would cost.
    std::string expected_log;
    for (const auto& [asked, threshold] : cases) {
        ReservePlan plan{static_cast<std::size_t>(threshold), {}};
        platform::set_fail_hook(&ReservePlan::hook, &plan);
        int expected = static_cast<int>(asked);
        void* reference = reserve_page_by_page(expected);
        if (reference != nullptr) platform::release(reference, static_cast<unsigned>(expected));
        plan.asked.clear();

        unsigned long h = 0;
        int size = static_cast<int>(asked);
        void* base = VirtualReserve(&h, size);
        const std::string context = "size " + d(asked) + ", refused above " + d(threshold);
        EXPECT_EQ(size, expected) << context;
        EXPECT_EQ(base != nullptr, reference != nullptr) << context;
        EXPECT_EQ(new_reason(), base != nullptr ? VMHEAP_REASON_NONE : VMHEAP_REASON_NO_ADDRESS_SPACE)
            << context;
        const long long pages = (asked - 1) / p + 1;
        EXPECT_LE(static_cast<long long>(plan.asked.size()), 2 * binary_digits(pages) + 4) << context;
        platform::set_fail_hook(nullptr, nullptr);
        if (base != nullptr) {
            EXPECT_EQ(region_of(h)->size, expected) << context;
            expected_log += taken_lines(0, 1) + reserved_line(expected, base);
            VirtualRelease(&h);
            expected_log += released_lines(0, base);
        } else {
            EXPECT_EQ(h, INVALID_HANDLE) << context;
            expected_log += refused_lines();
        }
    }
    EXPECT_EQ(new_log(), expected_log);
}

// A platform that breaks the rule the search relies on, or will not take a
// reservation back: the search still ends with a size the platform
// granted, held and recorded. 10 pages are
// asked for and up to 7 would fit: 10, 9 and 8 are refused and 6 granted
// before 7 is tried.
struct FicklePlatform {
    std::size_t refuse_above;
    std::size_t refuse_again;  // refused when asked for a second time; 0: none
    bool refuse_releases;
    std::vector<std::size_t> asked;
    static bool hook(platform::Op op, std::size_t bytes, void* context) {
        auto* self = static_cast<FicklePlatform*>(context);
        if (op == platform::Op::Release) return self->refuse_releases;
        if (op != platform::Op::Reserve) return false;
        const bool again =
            bytes == self->refuse_again && std::count(self->asked.begin(), self->asked.end(), bytes) > 0;
        self->asked.push_back(bytes);
        return bytes > self->refuse_above || again;
    }
};

TEST_F(RegionsTest, SearchEndsOnAGrantedSizeWhenThePlatformChangesItsMind) {
    const std::size_t p = page();
    struct Case {
        const char* what;
        FicklePlatform platform;
        std::size_t granted;
    } cases[] = {
        // 7 refused after 6 was given back, then 6 refused too: 5 pages.
        {"refuses the size found", {7 * p - 1, 6 * p, false, {}}, 5 * p},
        // 6 cannot be given back before 7 is tried: it stays mapped, as a
        // region whose release is refused does, and 7 is the answer.
        {"goes on when a release is refused", {7 * p, 0, true, {}}, 7 * p},
    };
    for (Case& c : cases) {
        platform::set_fail_hook(&FicklePlatform::hook, &c.platform);
        unsigned long h = 0;
        int size = static_cast<int>(10 * p);
        void* base = VirtualReserve(&h, size);
        platform::set_fail_hook(nullptr, nullptr);
        ASSERT_NE(base, nullptr) << c.what;
        EXPECT_EQ(size, static_cast<int>(c.granted)) << c.what;
        EXPECT_EQ(region_of(h)->size, size) << c.what;
        EXPECT_TRUE(page_accessible(base)) << c.what;
        EXPECT_EQ(new_log(), taken_lines(0, 1) + reserved_line(size, base)) << c.what;
        VirtualRelease(&h);
        new_log();
    }
}

TEST_F(RegionsTest, RefusedAtEverySizeGivesTheHandleBack) {
    const int p = static_cast<int>(page());
    ReservePlan plan{0, {}};
    platform::set_fail_hook(&ReservePlan::hook, &plan);
    unsigned long h = 0;
    int size = 2 * p + p / 2;
    EXPECT_EQ(VirtualReserve(&h, size), nullptr);
    EXPECT_EQ(plan.asked, (std::vector<std::size_t>{std::size_t(2 * p + p / 2), std::size_t(p + p / 2),
                                                    std::size_t(p / 2)}));
    EXPECT_EQ(size, -p / 2);
    EXPECT_EQ(h, INVALID_HANDLE);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NO_ADDRESS_SPACE);
    const VIRTUALMEMORY* r = g_state.regionBase;
    EXPECT_EQ(new_log(), taken_lines(0, 1) + lines::region_freed(0, r) + lines::next_handle(0) +
                             lines::next_region(reinterpret_cast<std::uintptr_t>(r), g_state.regionEnd) +
                             kReserveFailed);
    EXPECT_EQ(g_state.block->table[0], nullptr);
    EXPECT_EQ(g_state.nextHandle, 0);
}

// A reservation whose first page cannot be committed is no use to anyone who
// relies on that page (a heap's blocks start there): it is given back and
// refused like one the platform could not make.
TEST_F(RegionsTest, FirstPageThatCannotBeCommittedRefusesTheReservation) {
    FailPlan plan;
    plan.op = platform::Op::Commit;
    plan.fail_from = 0;
    platform::set_fail_hook(&FailPlan::hook, &plan);
    unsigned long h = 0;
    int size = static_cast<int>(3 * page());
    EXPECT_EQ(VirtualReserve(&h, size), nullptr);
    EXPECT_EQ(h, INVALID_HANDLE);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_PLATFORM_REFUSED);
    EXPECT_EQ(size, static_cast<int>(3 * page())) << "no shrinking: the reservation itself was granted";
    EXPECT_EQ(plan.calls[static_cast<int>(platform::Op::Reserve)], 1);
    EXPECT_EQ(plan.calls[static_cast<int>(platform::Op::Release)], 1) << "the reservation is given back";
    const VIRTUALMEMORY* r = g_state.regionBase;
    EXPECT_EQ(new_log(), taken_lines(0, 1) + lines::region_freed(0, r) + lines::next_handle(0) +
                             lines::next_region(reinterpret_cast<std::uintptr_t>(r), g_state.regionEnd) +
                             kReserveFailed);
}

TEST_F(RegionsTest, BadArgumentsAnswerNullAndWriteNothing) {
    struct Case {
        int size;
        bool null_handle;
        VmheapReason reason;
    } cases[] = {{0, false, VMHEAP_REASON_SIZE_OUT_OF_RANGE},
                 {-1, false, VMHEAP_REASON_SIZE_OUT_OF_RANGE},
                 {-2147483647 - 1, false, VMHEAP_REASON_SIZE_OUT_OF_RANGE},
                 {4096, true, VMHEAP_REASON_NULL_ARGUMENT},
                 {0, true, VMHEAP_REASON_NULL_ARGUMENT}};
    for (const Case& c : cases) {
        unsigned long h = 77;
        int size = c.size;
        EXPECT_EQ(VirtualReserve(c.null_handle ? nullptr : &h, size), nullptr) << c.size;
        EXPECT_EQ(new_reason(), c.reason) << c.size;
        EXPECT_EQ(h, 77u);
        EXPECT_EQ(size, c.size);
    }
    EXPECT_EQ(new_log(), "");
}

TEST_F(RegionsTest, SizeBelowOnePageReservesAndCommitsAWholePage) {
    unsigned long h = 0;
    int size = 10;
    auto* base = static_cast<char*>(VirtualReserve(&h, size));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(size, 10);
    EXPECT_EQ(region_of(h)->size, 10);
    base[page() - 1] = 7;
    EXPECT_FALSE(page_accessible(base + page()));
}

TEST_F(RegionsTest, ReserveWritesANewHandleOverTheVariable) {
    unsigned long h = 0;
    int size = 100;
    void* first = VirtualReserve(&h, size);
    void* second = VirtualReserve(&h, size);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(h, 1u);
    EXPECT_NE(region_of(0), nullptr) << "the region held under the old value stays";
    EXPECT_EQ(region_of(0)->base, first);
}

TEST_F(RegionsTest, ReleaseGivesBackTheReservationAndTheHandle) {
    unsigned long h = 0;
    int size = static_cast<int>(3 * page());
    auto* base = static_cast<char*>(VirtualReserve(&h, size));
    ASSERT_NE(base, nullptr);
    new_log();
    VirtualRelease(&h);
    // Probed before anything else can map memory there again.
    EXPECT_FALSE(page_accessible(base)) << "the committed first page went with the reservation";
    EXPECT_EQ(h, INVALID_HANDLE);
    EXPECT_EQ(new_log(), released_lines(0, base));
    EXPECT_EQ(g_state.regionBase[0].base, nullptr);
    EXPECT_EQ(g_state.regionBase[0].size, 0);

    VirtualRelease(&h);  // -1: nothing
    EXPECT_EQ(h, INVALID_HANDLE);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_BAD_HANDLE);
    EXPECT_EQ(new_log(), "");
}

TEST_F(RegionsTest, ReleaseRefusesBadAndForeignHandles) {
    unsigned long region = 0, heap = 0;
    int size = 100;
    ASSERT_NE(VirtualReserve(&region, size), nullptr);
    int heap_size = 4096;
    ASSERT_EQ(HeapCreate(&heap, heap_size), 1);  // a heap's handle: not a region
    const unsigned long data = heap_of(heap)->dataHandle, list = heap_of(heap)->listHandle;
    new_log();
    // A heap's own regions belong to the heap: released from under it, their
    // handles and pages would go to the next reservation while the heap
    // still hands out blocks there.
    const struct {
        unsigned long handle;
        VmheapReason reason;
    } cases[] = {{heap, VMHEAP_REASON_WRONG_KIND},
                 {data, VMHEAP_REASON_WRONG_KIND},
                 {list, VMHEAP_REASON_WRONG_KIND},
                 {5, VMHEAP_REASON_BAD_HANDLE},
                 {63, VMHEAP_REASON_BAD_HANDLE},
                 {64, VMHEAP_REASON_BAD_HANDLE},
                 {127, VMHEAP_REASON_BAD_HANDLE},
                 {128, VMHEAP_REASON_BAD_HANDLE},
                 {INVALID_HANDLE, VMHEAP_REASON_BAD_HANDLE}};
    for (const auto& c : cases) {
        unsigned long v = c.handle;
        VirtualRelease(&v);
        EXPECT_EQ(v, c.handle);
        EXPECT_EQ(new_reason(), c.reason) << c.handle;
    }
    VirtualRelease(nullptr);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NULL_ARGUMENT);
    EXPECT_EQ(new_log(), "");
    EXPECT_NE(g_state.block->table[heap], nullptr);
    EXPECT_NE(region_of(region), nullptr);
    ASSERT_NE(region_of(data), nullptr);
    ASSERT_NE(region_of(list), nullptr);
    EXPECT_NE(HeapAlloc(heap, 100), nullptr);

    // The heap itself still gives them back.
    HeapRelease(&heap);
    EXPECT_EQ(heap, INVALID_HANDLE);
    EXPECT_EQ(region_of(data), nullptr);
    EXPECT_EQ(region_of(list), nullptr);
}

TEST_F(RegionsTest, ReleaseThatThePlatformRefusesStillGivesTheHandleBack) {
    unsigned long h = 0;
    int size = 100;
    void* base = VirtualReserve(&h, size);
    ASSERT_NE(base, nullptr);
    new_log();
    FailPlan plan;
    plan.op = platform::Op::Release;
    plan.fail_from = 0;
    platform::set_fail_hook(&FailPlan::hook, &plan);
    VirtualRelease(&h);
    EXPECT_EQ(h, INVALID_HANDLE);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NONE) << "the handle went back: the call did not fail";
    EXPECT_EQ(new_log(), released_lines(0, base));
    EXPECT_EQ(plan.calls[static_cast<int>(platform::Op::Release)], 1);
}

TEST_F(RegionsTest, PoolOfSixtyFourRegions) {
    std::vector<unsigned long> handles(64);
    for (unsigned long& h : handles) {
        int size = 1;
        ASSERT_NE(VirtualReserve(&h, size), nullptr);
    }
    new_log();
    unsigned long extra = 9;
    int size = 1;
    EXPECT_EQ(VirtualReserve(&extra, size), nullptr);
    EXPECT_EQ(extra, 9u);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NO_HANDLE_FREE);
    EXPECT_EQ(new_log(), lines::kRegionHandleFailed);
    VirtualRelease(&handles[17]);
    EXPECT_NE(VirtualReserve(&extra, size), nullptr);
    EXPECT_EQ(extra, 17u);
}

}  // namespace
}  // namespace vmheap::test
