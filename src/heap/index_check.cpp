// The index's check against the heap's lists (heap_index::disagreement): read
// only, and dereferencing a node, a map entry or a bitmap word only after
// finding it on a committed page of the index, so that even a badly broken
// index cannot make it fault.
#include <cstddef>
#include <initializer_list>

#include "heap/heap.h"
#include "heap/index.h"
#include "heap/index_bins.h"
#include "regions/region.h"

namespace vmheap::heap_index {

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
    bool visit(std::uint32_t t, std::uint32_t last) {
        if (t >= carved || t >= x.nodes_ready) {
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
        } else if (last != kNone && !BySize::less(x, last, BySize::key(x, t))) {
            broken = "the index is out of order under its records' keys";
        }
        return broken == nullptr;
    }

    // In order: each node visited, keys ascending.
    std::uint32_t walk(std::uint32_t t, std::uint32_t last, int depth, std::uint32_t& count) {
        if (t == kNone || broken != nullptr) return last;
        if (depth > kDeepest) {
            broken = "the index is deeper than a sound one can be";
            return last;
        }
        if (t >= carved || t >= x.nodes_ready) {
            broken = "the index holds a node of no carved record";
            return last;
        }
        last = walk(node(x, t).size_left, last, depth + 1, count);
        if (broken != nullptr || !visit(t, last)) return last;
        ++count;
        return walk(node(x, t).size_right, t, depth + 1, count);
    }

    // A bin's list from its head: each node visited, keys ascending, each
    // linking back to the one before. Answers the last.
    std::uint32_t walk_list(std::uint32_t t, std::uint32_t& count) {
        std::uint32_t last = kNone;
        for (; t != kNone; last = t, t = node(x, t).size_right) {
            if (!visit(t, last)) return last;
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
                walk(b.root, kNone, 0, count);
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

    // Each carved record's node is committed and holds the state of its
    // list: the lists are sound already, so each record is on one.
    bool states_match(const HEAPMEMORY& heap) {
        if (carved > x.nodes_ready) {
            broken = "a carved record's node in the index is not committed";
            return false;
        }
        const struct {
            const USEDMEMORY* head;
            State state;
        } lists[] = {{heap.usedList, kUsed}, {heap.freeList, kFree}, {heap.spareList, kSpare}};
        for (const auto& list : lists) {
            for (const USEDMEMORY* r = list.head; r != nullptr; r = r->next) {
                if (node(x, number(x, r)).state != list.state) {
                    broken = "a record's state in the index is not its list's";
                    return false;
                }
            }
        }
        return true;
    }

    // The map entry at granule g names record n, on a committed page.
    bool names(std::uint32_t g, std::uint32_t n, const char* wrong) {
        if (g >= x.map_ready) {
            broken = "the index's map is not committed where a block or stretch lies";
        } else if (x.map[g] != n) {
            broken = wrong;
        }
        return broken == nullptr;
    }

    // Every block and stretch named at its first granule; every free
    // stretch that a block follows at its last.
    bool map_matches(const HEAPMEMORY& heap) {
        for (const USEDMEMORY* r = heap.usedList; r != nullptr; r = r->next) {
            if (!names(start(r), number(x, r),
                       "a block is not named in the index's map at its first granule"))
                return false;
        }
        for (const USEDMEMORY* r = heap.freeList; r != nullptr; r = r->next) {
            const std::uint32_t n = number(x, r);
            if (!names(start(r), n, "a free stretch is not named in the index's map at its first granule"))
                return false;
            const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(r->address) + r->size;
            if (end != x.data_end &&
                !names(granule(x, end - 1), n,
                       "a free stretch is not named in the index's map at its last granule"))
                return false;
        }
        return true;
    }

    std::uint32_t start(const USEDMEMORY* r) const {
        return granule(x, reinterpret_cast<std::uintptr_t>(r->address));
    }

    // The bitmap from its top level down: each marked word is not 0 and
    // committed, each word of the upper levels that is not 0 is marked one
    // level up, and only granules of the data region are marked; the marks
    // of level 0's live words are exactly the free stretches' starts.
    bool bitmap_matches(const HEAPMEMORY& heap, std::size_t granules) {
        const std::size_t words0 = (granules + 63) / 64, words1 = (words0 + 63) / 64;
        const std::size_t words2 = (words1 + 63) / 64;
        std::size_t marks = 0;
        const char* const empty = "a live word of the index's bitmap is 0";
        const char* const outside = "the index's bitmap marks a granule outside the data region";
        const char* const unmarked = "a word of the index's bitmap that is not 0 is not marked one level up";
        for (std::size_t w1 = 0; w1 < x.level1_ready; ++w1) {
            if (x.level1[w1] != 0 && (w1 >= words1 || (x.level2[w1 / 64] >> (w1 % 64) & 1) == 0))
                return fail(w1 >= words1 ? outside : unmarked);
        }
        for (std::size_t w2 = 0; w2 < kLevel2Words; ++w2) {
            if (x.level2[w2] != 0 && (w2 >= words2 || (x.level3[w2 / 64] >> (w2 % 64) & 1) == 0))
                return fail(w2 >= words2 ? outside : unmarked);
        }
        for (std::size_t w3 = 0; w3 < kLevel3Words; ++w3) {
            for (std::uint64_t m3 = x.level3[w3]; m3 != 0; m3 &= m3 - 1) {
                const std::size_t w2 = w3 * 64 + static_cast<std::size_t>(__builtin_ctzll(m3));
                if (w2 >= words2) return fail(outside);
                if (x.level2[w2] == 0) return fail(empty);
                for (std::uint64_t m2 = x.level2[w2]; m2 != 0; m2 &= m2 - 1) {
                    const std::size_t w1 = w2 * 64 + static_cast<std::size_t>(__builtin_ctzll(m2));
                    if (w1 >= words1) return fail(outside);
                    if (w1 >= x.level1_ready)
                        return fail("the index's bitmap is not committed where it is live");
                    if (x.level1[w1] == 0) return fail(empty);
                    for (std::uint64_t m1 = x.level1[w1]; m1 != 0; m1 &= m1 - 1) {
                        const std::size_t w0 = w1 * 64 + static_cast<std::size_t>(__builtin_ctzll(m1));
                        if (w0 >= words0) return fail(outside);
                        if (w0 >= x.level0_ready)
                            return fail("the index's bitmap is not committed where it is live");
                        const std::uint64_t word = x.level0[w0];
                        if (word == 0) return fail(empty);
                        if (w0 * 64 + 63 - static_cast<std::size_t>(__builtin_clzll(word)) >= granules)
                            return fail(outside);
                        marks += static_cast<std::size_t>(__builtin_popcountll(word));
                    }
                }
            }
        }
        std::size_t stretches = 0;
        for (const USEDMEMORY* r = heap.freeList; r != nullptr; r = r->next, ++stretches) {
            const std::uint32_t g = start(r);
            const bool live = (x.level3[g >> 24] >> (g >> 18 & 63) & 1) != 0 &&
                              (x.level2[g >> 18] >> (g >> 12 & 63) & 1) != 0 &&
                              (x.level1[g >> 12] >> (g >> 6 & 63) & 1) != 0;
            if (!live || (x.level0[g >> 6] >> (g & 63) & 1) == 0)
                return fail("a free stretch's start is not marked in the index's bitmap");
        }
        if (marks != stretches)
            return fail("the index's bitmap marks a granule where no free stretch starts");
        return true;
    }

    bool fail(const char* why) {
        broken = why;
        return false;
    }

    // Each block's and stretch's back link names the record before it on
    // its list.
    bool back_links_match(const HEAPMEMORY& heap) {
        for (const USEDMEMORY* head : {heap.usedList, heap.freeList}) {
            std::uint32_t before = kNone;
            for (const USEDMEMORY* r = head; r != nullptr; r = r->next) {
                if (node(x, number(x, r)).back != before) {
                    return fail(head == heap.usedList ? "a back link of the used list is wrong"
                                                      : "a back link of the free list is wrong");
                }
                before = number(x, r);
            }
        }
        return true;
    }
};

// Record numbers a list region of `list_bytes` can hold.
std::size_t numbers_for(std::size_t list_bytes) {
    return (list_bytes > sizeof(USEDMEMORY) ? list_bytes : sizeof(USEDMEMORY)) >> Layout::kShift;
}

}  // namespace

std::size_t scratch_words(std::size_t list_bytes) { return (numbers_for(list_bytes) + 63) / 64; }

const char* disagreement(const HEAPMEMORY& heap, std::uint64_t* scratch) {
    const Index& x = index_of(heap);
    if (!in_use(heap)) return nullptr;
    const VIRTUALMEMORY* data = data_region(heap);
    if (x.reservation == nullptr || x.records != list_region(heap)->base || x.data != region_begin(*data) ||
        x.data_end != region_end(*data)) {
        return "the index is not the heap's";
    }
    Checker check{x, scratch, carved_numbers(heap)};
    const std::size_t granules = (region_bytes(*data) + kGranule - 1) / kGranule;
    if (!check.states_match(heap) || !check.map_matches(heap) || !check.bitmap_matches(heap, granules) ||
        !check.bins_match(heap.freeList) || !check.back_links_match(heap)) {
        return check.broken;
    }
    return nullptr;
}

}  // namespace vmheap::heap_index
