// The heaps. Each thread takes a heap of its own at its first allocation
// while handles last (a heap takes three), then shares: a new thread takes
// a heap no running thread holds, else makes one, else joins the heap the
// fewest threads hold. A heap is never given back, since blocks of a
// thread that has ended may still be in use; a free from any thread goes
// to the heap whose data region holds the block, found in the table of
// data regions below.
//
// The table only grows: a slot is written whole before the count that
// shows it, so the lookup by address reads it without the table's lock.
#include <errno.h>
#include <pthread.h>
#include <string.h>

#include <atomic>

#include "malloc/layer.h"
#include "vmheap_c.h"

namespace vmheap_malloc {

namespace {

// A heap's data region: 1 GiB on 64-bit builds (the list region adds a
// quarter, the library's index an eighth: 21 heaps reserve 29 GiB of
// address space, none of it committed before use); 64 MiB on 32-bit ones,
// whose address space holds few.
constexpr int kHeapBytes = sizeof(void*) == 8 ? 1 << 30 : 64 << 20;
constexpr int kMostHeaps = sizeof(void*) == 8 ? 42 : 6;

struct Slot {
    Heap heap;
    std::atomic<int> threads;  // running threads that hold it
};
Slot g_slots[kMostHeaps];
std::atomic<int> g_count{0};                          // slots written
bool g_no_more_heaps = false;                         // the library refused one: no handle, or no room
pthread_mutex_t g_table = PTHREAD_MUTEX_INITIALIZER;  // making heaps and choosing them
pthread_key_t g_holder;                               // a thread's slot + 1, so that its end lets the slot go

__attribute__((tls_model("initial-exec"))) __thread int t_slot = -1;

struct KeepErrno {
    int value;
    explicit KeepErrno(int kept) : value(kept) {}
    ~KeepErrno() { errno = value; }
    KeepErrno(const KeepErrno&) = delete;
    KeepErrno& operator=(const KeepErrno&) = delete;
};

// A new heap in slot g_count; false when the library refuses. Called with
// the table's lock held.
bool make_heap() {
    const InsideLibrary inside;
    // The library's first reservation probes how to commit; a probe that is
    // refused leaves errno set, which a malloc that succeeds must not.
    const KeepErrno keep(errno);
    unsigned long handle = INVALID_HANDLE;
    int size = kHeapBytes;
    if (!vmheap_heap_create(&handle, &size)) {
        if (vmheap_last_reason() == VMHEAP_REASON_NOT_INITIALISED) library_is_down();
        g_no_more_heaps = true;
        return false;
    }
    // A new heap cuts its first block at its data region's base.
    void* first = vmheap_heap_alloc(handle, 1);
    if (first == nullptr) {
        vmheap_heap_release(&handle);
        g_no_more_heaps = true;
        return false;
    }
    const int count = g_count.load(std::memory_order_relaxed);
    g_slots[count].heap = Heap{handle, address(first), address(first) + static_cast<size_t>(size)};
    vmheap_heap_free(handle, &first);
    g_count.store(count + 1, std::memory_order_release);
    return true;
}

void take_slot(int slot) {
    g_slots[slot].threads.fetch_add(1, std::memory_order_relaxed);
    t_slot = slot;
    pthread_setspecific(g_holder, reinterpret_cast<void*>(static_cast<uintptr_t>(slot) + 1));
}

// A heap for the calling thread, which holds none: -1 when there is none.
int choose_slot() {
    pthread_mutex_lock(&g_table);
    int chosen = -1;
    const int count = g_count.load(std::memory_order_relaxed);
    for (int i = 0; i < count && chosen < 0; ++i)
        if (g_slots[i].threads.load(std::memory_order_relaxed) == 0) chosen = i;
    if (chosen < 0 && !g_no_more_heaps && count < kMostHeaps && make_heap()) chosen = count;
    if (chosen < 0) {
        for (int i = 0; i < count; ++i) {
            if (chosen < 0 || g_slots[i].threads.load(std::memory_order_relaxed) <
                                  g_slots[chosen].threads.load(std::memory_order_relaxed))
                chosen = i;
        }
    }
    if (chosen >= 0) take_slot(chosen);
    pthread_mutex_unlock(&g_table);
    // Outside the table's lock: registering may allocate.
    if (chosen >= 0 && count == 0) watch_for_shut_down();
    return chosen;
}

// The thread's end lets its heap go to the next new thread.
void let_slot_go(void* held) {
    const int slot = static_cast<int>(reinterpret_cast<uintptr_t>(held) - 1);
    g_slots[slot].threads.fetch_sub(1, std::memory_order_relaxed);
    t_slot = -1;
}

// A thread that finds its heap full moves to another: a new one, or the
// next that can give the block.
void* alloc_elsewhere(int full, size_t size) {
    pthread_mutex_lock(&g_table);
    const int count = g_count.load(std::memory_order_relaxed);
    const bool made = !g_no_more_heaps && count < kMostHeaps && make_heap();
    pthread_mutex_unlock(&g_table);
    const int total = g_count.load(std::memory_order_acquire);
    for (int step = 0; step < total; ++step) {
        const int slot = made ? total - 1 - step : (full + 1 + step) % total;
        if (slot == full) continue;
        void* block;
        {
            const InsideLibrary inside;
            block = vmheap_heap_alloc(g_slots[slot].heap.handle, size);
        }
        if (block != nullptr) {
            g_slots[full].threads.fetch_sub(1, std::memory_order_relaxed);
            take_slot(slot);
            return block;
        }
    }
    return nullptr;
}

void on_fork_prepare() { pthread_mutex_lock(&g_table); }
void on_fork_parent() { pthread_mutex_unlock(&g_table); }
// The child's only thread is the forking one; the lock is its own.
void on_fork_child() { pthread_mutex_unlock(&g_table); }

__attribute__((constructor)) void on_load() {
    pthread_key_create(&g_holder, let_slot_go);
    pthread_atfork(on_fork_prepare, on_fork_parent, on_fork_child);
}

}  // namespace

void* heap_alloc(size_t size) {
    int slot = t_slot;
    if (slot < 0 && (slot = choose_slot()) < 0) return nullptr;
    void* block;
    {
        const InsideLibrary inside;
        block = vmheap_heap_alloc(g_slots[slot].heap.handle, static_cast<unsigned long>(size));
    }
    if (block != nullptr) return block;
    const int reason = vmheap_last_reason();
    if (reason == VMHEAP_REASON_NOT_INITIALISED) {
        library_is_down();
        return nullptr;
    }
    return alloc_elsewhere(slot, size);
}

const Heap* heap_of(const void* p) {
    const int count = g_count.load(std::memory_order_acquire);
    const uintptr_t at = address(p);
    // The thread's own heap first: most frees are of its own blocks.
    const int own = t_slot;
    if (own >= 0 && at - g_slots[own].heap.base < g_slots[own].heap.end - g_slots[own].heap.base)
        return &g_slots[own].heap;
    for (int i = 0; i < count; ++i) {
        const Heap& heap = g_slots[i].heap;
        if (at - heap.base < heap.end - heap.base) return &heap;
    }
    return nullptr;
}

size_t heap_block_size(const Heap& heap, const void* block) {
    const InsideLibrary inside;
    return vmheap_heap_block_size(heap.handle, block);
}

void heap_free(const Heap& heap, void* block) {
    const InsideLibrary inside;
    vmheap_heap_free(heap.handle, &block);
}

namespace {

// Any region's filter: the fault is offered to every handle's, and the
// region that holds the address commits its page (the library's filter
// answers 0 for a handle that is no region, or does not hold it). Only for
// the copy below, once the library is down and no record can be asked.
constexpr unsigned long kHandles = 128;
int VMHEAP_CDECL any_region_filter(void*, struct _EXCEPTION_POINTERS* pointers) {
    for (unsigned long handle = 0; handle < kHandles; ++handle) {
        const int answer = vmheap_exp_filter(handle, pointers);
        if (answer != EXCEPTION_CONTINUE_SEARCH) return answer;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

size_t copy_from_down_heap(void* to, const Heap& heap, const void* block, size_t size) {
    const size_t held = heap.end - address(block);
    const size_t bytes = size < held ? size : held;
    GuardFrame frame = {nullptr, any_region_filter, nullptr};
    vmheap_enter_guarded_section(&frame);
    memcpy(to, block, bytes);
    vmheap_leave_guarded_section(&frame);
    return bytes;
}

bool heap_resize(const Heap& heap, void* block, size_t size) {
    const InsideLibrary inside;
    return vmheap_heap_resize(heap.handle, block, static_cast<unsigned long>(size)) != 0;
}

}  // namespace vmheap_malloc
