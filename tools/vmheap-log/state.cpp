#include "state.h"

namespace vmlog {

namespace {
template <typename S>
auto* find_region(S& s, int handle) {
    using R = decltype(&s.regions.begin()->second);
    if (handle < 0 || handle >= kSlots || s.table[handle].kind != SlotKind::Region) return R{nullptr};
    auto it = s.regions.find(s.table[handle].record);
    return it == s.regions.end() ? R{nullptr} : &it->second;
}
template <typename S>
auto* find_heap(S& s, int handle) {
    using H = decltype(&s.heaps.begin()->second);
    if (handle < 0 || handle >= kSlots || s.table[handle].kind != SlotKind::Heap) return H{nullptr};
    auto it = s.heaps.find(s.table[handle].record);
    return it == s.heaps.end() ? H{nullptr} : &it->second;
}
}  // namespace

const Region* region_at(const State& s, int handle) { return find_region(s, handle); }
Region* region_at(State& s, int handle) { return find_region(s, handle); }
const Heap* heap_at(const State& s, int handle) { return find_heap(s, handle); }
Heap* heap_at(State& s, int handle) { return find_heap(s, handle); }

const char* refused_free_name(RefusedFree kind) {
    switch (kind) {
        case RefusedFree::OtherHeap:
            return "frees passed over (another heap's handle)";
        case RefusedFree::FreedMemory:
            return "frees of free memory (double frees)";
        case RefusedFree::InsideBlock:
            return "frees inside a block in use";
        case RefusedFree::Foreign:
            return "frees of pointers in no heap";
    }
    return "";
}

const char* refused_free_key(RefusedFree kind) {
    switch (kind) {
        case RefusedFree::OtherHeap:
            return "other_heap";
        case RefusedFree::FreedMemory:
            return "free_memory";
        case RefusedFree::InsideBlock:
            return "inside_block";
        case RefusedFree::Foreign:
            return "no_heap";
    }
    return "";
}

std::uint64_t refused_free_total(const History& h) {
    std::uint64_t total = 0;
    for (const RefusedFrees& r : h.refusedFrees) total += r.count;
    return total;
}

std::uint64_t reservation_end(const Region& r, std::uint64_t page) {
    const std::uint64_t end = r.base + static_cast<std::uint64_t>(r.size);
    return (end + page - 1) & ~(page - 1);
}

}  // namespace vmlog
