// The walks over a heap's free and used lists, the few writes that change
// them, and the index kept beside them. Each walk is one pass from the
// list's head; while the heap's index is in use the same answers come from
// it, and the full-check build asks both and insists they agree.
#include "heap/free_list.h"

#include <cstdint>

#include "heap/full_check.h"
#include "heap/index.h"

namespace vmheap {

namespace {
// The address is cast to char* so that adding a size to it counts bytes.
inline char* start_of(const USEDMEMORY* r) { return static_cast<char*>(r->address); }

// A choice from the index whose stretch before is still to be found.
USEDMEMORY* const kBeforeUnknown = reinterpret_cast<USEDMEMORY*>(std::uintptr_t{1});
}  // namespace

// `previous` trails `stretch` by one, so the choice carries the link an unlink must rewrite. With
// free sizes 96, 64, 128, 64 in list order and a request of 32, best goes from 96 to the first 64;
// 128 and the second 64 do not replace it, and `before` is the 96-byte stretch.
FreeChoice free_list_best_fit_walk(const HEAPMEMORY& heap, unsigned long size) {
    FreeChoice best{nullptr, nullptr};
    USEDMEMORY* previous = nullptr;
    for (USEDMEMORY* stretch = heap.freeList; stretch != nullptr;
         previous = stretch, stretch = stretch->next) {
        if (stretch->size < size) continue;
        if (best.stretch != nullptr && best.stretch->size <= stretch->size)
            continue;  // ties: lowest address stays
        best = {stretch, previous};
        // No later stretch can fit better, and one of the same size would lie at a higher address.
        if (stretch->size == size) break;
    }
    return best;
}

// Relies on the list ascending by address: the walk stops at the first stretch that begins above
// `address`. With stretches at offsets 0, 128 and 256, offset 64 gives 0 and 128, while offset 128
// gives 128 and 256. An empty list gives NULL twice.
FreePlace free_list_place_walk(const HEAPMEMORY& heap, const void* address) {
    const char* const at = static_cast<const char*>(address);
    FreePlace place{nullptr, heap.freeList};
    while (place.current != nullptr && at >= start_of(place.current)) {
        place.previous = place.current;
        place.current = place.current->next;
    }
    return place;
}

// The list is not in address order, so a miss costs the whole walk. `before` then names the last
// record rather than NULL, and means nothing without a block.
UsedChoice used_list_find_walk(const HEAPMEMORY& heap, const void* address) {
    UsedChoice found{heap.usedList, nullptr};
    while (found.block != nullptr && found.block->address != address) {
        found.before = found.block;
        found.block = found.block->next;
    }
    return found;
}

FreeChoice free_list_best_fit(const HEAPMEMORY& heap, unsigned long size) {
    expect(size >= 32 && size % 32 == 0, "a request is raised to whole granules before the search");
    heap_index::Index* const x = heap_index::active(heap);
    if (x == nullptr) return free_list_best_fit_walk(heap, size);
    // Only a stretch taken whole needs the one before it: the index leaves
    // it to free_list_unlink to find.
    const FreeChoice best{heap_index::best_fit(*x, size), kBeforeUnknown};
    if constexpr (kFullCheck) {
        expect(free_list_best_fit_walk(heap, size).stretch == best.stretch,
               "the index chooses the stretch the walk chooses");
    }
    // `before` is the mark even when no stretch fits, so `stretch` must be tested first and
    // `before` never followed.
    return best;
}

namespace {
// The stretches of `place`, the walk's place of `block`, that touch it.
FreeNeighbours touching(const FreePlace& place, const USEDMEMORY* block) {
    // Example: a block at offset 64 of 32 bytes touches a stretch at 0 of 64 bytes, which ends at
    // 64, and one that begins at 96.
    const char* const begin = start_of(block);
    FreeNeighbours near{nullptr, nullptr};
    if (place.previous != nullptr && start_of(place.previous) + place.previous->size == begin) {
        near.before = place.previous;
    }
    if (place.current != nullptr && start_of(place.current) == begin + block->size)
        near.after = place.current;
    return near;
}
}  // namespace

FreeNeighbours free_list_neighbours(const HEAPMEMORY& heap, const USEDMEMORY* block) {
    const heap_index::Index* const x = heap_index::active(heap);
    if (x == nullptr) return touching(free_list_place_walk(heap, block->address), block);
    // Left unset here: free_neighbours assigns both fields, NULL included.
    FreeNeighbours near;
    heap_index::free_neighbours(*x, heap, block, near.before, near.after);
    if constexpr (kFullCheck) {
        const FreeNeighbours walked = touching(free_list_place_walk(heap, block->address), block);
        expect(walked.before == near.before && walked.after == near.after,
               "the index finds the stretches the walk finds");
    }
    return near;
}

UsedChoice used_list_find(const HEAPMEMORY& heap, const void* address) {
    const heap_index::Index* const x = heap_index::active(heap);
    if (x == nullptr) return used_list_find_walk(heap, address);
    UsedChoice found{heap_index::used_at(*x, heap, address), nullptr};
    // Asked only for a block that was found. On a miss `before` stays NULL, unlike the walk's, so
    // the check below compares it only when there is a block.
    if (found.block != nullptr) found.before = heap_index::used_before(*x, found.block);
    if constexpr (kFullCheck) {
        const UsedChoice walked = used_list_find_walk(heap, address);
        expect(walked.block == found.block && (found.block == nullptr || walked.before == found.before),
               "the index finds the block the walk finds");
    }
    return found;
}

void free_list_start(HEAPMEMORY& heap, USEDMEMORY* first) {
    first->next = nullptr;
    heap.freeList = first;
    // Called without asking whether the index is active: a reset is also what brings an index that
    // went out of use back into it.
    heap_index::reset(heap, first);
}

void free_list_unlink(HEAPMEMORY& heap, FreeChoice choice) {
    heap_index::Index* const x = heap_index::active(heap);
    if (choice.before == kBeforeUnknown) {
        // free_take both erases the stretch from the index and answers the one before. If the
        // index went out of use since the choice, a walk for the stretch's own size finds the same
        // one: when a request of 64 chose a 96-byte stretch, it was the first of 96 bytes, where a
        // search for 96 stops.
        choice.before = x != nullptr ? heap_index::free_take(*x, choice.stretch)
                                     : free_list_best_fit_walk(heap, choice.stretch->size).before;
        if constexpr (kFullCheck) {
            const USEDMEMORY* walked = nullptr;
            for (const USEDMEMORY* r = heap.freeList; r != choice.stretch; r = r->next) walked = r;
            expect(walked == choice.before, "the index finds the stretch before, as the walk does");
        }
    } else if (x != nullptr) {
        // The caller already knows the stretch before, so the index only has to forget this one.
        heap_index::free_erase(*x, choice.stretch);
    }
    (choice.before != nullptr ? choice.before->next : heap.freeList) = choice.stretch->next;
}

// Example: cutting 32 bytes off a stretch at offset 0 of 128 bytes leaves it at 32 with 96 bytes.
// No link changes, as its start moves only within its own old extent.
void free_list_shrink_front(HEAPMEMORY& heap, USEDMEMORY* stretch, USEDMEMORY* block) {
    expect(block->address == stretch->address && block->size < stretch->size,
           "a split takes the front of the stretch and leaves some of it free");
    heap_index::Index* const x = heap_index::active(heap);
    const bool refiled =
        x != nullptr && !heap_index::free_size_stays(*x, stretch, stretch->size - block->size);
    // The index is given only the record, so this must run while the record still holds the old
    // size, and the insert once it holds the new one. Both are skipped when the new size needs no
    // refiling.
    if (refiled) heap_index::free_size_erase(*x, stretch);
    stretch->address = start_of(stretch) + block->size;
    stretch->size -= block->size;
    if (refiled) heap_index::free_size_insert(*x, stretch);
    // Comes after the address has moved: the index takes the old start from `block` and the new
    // one from `stretch`.
    if (x != nullptr) heap_index::carved_before(*x, stretch, block);
}

void free_list_grow_back(HEAPMEMORY& heap, USEDMEMORY* stretch, USEDMEMORY* block) {
    expect(start_of(stretch) + stretch->size == start_of(block),
           "a stretch grows only by the block after it");
    heap_index::Index* const x = heap_index::active(heap);
    const bool refiled =
        x != nullptr && !heap_index::free_size_stays(*x, stretch, stretch->size + block->size);
    if (refiled) heap_index::free_size_erase(*x, stretch);
    stretch->size += block->size;
    if (refiled) heap_index::free_size_insert(*x, stretch);
    if (x != nullptr) {
        heap_index::swallowed(*x, block);
        // The index works out the stretch's last granule from its address and size, so the new
        // size must already be stored.
        heap_index::grew_back(*x, stretch);
    }
}

void free_list_grow_front(HEAPMEMORY& heap, USEDMEMORY* stretch, USEDMEMORY* block) {
    expect(start_of(block) + block->size == start_of(stretch), "a stretch grows only by the block before it");
    heap_index::Index* const x = heap_index::active(heap);
    const bool refiled =
        x != nullptr && !heap_index::free_size_stays(*x, stretch, stretch->size + block->size);
    if (refiled) heap_index::free_size_erase(*x, stretch);
    // Saved before it is overwritten: the index moves the start mark from this address to the new
    // one.
    const void* const old_start = stretch->address;
    stretch->size += block->size;
    stretch->address = block->address;
    if (refiled) heap_index::free_size_insert(*x, stretch);
    if (x != nullptr) {
        heap_index::swallowed(*x, block);
        heap_index::grew_front(*x, stretch, old_start);
    }
}

// Example: 64 bytes at offset 0, a block of 32 at 64 and a stretch of 96 at 96 become one stretch
// of 192 bytes at 0.
void free_list_join(HEAPMEMORY& heap, USEDMEMORY* before, USEDMEMORY* block, USEDMEMORY* after) {
    expect(before->next == after, "a stretch swallows only the one after it");
    heap_index::Index* const x = heap_index::active(heap);
    bool refiled = false;
    if (x != nullptr) {
        // Done while `after` still has its `next`, through which the index makes the stretch
        // beyond it point back to `before`.
        heap_index::free_erase(*x, after);
        refiled = !heap_index::free_size_stays(*x, before, before->size + block->size + after->size);
        if (refiled) heap_index::free_size_erase(*x, before);
        heap_index::swallowed(*x, block);
        heap_index::swallowed(*x, after);
    }
    before->size += block->size + after->size;
    before->next = after->next;
    // Waits for the summed size, which the index reads from the record.
    if (refiled) heap_index::free_size_insert(*x, before);
    if (x != nullptr) heap_index::grew_back(*x, before);
}

void free_list_insert(HEAPMEMORY& heap, USEDMEMORY* record) {
    FreePlace place;
    if (heap_index::Index* const x = heap_index::active(heap)) {
        // Must run before `record` is linked: the index reads the following stretch from the
        // list's own links and hands it back through `place.current`. Linked too early, the record
        // could be found as its own successor.
        place.previous = heap_index::free_insert(*x, heap, record, place.current);
        if constexpr (kFullCheck) {
            const FreePlace walked = free_list_place_walk(heap, record->address);
            expect(walked.previous == place.previous && walked.current == place.current,
                   "the index finds the place the walk finds");
        }
    } else {
        place = free_list_place_walk(heap, record->address);
    }
    // At the head `previous` is NULL and the heap's head pointer takes the record; on an empty
    // list its `next` becomes NULL too.
    record->next = place.current;
    (place.previous != nullptr ? place.previous->next : heap.freeList) = record;
}

// Only the head is dropped, so the cost does not depend on the number of blocks; the records keep
// their fields, and the index is not told here.
void used_list_clear(HEAPMEMORY& heap) { heap.usedList = nullptr; }

// Needs a choice whose block was found, and one still current: if a block was pushed after the
// head was chosen, `before` would still be NULL and the new block would drop off the list.
void used_list_unlink(HEAPMEMORY& heap, UsedChoice choice) {
    if (heap_index::Index* const x = heap_index::active(heap)) heap_index::used_erase(*x, choice.block);
    (choice.before != nullptr ? choice.before->next : heap.usedList) = choice.block->next;
}

}  // namespace vmheap
