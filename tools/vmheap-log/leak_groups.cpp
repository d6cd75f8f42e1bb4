// The blocks still in use, gathered by heap and size: what a program that
// never freed them lost, the largest losses first.
#include <algorithm>

#include "report.h"

namespace vmlog {

std::vector<LeakGroup> leak_groups(const State& s) {
    std::vector<LeakGroup> groups;
    for (int handle = 0; handle < kSlots; ++handle) {
        const Heap* heap = heap_at(s, handle);
        if (heap == nullptr || heap->createdLine == 0 || heap->used.empty()) continue;
        // Pointers are sorted rather than blocks, so the state keeps its own order; they hold only
        // while heap->used is unchanged.
        std::vector<const Block*> blocks;
        blocks.reserve(heap->used.size());
        for (const Block& b : heap->used) blocks.push_back(&b);
        // Equal sizes must end up side by side, since the loop below compares a block with the
        // last group only. Blocks of 16, 32 and 16 bytes give two groups of 32 bytes each, and the
        // earliest line leads its group.
        std::sort(blocks.begin(), blocks.end(), [](const Block* a, const Block* b) {
            return a->size != b->size ? a->size < b->size : a->line < b->line;
        });
        for (const Block* b : blocks) {
            if (groups.empty() || groups.back().heap != handle || groups.back().size != b->size)
                groups.push_back({handle, b->size, 0, 0, b->line});
            ++groups.back().count;
            groups.back().bytes += b->size;
        }
    }
    // On equal bytes the larger block size comes first.
    std::stable_sort(groups.begin(), groups.end(), [](const LeakGroup& a, const LeakGroup& b) {
        if (a.bytes != b.bytes) return a.bytes > b.bytes;
        if (a.size != b.size) return a.size > b.size;
        return a.heap < b.heap;
    });
    return groups;
}

}  // namespace vmlog
