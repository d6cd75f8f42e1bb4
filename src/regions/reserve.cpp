// Reserving and releasing regions under handles. A reservation shrinks by
// whole pages while the platform refuses it, and the caller learns the size
// it got through its own variable; only the first page is committed here,
// the others on first touch (filter.cpp).
#include "boundary/log.h"
#include "boundary/platform.h"
#include "core/handles.h"
#include "core/state.h"
#include "regions/region.h"

namespace {
constexpr char kReserved[] = "Virtual memory is reserved %d bytes from 0x%x to 0x%x!\n";
constexpr char kReserveFailed[] = "****************************Virtual memory reserved is fail!";  // no line feed
constexpr char kRegionFreed[] = "Virtual memory is freed at 0x%x!\n";
}  // namespace

using namespace vmheap;

void* VirtualReserve(unsigned long* handle, int& size) {
    const LibraryState& s = g_state;
    if (!s.initialised || handle == nullptr || size <= 0) return nullptr;
    VIRTUALMEMORY* record = GetVirtualObject(handle);
    if (record == nullptr) return nullptr;

    const int page = static_cast<int>(s.pageSize);
    void* base = platform::reserve(static_cast<unsigned>(size));
    while (base == nullptr) {
        size -= page;
        if (size <= 0) break;
        base = platform::reserve(static_cast<unsigned>(size));
    }
    // A region's first page is committed when it is handed out: callers and
    // heaps use it without a guarded section. A reservation whose first page
    // cannot be committed is given back as one that could not be made.
    if (base != nullptr && !platform::commit(base, s.pageSize)) {
        platform::release(base, static_cast<unsigned>(size));
        base = nullptr;
    }
    if (base == nullptr) {
        FreeVirtualObject(handle);
        log::text(kReserveFailed);
        return nullptr;
    }
    record->size = size;
    record->base = base;
    log::line(kReserved, log::dec(size), log::hex(base), log::hex(region_end(*record)));
    return base;
}

void vmheap::ReleaseRegion(unsigned long* handle) {
    VIRTUALMEMORY* record = region_of(*handle);
    if (record == nullptr || record->base == nullptr) return;
    platform::release(record->base, region_bytes(*record));
    log::line(kRegionFreed, log::hex(record->base));
    FreeVirtualObject(handle);
}

// A heap's own regions are refused like an empty slot: released from under
// the heap, their handles and addresses would be handed out again while the
// heap still carves blocks and records from them.
void VirtualRelease(unsigned long* handle) {
    if (!g_state.initialised || handle == nullptr || !handle_in_range(*handle)) return;
    if (held_by_heap(*handle)) return;
    ReleaseRegion(handle);
}
