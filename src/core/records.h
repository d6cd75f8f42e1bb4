// The library's records and the layout of its control block.
//
// On 32-bit builds every field is 32 bits wide and the layouts are exactly
// those that callers and the log rely on; on 64-bit builds each field widens
// to a pointer-width word, doubling every size and offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmheap.h"

namespace vmheap {

constexpr int kHandleSlots = 128;   // slots of the handle table
constexpr int kRegionRecords = 64;  // VIRTUALMEMORY records in the region pool
constexpr int kHeapRecords = 64;    // HEAPMEMORY records in the heap pool
// Exported functions accept handles below this; no acquisition hands out a
// handle at or above it, so slots 64 to 127 stay empty.
constexpr unsigned long kHandleLimit = 64;

// One reserved region. Free exactly when base is NULL.
struct VIRTUALMEMORY {
    int size;    // bytes as finally reserved (after shrinking), not page-rounded
    void* base;  // first address of the reservation; NULL while free
};

// One heap. All zero while in the pool; a live heap has listUsed >= 16.
struct HEAPMEMORY {
    unsigned long dataHandle;  // handle of the data region (blocks)
    unsigned long listHandle;  // handle of the list region (USEDMEMORY records)
    unsigned long listUsed;    // bytes of the list region carved into records, from its base
    USEDMEMORY* usedList;      // blocks in use, newest first
    USEDMEMORY* freeList;      // free stretches, strictly ascending address, none touching
    USEDMEMORY* spareList;     // records describing nothing, last in first out
    unsigned long lastError;   // 0, HEAP_ERROR_NO_FIT or HEAP_ERROR_LIST_FULL
    USEDMEMORY* cursor;        // record the walk answered last; NULL when no walk
};

// The control block: committed at start-up, never cleared (fresh memory
// reads as zero, which is what an empty slot and a free record are).
struct ControlBlock {
    void* table[kHandleSlots];  // slot i: record of handle i, NULL while free
    VIRTUALMEMORY regions[kRegionRecords];
    HEAPMEMORY heaps[kHeapRecords];
};

constexpr std::size_t kWord = sizeof(void*);
static_assert(sizeof(unsigned long) == kWord, "handles and sizes are pointer-width words");
static_assert(sizeof(VIRTUALMEMORY) == 2 * kWord, "VIRTUALMEMORY: size, base");
static_assert(sizeof(HEAPMEMORY) == 8 * kWord, "HEAPMEMORY: eight words");
static_assert(sizeof(USEDMEMORY) == 4 * kWord, "USEDMEMORY: four words");
static_assert(offsetof(ControlBlock, table) == 0, "handle table at the start");
static_assert(offsetof(ControlBlock, regions) == 128 * kWord, "region pool at 512 (32-bit)");
static_assert(offsetof(ControlBlock, heaps) == 256 * kWord, "heap pool at 1024 (32-bit)");
static_assert(sizeof(ControlBlock) == 768 * kWord, "control block is 3072 bytes (32-bit)");
#if defined(__i386__)
static_assert(sizeof(VIRTUALMEMORY) == 8 && sizeof(HEAPMEMORY) == 32 && sizeof(USEDMEMORY) == 16 &&
                  sizeof(ControlBlock) == 3072,
              "exact 32-bit layouts");
#elif defined(__x86_64__)
static_assert(sizeof(VIRTUALMEMORY) == 16 && sizeof(HEAPMEMORY) == 64 && sizeof(USEDMEMORY) == 32 &&
                  sizeof(ControlBlock) == 6144 && offsetof(ControlBlock, regions) == 1024 &&
                  offsetof(ControlBlock, heaps) == 2048,
              "64-bit layouts");
#endif

}  // namespace vmheap
