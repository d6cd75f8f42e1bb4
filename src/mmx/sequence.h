// The two ways a copy of n > 0 bytes runs: as its move sequence, and as
// page-by-page blocks for ranges that do not overlap. Both give the same
// bytes, and inside a guarded section the same faults in the same order,
// each at the same point of the copy. None empties the MMX state: the entry
// points do, once, on every exit.
#pragma once

#include <cstdint>

#include "mmx/blocks.h"
#include "mmx/moves.h"
#include "mmx/overlapping.h"
#include "mmx/plan.h"

namespace vmheap::mmx {

// Neither [d, d + n) nor [s, s + n) crosses a page boundary.
inline bool inside_one_page(const void* d, const void* s, int n) {
    const auto count = static_cast<std::uintptr_t>(n);
    return (reinterpret_cast<std::uintptr_t>(d) & (kPage - 1)) + count <= kPage &&
           (reinterpret_cast<std::uintptr_t>(s) & (kPage - 1)) + count <= kPage;
}

// The sequence for ranges that may overlap: copy_overlapping<units>, in
// overlapping.h.

// For ranges that do not overlap. The copy is cut where either range enters
// a new page, and each piece moves as a block; a piece that starts inside a
// unit of the sequence (a unit that spans a page boundary of the source)
// begins with that unit, made exactly as the sequence makes it.
void copy_disjoint(Units units, Byte* d, const Byte* s, int n, Blocks blocks);

}  // namespace vmheap::mmx
