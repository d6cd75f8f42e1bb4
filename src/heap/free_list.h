// The free list and the used list of a heap, and every change of them: the
// only code that writes a record's `next`, or a free stretch's `address` or
// `size`, once the record is on one of these lists. Choosing (best fit, a
// block by address, a stretch's place) is kept apart from changing, so that
// the walks here are the reference every faster answer must equal.
//
// The free list ascends strictly by address and no two stretches touch;
// the used list holds the blocks in use, newest first. Neither writes
// `reserved`, which is the caller's word.
#pragma once

#include "core/records.h"

namespace vmheap {

// A stretch and the stretch before it on the free list (NULL at the head).
// Only free_list_unlink reads `before`, which a choice from the index leaves
// for it to find.
struct FreeChoice {
    USEDMEMORY* stretch;
    USEDMEMORY* before;
};

// Where a block of the data region goes into the free list: the last
// stretch that begins at or below its address and the first that begins
// above it; either may be NULL.
struct FreePlace {
    USEDMEMORY* previous;
    USEDMEMORY* current;
};

// A block in use and the record before it on the used list (NULL at the
// head); block is NULL when none begins at the address.
struct UsedChoice {
    USEDMEMORY* block;
    USEDMEMORY* before;
};

// --- choosing (no writes) -----------------------------------------------------
// The smallest stretch of at least `size` bytes, lowest address among equals
// (the first exact fit ends the walk); stretch is NULL when none is large
// enough.
FreeChoice free_list_best_fit(const HEAPMEMORY& heap, unsigned long size);
FreePlace free_list_place(const HEAPMEMORY& heap, const void* address);
UsedChoice used_list_find(const HEAPMEMORY& heap, const void* address);

// The same answers by walking the lists, whether or not the heap's index is
// in use: the reference the index is held to.
FreeChoice free_list_best_fit_walk(const HEAPMEMORY& heap, unsigned long size);
FreePlace free_list_place_walk(const HEAPMEMORY& heap, const void* address);
UsedChoice used_list_find_walk(const HEAPMEMORY& heap, const void* address);

// --- changing -----------------------------------------------------------------
// Starts the free list with `first` as its only stretch.
void free_list_start(HEAPMEMORY& heap, USEDMEMORY* first);
// Takes `choice.stretch` off the free list whole.
void free_list_unlink(HEAPMEMORY& heap, FreeChoice choice);
// Cuts `size` bytes off the front of `stretch`; its place holds.
void free_list_shrink_front(HEAPMEMORY& heap, USEDMEMORY* stretch, unsigned long size);
// `stretch` grows by `size` bytes at its end.
void free_list_grow_back(HEAPMEMORY& heap, USEDMEMORY* stretch, unsigned long size);
// `stretch` grows by `size` bytes at its front, so that it begins at `begin`.
void free_list_grow_front(HEAPMEMORY& heap, USEDMEMORY* stretch, void* begin, unsigned long size);
// `previous` swallows `current`, the stretch after it, which leaves the list.
void free_list_absorb_next(HEAPMEMORY& heap, USEDMEMORY* previous, USEDMEMORY* current);
// `record` becomes a stretch between `place.previous` and `place.current`.
void free_list_insert(HEAPMEMORY& heap, USEDMEMORY* record, FreePlace place);

// Empties the used list.
void used_list_clear(HEAPMEMORY& heap);
// `record` becomes the newest block in use.
void used_list_push(HEAPMEMORY& heap, USEDMEMORY* record);
// Takes `choice.block` off the used list.
void used_list_unlink(HEAPMEMORY& heap, UsedChoice choice);

}  // namespace vmheap
