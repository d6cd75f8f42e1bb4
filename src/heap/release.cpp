// Taking blocks back: the block's record leaves the used list and joins the
// address-ordered free list, merged with the stretch that ends where it
// begins and the one that begins where it ends. Records that merging leaves
// describing nothing go to the spare list, where the next split takes them
// first. Freeing takes no record and touches no block memory, so it cannot
// fail.
#include "boundary/log.h"
#include "core/lock.h"
#include "heap/full_check.h"
#include "heap/heap.h"

namespace {
constexpr char kFreed[] = "\t Heap is freed 0x%x from heap, handle!\n";
constexpr char kInserted[] = "\t Heap add a freed memory to free list,\t address from 0x%x to 0x%x, is %d!\n";
constexpr char kMerged[] =
    "\t Heap add a freed memory to free list, and merge two memory block,\t from 0x%x to 0x%x!\n";
}  // namespace

namespace vmheap {

namespace {

inline char* start_of(const USEDMEMORY* r) { return static_cast<char*>(r->address); }
inline char* end_of(const USEDMEMORY* r) { return start_of(r) + r->size; }

}  // namespace

void AddFreeBlock(HEAPMEMORY* heap, USEDMEMORY* record) {
    if constexpr (kFullCheck) {
        expect(used_list_find_walk(*heap, record->address).block != record,
               "a block joins the free list only once off the used list");
    }
    char* const begin = start_of(record);
    char* const end = end_of(record);
    const FreeNeighbours near = free_list_neighbours(*heap, record);

    if (near.before != nullptr) {
        log::line<kMerged>(log::hex(near.before->address), log::hex(end));
        if (near.after == nullptr) {
            free_list_grow_back(*heap, near.before, record);
            spare_list_push(*heap, record);
            return;
        }
        log::line<kMerged>(log::hex(end), log::hex(end_of(near.after)));
        free_list_join(*heap, near.before, record, near.after);
        spare_list_push(*heap, record);
        spare_list_push(*heap, near.after);
        return;
    }
    if (near.after != nullptr) {
        log::line<kMerged>(log::hex(end), log::hex(end_of(near.after)));
        free_list_grow_front(*heap, near.after, record);
        spare_list_push(*heap, record);
        return;
    }
    log::line<kInserted>(log::hex(begin), log::hex(end), log::dec(record->size));
    free_list_insert(*heap, record);
}

}  // namespace vmheap

using namespace vmheap;

void HeapFree(unsigned long handle, void** block) {
    Call call;
    if (!call.admitted()) return;
    // Freeing NULL is no failure: nothing was asked.
    if (!g_state.initialised || !handle_in_range(handle) || block == nullptr || *block == nullptr) {
        if (!g_state.initialised || block == nullptr || *block != nullptr) {
            fail_because(!g_state.initialised ? VMHEAP_REASON_NOT_INITIALISED
                         : block == nullptr   ? VMHEAP_REASON_NULL_ARGUMENT
                                              : VMHEAP_REASON_BAD_HANDLE);
        }
        return;
    }
    // Written before the slot is looked at, found or not.
    log::line<kFreed>(log::hex(*block));
    HEAPMEMORY* heap = call.lock_heap(handle);
    CheckAtExit check(&handle);
    if (heap == nullptr) return;

    const UsedChoice found = used_list_find(*heap, *block);
    if (found.block == nullptr) {  // inside a block, or freed already: nothing changes
        fail_because(VMHEAP_REASON_NOT_IN_USE);
        return;
    }
    used_list_unlink(*heap, found);
    AddFreeBlock(heap, found.block);
    *block = nullptr;
}
