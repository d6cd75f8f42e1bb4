// The index's bins: free stretches by size. Bin c holds the sizes from 32c to
// 32c + 31 (only the stretch at the data region's end can be off a granule),
// the last bin every size from 32 KiB up. A bit per bin says whether it
// holds any. A request of q granules below 32 KiB is thus best served by the
// smallest stretch of the first bin from q on that holds one; a larger
// request searches the last bin by size. A bin is a sorted list while it
// holds few stretches, a treap while it holds many (index_layout.h).
#pragma once

#include <cstdint>

#include "heap/index_layout.h"

namespace vmheap::heap_index {

// The order of a bin: by size, then by address. Keys are unique.
struct BySize {
    struct Key {
        unsigned long size;
        std::uintptr_t address;
    };
    static Key key(const Index& x, std::uint32_t n) {
        const USEDMEMORY* r = record_at(x, n);
        return {r->size, reinterpret_cast<std::uintptr_t>(r->address)};
    }
    static bool less(const Index& x, std::uint32_t a, Key b) {
        const USEDMEMORY* r = record_at(x, a);
        return r->size != b.size ? r->size < b.size : reinterpret_cast<std::uintptr_t>(r->address) < b.address;
    }
};

inline bool bin_holds(const Index& x, unsigned bin) { return (x.bin_bits[bin / 64] >> (bin % 64) & 1) != 0; }

// Every bin empty, at create.
void bins_empty(Index& x);
// Every bin that holds a stretch emptied, at reset: at most kBins, however
// many blocks the heap ever held.
void bins_clear(Index& x);
// `stretch` joins the bin of its size. `next`: the link that holds the
// stretch after it on the free list.
void bin_insert(Index& x, const USEDMEMORY* stretch, USEDMEMORY* const* next);
// `stretch` leaves the bin of its size, filed under the size it holds.
void bin_erase(Index& x, const USEDMEMORY* stretch);
// The smallest stretch of at least `size` bytes, lowest address among
// equals; NULL when none.
USEDMEMORY* bin_best_fit(Index& x, unsigned long size);

}  // namespace vmheap::heap_index
