// Creating, emptying and releasing heaps, and the queries: the walk of the
// blocks in use and the last error.
//
// A heap takes three handles in order: its own, then its data region's and
// its list region's, which VirtualReserve writes straight into the heap's
// record. The list region is a quarter of the data region's final size.
#include "boundary/log.h"
#include "boundary/platform.h"
#include "core/lock.h"
#include "heap/full_check.h"
#include "heap/heap.h"
#include "heap/index.h"
#include "regions/region.h"

namespace {
constexpr char kCreated[] = "\t Heap is created,\t size = %d bytes, list size = %d, handle = %d!\n";
constexpr char kCreateFailed[] =
    "\t *************************Heap created is fail,\t size = %d bytes, list size = %d, handle = %d!\n";
constexpr char kReset[] = "\t Heap is reseted, handle = %d!\n";
constexpr char kReleased[] = "\t Heap is released, handle = %d!\n";
}  // namespace

namespace vmheap {

// The list region's first page was committed at reservation, unless the
// platform refused that commit: then it is committed here, as a fault of
// the first write would have.
USEDMEMORY* StartFreeList(HEAPMEMORY* heap) {
    const VIRTUALMEMORY* data = data_region(*heap);
    auto* first = static_cast<USEDMEMORY*>(list_region(*heap)->base);
    CommitForAccess(heap->listHandle, reinterpret_cast<std::uintptr_t>(first));
    commit_walk_start(*heap);
    heap->listUsed = kRecordBytes;
    // `reserved` is the caller's word: never written.
    first->address = data->base;
    first->size = region_bytes(*data);
    return first;
}

void make_empty(HEAPMEMORY& heap) {
    heap.listUsed = 0;
    used_list_clear(heap);
    free_list_start(heap, StartFreeList(&heap));
    heap.spareList = nullptr;
    heap.lastError = 0;
    heap.cursor = nullptr;
}

void ReleaseHeldAtUnload() {
    lock_everything();
    if (g_state.block != nullptr) {
        // A free heap record has no index: it is passed over, so that an
        // unload of a library that made no heap touches none of the indexes'
        // pages (1.2 MiB of them, which cost a start of /bin/true 0.6 ms in
        // faults).
        for (HEAPMEMORY& heap : g_state.block->heaps) {
            if (!heap_record_is_free(heap)) heap_index::release(heap);
        }
        for (const VIRTUALMEMORY& region : g_state.block->regions) {
            if (region.base != nullptr && region.size > 0)
                platform::release(region.base, region_bytes(region));
        }
    }
    unlock_everything();
}

}  // namespace vmheap

using namespace vmheap;

namespace {

// The values at hand when creation fails: the caller's size, the list size
// once computed (0 before), and the caller's handle variable.
int create_failed(const unsigned long* handle, int size, int list_size) {
    const unsigned long shown = handle != nullptr ? *handle : INVALID_HANDLE;
    log::line<kCreateFailed>(log::dec(size), log::dec(list_size), log::dec(shown));
    return 0;
}

}  // namespace

int HeapCreate(unsigned long* handle, int& size) {
    Call call;
    if (!call.admitted()) return 0;
    call.lock_table();
    CheckAtExit check(handle);
    if (!g_state.initialised || handle == nullptr || size <= 0) {
        fail_because(!g_state.initialised ? VMHEAP_REASON_NOT_INITIALISED
                     : handle == nullptr  ? VMHEAP_REASON_NULL_ARGUMENT
                                          : VMHEAP_REASON_SIZE_OUT_OF_RANGE);
        return create_failed(handle, size, 0);
    }
    HEAPMEMORY* heap = GetHeapObject(handle);
    if (heap == nullptr) return create_failed(handle, size, 0);

    if (reserve_region(&heap->dataHandle, size) == nullptr) {
        FreeHeapObject(handle);
        return create_failed(handle, size, 0);
    }
    int list_size = size / 4;
    if (reserve_region(&heap->listHandle, list_size) == nullptr) {
        ReleaseRegion(&heap->dataHandle);
        FreeHeapObject(handle);
        return create_failed(handle, size, list_size);
    }
    log::line<kCreated>(log::dec(size), log::dec(list_size), log::dec(*handle));
    heap_index::create(*heap);
    make_empty(*heap);
    call.publish_heap(*heap);
    return 1;
}

void HeapRelease(unsigned long* handle) {
    Call call;
    if (!call.admitted()) return;
    if (!g_state.initialised || handle == nullptr || !handle_in_range(*handle)) {
        fail_because(!g_state.initialised ? VMHEAP_REASON_NOT_INITIALISED
                     : handle == nullptr  ? VMHEAP_REASON_NULL_ARGUMENT
                                          : VMHEAP_REASON_BAD_HANDLE);
        return;
    }
    // Written before the slot is looked at: an empty slot gets it too.
    log::line<kReleased>(log::dec(*handle));
    HEAPMEMORY* heap = call.lock_heap(*handle);
    if (heap == nullptr) return;
    retire_heap(*heap);
    call.lock_table();
    // The regions go whole, with every block in them.
    ReleaseRegion(&heap->dataHandle);
    ReleaseRegion(&heap->listHandle);
    heap_index::release(*heap);
    FreeHeapObject(handle);
}

void HeapReset(unsigned long handle) {
    Call call;
    if (!call.admitted()) return;
    HEAPMEMORY* heap = call.lock_heap(handle);
    CheckAtExit check(&handle);
    if (heap == nullptr) return;
    log::line<kReset>(log::dec(handle));
    make_empty(*heap);
}

USEDMEMORY* GetMemoryListHead(unsigned long handle) {
    Call call;
    if (!call.admitted()) return nullptr;
    HEAPMEMORY* heap = call.lock_heap(handle);
    CheckAtExit check(&handle);
    if (heap == nullptr) return nullptr;
    heap->cursor = heap->usedList;
    return heap->cursor;
}

// Follows the record at the cursor, whatever list it is on by now.
USEDMEMORY* GetMemoryListNext(unsigned long handle) {
    Call call;
    if (!call.admitted()) return nullptr;
    HEAPMEMORY* heap = call.lock_heap(handle);
    CheckAtExit check(&handle);
    if (heap == nullptr || heap->cursor == nullptr) return nullptr;
    heap->cursor = heap->cursor->next;
    return heap->cursor;
}

unsigned long GetZentError(unsigned long handle) {
    Call call;
    if (!call.admitted()) return 0;
    const HEAPMEMORY* heap = call.lock_heap(handle);
    CheckAtExit check(&handle);
    return heap != nullptr ? heap->lastError : 0;
}
