// The index of one heap, over the records of its list region, so that best
// fit, the block at an address and a free stretch's place are found in
// logarithmic time (or constant, for the block) instead of by a walk.
//
// - free stretches by address (a balanced tree), and by size in bins of
//   one granule's width (a bitmap of the bins, each a sorted list while it
//   holds few stretches, a balanced tree while it holds many);
// - blocks in use by address (a hash table where records are wide enough,
//   a balanced tree elsewhere), each with a back link to the record before
//   it on the used list (the used list itself is linked one way only);
// - where records are wide enough, each block and stretch also links the
//   ones just before and after it by address, and each stretch its parent
//   in the tree by address, so that a free finds the stretches it merges
//   with, and a stretch taken whole its predecessor, without a descent from
//   the root.
//
// The index never decides anything the walks would not: every answer equals
// the walk's, and the lists stay the truth. It lives in one reservation of
// its own per heap, taken through the platform layer (no handle, no log
// line), one node per record the list region can hold, committed a page at
// a time as records are carved: index page i holds what list page i's
// records need, so the index never holds more committed bytes than the list
// region. When that memory
// cannot be had or committed the index goes out of use and the heap keeps
// to the walks, with the same results, until HeapReset arms it again.
//
// The free-list module keeps it up to date: it tells the index of a change
// while the record's fields still hold the keys the index filed it under.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/records.h"
#include "core/state.h"
#include "heap/index_layout.h"

namespace vmheap::heap_index {

// The node of a carved record, and its links (wide nodes only), for the
// tests that break one on purpose.
Node& node_of(const HEAPMEMORY& heap, const USEDMEMORY* record);
Links& links_of(const HEAPMEMORY& heap, const USEDMEMORY* record);

// The fields of the bin that holds stretches of `size` bytes, for the same
// tests: its list's head or treap's root, its list's tail, its count of
// stretches, and whether it is a treap.
struct BinFields {
    std::uint32_t& root;
    std::uint32_t& last;
    std::uint32_t& count;
    bool& tree;
};
BinFields bin_fields(const HEAPMEMORY& heap, unsigned long size);

// Takes the reservation for a heap whose regions exist. Out of use when the
// platform refuses it or its first page.
void create(HEAPMEMORY& heap);
// Gives the reservation back.
void release(HEAPMEMORY& heap);
// Empties the index down to the one stretch `first`, in constant time, and
// puts it back in use when it has its memory.
void reset(HEAPMEMORY& heap, USEDMEMORY* first);
// A record was just carved from the list region: commits its node's page
// when needed, or puts the index out of use when the platform refuses.
void carved(HEAPMEMORY& heap, const USEDMEMORY* record);

// True while the index answers for the heap.
inline bool in_use(const HEAPMEMORY& heap) { return g_in_use[&heap - g_state.heapBase]; }
// True while the heap holds a reservation for its index.
bool reserved(const HEAPMEMORY& heap);
// Bytes of the index's reservation committed so far.
std::size_t committed_bytes(const HEAPMEMORY& heap);

// --- changes (only while in use) ----------------------------------------------
// `stretch` is about to join the free list by address; answers the stretch
// it follows there (NULL: it becomes the head).
USEDMEMORY* free_insert(HEAPMEMORY& heap, USEDMEMORY* stretch);
// `stretch` is about to leave the free list.
void free_erase(HEAPMEMORY& heap, USEDMEMORY* stretch);
// Before and after a change of a stretch's size (its address's order among
// the stretches never changes).
void free_size_erase(HEAPMEMORY& heap, USEDMEMORY* stretch);
// True when `stretch` may take `size` bytes and keep its place by size
// without the two calls around: it is alone in its bin and stays in it (one
// stretch is in order under any key). The data region's last stretch,
// alone among the largest sizes, most often is.
inline bool free_size_stays(const HEAPMEMORY& heap, const USEDMEMORY* stretch, unsigned long size) {
    const Index& x = index_of(heap);
    const unsigned bin = bin_of(stretch->size);
    return bin_of(size) == bin && x.bins[bin].count == 1;
}
void free_size_insert(HEAPMEMORY& heap, USEDMEMORY* stretch);
// `block`, on no list yet, now covers the front of what `stretch` covered.
inline void carved_before(HEAPMEMORY& heap, USEDMEMORY* stretch, USEDMEMORY* block) {
    if constexpr (kWide) {
        Index& x = index_of(heap);
        const std::uint32_t s = number(x, stretch), b = number(x, block);
        Links& at = links(x, s);
        links(x, b).before = at.before;
        links(x, b).after = s;
        if (at.before != kNone) links(x, at.before).after = b;
        at.before = b;
    }
}
// `gone`'s bytes now belong to the block or stretch just before or after
// it by address, and its record leaves the data region's tiling.
inline void swallowed(HEAPMEMORY& heap, USEDMEMORY* gone) {
    if constexpr (kWide) {
        Index& x = index_of(heap);
        const Links& at = links(x, number(x, gone));
        if (at.before != kNone) links(x, at.before).after = at.after;
        if (at.after != kNone) links(x, at.after).before = at.before;
    }
}
// Files node n, a block's, in the tree of blocks in use (narrow nodes only).
void used_tree_insert(Index& x, std::uint32_t n);
// `block` is about to become the used list's head.
inline void used_push(HEAPMEMORY& heap, USEDMEMORY* block) {
    Index& x = index_of(heap);
    const std::uint32_t n = number(x, block);
    node(x, n).size_left = kNone;
    if (heap.usedList != nullptr) node(x, number(x, heap.usedList)).size_left = n;
    if constexpr (kHashUsed) {
        std::uint32_t& head = bucket(x, bucket_of(x, address(x, n)));
        node(x, n).size_right = head;
        head = n;
        x.found_link = nullptr;
        node(x, n).left = kInUse;
    } else {
        used_tree_insert(x, n);
    }
}
// `record` is about to leave the used list.
void used_erase(HEAPMEMORY& heap, USEDMEMORY* record);

// --- answers (only while in use) ----------------------------------------------
// The smallest stretch of at least `size` bytes, lowest address among
// equals; NULL when none.
USEDMEMORY* best_fit(const HEAPMEMORY& heap, unsigned long size);
// The free stretch that ends where `block` (off the used list, on no other)
// begins, and the one that begins where it ends; NULL where none.
void free_neighbours(const HEAPMEMORY& heap, const USEDMEMORY* block, USEDMEMORY*& before,
                     USEDMEMORY*& after);
// The stretch just before `stretch` on the free list; NULL at the head.
USEDMEMORY* free_before(const HEAPMEMORY& heap, const USEDMEMORY* stretch);
// The block in use that begins at `address`, or NULL.
USEDMEMORY* used_at(const HEAPMEMORY& heap, const void* address);
// The record before `block` on the used list; NULL at the head.
inline USEDMEMORY* used_before(const HEAPMEMORY& heap, const USEDMEMORY* block) {
    const Index& x = index_of(heap);
    return record(x, node(x, number(x, block)).size_left);
}

// nullptr when the index (in use) and the heap's lists agree: every stretch
// in the tree by address and in its bin once, every block in the used tree
// or hash once, each under its own key; each bin counting its stretches and
// a list or a treap as its count allows; and every back link and neighbour
// link right. The lists must be sound already.
// `scratch` holds one bit per record the list region can hold, overwritten.
const char* disagreement(const HEAPMEMORY& heap, std::uint64_t* scratch);

}  // namespace vmheap::heap_index
