// The index of one heap, beside the records of its list region, so that best
// fit, the block at an address, the free stretches around a block and a
// stretch's place on the free list are found in a few steps instead of by a
// walk. It answers each question from a map or a bitmap:
//
// - the block at an address, and the free stretches just before and after
//   a block: the map, a record number per granule of the data region at the
//   first granule of every block and stretch and at the last granule of
//   every free stretch, each answer checked against the record it names;
// - a freed block's place on the free list: the bitmap of free-stretch
//   starts, one bit a granule in 64-way levels, asked for the highest set
//   bit below its address;
// - the record before a block on the used list, or before a stretch on the
//   free list: a back link in its node;
// - best fit: free stretches by size in bins of one granule's width (a
//   bitmap of the bins, each a sorted list while it holds few stretches, a
//   treap while it holds many), the last bin every size from 32 KiB up.
//
// The index never decides anything the walks would not: every answer equals
// the walk's, and the lists stay the truth. It lives in one reservation of
// its own per heap, taken through the platform layer (no handle, no log
// line), committed a page at a time as it is written. Nodes go with records
// carved; map entries and bitmap words with the granules of blocks and
// stretches, which lie below the highest byte any block has reached and so
// on data pages already committed. Its committed bytes are thus at most the
// list region's plus an eighth of the data region's (the map) and a 256th
// (the bitmap), each part rounded up to whole pages.
//
// When its reservation cannot be had (a 32-bit process short of address
// space, say) or a page of it cannot be committed, the index goes out of use
// and the heap keeps to the walks, with the same results, until HeapReset
// arms it again.
//
// The free-list module keeps it up to date: it tells the index of a change
// while the record's fields still hold the keys the index filed it under,
// or, for the map and the bitmap, once they hold the new ones (each call
// says which).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/records.h"
#include "core/state.h"
#include "heap/full_check.h"
#include "heap/index_layout.h"

namespace vmheap::heap_index {

// The node of a carved record, for the tests that break one on purpose.
Node& node_of(const HEAPMEMORY& heap, const USEDMEMORY* record);
// The map entry at the granule of `at`, and word `word` of the bitmap's
// level `level` (0 to 3), for the same tests.
std::uint32_t& map_at(const HEAPMEMORY& heap, const void* at);
std::uint64_t& bitmap_word(const HEAPMEMORY& heap, unsigned level, std::size_t word);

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

// Takes the reservation for a heap whose regions exist and commits the
// first page of each part. Out of use when the platform refuses any.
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
inline bool in_use(const HEAPMEMORY& heap) { return g_active[&heap - g_state.heapBase] != nullptr; }
// The heap's index while it answers for the heap, else NULL. The free-list
// module asks once per change and hands the answer to every call below, so
// that the heap's position in the pool is worked out once.
inline Index* active(const HEAPMEMORY& heap) { return g_active[position(heap)]; }
// True while the heap holds a reservation for its index.
bool reserved(const HEAPMEMORY& heap);
// Bytes of the index's reservation committed so far.
std::size_t committed_bytes(const HEAPMEMORY& heap);

// --- changes (only while in use; `x` is the heap's index) ---------------------
// `stretch`, its fields set, is about to join the free list by address,
// touching no other stretch; answers the stretch it follows there (NULL: it
// becomes the head), and sets `after` to the one it comes before (NULL: it
// becomes the last).
USEDMEMORY* free_insert(Index& x, const HEAPMEMORY& heap, USEDMEMORY* stretch, USEDMEMORY*& after);
// `stretch` is about to leave the free list, whole or swallowed by the
// stretch before it.
void free_erase(Index& x, USEDMEMORY* stretch);
// The same for the last best fit, leaving whole, its place on the list not
// yet known: answers the stretch before it there (NULL: it was the head).
// One call, so that an allocation taking a stretch whole reads its node
// once, and its bin is the one the choice found.
USEDMEMORY* free_take(Index& x, USEDMEMORY* stretch);
// Before and after a change of a stretch's size (its address's order among
// the stretches never changes).
void free_size_erase(Index& x, USEDMEMORY* stretch);
// True when `stretch` may take `size` bytes and keep its place by size
// without the two calls around: it is alone in its bin and stays in it (one
// stretch is in order under any key). The data region's last stretch,
// alone among the largest sizes, most often is.
inline bool free_size_stays(const Index& x, const USEDMEMORY* stretch, unsigned long size) {
    const unsigned bin = bin_of(stretch->size);
    return bin_of(size) == bin && x.bins[bin].count == 1;
}
void free_size_insert(Index& x, USEDMEMORY* stretch);
// `block`, on no list yet, now covers the front of what `stretch` covered;
// `stretch` holds its new address.
void carved_before(Index& x, USEDMEMORY* stretch, USEDMEMORY* block);
// `stretch` has just grown at its end.
void grew_back(Index& x, USEDMEMORY* stretch);
// `stretch` has just grown or shrunk at its front (its end stays); it began
// at `old_start` before.
void grew_front(Index& x, USEDMEMORY* stretch, const void* old_start);
// `piece`, on no list yet, now begins where a block in use ended before
// (a block that shrank): the map names it at its first granule.
void began(Index& x, const USEDMEMORY* piece);
// `gone`'s bytes now belong to a stretch just before or after it, and its
// record describes nothing.
inline void swallowed(Index& x, USEDMEMORY* gone) { node_for(x, gone).state = kSpare; }
// `block` is about to become the used list's head.
inline void used_push(Index& x, const HEAPMEMORY& heap, USEDMEMORY* block) {
    const std::uint32_t n = number(x, block);
    Node& at = node(x, n);
    expect(n < carved_numbers(heap) && at.state != kUsed, "a block joins the used list once");
    at.state = kUsed;
    at.back = kNone;
    if (heap.usedList != nullptr) node_for(x, heap.usedList).back = n;
}
// `block` is about to leave the used list.
inline void used_erase(Index& x, USEDMEMORY* block) {
    const Node& at = node_for(x, block);
    expect(at.state == kUsed, "a block leaves the used list only from it");
    if (block->next != nullptr) node_for(x, block->next).back = at.back;
}

// --- answers (only while in use) ----------------------------------------------
// The smallest stretch of at least `size` bytes, lowest address among
// equals; NULL when none.
USEDMEMORY* best_fit(Index& x, unsigned long size);
// The free stretch that ends where `block` (off the used list, on no other)
// begins, and the one that begins where it ends; NULL where none.
void free_neighbours(const Index& x, const HEAPMEMORY& heap, const USEDMEMORY* block, USEDMEMORY*& before,
                     USEDMEMORY*& after);
// The stretch just before `stretch` on the free list; NULL at the head.
inline USEDMEMORY* free_before(const Index& x, const USEDMEMORY* stretch) {
    return record(x, node_for(x, stretch).back);
}
// The block in use that begins at `address`, or NULL.
USEDMEMORY* used_at(const Index& x, const HEAPMEMORY& heap, const void* address);
// The record before `block` on the used list; NULL at the head.
inline USEDMEMORY* used_before(const Index& x, const USEDMEMORY* block) {
    return record(x, node_for(x, block).back);
}

// The same changes on the heap's own index, for the tests that break the
// index on purpose through them. Out of line: they run the library's code
// as it was built, the full-check build's preconditions included.
USEDMEMORY* free_insert(HEAPMEMORY& heap, USEDMEMORY* stretch);
void free_erase(HEAPMEMORY& heap, USEDMEMORY* stretch);
void free_size_erase(HEAPMEMORY& heap, USEDMEMORY* stretch);
void free_size_insert(HEAPMEMORY& heap, USEDMEMORY* stretch);
void used_push(HEAPMEMORY& heap, USEDMEMORY* block);
void used_erase(HEAPMEMORY& heap, USEDMEMORY* block);

// nullptr when the index (in use) and the heap's lists agree: every carved
// record's state its list's; every block and stretch named in the map at
// its first granule, and every free stretch but the one at the data
// region's end at its last; the bitmap marking exactly the free stretches'
// starts, each of its live words and their marks one level up sound; every
// stretch in its bin once, each bin counting its stretches and a list or a
// treap as its count allows; every back link of both lists right; and the
// parts committed where they are written. The lists must be sound already.
// `scratch` holds one bit per record number the list region can hold,
// overwritten.
const char* disagreement(const HEAPMEMORY& heap, std::uint64_t* scratch);
// Words of scratch disagreement() needs for a list region of `list_bytes`.
std::size_t scratch_words(std::size_t list_bytes);

}  // namespace vmheap::heap_index
