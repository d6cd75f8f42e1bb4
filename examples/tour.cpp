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
        for (int i = 1; i <= 8; ++i) base[static_cast<long>(i) * 97 * 1024 * 1024] = static_cast<char>(i);
    }
    const long after = resident_kib();
    std::printf("handle %lu, %d bytes reserved at %p; 8 pages touched\n", region, size, static_cast<void*>(base));
    std::printf("resident size grew by %ld KiB (the region is 1048576 KiB)\n", after - before);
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

}  // namespace

int main() {
    std::printf("vmheap tour: every change of state goes to ./mem.log\n");
    handles();
    regions();
    copies();
    return 0;
}
