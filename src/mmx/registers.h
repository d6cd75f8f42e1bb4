// Single loads and stores of 1, 2, 4, 8 and 16 bytes, each its own volatile
// asm statement: the compiler keeps their order, makes each exactly as
// written, and cannot turn a loop of them into a library call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mmx/moves.h"

namespace vmheap::mmx {

using Xmm = long long __attribute__((vector_size(16)));

[[gnu::always_inline]] inline std::uintptr_t address(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

// General registers: 1, 2 and 4 bytes.
template <typename T>
[[gnu::always_inline]] inline T load(const Byte* p) {
    T v;
    if constexpr (sizeof(T) == 1) {
        asm volatile("movb (%1), %0" : "=q"(v) : "r"(p) : "memory");
    } else if constexpr (sizeof(T) == 2) {
        asm volatile("movw (%1), %0" : "=r"(v) : "r"(p) : "memory");
    } else {
        asm volatile("movl (%1), %0" : "=r"(v) : "r"(p) : "memory");
    }
    return v;
}

template <typename T>
[[gnu::always_inline]] inline void store(Byte* p, T v) {
    if constexpr (sizeof(T) == 1) {
        asm volatile("movb %1, (%0)" : : "r"(p), "q"(v) : "memory");
    } else if constexpr (sizeof(T) == 2) {
        asm volatile("movw %1, (%0)" : : "r"(p), "r"(v) : "memory");
    } else {
        asm volatile("movl %1, (%0)" : : "r"(p), "r"(v) : "memory");
    }
}

// 1 to 7 bytes: two moves of the widest size that fits, from both ends.
[[gnu::always_inline]] inline void copy_below_8(Byte* d, const Byte* s, std::size_t len) {
    if (len >= 4) {
        const auto head = load<std::uint32_t>(s), tail = load<std::uint32_t>(s + len - 4);
        store(d, head);
        store(d + len - 4, tail);
    } else if (len >= 2) {
        const auto head = load<std::uint16_t>(s), tail = load<std::uint16_t>(s + len - 2);
        store(d, head);
        store(d + len - 2, tail);
    } else {
        store(d, load<std::uint8_t>(s));
    }
}

// SSE2: 8 and 16 bytes through XMM registers.
[[gnu::target("sse2"), gnu::always_inline]] inline Xmm load8(const Byte* p) {
    Xmm v;
    asm volatile("movq (%1), %0" : "=x"(v) : "r"(p) : "memory");
    return v;
}
[[gnu::target("sse2"), gnu::always_inline]] inline void store8(Byte* p, Xmm v) {
    asm volatile("movq %1, (%0)" : : "r"(p), "x"(v) : "memory");
}
[[gnu::target("sse2"), gnu::always_inline]] inline Xmm load16(const Byte* p) {
    Xmm v;
    asm volatile("movdqu (%1), %0" : "=x"(v) : "r"(p) : "memory");
    return v;
}
[[gnu::target("sse2"), gnu::always_inline]] inline void store16(Byte* p, Xmm v) {
    asm volatile("movdqu %1, (%0)" : : "r"(p), "x"(v) : "memory");
}
// To a 16-byte boundary.
[[gnu::target("sse2"), gnu::always_inline]] inline void store16_aligned(Byte* p, Xmm v) {
    asm volatile("movdqa %1, (%0)" : : "r"(p), "x"(v) : "memory");
}

// MMX: 8 bytes through MMX registers.
// 8 bytes at `s + a` and 8 at `s + b`: both loads, then both stores.
[[gnu::target("mmx"), gnu::always_inline]] inline void move_8_pair(Byte* d, const Byte* s, std::size_t a,
                                                                   std::size_t b) {
    asm volatile(
        "movq (%0), %%mm0\n\t"
        "movq (%1), %%mm1\n\t"
        "movq %%mm0, (%2)\n\t"
        "movq %%mm1, (%3)"
        :
        : "r"(s + a), "r"(s + b), "r"(d + a), "r"(d + b)
        : "mm0", "mm1", "memory");
}

// 16 to 32 bytes: four loads from both ends, then four stores.
[[gnu::target("mmx"), gnu::always_inline]] inline void move_16_to_32(Byte* d, const Byte* s,
                                                                     std::size_t len) {
    asm volatile(
        "movq (%0), %%mm0\n\t"
        "movq 8(%0), %%mm1\n\t"
        "movq -16(%1), %%mm2\n\t"
        "movq -8(%1), %%mm3\n\t"
        "movq %%mm0, (%2)\n\t"
        "movq %%mm1, 8(%2)\n\t"
        "movq %%mm2, -16(%3)\n\t"
        "movq %%mm3, -8(%3)"
        :
        : "r"(s), "r"(s + len), "r"(d), "r"(d + len)
        : "mm0", "mm1", "mm2", "mm3", "memory");
}

}  // namespace vmheap::mmx
