// Resizing a block in use in place. The block keeps its address and its
// record; the size asked rises to whole granules, as an allocation's does,
// and the block's end moves within the block and the free stretch that
// begins where it ends:
// - growing takes the front of that stretch, or the whole stretch when
//   less than a granule of it would be left (only the data region's last
//   stretch can leave less, and a block that ends the region may hold its
//   odd tail, as an allocation's may);
// - shrinking gives the tail to that stretch, or to a new stretch in a
//   record of its own when a block in use (or the region's end) follows;
//   a tail of less than a granule stays with a block that ends the region.
// The resize line comes first, once the block is found and the room after
// it holds the new size, as an allocation's split line does; then what the
// change needs, each with its own lines: a grown block's pages, committed
// as an allocation's walk commits them after its allocated line, or a
// shrink's new record (the list line when the list region is full, a list
// page's commit). Both are had before anything changes, so that a refusal
// leaves the heap as it was; the failure line then follows, as it does for
// every failed resize.
#include "boundary/log.h"
#include "core/lock.h"
#include "heap/full_check.h"
#include "heap/heap.h"

namespace {
constexpr char kResized[] = "\t Heap memory is resized 0x%x from %d bytes to %d bytes, handle = %d!\n";
constexpr char kResizeFailed[] = "\t *************************Heap memory is resized fail!\n";
}  // namespace

namespace vmheap {
namespace {

inline char* start_of(const USEDMEMORY* r) { return static_cast<char*>(r->address); }

// The size `block` takes for a request of `size` bytes (whole granules),
// given `room`, its own bytes and those of the free stretch after it; 0
// when the room is too small.
unsigned long new_size(unsigned long size, unsigned long room) {
    if (size > room) return 0;
    return room - size < kGranule ? room : size;
}

// Grows `block` to `size` bytes taken from `after`; false, changing
// nothing, when a page of the grown block could not be committed.
bool grow(HEAPMEMORY& heap, USEDMEMORY* block, USEDMEMORY* after, unsigned long size) {
    if (!commit_walk(heap, block->address, size, OnRefusal::Stop)) {
        fail_because(VMHEAP_REASON_PLATFORM_REFUSED);
        return false;
    }
    if (block->size + after->size == size) {
        free_list_remove(heap, after);
        spare_list_push(heap, after);
    } else {
        free_list_move_front(heap, after, start_of(block) + size);
    }
    block->size = size;
    return true;
}

// Shrinks `block` to `size` bytes, its tail going to `after` when a free
// stretch follows, else to a new stretch; false, changing nothing, when no
// record could be had for it.
bool shrink(HEAPMEMORY& heap, USEDMEMORY* block, USEDMEMORY* after, unsigned long size) {
    if (after != nullptr) {
        free_list_move_front(heap, after, start_of(block) + size);
        block->size = size;
        return true;
    }
    const NewRecord tail = take_record_for_write(heap);
    if (tail.record == nullptr) {
        if (tail.refusal == VMHEAP_REASON_LIST_FULL) list_full(heap);
        fail_because(tail.refusal);
        return false;
    }
    // `reserved` is the caller's word: never written.
    tail.record->address = start_of(block) + size;
    tail.record->size = block->size - size;
    block->size = size;
    free_list_insert_tail(heap, tail.record);
    return true;
}

// The resize of a called heap's block; false with the reason left.
bool resize(HEAPMEMORY& heap, unsigned long handle, void* address, unsigned long size) {
    if (address == nullptr) {
        fail_because(VMHEAP_REASON_NULL_ARGUMENT);
        return false;
    }
    if (size == 0 || size > kLargestRequest) {
        if (size != 0) heap.lastError = HEAP_ERROR_NO_FIT;  // as an allocation of that size
        fail_because(VMHEAP_REASON_SIZE_OUT_OF_RANGE);
        return false;
    }
    USEDMEMORY* const block = used_list_find(heap, address).block;
    if (block == nullptr) {
        fail_because(VMHEAP_REASON_NOT_IN_USE);
        return false;
    }
    USEDMEMORY* const after = free_list_neighbours(heap, block).after;
    const unsigned long old_size = block->size;
    const unsigned long room = old_size + (after != nullptr ? after->size : 0);
    const unsigned long target = new_size((size + kGranule - 1) & ~(kGranule - 1), room);
    if (target == 0) {
        heap.lastError = HEAP_ERROR_NO_FIT;
        fail_because(VMHEAP_REASON_NO_FIT);
        return false;
    }
    log::line<kResized>(log::hex(address), log::dec(old_size), log::dec(target), log::dec(handle));
    if (target > old_size) return grow(heap, block, after, target);
    if (target < old_size) return shrink(heap, block, after, target);
    return true;
}

}  // namespace
}  // namespace vmheap

using namespace vmheap;

int HeapResize(unsigned long handle, void* block, unsigned long size) {
    Call call;
    if (!call.admitted()) return 0;
    HEAPMEMORY* heap = call.lock_heap(handle);
    CheckAtExit check(&handle);
    const bool resized = heap != nullptr && resize(*heap, handle, block, size);
    if (!resized) log::text(kResizeFailed);
    return resized ? 1 : 0;
}
