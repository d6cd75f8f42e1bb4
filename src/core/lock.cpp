// The library's locks and the entry of every exported call (lock.h).
#include "core/lock.h"

#include <atomic>

#include "boundary/log.h"
#include "core/handles.h"
#include "core/reason.h"
#include "core/state.h"

namespace vmheap {

namespace {

// A heap's lock, and whether its record is a live heap that calls may use.
// One per record of the heap pool, at the same position, each on a cache
// line of its own so that calls on different heaps share none.
struct alignas(64) HeapGuard {
    platform::Lock lock;
    std::atomic<bool> live{false};  // set by publish_heap, cleared by retire_heap
};

HeapGuard g_heaps[kHeapRecords];
alignas(64) platform::Lock g_table;

int position(const HEAPMEMORY& heap) { return static_cast<int>(&heap - g_state.heapBase); }

// A call on a heap that the handle does not name: its reason, and NULL.
HEAPMEMORY* refuse_heap(unsigned long handle) {
    fail_because(!g_state.initialised ? VMHEAP_REASON_NOT_INITIALISED : handle_refusal(handle));
    return nullptr;
}

// The one place a nested call is refused: the reason is left on the
// thread, and nothing else is touched.
void refuse_nested_call() { fail_because(VMHEAP_REASON_NESTED_CALL); }

}  // namespace

Call::Call() : admitted_(platform::current_call() == nullptr) {
    if (!admitted_) {
        refuse_nested_call();
        return;
    }
    platform::note_call_entry();
    platform::set_current_call(&frame_);
}

Call::~Call() {
    if (!admitted_) return;
    log::end_call(frame_);
    if (published_ != nullptr) g_heaps[position(*published_)].live.store(true, std::memory_order_release);
    if (frame_.table) platform::unlock(g_table);
    if (frame_.heap >= 0) platform::unlock(g_heaps[frame_.heap].lock);
    platform::set_current_call(nullptr);
}

void Call::lock_table() {
    platform::lock(g_table);
    frame_.table = true;
}

HEAPMEMORY* Call::lock_heap(unsigned long handle) {
    HEAPMEMORY* heap = g_state.initialised && handle_in_range(handle) ? heap_of(handle) : nullptr;
    if (heap == nullptr) return refuse_heap(handle);
    const int at = position(*heap);
    platform::lock(g_heaps[at].lock);
    frame_.heap = at;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // Looked up without the lock: the heap may have been released (and its
    // record or handle taken again) before the lock was had.
    if (g_state.initialised && g_heaps[at].live.load(std::memory_order_acquire) && heap_of(handle) == heap)
        return heap;
    frame_.heap = -1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    platform::unlock(g_heaps[at].lock);
    return refuse_heap(handle);
}

void Call::publish_heap(const HEAPMEMORY& heap) { published_ = &heap; }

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
