// The size of a block in use, asked by its address: the map of the heap's
// index names the record that begins at the address's granule, checked
// against that record, so the answer takes a few steps whatever the heap
// holds (the walk of the used list answers while the index is out of use).
// A query: it changes nothing and writes no line, found or not.
#include "core/lock.h"
#include "heap/full_check.h"
#include "heap/heap.h"

using namespace vmheap;

unsigned long HeapBlockSize(unsigned long handle, const void* block) {
    Call call;
    if (!call.admitted()) return 0;
    const HEAPMEMORY* heap = call.lock_heap(handle);
    CheckAtExit check(&handle);
    if (heap == nullptr) return 0;
    if (block == nullptr) {
        fail_because(VMHEAP_REASON_NULL_ARGUMENT);
        return 0;
    }
    const USEDMEMORY* found = used_list_find(*heap, block).block;
    if (found == nullptr) {  // inside a block, free, or foreign
        fail_because(VMHEAP_REASON_NOT_IN_USE);
        return 0;
    }
    return found->size;
}
