// Helpers on one reserved region, shared by reservation, the fault filter
// and the heaps.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "core/state.h"

namespace vmheap {

inline std::uintptr_t region_begin(const VIRTUALMEMORY& r) {
    return reinterpret_cast<std::uintptr_t>(r.base);
}

// The recorded size in bytes (above 0 while the region lives).
inline unsigned long region_bytes(const VIRTUALMEMORY& r) { return static_cast<unsigned>(r.size); }

// One past the recorded size (not page-rounded).
inline std::uintptr_t region_end(const VIRTUALMEMORY& r) { return region_begin(r) + region_bytes(r); }

// One past the reservation: the recorded size raised to whole pages.
inline std::uintptr_t reservation_end(const VIRTUALMEMORY& r) {
    const std::uintptr_t page = g_state.pageSize;
    return (region_end(r) + page - 1) & ~(page - 1);
}

// What the library found or did for a page of its own next access.
enum class PageCommit {
    Committed,     // committed before: nothing done, no line
    CommittedNow,  // committed writable now, with the fault filter's line
    Refused,       // the platform refused, after the filter's failure line
};

// Readies `page` (a page start inside the reservation of live region
// `handle`) for an access of the library's own, without a fault: commits
// it writable when it is not committed yet, with the line a fault there
// would have written, so the log reads as if the access had faulted. When
// the platform refuses, the access is to be made all the same: it faults,
// and the fault goes on to the caller's sections as one the filter
// declined.
PageCommit CommitForAccess(unsigned long handle, std::uintptr_t page);

// VirtualReserve's body, for a caller that holds the handle table's lock
// (VirtualReserve itself, and HeapCreate for its two regions).
void* reserve_region(unsigned long* handle, int& size);

// Gives back the region under *handle (any kind of owner): the
// reservation, its record and its handle; *handle becomes INVALID_HANDLE.
// Does nothing when the slot holds no reserved region. The caller has
// checked the library and the handle's range, and holds the handle
// table's lock.
void ReleaseRegion(unsigned long* handle);

}  // namespace vmheap
