// Block copies for disjoint ranges: `len` bytes from `s` to `d`, as fast as
// the processor allows, with no promise about the order or width of the
// moves beyond three that the page-by-page copy relies on:
// - the first access is a load, so a block inside one page of each range
//   faults on its source page before its destination page, and a fault on
//   either comes before any byte of the block is stored;
// - nothing outside [s, s + len) is read and nothing outside [d, d + len)
//   is written;
// - every move is a plain load or store, and no value is carried in a way
//   a fault would break, so a move that faults runs again when the filter
//   has committed its page.
// The ranges must not overlap: a block may store a byte twice, and it loads
// the last bytes after it stored the first ones.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mmx/choice.h"
#include "mmx/moves.h"
#include "mmx/registers.h"

namespace vmheap::mmx {

// 4096 bytes is the processor's smallest page, and every larger page holds
// whole ones: cutting at its multiples cuts at every real page boundary.
inline constexpr std::uintptr_t kPage = 4096;

// SSE2 moves, 16 bytes a step, for len > 64 (copy_block_sse2 below takes
// any length). A `streaming` copy stores its aligned 16-byte steps around
// the caches (for copies larger than the caches); such a copy ends with
// finish_streaming().
void copy_bulk_sse2(Byte* d, const Byte* s, std::size_t len, bool streaming);
void finish_streaming();

// 1 to 64 bytes with SSE2 moves, from both ends.
[[gnu::target("sse2"), gnu::always_inline]] inline void copy_up_to_64_sse2(Byte* d, const Byte* s,
                                                                           std::size_t len) {
    if (len < 8) return copy_below_8(d, s, len);
    if (len <= 16) {
        const Xmm head = load8(s), tail = load8(s + len - 8);
        store8(d, head);
        store8(d + len - 8, tail);
    } else if (len <= 32) {
        const Xmm head = load16(s), tail = load16(s + len - 16);
        store16(d, head);
        store16(d + len - 16, tail);
    } else {
        const Xmm a = load16(s), b = load16(s + 16), c = load16(s + len - 32), e = load16(s + len - 16);
        store16(d, a);
        store16(d + 16, b);
        store16(d + len - 32, c);
        store16(d + len - 16, e);
    }
}

// Any len > 0 with SSE2 moves; up to 64 bytes inline.
[[gnu::target("sse2"), gnu::always_inline]] inline void copy_block_sse2(Byte* d, const Byte* s,
                                                                        std::size_t len, bool streaming) {
    if (len <= 64) return copy_up_to_64_sse2(d, s, len);
    copy_bulk_sse2(d, s, len, streaming);
}

// 33 to 64 bytes with two 32-byte AVX loads from both ends, then the
// stores; leaves the upper halves clear. Only for processors with AVX
// (the instructions are spelt out, so callers need no AVX target).
[[gnu::always_inline]] inline void copy_33_to_64_avx(Byte* d, const Byte* s, std::size_t len) {
    asm volatile(
        "vmovdqu (%0), %%ymm0\n\t"
        "vmovdqu -32(%1), %%ymm1\n\t"
        "vmovdqu %%ymm0, (%2)\n\t"
        "vmovdqu %%ymm1, -32(%3)\n\t"
        "vzeroupper"
        :
        : "r"(s), "r"(s + len), "r"(d), "r"(d + len)
        : "xmm0", "xmm1", "memory");
}

// 65 to 256 bytes: up to four 32-byte loads from each end, then the stores;
// leaves the upper halves clear. Only for processors with AVX.
[[gnu::always_inline]] inline void move_65_to_256_avx(Byte* d, const Byte* s, std::size_t len) {
    const Byte* s_end = s + len;
    Byte* d_end = d + len;
    if (len <= 128) {
        asm volatile(
            "vmovdqu (%0), %%ymm0\n\t"
            "vmovdqu 32(%0), %%ymm1\n\t"
            "vmovdqu -64(%1), %%ymm2\n\t"
            "vmovdqu -32(%1), %%ymm3\n\t"
            "vmovdqu %%ymm0, (%2)\n\t"
            "vmovdqu %%ymm1, 32(%2)\n\t"
            "vmovdqu %%ymm2, -64(%3)\n\t"
            "vmovdqu %%ymm3, -32(%3)\n\t"
            "vzeroupper"
            :
            : "r"(s), "r"(s_end), "r"(d), "r"(d_end)
            : "xmm0", "xmm1", "xmm2", "xmm3", "memory");
        return;
    }
    asm volatile(
        "vmovdqu (%0), %%ymm0\n\t"
        "vmovdqu 32(%0), %%ymm1\n\t"
        "vmovdqu 64(%0), %%ymm2\n\t"
        "vmovdqu 96(%0), %%ymm3\n\t"
        "vmovdqu -128(%1), %%ymm4\n\t"
        "vmovdqu -96(%1), %%ymm5\n\t"
        "vmovdqu -64(%1), %%ymm6\n\t"
        "vmovdqu -32(%1), %%ymm7\n\t"
        "vmovdqu %%ymm0, (%2)\n\t"
        "vmovdqu %%ymm1, 32(%2)\n\t"
        "vmovdqu %%ymm2, 64(%2)\n\t"
        "vmovdqu %%ymm3, 96(%2)\n\t"
        "vmovdqu %%ymm4, -128(%3)\n\t"
        "vmovdqu %%ymm5, -96(%3)\n\t"
        "vmovdqu %%ymm6, -64(%3)\n\t"
        "vmovdqu %%ymm7, -32(%3)\n\t"
        "vzeroupper"
        :
        : "r"(s), "r"(s_end), "r"(d), "r"(d_end)
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "memory");
}

// MMX moves, for processors without SSE2.
void copy_block_mmx(Byte* d, const Byte* s, std::size_t len);

// 1 to 31 bytes, every load before every store, so that overlapping ranges
// get the source's bytes as they were before the call. MMX moves.
[[gnu::target("mmx"), gnu::always_inline]] inline void copy_short_block(Byte* d, const Byte* s,
                                                                        std::size_t len) {
    if (len < 8) return copy_below_8(d, s, len);
    if (len < 16) return move_8_pair(d, s, 0, len - 8);
    move_16_to_32(d, s, len);
}

// AVX moves, 32 bytes a step, for len > 64; `streaming` as for SSE2.
void copy_bulk_avx(Byte* d, const Byte* s, std::size_t len, bool streaming);

// A run of AVX moves for the page-by-page copy: a block up to the
// destination's next 128-byte boundary, 128-byte steps (four loads, then
// four stores), and a block for the rest; each block loads before it
// stores. So at every 128-byte boundary of the destination inside the run
// everything below it is stored and nothing above it touched yet, as at a
// run's start: such a boundary need not end a run. Any len.
void copy_run_avx(Byte* d, const Byte* s, std::size_t len, bool streaming);

// AVX moves from the end down, for len > 64 inside one page of each range:
// the last 32 bytes (a load, then a store), 32-byte aligned stores of
// 256-byte steps (eight loads, then eight stores: more loads in flight at
// once, for copies from the outer caches), a 128-byte step and single
// 32-byte moves downward, and the first 32 bytes last. Every load of a step comes before its stores and below
// the stores made so far, so a destination a few bytes above the source modulo 4096 does not make loads wait
// on stores to a different address with the same page offset, as a forward copy does. Leaves the upper halves
// clear.
void copy_block_avx_down(Byte* d, const Byte* s, std::size_t len);
// `pages` whole pages of the destination, d on a page boundary, each as
// two such blocks (the first `split` bytes, then the rest; split < 256,
// and a first block of 64 bytes or fewer moved with SSE2), with no call
// between pages: a call's return address, loaded from the stack just after
// a page of stores, has the page offset of one of them and waits on it.
void copy_pages_avx_down(Byte* d, const Byte* s, std::size_t pages, std::size_t split);

// AVX-512 moves, 64 bytes a step, for len > 64; no streamed stores (copies
// that stream take AVX's). Only for processors with AVX-512F.
void copy_bulk_avx512(Byte* d, const Byte* s, std::size_t len);

// AVX-512 moves from the end down, for len > 64 inside one page of each
// range, as copy_block_avx_down with 64-byte moves: the last 64 bytes,
// 64-byte aligned stores of 512-byte steps (eight loads, then eight
// stores), single 64-byte moves downward, and the first 64 bytes last.
// Leaves the upper halves clear.
void copy_block_avx512_down(Byte* d, const Byte* s, std::size_t len);
// As copy_pages_avx_down, with such blocks.
void copy_pages_avx512_down(Byte* d, const Byte* s, std::size_t pages, std::size_t split);

// A run of AVX-512 moves for the page-by-page copy: a block up to the
// destination's next 256-byte boundary, 256-byte steps (four loads, then
// four stores), and a block for the rest; each block loads before it
// stores. So at every 256-byte boundary of the destination inside the run
// everything below it is stored and nothing above it touched yet, as at a
// run's start. Any len. (A load after each store, 64 bytes a step, would
// let the boundary be every 64 bytes, but where the destination lies just
// above the source modulo 4096 each load then waits on the store before
// it: 0.72× memcpy at 4 KiB with d = 1, against 1.4× for these steps.)
void copy_run_avx512(Byte* d, const Byte* s, std::size_t len);

// `pages` whole pages of the destination inside the main steps of a
// sequence, d on a page boundary, where the source's page boundary lies
// `ahead` bytes into each (1 <= ahead < 4096, not a multiple of 256): each
// page as 256-byte steps (four loads, then four stores), but for the step
// that holds the boundary, which moves as its part below the main step
// there, that main step, made exactly as the sequence makes it (unless the
// boundary is its start), and its part above. So each page meets the
// pages of both ranges, stored everything below each fault point, as the
// runs cut at the boundary would, with no call and the same branches in
// every page.
void copy_pages_avx512(Byte* d, const Byte* s, std::size_t pages, std::size_t ahead);

// A run of string moves (`rep movsb`), len > 0: byte by byte as the
// program sees it, each byte loaded, then stored, and a fault stops the
// moves between two bytes, the registers then holding where to go on. So
// at every byte of the run everything below it is stored and nothing
// above it touched yet. Fast on processors with FSRM and ERMS, which move
// whole lines at once where no fault can come.
[[gnu::always_inline]] inline void copy_run_strings(Byte* d, const Byte* s, std::size_t len) {
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(len) : : "memory");
}

// `periods` times 4096 bytes from d, d at a main step of a sequence that
// spans a page boundary of the source, as are the main steps 4096, 8192,
// ... bytes on: each period that main step, made exactly as the sequence
// makes it, then a run of string moves up to the next one.
void copy_periods_strings(Byte* d, const Byte* s, std::size_t periods);

}  // namespace vmheap::mmx
