// The two block copies. Both move `count` bytes forward from the source to
// the destination in three stages: a lead-in that brings the destination to
// its next 32-byte boundary, 32-byte main steps through MMX registers, and a
// tail. mmx_CopyMemory makes its lead-in and tail of single bytes;
// mmx_CopyMemory_test uses the widest units that fit (bytes to a 4-byte
// boundary, 4-byte moves to a 16-byte one, then a 16-byte step; the tail in
// the opposite order).
//
// Only the destination's address picks the moves; source loads may be
// unaligned. The ranges are not tested for overlap: an overlapping caller
// sees the exact order and width of the accesses, so every move is inline
// assembly that the compiler can neither widen, merge, reorder nor turn into
// a library call. Every unit loads before it stores, and a 16-byte step
// loads both of its halves before it stores either.
//
// Offsets are signed 32-bit like the count, and are compared as `n - i`
// (never `i + k`), which cannot overflow because 0 <= i <= max(n, 0).
#include <cstdint>

#include "mmx/mmx_state.h"
#include "vmheap.h"

namespace {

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
[[gnu::target("mmx"), gnu::always_inline]] inline int move_main_steps(Byte* d, const Byte* s, int i, int n) {
    if (n - i < 32) return i;
    int steps = (n - i) / 32;
    const Byte* from = s + i;
    Byte* to = d + i;
    i += steps * 32;
    asm volatile(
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
    return i;
}

// d: bytes from the destination to its next 32-byte boundary, 0 when it lies
// on one.
int lead_in_length(const void* destination) {
    const int m = static_cast<int>(reinterpret_cast<std::uintptr_t>(destination) & 31);
    return m == 0 ? 0 : 32 - m;
}

}  // namespace

[[gnu::target("mmx")]] int mmx_CopyMemory(void* destination, void* source, int count) {
    int result = 0;
    if (destination != nullptr && source != nullptr) {
        auto* d = static_cast<Byte*>(destination);
        const auto* s = static_cast<const Byte*>(source);
        const int n = count;
        const int lead = lead_in_length(d);
        int i = 0;
        for (; i < lead && i < n; ++i) move_byte(d, s, i);
        i = move_main_steps(d, s, i, n);
        for (; i < n; ++i) move_byte(d, s, i);
        result = 1;
    }
    vmheap::mmx::empty_mmx_state();
    return result;
}

[[gnu::target("mmx")]] int mmx_CopyMemory_test(void* destination, void* source, int count) {
    int result = 0;
    if (destination != nullptr && source != nullptr) {
        auto* d = static_cast<Byte*>(destination);
        const auto* s = static_cast<const Byte*>(source);
        const int n = count;
        const int lead = lead_in_length(d);
        int i = 0;
        // Lead-in: each stage stops at the last unit that ends at or before n.
        for (; i < (lead & 3) && i < n; ++i) move_byte(d, s, i);
        for (; i < (lead & 15) && n - i >= 4; i += 4) move_word(d, s, i);
        if ((lead & 16) != 0 && n - i >= 16) {
            move_16(d, s, i);
            i += 16;
        }
        i = move_main_steps(d, s, i, n);
        // Tail: what the lead-in and the main steps left.
        if (n - i >= 16) {
            move_16(d, s, i);
            i += 16;
        }
        for (; n - i >= 4; i += 4) move_word(d, s, i);
        for (; i < n; ++i) move_byte(d, s, i);
        result = 1;
    }
    vmheap::mmx::empty_mmx_state();
    return result;
}
