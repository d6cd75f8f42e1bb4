// Helpers on one reserved region, shared by reservation, the fault filter
// and the heaps.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "core/state.h"

namespace vmheap {

inline std::uintptr_t region_begin(const VIRTUALMEMORY& r) { return reinterpret_cast<std::uintptr_t>(r.base); }

// The recorded size in bytes (above 0 while the region lives).
inline unsigned long region_bytes(const VIRTUALMEMORY& r) { return static_cast<unsigned>(r.size); }

// One past the recorded size (not page-rounded).
inline std::uintptr_t region_end(const VIRTUALMEMORY& r) { return region_begin(r) + region_bytes(r); }

// One past the reservation: the recorded size raised to whole pages.
inline std::uintptr_t reservation_end(const VIRTUALMEMORY& r) {
    const std::uintptr_t page = g_state.pageSize;
    return (region_end(r) + page - 1) & ~(page - 1);
}

// Gives back the region under *handle (any kind of owner): the
// reservation, its record and its handle; *handle becomes INVALID_HANDLE.
// Does nothing when the slot holds no reserved region. The caller has
// checked the library and the handle's range.
void ReleaseRegion(unsigned long* handle);

}  // namespace vmheap
