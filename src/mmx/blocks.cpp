// Block copies for disjoint ranges (see blocks.h for what they promise).
// Each block loads its first bytes before it stores anything, aligns its
// destination for the bulk, and covers the ends with moves that may overlap
// the bulk's: a byte stored twice holds the same value both times, since
// the source does not change while the block runs.
//
// Every access is its own volatile asm statement, so the compiler keeps
// their order and cannot turn a loop of them into a library call.
#include "mmx/blocks.h"

#include <cstdint>

#include "mmx/registers.h"

namespace vmheap::mmx {
namespace {

// The loop's text with its store instruction (plain or streamed) spliced in:
// an asm template must be one literal.
// clang-format off
#define VMHEAP_MOVE_64_STEPS(store)                       \
    asm volatile(                                         \
        ".p2align 5\n"                                    \
        "1:\n\t"                                          \
        "movdqu (%0), %%xmm0\n\t"                         \
        "movdqu 16(%0), %%xmm1\n\t"                       \
        "movdqu 32(%0), %%xmm2\n\t"                       \
        "movdqu 48(%0), %%xmm3\n\t"                       \
        store " %%xmm0, (%1)\n\t"                         \
        store " %%xmm1, 16(%1)\n\t"                       \
        store " %%xmm2, 32(%1)\n\t"                       \
        store " %%xmm3, 48(%1)\n\t"                       \
        "add $64, %0\n\t"                                 \
        "add $64, %1\n\t"                                 \
        "dec %2\n\t"                                      \
        "jnz 1b"                                          \
        : "+r"(s), "+r"(d), "+r"(steps)                   \
        :                                                 \
        : "xmm0", "xmm1", "xmm2", "xmm3", "memory", "cc")
// clang-format on

// `steps` times 64 bytes from `s` to `d`, d on a 16-byte boundary: four
// loads, then four stores, plain or streamed. One loop in assembly, eleven
// instructions a step.
[[gnu::target("sse2"), gnu::always_inline]] inline void move_64_steps(Byte* d, const Byte* s,
                                                                      std::size_t steps, bool streaming) {
    if (streaming) {
        VMHEAP_MOVE_64_STEPS("movntdq");
    } else {
        VMHEAP_MOVE_64_STEPS("movdqa");
    }
}
#undef VMHEAP_MOVE_64_STEPS

}  // namespace

[[gnu::target("sse2")]] void copy_bulk_sse2(Byte* d, const Byte* s, std::size_t len, bool streaming) {
    if (streaming && len > 128) {
        // As for AVX below: streamed lines only, the rest through the caches.
        const std::size_t head = (64 - (address(d) & 63)) & 63;
        const std::size_t lines = (len - head) / 64;
        if (head > 0) copy_block_sse2(d, s, head, false);
        if (lines > 0) move_64_steps(d + head, s + head, lines, true);
        const std::size_t done = head + lines * 64;
        if (done < len) copy_block_sse2(d + done, s + done, len - done, false);
        return;
    }
    // The head covers [0, i), i in 1..16, so that d + i lies on a 16-byte
    // boundary; aligned steps follow while they end before the last 16
    // bytes, which the tail covers.
    store16(d, load16(s));
    std::size_t i = 16 - (address(d) & 15);
    const std::size_t last = len - 16;
    const std::size_t steps = (last - i) / 64;
    if (steps > 0) {
        move_64_steps(d + i, s + i, steps, false);
        i += steps * 64;
    }
    for (; i < last; i += 16) store16_aligned(d + i, load16(s + i));
    store16(d + last, load16(s + last));
}

namespace {

// clang-format off
#define VMHEAP_MOVE_128_STEPS(store)                      \
    asm volatile(                                         \
        ".p2align 5\n"                                    \
        "1:\n\t"                                          \
        "vmovdqu (%0), %%ymm0\n\t"                        \
        "vmovdqu 32(%0), %%ymm1\n\t"                      \
        "vmovdqu 64(%0), %%ymm2\n\t"                      \
        "vmovdqu 96(%0), %%ymm3\n\t"                      \
        store " %%ymm0, (%1)\n\t"                         \
        store " %%ymm1, 32(%1)\n\t"                       \
        store " %%ymm2, 64(%1)\n\t"                       \
        store " %%ymm3, 96(%1)\n\t"                       \
        "add $128, %0\n\t"                                \
        "add $128, %1\n\t"                                \
        "dec %2\n\t"                                      \
        "jnz 1b"                                          \
        : "+r"(s), "+r"(d), "+r"(steps)                   \
        :                                                 \
        : "xmm0", "xmm1", "xmm2", "xmm3", "memory", "cc")
// clang-format on

// `steps` times 128 bytes from `s` to `d`, d on a 32-byte boundary: four
// 32-byte loads, then four stores, plain or streamed.
[[gnu::target("avx"), gnu::always_inline]] inline void move_128_steps(Byte* d, const Byte* s,
                                                                      std::size_t steps, bool streaming) {
    if (streaming) {
        VMHEAP_MOVE_128_STEPS("vmovntdq");
    } else {
        VMHEAP_MOVE_128_STEPS("vmovdqa");
    }
}
#undef VMHEAP_MOVE_128_STEPS

// 32 bytes at `s`, stored at `d` (aligned or not).
[[gnu::target("avx"), gnu::always_inline]] inline void move_32_avx(Byte* d, const Byte* s) {
    asm volatile("vmovdqu (%0), %%ymm0\n\tvmovdqu %%ymm0, (%1)" : : "r"(s), "r"(d) : "xmm0", "memory");
}

// 128 bytes at `s`: four loads, then four stores.
[[gnu::target("avx"), gnu::always_inline]] inline void move_last_128_avx(Byte* d, const Byte* s) {
    asm volatile(
        "vmovdqu (%0), %%ymm0\n\t"
        "vmovdqu 32(%0), %%ymm1\n\t"
        "vmovdqu 64(%0), %%ymm2\n\t"
        "vmovdqu 96(%0), %%ymm3\n\t"
        "vmovdqu %%ymm0, (%1)\n\t"
        "vmovdqu %%ymm1, 32(%1)\n\t"
        "vmovdqu %%ymm2, 64(%1)\n\t"
        "vmovdqu %%ymm3, 96(%1)"
        :
        : "r"(s), "r"(d)
        : "xmm0", "xmm1", "xmm2", "xmm3", "memory");
}

}  // namespace

[[gnu::target("avx")]] void copy_bulk_avx(Byte* d, const Byte* s, std::size_t len, bool streaming) {
    if (streaming && len > 256) {
        // Streamed lines are never also stored through the caches, which
        // would make the processor write them out twice: the head up to the
        // destination's next 64-byte boundary and the tail after its last
        // whole line go through the caches, as blocks of their own.
        const std::size_t head = (64 - (address(d) & 63)) & 63;
        const std::size_t lines = (len - head) / 64;
        if (head > 0) copy_block_sse2(d, s, head, false);
        if (lines >= 2) move_128_steps(d + head, s + head, lines / 2, true);
        // Clears the upper halves before any SSE move, and for the caller.
        asm volatile("vzeroupper" ::: "memory");
        const std::size_t done = head + lines / 2 * 128;
        if (done < len) copy_block_sse2(d + done, s + done, len - done, false);
        return;
    }
    if (len <= 256) return move_65_to_256_avx(d, s, len);
    // The head covers [0, 32), stored first, so that both pages are touched
    // before the loop holds anything in a register; from i in 1..32 on,
    // d + i lies on a 32-byte boundary, and the last 128 bytes cover what
    // the aligned steps leave.
    move_32_avx(d, s);
    const std::size_t i = 32 - (address(d) & 31);
    const std::size_t steps = (len - i) / 128;
    if (steps > 0) move_128_steps(d + i, s + i, steps, false);
    move_last_128_avx(d + len - 128, s + len - 128);
    // Clears the upper halves: SSE moves after dirty upper halves cost dear.
    asm volatile("vzeroupper" ::: "memory");
}

namespace {

// Up to 128 bytes: one block of loads, then stores.
[[gnu::target("avx"), gnu::always_inline]] inline void short_block(Byte* d, const Byte* s, std::size_t len) {
    if (len <= 64) return copy_block_sse2(d, s, len, false);
    move_65_to_256_avx(d, s, len);
}

}  // namespace

[[gnu::target("avx")]] void copy_run_avx(Byte* d, const Byte* s, std::size_t len, bool streaming) {
    std::size_t head = (128 - (address(d) & 127)) & 127;
    if (head > len) head = len;
    if (head > 0) short_block(d, s, head);
    const std::size_t steps = (len - head) / 128;
    if (steps > 0) move_128_steps(d + head, s + head, steps, streaming);
    // Clears the upper halves before any SSE move, and for the caller.
    asm volatile("vzeroupper" ::: "memory");
    const std::size_t done = head + steps * 128;
    if (done < len) short_block(d + done, s + done, len - done);
}

namespace {

// `steps` times 128 bytes below `d` and `s`, d on a 32-byte boundary, each
// step four loads, then four stores; answers nothing, the pointers end
// `steps` * 128 bytes lower.
[[gnu::target("avx"), gnu::always_inline]] inline void move_128_steps_down(Byte* d, const Byte* s,
                                                                           std::size_t steps) {
    asm volatile(
        ".p2align 5\n"
        "1:\n\t"
        "sub $128, %0\n\t"
        "sub $128, %1\n\t"
        "vmovdqu 96(%0), %%ymm0\n\t"
        "vmovdqu 64(%0), %%ymm1\n\t"
        "vmovdqu 32(%0), %%ymm2\n\t"
        "vmovdqu (%0), %%ymm3\n\t"
        "vmovdqa %%ymm0, 96(%1)\n\t"
        "vmovdqa %%ymm1, 64(%1)\n\t"
        "vmovdqa %%ymm2, 32(%1)\n\t"
        "vmovdqa %%ymm3, (%1)\n\t"
        "dec %2\n\t"
        "jnz 1b"
        : "+r"(s), "+r"(d), "+r"(steps)
        :
        : "xmm0", "xmm1", "xmm2", "xmm3", "memory", "cc");
}

// As move_128_steps_down, 256 bytes a step: eight loads, then eight stores.
[[gnu::target("avx"), gnu::always_inline]] inline void move_256_steps_down(Byte* d, const Byte* s,
                                                                           std::size_t steps) {
    asm volatile(
        ".p2align 5\n"
        "1:\n\t"
        "sub $256, %0\n\t"
        "sub $256, %1\n\t"
        "vmovdqu 224(%0), %%ymm0\n\t"
        "vmovdqu 192(%0), %%ymm1\n\t"
        "vmovdqu 160(%0), %%ymm2\n\t"
        "vmovdqu 128(%0), %%ymm3\n\t"
        "vmovdqu 96(%0), %%ymm4\n\t"
        "vmovdqu 64(%0), %%ymm5\n\t"
        "vmovdqu 32(%0), %%ymm6\n\t"
        "vmovdqu (%0), %%ymm7\n\t"
        "vmovdqa %%ymm0, 224(%1)\n\t"
        "vmovdqa %%ymm1, 192(%1)\n\t"
        "vmovdqa %%ymm2, 160(%1)\n\t"
        "vmovdqa %%ymm3, 128(%1)\n\t"
        "vmovdqa %%ymm4, 96(%1)\n\t"
        "vmovdqa %%ymm5, 64(%1)\n\t"
        "vmovdqa %%ymm6, 32(%1)\n\t"
        "vmovdqa %%ymm7, (%1)\n\t"
        "dec %2\n\t"
        "jnz 1b"
        : "+r"(s), "+r"(d), "+r"(steps)
        :
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "memory", "cc");
}

// 32 bytes at `s`, stored at `d` on a 32-byte boundary.
[[gnu::target("avx"), gnu::always_inline]] inline void move_32_aligned_avx(Byte* d, const Byte* s) {
    asm volatile("vmovdqu (%0), %%ymm0\n\tvmovdqa %%ymm0, (%1)" : : "r"(s), "r"(d) : "xmm0", "memory");
}

// copy_block_avx_down's moves, inline.
[[gnu::target("avx"), gnu::always_inline]] inline void block_avx_down(Byte* d, const Byte* s,
                                                                      std::size_t len) {
    move_32_avx(d + len - 32, s + len - 32);
    // From i down, d + i lies on a 32-byte boundary; i starts in
    // (len - 32, len] and the moves stop once [0, i) lies inside the first
    // 32 bytes.
    std::size_t i = len - ((address(d) + len) & 31);
    if (i >= 288) {
        const std::size_t steps = (i - 32) / 256;
        move_256_steps_down(d + i, s + i, steps);
        i -= steps * 256;
    }
    if (i >= 160) {
        const std::size_t steps = (i - 32) / 128;
        move_128_steps_down(d + i, s + i, steps);
        i -= steps * 128;
    }
    for (; i > 32; i -= 32) move_32_aligned_avx(d + i - 32, s + i - 32);
    move_32_avx(d, s);
    asm volatile("vzeroupper" ::: "memory");
}

}  // namespace

[[gnu::target("avx")]] void copy_block_avx_down(Byte* d, const Byte* s, std::size_t len) {
    block_avx_down(d, s, len);
}

[[gnu::target("avx")]] void copy_pages_avx_down(Byte* d, const Byte* s, std::size_t pages,
                                                std::size_t split) {
    for (; pages > 0; --pages, d += kPage, s += kPage) {
        if (split > 64) {
            block_avx_down(d, s, split);
        } else if (split > 0) {
            copy_up_to_64_sse2(d, s, split);
        }
        block_avx_down(d + split, s + split, kPage - split);
    }
}

// Streamed stores are weakly ordered: the fence puts them before every
// store that follows, as plain stores would be.
[[gnu::target("sse2")]] void finish_streaming() { asm volatile("sfence" ::: "memory"); }

namespace {

// --- MMX: 8 bytes a move ----------------------------------------------------

// 32 bytes at `s`: four loads, then four stores.
[[gnu::target("mmx"), gnu::always_inline]] inline void move_32(Byte* d, const Byte* s) {
    asm volatile(
        "movq (%0), %%mm0\n\t"
        "movq 8(%0), %%mm1\n\t"
        "movq 16(%0), %%mm2\n\t"
        "movq 24(%0), %%mm3\n\t"
        "movq %%mm0, (%1)\n\t"
        "movq %%mm1, 8(%1)\n\t"
        "movq %%mm2, 16(%1)\n\t"
        "movq %%mm3, 24(%1)"
        :
        : "r"(s), "r"(d)
        : "mm0", "mm1", "mm2", "mm3", "memory");
}

// 8 bytes at `s`.
[[gnu::target("mmx"), gnu::always_inline]] inline void move_8(Byte* d, const Byte* s) {
    asm volatile("movq (%0), %%mm0\n\tmovq %%mm0, (%1)" : : "r"(s), "r"(d) : "mm0", "memory");
}

}  // namespace

[[gnu::target("mmx")]] void copy_block_mmx(Byte* d, const Byte* s, std::size_t len) {
    if (len < 8) return copy_below_8(d, s, len);
    if (len <= 16) return move_8_pair(d, s, 0, len - 8);
    if (len <= 32) return move_16_to_32(d, s, len);
    // As for SSE2, with 8-byte boundaries and a 32-byte bulk.
    const std::size_t last = len - 8;
    move_8(d, s);
    std::size_t i = 8 - (address(d) & 7);
    for (; i + 24 < last; i += 32) move_32(d + i, s + i);
    for (; i < last; i += 8) move_8(d + i, s + i);
    move_8(d + last, s + last);
}

}  // namespace vmheap::mmx
