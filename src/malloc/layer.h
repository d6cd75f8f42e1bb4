// libvmheap-malloc: the malloc family of any program served from vmheap
// heaps. Four pieces, each in a file of its own:
//   phase.cpp   when the library can serve (from main on, until it shuts down),
//               and the thread's mark that it is inside a library call;
//   heaps.cpp   the heaps, made as threads ask, and the heap that holds an address;
//   large.cpp   blocks mapped on their own: those too large for a heap, and
//               every block when no heap can serve;
//   arena.cpp   a static arena for the calls made before main starts and
//               after the library has shut down;
// and calls.cpp, the exported functions with the C library's rules.
//
// Only the public C interface of libvmheap is used.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

namespace vmheap_malloc {

// What malloc promises every block: the alignment of max_align_t.
constexpr size_t kAlignment = 16;
// A heap's blocks start at multiples of this from the data region's base.
constexpr size_t kGranule = 32;
// Above this a request is mapped on its own rather than cut from a heap.
constexpr size_t kLargeBytes = sizeof(void*) == 8 ? size_t{32} << 20 : size_t{8} << 20;
// No allocator serves more than PTRDIFF_MAX bytes: pointer differences
// within a block must fit.
constexpr size_t kLargestRequest = PTRDIFF_MAX;

inline uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }
// The system's page, in bytes.
inline size_t page_bytes() { return static_cast<size_t>(getpagesize()); }

inline size_t round_up(size_t size, size_t alignment) { return (size + alignment - 1) & ~(alignment - 1); }

// --- phase.cpp ---------------------------------------------------------------
// Whether heap calls may be made now: from the program's main on, while the
// library is up. Before main a first heap call would have the library take
// the end of the process for an unload, and give its heaps back while the C
// library still flushes buffers that live in them.
bool heaps_serve();
// The library answered that it is down: no heap call is made again.
void library_is_down();
// Marks the calling thread inside a library call, so that an allocation the
// library's own work makes (the C library's, for an exit handler's table)
// is served by the arena instead of coming back into a heap.
struct InsideLibrary {
    InsideLibrary();
    ~InsideLibrary();
    InsideLibrary(const InsideLibrary&) = delete;
    InsideLibrary& operator=(const InsideLibrary&) = delete;
};
bool inside_library();
// From the first heap on, an exit handler that runs before the library's own
// starts the closing watch (heaps_serve asks the library whether it is up).
void watch_for_shut_down();

// --- heaps.cpp ---------------------------------------------------------------
struct Heap {
    unsigned long handle;
    uintptr_t base;  // the data region: [base, end)
    uintptr_t end;
};
// A block of at least `size` bytes (1 to kLargeBytes) from the calling
// thread's heap, or from another when that one is full; NULL when no heap
// can give one.
void* heap_alloc(size_t size);
// The heap whose data region holds `p`, or NULL.
const Heap* heap_of(const void* p);
// The size of the block in use that starts at `block` (a multiple of
// kGranule), or 0 when none starts there.
size_t heap_block_size(const Heap& heap, const void* block);
void heap_free(const Heap& heap, void* block);
// Grows or shrinks the block in place; false and no change when it cannot.
bool heap_resize(const Heap& heap, void* block, size_t size);
// Once the library is down a block's size can no longer be asked: copies
// `size` bytes from `block` to `to`, as far as the heap's data region
// reaches, committing what was never touched (reads only). Answers the
// bytes copied. What follows the block comes along; its own bytes are kept.
size_t copy_from_down_heap(void* to, const Heap& heap, const void* block, size_t size);

// --- large.cpp ---------------------------------------------------------------
// `alignment` is a power of two, at least kAlignment. NULL when the system
// refuses; the block's pages are fresh (zero).
void* large_alloc(size_t size, size_t alignment);
// Whether `p` is a block large_alloc gave (its tag is right below it).
bool large_owns(const void* p);
size_t large_usable_size(const void* p);
void large_free(void* p);
// The block moved or resized by the system, its bytes kept; NULL (and the
// block as it was) when refused.
void* large_resize(void* p, size_t size);

// --- arena.cpp ---------------------------------------------------------------
// NULL when the arena is full; its blocks are never reused.
void* arena_alloc(size_t size, size_t alignment);
bool arena_owns(const void* p);
size_t arena_usable_size(const void* p);

}  // namespace vmheap_malloc
