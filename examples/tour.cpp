// A tour of vmheap: the library loads with the program, so its log is
// already open in the current directory when main starts.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "vmheap.h"

namespace {

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

void handles() {
    std::printf("== Handles: taken lowest first, given back at once\n");
    unsigned long a = INVALID_HANDLE, b = INVALID_HANDLE, c = INVALID_HANDLE;
    int size = 100;  // below one page: one whole page is reserved and committed
    VirtualReserve(&a, size);
    VirtualReserve(&b, size);
    VirtualReserve(&c, size);
    std::printf("three regions under handles %lu, %lu, %lu\n", a, b, c);
    VirtualRelease(&b);
    std::printf("handle 1 given back; the variable now holds %ld\n", static_cast<long>(b));
    VirtualReserve(&b, size);
    std::printf("the next region takes the lowest free handle again: %lu\n", b);
    VirtualRelease(&a);
    VirtualRelease(&b);
    VirtualRelease(&c);
}

void regions() {
    std::printf("== A 1 GiB region that commits on first touch\n");
    unsigned long region = INVALID_HANDLE;
    int size = 1 << 30;
    const long before = resident_kib();
    auto* base = static_cast<char*>(VirtualReserve(&region, size));
    if (base == nullptr) {
        std::printf("reservation refused\n");
        return;
    }
    {
        GuardedSection guard(region);  // faults inside region commit their page
        // Eight pages spread over what was granted, which may be less than asked.
        for (int i = 1; i <= 8; ++i) base[static_cast<long>(size / 9) * i] = static_cast<char>(i);
    }
    const long after = resident_kib();
    std::printf("handle %lu, %d bytes reserved at %p; 8 pages touched\n", region, size,
                static_cast<void*>(base));
    std::printf("resident size grew by %ld KiB (the region is %d KiB)\n", after - before, size / 1024);
    VirtualRelease(&region);
    std::printf("released; the handle variable now holds %ld\n", static_cast<long>(region));
}

void copies() {
    std::printf("== MMX block copy: align the destination, then 32-byte steps\n");
    alignas(32) char text[] = "The lead-in aligns the destination; the tail moves what is left.";
    alignas(32) char copy[96] = {};
    const int n = static_cast<int>(sizeof text);
    const int copied = mmx_CopyMemory(copy + 5, text, n);  // 27 byte moves, one 32-byte step, 6 bytes
    std::printf("mmx_CopyMemory(copy + 5, text, %d) answered %d: \"%s\"\n", n, copied, copy + 5);
    std::printf("with a null source it answers %d and moves nothing\n", mmx_CopyMemory(copy, nullptr, n));
}

void heaps() {
    std::printf("== A heap: best fit in 32-byte granules, merging on free\n");
    unsigned long heap = INVALID_HANDLE;
    int size = 16384;  // its list region, a quarter of that, holds the block records
    if (HeapCreate(&heap, size) == 0) {
        std::printf("heap refused\n");
        return;
    }
    void* a = HeapAlloc(heap, 100);  // raised to 128
    void* b = HeapAlloc(heap, 100);
    auto* c = static_cast<char*>(HeapAlloc(heap, 8192));
    c[8191] = 1;  // every page of a block is committed before it is handed out
    std::printf("heap %lu: blocks at %p, %p, %p\nwalk, newest first:", heap, a, b, static_cast<void*>(c));
    for (const USEDMEMORY* r = GetMemoryListHead(heap); r != nullptr; r = GetMemoryListNext(heap)) {
        std::printf(" %lu bytes at %p;", r->size, r->address);
    }
    HeapFree(heap, &b);  // a free stretch of its own, between two blocks in use
    HeapFree(heap, &a);  // merges with it
    std::printf("\nfreed two; their variables now hold %p and %p\n", a, b);
    void* big = HeapAlloc(heap, 20000);
    std::printf("20000 bytes fit nowhere: %p, last error %lu\n", big, GetZentError(heap));
    HeapReset(heap);
    const void* head = GetMemoryListHead(heap);
    std::printf("reset: the walk starts at %p, the last error is %lu\n", head, GetZentError(heap));
    HeapRelease(&heap);
    std::printf("released; the handle variable now holds %ld\n", static_cast<long>(heap));
}

}  // namespace

int main() {
    std::printf("vmheap tour: every change of state goes to ./mem.log\n");
    handles();
    regions();
    heaps();
    copies();
    return 0;
}
