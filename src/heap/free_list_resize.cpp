// The free-list changes of a block in use resized in place: part of the
// free-list module (free_list.h), the one writer of a stretch's fields,
// kept in a file of its own. A block grows into the stretch that begins
// where it ends, or gives its tail to that stretch or to a new one; the
// stretches' order by address never changes, since the block and the
// stretch after it stay neighbours.
#include <cstdint>

#include "heap/free_list.h"
#include "heap/full_check.h"
#include "heap/index.h"

namespace vmheap {

void free_list_move_front(HEAPMEMORY& heap, USEDMEMORY* stretch, void* start) {
    char* const end = static_cast<char*>(stretch->address) + stretch->size;
    char* const at = static_cast<char*>(start);
    expect(at < end, "a stretch whose front moves keeps some bytes");
    const unsigned long size = static_cast<unsigned long>(end - at);
    heap_index::Index* const x = heap_index::active(heap);
    const bool refiled = x != nullptr && !heap_index::free_size_stays(*x, stretch, size);
    if (refiled) heap_index::free_size_erase(*x, stretch);
    const void* const old_start = stretch->address;
    stretch->address = start;
    stretch->size = size;
    if (refiled) heap_index::free_size_insert(*x, stretch);
    if (x != nullptr) heap_index::grew_front(*x, stretch, old_start);
}

void free_list_remove(HEAPMEMORY& heap, USEDMEMORY* stretch) {
    heap_index::Index* const x = heap_index::active(heap);
    FreeChoice choice{stretch, nullptr};
    if (x != nullptr) {
        choice.before = heap_index::free_before(*x, stretch);
        if constexpr (kFullCheck) {
            const USEDMEMORY* walked = nullptr;
            for (const USEDMEMORY* r = heap.freeList; r != stretch; r = r->next) walked = r;
            expect(walked == choice.before, "the index finds the stretch before, as the walk does");
        }
    } else {
        for (USEDMEMORY* r = heap.freeList; r != stretch; r = r->next) choice.before = r;
    }
    free_list_unlink(heap, choice);
    if (x != nullptr) heap_index::swallowed(*x, stretch);
}

void free_list_insert_tail(HEAPMEMORY& heap, USEDMEMORY* record) {
    if (heap_index::Index* const x = heap_index::active(heap)) heap_index::began(*x, record);
    free_list_insert(heap, record);
}

}  // namespace vmheap
