// The static arena: the blocks of the calls made before main starts (the
// loader's, the C runtime's, other libraries' constructors), of the
// library's own work, and after the library has shut down. A bump
// allocator without a lock, so that it can serve a thread inside any other
// lock: each block's size sits in the word below it, and nothing is ever
// given back (a free of an arena block is recognised by its address and
// does nothing). When it is full the caller maps the block instead.
#include <atomic>

#include "malloc/layer.h"

namespace vmheap_malloc {

namespace {

constexpr size_t kArenaBytes = size_t{1} << 20;
constexpr size_t kHeader = kAlignment;  // holds the block's size, keeps the block aligned

alignas(4096) unsigned char g_arena[kArenaBytes];
std::atomic<size_t> g_used{0};  // bytes handed out from the arena's start

}  // namespace

void* arena_alloc(size_t size, size_t alignment) {
    if (size > kArenaBytes || alignment > kArenaBytes / 4) return nullptr;
    size_t used = g_used.load(std::memory_order_relaxed);
    for (;;) {
        const size_t start = round_up(used + kHeader, alignment);
        const size_t end = round_up(start + size, kAlignment);
        if (end > kArenaBytes) return nullptr;
        if (g_used.compare_exchange_weak(used, end, std::memory_order_relaxed)) {
            unsigned char* block = g_arena + start;
            reinterpret_cast<size_t*>(block)[-1] = end - start;
            return block;
        }
    }
}

bool arena_owns(const void* p) {
    return address(p) >= address(g_arena) && address(p) < address(g_arena + kArenaBytes);
}

size_t arena_usable_size(const void* p) { return static_cast<const size_t*>(p)[-1]; }

}  // namespace vmheap_malloc
