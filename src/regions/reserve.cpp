// Reserving and releasing regions under handles. A reservation shrinks by
// whole pages while the platform refuses it, and the caller learns the size
// it got through its own variable; only the first page is committed here,
// the others on first touch (filter.cpp).
//
// The size granted is the largest of size, size - 1 page, size - 2 pages,
// ... (above 0) that the platform grants. Whenever a size is granted every
// smaller one is too, so it is found in a number of calls that grows with
// the logarithm of the pages given up, not with the pages themselves:
// steps of 1, 2, 4, ... pages down to the first size granted, then a
// bisection between it and the last size refused.
#include <algorithm>

#include "boundary/log.h"
#include "boundary/platform.h"
#include "core/handles.h"
#include "core/lock.h"
#include "core/reason.h"
#include "core/state.h"
#include "regions/region.h"

namespace {
constexpr char kReserved[] = "Virtual memory is reserved %d bytes from 0x%x to 0x%x!\n";
constexpr char kReserveFailed[] =
    "****************************Virtual memory reserved is fail!";  // no line feed
constexpr char kRegionFreed[] = "Virtual memory is freed at 0x%x!\n";
}  // namespace

using namespace vmheap;

namespace {

// The shrinking search. `size` is above 0; on return it holds the size
// granted, or, when every size was refused, the first size not above 0 (the
// size less as many whole pages as it holds, rounded up). A granted size
// that is not the answer is given back before a larger one is asked for:
// holding it could be why the larger one is refused.
void* reserve_shrinking(int& size, int page) {
    const long long asked = size;
    const auto bytes = [&](long long pages_less) { return static_cast<int>(asked - pages_less * page); };
    const long long last = (asked - 1) / page;  // the most pages that leave a size above 0

    void* held = platform::reserve(static_cast<unsigned>(asked));
    if (held != nullptr) return held;
    long long refused = 0;  // most pages less known refused
    long long granted = 0;  // fewest pages less known granted; `held`, when set, is its reservation
    for (long long less = 1; less <= last; less = less == last ? last + 1 : std::min(2 * less, last)) {
        held = platform::reserve(static_cast<unsigned>(bytes(less)));
        if (held != nullptr) {
            granted = less;
            break;
        }
        refused = less;
    }
    if (granted == 0) {
        size = bytes(last + 1);
        return nullptr;
    }
    while (granted - refused > 1) {
        const long long middle = refused + (granted - refused) / 2;
        // A release the platform refuses leaves the memory mapped, as
        // VirtualRelease does; the search goes on.
        if (held != nullptr) platform::release(held, static_cast<unsigned>(bytes(granted)));
        held = platform::reserve(static_cast<unsigned>(bytes(middle)));
        if (held != nullptr) {
            granted = middle;
        } else {
            refused = middle;
        }
    }
    // The size found was given back while a larger one was tried. Should the
    // platform now refuse it after all, the search goes on page by page.
    while (held == nullptr && granted <= last) {
        held = platform::reserve(static_cast<unsigned>(bytes(granted)));
        if (held == nullptr) ++granted;
    }
    size = bytes(granted);
    return held;
}

}  // namespace

void* vmheap::reserve_region(unsigned long* handle, int& size) {
    const LibraryState& s = g_state;
    if (!s.initialised || handle == nullptr || size <= 0) {
        fail_because(!s.initialised      ? VMHEAP_REASON_NOT_INITIALISED
                     : handle == nullptr ? VMHEAP_REASON_NULL_ARGUMENT
                                         : VMHEAP_REASON_SIZE_OUT_OF_RANGE);
        return nullptr;
    }
    VIRTUALMEMORY* record = GetVirtualObject(handle);
    if (record == nullptr) return nullptr;

    void* base = reserve_shrinking(size, static_cast<int>(s.pageSize));
    if (base == nullptr) fail_because(VMHEAP_REASON_NO_ADDRESS_SPACE);
    // A region's first page is committed when it is handed out: callers and
    // heaps use it without a guarded section. A reservation whose first page
    // cannot be committed is given back as one that could not be made.
    if (base != nullptr && !platform::commit(base, s.pageSize)) {
        platform::release(base, static_cast<unsigned>(size));
        base = nullptr;
        fail_because(VMHEAP_REASON_PLATFORM_REFUSED);
    }
    if (base == nullptr) {
        FreeVirtualObject(handle);
        log::text(kReserveFailed);
        return nullptr;
    }
    record->size = size;
    record->base = base;
    log::line<kReserved>(log::dec(size), log::hex(base), log::hex(region_end(*record)));
    return base;
}

void* VirtualReserve(unsigned long* handle, int& size) {
    Call call;
    if (!call.admitted()) return nullptr;
    call.lock_table();
    return reserve_region(handle, size);
}

void vmheap::ReleaseRegion(unsigned long* handle) {
    VIRTUALMEMORY* record = region_of(*handle);
    if (record == nullptr || record->base == nullptr) return;
    platform::release(record->base, region_bytes(*record));
    log::line<kRegionFreed>(log::hex(record->base));
    FreeVirtualObject(handle);
}

// A heap's own regions are refused like an empty slot: released from under
// the heap, their handles and addresses would be handed out again while the
// heap still carves blocks and records from them.
void VirtualRelease(unsigned long* handle) {
    Call call;
    if (!call.admitted()) return;
    call.lock_table();
    if (!g_state.initialised || handle == nullptr || !handle_in_range(*handle)) {
        fail_because(!g_state.initialised ? VMHEAP_REASON_NOT_INITIALISED
                     : handle == nullptr  ? VMHEAP_REASON_NULL_ARGUMENT
                                          : VMHEAP_REASON_BAD_HANDLE);
        return;
    }
    // A heap's own region is the wrong kind too: only the heap gives it back.
    if (held_by_heap(*handle)) {
        fail_because(VMHEAP_REASON_WRONG_KIND);
        return;
    }
    if (region_of(*handle) == nullptr) {
        fail_because(handle_refusal(*handle));
        return;
    }
    ReleaseRegion(handle);
}
