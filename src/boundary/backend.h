// What every platform backend shares; only the backends include this.
#pragma once

#include <cstddef>

#include "boundary/platform.h"

namespace vmheap::platform {

// Asks the test seam whether the memory call about to be made is to fail.
bool seam_fails(Op op, std::size_t bytes);

inline std::size_t round_to_pages(std::size_t bytes) {
    const std::size_t page = page_size();
    return (bytes + page - 1) & ~(page - 1);
}

// pages_committed answered a page at a time.
inline bool each_page_committed(const void* page, std::size_t bytes) {
    const char* const first = static_cast<const char*>(page);
    for (std::size_t offset = 0; offset < bytes; offset += page_size()) {
        if (!is_committed(first + offset)) return false;
    }
    return true;
}

// A reservation is followed by one page that is never committed, so an
// access just past it faults instead of landing in a neighbouring mapping
// (on Windows, an allocation that starts at the next 64 KiB boundary).
inline std::size_t reservation_span(std::size_t bytes) { return round_to_pages(bytes) + page_size(); }

}  // namespace vmheap::platform
