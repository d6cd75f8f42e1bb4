// The library's heap rules, applied to a replayed heap: best fit with its
// tie rule, the split threshold, the record pool of the list region, the
// touch walk of a new block, and the merging of a freed block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lines.h"
#include "state.h"

namespace vmlog {

// The stretch best fit chooses for `request`: the smallest at least as
// large, the lowest address among equals. NULL: none.
const Block* best_fit(const Heap& heap, std::uint64_t request);

// The rest of a stretch is kept only when it is more than the threshold.
inline bool splits(std::uint64_t stretch, std::uint64_t request) {
    return request + kSplitThreshold < stretch;
}

// A split needs a record: the spare list's head, or the next `record`
// bytes of the list region while they fit its recorded size.
inline bool needs_new_record(const Heap& heap) { return heap.spare == 0; }
inline bool list_full(const Heap& heap, std::uint64_t record) {
    return heap.spare == 0 && heap.listUsed + record > heap.listSize;
}
// Where a new record is carved (valid while the spare list is empty).
inline std::uint64_t next_record_address(const Heap& heap) { return heap.listBase + heap.listUsed; }

// Gives the block for `request` from the free stretch at `stretch`: its
// front when the stretch splits (a record from the spare list or the list
// region), else the whole stretch.
Block take_block(Heap& heap, std::uint64_t stretch, std::uint64_t request, std::uint64_t record, int line);

// The addresses the touch walk reads for a new block, in order: from the
// byte after the raised request down one page at a time, the last offset
// of a page or less read twice; a read at or past the data region's end
// reads its last byte instead.
template <typename Read>
void touch_walk(std::uint64_t address, std::uint64_t request, std::uint64_t page, std::uint64_t dataEnd,
                Read read) {
    auto at = [&](std::uint64_t offset) {
        const std::uint64_t a = address + offset;
        read(a >= dataEnd ? dataEnd - 1 : a);
    };
    std::uint64_t offset = request;
    at(offset);
    while (offset > page) {
        offset -= page;
        at(offset);
    }
    at(offset);
}

// Where a freed block goes in the free list, and which stretches it meets.
struct FreePlan {
    Block previous;              // the last stretch at or below the block
    Block current;               // the first stretch above it
    bool mergePrevious = false;  // the previous stretch ends where the block begins
    bool mergeCurrent = false;   // the current stretch begins where the block ends
};
FreePlan plan_free(const Heap& heap, const Block& block);

// The lines AddFreeBlock writes for `plan`, in order.
std::vector<std::pair<Kind, Values>> free_lines(const Block& block, const FreePlan& plan);

// Applies the plan; records that merging frees go to the spare list.
void apply_free(Heap& heap, const Block& block, const FreePlan& plan);

// The block in use that the library finds for `address`, or NULL.
inline const Block* find_used(const Heap& heap, std::uint64_t address) { return heap.used.find(address); }

// Whether `address`, in the heap's data region, lies inside a block in
// use past its start: in no free stretch, since the two tile the region.
bool inside_used_block(const Heap& heap, std::uint64_t address);

// Why the heap breaks its invariants (the tiling, the byte counts), or
// empty when it keeps them. For tests, after every step.
std::string heap_tiles(const Heap& heap);

inline std::uint64_t largest_free(const Heap& heap) { return heap.free.largest(); }

// Empties the heap as create and reset leave it: one stretch over the whole
// data region, in the list region's first record.
void empty_heap(Heap& heap, std::uint64_t record);

}  // namespace vmlog
