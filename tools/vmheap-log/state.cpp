/*
 * Resolves handles of the replayed state to their records, and gives the reports the names, keys
 * and total of refused frees. A handle indexes the slot table, and the record address kept in the
 * slot is the key into the region or heap map. The const and the plain overload of each lookup
 * share one template, so both apply the same checks.
 */
#include "state.h"

namespace vmlog {

namespace {
template <typename S>
auto* find_region(S& s, int handle) {
    using R = decltype(&s.regions.begin()->second);
    // The range test must come first, as the table is indexed right after it; -1, the mark for no
    // handle, gives null here.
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

namespace {
struct RefusedFreeText {
    const char* name;
    const char* key;
};
// In the order of RefusedFree.
constexpr RefusedFreeText kRefusedFreeTexts[kRefusedFreeKinds] = {
    {"frees passed over (another heap's handle)", "other_heap"},
    {"frees of free memory (double frees)", "free_memory"},
    {"frees inside a block in use", "inside_block"},
    {"frees of pointers in no heap", "no_heap"},
};
}  // namespace

const char* refused_free_name(RefusedFree kind) { return kRefusedFreeTexts[static_cast<int>(kind)].name; }
const char* refused_free_key(RefusedFree kind) { return kRefusedFreeTexts[static_cast<int>(kind)].key; }

std::uint64_t refused_free_total(const History& h) {
    std::uint64_t total = 0;
    for (const RefusedFrees& r : h.refusedFrees) total += r.count;
    return total;
}

std::uint64_t reservation_end(const Region& r, std::uint64_t page) {
    const std::uint64_t end = r.base + static_cast<std::uint64_t>(r.size);
    // Rounds the end address, not the size; `page` must be a power of two. Base 0x10000 with 5000
    // bytes ends at 0x11388, which 4096-byte pages raise to 0x12000.
    return (end + page - 1) & ~(page - 1);
}

}  // namespace vmlog
