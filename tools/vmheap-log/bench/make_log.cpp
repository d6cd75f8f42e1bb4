// Writes a long mem.log in the current folder, as a real program's loop
// would: one heap, then PAIRS allocations, then the heap released and the
// library unloaded at exit.
//   vmheap_log_make_log [PAIRS [LIVE]]
// Without LIVE each allocation is freed at once (four lines a pair). With
// LIVE, a program's churn: LIVE blocks held in a ring, each allocation of
// 1 to 512 bytes (a fixed pseudo-random sequence) replacing the ring's
// block at a pseudo-random place, and half of them left held at the end.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vmheap.h"

int main(int argc, char** argv) {
    const long pairs = argc > 1 ? std::atol(argv[1]) : 2000000;
    const long live = argc > 2 ? std::atol(argv[2]) : 0;
    unsigned long heap = INVALID_HANDLE;
    int size = live > 0 ? 256 << 20 : 1 << 20;
    if (HeapCreate(&heap, size) != 1) {
        std::fprintf(stderr, "vmheap_log_make_log: no heap\n");
        return 1;
    }
    if (live <= 0) {
        for (long i = 0; i < pairs; ++i) {
            void* block = HeapAlloc(heap, 100 + static_cast<unsigned long>(i % 7) * 64);
            HeapFree(heap, &block);
        }
        HeapRelease(&heap);
        return 0;
    }
    std::vector<void*> ring(static_cast<std::size_t>(live), nullptr);
    unsigned x = 12345;
    for (long i = 0; i < pairs; ++i) {
        x = x * 1103515245u + 12345u;
        void*& slot = ring[(x >> 8) % ring.size()];
        if (slot != nullptr) HeapFree(heap, &slot);
        slot = HeapAlloc(heap, 1 + (x >> 20) % 512);
    }
    for (std::size_t i = 0; i < ring.size(); i += 2) {
        if (ring[i] != nullptr) HeapFree(heap, &ring[i]);
    }
    return 0;
}
