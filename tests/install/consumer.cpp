#include "vmheap.h"

int main() {
    unsigned long region = INVALID_HANDLE;
    int size = 2 * 4096;
    char* base = static_cast<char*>(VirtualReserve(&region, size));
    if (base == nullptr) return 1;
    {
        GuardedSection guard(region);
        base[4096] = 1;
    }
    VirtualRelease(&region);
    return region == INVALID_HANDLE ? 0 : 2;
}
