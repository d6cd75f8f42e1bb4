// The walks over a heap's free and used lists, and the few writes that
// change them. Each walk is one pass from the list's head.
#include "heap/free_list.h"

namespace vmheap {

namespace {
inline char* start_of(const USEDMEMORY* r) { return static_cast<char*>(r->address); }
}  // namespace

FreeChoice free_list_best_fit(const HEAPMEMORY& heap, unsigned long size) {
    FreeChoice best{nullptr, nullptr};
    USEDMEMORY* previous = nullptr;
    for (USEDMEMORY* stretch = heap.freeList; stretch != nullptr;
         previous = stretch, stretch = stretch->next) {
        if (stretch->size < size) continue;
        if (best.stretch != nullptr && best.stretch->size <= stretch->size)
            continue;  // ties: lowest address stays
        best = {stretch, previous};
        if (stretch->size == size) break;
    }
    return best;
}

FreePlace free_list_place(const HEAPMEMORY& heap, const void* address) {
    const char* const at = static_cast<const char*>(address);
    FreePlace place{nullptr, heap.freeList};
    while (place.current != nullptr && at >= start_of(place.current)) {
        place.previous = place.current;
        place.current = place.current->next;
    }
    return place;
}

UsedChoice used_list_find(const HEAPMEMORY& heap, const void* address) {
    UsedChoice found{heap.usedList, nullptr};
    while (found.block != nullptr && found.block->address != address) {
        found.before = found.block;
        found.block = found.block->next;
    }
    return found;
}

void free_list_start(HEAPMEMORY& heap, USEDMEMORY* first) {
    first->next = nullptr;
    heap.freeList = first;
}

void free_list_unlink(HEAPMEMORY& heap, FreeChoice choice) {
    (choice.before != nullptr ? choice.before->next : heap.freeList) = choice.stretch->next;
}

void free_list_shrink_front(HEAPMEMORY& /*heap*/, USEDMEMORY* stretch, unsigned long size) {
    stretch->address = start_of(stretch) + size;
    stretch->size -= size;
}

void free_list_grow_back(HEAPMEMORY& /*heap*/, USEDMEMORY* stretch, unsigned long size) {
    stretch->size += size;
}

void free_list_grow_front(HEAPMEMORY& /*heap*/, USEDMEMORY* stretch, void* begin, unsigned long size) {
    stretch->size += size;
    stretch->address = begin;
}

void free_list_absorb_next(HEAPMEMORY& /*heap*/, USEDMEMORY* previous, USEDMEMORY* current) {
    previous->size += current->size;
    previous->next = current->next;
}

void free_list_insert(HEAPMEMORY& heap, USEDMEMORY* record, FreePlace place) {
    record->next = place.current;
    (place.previous != nullptr ? place.previous->next : heap.freeList) = record;
}

void used_list_clear(HEAPMEMORY& heap) { heap.usedList = nullptr; }

void used_list_push(HEAPMEMORY& heap, USEDMEMORY* record) {
    record->next = heap.usedList;
    heap.usedList = record;
}

void used_list_unlink(HEAPMEMORY& heap, UsedChoice choice) {
    (choice.before != nullptr ? choice.before->next : heap.usedList) = choice.block->next;
}

}  // namespace vmheap
