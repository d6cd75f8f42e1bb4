/*
 * Carries allocations and frees out on a replayed heap, keeping its used and free tables in step
 * with its record counters. An allocation takes the stretch that best_fit chose and hands it to
 * take_block. A free goes in steps: plan_free looks at the neighbours, free_lines tells the log
 * lines that follow from the plan, and apply_free changes the free list. The plan holds copies, so
 * it must be applied before the free list changes again.
 */
#include "heap_rules.h"

#include <algorithm>

namespace vmlog {

const Block* best_fit(const Heap& heap, std::uint64_t request) { return heap.free.best_fit(request); }

// A free stretch must lie at or below the given address, since the result of the lookup is used
// untested.
Block take_block(Heap& heap, std::uint64_t stretch, std::uint64_t request, std::uint64_t record, int line) {
    const Block* from = heap.free.at_or_below(stretch);
    // Copied now, because change or erase below alters or destroys the entry that from points to.
    Block block{from->address, from->size, line};
    if (splits(from->size, request)) {
        if (heap.spare > 0) {
            --heap.spare;
        } else {
            heap.listUsed += record;
        }
        block.size = request;
        // A stretch at 1000 of 500 bytes that splits for 100 gives the block 1000 to 1100 and
        // leaves 400 bytes at 1100.
        heap.free.change(from->address, from->address + request, from->size - request);
    } else {
        heap.free.erase(from->address);
    }
    heap.used.push_back(block);
    heap.inUse += block.size;
    return block;
}

FreePlan plan_free(const Heap& heap, const Block& block) {
    FreePlan plan;
    if (const Block* p = heap.free.at_or_below(block.address)) {
        plan.previous = *p;
        plan.mergePrevious = p->address + p->size == block.address;
    }
    if (const Block* c = heap.free.above(block.address)) {
        plan.current = *c;
        plan.mergeCurrent = c->address == block.address + block.size;
    }
    return plan;
}

// With stretches 100 to 150 and 180 to 200 around a block 150 to 180, the lines are (100, 180) and
// (180, 200): the second gives the following stretch's old span, not the merged one.
std::vector<std::pair<Kind, Values>> free_lines(const Block& block, const FreePlan& plan) {
    const std::uint64_t end = block.address + block.size;
    std::vector<std::pair<Kind, Values>> lines;
    const Values currentSpan{plan.current.address, plan.current.address + plan.current.size};
    if (plan.mergePrevious) {
        lines.push_back({Kind::FreeMerged, {plan.previous.address, end}});
        if (plan.mergeCurrent) lines.push_back({Kind::FreeMerged, currentSpan});
    } else if (plan.mergeCurrent) {
        lines.push_back({Kind::FreeMerged, currentSpan});
    } else {
        lines.push_back({Kind::FreeInserted, {block.address, end, block.size}});
    }
    return lines;
}

// Changes only the free list and the spare count; heap.used and heap.inUse are left to the caller.
// Each merge frees one record, so merging on both sides adds two.
void apply_free(Heap& heap, const Block& block, const FreePlan& plan) {
    if (plan.mergePrevious) {
        std::uint64_t size = plan.previous.size + block.size;
        ++heap.spare;
        if (plan.mergeCurrent) {
            size += plan.current.size;
            heap.free.erase(plan.current.address);
            ++heap.spare;
        }
        heap.free.change(plan.previous.address, plan.previous.address, size);
    } else if (plan.mergeCurrent) {
        heap.free.change(plan.current.address, block.address, plan.current.size + block.size);
        ++heap.spare;
    } else {
        heap.free.insert(block);
    }
}

bool inside_used_block(const Heap& heap, std::uint64_t address) {
    const Block* stretch = heap.free.at_or_below(address);
    return stretch == nullptr || address - stretch->address >= stretch->size;
}

std::string heap_tiles(const Heap& heap) {
    std::vector<Block> pieces(heap.free.begin(), heap.free.end());
    std::uint64_t inUse = 0;
    for (const Block& b : heap.used) {
        pieces.push_back(b);
        inUse += b.size;
    }
    if (inUse != heap.inUse) return "the bytes in use are not the sum of the blocks in use";
    std::sort(pieces.begin(), pieces.end(),
              [](const Block& a, const Block& b) { return a.address < b.address; });
    std::uint64_t at = heap.dataBase;
    for (const Block& b : pieces) {
        // Tested before the address, as an empty piece could stand at the right place without
        // moving the position on.
        if (b.size == 0) return "a block or stretch of no bytes at " + hex(b.address);
        if (b.address != at) return "a gap or an overlap at " + hex(at);
        at += b.size;
    }
    if (at != heap.dataBase + heap.dataSize)
        return "the blocks and stretches end at " + hex(at) + ", not at the region's end";
    for (const Block& b : heap.used) {
        if (heap.used.find(b.address) != &b)
            return "the block at " + hex(b.address) + " is not found by its address";
    }
    return "";
}

void empty_heap(Heap& heap, std::uint64_t record) {
    heap.listUsed = record;
    heap.used.clear();
    heap.free.clear();
    heap.free.insert(Block{heap.dataBase, heap.dataSize, 0});
    heap.spare = 0;
    heap.lastError = 0;
    heap.lastErrorKnown = true;
    heap.inUse = 0;
}

}  // namespace vmlog
