// The units of a move sequence, each exactly as the copies promise it: the
// widths, the order of the accesses and the loads before the stores. Each
// is inline assembly that the compiler can neither widen, merge, reorder
// nor turn into a library call, so an overlapping caller, and a guarded
// section that sees the faults, meets the accesses in this order.
//
// Offsets are signed 32-bit like the count.
#pragma once

#include <cstdint>

namespace vmheap::mmx {

using Byte = unsigned char;

// One byte move at `i`: 1-byte load, 1-byte store.
[[gnu::always_inline]] inline void move_byte(Byte* d, const Byte* s, int i) {
    Byte b;
    asm volatile("movb (%1), %0\n\tmovb %0, (%2)" : "=&q"(b) : "r"(s + i), "r"(d + i) : "memory");
}

// One 4-byte move at `i`: 4-byte load, 4-byte store.
[[gnu::always_inline]] inline void move_word(Byte* d, const Byte* s, int i) {
    std::uint32_t w;
    asm volatile("movl (%1), %0\n\tmovl %0, (%2)" : "=&r"(w) : "r"(s + i), "r"(d + i) : "memory");
}

// One 16-byte step at `i`: MMX loads at i and i + 8, then stores at i and
// i + 8.
[[gnu::target("mmx"), gnu::always_inline]] inline void move_16(Byte* d, const Byte* s, int i) {
    asm volatile(
        "movq (%0), %%mm0\n\t"
        "movq 8(%0), %%mm1\n\t"
        "movq %%mm0, (%1)\n\t"
        "movq %%mm1, 8(%1)"
        :
        : "r"(s + i), "r"(d + i)
        : "mm0", "mm1", "memory");
}

// As many 32-byte main steps from `i` as fit below `n` (each a 16-byte step
// at i, then one at i + 16); answers the offset after the last. One loop in
// assembly, so that the bulk of a copy costs eight moves and three
// instructions per 32 bytes.
//
// With `sse2` (x86-64 only, where SSE2 is always there) each 16-byte step is
// one SSE2 load and one store instead of two MMX loads and two stores. A
// step still loads all its 16 bytes before it stores any, and the steps
// still run one after the other, so every store meets the bytes the MMX
// moves would have left there, whatever the overlap; and since a step's
// destination lies between two 16-byte boundaries, hence in one page, a
// guarded section sees the same faults.
template <bool sse2>
[[gnu::target("mmx"), gnu::always_inline]] inline int main_steps(Byte* d, const Byte* s, int i, int n) {
    if (n - i < 32) return i;
    int steps = (n - i) / 32;
    const Byte* from = s + i;
    Byte* to = d + i;
    i += steps * 32;
    if constexpr (sse2) {
        asm volatile(
            ".p2align 5\n"
            "1:\n\t"
            "movdqu (%0), %%xmm0\n\t"
            "movdqu %%xmm0, (%1)\n\t"
            "movdqu 16(%0), %%xmm1\n\t"
            "movdqu %%xmm1, 16(%1)\n\t"
            "add $32, %0\n\t"
            "add $32, %1\n\t"
            "dec %2\n\t"
            "jnz 1b"
            : "+r"(from), "+r"(to), "+r"(steps)
            :
            : "xmm0", "xmm1", "memory", "cc");
    } else {
        asm volatile(
            ".p2align 5\n"
            "1:\n\t"
            "movq (%0), %%mm0\n\t"
            "movq 8(%0), %%mm1\n\t"
            "movq %%mm0, (%1)\n\t"
            "movq %%mm1, 8(%1)\n\t"
            "movq 16(%0), %%mm2\n\t"
            "movq 24(%0), %%mm3\n\t"
            "movq %%mm2, 16(%1)\n\t"
            "movq %%mm3, 24(%1)\n\t"
            "add $32, %0\n\t"
            "add $32, %1\n\t"
            "dec %2\n\t"
            "jnz 1b"
            : "+r"(from), "+r"(to), "+r"(steps)
            :
            : "mm0", "mm1", "mm2", "mm3", "memory", "cc");
    }
    return i;
}

// One unit of `width` 1, 4, 16 or 32 (a main step) at `i`.
[[gnu::target("mmx"), gnu::always_inline]] inline void move_unit(Byte* d, const Byte* s, int i, int width) {
    switch (width) {
        case 1: return move_byte(d, s, i);
        case 4: return move_word(d, s, i);
        case 16: return move_16(d, s, i);
        default: move_16(d, s, i); return move_16(d, s, i + 16);
    }
}

}  // namespace vmheap::mmx
