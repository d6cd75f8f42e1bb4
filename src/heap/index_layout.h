// The index's records: the words of a node, the record each heap's index
// keeps (roots, bins, the hash table's size), and the arithmetic from a
// record to its node, its bucket and its key. Shared by the index itself and
// by the small calls that index.h defines inline for the heap code; nothing
// else reads them.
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

// A node is as wide as a record: node n lies at record n's offset.
constexpr std::size_t kNodeBytes = sizeof(USEDMEMORY);
constexpr std::size_t kLinksAt = sizeof(Node), kBucketAt = sizeof(Node) + sizeof(Links);
constexpr bool kHashUsed = kWide;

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

struct Index {
    char* nodes;                                     // base of the reservation; NULL when none
    std::size_t reserved_bytes;                      // as asked of the platform
    std::size_t committed;                           // bytes committed from the base
    char* records;                                   // base of the list region
    std::uint32_t free_by_address, used_by_address;  // roots
    std::uint32_t hash_level, hash_split;            // buckets: (1 << hash_level) + hash_split
    std::uint64_t bin_summary;                       // bit w: bin_bits[w] is not 0
    std::uint64_t bin_bits[kBinWords];               // bit b: bin b holds a stretch
    Bin bins[kBins];
    // The link that held the last best fit, while no bin has changed since
    // (a split or a take follows each choice at once); NULL otherwise.
    std::uint32_t* fit_link;
    // The link of its hash chain that held the last block found by address,
    // while no chain has changed since (HeapFree takes off at once the block
    // it finds); NULL otherwise.
    std::uint32_t* found_link;
};

// One per record of the heap pool, at the same position; g_in_use beside it.
extern Index g_indexes[kHeapRecords];

inline std::size_t position(const HEAPMEMORY& heap) {
    return static_cast<std::size_t>(&heap - g_state.heapBase);
}
inline Index& index_of(const HEAPMEMORY& heap) { return g_indexes[position(heap)]; }

inline char* node_bytes(const Index& x, std::uint32_t n) { return x.nodes + std::size_t{n} * kNodeBytes; }
inline Node& node(const Index& x, std::uint32_t n) { return *reinterpret_cast<Node*>(node_bytes(x, n)); }
// Wide nodes only: node n's links, and bucket n of the hash table.
inline Links& links(const Index& x, std::uint32_t n) {
    return *reinterpret_cast<Links*>(node_bytes(x, n) + kLinksAt);
}
inline std::uint32_t& bucket(const Index& x, std::uint32_t b) {
    return *reinterpret_cast<std::uint32_t*>(node_bytes(x, b) + kBucketAt);
}

inline std::uint32_t number(const Index& x, const USEDMEMORY* record) {
    return static_cast<std::uint32_t>((reinterpret_cast<const char*>(record) - x.records) / kNodeBytes);
}
inline USEDMEMORY* record(const Index& x, std::uint32_t n) {
    return n == kNone ? nullptr : reinterpret_cast<USEDMEMORY*>(x.records + std::size_t{n} * kNodeBytes);
}
// Node n's record; n is never kNone.
inline USEDMEMORY* record_at(const Index& x, std::uint32_t n) {
    return reinterpret_cast<USEDMEMORY*>(x.records + std::size_t{n} * kNodeBytes);
}
inline std::uintptr_t address(const Index& x, std::uint32_t n) {
    return reinterpret_cast<std::uintptr_t>(record_at(x, n)->address);
}

// A mix of the block's granule number: consecutive blocks spread over the
// buckets.
inline std::uint32_t hash_of(std::uintptr_t address) {
    std::uint64_t h = address >> 5;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return static_cast<std::uint32_t>(h);
}

inline std::uint32_t bucket_count(const Index& x) { return (1u << x.hash_level) + x.hash_split; }

inline std::uint32_t bucket_of(const Index& x, std::uintptr_t address) {
    const std::uint32_t h = hash_of(address);
    const std::uint32_t b = h & ((1u << x.hash_level) - 1);
    return b < x.hash_split ? h & ((2u << x.hash_level) - 1) : b;
}

}  // namespace vmheap::heap_index
