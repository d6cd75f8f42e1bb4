// The exported malloc family, with the C library's rules for each: errno
// ENOMEM on a refusal (posix_memalign answers it instead and keeps errno),
// EINVAL for an alignment it cannot take, overflow of count × size refused,
// malloc(0) a block of its own, realloc(p, 0) a free that answers NULL,
// free(NULL) nothing, and free keeps errno.
//
// Where a block comes from: a heap of the calling thread for requests up
// to kLargeBytes once main runs (HeapAlloc(0) fails, so a request of 0
// takes 1 byte; alignments above a granule take room to slide the block up,
// with a tag below the aligned address that names the block); a mapping of
// its own for larger ones, and for any that no heap can give; the arena
// before main, inside a library call, and after the library has shut down,
// mapped blocks once the arena is full.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "malloc/layer.h"

using namespace vmheap_malloc;

namespace {

// Below an aligned address cut from inside a heap block: the block's start.
struct AlignedTag {
    uintptr_t check;  // kAlignedMark ^ the aligned address ^ the block's start
    void* block;
};
constexpr uintptr_t kAlignedMark = static_cast<uintptr_t>(0x616c69676eu) * 0x85EBCA77u;

AlignedTag* aligned_tag(const void* p) {
    return reinterpret_cast<AlignedTag*>(address(p) - sizeof(AlignedTag));
}

// The start of the heap block that `p` lies in when `p` is an address
// cut from inside one for its alignment, found by the tag below `p` and
// checked against the heap's record of that block; else `p` itself. The
// tag is read only where it lies on p's own page, which is committed, or
// when no block starts at `p`: the page below may belong to a free stretch
// that was never committed.
void* block_start(const Heap& heap, void* p) {
    if (address(p) % (2 * kGranule) != 0 || address(p) - heap.base < kGranule) return p;
    if (address(p) % page_bytes() == 0 && heap_block_size(heap, p) != 0) return p;
    const AlignedTag& tag = *aligned_tag(p);
    if (tag.check != (kAlignedMark ^ address(p) ^ address(tag.block))) return p;
    if (address(tag.block) >= address(p) || address(tag.block) < heap.base) return p;
    return heap_block_size(heap, tag.block) > address(p) - address(tag.block) ? tag.block : p;
}

// A heap block of `size` bytes aligned to `alignment` (a power of two).
void* heap_block(size_t size, size_t alignment) {
    if (size == 0) size = 1;
    if (alignment <= kGranule) return heap_alloc(size);
    void* block = heap_alloc(size + alignment - kGranule);
    if (block == nullptr) return nullptr;
    const uintptr_t aligned = round_up(address(block), alignment);
    if (aligned != address(block))
        *aligned_tag(reinterpret_cast<void*>(aligned)) =
            AlignedTag{kAlignedMark ^ aligned ^ address(block), block};
    return reinterpret_cast<void*>(aligned);
}

// The block for every allocating call; `alignment` is a power of two, at
// least kAlignment. Sets *fresh when its bytes are known to be zero.
void* allocate(size_t size, size_t alignment, bool* fresh = nullptr) {
    if (size > kLargestRequest) {
        errno = ENOMEM;
        return nullptr;
    }
    void* block = nullptr;
    if (inside_library() || !heaps_serve()) {
        block = arena_alloc(size, alignment);
    } else if (size <= kLargeBytes && alignment <= kLargeBytes - size) {
        block = heap_block(size, alignment);
    }
    if (block != nullptr) return block;
    block = large_alloc(size, alignment);
    if (block == nullptr) {
        errno = ENOMEM;
    } else if (fresh != nullptr) {
        *fresh = true;
    }
    return block;
}

// How a block that the layer gave is held.
enum class Kind { kHeap, kHeapDown, kArena, kLarge, kForeign };
struct Found {
    Kind kind;
    const Heap* heap;
    void* block;  // for kHeap, the start of the heap block that holds p (or p, unchecked)
};

Found find(void* p) {
    if (const Heap* heap = heap_of(p)) {
        if (!heaps_serve()) return {Kind::kHeapDown, heap, p};
        return {Kind::kHeap, heap, block_start(*heap, p)};
    }
    if (arena_owns(p)) return {Kind::kArena, nullptr, p};
    if (large_owns(p)) return {Kind::kLarge, nullptr, p};
    return {Kind::kForeign, nullptr, p};
}

// 0 for a pointer that is no block.
size_t usable_size(void* p, const Found& found) {
    switch (found.kind) {
        case Kind::kHeap: {
            const size_t size = heap_block_size(*found.heap, found.block);
            return size != 0 ? size - (address(p) - address(found.block)) : 0;
        }
        case Kind::kArena: return arena_usable_size(p);
        case Kind::kLarge: return large_usable_size(p);
        default: return 0;
    }
}

void release(const Found& found) {
    switch (found.kind) {
        case Kind::kHeap:  // a pointer that is no block is refused, and its line tells
            heap_free(*found.heap, found.block);
            return;
        case Kind::kLarge: large_free(found.block); return;
        default:  // the arena's blocks, and those of a heap that is down, stay
            return;
    }
}

bool is_power_of_two(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

// memalign's rules: alignments up to kAlignment are malloc's, others are
// raised to a power of two; one above half the address space is refused.
void* aligned_allocate(size_t alignment, size_t size) {
    if (alignment <= kAlignment) return allocate(size, kAlignment);
    if (alignment > SIZE_MAX / 2 + 1) {
        errno = EINVAL;
        return nullptr;
    }
    size_t power = kAlignment;
    while (power < alignment) power <<= 1;
    return allocate(size, power);
}

}  // namespace

#define VMHEAP_MALLOC_API extern "C" __attribute__((visibility("default")))

VMHEAP_MALLOC_API void* malloc(size_t size) { return allocate(size, kAlignment); }

VMHEAP_MALLOC_API void free(void* p) {
    if (p == nullptr) return;
    const int saved = errno;
    release(find(p));
    errno = saved;
}

VMHEAP_MALLOC_API void* calloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    bool fresh = false;
    void* block = allocate(count * size, kAlignment, &fresh);
    // A heap's block may hold what an earlier one left there.
    if (block != nullptr && !fresh) memset(block, 0, count * size);
    return block;
}

VMHEAP_MALLOC_API void* realloc(void* p, size_t size) {
    if (p == nullptr) return allocate(size, kAlignment);
    if (size == 0) {
        free(p);
        return nullptr;
    }
    if (size > kLargestRequest) {
        errno = ENOMEM;
        return nullptr;
    }
    const Found found = find(p);
    const size_t held = usable_size(p, found);  // 0 for a pointer that is no block
    if (found.kind == Kind::kHeap) {
        if (held == 0) {
            release(found);  // no block: the heap refuses it, and its line tells
            errno = ENOMEM;
            return nullptr;
        }
        if (found.block == p && size <= kLargeBytes) {
            // Shrunk by less than a granule: kept as it is.
            if (size <= held && held - round_up(size, kGranule) < kGranule) return p;
            if (heap_resize(*found.heap, p, size)) return p;
            if (size <= held) return p;
        }
    } else if (found.kind == Kind::kLarge) {
        if (size > kLargeBytes) {
            if (void* moved = large_resize(p, size)) return moved;
        }
    } else if (found.kind == Kind::kArena) {
        // moved below, as a heap block that could not grow
    } else if (found.kind == Kind::kHeapDown) {
        void* moved = allocate(size, kAlignment);
        if (moved != nullptr) copy_from_down_heap(moved, *found.heap, p, size);
        return moved;
    } else {
        errno = ENOMEM;  // not a block of ours
        return nullptr;
    }
    void* moved = allocate(size, kAlignment);
    if (moved == nullptr) return nullptr;
    memcpy(moved, p, held < size ? held : size);
    release(found);
    return moved;
}

VMHEAP_MALLOC_API void* reallocarray(void* p, size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(p, count * size);
}

VMHEAP_MALLOC_API int posix_memalign(void** result, size_t alignment, size_t size) {
    if (!is_power_of_two(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
    const int saved = errno;
    void* block = allocate(size, alignment > kAlignment ? alignment : kAlignment);
    errno = saved;
    if (block == nullptr) return ENOMEM;
    *result = block;
    return 0;
}

VMHEAP_MALLOC_API void* aligned_alloc(size_t alignment, size_t size) {
    return aligned_allocate(alignment, size);
}

VMHEAP_MALLOC_API void* memalign(size_t alignment, size_t size) { return aligned_allocate(alignment, size); }

VMHEAP_MALLOC_API void* valloc(size_t size) { return aligned_allocate(page_bytes(), size); }

VMHEAP_MALLOC_API void* pvalloc(size_t size) {
    if (size > SIZE_MAX - page_bytes()) {
        errno = ENOMEM;
        return nullptr;
    }
    return aligned_allocate(page_bytes(), round_up(size, page_bytes()));
}

VMHEAP_MALLOC_API size_t malloc_usable_size(void* p) {
    if (p == nullptr) return 0;
    return usable_size(p, find(p));
}
