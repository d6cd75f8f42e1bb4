// The choice of moves by processor family. Figures are throughput ÷ glibc
// memcpy's on the same ranges, measured with bench/copy_bench.cpp (best of
// several rounds, the routines in turn), source page-aligned, destination at
// d = (dst - src) mod 4096 above or below it.
#include "mmx/choice.h"

#include <cpuid.h>

namespace vmheap::mmx {

MoveChoice choose_moves(const ProcessorFacts& facts) {
    // AMD family 1Ah (an EPYC with avx512f, erms and fsrm; glibc 2.36's
    // memcpy there is its AVX-512 one, with `rep movsb` from 2112 bytes to
    // 1 MiB):
    // - 64-byte moves run copies that fit the first-level cache at 1.1 to
    //   1.7× memcpy from 4 KiB to 16 KiB, where 32-byte moves reach 0.7 to
    //   1.2×; but only 0.75× at 64 KiB, where memcpy's `rep movsb` stores
    //   whole lines without reading them first.
    // - `rep movsb` in one run over the copy matches memcpy (0.97 to 1.0×)
    //   from 32 KiB on, and passes it at 1 MiB (1.1 to 1.2×), at every d;
    //   at 4 MiB the two are even. A source page boundary inside a unit of
    //   the sequence ends a run, and a run's start costs 20 to 40 cycles,
    //   whatever moves the unit between two runs (as much as with no unit,
    //   one run per 4 KiB): 0.79 to 0.88× at 64 KiB and 256 KiB for d = 1,
    //   13, 255 and 4095. The AVX-512 runs there read each destination line
    //   before they write it (0.67 to 0.87×), and prefetchw 512 to 4096
    //   bytes ahead of their stores makes them slower still (0.58 to
    //   0.82×). From 256 KiB on, with the destination 1 or 13 bytes above
    //   the source (modulo 4096), the AVX-512 runs win (0.87× against
    //   0.75×); at 256 KiB for d = 255 and 4095 they are a little ahead
    //   (0.86× against 0.81 to 0.84×), at 1 MiB far behind (0.98× against
    //   1.1×).
    // - Copying from the end down, in pieces inside one page of each range,
    //   pays where the destination lies 65 to 255 bytes above the source
    //   modulo 4096, whose forward loads wait on the stores before them,
    //   from 8 KiB to 16 KiB: with AVX's pieces 0.86× and 1.25× memcpy for
    //   d = 100 to 255, against 0.66 to 0.76× and 0.81 to 0.84× for the
    //   AVX-512 runs forward. AVX-512's pieces (kAvx512Down) do better
    //   still: 0.97×, 1.5× and 1.0× at 8, 16 and 24 KiB for d = 255,
    //   against 0.82×, 0.94× and 0.84× for AVX's. At d = 1 and 13 the two are even, and at 64 the runs win
    //   (1.2× against 0.93× at 16 KiB). At 4 KiB the forward runs win (0.95
    //   to 1.46× against 0.78 to 0.86×), and from 32 KiB on the string
    //   moves do (the pieces down fall to 0.4 to 0.7×, and to 0.5× at
    //   256 KiB for every d). (A copy of up to a page across a page
    //   boundary of the destination alone is two blocks, whose wide ones go
    //   down at 65 to 255 on every processor: copy.cpp.)
    if (facts.amd && facts.family == 0x1A && facts.avx512 && facts.fsrm) {
        return {Blocks::kAvx512, 32 << 10, 4 << 20, 256 << 10, 8 << 10, 32 << 10};
    }
    // Every other processor keeps the moves measured on the one before
    // (32-byte AVX, and the copy down where forward loads would alias);
    // AVX-512 and the string moves were not measured there.
    if (facts.avx) return {Blocks::kAvx, 0, 0, 0, 0, 0};
    return {facts.sse2 ? Blocks::kSse2 : Blocks::kMmx, 0, 0, 0, 0, 0};
}

ProcessorFacts ask_the_processor() {
    ProcessorFacts facts;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return facts;
    const unsigned highest = eax;
    // "AuthenticAMD", as EBX, EDX, ECX hold it.
    facts.amd = ebx == 0x68747541 && edx == 0x69746e65 && ecx == 0x444d4163;
    __get_cpuid(1, &eax, &ebx, &ecx, &edx);
    const int base = static_cast<int>((eax >> 8) & 15);
    facts.family = base == 15 ? base + static_cast<int>((eax >> 20) & 255) : base;
    facts.sse2 = (edx & bit_SSE2) != 0;
    unsigned xcr0 = 0;
    if ((ecx & bit_OSXSAVE) != 0) {
        unsigned high = 0;
        asm volatile("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
    }
    facts.avx = (ecx & bit_AVX) != 0 && (xcr0 & 6) == 6;
    if (highest >= 7) {
        unsigned ebx7 = 0, ecx7 = 0, edx7 = 0;
        __cpuid_count(7, 0, eax, ebx7, ecx7, edx7);
        facts.avx512 = facts.avx && (ebx7 & bit_AVX512F) != 0 && (xcr0 & 0xE0) == 0xE0;
        facts.fsrm = (edx7 & (1u << 4)) != 0;
    }
    return facts;
}

int g_known_blocks = 0;
int g_strings_from = 0, g_strings_to = 0, g_near_strings_to = 0, g_down_from = 0, g_down_to = 0;

Blocks learn_moves() {
    const MoveChoice choice = choose_moves(ask_the_processor());
    __atomic_store_n(&g_strings_from, choice.strings_from, __ATOMIC_RELAXED);
    __atomic_store_n(&g_strings_to, choice.strings_to, __ATOMIC_RELAXED);
    __atomic_store_n(&g_near_strings_to, choice.near_strings_to, __ATOMIC_RELAXED);
    __atomic_store_n(&g_down_from, choice.down_from, __ATOMIC_RELAXED);
    __atomic_store_n(&g_down_to, choice.down_to, __ATOMIC_RELAXED);
    __atomic_store_n(&g_known_blocks, 1 + static_cast<int>(choice.blocks), __ATOMIC_RELEASE);
    return choice.blocks;
}

}  // namespace vmheap::mmx
