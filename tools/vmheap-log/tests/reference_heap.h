// Today's heap rules over plain vectors, kept word for word as the
// reference that the heap's tables (block_tables.h) are compared with: the
// same steps must choose the same stretches, find the same blocks and
// leave the same lists.
#pragma once

#include <cstdint>
#include <vector>

#include "heap_rules.h"

namespace vmlog::reference {

// Replays allocations and frees on two plain lists, so each answer comes from a simple scan. An
// allocation passes the index from best_fit to take_block; a free goes from find_used through
// plan_free to free_lines and apply_free. A FreePlan holds indexes into the free list, so that
// list must stay unchanged until the plan is applied. List records are counted only: spare ones
// are reused before listUsed grows.
struct Heap {
    std::uint64_t dataBase = 0, dataSize = 0;
    std::uint64_t listSize = 0, listUsed = 0;
    std::vector<Block> used;  // oldest first
    std::vector<Block> free;  // ascending address
    std::uint64_t spare = 0;
    std::uint64_t inUse = 0;
};

struct FreePlan {
    int previous = -1;
    int current = -1;
    bool mergePrevious = false;
    bool mergeCurrent = false;
};

// Picks the smallest stretch that holds the request, the lowest address winning a tie: for 100
// bytes among 300, 128 and 128 it returns index 1. It gives -1 when none fits.
inline int best_fit(const Heap& heap, std::uint64_t request) {
    int best = -1;
    for (std::size_t i = 0; i < heap.free.size(); ++i) {
        const std::uint64_t size = heap.free[i].size;
        if (size < request) continue;
        if (best >= 0 && heap.free[static_cast<std::size_t>(best)].size <= size) continue;
        best = static_cast<int>(i);
        if (size == request) break;
    }
    return best;
}

// The index must be a real one from best_fit, not -1. Without a split the block takes the whole
// stretch, so its size can exceed the request.
inline Block take_block(Heap& heap, int index, std::uint64_t request, std::uint64_t record, int line) {
    Block& stretch = heap.free[static_cast<std::size_t>(index)];
    Block block{stretch.address, stretch.size, line};
    if (splits(stretch.size, request)) {
        if (heap.spare > 0) {
            --heap.spare;
        } else {
            heap.listUsed += record;
        }
        block.size = request;
        // The block takes the low end and the remainder keeps its place, so the list stays in
        // address order.
        stretch.address += request;
        stretch.size -= request;
    } else {
        heap.free.erase(heap.free.begin() + index);
    }
    heap.used.push_back(block);
    heap.inUse += block.size;
    return block;
}

// Finds the last free stretch at or below the block and the first above it. A block at 128 of 128
// bytes merges with a stretch ending at 128 and with one starting at 256.
inline FreePlan plan_free(const Heap& heap, const Block& block) {
    FreePlan plan;
    std::size_t i = 0;
    while (i < heap.free.size() && block.address >= heap.free[i].address) {
        plan.previous = static_cast<int>(i);
        ++i;
    }
    if (i < heap.free.size()) plan.current = static_cast<int>(i);
    const std::uint64_t end = block.address + block.size;
    if (plan.previous >= 0) {
        const Block& p = heap.free[static_cast<std::size_t>(plan.previous)];
        plan.mergePrevious = p.address + p.size == block.address;
    }
    if (plan.current >= 0)
        plan.mergeCurrent = heap.free[static_cast<std::size_t>(plan.current)].address == end;
    return plan;
}

// Run this before apply_free, since it reads the stretches' old bounds. Freeing 128 to 256 between
// 0 to 128 and 256 to 4096 gives 0 to 256, then 256 to 4096.
inline std::vector<std::pair<Kind, Values>> free_lines(const Heap& heap, const Block& block,
                                                       const FreePlan& plan) {
    const std::uint64_t end = block.address + block.size;
    std::vector<std::pair<Kind, Values>> lines;
    auto current_span = [&]() {
        const Block& c = heap.free[static_cast<std::size_t>(plan.current)];
        return Values{c.address, c.address + c.size};
    };
    if (plan.mergePrevious) {
        lines.push_back(
            {Kind::FreeMerged, {heap.free[static_cast<std::size_t>(plan.previous)].address, end}});
        if (plan.mergeCurrent) lines.push_back({Kind::FreeMerged, current_span()});
    } else if (plan.mergeCurrent) {
        lines.push_back({Kind::FreeMerged, current_span()});
    } else {
        lines.push_back({Kind::FreeInserted, {block.address, end, block.size}});
    }
    return lines;
}

inline void apply_free(Heap& heap, const Block& block, const FreePlan& plan) {
    if (plan.mergePrevious) {
        Block& p = heap.free[static_cast<std::size_t>(plan.previous)];
        p.size += block.size;
        // Each merge leaves one record over, so joining on both sides adds two spares.
        ++heap.spare;
        if (plan.mergeCurrent) {
            p.size += heap.free[static_cast<std::size_t>(plan.current)].size;
            heap.free.erase(heap.free.begin() + plan.current);
            ++heap.spare;
        }
    } else if (plan.mergeCurrent) {
        Block& c = heap.free[static_cast<std::size_t>(plan.current)];
        c.size += block.size;
        c.address = block.address;
        ++heap.spare;
    } else {
        // With no previous stretch the index is -1, so the block goes to the front.
        heap.free.insert(heap.free.begin() + (plan.previous + 1), block);
    }
}

inline int find_used(const Heap& heap, std::uint64_t address) {
    // Searches from the newest block back.
    for (std::size_t i = heap.used.size(); i-- > 0;) {
        if (heap.used[i].address == address) return static_cast<int>(i);
    }
    return -1;
}

inline std::uint64_t largest_free(const Heap& heap) {
    std::uint64_t largest = 0;
    for (const Block& b : heap.free) largest = b.size > largest ? b.size : largest;
    return largest;
}

// A freed address in the data region that begins no block in use: inside
// one, or in free space.
inline bool inside_block(const Heap& heap, std::uint64_t address) {
    for (const Block& b : heap.used) {
        // Subtracting instead of adding the size to the address avoids overflow; a block's own
        // start doesn't count.
        if (address > b.address && address - b.address < b.size) return true;
    }
    return false;
}

inline void empty_heap(Heap& heap, std::uint64_t record) {
    // One record stays in use, for the single stretch covering the data region.
    heap.listUsed = record;
    heap.used.clear();
    heap.free.assign(1, Block{heap.dataBase, heap.dataSize, 0});
    heap.spare = 0;
    heap.inUse = 0;
}

}  // namespace vmlog::reference
