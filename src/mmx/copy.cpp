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
//
// The entry points are laid out for the commonest call, a small copy
// between disjoint ranges inside one page each: a few tests, one block of
// loads and stores from both ends, EMMS, and no stack frame. A small copy
// between overlapping ranges jumps from there to their sequence
// (overlapping.h); a disjoint copy of up to a page, inside one page of each
// range or across a page boundary of the destination alone, makes its
// blocks there, or jumps to copy_one_page or copy_two_wide_parts for those
// wider than the inline ones; every other call jumps on to copy_by_call,
// which tests the rest and makes one more call.
#include <cstddef>
#include <cstdint>

#include "mmx/blocks.h"
#include "mmx/mmx_state.h"
#include "mmx/sequence.h"
#include "vmheap.h"

namespace {

using vmheap::mmx::address;
using vmheap::mmx::Byte;
using vmheap::mmx::Units;

// The ranges [d, d + n) and [s, s + n), n > 0, share no byte: d - s lies
// outside (-n, n), which one unsigned comparison tells once the difference
// is moved up by n - 1.
[[gnu::always_inline]] inline bool disjoint(const Byte* d, const Byte* s, std::uintptr_t n) {
    return address(d) - address(s) + (n - 1) >= 2 * n - 1;
}

// Neither [d, d + n) nor [s, s + n), n > 0, crosses a page boundary: each
// range's first and last byte agree above the page offset.
[[gnu::always_inline]] inline bool within_one_page_each(const Byte* d, const Byte* s, std::uintptr_t n) {
    const std::uintptr_t last = n - 1;
    return ((address(d) ^ (address(d) + last)) | (address(s) ^ (address(s) + last))) < vmheap::mmx::kPage;
}

// The largest count copied inline: 0 until the processor was asked (so the
// first disjoint copy takes the call that asks), then 64 with SSE2 and 256
// with AVX or AVX-512; 0 where the inline block cannot be compiled in. Reading it is
// the whole dispatch by processor of the inline path.
std::uintptr_t g_inline_count = 0;

constexpr std::uintptr_t kInlineWide = 256, kInlineSse2 = 64;

constexpr std::uintptr_t inline_count_for(vmheap::mmx::Blocks blocks) {
#if defined(__x86_64__)
    return blocks >= vmheap::mmx::Blocks::kAvx    ? kInlineWide
           : blocks == vmheap::mmx::Blocks::kSse2 ? kInlineSse2
                                                  : 0;
#else
    (void)blocks;
    return 0;
#endif
}

// 1 to `limit` (g_inline_count) bytes inside one page of each disjoint
// range: all loads, then all stores, from both ends; 33 bytes and more with
// AVX where the limit says it is there. Only where SSE2 is always there.
[[gnu::always_inline]] inline void copy_inline(Byte* d, const Byte* s, std::uintptr_t n,
                                               std::uintptr_t limit) {
#if defined(__x86_64__)
    if (n <= 32 || limit <= 64) return vmheap::mmx::copy_up_to_64_sse2(d, s, n);
    if (n <= 64) return vmheap::mmx::copy_33_to_64_avx(d, s, n);
    vmheap::mmx::move_65_to_256_avx(d, s, n);
#else
    (void)d, (void)s, (void)n, (void)limit;
#endif
}

// More than 64 bytes inside one page of each disjoint range, with the
// processor's AVX or AVX-512 block.
void copy_one_page_wide(vmheap::mmx::Blocks blocks, Byte* d, const Byte* s, std::size_t n) {
    if (blocks == vmheap::mmx::Blocks::kAvx512) return vmheap::mmx::copy_bulk_avx512(d, s, n);
    vmheap::mmx::copy_bulk_avx(d, s, n, false);
}

// Where a copy goes on into the destination's next page, when the source
// lies in one page and each part can be copied as one block (any part with
// AVX or AVX-512, else `limit` bytes or fewer; limit is g_inline_count);
// else 0. Each part then moves as one block: the first page's part has
// stored everything when the second loads, as a run across the boundary
// has, and the sequence's unit at a destination page boundary starts there.
[[gnu::always_inline]] inline std::uintptr_t destination_cut(const Byte* d, const Byte* s, std::uintptr_t n,
                                                             std::uintptr_t limit) {
    const std::uintptr_t cut = vmheap::mmx::kPage - (address(d) & (vmheap::mmx::kPage - 1));
    const bool source_in_one_page = ((address(s) ^ (address(s) + n - 1)) < vmheap::mmx::kPage);
    const bool blocks_fit = limit > 64 || (cut <= limit && n - cut <= limit);
    return cut < n && limit > 0 && blocks_fit && source_in_one_page ? cut : 0;
}

// Every disjoint copy of n > 0 bytes but those copied inline.
[[gnu::noinline]] void copy_disjoint_ranges(Units units, Byte* d, const Byte* s, int n) {
    const vmheap::mmx::Blocks fastest = vmheap::mmx::fastest_blocks();
    if (__atomic_load_n(&g_inline_count, __ATOMIC_RELAXED) == 0) {
        __atomic_store_n(&g_inline_count, inline_count_for(fastest), __ATOMIC_RELAXED);
    }
#if defined(__x86_64__)
    if (fastest >= vmheap::mmx::Blocks::kAvx && n > 64 && vmheap::mmx::inside_one_page(d, s, n)) {
        return copy_one_page_wide(fastest, d, s, static_cast<std::size_t>(n));
    }
#endif
    vmheap::mmx::copy_disjoint(units, d, s, n, vmheap::mmx::blocks_for_copy(d, s, n));
}

// Overlapping ranges of count > 0 bytes, both pointers known not null:
// the entry points jump here straight from their own tests when the count
// is small, without the tests of copy_by_call.
template <Units units>
[[gnu::target("mmx"), gnu::noinline]] int copy_overlapping_ranges(Byte* d, const Byte* s, int count) {
    vmheap::mmx::copy_overlapping<units>(d, s, count);
    vmheap::mmx::empty_mmx_state();
    return 1;
}

// Every call but those the entry points make themselves: null pointers,
// counts of 0 or less, and copies larger than a page, or across a page
// boundary of the source, or before the processor was asked.
template <Units units>
[[gnu::target("mmx"), gnu::noinline]] int copy_by_call(Byte* d, const Byte* s, int count) {
    if (d == nullptr || s == nullptr) {
        vmheap::mmx::empty_mmx_state();
        return 0;
    }
    if (count > 0) {
        if (!disjoint(d, s, static_cast<std::uintptr_t>(count)))
            return copy_overlapping_ranges<units>(d, s, count);
        copy_disjoint_ranges(units, d, s, count);
    }
    vmheap::mmx::empty_mmx_state();
    return 1;
}

// A disjoint copy of more than g_inline_count bytes inside one page of
// each range, with AVX or AVX-512 known to be there: one block, in a
// function of its own that keeps nothing across it, so that no saved
// register is restored after the block's stores (1 KiB at 0.90× memcpy
// with six restored, 1.06× without, destination 2048 bytes into a page).
[[gnu::target("mmx"), gnu::noinline]] int copy_one_page(Byte* d, const Byte* s, std::uintptr_t n) {
    copy_one_page_wide(vmheap::mmx::fastest_blocks(), d, s, n);
    vmheap::mmx::empty_mmx_state();
    return 1;
}

// A block wider than the inline ones inside one page of each range, `down`
// from its end.
[[gnu::always_inline]] inline void copy_wide_part(Byte* d, const Byte* s, std::size_t n, bool down) {
    const vmheap::mmx::Blocks blocks = vmheap::mmx::fastest_blocks();
    if (!down) return copy_one_page_wide(blocks, d, s, n);
    if (blocks == vmheap::mmx::Blocks::kAvx512) return vmheap::mmx::copy_block_avx512_down(d, s, n);
    vmheap::mmx::copy_block_avx_down(d, s, n);
}

// A disjoint copy of up to a page across a page boundary of the
// destination alone, `cut` bytes before it, where the first block is wider
// than the inline ones (so AVX or AVX-512 is there): two blocks, each
// inside one page of each range. Where the destination lies 65 to 255
// bytes above the source modulo the page, a forward block's loads wait on
// the stores just made at their page offsets: there each wide block goes
// from its end down (4 KiB at d = 255 on AMD family 1Ah: 0.97× memcpy
// forward with AVX-512, 1.17× down with AVX, 1.5× down with AVX-512).
[[gnu::target("mmx"), gnu::noinline]] int copy_two_wide_parts(Byte* d, const Byte* s, std::uintptr_t n,
                                                              std::uintptr_t cut) {
    const std::uintptr_t ahead = (address(d) - address(s)) & (vmheap::mmx::kPage - 1);
    const bool down = ahead > 64 && ahead < 256;
    const std::uintptr_t limit = __atomic_load_n(&g_inline_count, __ATOMIC_RELAXED);
    copy_wide_part(d, s, cut, down);
    if (n - cut > limit) {
        copy_wide_part(d + cut, s + cut, n - cut, down);
    } else {
        copy_inline(d + cut, s + cut, n - cut, limit);
    }
    vmheap::mmx::empty_mmx_state();
    return 1;
}

// The entry points' own copies, cheapest test first, with `limit`
// (g_inline_count) known: a count of 0 or less wraps n - 1 far above any
// reach, so it needs no test of its own. Up to `limit` bytes, or up to a
// page where AVX or AVX-512 is there: between overlapping ranges straight
// to their sequence; inside one page of each range one block, inline up to
// the limit; across a page boundary of the destination alone two, each
// inline up to the limit; every other copy one jump on.
//
// With the limit a constant the paths keep no register across a call and
// restore none: such a load, just after the stores, waits on any of them
// at its page offset. Restoring three there, 256 bytes ran at 1.37×
// memcpy (1.55 to 1.6× without), and 64 bytes across a page boundary of
// the destination 1 byte past the source's page start at 4.0 to 4.6×
// (4.7 to 5.1× without).
template <Units units, std::uintptr_t limit>
[[gnu::target("mmx"), gnu::always_inline]] inline int copy_with_limit(Byte* d, const Byte* s, int count) {
    const auto n = static_cast<std::uintptr_t>(static_cast<std::intptr_t>(count));
    constexpr std::uintptr_t reach = limit > 64 ? vmheap::mmx::kPage : limit;
    if (n - 1 < reach && d != nullptr && s != nullptr) {
        if (!disjoint(d, s, n)) return copy_overlapping_ranges<units>(d, s, count);
        if (within_one_page_each(d, s, n)) {
            if (n > limit) return copy_one_page(d, s, n);
            copy_inline(d, s, n, limit);
            vmheap::mmx::empty_mmx_state();
            return 1;
        }
        const std::uintptr_t cut = destination_cut(d, s, n, limit);
        if (cut != 0 && cut <= limit) {
            copy_inline(d, s, cut, limit);
            if (n - cut > limit) return copy_one_page(d + cut, s + cut, n - cut);
            copy_inline(d + cut, s + cut, n - cut, limit);
            vmheap::mmx::empty_mmx_state();
            return 1;
        }
        if (cut != 0) return copy_two_wide_parts(d, s, n, cut);
    }
    return copy_by_call<units>(d, s, count);
}

// The dispatch by processor of the entry points: g_inline_count is 0 until
// the processor was asked, then one of two values.
template <Units units>
[[gnu::target("mmx"), gnu::always_inline]] inline int copy_entry(void* destination, void* source, int count) {
    auto* d = static_cast<Byte*>(destination);
    const auto* s = static_cast<const Byte*>(source);
    const std::uintptr_t limit = __atomic_load_n(&g_inline_count, __ATOMIC_RELAXED);
    if (__builtin_expect(limit == kInlineWide, 1)) return copy_with_limit<units, kInlineWide>(d, s, count);
    if (limit == kInlineSse2) return copy_with_limit<units, kInlineSse2>(d, s, count);
    return copy_by_call<units>(d, s, count);
}

}  // namespace

[[gnu::target("mmx"), gnu::aligned(64)]] int mmx_CopyMemory(void* destination, void* source, int count) {
    return copy_entry<Units::kBytes>(destination, source, count);
}

[[gnu::target("mmx"), gnu::aligned(64)]] int mmx_CopyMemory_test(void* destination, void* source, int count) {
    return copy_entry<Units::kWidest>(destination, source, count);
}
