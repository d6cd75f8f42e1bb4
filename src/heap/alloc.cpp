// Handing out blocks: requests rise to whole granules, the best-fitting free
// stretch is chosen, and the block is carved off its front when the rest is
// worth keeping (else the whole stretch becomes the block). Before the
// address goes back, the commit walk commits every page of the block, so
// that the caller needs no guarded section of its own.
//
// A heap call takes no fault of its own: the pages its accesses would have
// faulted on (the walk's, a fresh record's on a list page) are committed
// ahead through the platform, with the lines and in the order those faults
// would have given. The call thus works whatever the thread's signal mask
// and whatever handlers the program installed.
#include <atomic>

#include "boundary/log.h"
#include "core/lock.h"
#include "heap/full_check.h"
#include "heap/heap.h"
#include "heap/index.h"
#include "regions/region.h"

namespace {
constexpr char kSplit[] = "\t Heap free list split %d bytes from %d bytes!\n";
constexpr char kListFull[] = "\t *************************Heap list is not enough!\n";
constexpr char kAllocated[] = "\t Heap memory is allocated %d bytes, handle = %d!\n";
constexpr char kAllocFailed[] = "\t *************************Heap memory is allocated fail!\n";
static_assert(sizeof kListFull - 1 == 52 && sizeof kAllocFailed - 1 == 58, "lengths the log sink is given");
}  // namespace

namespace vmheap {

namespace {

// The newest spare record, or NULL when none is left.
USEDMEMORY* take_spare(HEAPMEMORY& heap) {
    USEDMEMORY* spare = heap.spareList;
    if (spare != nullptr) heap.spareList = spare->next;
    return spare;
}

// The next record carved from the list region, not written yet; NULL when
// the region holds no further whole record.
USEDMEMORY* carve_record(HEAPMEMORY& heap) {
    expect(heap.listUsed % kRecordBytes == 0, "records are carved whole from the list region's base");
    const VIRTUALMEMORY* list = list_region(heap);
    // Only whole records below the recorded size: none reaches past the
    // reservation.
    if (heap.listUsed + kRecordBytes > region_bytes(*list)) return nullptr;
    auto* carved = reinterpret_cast<USEDMEMORY*>(static_cast<char*>(list->base) + heap.listUsed);
    heap.listUsed += kRecordBytes;
    heap_index::carved(heap, carved);
    return carved;
}

// The byte a touch read. The read must fault where the page refuses it, so
// its value goes somewhere: a read whose value is dropped at once (the
// register it lands in written again before anything looks at it) may be
// left out by a tool that runs the program through a translation, and the
// page then stays uncommitted with no fault. Relaxed: only the store counts.
std::atomic<char> g_touched{0};

inline void touch(std::uintptr_t address) {
    g_touched.store(*reinterpret_cast<const volatile char*>(address), std::memory_order_relaxed);
}

// For each heap, one past the last page of the stretch of its data region,
// from the base up, whose pages are all committed. Every walk commits the
// pages from its block's first, which lies in that stretch (every block
// and stretch begins in it: blocks are carved from the front of stretches,
// and a stretch begins where a block ended or began), up to the page of its
// last read, so the stretch only grows, and a walk that stays inside it
// commits nothing. Pages above it may be committed too, by a caller's own
// section, so the walk still looks at each page above it before committing.
std::uintptr_t g_committed_end[kHeapRecords];

std::uintptr_t& committed_end(const HEAPMEMORY& heap) { return g_committed_end[&heap - g_state.heapBase]; }

}  // namespace

// Commits what a touch walk would fault on: a walk that reads one byte a
// page from the byte just past the block down to its first page, reading
// the byte at the block's offset of the last step twice; a read at or past
// the data region's end reads its last byte instead (the byte past a region
// of whole pages lies outside the reservation and could never be
// committed). Pages are committed top down, as such reads would fault, each
// with its filter's line; nothing is read.
//
// The block's first page is committed because every block and stretch
// begins on a page that a walk, or the region's reservation, committed
// (a commit that fails ends the process, or the caller's section commits
// it). So a walk that meets no other page is skipped, and the region need
// not be looked up.
//
// Below a page above the committed stretch that was committed already (by
// a caller's section), the pages down to the stretch are most often
// committed too: one look at them then ends the walk.
//
// A page the platform refuses is read all the same (OnRefusal::Touch): its
// fault goes on to the caller's sections, as the filter declines it, and
// the walk goes on below it once the read returns. With OnRefusal::Stop
// the walk ends there instead.
bool commit_walk(const HEAPMEMORY& heap, void* block, unsigned long size, OnRefusal refusal) {
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(block);
    const unsigned long page = g_state.pageSize;
    const std::uintptr_t page_mask = ~static_cast<std::uintptr_t>(page - 1);
    // The byte past the block on its first page: so is every read of the
    // walk, which lie between the two.
    if (((base + size) ^ base) < page) return true;  // page is a power of two
    std::uintptr_t& end = committed_end(heap);
    const std::uintptr_t last = region_end(*data_region(heap)) - 1;
    const std::uintptr_t top = (base + size <= last ? base + size : last) & page_mask;
    if (top < end) return true;
    const std::uintptr_t first_page = base & page_mask;
    // Every page below this one is committed.
    const std::uintptr_t floor = end > first_page + page ? end : first_page + page;
    std::uintptr_t met = 0;  // the page of the walk's read before
    bool rest_committed = false;
    bool refused = false;
    auto commit_read_at = [&](unsigned long offset) {
        const std::uintptr_t read = base + offset <= last ? base + offset : last;
        const std::uintptr_t at = read & page_mask;
        if (refused || rest_committed || at == met || at < floor) return;
        met = at;
        switch (CommitForAccess(heap.dataHandle, at)) {
            case PageCommit::Committed:
                rest_committed = platform::pages_committed(reinterpret_cast<void*>(floor), at - floor);
                break;
            case PageCommit::Refused:
                if (refusal == OnRefusal::Stop) {
                    refused = true;
                } else {
                    touch(read);
                }
                break;
            case PageCommit::CommittedNow: break;
        }
    };
    commit_read_at(size);
    while (size > page && !refused) {
        size -= page;
        commit_read_at(size);
    }
    // Pages the walk committed before a refusal stay committed (nothing is
    // decommitted); the committed stretch learns only of a whole walk.
    if (refused) return false;
    if (first_page < end) end = top + page;
    return true;
}

namespace {

// The first write of a record carved just now needs its page committed when
// the record begins a list page: the region's first page was committed at
// reservation, and every other record follows one written before on its
// page. When the platform refuses, the write faults, to the caller's
// sections, unless the caller answers the refusal itself.
PageCommit commit_record_page(const HEAPMEMORY& heap, const USEDMEMORY* carved) {
    const auto address = reinterpret_cast<std::uintptr_t>(carved);
    return address % g_state.pageSize == 0 ? CommitForAccess(heap.listHandle, address)
                                           : PageCommit::Committed;
}

}  // namespace

void commit_walk_start(const HEAPMEMORY& heap) {
    committed_end(heap) = region_begin(*data_region(heap)) + g_state.pageSize;
}

void list_full(HEAPMEMORY& heap) {
    heap.lastError = HEAP_ERROR_LIST_FULL;
    log::text(kListFull);
}

NewRecord take_record_for_write(HEAPMEMORY& heap) {
    if (USEDMEMORY* spare = take_spare(heap)) return {spare, VMHEAP_REASON_NONE};
    USEDMEMORY* carved = carve_record(heap);
    if (carved == nullptr) return {nullptr, VMHEAP_REASON_LIST_FULL};
    if (commit_record_page(heap, carved) == PageCommit::Refused) {
        // Never written: the region takes it back, uncarved. The node the
        // index committed for it stays, as every node does.
        heap.listUsed -= kRecordBytes;
        return {nullptr, VMHEAP_REASON_PLATFORM_REFUSED};
    }
    return {carved, VMHEAP_REASON_NONE};
}

USEDMEMORY* SplitFreeBlock(HEAPMEMORY* heap, USEDMEMORY* stretch, unsigned long size) {
    // `reserved` is the caller's word: never written.
    USEDMEMORY* record = take_spare(*heap);
    if (record != nullptr) {
        record->address = stretch->address;  // a spare record lies on a page written before
    } else {
        record = carve_record(*heap);
        if (record == nullptr) {
            list_full(*heap);
            return nullptr;
        }
        commit_record_page(*heap, record);
        record->address = stretch->address;
    }
    record->size = size;
    free_list_shrink_front(*heap, stretch, record);
    used_list_push(*heap, record);
    return record;
}

USEDMEMORY* FindFreeBlock(HEAPMEMORY* heap, unsigned long size) {
    const FreeChoice best = free_list_best_fit(*heap, size);
    if (best.stretch == nullptr) {
        heap->lastError = HEAP_ERROR_NO_FIT;
        return nullptr;
    }
    log::line<kSplit>(log::dec(size), log::dec(best.stretch->size));
    if (size + kSplitThreshold < best.stretch->size) return SplitFreeBlock(heap, best.stretch, size);

    // Too little would be left over: the whole stretch becomes the block.
    free_list_unlink(*heap, best);
    used_list_push(*heap, best.stretch);
    return best.stretch;
}

}  // namespace vmheap

using namespace vmheap;

void* HeapAlloc(unsigned long handle, unsigned long size) {
    Call call;
    if (!call.admitted()) return nullptr;
    // A library that is down answers that first, whatever the size.
    if (size == 0) {
        fail_because(g_state.initialised ? VMHEAP_REASON_SIZE_OUT_OF_RANGE : VMHEAP_REASON_NOT_INITIALISED);
    }
    HEAPMEMORY* heap = size != 0 ? call.lock_heap(handle) : nullptr;
    CheckAtExit check(&handle);
    void* block = nullptr;
    if (heap != nullptr) {
        if (size > kLargestRequest) {
            heap->lastError = HEAP_ERROR_NO_FIT;
            fail_because(VMHEAP_REASON_SIZE_OUT_OF_RANGE);
        } else {
            size = (size + kGranule - 1) & ~(kGranule - 1);
            if (const USEDMEMORY* record = FindFreeBlock(heap, size)) {
                log::line<kAllocated>(log::dec(size), log::dec(handle));
                block = record->address;
                commit_walk(*heap, block, size, OnRefusal::Touch);
            } else {
                fail_because(heap->lastError == HEAP_ERROR_LIST_FULL ? VMHEAP_REASON_LIST_FULL
                                                                     : VMHEAP_REASON_NO_FIT);
            }
        }
    }
    if (block == nullptr) log::text(kAllocFailed);
    return block;
}
