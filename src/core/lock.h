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

#include "boundary/call.h"
#include "boundary/platform.h"
#include "core/records.h"

namespace vmheap {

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
