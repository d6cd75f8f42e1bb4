// Entering an exported call, and the library's locks.
//
// Every exported function of regions and heaps begins with a Call on its
// stack. The Call makes its frame the thread's current call, holds the
// call's log lines until they go to the sink together (log.h), and gives
// back whatever locks the call took, after its lines, when it returns.
//
// A call that begins while its thread is inside a call already (a signal
// handler that interrupted one, or a caller's filter run by a fault inside
// one) is refused: it answers its failure value at once, changes nothing
// and writes no line, and leaves VMHEAP_REASON_NESTED_CALL as the thread's
// reason. Running it would mean running it inside a call that is half done,
// and waiting for a lock its own thread holds. `refuse_nested_call`
// (lock.cpp) is the one place that decides and records such a refusal. The library's own nesting (HeapCreate
// reserving its regions) calls internal functions and never enters twice.
//
// Locks: the handle table's, taken by the calls that take or give back
// handles (VirtualReserve, VirtualRelease, HeapCreate, HeapRelease); and
// one per heap record, taken by every call on that heap. A call holds at
// most one heap lock, and takes it before the table's, so no two calls
// wait for each other in a circle. Calls on different heaps run at the same
// time; a region call runs beside every heap call but those that take or
// give back handles. ExpFilter takes none: it only reads a region's record,
// which no other call changes while the region is the caller's (or its
// heap's).
//
// A heap's record is published (Call::publish_heap) only once HeapCreate
// has built it, under the table's lock, and retired (retire_heap) under its own
// lock before HeapRelease gives it back. A call that looked its handle up
// before then finds, once it holds the heap's lock, that the slot no longer
// names a live heap, and answers as for an empty slot: as if it had come
// before the create or after the release.
#pragma once

#include <atomic>

#include "boundary/call.h"
#include "boundary/log.h"
#include "boundary/platform.h"
#include "core/handles.h"
#include "core/records.h"
#include "core/state.h"

namespace vmheap {

namespace lock_state {
// A heap's lock, and whether its record is a live heap that calls may use.
// One per record of the heap pool, at the same position, each on a cache
// line of its own so that calls on different heaps share none.
struct alignas(64) HeapGuard {
    platform::Lock lock;
    std::atomic<bool> live{false};  // set as HeapCreate returns, cleared by retire_heap
};
extern HeapGuard g_heaps[kHeapRecords];
extern platform::Lock g_table;

inline int position(const HEAPMEMORY& heap) { return static_cast<int>(&heap - g_state.heapBase); }

// The one place a nested call is refused (lock.cpp).
void refuse_nested_call();
// A call on a heap that the handle does not name: its reason, and NULL.
HEAPMEMORY* refuse_heap(unsigned long handle);
}  // namespace lock_state

class Call {
public:
    // Enters, unless this thread is inside a call already.
    Call();
    // Writes the call's lines, then gives back its locks.
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    bool admitted() const { return admitted_; }

    // Holds the handle table's lock for the rest of the call.
    void lock_table();

    // The live heap under `handle`, its lock held for the rest of the call;
    // NULL, no lock, and the reason left on the thread, when the library is
    // not initialised, the handle is out of range or its slot holds no live
    // heap.
    HEAPMEMORY* lock_heap(unsigned long handle);

    // HeapCreate, under the table's lock, once the heap is built: calls on
    // it find it once the create's lines are out, as the call returns.
    void publish_heap(const HEAPMEMORY& heap);

private:
    bool admitted_;
    const HEAPMEMORY* published_ = nullptr;
    CallFrame frame_;
};

// Every call runs these, so they are inline; what only a refusal or a
// lookup that failed needs is in lock.cpp.
inline Call::Call() : admitted_(platform::current_call() == nullptr) {
    if (!admitted_) {
        lock_state::refuse_nested_call();
        return;
    }
    platform::note_call_entry();
    platform::set_current_call(&frame_);
}

// A lock is marked in the frame before it is taken and unmarked after it
// is given back (lock_everything, lock.cpp, reads the marks).
inline Call::~Call() {
    using namespace lock_state;
    if (!admitted_) return;
    log::end_call(frame_);
    if (published_ != nullptr) g_heaps[position(*published_)].live.store(true, std::memory_order_release);
    if (frame_.table) {
        platform::unlock(g_table);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        frame_.table = false;
    }
    if (frame_.heap >= 0) {
        platform::unlock(g_heaps[frame_.heap].lock);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        frame_.heap = -1;
    }
    platform::set_current_call(nullptr);
}

inline void Call::lock_table() {
    frame_.table = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    platform::lock(lock_state::g_table);
}

__attribute__((always_inline)) inline HEAPMEMORY* Call::lock_heap(unsigned long handle) {
    using namespace lock_state;
    HEAPMEMORY* heap = g_state.initialised && handle_in_range(handle) ? heap_of(handle) : nullptr;
    if (heap == nullptr) return refuse_heap(handle);
    const int at = position(*heap);
    frame_.heap = at;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    platform::lock(g_heaps[at].lock);
    // Looked up without the lock: the heap may have been released (and its
    // record or handle taken again) before the lock was had.
    if (g_state.initialised && g_heaps[at].live.load(std::memory_order_acquire) && heap_of(handle) == heap)
        return heap;
    platform::unlock(g_heaps[at].lock);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    frame_.heap = -1;
    return refuse_heap(handle);
}

inline void Call::publish_heap(const HEAPMEMORY& heap) { published_ = &heap; }

// HeapRelease, under the heap's lock: calls that come after find it gone.
void retire_heap(const HEAPMEMORY& heap);

// Shut-down at unload: no heap is live any more, so that a heap record
// built again after a new start-up is published afresh.
void retire_every_heap();

// Every lock but those this thread's call holds, in the order calls take
// them (the heaps', then the table's), so that no call is half done while
// they are held; and given back. For fork and the shut-downs.
void lock_everything();
void unlock_everything();

// For a process whose only running thread is this one (a forked child, or
// a Windows process whose other threads the system has ended): every lock
// becomes free but those this thread's call holds, and the log's gate
// likewise.
void take_over_locks();

}  // namespace vmheap
