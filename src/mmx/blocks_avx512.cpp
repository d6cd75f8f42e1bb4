// Block copies and runs with AVX-512 moves, 64 bytes each (see blocks.h for
// what they promise). Only zmm0 to zmm7, which 32-bit code has too (zmm8 to
// zmm15 in 64-bit code only, where it says so); each function clears the
// upper halves before it returns, and before any SSE move of its own.
#include <cstddef>
#include <cstdint>

#include "mmx/blocks.h"
#include "mmx/moves.h"
#include "mmx/registers.h"

namespace vmheap::mmx {
namespace {

// 64 bytes at `s`, stored at `d` (aligned or not).
[[gnu::target("avx512f"), gnu::always_inline]] inline void move_64(Byte* d, const Byte* s) {
    asm volatile("vmovdqu64 (%0), %%zmm0\n\tvmovdqu64 %%zmm0, (%1)" : : "r"(s), "r"(d) : "xmm0", "memory");
}

// 65 to 128 bytes: 64 from each end, both loads, then both stores.
[[gnu::target("avx512f"), gnu::always_inline]] inline void move_65_to_128(Byte* d, const Byte* s,
                                                                          std::size_t len) {
    asm volatile(
        "vmovdqu64 (%0), %%zmm0\n\t"
        "vmovdqu64 -64(%1), %%zmm1\n\t"
        "vmovdqu64 %%zmm0, (%2)\n\t"
        "vmovdqu64 %%zmm1, -64(%3)"
        :
        : "r"(s), "r"(s + len), "r"(d), "r"(d + len)
        : "xmm0", "xmm1", "memory");
}

// The 128 bytes at `s` and the 128 below `s_end`, which may overlap them:
// four loads, then four stores.
[[gnu::target("avx512f"), gnu::always_inline]] inline void move_two_128(Byte* d, const Byte* s, Byte* d_end,
                                                                        const Byte* s_end) {
    asm volatile(
        "vmovdqu64 (%0), %%zmm0\n\t"
        "vmovdqu64 64(%0), %%zmm1\n\t"
        "vmovdqu64 -128(%1), %%zmm2\n\t"
        "vmovdqu64 -64(%1), %%zmm3\n\t"
        "vmovdqu64 %%zmm0, (%2)\n\t"
        "vmovdqu64 %%zmm1, 64(%2)\n\t"
        "vmovdqu64 %%zmm2, -128(%3)\n\t"
        "vmovdqu64 %%zmm3, -64(%3)"
        :
        : "r"(s), "r"(s_end), "r"(d), "r"(d_end)
        : "xmm0", "xmm1", "xmm2", "xmm3", "memory");
}

// `steps` times 256 bytes from `s` to `d`, d on a 64-byte boundary: four
// loads, then four stores.
[[gnu::target("avx512f"), gnu::always_inline]] inline void move_256_steps(Byte* d, const Byte* s,
                                                                          std::size_t steps) {
    asm volatile(
        ".p2align 5\n"
        "1:\n\t"
        "vmovdqu64 (%0), %%zmm0\n\t"
        "vmovdqu64 64(%0), %%zmm1\n\t"
        "vmovdqu64 128(%0), %%zmm2\n\t"
        "vmovdqu64 192(%0), %%zmm3\n\t"
        "vmovdqa64 %%zmm0, (%1)\n\t"
        "vmovdqa64 %%zmm1, 64(%1)\n\t"
        "vmovdqa64 %%zmm2, 128(%1)\n\t"
        "vmovdqa64 %%zmm3, 192(%1)\n\t"
        "add $256, %0\n\t"
        "add $256, %1\n\t"
        "dec %2\n\t"
        "jnz 1b"
        : "+r"(s), "+r"(d), "+r"(steps)
        :
        : "xmm0", "xmm1", "xmm2", "xmm3", "memory", "cc");
}

// 1 to 256 bytes: all loads, then all stores. Up to 64 with SSE moves,
// after the upper halves are cleared.
[[gnu::target("avx512f"), gnu::always_inline]] inline void short_block(Byte* d, const Byte* s,
                                                                       std::size_t len) {
    if (len <= 64) {
        asm volatile("vzeroupper" ::: "memory");
        return copy_up_to_64_sse2(d, s, len);
    }
    if (len <= 128) return move_65_to_128(d, s, len);
    move_two_128(d, s, d + len, s + len);
}

// 257 to 512 bytes: 256 from each end, all eight loads, then the stores.
[[gnu::target("avx512f"), gnu::always_inline]] inline void move_257_to_512(Byte* d, const Byte* s,
                                                                           std::size_t len) {
    asm volatile(
        "vmovdqu64 (%0), %%zmm0\n\t"
        "vmovdqu64 64(%0), %%zmm1\n\t"
        "vmovdqu64 128(%0), %%zmm2\n\t"
        "vmovdqu64 192(%0), %%zmm3\n\t"
        "vmovdqu64 -256(%1), %%zmm4\n\t"
        "vmovdqu64 -192(%1), %%zmm5\n\t"
        "vmovdqu64 -128(%1), %%zmm6\n\t"
        "vmovdqu64 -64(%1), %%zmm7\n\t"
        "vmovdqu64 %%zmm0, (%2)\n\t"
        "vmovdqu64 %%zmm1, 64(%2)\n\t"
        "vmovdqu64 %%zmm2, 128(%2)\n\t"
        "vmovdqu64 %%zmm3, 192(%2)\n\t"
        "vmovdqu64 %%zmm4, -256(%3)\n\t"
        "vmovdqu64 %%zmm5, -192(%3)\n\t"
        "vmovdqu64 %%zmm6, -128(%3)\n\t"
        "vmovdqu64 %%zmm7, -64(%3)"
        :
        : "r"(s), "r"(s + len), "r"(d), "r"(d + len)
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "memory");
}

#if defined(__x86_64__)
// 513 to 1024 bytes: 512 from each end, all sixteen loads, then the stores
// (zmm8 to zmm15 are there in 64-bit code only).
[[gnu::target("avx512f"), gnu::always_inline]] inline void move_513_to_1024(Byte* d, const Byte* s,
                                                                            std::size_t len) {
    asm volatile(
        "vmovdqu64 (%0), %%zmm0\n\t"
        "vmovdqu64 64(%0), %%zmm1\n\t"
        "vmovdqu64 128(%0), %%zmm2\n\t"
        "vmovdqu64 192(%0), %%zmm3\n\t"
        "vmovdqu64 256(%0), %%zmm4\n\t"
        "vmovdqu64 320(%0), %%zmm5\n\t"
        "vmovdqu64 384(%0), %%zmm6\n\t"
        "vmovdqu64 448(%0), %%zmm7\n\t"
        "vmovdqu64 -512(%1), %%zmm8\n\t"
        "vmovdqu64 -448(%1), %%zmm9\n\t"
        "vmovdqu64 -384(%1), %%zmm10\n\t"
        "vmovdqu64 -320(%1), %%zmm11\n\t"
        "vmovdqu64 -256(%1), %%zmm12\n\t"
        "vmovdqu64 -192(%1), %%zmm13\n\t"
        "vmovdqu64 -128(%1), %%zmm14\n\t"
        "vmovdqu64 -64(%1), %%zmm15\n\t"
        "vmovdqu64 %%zmm0, (%2)\n\t"
        "vmovdqu64 %%zmm1, 64(%2)\n\t"
        "vmovdqu64 %%zmm2, 128(%2)\n\t"
        "vmovdqu64 %%zmm3, 192(%2)\n\t"
        "vmovdqu64 %%zmm4, 256(%2)\n\t"
        "vmovdqu64 %%zmm5, 320(%2)\n\t"
        "vmovdqu64 %%zmm6, 384(%2)\n\t"
        "vmovdqu64 %%zmm7, 448(%2)\n\t"
        "vmovdqu64 %%zmm8, -512(%3)\n\t"
        "vmovdqu64 %%zmm9, -448(%3)\n\t"
        "vmovdqu64 %%zmm10, -384(%3)\n\t"
        "vmovdqu64 %%zmm11, -320(%3)\n\t"
        "vmovdqu64 %%zmm12, -256(%3)\n\t"
        "vmovdqu64 %%zmm13, -192(%3)\n\t"
        "vmovdqu64 %%zmm14, -128(%3)\n\t"
        "vmovdqu64 %%zmm15, -64(%3)"
        :
        : "r"(s), "r"(s + len), "r"(d), "r"(d + len)
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
          "xmm12", "xmm13", "xmm14", "xmm15", "memory");
}
#endif

}  // namespace

[[gnu::target("avx512f")]] void copy_bulk_avx512(Byte* d, const Byte* s, std::size_t len) {
    if (len <= 128) {
        move_65_to_128(d, s, len);
    } else if (len <= 256) {
        move_two_128(d, s, d + len, s + len);
    } else if (len <= 512) {
        move_257_to_512(d, s, len);
#if defined(__x86_64__)
    } else if (len <= 1024) {
        move_513_to_1024(d, s, len);
#endif
    } else {
        // The head covers [0, 64), stored first, so that both pages are
        // touched before the loop holds anything in a register; from i in
        // 1..64 on, d + i lies on a 64-byte boundary, and the last 256
        // bytes cover what the aligned steps leave.
        move_64(d, s);
        const std::size_t i = 64 - (address(d) & 63);
        const std::size_t steps = (len - i) / 256;
        if (steps > 0) move_256_steps(d + i, s + i, steps);
        move_two_128(d + len - 256, s + len - 256, d + len, s + len);
    }
    asm volatile("vzeroupper" ::: "memory");
}

[[gnu::target("avx512f")]] void copy_run_avx512(Byte* d, const Byte* s, std::size_t len) {
    // [0, lines): up to the destination's next 64-byte boundary; [lines,
    // steps): single 64-byte moves up to its next 256-byte boundary; then
    // the 256-byte steps, single moves again, and a block for the rest.
    std::size_t at = (64 - (address(d) & 63)) & 63;
    if (at > len) at = len;
    if (at > 0) short_block(d, s, at);
    const std::size_t lines = (len - at) / 64;
    std::size_t singles = ((256 - (address(d + at) & 255)) & 255) / 64;
    if (singles > lines) singles = lines;
    for (std::size_t k = 0; k < singles; ++k, at += 64) move_64(d + at, s + at);
    const std::size_t steps = (lines - singles) / 4;
    if (steps > 0) move_256_steps(d + at, s + at, steps);
    at += steps * 256;
    for (; len - at >= 64; at += 64) move_64(d + at, s + at);
    if (at < len) short_block(d + at, s + at, len - at);
    asm volatile("vzeroupper" ::: "memory");
}

namespace {

// 32 to 256 bytes, a multiple of 32: all loads, then all stores, with AVX
// moves only (no SSE move after dirty upper halves).
[[gnu::target("avx512f"), gnu::always_inline]] inline void move_32s(Byte* d, const Byte* s, std::size_t len) {
    if (len <= 64) return copy_33_to_64_avx(d, s, len);  // 32 too: both moves at 0
    if (len <= 128) return move_65_to_128(d, s, len);
    move_two_128(d, s, d + len, s + len);
}

}  // namespace

[[gnu::target("avx512f,mmx")]] void copy_pages_avx512(Byte* d, const Byte* s, std::size_t pages,
                                                      std::size_t ahead) {
    const std::size_t unit = ahead / 32 * 32;  // the main step that holds the boundary
    const bool exact = unit != ahead;          // it spans the boundary
    const std::size_t step = unit / 256 * 256;
    const std::size_t below = unit - step;                   // its step's part below it
    const std::size_t above_from = unit + (exact ? 32 : 0);  // and the part above
    const std::size_t above = step + 256 - above_from;
    const std::size_t steps_before = step / 256, steps_after = (kPage - step - 256) / 256;
    for (; pages > 0; --pages, d += kPage, s += kPage) {
        if (steps_before > 0) move_256_steps(d, s, steps_before);
        if (below > 0) move_32s(d + step, s + step, below);
        if (exact) move_unit(d, s, static_cast<int>(unit), 32);
        if (above > 0) move_32s(d + above_from, s + above_from, above);
        if (steps_after > 0) move_256_steps(d + step + 256, s + step + 256, steps_after);
    }
    asm volatile("vzeroupper" ::: "memory");
}

namespace {

// `steps` times 512 bytes below `d` and `s`, d on a 64-byte boundary, each
// step eight loads, then eight stores, from the top down.
[[gnu::target("avx512f"), gnu::always_inline]] inline void move_512_steps_down(Byte* d, const Byte* s,
                                                                               std::size_t steps) {
    asm volatile(
        ".p2align 5\n"
        "1:\n\t"
        "sub $512, %0\n\t"
        "sub $512, %1\n\t"
        "vmovdqu64 448(%0), %%zmm0\n\t"
        "vmovdqu64 384(%0), %%zmm1\n\t"
        "vmovdqu64 320(%0), %%zmm2\n\t"
        "vmovdqu64 256(%0), %%zmm3\n\t"
        "vmovdqu64 192(%0), %%zmm4\n\t"
        "vmovdqu64 128(%0), %%zmm5\n\t"
        "vmovdqu64 64(%0), %%zmm6\n\t"
        "vmovdqu64 (%0), %%zmm7\n\t"
        "vmovdqa64 %%zmm0, 448(%1)\n\t"
        "vmovdqa64 %%zmm1, 384(%1)\n\t"
        "vmovdqa64 %%zmm2, 320(%1)\n\t"
        "vmovdqa64 %%zmm3, 256(%1)\n\t"
        "vmovdqa64 %%zmm4, 192(%1)\n\t"
        "vmovdqa64 %%zmm5, 128(%1)\n\t"
        "vmovdqa64 %%zmm6, 64(%1)\n\t"
        "vmovdqa64 %%zmm7, (%1)\n\t"
        "dec %2\n\t"
        "jnz 1b"
        : "+r"(s), "+r"(d), "+r"(steps)
        :
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "memory", "cc");
}

// copy_block_avx512_down's moves, leaving the upper halves dirty.
[[gnu::target("avx512f"), gnu::always_inline]] inline void block_avx512_down(Byte* d, const Byte* s,
                                                                             std::size_t len) {
    move_64(d + len - 64, s + len - 64);
    // From i down, d + i lies on a 64-byte boundary; i starts in
    // (len - 64, len] and the moves stop once [0, i) lies inside the first
    // 64 bytes.
    std::size_t i = len - ((address(d) + len) & 63);
    if (i >= 576) {
        const std::size_t steps = (i - 64) / 512;
        move_512_steps_down(d + i, s + i, steps);
        i -= steps * 512;
    }
    for (; i > 64; i -= 64) move_64(d + i - 64, s + i - 64);
    move_64(d, s);
}

}  // namespace

[[gnu::target("avx512f")]] void copy_block_avx512_down(Byte* d, const Byte* s, std::size_t len) {
    block_avx512_down(d, s, len);
    asm volatile("vzeroupper" ::: "memory");
}

[[gnu::target("avx512f")]] void copy_pages_avx512_down(Byte* d, const Byte* s, std::size_t pages,
                                                       std::size_t split) {
    for (; pages > 0; --pages, d += kPage, s += kPage) {
        if (split > 64) {
            block_avx512_down(d, s, split);
        } else if (split > 0) {
            asm volatile("vzeroupper" ::: "memory");
            copy_up_to_64_sse2(d, s, split);
        }
        block_avx512_down(d + split, s + split, kPage - split);
    }
    asm volatile("vzeroupper" ::: "memory");
}

}  // namespace vmheap::mmx
