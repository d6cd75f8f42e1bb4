// The library's locks and the entry of every exported call (lock.h).
#include "core/lock.h"

#include <atomic>

#include "boundary/log.h"
#include "core/handles.h"
#include "core/reason.h"
#include "core/state.h"

namespace vmheap {

namespace lock_state {

HeapGuard g_heaps[kHeapRecords];
alignas(64) platform::Lock g_table;

HEAPMEMORY* refuse_heap(unsigned long handle) {
    fail_because(!g_state.initialised ? VMHEAP_REASON_NOT_INITIALISED : handle_refusal(handle));
    return nullptr;
}

// The reason is left on the thread, and nothing else is touched.
void refuse_nested_call() { fail_because(VMHEAP_REASON_NESTED_CALL); }

}  // namespace lock_state

using lock_state::g_heaps;
using lock_state::g_table;
using lock_state::HeapGuard;
using lock_state::position;

void retire_heap(const HEAPMEMORY& heap) {
    g_heaps[position(heap)].live.store(false, std::memory_order_relaxed);
}

void retire_every_heap() {
    for (HeapGuard& guard : g_heaps) guard.live.store(false, std::memory_order_relaxed);
}

namespace {

// The locks lock_everything took, to be given back (the heaps' by
// position, the table's last). Written by the thread that runs it, with
// every lock it takes held.
bool g_taken[kHeapRecords + 1];

platform::Lock& lock_at(int i) { return i < kHeapRecords ? g_heaps[i].lock : g_table; }

// Whether this thread's call marks lock `i` as its own. A call marks a lock
// before it takes it and unmarks it after it gives it back, so a mark is
// also set while the call waits for the lock or has just let it go (a
// signal handler's fork can come at any instruction): then the lock is
// free, or another thread's.
bool marked_by_call(const CallFrame* call, int i) {
    return call != nullptr && (i < kHeapRecords ? call->heap == i : call->table);
}

}  // namespace

// A lock this thread's call marks is taken only when it is free: held, it
// is the call's own (or, while the call waits for it, another thread's,
// which a fork from a signal handler then leaves held in the child).
void lock_everything() {
    const CallFrame* call = platform::current_call();
    for (int i = 0; i <= kHeapRecords; ++i) {
        if (marked_by_call(call, i)) {
            g_taken[i] = platform::try_lock(lock_at(i));
        } else {
            platform::lock(lock_at(i));
            g_taken[i] = true;
        }
    }
}

void unlock_everything() {
    for (int i = kHeapRecords; i >= 0; --i) {
        if (g_taken[i]) platform::unlock(lock_at(i));
        g_taken[i] = false;
    }
}

void take_over_locks() {
    const CallFrame* call = platform::current_call();
    for (int i = 0; i <= kHeapRecords; ++i) {
        platform::reset(lock_at(i), marked_by_call(call, i) && !g_taken[i]);
        g_taken[i] = false;
    }
    log::take_over_gate();
}

#if !defined(_WIN32)
namespace {
// fork: no call is half done when the address space is copied. The child's
// only thread is the forking one.
void before_fork() { lock_everything(); }
void after_fork_in_parent() { unlock_everything(); }
void after_fork_in_child() { take_over_locks(); }
const bool g_fork_handlers =
    (platform::at_fork(before_fork, after_fork_in_parent, after_fork_in_child), true);
}  // namespace
#endif

}  // namespace vmheap
