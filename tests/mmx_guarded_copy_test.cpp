// Copies between reserved regions whose pages are not committed yet, inside
// guarded sections for both: the filter commits each page at its first
// touch and writes its line. A disjoint copy through the entry points must
// write the same lines, in the same order, as the move sequence over the
// same offsets of the same regions, also when a commit fails and the filter
// declines with its failure line.
#include <string>
#include <vector>

#include "mmx/sequence.h"
#include "support/library_fixture.h"

#if defined(_WIN32)
#include <windows.h>  // EXCEPTION_POINTERS and its codes
#endif

namespace vmheap::test {
namespace {

// Takes what the region filters declined because a commit failed: commits
// the page itself, so that the copy goes on and the test can compare all of
// its lines.
struct Rescue {
    std::uintptr_t bases[2];
    std::size_t bytes;
    static int on_fault(void* context, _EXCEPTION_POINTERS* pointers) {
        auto* rescue = static_cast<Rescue*>(context);
        const auto address = static_cast<std::uintptr_t>(pointers->ExceptionRecord->ExceptionInformation[1]);
        for (std::uintptr_t base : rescue->bases) {
            if (address < base || address - base >= rescue->bytes) continue;
            const std::uintptr_t page_start = address & ~(static_cast<std::uintptr_t>(page()) - 1);
            return platform::commit(reinterpret_cast<void*>(page_start), page())
                       ? EXCEPTION_CONTINUE_EXECUTION
                       : EXCEPTION_CONTINUE_SEARCH;
        }
        return EXCEPTION_CONTINUE_SEARCH;
    }
};

class GuardedCopyTest : public LibraryTest {
protected:
    static constexpr std::size_t kSpan = 4;  // pages a copy may touch in each region

    // Two fresh regions; their first page is committed at reservation, the
    // two slots of kSpan pages each that follow are not.
    void reserve_regions() {
        for (auto* region : {&source_, &destination_}) {
            int size = static_cast<int>((1 + 2 * kSpan) * page());
            region->base = static_cast<unsigned char*>(VirtualReserve(&region->handle, size));
            ASSERT_NE(region->base, nullptr);
        }
        new_log();
    }
    void release_regions() {
        VirtualRelease(&source_.handle);
        VirtualRelease(&destination_.handle);
        new_log();
    }

    // A copy at slot 0 or 1 of both regions, inside sections for both
    // regions and the rescue; answers the log it wrote. With `fail_at` 0 or
    // more, that commit fails.
    std::string copy_in_slot(void (*copy)(void*, void*, int), int slot, std::size_t dst_offset,
                             std::size_t src_offset, int n, int fail_at) {
        const std::size_t slot_start = (1 + static_cast<std::size_t>(slot) * kSpan) * page();
        FailPlan plan;
        plan.op = platform::Op::Commit;
        plan.fail_from = fail_at;
        plan.fail_count = 1;
        platform::set_fail_hook(&FailPlan::hook, &plan);
        {
            Rescue rescue{{reinterpret_cast<std::uintptr_t>(source_.base),
                           reinterpret_cast<std::uintptr_t>(destination_.base)},
                          (1 + 2 * kSpan) * page()};
            GuardedSection last_resort(&Rescue::on_fault, &rescue);
            GuardedSection source_section(source_.handle);
            GuardedSection destination_section(destination_.handle);
            copy(destination_.base + slot_start + dst_offset, source_.base + slot_start + src_offset, n);
        }
        platform::set_fail_hook(nullptr, nullptr);
        return new_log();
    }

    struct Region {
        unsigned long handle = 0;
        unsigned char* base = nullptr;
    };
    Region source_, destination_;
};

// The log of slot 0 moved to slot 1: each line's page one span further, in
// the same region, with the same text.
std::string moved_one_span(const std::string& log, std::size_t span_bytes) {
    std::string moved;
    std::size_t at = 0;
    while (at < log.size()) {
        const std::size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end - at + 1);
        const std::size_t handle_at = line.find("handle = ") + 9;
        const unsigned long h = std::stoul(line.substr(handle_at));
        const std::uintptr_t page_start =
            std::stoull(line.substr(line.find("address = 0x") + 12), nullptr, 16);
        const bool failed = line.find("committed is fail") != std::string::npos;
        moved += failed ? lines::commit_failed(h, page_start + span_bytes)
                        : lines::committed(h, page_start + span_bytes);
        at = end + 1;
    }
    return moved;
}

template <mmx::Units units>
void by_moves(void* destination, void* source, int count) {
    mmx::copy_by_moves(units, static_cast<mmx::Byte*>(destination), static_cast<const mmx::Byte*>(source),
                       count);
    asm volatile("emms");
}

template <int (*copy)(void*, void*, int)>
void entry_point(void* destination, void* source, int count) {
    copy(destination, source, count);
}

TEST_F(GuardedCopyTest, DisjointCopiesWriteTheFilterLinesOfTheMoveSequence) {
    const std::size_t P = page();
    const struct {
        void (*moves)(void*, void*, int);
        void (*entry)(void*, void*, int);
        const char* name;
    } routines[] = {
        {&by_moves<mmx::Units::kBytes>, &entry_point<&mmx_CopyMemory>, "mmx_CopyMemory"},
        {&by_moves<mmx::Units::kWidest>, &entry_point<&mmx_CopyMemory_test>, "mmx_CopyMemory_test"}};
    const struct {
        std::size_t dst_offset, src_offset;
        int n;
        int late_fail = 2;  // a commit the copy makes after its first two
    } cases[] = {
        {0, 0, static_cast<int>(3 * P)},              // boundaries together, on unit starts
        {16, P - 20, static_cast<int>(2 * P + 100)},  // source boundaries inside main steps
        {P - 31, 13, static_cast<int>(2 * P + 17)},   // a lead-in at the end of a destination page
        {5, P - 1, static_cast<int>(P + 40)},         // the first unit spans the source's first boundary
        {P - 3, P - 2, 64},                           // both boundaries inside the lead-in and the first step
        {20, 0, static_cast<int>(2 * P + 50)},  // a step that starts a destination page and meets a source
                                                // page in its second half
        // Small copies that end on the last byte of a page, each one block
        // inside one page of each region (two commits), or one byte past it.
        {P - 16, P - 16, 16, 1},
        {7, P - 200, 200, 1},
        {P - 64, 100, 64, 1},
        {P - 63, 100, 64},
    };
    for (const auto& routine : routines) {
        for (const auto& c : cases) {
            for (int fail_at : {-1, 0, c.late_fail}) {
                const std::string what = std::string(routine.name) + " destination +" +
                                         std::to_string(c.dst_offset) + " source +" +
                                         std::to_string(c.src_offset) + " n=" + std::to_string(c.n) +
                                         ", commit " + std::to_string(fail_at) + " failing";
                reserve_regions();
                const std::string by_sequence =
                    copy_in_slot(routine.moves, 0, c.dst_offset, c.src_offset, c.n, fail_at);
                const std::string by_entry =
                    copy_in_slot(routine.entry, 1, c.dst_offset, c.src_offset, c.n, fail_at);
                ASSERT_NE(by_sequence, "") << what;
                if (fail_at >= 0) {
                    ASSERT_NE(by_sequence.find("committed is fail"), std::string::npos) << what;
                }
                EXPECT_EQ(by_entry, moved_one_span(by_sequence, kSpan * P)) << what;
                release_regions();
            }
        }
    }
}

}  // namespace
}  // namespace vmheap::test
