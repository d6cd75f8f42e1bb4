// The index's trees are treaps: binary search trees whose shape is fixed by
// a priority drawn from each record's number by a hash, so that their depth
// is logarithmic in expectation whatever the order of the changes. Nodes are
// numbered like the records they stand for (record i of the list region is
// node i of the reservation) and link each other by number, four 32-bit
// words a node. Keys are never copied: they are read from the records.
//
// A record is on one list at a time, so one node serves every kind: a
// stretch uses both link pairs, a block in use the address pair and the back
// link, a spare record none.
//
// Free stretches by size are kept in bins, one treap each: bin c holds the
// sizes from 32c to 32c + 31 (only the stretch at the data region's end can
// be off a granule), the last bin every size from 32 KiB up. A bit per bin
// says whether it holds any. A request of q granules below 32 KiB is thus
// best served by the smallest stretch of the first bin from q on that holds
// one; a larger request searches the last bin by size.
#include "heap/index.h"

#include "boundary/platform.h"
#include "heap/heap.h"

namespace vmheap::heap_index {

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

struct Node {
    std::uint32_t left, right;  // in the tree by address: free stretches, or blocks in use
    std::uint32_t size_left;    // in the tree by (size, address); a block's back link
    std::uint32_t size_right;
};
static_assert(sizeof(Node) <= sizeof(USEDMEMORY), "a node never needs more memory than its record");

constexpr unsigned kLargeBin = 1024;  // 32 KiB and more
constexpr unsigned kBins = kLargeBin + 1;
constexpr unsigned kBinWords = (kBins + 63) / 64;
static_assert(kBinWords <= 64, "one summary word covers the bin words");

unsigned bin_of(unsigned long size) {
    return size >= kLargeBin * 32ul ? kLargeBin : static_cast<unsigned>(size / 32);
}

struct Index {
    Node* nodes;                 // base of the reservation; NULL when none
    std::size_t reserved_bytes;  // as asked of the platform
    std::size_t committed;       // bytes committed from the base
    char* records;               // base of the list region
    bool in_use;
    std::uint32_t free_by_address, used_by_address;  // roots
    // Bin b's root is valid only while its bit is set.
    std::uint64_t bin_summary;          // bit w: bin_bits[w] is not 0
    std::uint64_t bin_bits[kBinWords];  // bit b: bin b holds a stretch
    std::uint32_t bin_roots[kBins];
};

// One per record of the heap pool, at the same position.
Index g_indexes[kHeapRecords];

Index& index_of(const HEAPMEMORY& heap) { return g_indexes[&heap - g_state.heapBase]; }

std::uint32_t number(const Index& x, const USEDMEMORY* record) {
    return static_cast<std::uint32_t>((reinterpret_cast<const char*>(record) - x.records) / kRecordBytes);
}
USEDMEMORY* record(const Index& x, std::uint32_t n) {
    return n == kNone ? nullptr : reinterpret_cast<USEDMEMORY*>(x.records + std::size_t{n} * kRecordBytes);
}
std::uintptr_t address(const Index& x, std::uint32_t n) {
    return reinterpret_cast<std::uintptr_t>(record(x, n)->address);
}

// A fixed mix of the node's number (the finaliser of a well-known 32-bit
// hash): sequential numbers give priorities with no order to them.
std::uint32_t priority(std::uint32_t n) {
    n ^= n >> 16;
    n *= 0x85EBCA6Bu;
    n ^= n >> 13;
    n *= 0xC2B2AE35u;
    n ^= n >> 16;
    return n;
}

// The two trees' links and orders. Keys are unique within a tree.
struct ByAddress {
    static std::uint32_t& left(Index& x, std::uint32_t n) { return x.nodes[n].left; }
    static std::uint32_t& right(Index& x, std::uint32_t n) { return x.nodes[n].right; }
    static bool less(const Index& x, std::uint32_t a, std::uint32_t b) {
        return address(x, a) < address(x, b);
    }
};
struct BySize {
    static std::uint32_t& left(Index& x, std::uint32_t n) { return x.nodes[n].size_left; }
    static std::uint32_t& right(Index& x, std::uint32_t n) { return x.nodes[n].size_right; }
    static bool less(const Index& x, std::uint32_t a, std::uint32_t b) {
        const unsigned long sa = record(x, a)->size, sb = record(x, b)->size;
        return sa != sb ? sa < sb : address(x, a) < address(x, b);
    }
};

// Splits the tree at `t` into the keys below node `key` and those above.
template <typename T>
void split(Index& x, std::uint32_t t, std::uint32_t key, std::uint32_t& below, std::uint32_t& above) {
    if (t == kNone) {
        below = above = kNone;
    } else if (T::less(x, t, key)) {
        below = t;
        split<T>(x, T::right(x, t), key, T::right(x, t), above);
    } else {
        above = t;
        split<T>(x, T::left(x, t), key, below, T::left(x, t));
    }
}

// Joins two trees, every key of `a` below every key of `b`.
template <typename T>
std::uint32_t merge(Index& x, std::uint32_t a, std::uint32_t b) {
    if (a == kNone) return b;
    if (b == kNone) return a;
    if (priority(a) > priority(b)) {
        T::right(x, a) = merge<T>(x, T::right(x, a), b);
        return a;
    }
    T::left(x, b) = merge<T>(x, a, T::left(x, b));
    return b;
}

template <typename T>
std::uint32_t insert(Index& x, std::uint32_t t, std::uint32_t n) {
    if (t == kNone || priority(n) > priority(t)) {
        split<T>(x, t, n, T::left(x, n), T::right(x, n));
        return n;
    }
    if (T::less(x, n, t)) {
        T::left(x, t) = insert<T>(x, T::left(x, t), n);
    } else {
        T::right(x, t) = insert<T>(x, T::right(x, t), n);
    }
    return t;
}

// `n` is in the tree at `t`, filed under the key its record holds now.
template <typename T>
std::uint32_t erase(Index& x, std::uint32_t t, std::uint32_t n) {
    if (t == n) return merge<T>(x, T::left(x, t), T::right(x, t));
    if (T::less(x, n, t)) {
        T::left(x, t) = erase<T>(x, T::left(x, t), n);
    } else {
        T::right(x, t) = erase<T>(x, T::right(x, t), n);
    }
    return t;
}

}  // namespace

void create(HEAPMEMORY& heap) {
    Index& x = index_of(heap);
    x = Index{};
    x.free_by_address = x.used_by_address = kNone;
    const VIRTUALMEMORY* list = list_region(heap);
    const std::size_t capacity =
        region_bytes(*list) / kRecordBytes > 0 ? region_bytes(*list) / kRecordBytes : 1;
    const std::size_t bytes = capacity * sizeof(Node);
    void* base = platform::reserve(bytes);
    if (base == nullptr) return;
    if (!platform::commit(base, g_state.pageSize)) {
        platform::release(base, bytes);
        return;
    }
    x.nodes = static_cast<Node*>(base);
    x.reserved_bytes = bytes;
    x.committed = g_state.pageSize;
    x.records = static_cast<char*>(list->base);
}

void release(HEAPMEMORY& heap) {
    Index& x = index_of(heap);
    if (x.nodes != nullptr) platform::release(x.nodes, x.reserved_bytes);
    x = Index{};
}

void reset(HEAPMEMORY& heap, USEDMEMORY* first) {
    Index& x = index_of(heap);
    x.in_use = x.nodes != nullptr;
    x.free_by_address = x.used_by_address = kNone;
    x.bin_summary = 0;
    for (std::uint64_t& word : x.bin_bits) word = 0;
    if (x.in_use) free_insert(heap, first);
}

void carved(HEAPMEMORY& heap, const USEDMEMORY* carved_record) {
    Index& x = index_of(heap);
    if (!x.in_use) return;
    const std::size_t needed = (std::size_t{number(x, carved_record)} + 1) * sizeof(Node);
    if (needed <= x.committed) return;
    // Nodes are carved in order, so one more page always covers the new one.
    if (!platform::commit(reinterpret_cast<char*>(x.nodes) + x.committed, g_state.pageSize)) {
        x.in_use = false;
        return;
    }
    x.committed += g_state.pageSize;
}

bool in_use(const HEAPMEMORY& heap) { return index_of(heap).in_use; }
bool reserved(const HEAPMEMORY& heap) { return index_of(heap).nodes != nullptr; }
std::size_t committed_bytes(const HEAPMEMORY& heap) { return index_of(heap).committed; }

namespace {

bool bin_holds(const Index& x, unsigned bin) { return (x.bin_bits[bin / 64] >> (bin % 64) & 1) != 0; }

void bin_insert(Index& x, const USEDMEMORY* stretch) {
    const unsigned bin = bin_of(stretch->size);
    const std::uint32_t n = number(x, stretch);
    if (!bin_holds(x, bin)) {
        x.bin_roots[bin] = kNone;
        x.bin_bits[bin / 64] |= std::uint64_t{1} << (bin % 64);
        x.bin_summary |= std::uint64_t{1} << (bin / 64);
    }
    x.bin_roots[bin] = insert<BySize>(x, x.bin_roots[bin], n);
}

void bin_erase(Index& x, const USEDMEMORY* stretch) {
    const unsigned bin = bin_of(stretch->size);
    x.bin_roots[bin] = erase<BySize>(x, x.bin_roots[bin], number(x, stretch));
    if (x.bin_roots[bin] == kNone) {
        x.bin_bits[bin / 64] &= ~(std::uint64_t{1} << (bin % 64));
        if (x.bin_bits[bin / 64] == 0) x.bin_summary &= ~(std::uint64_t{1} << (bin / 64));
    }
}

// The first bin from `bin` on that holds a stretch, or kBins.
unsigned first_bin_from(const Index& x, unsigned bin) {
    unsigned word = bin / 64;
    const std::uint64_t here = x.bin_bits[word] & (~std::uint64_t{0} << (bin % 64));
    if (here != 0) return word * 64 + static_cast<unsigned>(__builtin_ctzll(here));
    const std::uint64_t later = word + 1 < 64 ? x.bin_summary & (~std::uint64_t{0} << (word + 1)) : 0;
    if (later == 0) return kBins;
    word = static_cast<unsigned>(__builtin_ctzll(later));
    return word * 64 + static_cast<unsigned>(__builtin_ctzll(x.bin_bits[word]));
}

}  // namespace

void free_insert(HEAPMEMORY& heap, USEDMEMORY* stretch) {
    Index& x = index_of(heap);
    x.free_by_address = insert<ByAddress>(x, x.free_by_address, number(x, stretch));
    bin_insert(x, stretch);
}

void free_erase(HEAPMEMORY& heap, USEDMEMORY* stretch) {
    Index& x = index_of(heap);
    x.free_by_address = erase<ByAddress>(x, x.free_by_address, number(x, stretch));
    bin_erase(x, stretch);
}

void free_size_erase(HEAPMEMORY& heap, USEDMEMORY* stretch) { bin_erase(index_of(heap), stretch); }

void free_size_insert(HEAPMEMORY& heap, USEDMEMORY* stretch) { bin_insert(index_of(heap), stretch); }

void used_push(HEAPMEMORY& heap, USEDMEMORY* block) {
    Index& x = index_of(heap);
    const std::uint32_t n = number(x, block);
    x.nodes[n].size_left = kNone;
    if (heap.usedList != nullptr) x.nodes[number(x, heap.usedList)].size_left = n;
    x.used_by_address = insert<ByAddress>(x, x.used_by_address, n);
}

void used_erase(HEAPMEMORY& heap, USEDMEMORY* block) {
    Index& x = index_of(heap);
    const std::uint32_t n = number(x, block);
    if (block->next != nullptr) x.nodes[number(x, block->next)].size_left = x.nodes[n].size_left;
    x.used_by_address = erase<ByAddress>(x, x.used_by_address, n);
}

USEDMEMORY* best_fit(const HEAPMEMORY& heap, unsigned long size) {
    const Index& x = index_of(heap);
    const unsigned bin = first_bin_from(x, bin_of(size));
    if (bin == kBins) return nullptr;
    // Below the last bin every stretch of the bin holds the request: the
    // smallest is the leftmost. In the last bin, the smallest that holds it.
    std::uint32_t best = kNone;
    for (std::uint32_t t = x.bin_roots[bin]; t != kNone;) {
        if (bin != kLargeBin || record(x, t)->size >= size) {
            best = t;
            t = x.nodes[t].size_left;
        } else {
            t = x.nodes[t].size_right;
        }
    }
    return record(x, best);
}

USEDMEMORY* free_at_or_below(const HEAPMEMORY& heap, const void* at) {
    const Index& x = index_of(heap);
    const auto key = reinterpret_cast<std::uintptr_t>(at);
    std::uint32_t found = kNone;
    for (std::uint32_t t = x.free_by_address; t != kNone;) {
        if (address(x, t) <= key) {
            found = t;
            t = x.nodes[t].right;
        } else {
            t = x.nodes[t].left;
        }
    }
    return record(x, found);
}

USEDMEMORY* free_above(const HEAPMEMORY& heap, const void* at) {
    const Index& x = index_of(heap);
    const auto key = reinterpret_cast<std::uintptr_t>(at);
    std::uint32_t found = kNone;
    for (std::uint32_t t = x.free_by_address; t != kNone;) {
        if (address(x, t) > key) {
            found = t;
            t = x.nodes[t].left;
        } else {
            t = x.nodes[t].right;
        }
    }
    return record(x, found);
}

void free_around(const HEAPMEMORY& heap, const void* at, USEDMEMORY*& at_or_below, USEDMEMORY*& above) {
    const Index& x = index_of(heap);
    const auto key = reinterpret_cast<std::uintptr_t>(at);
    std::uint32_t low = kNone, high = kNone;
    for (std::uint32_t t = x.free_by_address; t != kNone;) {
        if (address(x, t) <= key) {
            low = t;
            t = x.nodes[t].right;
        } else {
            high = t;
            t = x.nodes[t].left;
        }
    }
    at_or_below = record(x, low);
    above = record(x, high);
}

USEDMEMORY* free_before(const HEAPMEMORY& heap, const USEDMEMORY* stretch) {
    return free_at_or_below(heap, static_cast<const char*>(stretch->address) - 1);
}

USEDMEMORY* used_at(const HEAPMEMORY& heap, const void* at) {
    const Index& x = index_of(heap);
    const auto key = reinterpret_cast<std::uintptr_t>(at);
    for (std::uint32_t t = x.used_by_address; t != kNone;) {
        const std::uintptr_t here = address(x, t);
        if (here == key) return record(x, t);
        t = key < here ? x.nodes[t].left : x.nodes[t].right;
    }
    return nullptr;
}

USEDMEMORY* used_before(const HEAPMEMORY& heap, const USEDMEMORY* block) {
    const Index& x = index_of(heap);
    return record(x, x.nodes[number(x, block)].size_left);
}

// --- the check ---------------------------------------------------------------

namespace {

// Deeper than any sound treap of 2^32 nodes is, but for odds no run meets.
constexpr int kDeepest = 400;

struct Checker {
    Index& x;
    std::uint64_t* bits;  // one per record: on the list being checked, not yet met in its tree
    std::uint32_t carved;
    const char* broken = nullptr;
    unsigned bin_now = kBins;  // while walking a bin: its number

    bool marked(std::uint32_t n) const { return (bits[n / 64] >> (n % 64) & 1) != 0; }
    void flip(std::uint32_t n) { bits[n / 64] ^= std::uint64_t{1} << (n % 64); }

    void mark_list(const USEDMEMORY* head) {
        for (std::uint32_t i = 0; i < (carved + 63) / 64; ++i) bits[i] = 0;
        for (const USEDMEMORY* r = head; r != nullptr; r = r->next) flip(number(x, r));
    }

    // In order: each node a record of the list, met once, keys ascending.
    template <typename T>
    std::uint32_t walk(std::uint32_t t, std::uint32_t last, int depth, std::uint32_t& count) {
        if (t == kNone || broken != nullptr) return last;
        if (depth > kDeepest) {
            broken = "the index is deeper than a sound one can be";
            return last;
        }
        if (t >= carved || (std::size_t{t} + 1) * sizeof(Node) > x.committed) {
            broken = "the index holds a node of no carved record";
            return last;
        }
        last = walk<T>(T::left(x, t), last, depth + 1, count);
        if (broken != nullptr) return last;
        if (!marked(t)) {
            broken = "the index holds a record twice, or one its list does not hold";
            return last;
        }
        flip(t);
        if (bin_now != kBins && bin_of(record(x, t)->size) != bin_now) {
            broken = "a free stretch is in the wrong bin of the index";
            return last;
        }
        if (last != kNone && !T::less(x, last, t)) {
            broken = "the index is out of order under its records' keys";
            return last;
        }
        ++count;
        return walk<T>(T::right(x, t), t, depth + 1, count);
    }

    // The bins hold exactly the stretches of the free list, each in the bin
    // of its size.
    bool bins_match(const USEDMEMORY* head) {
        mark_list(head);
        std::uint32_t count = 0, listed = 0;
        for (const USEDMEMORY* r = head; r != nullptr; r = r->next) ++listed;
        std::uint64_t summary = 0;
        for (unsigned bin = 0; bin < kBins && broken == nullptr; ++bin) {
            if (!bin_holds(x, bin)) continue;
            summary |= std::uint64_t{1} << (bin / 64);
            if (x.bin_roots[bin] == kNone) broken = "a bin of the index is marked but empty";
            const std::uint32_t before = count;
            bin_now = bin;
            walk<BySize>(x.bin_roots[bin], kNone, 0, count);
            if (broken == nullptr && count == before) broken = "a bin of the index is marked but empty";
        }
        if (broken == nullptr && summary != x.bin_summary) broken = "the index's bin summary is wrong";
        if (broken == nullptr && count != listed) broken = "a free stretch is missing from the index by size";
        bin_now = kBins;
        return broken == nullptr;
    }

    // The tree at `root` holds exactly the records of the list at `head`.
    template <typename T>
    bool tree_matches(std::uint32_t root, const USEDMEMORY* head, const char* missing) {
        mark_list(head);
        std::uint32_t count = 0, listed = 0;
        for (const USEDMEMORY* r = head; r != nullptr; r = r->next) ++listed;
        walk<T>(root, kNone, 0, count);
        if (broken == nullptr && count != listed) broken = missing;
        return broken == nullptr;
    }
};

}  // namespace

const char* disagreement(const HEAPMEMORY& heap, std::uint64_t* scratch) {
    Index& x = index_of(heap);
    if (!x.in_use) return nullptr;
    if (x.nodes == nullptr || x.records != list_region(heap)->base) return "the index is not the heap's";
    Checker check{x, scratch, static_cast<std::uint32_t>(heap.listUsed / kRecordBytes)};
    if (!check.tree_matches<ByAddress>(x.free_by_address, heap.freeList,
                                       "a free stretch is missing from the index by address") ||
        !check.bins_match(heap.freeList) ||
        !check.tree_matches<ByAddress>(x.used_by_address, heap.usedList,
                                       "a block in use is missing from the index")) {
        return check.broken;
    }
    std::uint32_t before = kNone;
    for (const USEDMEMORY* r = heap.usedList; r != nullptr; r = r->next) {
        if (x.nodes[number(x, r)].size_left != before) return "a back link of the used list is wrong";
        before = number(x, r);
    }
    return nullptr;
}

}  // namespace vmheap::heap_index
