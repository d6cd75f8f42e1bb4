// The move sequence for ranges that may overlap, inline in the entry
// points' call path, for each kind of units. Where the order of the moves
// inside the lead-in or the tail cannot show, in the bytes or in the faults,
// that end moves as one block instead: all its loads, then all its stores.
// The main steps always make their 16-byte steps as listed, each loading
// its 16 bytes before storing them; on x86-64 each step is one SSE2 load
// and store instead of two MMX ones (main_steps). The single-unit
// lead-in and tail are here too, for the sequence itself (sequence.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "mmx/blocks.h"
#include "mmx/moves.h"
#include "mmx/plan.h"
#include "mmx/registers.h"

namespace vmheap::mmx {

inline bool same_page(std::uintptr_t first, std::uintptr_t last) { return (first ^ last) < kPage; }

// The lead-in's units up to the destination's 32-byte boundary, or up to
// the last that ends at or before n; answers the offset after them.
[[gnu::target("mmx"), gnu::noinline]] inline int lead_in_moves(Units units, Byte* d, const Byte* s, int n) {
    const int lead = lead_in_length(d);
    int i = 0;
    if (units == Units::kBytes) {
        for (; i < lead && i < n; ++i) move_byte(d, s, i);
        return i;
    }
    for (; i < (lead & 3) && i < n; ++i) move_byte(d, s, i);
    for (; i < (lead & 15) && n - i >= 4; i += 4) move_word(d, s, i);
    if ((lead & 16) != 0 && n - i >= 16) {
        move_16(d, s, i);
        i += 16;
    }
    return i;
}

// The tail's units from `i` to n.
[[gnu::target("mmx"), gnu::noinline]] inline void tail_moves(Units units, Byte* d, const Byte* s, int i,
                                                             int n) {
    if (units == Units::kWidest) {
        if (n - i >= 16) {
            move_16(d, s, i);
            i += 16;
        }
        for (; n - i >= 4; i += 4) move_word(d, s, i);
    }
    for (; i < n; ++i) move_byte(d, s, i);
}

// Where the lead-in of a copy of n > 0 bytes ends: at the destination's
// next 32-byte boundary when the count reaches it (every unit of either
// lead-in fits then), else where its plan says.
template <Units units>
[[gnu::always_inline]] inline int lead_in_end(const Byte* d, int n) {
    const int lead = lead_in_length(d);
    if (lead <= n) return lead;
    return units == Units::kBytes ? n : plan_moves(units, d, n).end[2];
}

// Bytes [lo, hi) of the copy, fewer than 32, as one block gives exactly what
// the sequence's units over them give when no load among them reads a byte
// that a store among them wrote before it: the destination lies below the
// source, or at least hi - lo bytes above it. The faults come in the same
// order, at the same point, when each range's part lies in one page.
[[gnu::always_inline]] inline bool end_moves_as_block(const Byte* d, const Byte* s, int lo, int hi) {
    const std::uintptr_t to = address(d), from = address(s), len = static_cast<std::uintptr_t>(hi - lo);
    const bool unseen = to <= from || to - from >= len;
    return unseen && same_page(from + lo, from + hi - 1) && same_page(to + lo, to + hi - 1);
}

// Every unit of the sequence, one after the other (sequence.cpp).
void copy_by_moves(Units units, Byte* d, const Byte* s, int n);

// The sequence of a copy of n > 0 bytes between ranges that may overlap.
// Each call in it comes last, so that nothing stays live across one.
template <Units units>
[[gnu::target("mmx"), gnu::always_inline]] inline void copy_overlapping(Byte* d, const Byte* s, int n) {
    const int lead = lead_in_end<units>(d, n);
    if (lead > 0) {
        if (!end_moves_as_block(d, s, 0, lead)) return copy_by_moves(units, d, s, n);
        copy_short_block(d, s, static_cast<std::size_t>(lead));
    }
#if defined(__x86_64__)
    const int i = main_steps<true>(d, s, lead, n);
#else
    const int i = main_steps<false>(d, s, lead, n);
#endif
    if (i == n) return;
    if (!end_moves_as_block(d, s, i, n)) return tail_moves(units, d, s, i, n);
    copy_short_block(d + i, s + i, static_cast<std::size_t>(n - i));
}

}  // namespace vmheap::mmx
