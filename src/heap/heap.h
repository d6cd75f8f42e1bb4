// Sub-heaps: the fixed quantities and the internal operations shared by the
// lifecycle, allocation and release files.
//
// A heap is two reserved regions under one handle. The data region holds the
// blocks; the list region holds the USEDMEMORY records that describe them.
// Records are carved from the list region's base one at a time (listUsed
// counts the bytes carved) and come back only through the spare list, so all
// of a heap's bookkeeping stays inside its list region.
//
// Invariants of a live heap (checked by ValidateHeap):
// - every record below listUsed is on exactly one of the used, free and
//   spare lists;
// - used blocks and free stretches tile the data region, base to recorded
//   end, without gap or overlap;
// - the free list ascends strictly by address and no two stretches touch;
// - blocks and stretches start at a multiple of kGranule from the base, and
//   only the one that ends at the region's end may have a size that is not;
// - the page of every block's and stretch's first byte is committed.
#pragma once

#include "core/handles.h"
#include "core/reason.h"
#include "core/records.h"
#include "core/state.h"
#include "heap/free_list.h"
#include "regions/region.h"

namespace vmheap {

// One record of the list region: 16 bytes on 32-bit builds, wider where the
// pointer fields are.
constexpr unsigned long kRecordBytes = sizeof(USEDMEMORY);
// Every request is raised to a multiple of this.
constexpr unsigned long kGranule = 32;
// A stretch is split only when it is more than this larger than the request.
constexpr unsigned long kSplitThreshold = 32;
// Larger requests would round to 0 in 32-bit arithmetic; they fit nowhere.
constexpr unsigned long kLargestRequest = 0xFFFFFFE0ul;

// The heap under `handle` when the library is up, the handle is in range and
// its slot holds a heap; otherwise NULL (a region's handle included).
inline HEAPMEMORY* live_heap(unsigned long handle) {
    if (!g_state.initialised || !handle_in_range(handle)) return nullptr;
    return heap_of(handle);
}

// The regions of a live heap; both always exist while the heap does.
inline VIRTUALMEMORY* data_region(const HEAPMEMORY& heap) { return region_of(heap.dataHandle); }
inline VIRTUALMEMORY* list_region(const HEAPMEMORY& heap) { return region_of(heap.listHandle); }

inline void spare_list_push(HEAPMEMORY& heap, USEDMEMORY* record) {
    record->next = heap.spareList;
    heap.spareList = record;
}

// Empties the heap: one free stretch over the whole data region in the list
// region's first record, no block, no spare record, no error, no walk.
// Commits nothing and clears no memory.
void make_empty(HEAPMEMORY& heap);

// Lays the first record over the whole data region and answers it; listUsed
// becomes one record. Commits the list region's first page when its
// reservation did not.
USEDMEMORY* StartFreeList(HEAPMEMORY* heap);

// The commit walk knows no committed page of the data region but its first
// (called as the free list starts over).
void commit_walk_start(const HEAPMEMORY& heap);

// What the commit walk does with a page the platform refuses: read it all
// the same, so that its fault goes on to the caller's sections (an
// allocation), or stop at once and answer false (a resize, which then
// changes nothing).
enum class OnRefusal { Touch, Stop };

// Commits, top down and with the fault filter's lines, every page that a
// touch walk of the block of `size` bytes at `block` would fault on: the
// pages from the one after the block's first up to the one that holds the
// byte just past it (or the region's last byte). True when all are
// committed; false only with OnRefusal::Stop, after the refused page's
// line, the pages above it committed.
bool commit_walk(const HEAPMEMORY& heap, void* block, unsigned long size, OnRefusal refusal);

// A record about to be written, from the spare list first, else carved
// fresh from the list region with its page committed; or NULL and why:
// VMHEAP_REASON_LIST_FULL (the region holds no further record) or
// VMHEAP_REASON_PLATFORM_REFUSED (its page could not be committed, and the
// record stays uncarved). Sets no lastError and writes no line but the
// commit's.
struct NewRecord {
    USEDMEMORY* record;
    VmheapReason refusal;
};
NewRecord take_record_for_write(HEAPMEMORY& heap);
// A new record was needed and the list region is full: lastError becomes
// HEAP_ERROR_LIST_FULL and the list line is written.
void list_full(HEAPMEMORY& heap);

// Best fit for `size` (already raised, at least kGranule): chooses the
// smallest free stretch that holds it (lowest address among equals), writes
// the split line, then either takes the whole stretch or splits it. Answers
// the block's record, already on the used list, or NULL with lastError set.
USEDMEMORY* FindFreeBlock(HEAPMEMORY* heap, unsigned long size);

// Carves `size` bytes off the front of `stretch` into a spare or newly
// carved record on the used list; NULL (lists untouched) when the list
// region is full. A record carved fresh that begins a list page has that
// page committed before its first write.
USEDMEMORY* SplitFreeBlock(HEAPMEMORY* heap, USEDMEMORY* stretch, unsigned long size);

// At an unload: gives back every heap's index and every region still
// reserved, a heap's two among them, without a line (the shut-down line
// stays the log's last), before the control block that records them goes.
// A release the platform refuses leaves that reservation mapped, as
// VirtualRelease does. No other thread may be using the library.
void ReleaseHeldAtUnload();

// Puts `record`, already off the used list, into the free list by address,
// merging it with the stretches that end where it begins and begin where it
// ends; the records that merging empties go to the spare list.
void AddFreeBlock(HEAPMEMORY* heap, USEDMEMORY* record);

}  // namespace vmheap
