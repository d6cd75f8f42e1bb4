#include "vmheap.h"

namespace {

// A filter of the program's own, written with vmheap.h alone: it declines
// every fault, so the section around it takes them.
int offered = 0;
int decline(void*, _EXCEPTION_POINTERS*) {
    ++offered;
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

int main() {
    unsigned long region = INVALID_HANDLE;
    int size = 2 * 4096;
    char* base = static_cast<char*>(VirtualReserve(&region, size));
    if (base == nullptr) return 1;
    {
        GuardedSection guard(region);
        GuardedSection inner(&decline, nullptr);
        base[4096] = 1;
    }
    VirtualRelease(&region);
    if (offered != 1) return 3;
    return region == INVALID_HANDLE ? 0 : 2;
}
