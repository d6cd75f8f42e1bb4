// Which moves a disjoint copy makes on the processor at hand: chosen once,
// from what CPUID and XGETBV report, the first time a copy needs to know,
// never from a timing. choose_moves holds the choice for each processor
// family, with the figures that made it.
#pragma once

#include <cstdint>

namespace vmheap::mmx {

// The widest moves of this processor and system, and the string moves.
// kStrings is `rep movsb` in runs (blocks.h), whose page-by-page copy moves
// the units it cannot run across with the sequence's own MMX moves; it
// needs no wider registers, and every x86 processor has it. Where the
// destination lies 1 to 255 bytes above the source modulo 4096, kAvx moves
// in pieces inside one page of each range, each from its end down, and
// kAvx512Down the same with AVX-512 blocks; elsewhere kAvx512Down is
// kAvx512.
enum class Blocks { kMmx, kSse2, kAvx, kAvx512, kStrings, kAvx512Down };

// What the processor has and the system saves, as CPUID and XGETBV tell it.
struct ProcessorFacts {
    bool amd = false;  // vendor "AuthenticAMD"
    int family = 0;    // base family, plus the extended family when the base is 15
    bool sse2 = false;
    bool avx = false;     // the instructions, and the YMM state saved (XCR0 bits 1 and 2)
    bool avx512 = false;  // AVX-512F, and the opmask and ZMM state saved (XCR0 bits 5 to 7)
    bool fsrm = false;    // fast short `rep movsb`
};

// The moves for a disjoint copy: `blocks`, except that counts in
// [strings_from, strings_to) move as kStrings (an empty range: never), and
// below near_strings_to only, where the destination lies 1 to 63 bytes
// above the source modulo 4096; and that counts in [down_from, down_to)
// with the destination 65 to 255 bytes above the source take the pieces
// from their end down, AVX-512's where `blocks` is kAvx512, else AVX's
// (which kAvx takes at every count from 1 to 255).
struct MoveChoice {
    Blocks blocks;
    int strings_from;
    int strings_to;
    int near_strings_to;
    int down_from;
    int down_to;
};

MoveChoice choose_moves(const ProcessorFacts& facts);

// This processor's facts, asked once per call (CPUID, XGETBV).
ProcessorFacts ask_the_processor();

// 0 until the processor was asked, then 1 + the blocks; the strings range
// is stored before it. Threads that ask at once find the same answer.
extern int g_known_blocks;
extern int g_strings_from, g_strings_to, g_near_strings_to, g_down_from, g_down_to;
Blocks learn_moves();

// Asked once, then remembered.
inline Blocks fastest_blocks() {
    const int known = __atomic_load_n(&g_known_blocks, __ATOMIC_ACQUIRE);
    return known != 0 ? static_cast<Blocks>(known - 1) : learn_moves();
}

// The blocks for a disjoint copy of n bytes from s to d.
inline Blocks blocks_for_copy(const void* d, const void* s, int n) {
    const Blocks blocks = fastest_blocks();
    if (n < __atomic_load_n(&g_down_from, __ATOMIC_RELAXED)) return blocks;
    const std::uintptr_t ahead =
        (reinterpret_cast<std::uintptr_t>(d) - reinterpret_cast<std::uintptr_t>(s)) & 4095;
    if (ahead > 64 && ahead < 256 && n < __atomic_load_n(&g_down_to, __ATOMIC_RELAXED))
        return blocks == Blocks::kAvx512 ? Blocks::kAvx512Down : Blocks::kAvx;
    if (n < __atomic_load_n(&g_strings_from, __ATOMIC_RELAXED)) return blocks;
    const int to = ahead != 0 && ahead < 64 ? __atomic_load_n(&g_near_strings_to, __ATOMIC_RELAXED)
                                            : __atomic_load_n(&g_strings_to, __ATOMIC_RELAXED);
    return n < to ? Blocks::kStrings : blocks;
}

}  // namespace vmheap::mmx
