// One mapping of this process, as /proc/self/maps lists it, found with
// system calls alone so that the fault handler may ask (posix_maps.cpp).
// Only the POSIX backend includes this.
#pragma once

#include <cstdint>

namespace vmheap::platform {

struct Mapping {
    std::uintptr_t floor;      // the end of the mapping below it (0: none); [floor, low) was unmapped
    std::uintptr_t low, high;  // the mapping: [low, high)
    bool writable;
};

// The mapping that holds `address`; false when none does, or when the list
// cannot be read (no /proc). Async-signal-safe; costs one open and a few
// reads of the list, so it is for the fault path's rare cases.
bool find_mapping(std::uintptr_t address, Mapping* mapping);

}  // namespace vmheap::platform
