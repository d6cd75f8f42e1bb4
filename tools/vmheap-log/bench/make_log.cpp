// Writes a long mem.log in the current folder, as a real program's loop
// would: one heap, then PAIRS allocations each freed at once (four lines a
// pair), then the heap released and the library unloaded at exit.
//   vmheap_log_make_log [PAIRS]
#include <cstdio>
#include <cstdlib>

#include "vmheap.h"

int main(int argc, char** argv) {
    const long pairs = argc > 1 ? std::atol(argv[1]) : 2000000;
    unsigned long heap = INVALID_HANDLE;
    int size = 1 << 20;
    if (HeapCreate(&heap, size) != 1) {
        std::fprintf(stderr, "vmheap_log_make_log: no heap\n");
        return 1;
    }
    for (long i = 0; i < pairs; ++i) {
        void* block = HeapAlloc(heap, 100 + static_cast<unsigned long>(i % 7) * 64);
        HeapFree(heap, &block);
    }
    HeapRelease(&heap);
    return 0;
}
