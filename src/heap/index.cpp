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
// Index page i mirrors list page i: it holds the nodes of the records that
// page holds, so the index never has more committed pages than the list
// region. Where records are twice a node's size (64-bit builds) the rest of
// the page holds buckets of a hash table of the blocks in use by address,
// half a bucket per record, grown one bucket at a time (linear hashing), the
// chains linked through the nodes; elsewhere blocks in use are a treap by
// address.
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

// Blocks in use in a hash table where the page has room for its buckets.
constexpr bool kHashUsed = sizeof(USEDMEMORY) >= 2 * sizeof(Node);

struct Index {
    char* nodes;                 // base of the reservation; NULL when none
    unsigned shift;              // nodes per page: 1 << shift, the records of one list page
    unsigned page_shift;         // the page size: 1 << page_shift
    std::size_t reserved_bytes;  // as asked of the platform
    std::size_t committed;       // bytes committed from the base
    char* records;               // base of the list region
    bool in_use;
    std::uint32_t free_by_address, used_by_address;  // roots
    std::uint32_t hash_level, hash_split;            // buckets: (1 << hash_level) + hash_split
    // Bin b's root is valid only while its bit is set.
    std::uint64_t bin_summary;          // bit w: bin_bits[w] is not 0
    std::uint64_t bin_bits[kBinWords];  // bit b: bin b holds a stretch
    std::uint32_t bin_roots[kBins];
};

// One per record of the heap pool, at the same position.
Index g_indexes[kHeapRecords];

Index& index_of(const HEAPMEMORY& heap) { return g_indexes[&heap - g_state.heapBase]; }

Node& node(const Index& x, std::uint32_t n) {
    return *reinterpret_cast<Node*>(x.nodes + (std::size_t{n >> x.shift} << x.page_shift) +
                                    std::size_t{n & ((1u << x.shift) - 1)} * sizeof(Node));
}

// Bucket b of the hash table: page b / (nodes per page / 2), after the nodes.
std::uint32_t& bucket(const Index& x, std::uint32_t b) {
    const unsigned per_page = x.shift - 1;
    return *reinterpret_cast<std::uint32_t*>(x.nodes + (std::size_t{b >> per_page} << x.page_shift) +
                                             (std::size_t{1} << x.shift) * sizeof(Node) +
                                             std::size_t{b & ((1u << per_page) - 1)} * sizeof(std::uint32_t));
}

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
    static std::uint32_t& left(Index& x, std::uint32_t n) { return node(x, n).left; }
    static std::uint32_t& right(Index& x, std::uint32_t n) { return node(x, n).right; }
    static bool less(const Index& x, std::uint32_t a, std::uint32_t b) {
        return address(x, a) < address(x, b);
    }
};
struct BySize {
    static std::uint32_t& left(Index& x, std::uint32_t n) { return node(x, n).size_left; }
    static std::uint32_t& right(Index& x, std::uint32_t n) { return node(x, n).size_right; }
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

namespace {

unsigned log2_of(std::size_t power_of_two) { return static_cast<unsigned>(__builtin_ctzll(power_of_two)); }

// A mix of the block's granule number: consecutive blocks spread over the
// buckets.
std::uint32_t hash_of(std::uintptr_t address) {
    std::uint64_t h = address >> 5;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return static_cast<std::uint32_t>(h);
}

std::uint32_t bucket_count(const Index& x) { return (1u << x.hash_level) + x.hash_split; }

std::uint32_t bucket_of(const Index& x, std::uintptr_t address) {
    const std::uint32_t h = hash_of(address);
    const std::uint32_t b = h & ((1u << x.hash_level) - 1);
    return b < x.hash_split ? h & ((2u << x.hash_level) - 1) : b;
}

// One more bucket: the chain of the split bucket is shared out between it
// and the new one.
void hash_grow(Index& x) {
    const std::uint32_t from = x.hash_split;
    const std::uint32_t to = from + (1u << x.hash_level);
    const std::uint32_t wider = (2u << x.hash_level) - 1;
    std::uint32_t chain = bucket(x, from);
    bucket(x, from) = bucket(x, to) = kNone;
    while (chain != kNone) {
        const std::uint32_t next = node(x, chain).size_right;
        std::uint32_t& head = bucket(x, (hash_of(address(x, chain)) & wider) == to ? to : from);
        node(x, chain).size_right = head;
        head = chain;
        chain = next;
    }
    if (++x.hash_split == 1u << x.hash_level) {
        ++x.hash_level;
        x.hash_split = 0;
    }
}

}  // namespace

void create(HEAPMEMORY& heap) {
    Index& x = index_of(heap);
    x = Index{};
    const VIRTUALMEMORY* list = list_region(heap);
    const std::size_t capacity =
        region_bytes(*list) / kRecordBytes > 0 ? region_bytes(*list) / kRecordBytes : 1;
    const std::size_t page = g_state.pageSize;
    const std::size_t per_page = page / kRecordBytes;
    const std::size_t bytes = (capacity + per_page - 1) / per_page * page;
    void* base = platform::reserve(bytes);
    if (base == nullptr) return;
    if (!platform::commit(base, page)) {
        platform::release(base, bytes);
        return;
    }
    x.nodes = static_cast<char*>(base);
    x.shift = log2_of(per_page);
    x.page_shift = log2_of(page);
    x.reserved_bytes = bytes;
    x.committed = page;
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
    if (!x.in_use) return;
    x.hash_level = x.hash_split = 0;
    if constexpr (kHashUsed) bucket(x, 0) = kNone;
    free_insert(heap, first);
}

void carved(HEAPMEMORY& heap, const USEDMEMORY* carved_record) {
    Index& x = index_of(heap);
    if (!x.in_use) return;
    const std::uint32_t n = number(x, carved_record);
    // Records are carved in order: a new list page, a new index page.
    if ((std::size_t{n >> x.shift} << x.page_shift) >= x.committed) {
        if (!platform::commit(x.nodes + x.committed, g_state.pageSize)) {
            x.in_use = false;
            return;
        }
        x.committed += g_state.pageSize;
    }
    // Half a bucket per record: the new bucket's page is committed already.
    if constexpr (kHashUsed) {
        if (bucket_count(x) < (n + 1) / 2) hash_grow(x);
    }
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
    node(x, n).size_left = kNone;
    if (heap.usedList != nullptr) node(x, number(x, heap.usedList)).size_left = n;
    if constexpr (kHashUsed) {
        std::uint32_t& head = bucket(x, bucket_of(x, address(x, n)));
        node(x, n).size_right = head;
        head = n;
    } else {
        x.used_by_address = insert<ByAddress>(x, x.used_by_address, n);
    }
}

void used_erase(HEAPMEMORY& heap, USEDMEMORY* block) {
    Index& x = index_of(heap);
    const std::uint32_t n = number(x, block);
    if (block->next != nullptr) node(x, number(x, block->next)).size_left = node(x, n).size_left;
    if constexpr (kHashUsed) {
        std::uint32_t* link = &bucket(x, bucket_of(x, address(x, n)));
        while (*link != n) link = &node(x, *link).size_right;
        *link = node(x, n).size_right;
    } else {
        x.used_by_address = erase<ByAddress>(x, x.used_by_address, n);
    }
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
            t = node(x, t).size_left;
        } else {
            t = node(x, t).size_right;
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
            t = node(x, t).right;
        } else {
            t = node(x, t).left;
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
            t = node(x, t).left;
        } else {
            t = node(x, t).right;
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
            t = node(x, t).right;
        } else {
            high = t;
            t = node(x, t).left;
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
    if constexpr (kHashUsed) {
        for (std::uint32_t t = bucket(x, bucket_of(x, key)); t != kNone; t = node(x, t).size_right) {
            if (address(x, t) == key) return record(x, t);
        }
        return nullptr;
    }
    for (std::uint32_t t = x.used_by_address; t != kNone;) {
        const std::uintptr_t here = address(x, t);
        if (here == key) return record(x, t);
        t = key < here ? node(x, t).left : node(x, t).right;
    }
    return nullptr;
}

USEDMEMORY* used_before(const HEAPMEMORY& heap, const USEDMEMORY* block) {
    const Index& x = index_of(heap);
    return record(x, node(x, number(x, block)).size_left);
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
        if (t >= carved || (std::size_t{t >> x.shift} << x.page_shift) >= x.committed) {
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

    // The hash table holds exactly the blocks of the used list, each in the
    // chain of its address's bucket.
    bool hash_matches(const USEDMEMORY* head) {
        mark_list(head);
        std::uint32_t count = 0, listed = 0;
        for (const USEDMEMORY* r = head; r != nullptr; r = r->next) ++listed;
        if (bucket_count(x) > (carved + 1) / 2 + 1) {
            broken = "the index has more buckets than its records allow";
            return false;
        }
        for (std::uint32_t b = 0; b < bucket_count(x); ++b) {
            for (std::uint32_t t = bucket(x, b); t != kNone; t = node(x, t).size_right) {
                if (t >= carved) {
                    broken = "the index holds a node of no carved record";
                    return false;
                }
                if (!marked(t)) {
                    broken = "the index holds a block twice, or one the used list does not hold";
                    return false;
                }
                flip(t);
                if (bucket_of(x, address(x, t)) != b) {
                    broken = "a block in use is in the wrong bucket of the index";
                    return false;
                }
                ++count;
            }
        }
        if (count != listed) broken = "a block in use is missing from the index";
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
        !(kHashUsed ? check.hash_matches(heap.usedList)
                    : check.tree_matches<ByAddress>(x.used_by_address, heap.usedList,
                                                    "a block in use is missing from the index"))) {
        return check.broken;
    }
    std::uint32_t before = kNone;
    for (const USEDMEMORY* r = heap.usedList; r != nullptr; r = r->next) {
        if (node(x, number(x, r)).size_left != before) return "a back link of the used list is wrong";
        before = number(x, r);
    }
    return nullptr;
}

}  // namespace vmheap::heap_index
