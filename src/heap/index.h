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
//   ones just before and after it by address, and each stretch the one
//   before it on the free list, so that a free finds the stretches it
//   merges with, and a stretch taken whole its predecessor, without a
//   descent.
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

namespace vmheap::heap_index {

// Whether the index answers for each heap of the pool, at the heap's
// position: read on every call, so kept apart for the check to inline.
extern bool g_in_use[kHeapRecords];

// --- a node: the words the index keeps for one record -------------------------
constexpr std::uint32_t kNone = 0xFFFFFFFFu;  // no node
// A wide node's left link while its record is a block in use: no node has
// this number.
constexpr std::uint32_t kInUse = 0xFFFFFFFEu;

struct Node {
    std::uint32_t left, right;  // in the tree by address: free stretches, or blocks in use
    std::uint32_t size_left;    // in the tree by (size, address); a block's back link
    std::uint32_t size_right;   // ...; a block's next in its hash chain
};

// What a wide node holds after its Node (a bucket of the hash table follows).
struct Links {
    std::uint32_t before;  // the block or stretch just before by address; kNone at the base
    std::uint32_t after;   // the one just after; kNone at the data region's end
    std::uint32_t up;      // a stretch's parent in the tree by address; kNone at the root
};

// Wide nodes where a record has room for a node, its links and a bucket.
constexpr bool kWide = sizeof(USEDMEMORY) >= sizeof(Node) + sizeof(Links) + sizeof(std::uint32_t);
static_assert(sizeof(Node) <= sizeof(USEDMEMORY), "a node never needs more memory than its record");

// The node of a carved record, and its links (wide nodes only), for the
// tests that break one on purpose.
Node& node_of(const HEAPMEMORY& heap, const USEDMEMORY* record);
Links& links_of(const HEAPMEMORY& heap, const USEDMEMORY* record);

// The fields of the bin that holds stretches of `size` bytes, valid while it
// holds one, for the same tests: its list's head or treap's root, its count
// of stretches, and whether it is a treap.
struct BinFields {
    std::uint32_t& root;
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
bool free_size_stays(const HEAPMEMORY& heap, const USEDMEMORY* stretch, unsigned long size);
void free_size_insert(HEAPMEMORY& heap, USEDMEMORY* stretch);
// `block`, on no list yet, now covers the front of what `stretch` covered.
void carved_before(HEAPMEMORY& heap, USEDMEMORY* stretch, USEDMEMORY* block);
// `record`'s bytes now belong to the block or stretch just before or after
// it by address, and the record leaves the data region's tiling.
void swallowed(HEAPMEMORY& heap, USEDMEMORY* record);
// `record` is about to become the used list's head.
void used_push(HEAPMEMORY& heap, USEDMEMORY* record);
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
USEDMEMORY* used_before(const HEAPMEMORY& heap, const USEDMEMORY* block);

// nullptr when the index (in use) and the heap's lists agree: every stretch
// in the tree by address and in its bin once, every block in the used tree
// or hash once, each under its own key; each bin counting its stretches and
// a list or a treap as its count allows; and every back link and neighbour
// link right. The lists must be sound already.
// `scratch` holds one bit per record the list region can hold, overwritten.
const char* disagreement(const HEAPMEMORY& heap, std::uint64_t* scratch);

}  // namespace vmheap::heap_index
