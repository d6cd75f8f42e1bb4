// Invariants of an initialised library, each checked below in this order:
// - Slots 64 to 127 are empty: no acquisition hands out such a handle.
// - Each held slot names one record at a record boundary of one pool, and no
//   two slots name the same record.
// - A region record is in use exactly when a slot names it; in use it has a
//   base and a size above 0, free it is all zero.
// - A heap record is in use exactly when a slot names it; in use it has
//   listUsed of one record at least and two distinct live regions of its own
//   (neither is another heap's), free it is all zero.
// - The next free handle is the lowest free slot, or -1 when none is free;
//   each next free record is its pool's lowest free record, or NULL.
#include "core/validate.h"

#include <cstdint>

#include "core/handles.h"
#include "core/state.h"

namespace vmheap {

namespace {

template <typename Record>
int index_in(const void* slot, const Record* base) {
    const auto offset = reinterpret_cast<std::uintptr_t>(slot) - reinterpret_cast<std::uintptr_t>(base);
    return offset % sizeof(Record) == 0 ? static_cast<int>(offset / sizeof(Record)) : -1;
}

}  // namespace

const char* ValidateLibrary() {
    const LibraryState& s = g_state;
    if (!s.initialised) return nullptr;
    const ControlBlock& block = *s.block;

    for (int h = static_cast<int>(kHandleLimit); h < kHandleSlots; ++h) {
        if (block.table[h] != nullptr) return "a slot above 63 is held";
    }

    int region_owner[kRegionRecords], heap_owner[kHeapRecords];
    for (int& o : region_owner) o = -1;
    for (int& o : heap_owner) o = -1;
    for (int h = 0; h < static_cast<int>(kHandleLimit); ++h) {
        const void* slot = block.table[h];
        if (slot == nullptr) continue;
        if (const VIRTUALMEMORY* r = region_of(static_cast<unsigned long>(h)); r != nullptr) {
            const int i = index_in(slot, s.regionBase);
            if (i < 0) return "a slot points inside a region record";
            if (region_owner[i] >= 0) return "two slots name one region record";
            region_owner[i] = h;
        } else if (const HEAPMEMORY* p = heap_of(static_cast<unsigned long>(h)); p != nullptr) {
            const int i = index_in(slot, s.heapBase);
            if (i < 0) return "a slot points inside a heap record";
            if (heap_owner[i] >= 0) return "two slots name one heap record";
            heap_owner[i] = h;
        } else {
            return "a slot points outside both pools";
        }
    }

    for (int i = 0; i < kRegionRecords; ++i) {
        const VIRTUALMEMORY& r = s.regionBase[i];
        if (region_owner[i] >= 0 && (r.base == nullptr || r.size <= 0))
            return "a held region has no reservation";
        if (region_owner[i] < 0 && (r.base != nullptr || r.size != 0))
            return "a free region record is not clear";
    }
    for (int i = 0; i < kHeapRecords; ++i) {
        const HEAPMEMORY& h = s.heapBase[i];
        if (heap_owner[i] < 0) {
            if (!heap_record_is_free(h)) return "a free heap record is not all zero";
            continue;
        }
        if (h.listUsed < sizeof(USEDMEMORY)) return "a held heap has no first record";
        if (!handle_in_range(h.dataHandle) || !handle_in_range(h.listHandle) || h.dataHandle == h.listHandle)
            return "a held heap's region handles are not two distinct handles";
        if (region_of(h.dataHandle) == nullptr || region_of(h.listHandle) == nullptr)
            return "a held heap's region handle does not name a region";
        for (int j = 0; j < i; ++j) {
            const HEAPMEMORY& other = s.heapBase[j];
            if (heap_owner[j] < 0) continue;
            if (other.dataHandle == h.dataHandle || other.dataHandle == h.listHandle ||
                other.listHandle == h.dataHandle || other.listHandle == h.listHandle)
                return "two heaps share a region";
        }
    }

    int lowest_free = -1;
    for (int h = 0; h < static_cast<int>(kHandleLimit) && lowest_free < 0; ++h) {
        if (block.table[h] == nullptr) lowest_free = h;
    }
    if (s.nextHandle != lowest_free) return "the next free handle is not the lowest free slot";

    const VIRTUALMEMORY* lowest_region = nullptr;
    for (int i = 0; i < kRegionRecords && lowest_region == nullptr; ++i) {
        if (region_owner[i] < 0) lowest_region = s.regionBase + i;
    }
    if (s.nextRegion != lowest_region) return "the next free region record is not the lowest free one";
    const HEAPMEMORY* lowest_heap = nullptr;
    for (int i = 0; i < kHeapRecords && lowest_heap == nullptr; ++i) {
        if (heap_owner[i] < 0) lowest_heap = s.heapBase + i;
    }
    if (s.nextHeap != lowest_heap) return "the next free heap record is not the lowest free one";
    return nullptr;
}

}  // namespace vmheap
