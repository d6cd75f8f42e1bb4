// The index's records: the node it keeps for each record of the list region,
// the record each heap's index keeps (the bases of its reservation's parts,
// how much of each is committed, the bitmap's upper levels and the bins),
// and the arithmetic from a record to its number and from an address to its
// granule. Shared by the index itself and by the small calls that index.h
// defines inline for the heap code; nothing else reads them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/records.h"
#include "core/state.h"

namespace vmheap::heap_index {

struct Index;
// The index of each heap of the pool, at the heap's position, while it
// answers for the heap; NULL otherwise. Read on every change, so kept apart
// for the check to inline: one load answers both whether and where.
extern Index* g_active[kHeapRecords];

constexpr std::uint32_t kNone = 0xFFFFFFFFu;  // no node

// What a carved record describes, as its node says: kept so that a map
// entry is believed only when the record it names agrees.
enum State : std::uint32_t { kSpare = 0, kUsed = 1, kFree = 2 };

// The node of one record: 16 bytes whatever a record's width.
struct Node {
    std::uint32_t state;       // a State
    std::uint32_t back;        // the record before on its list, used or free; kNone at the head
    std::uint32_t size_left;   // a stretch's links in its bin: the one before in a list,
    std::uint32_t size_right;  // the one after; the two children in a treap
};
static_assert(sizeof(Node) == 16, "a node is 16 bytes in both layouts");

// How records are numbered: record n lies n strides from the list region's
// base, and node n is the nth of the node array. The stride is a record's
// width (16 bytes on 32-bit builds, 32 on 64-bit ones); a 64-bit build for
// tests may number its records by 16-byte strides instead, every other
// number unused, so that the 32-bit layout's arithmetic and its node pages
// (one per list page) run where the rest of the tests do.
template <std::size_t Stride>
struct RecordLayout {
    static_assert(Stride >= 16 && (Stride & (Stride - 1)) == 0, "a power of two, at least a node");
    static_assert(sizeof(USEDMEMORY) % Stride == 0, "a record starts on a stride");
    static constexpr std::size_t kStride = Stride;
    static constexpr unsigned kShift = Stride == 16 ? 4 : Stride == 32 ? 5 : 6;
    static_assert(std::size_t{1} << kShift == Stride, "the shift is the stride's");
};
#if defined(VMHEAP_INDEX_STRIDE)
using Layout = RecordLayout<VMHEAP_INDEX_STRIDE>;
#else
using Layout = RecordLayout<sizeof(USEDMEMORY)>;
#endif
// Node bytes never exceed the bytes of the records they stand for.
static_assert(sizeof(Node) <= Layout::kStride, "node pages never outnumber list pages");

// --- bins -----------------------------------------------------------------------
constexpr unsigned kLargeBin = 1024;  // 32 KiB and more
// A bin below the last holds few stretches, most often all of one size
// (only the data region's last stretch is off a granule). There a list in
// (size, address) order, linked both ways through the size links, costs
// less than a treap: best fit takes its head and an erase unlinks in place.
// A list that would grow past kListMost becomes a treap, and a treap that
// shrinks to kListFew a list again; the gap keeps a bin from switching at
// every change. The last bin, of sizes far apart, is always a treap.
constexpr std::uint32_t kListMost = 256, kListFew = 96;
// A list of more than kListShort stretches is asked for its tail first,
// then walked from its head and along the free list in step (index.cpp).
constexpr std::uint32_t kListShort = 16;
constexpr unsigned kBins = kLargeBin + 1;
constexpr unsigned kBinWords = (kBins + 63) / 64;
static_assert(kBinWords <= 64, "one summary word covers the bin words");

inline unsigned bin_of(unsigned long size) {
    return size >= kLargeBin * 32ul ? kLargeBin : static_cast<unsigned>(size / 32);
}

// One bin's fields, side by side: a change reads them all. A bin below the
// last is a list while `tree` is false, `root` its head and `last` its
// tail, linked both ways through the size links; else a treap at `root`,
// `last` kNone. The last bin is always a treap. A bin that holds no stretch
// is an empty list (the last bin an empty treap).
struct Bin {
    std::uint32_t root;
    std::uint32_t last;
    std::uint32_t count;  // stretches in the bin
    bool tree;
};

// --- the bitmap of free-stretch starts ------------------------------------------
// Bit g of level 0 is set while a free stretch begins at granule g; bit w of
// level l + 1 while word w of level l is not 0. A word of level 0 is live
// while its bit one level up is set, and a live word is never 0; a dead
// word's contents mean nothing, and it is written afresh when it comes to
// life. Emptying the bitmap is thus clearing its upper levels, a 4,096th of
// level 0. The data region has at most 2^26 granules (2 GB): level 0 then
// has 2^20 words, level 1 2^14, level 2 256 and level 3 four.
constexpr unsigned kLevels = 4;
constexpr std::size_t kMostGranules = std::size_t{1} << 26;
constexpr std::size_t kLevel2Words = kMostGranules >> 18, kLevel3Words = kMostGranules >> 24;

// --- the index of one heap --------------------------------------------------------
// One reservation of the platform's holds, each part on pages of its own and
// committed from its start up as far as it has been written:
// - the nodes, one per record number the list region can hold;
// - the map, a 32-bit record number per granule of the data region: at the
//   first granule of every block and free stretch, the record describing
//   it, and at the last granule of every free stretch that does not end at
//   the data region's end, the stretch's record too. Other entries are
//   stale, and every answer read from the map is checked against the record
//   it names (its state, address and size), so that HeapReset leaves it be;
// - the bitmap's levels 0 and 1.
// Levels 2 and 3, a few words, are kept here.
// Each heap's index starts a cache line of its own: a call writes fit_link
// and the bins, and a neighbour's index on the same line would make calls
// on different heaps, on different threads, slow each other down.
struct alignas(64) Index {
    char* reservation;           // base; NULL when none
    std::size_t reserved_bytes;  // as asked of the platform
    char* records;               // base of the list region
    std::uintptr_t data;         // base of the data region
    std::uintptr_t data_end;     // its recorded end
    Node* nodes;
    std::uint32_t* map;
    std::uint64_t* level0;
    std::uint64_t* level1;
    // Elements of each part committed from its start: nodes, map entries,
    // level 0 words, level 1 words.
    std::size_t nodes_ready, map_ready, level0_ready, level1_ready;
    std::size_t committed;  // bytes committed, all parts together
    std::uint64_t level2[kLevel2Words];
    std::uint64_t level3[kLevel3Words];
    std::uint64_t bin_summary;          // bit w: bin_bits[w] is not 0
    std::uint64_t bin_bits[kBinWords];  // bit b: bin b holds a stretch
    Bin bins[kBins];
    // The link that held the last best fit (a list's head: its bin's root),
    // while no bin has changed since (a split or a take follows each choice
    // at once); NULL otherwise.
    std::uint32_t* fit_link;
};

// One per record of the heap pool, at the same position; g_active beside it.
extern Index g_indexes[kHeapRecords];

inline std::size_t position(const HEAPMEMORY& heap) {
    return static_cast<std::size_t>(&heap - g_state.heapBase);
}
inline Index& index_of(const HEAPMEMORY& heap) { return g_indexes[position(heap)]; }

inline Node& node(const Index& x, std::uint32_t n) { return x.nodes[n]; }

// The node of a carved record, straight from its address: record n lies n
// strides from the base and its node n * 16 bytes from the nodes' base, so
// a record's offset divided by stride / 16 is its node's.
inline Node& node_for(const Index& x, const USEDMEMORY* record) {
    const auto offset = static_cast<std::size_t>(reinterpret_cast<const char*>(record) - x.records);
    return *reinterpret_cast<Node*>(reinterpret_cast<char*>(x.nodes) + (offset >> (Layout::kShift - 4)));
}
static_assert(sizeof(Node) == 16 && Layout::kShift >= 4, "node_for divides by stride / 16");

inline std::uint32_t number(const Index& x, const USEDMEMORY* record) {
    return static_cast<std::uint32_t>(
        static_cast<std::size_t>(reinterpret_cast<const char*>(record) - x.records) >> Layout::kShift);
}
inline USEDMEMORY* record(const Index& x, std::uint32_t n) {
    return n == kNone ? nullptr
                      : reinterpret_cast<USEDMEMORY*>(x.records + (std::size_t{n} << Layout::kShift));
}
// Node n's record; n is never kNone.
inline USEDMEMORY* record_at(const Index& x, std::uint32_t n) {
    return reinterpret_cast<USEDMEMORY*>(x.records + (std::size_t{n} << Layout::kShift));
}
inline std::uintptr_t address(const Index& x, std::uint32_t n) {
    return reinterpret_cast<std::uintptr_t>(record_at(x, n)->address);
}
// The granule of an address of the data region.
inline std::uint32_t granule(const Index& x, std::uintptr_t at) {
    return static_cast<std::uint32_t>((at - x.data) >> 5);
}
// Record numbers below this are carved.
inline std::uint32_t carved_numbers(const HEAPMEMORY& heap) {
    return static_cast<std::uint32_t>(heap.listUsed >> Layout::kShift);
}

}  // namespace vmheap::heap_index
