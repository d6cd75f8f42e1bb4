// The index's trees are treaps: binary search trees whose shape is fixed by
// a priority drawn from each record's number by a hash, so that their depth
// is logarithmic in expectation whatever the order of the changes. Nodes are
// numbered like the records they stand for (record i of the list region is
// node i of the reservation) and link each other by number, in 32-bit
// words. Keys are never copied: they are read from the records. Changes
// descend iteratively, holding the link they will rewrite.
//
// A record is on one list at a time, so one node serves every kind: a
// stretch uses both link pairs, a block in use the address pair and the back
// link, a spare record none.
//
// A node is as wide as a record and lies at the offset into the
// reservation that its record lies at into the list region: index page i
// mirrors list page i, so the index never has more committed pages than the
// list region. Where records are 32 bytes (64-bit builds) a node is wide:
// it also holds one bucket of a hash table of the blocks in use by address
// (a bucket per record, grown one bucket at a time by linear hashing, the
// chains linked through the nodes), the numbers of the block or stretch
// just before and just after its own by address (blocks and stretches tile
// the data region), and a stretch's parent in the tree by address; a block
// in use is marked in its left link. Elsewhere a node is 16 bytes, blocks
// in use are a treap by address, and neighbours and predecessors are found
// by descents.
//
// Free stretches by size are kept in bins: bin c holds the sizes from 32c
// to 32c + 31 (only the stretch at the data region's end can be off a
// granule), the last bin every size from 32 KiB up. A bit per bin says
// whether it holds any. A request of q granules below 32 KiB is thus best
// served by the smallest stretch of the first bin from q on that holds one;
// a larger request searches the last bin by size. A bin is a sorted list
// while it holds few stretches, a treap while it holds many.
#include "heap/index.h"

#include <initializer_list>

#include "boundary/platform.h"
#include "heap/heap.h"

namespace vmheap::heap_index {

bool g_in_use[kHeapRecords];
Index g_indexes[kHeapRecords];

namespace {

// A fixed mix of the node's number: its multiple of 2^32 over the golden
// ratio, modulo 2^32. Odd, so a bijection: no two nodes share a priority.
// Each number carved lands in one of the widest gaps that the priorities
// of the numbers before it left, so records carved in address order still
// make a shallow tree. One multiply: every step of every descent and zip
// computes it (a two-multiply hash cost about 7% of a pair's instructions).
inline std::uint32_t priority(std::uint32_t n) { return n * 0x9E3779B1u; }

// The two trees' links and orders. Keys are unique within a tree.
struct ByAddress {
    using Key = std::uintptr_t;
    static std::uint32_t& left(const Index& x, std::uint32_t n) { return node(x, n).left; }
    static std::uint32_t& right(const Index& x, std::uint32_t n) { return node(x, n).right; }
    static Key key(const Index& x, std::uint32_t n) { return address(x, n); }
    static bool less(const Index& x, std::uint32_t a, Key b) { return address(x, a) < b; }
};
struct BySize {
    struct Key {
        unsigned long size;
        std::uintptr_t address;
    };
    static std::uint32_t& left(const Index& x, std::uint32_t n) { return node(x, n).size_left; }
    static std::uint32_t& right(const Index& x, std::uint32_t n) { return node(x, n).size_right; }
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

// Files `n` into the tree at `root`: down to where its priority belongs,
// then the rest of that path split into the keys below it and those above.
// Answers the node with the greatest key below n's (its predecessor), or
// kNone: the last node on the path left behind to the left.
template <typename T>
std::uint32_t insert(Index& x, std::uint32_t& root, std::uint32_t n) {
    const typename T::Key key = T::key(x, n);
    const std::uint32_t rank = priority(n);
    std::uint32_t below = kNone;
    std::uint32_t* link = &root;
    while (*link != kNone && priority(*link) >= rank) {
        if (T::less(x, *link, key)) {
            below = *link;
            link = &T::right(x, *link);
        } else {
            link = &T::left(x, *link);
        }
    }
    std::uint32_t t = *link;
    *link = n;
    std::uint32_t* low = &T::left(x, n);
    std::uint32_t* high = &T::right(x, n);
    while (t != kNone) {
        if (T::less(x, t, key)) {
            *low = below = t;
            low = &T::right(x, t);
            t = *low;
        } else {
            *high = t;
            high = &T::left(x, t);
            t = *high;
        }
    }
    *low = *high = kNone;
    return below;
}

// Takes `n`, filed under the key its record holds now, out of the tree at
// `root`: its two subtrees are zipped together in its place.
template <typename T>
void erase_at(Index& x, std::uint32_t* link, std::uint32_t n) {
    std::uint32_t a = T::left(x, n), b = T::right(x, n);
    while (a != kNone && b != kNone) {
        if (priority(a) > priority(b)) {
            *link = a;
            link = &T::right(x, a);
            a = *link;
        } else {
            *link = b;
            link = &T::left(x, b);
            b = *link;
        }
    }
    *link = a != kNone ? a : b;
}

template <typename T>
void erase(Index& x, std::uint32_t& root, std::uint32_t n) {
    const typename T::Key key = T::key(x, n);
    std::uint32_t* link = &root;
    while (*link != n) link = T::less(x, *link, key) ? &T::right(x, *link) : &T::left(x, *link);
    erase_at<T>(x, link, n);
}

// --- the tree by address of wide nodes, with parent links ----------------------
// A removal starts from the node it concerns, not from the root: it zips
// the node's subtrees into its parent's link, in constant expected time. An
// insertion has its place to find, and finds it in the one descent that
// files it: down to the depth its priority gives, then the rest of the path
// split below it, each moved node told its new parent.

// The link that holds `n`: its parent's, or the root.
inline std::uint32_t& held_by(Index& x, std::uint32_t n) {
    const std::uint32_t parent = links(x, n).up;
    if (parent == kNone) return x.free_by_address;
    Node& p = node(x, parent);
    return p.left == n ? p.left : p.right;
}

inline void address_erase(Index& x, std::uint32_t n) {
    std::uint32_t* link = &held_by(x, n);
    std::uint32_t parent = links(x, n).up;
    std::uint32_t a = node(x, n).left, b = node(x, n).right;
    while (a != kNone && b != kNone) {
        if (priority(a) > priority(b)) {
            *link = a;
            links(x, a).up = parent;
            parent = a;
            link = &node(x, a).right;
            a = *link;
        } else {
            *link = b;
            links(x, b).up = parent;
            parent = b;
            link = &node(x, b).left;
            b = *link;
        }
    }
    *link = a != kNone ? a : b;
    if (*link != kNone) links(x, *link).up = parent;
}

// Files `n` as insert<ByAddress> does, keeping the parent links; answers
// its predecessor, or kNone.
inline std::uint32_t address_insert_down(Index& x, std::uint32_t n) {
    const std::uintptr_t key = address(x, n);
    const std::uint32_t rank = priority(n);
    std::uint32_t below = kNone, parent = kNone;
    std::uint32_t* link = &x.free_by_address;
    while (*link != kNone && priority(*link) >= rank) {
        parent = *link;
        if (address(x, parent) < key) {
            below = parent;
            link = &node(x, parent).right;
        } else {
            link = &node(x, parent).left;
        }
    }
    std::uint32_t t = *link;
    *link = n;
    links(x, n).up = parent;
    std::uint32_t *low = &node(x, n).left, *high = &node(x, n).right;
    std::uint32_t low_parent = n, high_parent = n;
    while (t != kNone) {
        if (address(x, t) < key) {
            *low = below = t;
            links(x, t).up = low_parent;
            low_parent = t;
            low = &node(x, t).right;
            t = *low;
        } else {
            *high = t;
            links(x, t).up = high_parent;
            high_parent = t;
            high = &node(x, t).left;
            t = *high;
        }
    }
    *low = *high = kNone;
    return below;
}

// The node before `n` by address, or kNone.
inline std::uint32_t address_before(const Index& x, std::uint32_t n) {
    std::uint32_t t = node(x, n).left;
    if (t != kNone) {
        while (node(x, t).right != kNone) t = node(x, t).right;
        return t;
    }
    for (t = n; links(x, t).up != kNone && node(x, links(x, t).up).left == t;) t = links(x, t).up;
    return links(x, t).up;
}

}  // namespace

namespace {

// One more bucket: the chain of the split bucket is shared out between it
// and the new one.
void hash_grow(Index& x) {
    x.found_link = nullptr;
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

inline bool bin_holds(const Index& x, unsigned bin) { return (x.bin_bits[bin / 64] >> (bin % 64) & 1) != 0; }

// Makes `bin` hold nothing, as every bin does while its bit is clear.
inline void bin_empty(Index& x, unsigned bin) { x.bins[bin] = {kNone, kNone, 0, bin == kLargeBin}; }

// A bin that holds no stretch is empty already: marking it is all.
inline void bin_mark(Index& x, unsigned bin) {
    x.bin_bits[bin / 64] |= std::uint64_t{1} << (bin % 64);
    x.bin_summary |= std::uint64_t{1} << (bin / 64);
}

inline void bin_unmark(Index& x, unsigned bin) {
    x.bin_bits[bin / 64] &= ~(std::uint64_t{1} << (bin % 64));
    if (x.bin_bits[bin / 64] == 0) x.bin_summary &= ~(std::uint64_t{1} << (bin / 64));
}

// `n` joins the list of bin `b`, which holds a stretch, at its place by
// (size, address): by address alone, as only the data region's last
// stretch can be off a granule, and it lies above every other. A short
// list is walked from its head. A long one is first asked whether n goes
// last; if not, n's successor in the bin is also the first stretch of the
// bin after n on the free list, from `*next` on (both walks meet the tail
// at the latest): the two go in step and the first to meet it ends both,
// so that a dense bin is served by the free list and a sparse one by its
// own list.
inline void list_insert(Index& x, Bin& b, unsigned bin, std::uint32_t n, USEDMEMORY* const* next) {
    const std::uintptr_t key = address(x, n);
    std::uint32_t before = kNone, after = b.root;
    if (b.count <= kListShort) {
        while (after != kNone && address(x, after) < key) {
            before = after;
            after = node(x, after).size_right;
        }
    } else if (address(x, b.last) < key) {
        before = b.last;
        after = kNone;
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
    (at.size_left != kNone ? node(x, at.size_left).size_right : b.root) = at.size_right;
    (at.size_right != kNone ? node(x, at.size_right).size_left : b.last) = at.size_left;
}

// The list of `bin` becomes a treap of the same stretches.
[[gnu::noinline]] void list_to_tree(Index& x, unsigned bin) {
    std::uint32_t t = x.bins[bin].root;
    x.bins[bin].root = x.bins[bin].last = kNone;
    while (t != kNone) {
        const std::uint32_t next = node(x, t).size_right;
        insert<BySize>(x, x.bins[bin].root, t);
        t = next;
    }
    x.bins[bin].tree = true;
}

// Appends the treap at `t` in order to the list whose last node is `last`
// (kNone: the list is empty and `head` gets its first). Recursive: called
// only on a treap of kListFew nodes, no deeper than that.
void tree_append(Index& x, std::uint32_t t, std::uint32_t& head, std::uint32_t& last) {
    if (t == kNone) return;
    const std::uint32_t right = node(x, t).size_right;
    tree_append(x, node(x, t).size_left, head, last);
    node(x, t).size_left = last;
    node(x, t).size_right = kNone;
    (last != kNone ? node(x, last).size_right : head) = t;
    last = t;
    tree_append(x, right, head, last);
}

[[gnu::noinline]] void tree_to_list(Index& x, unsigned bin) {
    std::uint32_t head = kNone, last = kNone;
    tree_append(x, x.bins[bin].root, head, last);
    x.bins[bin].root = head;
    x.bins[bin].last = last;
    x.bins[bin].tree = false;
}

// `n` joins the treap of `bin`, first turning its list into one when it is
// full.
[[gnu::noinline]] void tree_insert(Index& x, unsigned bin, std::uint32_t n) {
    if (!x.bins[bin].tree) list_to_tree(x, bin);
    insert<BySize>(x, x.bins[bin].root, n);
}

// `n` leaves the treap of `bin`, which turns back into a list when few
// stretches are left.
[[gnu::noinline]] void tree_erase(Index& x, unsigned bin, std::uint32_t n) {
    Bin& b = x.bins[bin];
    if (x.fit_link != nullptr && *x.fit_link == n) {
        erase_at<BySize>(x, x.fit_link, n);
    } else {
        erase<BySize>(x, b.root, n);
    }
    if (bin != kLargeBin && b.count == kListFew) tree_to_list(x, bin);
}

// The lists' paths are inline in the free-list calls; a treap's, and a bin
// turning from one kind into the other, are out of line. `next`: the link
// that holds the stretch after `stretch` on the free list.
[[gnu::always_inline]] inline void bin_insert(Index& x, const USEDMEMORY* stretch, USEDMEMORY* const* next) {
    const unsigned bin = bin_of(stretch->size);
    const std::uint32_t n = number(x, stretch);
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
    list_insert(x, b, bin, n, next);
}

[[gnu::always_inline]] inline void bin_erase(Index& x, const USEDMEMORY* stretch) {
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

// The first bin from `bin` on that holds a stretch, or kBins.
inline unsigned first_bin_from(const Index& x, unsigned bin) {
    unsigned word = bin / 64;
    const std::uint64_t here = x.bin_bits[word] & (~std::uint64_t{0} << (bin % 64));
    if (here != 0) return word * 64 + static_cast<unsigned>(__builtin_ctzll(here));
    const std::uint64_t later = word + 1 < 64 ? x.bin_summary & (~std::uint64_t{0} << (word + 1)) : 0;
    if (later == 0) return kBins;
    word = static_cast<unsigned>(__builtin_ctzll(later));
    return word * 64 + static_cast<unsigned>(__builtin_ctzll(x.bin_bits[word]));
}

// The stretch with the highest address at or below `key`, and the one with
// the lowest above it; kNone where none.
void free_around(const Index& x, std::uintptr_t key, std::uint32_t& low, std::uint32_t& high) {
    low = high = kNone;
    for (std::uint32_t t = x.free_by_address; t != kNone;) {
        if (address(x, t) <= key) {
            low = t;
            t = node(x, t).right;
        } else {
            high = t;
            t = node(x, t).left;
        }
    }
}

}  // namespace

void create(HEAPMEMORY& heap) {
    Index& x = index_of(heap);
    x = Index{};
    for (unsigned bin = 0; bin < kBins; ++bin) bin_empty(x, bin);
    g_in_use[position(heap)] = false;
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
    x.reserved_bytes = bytes;
    x.committed = page;
    x.records = static_cast<char*>(list->base);
}

void release(HEAPMEMORY& heap) {
    Index& x = index_of(heap);
    if (x.nodes != nullptr) platform::release(x.nodes, x.reserved_bytes);
    x = Index{};
    g_in_use[position(heap)] = false;
}

void reset(HEAPMEMORY& heap, USEDMEMORY* first) {
    Index& x = index_of(heap);
    g_in_use[position(heap)] = x.nodes != nullptr;
    x.free_by_address = x.used_by_address = kNone;
    // Only a bin that holds a stretch has anything to empty: at most kBins,
    // however many blocks the heap ever held.
    for (unsigned word = 0; word < kBinWords; ++word) {
        for (std::uint64_t bits = x.bin_bits[word]; bits != 0; bits &= bits - 1) {
            bin_empty(x, word * 64 + static_cast<unsigned>(__builtin_ctzll(bits)));
        }
        x.bin_bits[word] = 0;
    }
    x.bin_summary = 0;
    x.fit_link = x.found_link = nullptr;
    if (x.nodes == nullptr) return;
    x.hash_level = x.hash_split = 0;
    if constexpr (kHashUsed) bucket(x, 0) = kNone;
    const std::uint32_t n = number(x, first);
    if constexpr (kWide) {
        links(x, n) = {kNone, kNone, kNone};
        address_insert_down(x, n);
    } else {
        insert<ByAddress>(x, x.free_by_address, n);
    }
    USEDMEMORY* const none = nullptr;
    bin_insert(x, first, &none);
}

void carved(HEAPMEMORY& heap, const USEDMEMORY* carved_record) {
    if (!in_use(heap)) return;
    Index& x = index_of(heap);
    const std::uint32_t n = number(x, carved_record);
    // Records are carved in order: a new list page, a new index page.
    if (std::size_t{n} * kRecordBytes >= x.committed) {
        if (!platform::commit(x.nodes + x.committed, g_state.pageSize)) {
            g_in_use[position(heap)] = false;
            return;
        }
        x.committed += g_state.pageSize;
    }
    // A bucket per record: the new bucket is in the new record's node.
    if constexpr (kHashUsed) {
        if (bucket_count(x) < n + 1) hash_grow(x);
    }
}

Node& node_of(const HEAPMEMORY& heap, const USEDMEMORY* r) {
    const Index& x = index_of(heap);
    return node(x, number(x, r));
}
Links& links_of(const HEAPMEMORY& heap, const USEDMEMORY* r) {
    const Index& x = index_of(heap);
    return links(x, number(x, r));
}

BinFields bin_fields(const HEAPMEMORY& heap, unsigned long size) {
    Index& x = index_of(heap);
    const unsigned bin = bin_of(size);
    return {x.bins[bin].root, x.bins[bin].last, x.bins[bin].count, x.bins[bin].tree};
}

bool reserved(const HEAPMEMORY& heap) { return index_of(heap).nodes != nullptr; }
std::size_t committed_bytes(const HEAPMEMORY& heap) { return index_of(heap).committed; }

USEDMEMORY* free_insert(HEAPMEMORY& heap, USEDMEMORY* stretch) {
    Index& x = index_of(heap);
    const std::uint32_t n = number(x, stretch);
    std::uint32_t before;
    if constexpr (kWide) {
        before = address_insert_down(x, n);
    } else {
        before = insert<ByAddress>(x, x.free_by_address, n);
    }
    bin_insert(x, stretch, before != kNone ? &record_at(x, before)->next : &heap.freeList);
    return record(x, before);
}

void free_erase(HEAPMEMORY& heap, USEDMEMORY* stretch) {
    Index& x = index_of(heap);
    const std::uint32_t n = number(x, stretch);
    if constexpr (kWide) {
        address_erase(x, n);
    } else {
        erase<ByAddress>(x, x.free_by_address, n);
    }
    bin_erase(x, stretch);
}

void free_size_erase(HEAPMEMORY& heap, USEDMEMORY* stretch) { bin_erase(index_of(heap), stretch); }

void free_size_insert(HEAPMEMORY& heap, USEDMEMORY* stretch) {
    bin_insert(index_of(heap), stretch, &stretch->next);
}

void used_tree_insert(Index& x, std::uint32_t n) { insert<ByAddress>(x, x.used_by_address, n); }

void used_erase(HEAPMEMORY& heap, USEDMEMORY* block) {
    Index& x = index_of(heap);
    const std::uint32_t n = number(x, block);
    if (block->next != nullptr) node(x, number(x, block->next)).size_left = node(x, n).size_left;
    if constexpr (kHashUsed) {
        std::uint32_t* link = x.found_link;
        if (link == nullptr || *link != n) {
            link = &bucket(x, bucket_of(x, address(x, n)));
            while (*link != n) link = &node(x, *link).size_right;
        }
        *link = node(x, n).size_right;
        x.found_link = nullptr;
    } else {
        erase<ByAddress>(x, x.used_by_address, n);
    }
}

USEDMEMORY* best_fit(const HEAPMEMORY& heap, unsigned long size) {
    Index& x = index_of(heap);
    const unsigned bin = first_bin_from(x, bin_of(size));
    if (bin == kBins) return nullptr;
    // Below the last bin every stretch of the bin holds the request: the
    // smallest is the leftmost. In the last bin, the smallest that holds it.
    std::uint32_t* best = nullptr;
    if (!x.bins[bin].tree) {
        x.fit_link = nullptr;
        return record_at(x, x.bins[bin].root);
    }
    if (bin != kLargeBin) {
        best = &x.bins[bin].root;
        while (node(x, *best).size_left != kNone) best = &node(x, *best).size_left;
    } else {
        for (std::uint32_t* link = &x.bins[bin].root; *link != kNone;) {
            if (record_at(x, *link)->size >= size) {
                best = link;
                link = &node(x, *link).size_left;
            } else {
                link = &node(x, *link).size_right;
            }
        }
        if (best == nullptr) return nullptr;
    }
    x.fit_link = best;
    return record_at(x, *best);
}

void free_neighbours(const HEAPMEMORY& heap, const USEDMEMORY* block, USEDMEMORY*& before,
                     USEDMEMORY*& after) {
    const Index& x = index_of(heap);
    if constexpr (kWide) {
        const Links& at = links(x, number(x, block));
        before = at.before != kNone && node(x, at.before).left != kInUse ? record_at(x, at.before) : nullptr;
        after = at.after != kNone && node(x, at.after).left != kInUse ? record_at(x, at.after) : nullptr;
    } else {
        const auto begin = reinterpret_cast<std::uintptr_t>(block->address);
        std::uint32_t low, high;
        free_around(x, begin, low, high);
        before =
            low != kNone && address(x, low) + record_at(x, low)->size == begin ? record_at(x, low) : nullptr;
        after = high != kNone && address(x, high) == begin + block->size ? record_at(x, high) : nullptr;
    }
}

USEDMEMORY* free_before(const HEAPMEMORY& heap, const USEDMEMORY* stretch) {
    const Index& x = index_of(heap);
    if constexpr (kWide) return record(x, address_before(x, number(x, stretch)));
    std::uint32_t low, high;
    free_around(x, reinterpret_cast<std::uintptr_t>(stretch->address) - 1, low, high);
    return record(x, low);
}

USEDMEMORY* used_at(const HEAPMEMORY& heap, const void* at) {
    Index& x = index_of(heap);
    const auto key = reinterpret_cast<std::uintptr_t>(at);
    if constexpr (kHashUsed) {
        for (std::uint32_t* link = &bucket(x, bucket_of(x, key)); *link != kNone;
             link = &node(x, *link).size_right) {
            if (address(x, *link) == key) {
                x.found_link = link;
                return record_at(x, *link);
            }
        }
        return nullptr;
    }
    for (std::uint32_t t = x.used_by_address; t != kNone;) {
        const std::uintptr_t here = address(x, t);
        if (here == key) return record_at(x, t);
        t = key < here ? node(x, t).left : node(x, t).right;
    }
    return nullptr;
}

// --- the check ---------------------------------------------------------------

namespace {

// Deeper than any sound treap of 2^32 nodes is, but for odds no run meets.
constexpr int kDeepest = 400;

struct Checker {
    const Index& x;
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

    // One node met in order after `last`: a record of the list, met once,
    // in the bin being walked, its key above last's. False once broken.
    template <typename T>
    bool visit(std::uint32_t t, std::uint32_t last) {
        if (t >= carved || std::size_t{t} * kRecordBytes >= x.committed) {
            broken = "the index holds a node of no carved record";
            return false;
        }
        if (!marked(t)) {
            broken = "the index holds a record twice, or one its list does not hold";
            return false;
        }
        flip(t);
        if (bin_now != kBins && bin_of(record(x, t)->size) != bin_now) {
            broken = "a free stretch is in the wrong bin of the index";
        } else if (last != kNone && !T::less(x, last, T::key(x, t))) {
            broken = "the index is out of order under its records' keys";
        }
        return broken == nullptr;
    }

    // In order: each node visited, keys ascending.
    template <typename T>
    std::uint32_t walk(std::uint32_t t, std::uint32_t last, int depth, std::uint32_t& count) {
        if (t == kNone || broken != nullptr) return last;
        if (depth > kDeepest) {
            broken = "the index is deeper than a sound one can be";
            return last;
        }
        if (t >= carved || std::size_t{t} * kRecordBytes >= x.committed) {
            broken = "the index holds a node of no carved record";
            return last;
        }
        last = walk<T>(T::left(x, t), last, depth + 1, count);
        if (broken != nullptr || !visit<T>(t, last)) return last;
        ++count;
        return walk<T>(T::right(x, t), t, depth + 1, count);
    }

    // A bin's list from its head: each node visited, keys ascending, each
    // linking back to the one before. Answers the last.
    std::uint32_t walk_list(std::uint32_t t, std::uint32_t& count) {
        std::uint32_t last = kNone;
        for (; t != kNone; last = t, t = node(x, t).size_right) {
            if (!visit<BySize>(t, last)) return last;
            if (node(x, t).size_left != last) {
                broken = "a link back in a bin's list of the index is wrong";
                return last;
            }
            ++count;
        }
        return last;
    }

    // The bins hold exactly the stretches of the free list, each in the bin
    // of its size; each bin counts its own, is a list or a treap as its
    // count allows, and names its list's tail (a treap none); a bin that
    // holds none is empty.
    bool bins_match(const USEDMEMORY* head) {
        mark_list(head);
        std::uint32_t count = 0, listed = 0;
        for (const USEDMEMORY* r = head; r != nullptr; r = r->next) ++listed;
        std::uint64_t summary = 0;
        for (unsigned bin = 0; bin < kBins && broken == nullptr; ++bin) {
            const Bin& b = x.bins[bin];
            if (!bin_holds(x, bin)) {
                if (b.root != kNone || b.last != kNone || b.count != 0 || b.tree != (bin == kLargeBin)) {
                    broken = "a bin of the index that holds no stretch is not empty";
                }
                continue;
            }
            summary |= std::uint64_t{1} << (bin / 64);
            if (b.root == kNone) broken = "a bin of the index is marked but empty";
            const std::uint32_t before = count;
            bin_now = bin;
            std::uint32_t tail = kNone;
            if (b.tree) {
                walk<BySize>(b.root, kNone, 0, count);
            } else {
                tail = walk_list(b.root, count);
            }
            if (broken != nullptr) break;
            const std::uint32_t held = count - before;
            if (held == 0) {
                broken = "a bin of the index is marked but empty";
            } else if (held != b.count) {
                broken = "a bin of the index miscounts its stretches";
            } else if (b.tree ? bin != kLargeBin && held <= kListFew : bin == kLargeBin || held > kListMost) {
                broken = "a bin of the index is a list or a treap against its count";
            } else if (b.last != tail) {
                broken = "the tail of a bin of the index is wrong";
            }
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
        if (bucket_count(x) > carved) {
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

    // Wide nodes: each stretch's children link back to it as their parent;
    // each block in use is marked so; and the neighbour links of the blocks and
    // stretches chain them by address from the data region's base to its
    // end, each link answered by one back.
    const char* links_broken(const HEAPMEMORY& heap) {
        if (x.free_by_address != kNone && links(x, x.free_by_address).up != kNone) {
            return "a parent link of the index is wrong";
        }
        for (const USEDMEMORY* r = heap.freeList; r != nullptr; r = r->next) {
            const Node& at = node(x, number(x, r));
            for (const std::uint32_t child : {at.left, at.right}) {
                if (child != kNone && links(x, child).up != number(x, r))
                    return "a parent link of the index is wrong";
            }
        }
        for (const USEDMEMORY* r = heap.usedList; r != nullptr; r = r->next) {
            if (node(x, number(x, r)).left != kInUse) return "a block in use is not marked so in the index";
        }
        mark_list(heap.freeList);
        for (const USEDMEMORY* r = heap.usedList; r != nullptr; r = r->next) flip(number(x, r));
        const VIRTUALMEMORY* data = data_region(heap);
        const auto base = reinterpret_cast<std::uintptr_t>(data->base);
        const std::uintptr_t end = region_end(*data);
        const char* const wrong = "a neighbour link of the index is wrong";
        const USEDMEMORY* const heads[] = {heap.freeList, heap.usedList};
        for (const USEDMEMORY* list : heads) {
            for (const USEDMEMORY* r = list; r != nullptr; r = r->next) {
                const std::uint32_t n = number(x, r);
                const std::uintptr_t begin = address(x, n), past = begin + r->size;
                const Links& at = links(x, n);
                if (begin == base ? at.before != kNone
                                  : at.before >= carved || !marked(at.before) ||
                                        address(x, at.before) + record_at(x, at.before)->size != begin ||
                                        links(x, at.before).after != n) {
                    return wrong;
                }
                if (past == end ? at.after != kNone
                                : at.after >= carved || !marked(at.after) || address(x, at.after) != past ||
                                      links(x, at.after).before != n) {
                    return wrong;
                }
            }
        }
        return nullptr;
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
    const Index& x = index_of(heap);
    if (!in_use(heap)) return nullptr;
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
    if constexpr (kWide) return check.links_broken(heap);
    return nullptr;
}

}  // namespace vmheap::heap_index
