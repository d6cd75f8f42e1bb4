// The index's bins: free stretches by size. Bin c holds the sizes from 32c to
// 32c + 31 (only the stretch at the data region's end can be off a granule),
// the last bin every size from 32 KiB up. A bit per bin says whether it
// holds any. A request of q granules below 32 KiB is thus best served by the
// smallest stretch of the first bin from q on that holds one; a larger
// request searches the last bin by size. A bin is a sorted list while it
// holds few stretches, a treap while it holds many (index_layout.h).
#pragma once

#include <cstdint>

#include "heap/full_check.h"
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
        return r->size != b.size ? r->size < b.size
                                 : reinterpret_cast<std::uintptr_t>(r->address) < b.address;
    }
};

inline bool bin_holds(const Index& x, unsigned bin) { return (x.bin_bits[bin / 64] >> (bin % 64) & 1) != 0; }

// Every bin empty, at create.
void bins_empty(Index& x);
// Every bin that holds a stretch emptied, at reset: at most kBins, however
// many blocks the heap ever held.
void bins_clear(Index& x);
// A treap's changes, and a bin turning from one kind into the other: out of
// line (index_bins.cpp). `n` joins the treap of `bin`, first turning its
// list into one when it is full; or leaves it, which turns back into a list
// when few stretches are left. The bin's count is already the new one.
void tree_insert(Index& x, unsigned bin, std::uint32_t n);
void tree_erase(Index& x, unsigned bin, std::uint32_t n);

// A bin that holds no stretch is empty already: marking it is all.
inline void bin_mark(Index& x, unsigned bin) {
    x.bin_bits[bin / 64] |= std::uint64_t{1} << (bin % 64);
    x.bin_summary |= std::uint64_t{1} << (bin / 64);
}

inline void bin_unmark(Index& x, unsigned bin) {
    x.bin_bits[bin / 64] &= ~(std::uint64_t{1} << (bin % 64));
    if (x.bin_bits[bin / 64] == 0) x.bin_summary &= ~(std::uint64_t{1} << (bin / 64));
}

// `n`, its stretch at address `key`, joins the list of bin `b`, which holds
// a stretch, at its place by (size, address): by address alone, as only
// the data region's last stretch can be off a granule, and it lies above
// every other. The list is first asked whether n goes last; if not, a
// short list is walked from its head. In a long one, n's successor in the
// bin is also the first stretch of the bin after n on the free list, from
// `*next` on (both walks meet the tail at the latest): the two go in step
// and the first to meet it ends both, so that a dense bin is served by the
// free list and a sparse one by its own list.
inline void list_insert(Index& x, Bin& b, unsigned bin, std::uint32_t n, std::uintptr_t key,
                        USEDMEMORY* const* next) {
    std::uint32_t before = kNone, after = b.root;
    if (address(x, b.last) < key) {
        before = b.last;
        after = kNone;
    } else if (b.count <= kListShort) {
        // The tail lies above n: the walk ends there at the latest.
        while (address(x, after) < key) {
            before = after;
            after = node(x, after).size_right;
        }
    } else {
        for (const USEDMEMORY* later = *next; address(x, after) < key; later = later->next) {
            if (bin_of(later->size) == bin) {
                after = number(x, later);
                break;
            }
            after = node(x, after).size_right;
        }
        before = node(x, after).size_left;
    }
    node(x, n).size_left = before;
    node(x, n).size_right = after;
    (before != kNone ? node(x, before).size_right : b.root) = n;
    (after != kNone ? node(x, after).size_left : b.last) = n;
}

inline void list_erase(Index& x, Bin& b, std::uint32_t n) {
    const Node& at = node(x, n);
    expect(at.size_left != kNone ? node(x, at.size_left).size_right == n : b.root == n,
           "a stretch leaves the bin list it is in");
    (at.size_left != kNone ? node(x, at.size_left).size_right : b.root) = at.size_right;
    (at.size_right != kNone ? node(x, at.size_right).size_left : b.last) = at.size_left;
}

// `stretch`, record number `n`, joins the bin of its size. `next`: the
// link that holds the stretch after it on the free list. The lists' paths
// are inline, in the index's own changes.
[[gnu::always_inline]] inline void bin_insert(Index& x, const USEDMEMORY* stretch, std::uint32_t n,
                                              USEDMEMORY* const* next) {
    expect(n == number(x, stretch), "a stretch is filed under its own number");
    const unsigned bin = bin_of(stretch->size);
    Bin& b = x.bins[bin];
    x.fit_link = nullptr;
    if (b.count == 0) {
        bin_mark(x, bin);
        if (bin != kLargeBin) {
            b.count = 1;
            b.root = b.last = n;
            node(x, n).size_left = node(x, n).size_right = kNone;
            return;
        }
    }
    if (b.tree || b.count == kListMost) {
        ++b.count;
        tree_insert(x, bin, n);
        return;
    }
    ++b.count;
    list_insert(x, b, bin, n, reinterpret_cast<std::uintptr_t>(stretch->address), next);
}

// `stretch` leaves the bin of its size, filed under the size it holds.
inline void bin_erase(Index& x, const USEDMEMORY* stretch) {
    const unsigned bin = bin_of(stretch->size);
    const std::uint32_t n = number(x, stretch);
    Bin& b = x.bins[bin];
    --b.count;
    if (b.tree) {
        tree_erase(x, bin, n);
    } else {
        list_erase(x, b, n);
    }
    x.fit_link = nullptr;
    if (b.count == 0) bin_unmark(x, bin);
}

// `stretch`, the last best fit, leaves the bin of its size. When that bin
// is a list (a bin below 32 KiB holding few stretches), the fit is its head
// and the link that held it, the bin's root, names the bin: the list loses
// its head, and neither the bin nor the stretch's place in it is looked for
// again. A treap's fit leaves as any stretch does.
inline void bin_erase_fit(Index& x, const USEDMEMORY* stretch) {
    const std::uintptr_t offset =
        reinterpret_cast<std::uintptr_t>(x.fit_link) - reinterpret_cast<std::uintptr_t>(&x.bins[0].root);
    const auto bin = static_cast<unsigned>(offset / sizeof(Bin));
    if (offset >= sizeof x.bins || x.bins[bin].tree) {
        bin_erase(x, stretch);
        return;
    }
    Bin& b = x.bins[bin];
    const std::uint32_t n = b.root;
    expect(record_at(x, n) == stretch && bin == bin_of(stretch->size),
           "the last best fit heads the list of its bin");
    const std::uint32_t after = node(x, n).size_right;
    b.root = after;
    x.fit_link = nullptr;
    if (--b.count != 0) {
        node(x, after).size_left = kNone;
    } else {
        b.last = kNone;
        bin_unmark(x, bin);
    }
}

// The smallest stretch of at least `size` bytes, lowest address among
// equals; NULL when none. A split or a take of it follows at once.
USEDMEMORY* bin_best_fit(Index& x, unsigned long size);

}  // namespace vmheap::heap_index
