// Taking and giving back handles with their region and heap records.
#include "core/handles.h"

#include "boundary/log.h"
#include "core/reason.h"
#include "core/state.h"

namespace vmheap {

namespace {

constexpr char kRegionHandleFailed[] = "****************************Getting virtual memory handle is fail!\n";
constexpr char kHeapHandleFailed[] = "****************************Getting heap memory object is fail!\n";
constexpr char kRegionTaken[] =
    "Getting virtual memory handle,\t handle = %d,\t address for virtual object = 0x%x!\n";
constexpr char kHeapTaken[] =
    "Getting heap memory handle,\t handle = %d,\t address for heap object = 0x%x!\n";
constexpr char kNextHandle[] = "Finding next handle,\t handle = %d!\n";
constexpr char kNextRegion[] =
    "Finding empty virtual memory object,\t address = 0x%x , last object address = 0x%x!\n";
constexpr char kNextHeap[] =
    "Finding empty heap memory object,\t address = 0x%x , last object address = 0x%x!\n";
constexpr char kRegionFreed[] = "Freeing virtual memory object,\t handle = %d ,\t address = 0x%x!\n";
constexpr char kHeapFreed[] = "Freeing heap memory object,\t handle = %d ,\t address = 0x%x!\n";

// Slots are written under the table's lock and read without it by the
// calls on heaps and regions and by ExpFilter: whole pointers, never torn.
void* slot(unsigned long h) { return __atomic_load_n(&g_state.block->table[h], __ATOMIC_RELAXED); }
void set_slot(unsigned long h, void* record) {
    __atomic_store_n(&g_state.block->table[h], record, __ATOMIC_RELAXED);
}

// A record that take() has handed out still counts as free until its caller fills in base, so a
// scan must start above it.
bool is_free(const VIRTUALMEMORY& r) { return r.base == nullptr; }

bool is_free(const HEAPMEMORY& h) { return heap_record_is_free(h); }

void clear(VIRTUALMEMORY& r) { r = VIRTUALMEMORY{}; }
void clear(HEAPMEMORY& h) { h = HEAPMEMORY{}; }

// Moves the next free handle to the lowest free slot above `taken`, or -1.
void find_next_handle(unsigned long taken) {
    LibraryState& s = g_state;
    s.nextHandle = -1;
    for (unsigned long i = taken + 1; i < kHandleLimit; ++i) {
        if (slot(i) == nullptr) {
            s.nextHandle = static_cast<int>(i);
            log::line<kNextHandle>(log::dec(i));
            return;
        }
    }
}

// One pool's cursors and (in its type) lines; the two pools differ in
// nothing else.
template <typename Record, const auto& TakenLine, const auto& NextLine, const auto& FreedLine>
struct Pool {
    // A reference to the cursor in g_state, so take() and give_back() move the shared cursor
    // although they receive the Pool by value.
    Record*& next;
    Record* end;
};

using RegionPool = Pool<VIRTUALMEMORY, kRegionTaken, kNextRegion, kRegionFreed>;
using HeapPool = Pool<HEAPMEMORY, kHeapTaken, kNextHeap, kHeapFreed>;

RegionPool region_pool() { return {g_state.nextRegion, g_state.regionEnd}; }
HeapPool heap_pool() { return {g_state.nextHeap, g_state.heapEnd}; }

template <typename Record, const auto& TakenLine, const auto& NextLine, const auto& FreedLine>
Record* take(Pool<Record, TakenLine, NextLine, FreedLine> pool, unsigned long* handle) {
    LibraryState& s = g_state;
    const unsigned long h = static_cast<unsigned long>(s.nextHandle);
    Record* r = pool.next;
    *handle = h;
    set_slot(h, r);
    ++pool.next;
    log::line<TakenLine>(log::dec(h), log::hex(r));

    find_next_handle(h);

    for (Record* candidate = pool.next; candidate < pool.end; ++candidate) {
        if (is_free(*candidate)) {
            pool.next = candidate;
            log::line<NextLine>(log::hex(candidate), log::hex(pool.end));
            return r;
        }
    }
    pool.next = nullptr;
    log::line<NextLine>(log::hex(std::uintptr_t{0}), log::hex(pool.end));
    return r;
}

template <typename Record, const auto& TakenLine, const auto& NextLine, const auto& FreedLine>
void give_back(Pool<Record, TakenLine, NextLine, FreedLine> pool, unsigned long* handle) {
    LibraryState& s = g_state;
    const unsigned long h = *handle;
    auto* r = static_cast<Record*>(slot(h));
    if (r != nullptr) {
        log::line<FreedLine>(log::dec(h), log::hex(r));
        set_slot(h, nullptr);
        if (s.nextHandle == -1 || static_cast<unsigned long>(s.nextHandle) > h) {
            s.nextHandle = static_cast<int>(h);
            log::line<kNextHandle>(log::dec(h));
        }
        clear(*r);
        if (pool.next == nullptr || pool.next > r) {
            pool.next = r;
            log::line<NextLine>(log::hex(r), log::hex(pool.end));
        }
    }
    *handle = INVALID_HANDLE;
}

template <typename Record>
Record* pool_record(unsigned long handle, Record* base, Record* end) {
    // The slot's record is of this kind exactly when it lies in this pool.
    const auto record = reinterpret_cast<std::uintptr_t>(slot(handle));
    if (record < reinterpret_cast<std::uintptr_t>(base) || record >= reinterpret_cast<std::uintptr_t>(end)) {
        return nullptr;
    }
    return reinterpret_cast<Record*>(record);
}

}  // namespace

VIRTUALMEMORY* GetVirtualObject(unsigned long* handle) {
    if (g_state.nextHandle < 0 || g_state.nextRegion == nullptr) {
        fail_because(VMHEAP_REASON_NO_HANDLE_FREE);
        log::text(kRegionHandleFailed);
        return nullptr;
    }
    return take(region_pool(), handle);
}

HEAPMEMORY* GetHeapObject(unsigned long* handle) {
    if (g_state.nextHandle < 0 || g_state.nextHeap == nullptr) {
        fail_because(VMHEAP_REASON_NO_HANDLE_FREE);
        log::text(kHeapHandleFailed);
        return nullptr;
    }
    return take(heap_pool(), handle);
}

void FreeVirtualObject(unsigned long* handle) { give_back(region_pool(), handle); }
void FreeHeapObject(unsigned long* handle) { give_back(heap_pool(), handle); }

// The two handles first: a live heap's are set before it is published and
// change only under the table's lock, while the other fields change under
// the heap's own lock. A live heap holds two handles, so at least one is
// not 0, and the scans of the pool (under the table's lock) never read the
// fields another thread's call may be writing.
bool heap_record_is_free(const HEAPMEMORY& h) {
    return h.dataHandle == 0 && h.listHandle == 0 && h.listUsed == 0 && h.usedList == nullptr &&
           h.freeList == nullptr && h.spareList == nullptr && h.lastError == 0 && h.cursor == nullptr;
}

bool held_by_heap(unsigned long handle) {
    for (const HEAPMEMORY* h = g_state.heapBase; h < g_state.heapEnd; ++h) {
        // The is_free test matters for handle 0: a free record holds 0 in both handle fields and
        // would otherwise seem to own it.
        if (!is_free(*h) && (h->dataHandle == handle || h->listHandle == handle)) return true;
    }
    return false;
}

VIRTUALMEMORY* region_of(unsigned long handle) {
    return pool_record(handle, g_state.regionBase, g_state.regionEnd);
}
HEAPMEMORY* heap_of(unsigned long handle) { return pool_record(handle, g_state.heapBase, g_state.heapEnd); }

VmheapReason handle_refusal(unsigned long handle) {
    if (!handle_in_range(handle) || slot(handle) == nullptr) return VMHEAP_REASON_BAD_HANDLE;
    return VMHEAP_REASON_WRONG_KIND;
}

}  // namespace vmheap
