// The two block copies. Both move `count` bytes forward from the source to
// the destination by a sequence of moves: a lead-in that brings the
// destination to its next 32-byte boundary, 32-byte main steps through MMX
// registers, and a tail. mmx_CopyMemory makes its lead-in and tail of single
// bytes; mmx_CopyMemory_test uses the widest units that fit (bytes to a
// 4-byte boundary, 4-byte moves to a 16-byte one, then a 16-byte step; the
// tail in the opposite order).
//
// Only the destination's address picks the moves; source loads may be
// unaligned. For overlapping ranges the order and width of the moves make
// the result, and the copy makes them as listed. Ranges that do not overlap
// get the same bytes whatever the moves, and copy as fast as the processor
// allows, page by page in the order the sequence meets the pages, so that a
// guarded section sees the same faults in the same order (sequence.cpp).
#include <cstdint>

#include "mmx/blocks.h"
#include "mmx/mmx_state.h"
#include "mmx/sequence.h"
#include "vmheap.h"

namespace {

using vmheap::mmx::Byte;
using vmheap::mmx::Units;

// The ranges [d, d + n) and [s, s + n) share no byte.
bool disjoint(const Byte* d, const Byte* s, int n) {
    const auto to = reinterpret_cast<std::uintptr_t>(d), from = reinterpret_cast<std::uintptr_t>(s);
    const auto count = static_cast<std::uintptr_t>(n);
    return to >= from ? to - from >= count : from - to >= count;
}

// Every disjoint copy of n > 0 bytes but those copied_inline() takes.
[[gnu::noinline]] void copy(Units units, Byte* d, const Byte* s, int n) {
    const vmheap::mmx::Blocks blocks = vmheap::mmx::fastest_blocks();
#if defined(__x86_64__)
    if (blocks == vmheap::mmx::Blocks::kAvx && vmheap::mmx::inside_one_page(d, s, n)) {
        return vmheap::mmx::copy_bulk_avx(d, s, static_cast<std::size_t>(n), false);
    }
#endif
    vmheap::mmx::copy_disjoint(units, d, s, n, blocks);
}

// The commonest copies, small ones between disjoint ranges inside one page
// each, as one inline block where SSE2 is always there: up to 64 bytes, or
// 256 with AVX. False for any other copy.
[[gnu::always_inline]] inline bool copied_inline(Byte* d, const Byte* s, int n) {
#if defined(__x86_64__)
    if (n > 256 || !disjoint(d, s, n) || !vmheap::mmx::inside_one_page(d, s, n)) return false;
    const auto len = static_cast<std::size_t>(n);
    if (len <= 32) {
        vmheap::mmx::copy_block_sse2(d, s, len, false);
    } else if (vmheap::mmx::fastest_blocks() != vmheap::mmx::Blocks::kAvx) {
        if (len > 64) return false;
        vmheap::mmx::copy_block_sse2(d, s, len, false);
    } else if (len <= 64) {
        vmheap::mmx::copy_33_to_64_avx(d, s, len);
    } else {
        vmheap::mmx::move_65_to_256_avx(d, s, len);
    }
    return true;
#else
    (void)d, (void)s, (void)n;
    return false;
#endif
}

template <Units units>
[[gnu::target("mmx"), gnu::always_inline]] inline int copy_entry(void* destination, void* source, int count) {
    int result = 0;
    if (destination != nullptr && source != nullptr) {
        auto* d = static_cast<Byte*>(destination);
        const auto* s = static_cast<const Byte*>(source);
        if (count <= 0 || copied_inline(d, s, count)) {
            // nothing to move, or moved
        } else if (!disjoint(d, s, count)) {
            vmheap::mmx::copy_overlapping(units, d, s, count);
        } else {
            copy(units, d, s, count);
        }
        result = 1;
    }
    vmheap::mmx::empty_mmx_state();
    return result;
}

}  // namespace

[[gnu::target("mmx")]] int mmx_CopyMemory(void* destination, void* source, int count) {
    return copy_entry<Units::kBytes>(destination, source, count);
}

[[gnu::target("mmx")]] int mmx_CopyMemory_test(void* destination, void* source, int count) {
    return copy_entry<Units::kWidest>(destination, source, count);
}
