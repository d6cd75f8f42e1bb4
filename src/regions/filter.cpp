// The commit-on-fault filter. Guarded sections call it with the handle of
// the region they touch; it commits the page of an access violation inside
// that region that is not committed yet, and asks for the access to run
// again. A read or write of a committed page, an execute fault, and a
// record without the faulting address are declined. The library's own
// first accesses of its pages commit them ahead instead, with the same
// lines (CommitForAccess), so that no heap call needs a fault.
//
// ExpFilter runs in signal or exception-handler context: it only reads
// library state, and everything it calls is async-signal-safe.
#include <atomic>

#include "boundary/log.h"
#include "boundary/platform.h"
#include "core/handles.h"
#include "core/state.h"
#include "regions/region.h"
#include "vmheap.h"

namespace {
constexpr char kNotInitialised[] = "Sir, you don't initial this library yet!\n";
constexpr char kBadHandle[] = "Sir, the parameter is invalid!\n";
constexpr char kCommitted[] = "Virtual memory occur a exception,\t handle = %d, address = 0x%x!\n";
constexpr char kCommitFailed[] =
    "****************************Virtual memory committed is fail,\t handle = %d, address = 0x%x!\n";
}  // namespace

using namespace vmheap;

// After the shut-down at process exit, threads that still run may touch
// their regions until the process ends: the control block is still there,
// so their faults are still committed, without a line after the log's last.
int ExpFilter(unsigned long handle, _EXCEPTION_POINTERS* pointers) {
    const bool logging = g_state.initialised;
    if (!logging) {
        std::atomic_thread_fence(std::memory_order_acquire);  // the flag, then closedAtExit
        if (!g_state.closedAtExit) {
            platform::show_error(kNotInitialised);
            return EXCEPTION_CONTINUE_SEARCH;
        }
    }
    if (!handle_in_range(handle)) {
        platform::show_error(kBadHandle);
        return EXCEPTION_CONTINUE_SEARCH;
    }
    std::uintptr_t address = 0;
    if (!platform::access_violation_at(pointers, &address)) return EXCEPTION_CONTINUE_SEARCH;
    const VIRTUALMEMORY* region = region_of(handle);
    if (region == nullptr || region->base == nullptr) return EXCEPTION_CONTINUE_SEARCH;

    // Closed at both ends: the byte just past the recorded size is accepted.
    if (address < region_begin(*region) || address > region_end(*region)) return EXCEPTION_CONTINUE_SEARCH;

    const std::uintptr_t page = address & ~static_cast<std::uintptr_t>(g_state.pageSize - 1);
    // A page past the reservation cannot be committed; answering -1 then
    // would fault again at once, forever.
    if (page >= reservation_end(*region)) {
        log::line<kCommitFailed>(log::dec(handle), log::hex(page));
        return EXCEPTION_CONTINUE_SEARCH;
    }
    // Only a first touch is ours. A page committed already refuses the
    // access for a reason a commit cannot mend (its owner's protection, a
    // raised exception that names it): declined without a line, so the
    // process ends as it would without the library. One committed by
    // another thread since the fault runs again, without a line: that
    // thread wrote it.
    switch (platform::fault_page_state(pointers, page)) {
        case platform::PageState::Committed: return EXCEPTION_CONTINUE_SEARCH;
        case platform::PageState::RunAgain: return EXCEPTION_CONTINUE_EXECUTION;
        case platform::PageState::Uncommitted: break;
    }
    if (!platform::commit(reinterpret_cast<void*>(page), g_state.pageSize)) {
        log::line<kCommitFailed>(log::dec(handle), log::hex(page));
        return EXCEPTION_CONTINUE_SEARCH;
    }
    if (logging) log::line<kCommitted>(log::dec(handle), log::hex(page));
    return EXCEPTION_CONTINUE_EXECUTION;
}

namespace vmheap {

PageCommit CommitForAccess(unsigned long handle, std::uintptr_t page) {
    void* const start = reinterpret_cast<void*>(page);
    if (platform::pages_committed(start, g_state.pageSize)) return PageCommit::Committed;
    if (!platform::commit_writable(start, g_state.pageSize)) {
        log::line<kCommitFailed>(log::dec(handle), log::hex(page));
        return PageCommit::Refused;
    }
    log::line<kCommitted>(log::dec(handle), log::hex(page));
    return PageCommit::CommittedNow;
}

}  // namespace vmheap
