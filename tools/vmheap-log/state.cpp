/*
 * Turns a handle into its region or heap in two steps: the table slot gives a record address, and
 * that address is the key into the map of its kind. A wrong kind or a missing record gives null.
 */
#include "state.h"

namespace vmlog {

namespace {
// S may be const, and R follows it; all returns need this one type for `auto`.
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

std::uint64_t reservation_end(const Region& r, std::uint64_t page) {
    const std::uint64_t end = r.base + static_cast<std::uint64_t>(r.size);
    // Needs a power of two: 0x10000 + 5000 becomes 0x12000 with pages of 4096.
    return (end + page - 1) & ~(page - 1);
}

}  // namespace vmlog
