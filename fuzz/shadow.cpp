// The fuzz target's record of what it holds, and the checks after every
// call: both validators, the thread's reason, then the handle table slot by
// slot against the handles held, each region's record, and each heap's used
// list, last error and walk cursor against the blocks handed out.
#include "shadow.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "boundary/platform.h"
#include "core/handles.h"
#include "core/state.h"
#include "core/validate.h"
#include "heap/validate.h"

namespace vmheap::fuzz {

Shadow g_shadow;

namespace {

// Holds at most 255 characters and a terminator; vsnprintf cuts longer text. The initial value
// names the failure when a check fails before the first set_call.
char g_call[256] = "start-up";
// Kept between calls, so that checking heap after heap reuses the storage already grown.
std::vector<std::uint64_t> g_scratch;

const char* kind_name(Held kind) {
    switch (kind) {
        case Held::Free: return "free";
        case Held::Region: return "a region";
        case Held::Heap: return "a heap";
        case Held::HeapData: return "a heap's data region";
        case Held::HeapList: return "a heap's list region";
    }
    return "?";
}

// Serves plain regions and both regions of a heap. The sizes are compared as recorded, not rounded
// to pages, so a reservation granted smaller than asked must have been noted with its granted
// size.
void check_region(unsigned long h) {
    const VIRTUALMEMORY* region = region_of(h);
    const RegionShadow& expected = g_shadow.regions[h];
    if (region == nullptr) fail("handle %lu should name %s", h, kind_name(g_shadow.held[h]));
    if (region->base != expected.base || region->size != expected.size) {
        fail("region %lu records %p, %d bytes; it was granted %p, %d bytes", h, region->base, region->size,
             expected.base, expected.size);
    }
}

// Compares the heap's cursor with the walk the target predicts, without calling GetMemoryListNext,
// which would move the cursor.
void check_walk(unsigned long h, const HEAPMEMORY& heap, const Walk& walk) {
    switch (walk.state) {
        case Walk::Idle:
            if (heap.cursor != nullptr) fail("heap %lu: a walk cursor is set with no walk under way", h);
            return;
        case Walk::Known: {
            if (heap.cursor == nullptr || heap.cursor->address != walk.at) {
                fail("heap %lu: the walk cursor is not at block %p", h, walk.at);
            }
            std::size_t i = 0;
            // The count is tested before walk.rest is indexed, so a list longer than expected
            // fails instead of reading past the vector. With the cursor at C and rest {B, A}, the
            // loop matches B and A and leaves i at 2.
            for (const USEDMEMORY* r = heap.cursor->next; r != nullptr; r = r->next, ++i) {
                if (i == walk.rest.size() || r->address != walk.rest[i]) {
                    fail("heap %lu: the walk would not go on with the blocks after its cursor", h);
                }
            }
            if (i != walk.rest.size()) fail("heap %lu: the walk would end early", h);
            return;
        }
        case Walk::Unknown: return;  // the validator has checked that the cursor is a record of the heap
    }
}

void check_heap(unsigned long h) {
    const HEAPMEMORY* heap = heap_of(h);
    const HeapShadow& expected = g_shadow.heaps[h];
    if (heap == nullptr) fail("handle %lu should name a heap", h);
    if (heap->dataHandle != expected.data || heap->listHandle != expected.list) {
        fail("heap %lu has regions %lu and %lu; it was created with %lu and %lu", h, heap->dataHandle,
             heap->listHandle, expected.data, expected.list);
    }
    g_scratch.resize(heap_scratch_words(h));
    // Must come before check_walk, whose Unknown case relies on this call for the cursor.
    if (const char* broken = ValidateHeap(h, g_scratch.data(), g_scratch.size()))
        fail("heap %lu: %s", h, broken);

    // The used list is the blocks handed out and not taken back, newest first.
    std::size_t i = expected.blocks.size();
    // The list runs newest first and the blocks are stored oldest first, so i counts down. With
    // blocks {A, B, C}, i starts at 3, the first record is compared with C, and a full match ends
    // at 0.
    for (const USEDMEMORY* r = heap->usedList; r != nullptr; r = r->next) {
        if (i == 0) fail("heap %lu: the used list holds a block that was never handed out", h);
        const Block& block = expected.blocks[--i];
        if (r->address != block.address || r->size != block.size) {
            fail("heap %lu: the used list shows %p, %lu bytes where block %p, %lu bytes was due", h,
                 r->address, r->size, block.address, block.size);
        }
    }
    // Blocks 0 to i - 1 were not reached; the message names the newest of them.
    if (i != 0) fail("heap %lu: block %p is missing from the used list", h, expected.blocks[i - 1].address);
    if (heap->lastError != expected.lastError) {
        fail("heap %lu: last error %lu, expected %lu", h, heap->lastError, expected.lastError);
    }
    check_walk(h, *heap, expected.walk);
}

}  // namespace

unsigned free_handle_count() {
    unsigned n = 0;
    for (Held kind : g_shadow.held) n += kind == Held::Free ? 1 : 0;
    return n;
}

// n drops only at free slots, because the left operand is tested first. With 0, 3 and 5 free and n
// = 1, slot 0 brings n to 0 and slot 3 is answered.
unsigned long nth_free_handle(unsigned n) {
    for (unsigned h = 0; h < kHandles; ++h) {
        if (g_shadow.held[h] == Held::Free && n-- == 0) return h;
    }
    return INVALID_HANDLE;
}

// Expects a size that is not negative. The sum is done in 64 bits, so sizes near INT_MAX do not
// overflow. With 4096-byte pages, 100 gives 4096 + 4096 = 8192, and 4097 gives 8192 + 4096 =
// 12288.
std::uint64_t reservation_span(int size) {
    const std::uint64_t page = platform::page_size();
    return (static_cast<std::uint64_t>(static_cast<unsigned>(size)) + page - 1) / page * page + page;
}

// The size must be the granted one: give_back subtracts the span worked out from this record, and
// the total drifts if the two differ.
void hold_region(unsigned long handle, Held kind, void* base, int size) {
    g_shadow.held[handle] = kind;
    g_shadow.regions[handle] = {base, size};
    g_shadow.reserved += reservation_span(size);
}

// A heap's own handle spans no memory; its two regions carry it. The span is subtracted first,
// since it needs the kind and size that the next lines clear.
void give_back(unsigned long handle) {
    if (g_shadow.held[handle] != Held::Heap)
        g_shadow.reserved -= reservation_span(g_shadow.regions[handle].size);
    g_shadow.held[handle] = Held::Free;
    g_shadow.regions[handle] = {};
    g_shadow.stale.push_back(handle);
}

void hold_heap(unsigned long handle, unsigned long data, void* data_base, int data_size, unsigned long list,
               void* list_base, int list_size) {
    g_shadow.held[handle] = Held::Heap;
    hold_region(data, Held::HeapData, data_base, data_size);
    hold_region(list, Held::HeapList, list_base, list_size);
    HeapShadow& heap = g_shadow.heaps[handle];
    heap = HeapShadow{};
    heap.data = data;
    heap.list = list;
}

// The block addresses and both region handles are read from the heap's record, so that record is
// cleared last.
void forget_heap(unsigned long handle) {
    HeapShadow& heap = g_shadow.heaps[handle];
    for (const Block& block : heap.blocks) g_shadow.freed.push_back(block.address);
    give_back(heap.data);
    give_back(heap.list);
    give_back(handle);
    heap = HeapShadow{};
}

// The text is formatted before the call it describes, so it shows the arguments as passed, and a
// trace names a call that never returns. The environment is read once, on the first use.
void set_call(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(g_call, sizeof g_call, format, args);
    va_end(args);
    static const bool trace = std::getenv("VMHEAP_FUZZ_TRACE") != nullptr;
    if (trace) std::fprintf(stderr, "vmheap_fuzz: %s\n", g_call);
}

// abort runs no atexit handlers, so the scratch directory and the log named here stay on disk.
// Checks may use a pointer right after testing it, because this never returns.
void fail(const char* format, ...) {
    std::fprintf(stderr, "\nvmheap_fuzz: after %s:\n  ", g_call);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n  the library's log: %s\n", g_state.logPath);
    std::abort();
}

void check_everything() {
    if (const char* broken = ValidateLibrary()) fail("library: %s", broken);
    if (g_state.initialised != g_shadow.attached) {
        fail("the library is %sinitialised", g_state.initialised ? "" : "not ");
    }
    // Compared while detached too, since calls refused then leave a reason of their own.
    if (const int reason = GetVmheapReason(); reason != g_shadow.reason) {
        fail("the thread's reason is %d (%s), expected %d (%s)", reason, VmheapReasonText(reason),
             g_shadow.reason, VmheapReasonText(g_shadow.reason));
    }
    if (!g_shadow.attached) return;
    for (unsigned long h = 0; h < kHandles; ++h) {
        const Held kind = g_shadow.held[h];
        // Fails when just one side holds the slot, which catches both a leaked handle and a lost
        // one.
        if ((g_state.block->table[h] != nullptr) != (kind != Held::Free)) {
            fail("handle %lu: the slot is %s, but the target holds it as %s", h,
                 g_state.block->table[h] != nullptr ? "held" : "empty", kind_name(kind));
        }
        // A heap's data and list regions have handles of their own, so this loop reaches them
        // separately through check_region.
        if (kind == Held::Heap) {
            check_heap(h);
        } else if (kind != Held::Free) {
            check_region(h);
        }
    }
}

}  // namespace vmheap::fuzz
