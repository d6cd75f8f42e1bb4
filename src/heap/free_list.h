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
#include "heap/index.h"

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

// The free stretches a block of the data region touches: the one that ends
// where it begins and the one that begins where it ends; either may be NULL.
struct FreeNeighbours {
    USEDMEMORY* before;
    USEDMEMORY* after;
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
// `block` is off the used list and on no other, or a block in use.
FreeNeighbours free_list_neighbours(const HEAPMEMORY& heap, const USEDMEMORY* block);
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
// `block`, holding its address and size and on no list yet, is cut off the
// front of `stretch`, which keeps its place.
void free_list_shrink_front(HEAPMEMORY& heap, USEDMEMORY* stretch, USEDMEMORY* block);
// `stretch` swallows `block`, which ends where it begins or begins where it
// ends; the block's record then describes nothing.
void free_list_grow_back(HEAPMEMORY& heap, USEDMEMORY* stretch, USEDMEMORY* block);
void free_list_grow_front(HEAPMEMORY& heap, USEDMEMORY* stretch, USEDMEMORY* block);
// `before` swallows `block` and `after`, the stretches on both sides of
// the block; `after` leaves the list, and both records then describe
// nothing.
void free_list_join(HEAPMEMORY& heap, USEDMEMORY* before, USEDMEMORY* block, USEDMEMORY* after);
// `record`, touching no stretch, becomes a stretch at its place by address.
void free_list_insert(HEAPMEMORY& heap, USEDMEMORY* record);

// The changes of a block in use resized in place (free_list_resize.cpp).
// `stretch` keeps its end and now begins at `start`: lower, taking the tail
// of the block in use before it, or higher, lending its front to that
// block. It keeps some bytes and touches no other stretch.
void free_list_move_front(HEAPMEMORY& heap, USEDMEMORY* stretch, void* start);
// `stretch` leaves the free list whole, swallowed by the block in use
// before it; its record then describes nothing.
void free_list_remove(HEAPMEMORY& heap, USEDMEMORY* stretch);
// `record`, on no list, holds the tail a block in use gave up and becomes
// a stretch at its place by address; no stretch touches it.
void free_list_insert_tail(HEAPMEMORY& heap, USEDMEMORY* record);

// Empties the used list.
void used_list_clear(HEAPMEMORY& heap);
// `record` becomes the newest block in use. Inline: every allocation ends
// here.
inline void used_list_push(HEAPMEMORY& heap, USEDMEMORY* record) {
    if (heap_index::Index* const x = heap_index::active(heap)) heap_index::used_push(*x, heap, record);
    record->next = heap.usedList;
    heap.usedList = record;
}
// Takes `choice.block` off the used list.
void used_list_unlink(HEAPMEMORY& heap, UsedChoice choice);

}  // namespace vmheap
