// What the fuzz target holds, as the library should see it: every handle it
// was given and of which kind, each region's base and recorded size, for
// each heap its blocks in allocation order, its last error and where its
// walk stands, and the reason the thread's calls left. check_everything()
// compares all of it with the library after every call, and runs both
// validators.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records.h"
#include "vmheap.h"

namespace vmheap::fuzz {

// Exported functions take handles below this; none is handed out above it.
constexpr unsigned kHandles = 64;

enum class Held : std::uint8_t { Free, Region, Heap, HeapData, HeapList };

struct Block {
    void* address;
    unsigned long size;  // as its record shows it: raised, or the whole stretch
};

// Where GetMemoryListHead/Next stand on one heap.
struct Walk {
    enum State : std::uint8_t {
        Idle,     // no cursor: Next answers NULL
        Known,    // the cursor is the block `at`; `rest` follow it, newest first
        Unknown,  // the cursor's block was freed: its record now leads elsewhere
    };
    State state = Idle;
    void* at = nullptr;
    std::vector<void*> rest;
};

struct HeapShadow {
    unsigned long data = 0, list = 0;  // handles of its two regions
    std::vector<Block> blocks;         // in use, oldest first
    unsigned long lastError = 0;
    Walk walk;
};

struct RegionShadow {
    void* base = nullptr;
    int size = 0;  // as recorded: after any shrinking, not page-rounded
};

struct Shadow {
    bool attached = false;
    Held held[kHandles] = {};
    RegionShadow regions[kHandles];    // for Region, HeapData and HeapList handles
    HeapShadow heaps[kHandles];        // for Heap handles
    std::vector<unsigned long> stale;  // handles once held and given back
    std::vector<void*> freed;          // block addresses freed or reset away
    std::uint64_t reserved = 0;        // address space the live regions span, bytes
    // The reason the thread must read: the last failed call's, or the mark
    // the target put there before a call that succeeded (or that no call
    // of regions and heaps has touched since).
    int reason = VMHEAP_REASON_NONE;
};

extern Shadow g_shadow;

// Handles still free, and the n-th lowest of them (n from 0); -1 when fewer.
unsigned free_handle_count();
unsigned long nth_free_handle(unsigned n);

// Bytes a reservation of `size` spans: whole pages and the guard page after.
std::uint64_t reservation_span(int size);

void hold_region(unsigned long handle, Held kind, void* base, int size);
void give_back(unsigned long handle);  // a region's or a heap's own handle
void hold_heap(unsigned long handle, unsigned long data, void* data_base, int data_size, unsigned long list,
               void* list_base, int list_size);
void forget_heap(unsigned long handle);  // the heap and both its regions

// The call under way, for failure messages; printed as it starts when
// VMHEAP_FUZZ_TRACE is set.
void set_call(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints the call, the reason and where the log is, then aborts: libFuzzer
// saves the input.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Everything the target knows against the library; fails on the first
// disagreement.
void check_everything();

}  // namespace vmheap::fuzz
