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

void retire_heap(const HEAPMEMORY& heap) { g_heaps[position(heap)].live.store(false, std::memory_order_relaxed); }

void retire_every_heap() {
    for (HeapGuard& guard : g_heaps) guard.live.store(false, std::memory_order_relaxed);
}

void lock_everything() {
    const CallFrame* call = platform::current_call();
    for (int i = 0; i < kHeapRecords; ++i) {
        if (call == nullptr || call->heap != i) platform::lock(g_heaps[i].lock);
    }
    if (call == nullptr || !call->table) platform::lock(g_table);
}

void unlock_everything() {
    const CallFrame* call = platform::current_call();
    if (call == nullptr || !call->table) platform::unlock(g_table);
    for (int i = kHeapRecords - 1; i >= 0; --i) {
        if (call == nullptr || call->heap != i) platform::unlock(g_heaps[i].lock);
    }
}

void take_over_locks() {
    const CallFrame* call = platform::current_call();
    for (int i = 0; i < kHeapRecords; ++i) platform::reset(g_heaps[i].lock, call != nullptr && call->heap == i);
    platform::reset(g_table, call != nullptr && call->table);
    log::take_over_gate();
}

#if !defined(_WIN32)
namespace {
// fork: no call is half done when the address space is copied. The child's
// only thread is the forking one.
void before_fork() { lock_everything(); }
void after_fork_in_parent() { unlock_everything(); }
void after_fork_in_child() {
    take_over_locks();
}
const bool g_fork_handlers = (platform::at_fork(before_fork, after_fork_in_parent, after_fork_in_child), true);
}  // namespace
#endif

}  // namespace vmheap
