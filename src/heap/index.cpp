// The index's map and bitmap, its reservation and the calls the free-list
// module makes. The bins are index_bins.cpp's, the check index_check.cpp's.
//
// Each order question is a lookup: the map gives the record that begins at
// a granule (a block's, or a free stretch's) and the free stretch that ends
// just below one; the bitmap gives the highest free-stretch start below a
// granule, in one word of each of its four levels at most (the top level,
// four words, searched whole). Nothing is ever cleared in the map: an entry
// is believed only when the record it names is carved, on the list the
// question asks about, and at the address (or ending at the address) asked
// for. So a record's node carries its state, and HeapReset rewrites one map
// entry and the bitmap's top level only.
//
// The map and the bitmap are written only at granules below the highest
// byte a block has reached (a stretch's first granule follows a block, or
// is the data region's base; a stretch's last granule is tagged only when
// a block follows it), and each part is committed from its start up as far
// as it has been written.
#include "heap/index.h"

#include <algorithm>

#include "boundary/platform.h"
#include "heap/full_check.h"
#include "heap/heap.h"
#include "heap/index_bins.h"
#include "regions/region.h"

namespace vmheap::heap_index {

Index* g_active[kHeapRecords];
Index g_indexes[kHeapRecords];

namespace {

// --- committing ------------------------------------------------------------------
// Commits the pages of the part at `part`, whose first `ready` elements of
// `bytes` each are committed, up to and including element `i`. False, and
// the index out of use, when the platform refuses: it then answers nothing
// until HeapReset, so a change left half done is never read, and the rest
// of that change commits nothing more.
[[gnu::noinline]] bool commit_up_to(Index& x, void* part, std::size_t& ready, std::size_t i,
                                    std::size_t bytes) {
    if (g_active[&x - g_indexes] == nullptr) return false;
    const std::size_t page = g_state.pageSize;
    const std::size_t from = ready * bytes;  // whole pages
    const std::size_t to = ((i + 1) * bytes + page - 1) & ~(page - 1);
    if (!platform::commit(static_cast<char*>(part) + from, to - from)) {
        g_active[&x - g_indexes] = nullptr;
        return false;
    }
    x.committed += to - from;
    ready = to / bytes;
    return true;
}

// --- the map ----------------------------------------------------------------------
inline void name_at(Index& x, std::uint32_t g, std::uint32_t n) {
    if (g >= x.map_ready && !commit_up_to(x, x.map, x.map_ready, g, sizeof *x.map)) return;
    x.map[g] = n;
}

// Names free stretch n at its last granule, unless it ends at the data
// region's end, where no block follows to ask. What follows was named at
// its first granule, above the tag, when it began there: the tag's page is
// committed.
inline void tag_tail(Index& x, const USEDMEMORY* stretch, std::uint32_t n) {
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(stretch->address) + stretch->size;
    if (end == x.data_end) return;
    const std::uint32_t g = granule(x, end - 1);
    expect(g + 1 < x.map_ready, "what follows a stretch is named in the map, above its last granule");
    x.map[g] = n;
}

// The record the map names at granule g, when it is a carved record in
// `state` that begins at `at` (`ends` false: g is at's granule) or ends at
// `at` (`ends` true: g is the granule before at's); NULL otherwise. The
// map's page at g is committed: g lies below a granule the map was written
// at.
inline USEDMEMORY* named_below_written(const Index& x, const HEAPMEMORY& heap, std::uint32_t g, State state,
                                       std::uintptr_t at, bool ends) {
    expect(g < x.map_ready, "the map is read only where it is committed");
    // Every committed map entry holds 0 or a number that was carved when it
    // was written, whose node is committed (nodes are never given back):
    // the node may be read before the number is checked, and most answers
    // (a neighbour in use) end at its state.
    const std::uint32_t t = x.map[g];
    if (node(x, t).state != state || t >= carved_numbers(heap)) return nullptr;
    USEDMEMORY* const r = record_at(x, t);
    const auto begin = reinterpret_cast<std::uintptr_t>(r->address);
    return (ends ? begin + r->size : begin) == at ? r : nullptr;
}

// The same at any granule of the data region.
inline USEDMEMORY* named(const Index& x, const HEAPMEMORY& heap, std::uint32_t g, State state,
                         std::uintptr_t at, bool ends) {
    return g < x.map_ready ? named_below_written(x, heap, g, state, at, ends) : nullptr;
}

// --- the bitmap ---------------------------------------------------------------------
inline std::uint64_t bit(std::uint32_t i) { return std::uint64_t{1} << (i & 63); }
inline std::uint32_t top(std::uint64_t word) {
    return 63u - static_cast<std::uint32_t>(__builtin_clzll(word));
}

inline bool marked(const Index& x, std::uint32_t g) {
    return (x.level1[g >> 12] & bit(g >> 6)) != 0 && (x.level0[g >> 6] & bit(g)) != 0;
}

// All ones when `holds`, else 0: the bitmap's changes below choose by mask
// rather than by branch, as whether a word lives or dies follows the heap's
// layout and is seldom predictable.
inline std::uint64_t mask_if(bool holds) { return std::uint64_t{0} - static_cast<std::uint64_t>(holds); }

// Marks a stretch's start at granule g, whose words of levels 0 and 1 are
// committed. A word of level 0 that was dead comes to life cleared, and the
// levels above learn of it.
inline void mark_committed_start(Index& x, std::uint32_t g) {
    const std::uint32_t w0 = g >> 6, w1 = g >> 12;
    expect(w1 < x.level1_ready && w0 < x.level0_ready, "the bitmap is written only where it is committed");
    std::uint64_t& word1 = x.level1[w1];
    const std::uint64_t live = mask_if((word1 & bit(w0)) != 0);
    expect((x.level0[w0] & live & bit(g)) == 0, "a stretch's start is marked once");
    x.level0[w0] = (x.level0[w0] & live) | bit(g);
    if (word1 == 0) {  // seldom: a word of level 1 covers 4,096 granules
        std::uint64_t& word2 = x.level2[g >> 18];
        if (word2 == 0) x.level3[g >> 24] |= bit(g >> 18);
        word2 |= bit(w1);
    }
    word1 |= bit(w0);
}

// The same at any granule, committing its words first. Level 1 is
// committed here too: one of its pages covers 64 MiB of a heap with 4 KiB
// pages, and a larger heap's starts reach past it.
inline void mark_start(Index& x, std::uint32_t g) {
    const std::uint32_t w0 = g >> 6, w1 = g >> 12;
    if (w1 >= x.level1_ready && !commit_up_to(x, x.level1, x.level1_ready, w1, sizeof *x.level1)) return;
    if (w0 >= x.level0_ready && !commit_up_to(x, x.level0, x.level0_ready, w0, sizeof *x.level0)) return;
    mark_committed_start(x, g);
}

// Unmarks a stretch's start at granule g; a word it empties dies, and the
// levels above learn of it.
inline void unmark_start(Index& x, std::uint32_t g) {
    expect(marked(x, g), "the bitmap marks the start of the stretch that leaves");
    std::uint64_t& word0 = x.level0[g >> 6];
    std::uint64_t& word1 = x.level1[g >> 12];
    word0 &= ~bit(g);
    word1 &= ~(bit(g >> 6) & mask_if(word0 == 0));
    if (word1 != 0) return;  // most often: a word of level 1 covers 4,096 granules
    std::uint64_t& word2 = x.level2[g >> 18];
    if ((word2 &= ~bit(g >> 12)) != 0) return;
    x.level3[g >> 24] &= ~bit(g >> 18);
}

// A stretch's start moves from granule `from` to `to`.
inline void move_start(Index& x, std::uint32_t from, std::uint32_t to) {
    if ((from ^ to) < 64) {
        expect(marked(x, from) && (x.level0[to >> 6] & bit(to)) == 0, "a start moves within its word");
        x.level0[from >> 6] ^= bit(from) | bit(to);
    } else {
        mark_start(x, to);  // first: the words above stay when both share them
        unmark_start(x, from);
    }
}

// The highest marked granule below g, or kNone, when none is in word g / 64
// of level 0: looked for from level 1 up, whose word g / 4,096 is `word1`.
inline std::uint32_t start_before_word(const Index& x, std::uint32_t g, std::uint64_t word1) {
    const std::uint32_t w0 = g >> 6, w1 = g >> 12, w2 = g >> 18;
    std::uint32_t word0;
    if (const std::uint64_t m = word1 & (bit(w0) - 1); m != 0) {
        word0 = (w1 << 6) | top(m);
    } else {
        std::uint32_t word;
        if (const std::uint64_t m2 = x.level2[w2] & (bit(w1) - 1); m2 != 0) {
            word = (w2 << 6) | top(m2);
        } else {
            std::uint32_t w3 = g >> 24;
            std::uint64_t m3 = x.level3[w3] & (bit(w2) - 1);
            while (m3 == 0) {
                if (w3 == 0) return kNone;
                m3 = x.level3[--w3];
            }
            const std::uint32_t word2 = (w3 << 6) | top(m3);
            word = (word2 << 6) | top(x.level2[word2]);
        }
        word0 = (word << 6) | top(x.level1[word]);
    }
    return (word0 << 6) | top(x.level0[word0]);
}

// The highest marked granule below g, or kNone, at any granule: past the
// committed words of level 1 nothing is marked.
inline std::uint32_t start_before(const Index& x, std::uint32_t g) {
    const std::uint32_t w0 = g >> 6, w1 = g >> 12;
    const std::uint64_t word1 = w1 < x.level1_ready ? x.level1[w1] : 0;
    if ((word1 & bit(w0)) != 0) {  // a live word of level 0 is committed
        if (const std::uint64_t m = x.level0[w0] & (bit(g) - 1); m != 0) return (w0 << 6) | top(m);
    }
    return start_before_word(x, g, word1);
}

// Marks a stretch's start at granule g, whose words of the bitmap are
// committed, and answers the highest marked granule below it, or kNone.
// Marking first leaves g's word of level 0 live, so the search starts in
// it without asking level 1, from the words just written.
inline std::uint32_t mark_start_find_before(Index& x, std::uint32_t g) {
    mark_committed_start(x, g);
    if (const std::uint64_t m = x.level0[g >> 6] & (bit(g) - 1); m != 0) return (g & ~63u) | top(m);
    return start_before_word(x, g, x.level1[g >> 12]);
}

// The free stretch the bitmap marks at granule p. The map was written
// there when the mark was set, and names the stretch until the mark goes:
// the entry is read without the checks a stale one needs.
inline USEDMEMORY* stretch_marked_at(const Index& x, const HEAPMEMORY& heap, std::uint32_t p) {
    expect(named(x, heap, p, kFree, x.data + (std::uintptr_t{p} << 5), false) != nullptr,
           "the bitmap marks a stretch's start, and the map names it there");
    return record_at(x, x.map[p]);
}

inline std::uint32_t start_of(const Index& x, const USEDMEMORY* r) {
    return granule(x, reinterpret_cast<std::uintptr_t>(r->address));
}

inline std::size_t whole_pages(std::size_t bytes) {
    const std::size_t page = g_state.pageSize;
    return (bytes + page - 1) & ~(page - 1);
}

}  // namespace

void create(HEAPMEMORY& heap) {
    Index& x = index_of(heap);
    x = Index{};
    bins_empty(x);
    const VIRTUALMEMORY* list = list_region(heap);
    const VIRTUALMEMORY* data = data_region(heap);
    // The first record is written even in a list region smaller than one.
    const std::size_t numbers =
        std::max<std::size_t>(region_bytes(*list), sizeof(USEDMEMORY)) >> Layout::kShift;
    const std::size_t granules = (region_bytes(*data) + kGranule - 1) / kGranule;
    const std::size_t words0 = (granules + 63) / 64, words1 = (words0 + 63) / 64;
    const std::size_t node_bytes = whole_pages(numbers * sizeof(Node));
    const std::size_t map_bytes = whole_pages(granules * sizeof *x.map);
    const std::size_t bytes0 = whole_pages(words0 * sizeof *x.level0);
    const std::size_t bytes1 = whole_pages(words1 * sizeof *x.level1);
    const std::size_t total = node_bytes + map_bytes + bytes0 + bytes1;
    auto* base = static_cast<char*>(platform::reserve(total));
    g_active[position(heap)] = base != nullptr ? &x : nullptr;
    if (base == nullptr) return;
    x.reservation = base;
    x.reserved_bytes = total;
    x.nodes = reinterpret_cast<Node*>(base);
    x.map = reinterpret_cast<std::uint32_t*>(base + node_bytes);
    x.level0 = reinterpret_cast<std::uint64_t*>(base + node_bytes + map_bytes);
    x.level1 = reinterpret_cast<std::uint64_t*>(base + node_bytes + map_bytes + bytes0);
    x.records = static_cast<char*>(list->base);
    x.data = region_begin(*data);
    x.data_end = region_end(*data);
    // What an empty heap writes: the first record's node, and the map and
    // the bitmap at the data region's base.
    const bool committed = commit_up_to(x, x.nodes, x.nodes_ready, 0, sizeof(Node)) &&
                           commit_up_to(x, x.map, x.map_ready, 0, sizeof *x.map) &&
                           commit_up_to(x, x.level0, x.level0_ready, 0, sizeof *x.level0) &&
                           commit_up_to(x, x.level1, x.level1_ready, 0, sizeof *x.level1);
    g_active[position(heap)] = nullptr;  // until reset arms it
    if (!committed) release(heap);
}

void release(HEAPMEMORY& heap) {
    Index& x = index_of(heap);
    if (x.reservation != nullptr) platform::release(x.reservation, x.reserved_bytes);
    x = Index{};
    bins_empty(x);
    g_active[position(heap)] = nullptr;
}

void reset(HEAPMEMORY& heap, USEDMEMORY* first) {
    Index& x = index_of(heap);
    bins_clear(x);
    g_active[position(heap)] = x.reservation != nullptr ? &x : nullptr;
    if (x.reservation == nullptr) return;
    // Every word of level 0 dies. The levels above are cleared where
    // committed: at most a 16,384th of the data region's size in bytes,
    // whatever the heap holds.
    for (std::size_t w = 0; w < x.level1_ready; ++w) x.level1[w] = 0;
    for (std::uint64_t& word : x.level2) word = 0;
    for (std::uint64_t& word : x.level3) word = 0;
    const std::uint32_t n = number(x, first);
    node(x, n) = {kFree, kNone, kNone, kNone};
    // All on pages committed at create: the stretch begins at the base and
    // ends at the data region's end, untagged.
    name_at(x, 0, n);
    mark_start(x, 0);
    USEDMEMORY* const none = nullptr;
    bin_insert(x, first, n, &none);
}

void carved(HEAPMEMORY& heap, const USEDMEMORY* carved_record) {
    if (!in_use(heap)) return;
    Index& x = index_of(heap);
    const std::uint32_t n = number(x, carved_record);
    if (n >= x.nodes_ready && !commit_up_to(x, x.nodes, x.nodes_ready, n, sizeof(Node))) return;
    // A node may hold what its record was before a reset.
    node(x, n).state = kSpare;
}

Node& node_of(const HEAPMEMORY& heap, const USEDMEMORY* r) {
    const Index& x = index_of(heap);
    return node_for(x, r);
}

std::uint32_t& map_at(const HEAPMEMORY& heap, const void* at) {
    const Index& x = index_of(heap);
    return x.map[granule(x, reinterpret_cast<std::uintptr_t>(at))];
}

std::uint64_t& bitmap_word(const HEAPMEMORY& heap, unsigned level, std::size_t word) {
    Index& x = index_of(heap);
    std::uint64_t* const levels[kLevels] = {x.level0, x.level1, x.level2, x.level3};
    return levels[level][word];
}

BinFields bin_fields(const HEAPMEMORY& heap, unsigned long size) {
    Index& x = index_of(heap);
    const unsigned bin = bin_of(size);
    return {x.bins[bin].root, x.bins[bin].last, x.bins[bin].count, x.bins[bin].tree};
}

USEDMEMORY* free_insert(HEAPMEMORY& heap, USEDMEMORY* stretch) {
    USEDMEMORY* after;
    return free_insert(index_of(heap), heap, stretch, after);
}
void free_erase(HEAPMEMORY& heap, USEDMEMORY* stretch) { free_erase(index_of(heap), stretch); }
void free_size_erase(HEAPMEMORY& heap, USEDMEMORY* stretch) { free_size_erase(index_of(heap), stretch); }
void free_size_insert(HEAPMEMORY& heap, USEDMEMORY* stretch) { free_size_insert(index_of(heap), stretch); }
void used_push(HEAPMEMORY& heap, USEDMEMORY* block) { used_push(index_of(heap), heap, block); }
void used_erase(HEAPMEMORY& heap, USEDMEMORY* block) { used_erase(index_of(heap), block); }

bool reserved(const HEAPMEMORY& heap) { return index_of(heap).reservation != nullptr; }
std::size_t committed_bytes(const HEAPMEMORY& heap) { return index_of(heap).committed; }

// --- changes ------------------------------------------------------------------------

USEDMEMORY* free_insert(Index& x, const HEAPMEMORY& heap, USEDMEMORY* stretch, USEDMEMORY*& after) {
    const std::uint32_t n = number(x, stretch);
    const std::uint32_t g = start_of(x, stretch);
    expect(node(x, n).state != kFree, "a stretch joins the free list once");
    expect(g < x.map_ready && x.map[g] == n, "the map names a block at its first granule");
    // Most often the stretch is a freed block, whose first granule was a
    // stretch's once (blocks are cut from the front of stretches): its
    // words of the bitmap are committed. A piece a shrunk block gave up may
    // begin past them, where nothing is marked: its place is found first,
    // then its words are committed as it is marked (a refusal puts the
    // index out of use, and the place found stays right).
    std::uint32_t p;
    if (__builtin_expect((g >> 6) < x.level0_ready && (g >> 12) < x.level1_ready, 1)) {
        p = mark_start_find_before(x, g);
    } else {
        p = start_before(x, g);
        mark_start(x, g);
    }
    USEDMEMORY* const before = p == kNone ? nullptr : stretch_marked_at(x, heap, p);
    USEDMEMORY* const* const next = before != nullptr ? &before->next : &heap.freeList;
    Node& at = node(x, n);
    at.state = kFree;
    at.back = before != nullptr ? number(x, before) : kNone;
    after = *next;
    if (after != nullptr) node_for(x, after).back = n;
    tag_tail(x, stretch, n);
    bin_insert(x, stretch, n, next);
    return before;
}

namespace {
// Both ways off the free list (`fit`: the stretch is the last best fit):
// answers the number of the stretch before.
[[gnu::always_inline]] inline std::uint32_t erase_stretch(Index& x, USEDMEMORY* stretch, bool fit) {
    const Node& at = node_for(x, stretch);
    expect(at.state == kFree, "a stretch leaves the free list only from it");
    const std::uint32_t back = at.back;
    if (stretch->next != nullptr) node_for(x, stretch->next).back = back;
    unmark_start(x, start_of(x, stretch));
    if (fit) {
        bin_erase_fit(x, stretch);
    } else {
        bin_erase(x, stretch);
    }
    return back;
}
}  // namespace

void free_erase(Index& x, USEDMEMORY* stretch) { erase_stretch(x, stretch, false); }

USEDMEMORY* free_take(Index& x, USEDMEMORY* stretch) { return record(x, erase_stretch(x, stretch, true)); }

void free_size_erase(Index& x, USEDMEMORY* stretch) { bin_erase(x, stretch); }

void free_size_insert(Index& x, USEDMEMORY* stretch) {
    bin_insert(x, stretch, number(x, stretch), &stretch->next);
}

void carved_before(Index& x, USEDMEMORY* stretch, USEDMEMORY* block) {
    const std::uint32_t from = start_of(x, block), to = start_of(x, stretch);
    move_start(x, from, to);
    name_at(x, from, number(x, block));
    name_at(x, to, number(x, stretch));
}

void grew_back(Index& x, USEDMEMORY* stretch) { tag_tail(x, stretch, number(x, stretch)); }

void grew_front(Index& x, USEDMEMORY* stretch, const void* old_start) {
    const std::uint32_t g = start_of(x, stretch);
    move_start(x, granule(x, reinterpret_cast<std::uintptr_t>(old_start)), g);
    name_at(x, g, number(x, stretch));
}

void began(Index& x, const USEDMEMORY* piece) { name_at(x, start_of(x, piece), number(x, piece)); }

// --- answers ------------------------------------------------------------------------

USEDMEMORY* best_fit(Index& x, unsigned long size) { return bin_best_fit(x, size); }

void free_neighbours(const Index& x, const HEAPMEMORY& heap, const USEDMEMORY* block, USEDMEMORY*& before,
                     USEDMEMORY*& after) {
    const auto begin = reinterpret_cast<std::uintptr_t>(block->address);
    const std::uintptr_t end = begin + block->size;
    // The map is written at the block's first granule, and at the first of
    // whatever follows it (blocks and stretches tile the data region).
    before =
        begin != x.data ? named_below_written(x, heap, granule(x, begin) - 1, kFree, begin, true) : nullptr;
    after = end < x.data_end ? named_below_written(x, heap, granule(x, end), kFree, end, false) : nullptr;
}

USEDMEMORY* used_at(const Index& x, const HEAPMEMORY& heap, const void* at) {
    // One bound, the map's committed entries: below the data region the
    // offset wraps past it. Entries past the data region's end (on its last
    // page of the map) were never written and name no record there.
    const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(at) - x.data;
    if (offset >= std::uintptr_t{x.map_ready} * kGranule || offset % kGranule != 0) return nullptr;
    return named_below_written(x, heap, static_cast<std::uint32_t>(offset >> 5), kUsed,
                               reinterpret_cast<std::uintptr_t>(at), false);
}

}  // namespace vmheap::heap_index
